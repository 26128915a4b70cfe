# Benchmarks of the CLI support library: the printers and the control client's reply decoding.
add_executable(cli_support_bench ${CMAKE_CURRENT_LIST_DIR}/cli_support_bench.cpp)
target_link_libraries(cli_support_bench PRIVATE vimo_cli benchmark::benchmark benchmark::benchmark_main)
set_target_properties(cli_support_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
