# A starting daemon applying the final records an earlier one spooled.
add_executable(held_records_bench ${CMAKE_CURRENT_LIST_DIR}/held_records_bench.cpp)
target_link_libraries(held_records_bench PRIVATE vimo_runtime_daemon benchmark::benchmark)
target_include_directories(held_records_bench PRIVATE ${CMAKE_SOURCE_DIR}/vimo-runtime/src/daemon)
set_target_properties(held_records_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
