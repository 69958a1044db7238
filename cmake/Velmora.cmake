# velmora_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [SERIAL] [PROPERTIES name value ...])
# One GoogleTest binary; each test case becomes its own CTest test so the suite runs in parallel.
# SERIAL marks tests that must not overlap with others (they share a system-wide resource); PROPERTIES are
# further test properties (e.g. FIXTURES_REQUIRED).
function(velmora_add_gtest name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # velmora_testmain supplies a main() that creates the Qt application object.
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velmora_testmain GTest::gtest GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Escaped so that several labels stay one property value.
  string(REPLACE ";" "\\;" ARG_LABELS "${ARG_LABELS}")
  set(props LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  list(APPEND props ${ARG_PROPERTIES})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# velmora_add_e2e(SOURCES ... [LIBS ...]): end-to-end tests of one desktop (the velmora binary on its stand),
# from that desktop's test folder; tests/e2e, added after every desktop's folder, builds them into e2e_tests
# with its harness (EndToEnd.h, VelmoraProcess.h).
function(velmora_add_e2e)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  foreach(source ${ARG_SOURCES})
    get_filename_component(source ${source} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY VELMORA_E2E_SOURCES ${source})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VELMORA_E2E_LIBS ${ARG_LIBS})
endfunction()
