# Sway (and the wlroots compositors that share its protocols) in the build's list of backends
# (cmake/Desktops.cmake): Sway's IPC over Qt Network, pictures and the pointer through the wlr protocols
# with libwayland-client, their code made by wayland-scanner; xdg-output from wayland-protocols.
set(desktop_id sway)
set(desktop_name Sway)
set(desktop_wayland true)
set(desktop_header platform/wlroots/SwayBackend.h)
set(desktop_factory velmora::wlroots::swayBackend)

set(velmora_sway_modules wayland-client wayland-scanner wayland-protocols)
pkg_check_modules(VELMORA_SWAY_WAYLAND QUIET IMPORTED_TARGET wayland-client)
velmora_missing_modules(desktop_missing ${velmora_sway_modules})
if(NOT desktop_missing)
  pkg_get_variable(VELMORA_WAYLAND_SCANNER wayland-scanner wayland_scanner)
  pkg_get_variable(VELMORA_WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
  if(NOT EXISTS "${VELMORA_WAYLAND_SCANNER}")
    list(APPEND desktop_missing "the wayland-scanner program")
  endif()
endif()
