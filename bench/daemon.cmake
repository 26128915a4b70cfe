# Round trips of "runtime.status" against a running vimod, next to a bare framed echo server;
# request latency, idle and under five printing sessions; status latency while slow things run;
# output stored while two clients search a large store; the first answer after a crash, beside
# thousands of other processes.
foreach(name daemon_bench daemon_latency_bench daemon_stall_bench daemon_search_output_bench
    daemon_restart_bench)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE vimo_runtime_daemon benchmark::benchmark Threads::Threads)
  # The in-process dispatch is measured through the daemon's own headers.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/vimo-runtime/src/daemon)
  target_compile_definitions(${name} PRIVATE VIMOD_PATH="${CMAKE_BINARY_DIR}/bin/vimod")
  add_dependencies(${name} vimod)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endforeach()
