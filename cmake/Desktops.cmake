# The desktop backends, in the order a session tries them. Each is a folder of src/platform/ holding its
# code, a CMakeLists.txt that builds velmora_<folder>, and a Desktop.cmake that finds what it needs and
# names it (desktop_id, desktop_name, desktop_wayland, desktop_header, desktop_factory; desktop_missing:
# what was not found). Adding a desktop is its folder and its word in this list.
set(VELMORA_DESKTOP_FOLDERS x11 mutter wlroots)
#
# Each backend has an option VELMORA_<NAME> (VELMORA_X11, VELMORA_GNOME, VELMORA_SWAY), ON when its libraries are found,
# OFF otherwise; switched ON without them, the configure stops and names what is missing. The choice is kept
# in the cache: a tree configured once keeps its backends until told otherwise (-DVELMORA_X11=OFF), even if a
# library goes away later.
#
# Defines, for the folders added after it:
#   VELMORA_BUILT_DESKTOP_FOLDERS   the folders whose backend is built;
#   velmora_desktop_registry()      makes velmora_desktops, the registry of the backends built (called by
#                                   src/platform once they exist), which carries VELMORA_HAS_<NAME> for the
#                                   tests that run the velmora binary.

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

set(VELMORA_BUILT_DESKTOP_FOLDERS)
set(velmora_built_desktops)
set(velmora_left_out)
set(velmora_registry_includes)
set(velmora_registry_built)
set(velmora_registry_left_out)
foreach(folder ${VELMORA_DESKTOP_FOLDERS})
  set(desktop_missing)
  include(${PROJECT_SOURCE_DIR}/src/platform/${folder}/Desktop.cmake)
  string(TOUPPER "${desktop_name}" upper)
  set(option VELMORA_${upper})
  if(desktop_missing)
    set(found OFF)
  else()
    set(found ON)
  endif()
  option(${option} "Build the ${desktop_name} desktop backend (default: ON when its libraries are found)" ${found})
  if(${option} AND desktop_missing)
    list(JOIN desktop_missing ", " missing_text)
    message(FATAL_ERROR
      "${option} is ON but the ${desktop_name} desktop's libraries are missing: ${missing_text}. Install their "
      "development packages (scripts/bootstrap.sh installs them on Debian), or configure with -D${option}=OFF "
      "to build Velmora without the ${desktop_name} desktop.")
  endif()
  if(${option})
    list(APPEND VELMORA_BUILT_DESKTOP_FOLDERS ${folder})
    list(APPEND velmora_built_desktops ${desktop_name})
    string(APPEND velmora_registry_includes "#include \"${desktop_header}\"\n")
    string(APPEND velmora_registry_built "        ${desktop_factory}(),\n")
    list(APPEND velmora_has_definitions VELMORA_HAS_${upper})
  else()
    if(desktop_missing)
      list(JOIN desktop_missing ", " missing_text)
      list(APPEND velmora_left_out "${desktop_name} (missing: ${missing_text})")
    else()
      list(APPEND velmora_left_out "${desktop_name} (${option}=OFF)")
    endif()
    string(APPEND velmora_registry_left_out
           "        {QStringLiteral(\"${desktop_id}\"), QStringLiteral(\"${desktop_name}\"), ${desktop_wayland}},\n")
  endif()
endforeach()

list(JOIN velmora_left_out ", " left_out_text)
if(NOT velmora_built_desktops)
  message(FATAL_ERROR "Velmora needs a desktop backend; none is built. Left out: ${left_out_text}.")
endif()
list(JOIN velmora_built_desktops ", " built_text)
if(velmora_left_out)
  message(STATUS "Velmora desktops built in: ${built_text}; left out: ${left_out_text}")
else()
  message(STATUS "Velmora desktops built in: ${built_text}")
endif()

function(velmora_desktop_registry)
  set(source ${CMAKE_BINARY_DIR}/generated/DesktopRegistry.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT [=[
// Made by cmake/Desktops.cmake from the build's list of desktop backends.
#include "platform/DesktopBackend.h"
@velmora_registry_includes@
namespace velmora {

const DesktopRegistry& desktopRegistry() {
    static const DesktopRegistry registry{{
@velmora_registry_built@    }, {
@velmora_registry_left_out@    }};
    return registry;
}

} // namespace velmora
]=] @ONLY)
  add_library(velmora_desktops STATIC ${source})
  target_compile_definitions(velmora_desktops PUBLIC ${velmora_has_definitions})
  target_link_libraries(velmora_desktops PUBLIC velmora_platform)
  foreach(folder ${VELMORA_BUILT_DESKTOP_FOLDERS})
    target_link_libraries(velmora_desktops PUBLIC velmora_${folder})
  endforeach()
endfunction()
