# The bare pseudo-terminal drain that session ingest is measured against. A tool the ingest
# script runs, kept out of bench/ so that scripts/bench does not run it on its own.
add_executable(pty_drain ${CMAKE_CURRENT_LIST_DIR}/sessions/pty_drain.cpp)
target_link_libraries(pty_drain PRIVATE vimo_terminal util Threads::Threads)
set_target_properties(pty_drain PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-tools)
