# Benchmarks of the runtime client's wire protocol.
add_executable(runtime_client_bench ${CMAKE_CURRENT_LIST_DIR}/runtime_client_bench.cpp)
target_link_libraries(runtime_client_bench PRIVATE vimo_runtime_client benchmark::benchmark benchmark::benchmark_main)
