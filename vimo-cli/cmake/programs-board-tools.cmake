# Board, project and system tools: vimo-kanban, vimo-projects, vimo-system.
get_filename_component(VIMO_BOARD_TOOLS_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(VIMO_BOARD_TOOLS_SRC ${VIMO_BOARD_TOOLS_DIR}/src/board_tools)
set(VIMO_BOARD_TOOLS_TESTS ${VIMO_BOARD_TOOLS_DIR}/tests/board_tools)

add_library(vimo_board_tools
  ${VIMO_BOARD_TOOLS_SRC}/environment.cpp
  ${VIMO_BOARD_TOOLS_SRC}/failure.cpp
  ${VIMO_BOARD_TOOLS_SRC}/kanban_state.cpp
  ${VIMO_BOARD_TOOLS_SRC}/kanban_inbox.cpp
  ${VIMO_BOARD_TOOLS_SRC}/column_key.cpp
  ${VIMO_BOARD_TOOLS_SRC}/kanban_tool.cpp
  ${VIMO_BOARD_TOOLS_SRC}/kanban_runtime.cpp
  ${VIMO_BOARD_TOOLS_SRC}/kanban_files.cpp
  ${VIMO_BOARD_TOOLS_SRC}/projects_tool.cpp
  ${VIMO_BOARD_TOOLS_SRC}/system_tool.cpp
)
target_include_directories(vimo_board_tools PUBLIC ${VIMO_BOARD_TOOLS_SRC})
target_link_libraries(vimo_board_tools PUBLIC vimo_cli vimo_settings vimo_base vimo_runtime_client)

foreach(tool kanban projects system)
  vimo_program(vimo-${tool} SOURCES ${VIMO_BOARD_TOOLS_DIR}/src/bin/vimo-${tool}.cpp LIBS vimo_board_tools)
endforeach()

vimo_gtest(vimo_board_tools_tests
  SOURCES ${VIMO_BOARD_TOOLS_TESTS}/kanban_state_test.cpp ${VIMO_BOARD_TOOLS_TESTS}/kanban_inbox_test.cpp
          ${VIMO_BOARD_TOOLS_TESTS}/kanban_tool_test.cpp ${VIMO_BOARD_TOOLS_TESTS}/kanban_runtime_test.cpp
          ${VIMO_BOARD_TOOLS_TESTS}/projects_tool_test.cpp ${VIMO_BOARD_TOOLS_TESTS}/system_tool_test.cpp
  LIBS vimo_board_tools vimo_test_support
  DEPENDS vimo-kanban vimo-projects vimo-system vimod runtime-call fake-vimod fake-desktop)
target_include_directories(vimo_board_tools_tests PRIVATE ${VIMO_BOARD_TOOLS_DIR}/tests/support)

# The one test on the fixed /tmp/vimo-ipc: it holds the lock of every test that uses those
# places, under both names in use.
add_executable(vimo_board_tools_tmp_ipc_tests ${VIMO_BOARD_TOOLS_TESTS}/system_fixed_path_test.cpp)
target_link_libraries(vimo_board_tools_tmp_ipc_tests PRIVATE vimo_cli vimo_test_support GTest::gtest GTest::gtest_main)
target_include_directories(vimo_board_tools_tmp_ipc_tests PRIVATE ${VIMO_BOARD_TOOLS_DIR}/tests/support)
set_target_properties(vimo_board_tools_tmp_ipc_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VIMO_TESTS_DIR})
add_dependencies(vimo_board_tools_tmp_ipc_tests vimo-system fake-desktop)
add_test(NAME vimo_board_tools_tmp_ipc_tests.SystemFixedPath COMMAND vimo_board_tools_tmp_ipc_tests)
set_tests_properties(vimo_board_tools_tmp_ipc_tests.SystemFixedPath PROPERTIES
  TIMEOUT 60 RESOURCE_LOCK "vimo_tmp_ipc;${VIMO_SHARED_TMP_LOCK}" ENVIRONMENT "VIMO_BIN_DIR=${VIMO_BIN_DIR}")
