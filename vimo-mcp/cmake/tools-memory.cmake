# The markdown memory tools.
target_sources(vimo_mcp_server PRIVATE ${VIMO_MCP_DIR}/src/tools/memory.cpp)

vimo_gtest(vimo_mcp_memory_tests
  SOURCES ${VIMO_MCP_DIR}/tests/tools/memory_test.cpp
  LIBS vimo_mcp_server vimo_mcp_test_support
  DEPENDS vimo-mcp)
