# The board tool: vimo-kanban.
get_filename_component(VIMO_BOARD_TOOLS_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(VIMO_BOARD_TOOLS_SRC ${VIMO_BOARD_TOOLS_DIR}/src/board_tools)
set(VIMO_BOARD_TOOLS_TESTS ${VIMO_BOARD_TOOLS_DIR}/tests/board_tools)

add_library(vimo_board_tools
  ${VIMO_BOARD_TOOLS_SRC}/environment.cpp
  ${VIMO_BOARD_TOOLS_SRC}/kanban_state.cpp
  ${VIMO_BOARD_TOOLS_SRC}/kanban_inbox.cpp
  ${VIMO_BOARD_TOOLS_SRC}/column_key.cpp
  ${VIMO_BOARD_TOOLS_SRC}/kanban_tool.cpp
  ${VIMO_BOARD_TOOLS_SRC}/kanban_runtime.cpp
  ${VIMO_BOARD_TOOLS_SRC}/kanban_files.cpp
)
target_include_directories(vimo_board_tools PUBLIC ${VIMO_BOARD_TOOLS_DIR}/src)
target_link_libraries(vimo_board_tools PUBLIC vimo_cli vimo_settings vimo_base vimo_runtime_client)

vimo_program(vimo-kanban SOURCES ${VIMO_BOARD_TOOLS_DIR}/src/bin/vimo-kanban.cpp LIBS vimo_board_tools)

vimo_gtest(vimo_board_tools_tests
  SOURCES ${VIMO_BOARD_TOOLS_TESTS}/kanban_state_test.cpp ${VIMO_BOARD_TOOLS_TESTS}/kanban_inbox_test.cpp
          ${VIMO_BOARD_TOOLS_TESTS}/kanban_tool_test.cpp ${VIMO_BOARD_TOOLS_TESTS}/kanban_runtime_test.cpp
  LIBS vimo_board_tools vimo_test_support
  DEPENDS vimo-kanban vimod runtime-call fake-vimod)
