# Round trips of "runtime.status" against a running vimod, next to a bare framed echo server.
add_executable(daemon_bench ${CMAKE_CURRENT_LIST_DIR}/daemon_bench.cpp)
target_link_libraries(daemon_bench PRIVATE vimo_runtime_daemon benchmark::benchmark Threads::Threads)
target_compile_definitions(daemon_bench PRIVATE VIMOD_PATH="${CMAKE_BINARY_DIR}/bin/vimod")
add_dependencies(daemon_bench vimod)
set_target_properties(daemon_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
