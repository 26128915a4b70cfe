# Session target resolution (vimo_runtime_client).
add_executable(target_bench ${CMAKE_CURRENT_LIST_DIR}/target_bench.cpp)
target_link_libraries(target_bench PRIVATE vimo_runtime_client benchmark::benchmark benchmark::benchmark_main)
set_target_properties(target_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
