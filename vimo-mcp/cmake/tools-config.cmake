# The configuration tools, the places (storage root, project directory) and file helpers that
# the event and memory tools share with them, and the argument reader of every tool.
target_sources(vimo_mcp_server PRIVATE
  ${VIMO_MCP_DIR}/src/tools/arguments.cpp
  ${VIMO_MCP_DIR}/src/tools/local_files.cpp
  ${VIMO_MCP_DIR}/src/tools/config.cpp)
target_link_libraries(vimo_mcp_server PUBLIC vimo_settings)

vimo_gtest(vimo_mcp_config_tests
  SOURCES ${VIMO_MCP_DIR}/tests/tools/config_test.cpp ${VIMO_MCP_DIR}/tests/tools/arguments_test.cpp
  LIBS vimo_mcp_server vimo_mcp_test_support
  DEPENDS vimo-mcp)
