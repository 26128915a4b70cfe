# Session target resolution (vimo_runtime_spawn).
add_executable(target_bench ${CMAKE_CURRENT_LIST_DIR}/target_bench.cpp)
target_link_libraries(target_bench PRIVATE vimo_runtime_spawn benchmark::benchmark benchmark::benchmark_main)
target_include_directories(target_bench PRIVATE ${CMAKE_SOURCE_DIR}/vimo-runtime/src/daemon)
set_target_properties(target_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
