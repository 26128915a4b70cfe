# The workflow tools vimo-dispatch, vimo-eternal and vimo-bootstrap on their shared frame.
get_filename_component(VIMO_CLI_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(VIMO_WORKFLOW_TOOLS_SRC ${VIMO_CLI_DIR}/src/workflow_tools)
add_library(vimo_cli_workflow_tools
  ${VIMO_WORKFLOW_TOOLS_SRC}/frame.cpp
  ${VIMO_WORKFLOW_TOOLS_SRC}/control_path.cpp
  ${VIMO_WORKFLOW_TOOLS_SRC}/lifecycle.cpp
  ${VIMO_WORKFLOW_TOOLS_SRC}/dispatch.cpp
  ${VIMO_WORKFLOW_TOOLS_SRC}/eternal.cpp
  ${VIMO_WORKFLOW_TOOLS_SRC}/bootstrap.cpp
)
target_include_directories(vimo_cli_workflow_tools PUBLIC ${VIMO_CLI_DIR}/src)
target_link_libraries(vimo_cli_workflow_tools PUBLIC vimo_cli vimo_runtime_client)

set(VIMO_WORKFLOW_TOOL_PROGRAMS vimo-dispatch vimo-eternal vimo-bootstrap)
foreach(program ${VIMO_WORKFLOW_TOOL_PROGRAMS})
  vimo_program(${program} SOURCES ${VIMO_CLI_DIR}/src/bin/${program}.cpp LIBS vimo_cli_workflow_tools)
endforeach()

set(VIMO_WORKFLOW_TOOLS_TESTS ${VIMO_CLI_DIR}/tests/workflow_tools)
# The built programs against the recording fake-vimod, with the runtime path forced.
vimo_gtest(vimo_workflow_tools_runtime_tests
  SOURCES ${VIMO_WORKFLOW_TOOLS_TESTS}/runtime_requests_test.cpp
  LIBS vimo_base vimo_test_support
  DEPENDS ${VIMO_WORKFLOW_TOOL_PROGRAMS} fake-vimod)

# The frame in a child process, with the desktop application's IPC base in a temporary directory.
vimo_gtest(vimo_workflow_tools_control_tests
  SOURCES ${VIMO_WORKFLOW_TOOLS_TESTS}/control_requests_test.cpp
  LIBS vimo_cli_workflow_tools vimo_test_support
  DEPENDS fake-vimod fake-desktop)

# The built programs with the application announced in the real /tmp/vimo-ipc: one CTest test
# holding the lock of every test that uses those places, under both names in use.
add_executable(vimo_workflow_tools_fixed_ipc_tests ${VIMO_WORKFLOW_TOOLS_TESTS}/fixed_ipc_path_test.cpp)
target_link_libraries(vimo_workflow_tools_fixed_ipc_tests PRIVATE
  vimo_cli_workflow_tools vimo_test_support GTest::gtest GTest::gtest_main)
target_include_directories(vimo_workflow_tools_fixed_ipc_tests PRIVATE ${VIMO_CLI_DIR}/tests)
set_target_properties(vimo_workflow_tools_fixed_ipc_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VIMO_TESTS_DIR})
add_dependencies(vimo_workflow_tools_fixed_ipc_tests ${VIMO_WORKFLOW_TOOL_PROGRAMS} fake-vimod fake-desktop)
add_test(NAME vimo_workflow_tools_fixed_ipc_tests.FixedIpcPath COMMAND vimo_workflow_tools_fixed_ipc_tests)
set_tests_properties(vimo_workflow_tools_fixed_ipc_tests.FixedIpcPath PROPERTIES
  TIMEOUT 60 RESOURCE_LOCK "vimo_tmp_ipc;${VIMO_SHARED_TMP_LOCK}" ENVIRONMENT "VIMO_BIN_DIR=${VIMO_BIN_DIR}"
  ENVIRONMENT_MODIFICATION "${VIMO_TEST_MARK}"
  FIXTURES_REQUIRED vimo_daemons_ended)

# A real vimod with the codex stand-in, driven by the built programs.
vimo_gtest(vimo_workflow_tools_end_to_end_tests
  SOURCES ${VIMO_WORKFLOW_TOOLS_TESTS}/runtime_end_to_end_test.cpp
  LIBS vimo_runtime_client vimo_runtime_db vimo_test_support
  DEPENDS ${VIMO_WORKFLOW_TOOL_PROGRAMS} vimod)
target_include_directories(vimo_workflow_tools_end_to_end_tests PRIVATE ${VIMO_CLI_DIR}/../vimo-runtime/tests)
