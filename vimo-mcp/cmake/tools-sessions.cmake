# The session tools (vimo_list, vimo_send, vimo_read, vimo_broadcast) on the daemon and on
# the desktop application's file tree.
target_sources(vimo_mcp_server PRIVATE
  ${VIMO_MCP_DIR}/src/tools/sessions.cpp
  ${VIMO_MCP_DIR}/src/tools/session_format.cpp
  ${VIMO_MCP_DIR}/src/tools/session_target.cpp)
target_link_libraries(vimo_mcp_server PUBLIC vimo_ipc vimo_terminal)

set(VIMO_MCP_SESSION_TESTS ${VIMO_MCP_TESTS}/sessions)
# The tool bodies in-process, on a tree in a temporary directory.
vimo_gtest(vimo_mcp_sessions_tests
  SOURCES ${VIMO_MCP_SESSION_TESTS}/session_text_test.cpp ${VIMO_MCP_SESSION_TESTS}/session_files_test.cpp
  LIBS vimo_mcp_server vimo_mcp_test_support vimo_ipc)

# The built server under a runtime profile, with the real vimod.
vimo_gtest(vimo_mcp_sessions_runtime_tests
  SOURCES ${VIMO_MCP_SESSION_TESTS}/session_runtime_test.cpp
  LIBS vimo_mcp_server vimo_mcp_test_support
  DEPENDS vimo-mcp vimod vimo vimo-read)

# The built server at the application's fixed tree in /tmp.
vimo_gtest(vimo_mcp_sessions_shared_tmp_tests
  SOURCES ${VIMO_MCP_SESSION_TESTS}/session_shared_tmp_test.cpp
  LIBS vimo_mcp_server vimo_mcp_test_support
  DEPENDS vimo-mcp
  RESOURCE_LOCK vimo_shared_tmp)
