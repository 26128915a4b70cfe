# Terminal core: parser + grid throughput per corpus, snapshot cost, and libvterm's screen
# layer fed the same bytes as a reference (only when pkg-config finds vterm: libvterm-dev).
add_executable(terminal_bench ${CMAKE_CURRENT_LIST_DIR}/terminal_bench.cpp)
target_link_libraries(terminal_bench PRIVATE vimo_terminal benchmark::benchmark)
pkg_check_modules(VTERM QUIET IMPORTED_TARGET vterm)
if(VTERM_FOUND)
  target_link_libraries(terminal_bench PRIVATE PkgConfig::VTERM)
  target_compile_definitions(terminal_bench PRIVATE VIMO_BENCH_LIBVTERM=1)
endif()
