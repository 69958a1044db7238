# The desktop backends, each optional at build time:
#   VELMORA_X11    X11Desktop (src/platform/x11): xcb with RandR, MIT-SHM, XFixes, Damage and XTest;
#   VELMORA_GNOME  GnomeDesktop (src/platform/mutter): Qt D-Bus and libpipewire-0.3;
#   VELMORA_SWAY   SwayDesktop (src/platform/wlroots): libwayland-client, wayland-scanner and
#                  wayland-protocols (xdg-output).
# Each is ON when its libraries are found, OFF otherwise; switched ON without them, the configure stops and
# names what is missing. The choice is kept in the cache: a tree configured once keeps its backends until
# told otherwise (-DVELMORA_X11=OFF), even if a library goes away later.
#
# Defines, for the folders added after it:
#   PkgConfig::VELMORA_X11_LIBS, PkgConfig::VELMORA_GNOME_PIPEWIRE, PkgConfig::VELMORA_SWAY_WAYLAND
#                      the backends' libraries (when built); VELMORA_WAYLAND_SCANNER and
#                      VELMORA_WAYLAND_PROTOCOLS_DIR for the Sway folder's generated code;
#   velmora_desktops   an interface library carrying VELMORA_HAS_X11 / VELMORA_HAS_GNOME / VELMORA_HAS_SWAY for the code that
#                      creates the backends (velmora_app) and the tests that run the velmora binary.

set(velmora_x11_modules xcb xcb-randr xcb-shm xcb-xfixes xcb-damage xcb-xtest)
set(velmora_gnome_modules libpipewire-0.3)
set(velmora_sway_modules wayland-client wayland-scanner wayland-protocols)

# The pkg-config modules of <modules> that are missing, in <out_var>.
function(velmora_missing_modules out_var)
  set(missing)
  foreach(module ${ARGN})
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --exists ${module} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      list(APPEND missing ${module})
    endif()
  endforeach()
  set(${out_var} ${missing} PARENT_SCOPE)
endfunction()

pkg_check_modules(VELMORA_X11_LIBS QUIET IMPORTED_TARGET ${velmora_x11_modules})
set(velmora_x11_missing)
if(NOT VELMORA_X11_LIBS_FOUND)
  velmora_missing_modules(velmora_x11_missing ${velmora_x11_modules})
endif()

find_package(Qt6 QUIET OPTIONAL_COMPONENTS DBus)
pkg_check_modules(VELMORA_GNOME_PIPEWIRE QUIET IMPORTED_TARGET ${velmora_gnome_modules})
set(velmora_gnome_missing)
if(NOT TARGET Qt6::DBus)
  list(APPEND velmora_gnome_missing "Qt6 DBus")
endif()
if(NOT VELMORA_GNOME_PIPEWIRE_FOUND)
  velmora_missing_modules(pipewire_missing ${velmora_gnome_modules})
  list(APPEND velmora_gnome_missing ${pipewire_missing})
endif()

pkg_check_modules(VELMORA_SWAY_WAYLAND QUIET IMPORTED_TARGET wayland-client)
set(velmora_sway_missing)
velmora_missing_modules(velmora_sway_missing ${velmora_sway_modules})
if(NOT velmora_sway_missing)
  pkg_get_variable(VELMORA_WAYLAND_SCANNER wayland-scanner wayland_scanner)
  pkg_get_variable(VELMORA_WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
  if(NOT EXISTS "${VELMORA_WAYLAND_SCANNER}")
    list(APPEND velmora_sway_missing "the wayland-scanner program")
  endif()
endif()

# velmora_desktop_option(<option> <name> <missing...>): the option, ON by default when nothing is missing.
function(velmora_desktop_option option name)
  set(missing ${ARGN})
  if(missing)
    set(found OFF)
  else()
    set(found ON)
  endif()
  option(${option} "Build the ${name} desktop backend (default: ON when its libraries are found)" ${found})
  if(${option} AND missing)
    list(JOIN missing ", " missing_text)
    message(FATAL_ERROR
      "${option} is ON but the ${name} desktop's libraries are missing: ${missing_text}. Install their "
      "development packages (scripts/bootstrap.sh installs them on Debian), or configure with -D${option}=OFF "
      "to build Velmora without the ${name} desktop.")
  endif()
endfunction()

velmora_desktop_option(VELMORA_X11 X11 ${velmora_x11_missing})
velmora_desktop_option(VELMORA_GNOME GNOME ${velmora_gnome_missing})
velmora_desktop_option(VELMORA_SWAY Sway ${velmora_sway_missing})

add_library(velmora_desktops INTERFACE)
set(velmora_built_desktops)
set(velmora_left_out)
foreach(backend X11 GNOME SWAY)
  string(TOLOWER "${backend}" lower)
  if(VELMORA_${backend})
    target_compile_definitions(velmora_desktops INTERFACE VELMORA_HAS_${backend})
    list(APPEND velmora_built_desktops ${backend})
  elseif(velmora_${lower}_missing)
    list(JOIN velmora_${lower}_missing ", " missing_text)
    list(APPEND velmora_left_out "${backend} (missing: ${missing_text})")
  else()
    list(APPEND velmora_left_out "${backend} (VELMORA_${backend}=OFF)")
  endif()
endforeach()

list(JOIN velmora_left_out ", " left_out_text)
if(NOT velmora_built_desktops)
  message(FATAL_ERROR
    "Velmora needs a desktop backend: neither X11 (VELMORA_X11) nor GNOME (VELMORA_GNOME) is built. "
    "Left out: ${left_out_text}.")
endif()
list(JOIN velmora_built_desktops ", " built_text)
if(velmora_left_out)
  message(STATUS "Velmora desktops built in: ${built_text}; left out: ${left_out_text}")
else()
  message(STATUS "Velmora desktops built in: ${built_text}")
endif()
