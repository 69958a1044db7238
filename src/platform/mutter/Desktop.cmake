# GNOME on Wayland in the build's list of backends (cmake/Desktops.cmake): Mutter over Qt D-Bus, its
# pictures through libpipewire-0.3.
set(desktop_id gnome)
set(desktop_name GNOME)
set(desktop_wayland true)
set(desktop_header platform/mutter/GnomeBackend.h)
set(desktop_factory velmora::mutter::gnomeBackend)

find_package(Qt6 QUIET OPTIONAL_COMPONENTS DBus)
if(NOT TARGET Qt6::DBus)
  list(APPEND desktop_missing "Qt6 DBus")
endif()
set(velmora_gnome_modules libpipewire-0.3)
pkg_check_modules(VELMORA_GNOME_PIPEWIRE QUIET IMPORTED_TARGET ${velmora_gnome_modules})
if(NOT VELMORA_GNOME_PIPEWIRE_FOUND)
  velmora_missing_modules(pipewire_missing ${velmora_gnome_modules})
  list(APPEND desktop_missing ${pipewire_missing})
endif()
