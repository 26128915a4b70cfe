# The notification and event tools.
target_sources(vimo_mcp_server PRIVATE
  ${VIMO_MCP_DIR}/src/tools/events.cpp
  ${VIMO_MCP_DIR}/src/tools/backward_lines.cpp)

vimo_gtest(vimo_mcp_events_tests
  SOURCES ${VIMO_MCP_DIR}/tests/tools/events_test.cpp
  LIBS vimo_mcp_server vimo_mcp_test_support
  DEPENDS vimod fake-vimod vimo-mcp)
