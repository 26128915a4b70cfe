# The workflow tools vimo-dispatch, vimo-eternal and vimo-bootstrap on their shared frame.
get_filename_component(VIMO_CLI_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(VIMO_WORKFLOW_TOOLS_SRC ${VIMO_CLI_DIR}/src/workflow_tools)
add_library(vimo_cli_workflow_tools
  ${VIMO_WORKFLOW_TOOLS_SRC}/frame.cpp
  ${VIMO_WORKFLOW_TOOLS_SRC}/control_path.cpp
  ${VIMO_WORKFLOW_TOOLS_SRC}/run_commands.cpp
  ${VIMO_WORKFLOW_TOOLS_SRC}/dispatch.cpp
  ${VIMO_WORKFLOW_TOOLS_SRC}/eternal.cpp
)
target_include_directories(vimo_cli_workflow_tools PUBLIC ${VIMO_CLI_DIR}/src)
target_link_libraries(vimo_cli_workflow_tools PUBLIC vimo_cli vimo_runtime_client)

foreach(tool dispatch eternal)
  vimo_program(vimo-${tool} SOURCES ${VIMO_CLI_DIR}/src/bin/vimo-${tool}.cpp LIBS vimo_cli_workflow_tools)
endforeach()
set(VIMO_WORKFLOW_TOOL_PROGRAMS vimo-dispatch vimo-eternal)

set(VIMO_WORKFLOW_TOOLS_TESTS ${VIMO_CLI_DIR}/tests/workflow_tools)
vimo_gtest(vimo_workflow_tools_end_to_end_tests
  SOURCES ${VIMO_WORKFLOW_TOOLS_TESTS}/runtime_end_to_end_test.cpp
  LIBS vimo_runtime_client vimo_runtime_db
  DEPENDS ${VIMO_WORKFLOW_TOOL_PROGRAMS} vimod)
target_include_directories(vimo_workflow_tools_end_to_end_tests PRIVATE ${VIMO_CLI_DIR}/../vimo-runtime/tests)

vimo_gtest(vimo_workflow_tools_runtime_tests
  SOURCES ${VIMO_WORKFLOW_TOOLS_TESTS}/runtime_requests_test.cpp
  LIBS vimo_base vimo_test_support
  DEPENDS ${VIMO_WORKFLOW_TOOL_PROGRAMS} fake-vimod)
