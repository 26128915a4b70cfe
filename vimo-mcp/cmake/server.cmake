# The server library (stdio loop, catalogue, tool table, runtime bridge) that the program and
# every suite link. Tool families add their sources to it from cmake/tools-<family>.cmake:
#   target_sources(vimo_mcp_server PRIVATE ${VIMO_MCP_DIR}/src/tools/<family>.cpp)
get_filename_component(VIMO_MCP_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
add_library(vimo_mcp_server
  ${VIMO_MCP_DIR}/src/line_reader.cpp
  ${VIMO_MCP_DIR}/src/request_id.cpp
  ${VIMO_MCP_DIR}/src/server.cpp
  ${VIMO_MCP_DIR}/src/catalogue.cpp
  ${VIMO_MCP_DIR}/src/tool_table.cpp
  ${VIMO_MCP_DIR}/src/runtime_bridge.cpp
)
target_include_directories(vimo_mcp_server PUBLIC ${VIMO_MCP_DIR}/include PRIVATE ${VIMO_MCP_DIR}/src)
target_link_libraries(vimo_mcp_server PUBLIC vimo_base vimo_runtime_client)

vimo_program(vimo-mcp SOURCES ${VIMO_MCP_DIR}/src/bin/vimo-mcp.cpp LIBS vimo_mcp_server)

# Test support for every vimo-mcp suite: running the built server over pipes; the sources'
# own headers too, so a family's suite can call its tool bodies (src/tools/) directly.
add_library(vimo_mcp_test_support INTERFACE)
target_include_directories(vimo_mcp_test_support INTERFACE ${VIMO_MCP_DIR}/tests/support ${VIMO_MCP_DIR}/src)
target_link_libraries(vimo_mcp_test_support INTERFACE vimo_test_support vimo_base)

set(VIMO_MCP_TESTS ${VIMO_MCP_DIR}/tests)
vimo_gtest(vimo_mcp_tests
  SOURCES ${VIMO_MCP_TESTS}/stdio_test.cpp ${VIMO_MCP_TESTS}/catalogue_test.cpp
          ${VIMO_MCP_TESTS}/runtime_bridge_test.cpp
  LIBS vimo_mcp_server vimo_mcp_test_support
  DEPENDS vimo-mcp fake-vimod
  # Thirteen lines of 16 MiB, each through a server of its own.
  CAPS "StdioTest.OverLongLinesArePassedOverAndTheNextIsServed=600")
target_compile_definitions(vimo_mcp_tests PRIVATE VIMO_MCP_GOLDEN_DIR="${VIMO_MCP_TESTS}/golden")

# The built server under a file-size limit; its file-mode vimo_send writes into /tmp/vimo-ipc.
vimo_gtest(vimo_mcp_file_limit_tests
  SOURCES ${VIMO_MCP_TESTS}/file_limit_test.cpp
  LIBS vimo_mcp_server vimo_mcp_test_support
  DEPENDS vimo-mcp
  RESOURCE_LOCK vimo_shared_tmp)

# The official MCP SDK client (installed by scripts/deps from npm) against the built server.
add_test(NAME vimo_mcp_sdk_client
  COMMAND ${VIMO_MCP_TESTS}/sdk-client/run ${VIMO_BIN_DIR}/vimo-mcp)
set_tests_properties(vimo_mcp_sdk_client PROPERTIES TIMEOUT 600 ENVIRONMENT_MODIFICATION "${VIMO_TEST_MARK}"
  FIXTURES_REQUIRED vimo_daemons_ended)
