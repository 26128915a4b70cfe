# Shared helpers: where programs, test tools and test suites go.
set(VIMO_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
# The mark of this build's suite in a test's environment (see vimo_check_no_daemon_left).
set(VIMO_TEST_MARK "VIMO_TEST_SUITE=set:${VIMO_BIN_DIR}")
set(VIMO_TESTS_DIR ${CMAKE_BINARY_DIR}/tests)

# Every shipped program and nothing else (no tests, no benchmarks): what scripts/run builds.
add_custom_target(vimo_programs)

# vimo_program(NAME SOURCES... LIBS ...) : a shipped program in build/bin.
function(vimo_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VIMO_BIN_DIR})
  add_dependencies(vimo_programs ${name})
endfunction()

# vimo_test_tool(NAME SOURCES... LIBS ...) : a helper program for tests, in build/tests.
function(vimo_test_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VIMO_TESTS_DIR})
endfunction()

# vimo_gtest(NAME SOURCES... LIBS ... [DEPENDS targets...] [RESOURCE_LOCK name] [RUN_SERIAL]) : a
# GoogleTest suite, registered with CTest; a resource lock keeps its tests from running beside
# others that hold the same lock, and RUN_SERIAL from running beside any other test (a suite
# that times its answers).
# Tests find the built programs through the VIMO_BIN_DIR environment variable; test tools
# sit beside the test binary itself (build/tests).
function(vimo_gtest name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;DEPENDS;CAPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # A test's helpers are included by their path under its component's tests/.
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VIMO_TESTS_DIR})
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(schedule)
  if(ARG_RESOURCE_LOCK)
    set(schedule RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND schedule RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${schedule}
      ENVIRONMENT "VIMO_BIN_DIR=${VIMO_BIN_DIR}"
      ENVIRONMENT_MODIFICATION "${VIMO_TEST_MARK}"
      FIXTURES_REQUIRED vimo_daemons_ended)
  # CAPS "Suite.Test=seconds" ...: heavy tests whose cap is further out than the binary's. The
  # tests are known only once discovered, so the caps are set from a file ctest reads after the
  # discovered list.
  if(ARG_CAPS)
    set(caps_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_caps.cmake)
    set(caps_text "")
    foreach(capped ${ARG_CAPS})
      string(REPLACE "=" ";" capped ${capped})
      list(GET capped 0 test)
      list(GET capped 1 cap)
      string(APPEND caps_text
        "list(FIND ${name}_TESTS ${name}.${test} found)\n"
        "if(NOT found EQUAL -1)\n"
        "  set_tests_properties(${name}.${test} PROPERTIES TIMEOUT ${cap})\n"
        "endif()\n")
    endforeach()
    file(WRITE ${caps_file} "${caps_text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${caps_file})
  endif()
endfunction()

# After the suites, however they ended (and after any subset of them): no daemon that a test
# started, directly or through a client, is still running. The suite's tests, and every program
# the test support starts, carry VIMO_TEST_SUITE=<this build's bin dir>, so that only their
# daemons count, not a developer's own nor another checkout's.
function(vimo_check_no_daemon_left)
  add_test(NAME vimo_no_daemon_left
    COMMAND sh ${CMAKE_SOURCE_DIR}/vimo-base/tests/no_daemon_left.sh ${VIMO_BIN_DIR}/vimod ${VIMO_BIN_DIR})
  set_tests_properties(vimo_no_daemon_left PROPERTIES FIXTURES_CLEANUP vimo_daemons_ended)
endfunction()
