add_executable(mcp_bench ${CMAKE_CURRENT_LIST_DIR}/mcp_bench.cpp)
target_link_libraries(mcp_bench PRIVATE vimo_mcp_server benchmark::benchmark)
set_target_properties(mcp_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
