# Console toolkit: an idle frame and a full repaint at 250x70, and the transcript pane of a
# 4 MiB transcript at 200x60 with following on (laid out once, and laid out every frame).
add_executable(console_bench ${CMAKE_CURRENT_LIST_DIR}/console_bench.cpp)
target_link_libraries(console_bench PRIVATE vimo_tui_toolkit benchmark::benchmark)
set_target_properties(console_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
