# The console's whole frame: the Mux page over a 4 MiB transcript with following on, and the
# Work page with 500 rows, each drawn through the console's own drawing at 200x60; against a
# real vimod, a refresh with a large and with a small transcript selected, and a 100 kB paste.
if(TARGET vimo_tui_app)
  add_executable(tui_app_bench ${CMAKE_CURRENT_LIST_DIR}/tui_app_bench.cpp)
  target_link_libraries(tui_app_bench PRIVATE vimo_tui_app benchmark::benchmark Threads::Threads)
  target_compile_definitions(tui_app_bench PRIVATE VIMOD_PATH="${CMAKE_BINARY_DIR}/bin/vimod")
  add_dependencies(tui_app_bench vimod)
  set_target_properties(tui_app_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
