# The session tools: vimo-send, vimo-list, vimo-read, vimo-events and vimo-deploy, with the
# family's library under src/session_tools and its suites under tests/session_tools.
get_filename_component(VIMO_CLI_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(VIMO_SESSION_TOOLS_SRC ${VIMO_CLI_DIR}/src/session_tools)
set(VIMO_SESSION_TOOLS_TESTS ${VIMO_CLI_DIR}/tests/session_tools)

# A static library: each program takes only the modules it uses (vimo-read and vimo-deploy
# take the support library's stdout writer, and vimo-deploy its session-engine check).
add_library(vimo_session_tools STATIC
  ${VIMO_SESSION_TOOLS_SRC}/tool_frame.cpp
  ${VIMO_SESSION_TOOLS_SRC}/send.cpp
  ${VIMO_SESSION_TOOLS_SRC}/list.cpp
  ${VIMO_SESSION_TOOLS_SRC}/read.cpp
  ${VIMO_SESSION_TOOLS_SRC}/event_filter.cpp
  ${VIMO_SESSION_TOOLS_SRC}/event_stream.cpp
  ${VIMO_SESSION_TOOLS_SRC}/events.cpp
  ${VIMO_SESSION_TOOLS_SRC}/deploy_request.cpp
  ${VIMO_SESSION_TOOLS_SRC}/ipc_root.cpp
  ${VIMO_SESSION_TOOLS_SRC}/spawn_request_file.cpp
  ${VIMO_SESSION_TOOLS_SRC}/deploy.cpp
)
target_include_directories(vimo_session_tools PUBLIC ${VIMO_CLI_DIR}/src)
target_link_libraries(vimo_session_tools PUBLIC vimo_cli vimo_runtime_client vimo_terminal vimo_base)

foreach(tool send list read events deploy)
  vimo_program(vimo-${tool} SOURCES ${VIMO_CLI_DIR}/src/bin/vimo-${tool}.cpp LIBS vimo_session_tools)
endforeach()

vimo_gtest(vimo_session_tools_unit_tests
  SOURCES ${VIMO_SESSION_TOOLS_TESTS}/escape_filter_test.cpp
          ${VIMO_SESSION_TOOLS_TESTS}/event_filter_test.cpp
          ${VIMO_SESSION_TOOLS_TESTS}/event_stream_test.cpp
          ${VIMO_SESSION_TOOLS_TESTS}/deploy_request_test.cpp
          ${VIMO_SESSION_TOOLS_TESTS}/tool_units_test.cpp
  LIBS vimo_session_tools vimo_test_support)

# The built programs against a real vimod (they find it beside themselves in build/bin), and
# against the scripted stand-in for replies the real daemon never gives.
vimo_gtest(vimo_session_tools_e2e_tests
  SOURCES ${VIMO_SESSION_TOOLS_TESTS}/send_list_read_test.cpp
          ${VIMO_SESSION_TOOLS_TESTS}/events_test.cpp
          ${VIMO_SESSION_TOOLS_TESTS}/deploy_test.cpp
          ${VIMO_SESSION_TOOLS_TESTS}/scripted_replies_test.cpp
  LIBS vimo_session_tools vimo_runtime_db vimo_test_support
  DEPENDS vimod fake-vimod vimo-send vimo-list vimo-read vimo-events vimo-deploy)
