# The X11 desktop in the build's list of backends (cmake/Desktops.cmake): xcb with RandR, MIT-SHM, XFixes,
# Damage and XTest.
set(desktop_id x11)
set(desktop_name X11)
set(desktop_wayland false)
set(desktop_header platform/x11/X11Backend.h)
set(desktop_factory velmora::x11::x11Backend)

set(velmora_x11_modules xcb xcb-randr xcb-shm xcb-xfixes xcb-damage xcb-xtest)
pkg_check_modules(VELMORA_X11_LIBS QUIET IMPORTED_TARGET ${velmora_x11_modules})
if(NOT VELMORA_X11_LIBS_FOUND)
  velmora_missing_modules(desktop_missing ${velmora_x11_modules})
endif()
