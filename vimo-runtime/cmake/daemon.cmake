# The runtime daemon: the library with its state, dispatch, handlers and server, and the thin
# vimod program around it.
set(VIMO_DAEMON_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
find_package(spdlog REQUIRED)

set(VIMO_DAEMON_SRC ${VIMO_DAEMON_DIR}/src/daemon)
add_library(vimo_runtime_daemon
  ${VIMO_DAEMON_SRC}/command_line.cpp
  ${VIMO_DAEMON_SRC}/shutdown_signal.cpp
  ${VIMO_DAEMON_SRC}/logging.cpp
  ${VIMO_DAEMON_SRC}/state.cpp
  ${VIMO_DAEMON_SRC}/log_checkpoints.cpp
  ${VIMO_DAEMON_SRC}/read_gate.cpp
  ${VIMO_DAEMON_SRC}/workers.cpp
  ${VIMO_DAEMON_SRC}/heap.cpp
  ${VIMO_DAEMON_SRC}/group_steps.cpp
  ${VIMO_DAEMON_SRC}/survivors.cpp
  ${VIMO_DAEMON_SRC}/dispatch.cpp
  ${VIMO_DAEMON_SRC}/connection.cpp
  ${VIMO_DAEMON_SRC}/reply_fit.cpp
  ${VIMO_DAEMON_SRC}/transcript_text.cpp
  ${VIMO_DAEMON_SRC}/server.cpp
  ${VIMO_DAEMON_SRC}/handlers/runtime_status.cpp
  ${VIMO_DAEMON_SRC}/handlers/daemon_shutdown.cpp
  ${VIMO_DAEMON_SRC}/handlers/events.cpp
  ${VIMO_DAEMON_SRC}/handlers/settings.cpp
  ${VIMO_DAEMON_SRC}/handlers/sessions.cpp
  ${VIMO_DAEMON_SRC}/handlers/session_read.cpp
  ${VIMO_DAEMON_SRC}/handlers/advisor_link.cpp
  ${VIMO_DAEMON_SRC}/handlers/projects.cpp
  ${VIMO_DAEMON_SRC}/handlers/kanban.cpp
  ${VIMO_DAEMON_SRC}/handlers/transcripts.cpp
  ${VIMO_DAEMON_SRC}/handlers/off_the_loop.cpp
  ${VIMO_DAEMON_SRC}/handlers/bootstrap.cpp
  ${VIMO_DAEMON_SRC}/handlers/workflows.cpp
)
target_include_directories(vimo_runtime_daemon PUBLIC ${VIMO_DAEMON_DIR}/include PRIVATE ${VIMO_DAEMON_SRC})
# asio decides whether it has aligned_alloc from a libstdc++ macro without including any
# libstdc++ header, so the answer depended on each file's include order: files that include
# asio first took and freed its recycled memory with operator new and delete, the others with
# aligned_alloc and free, on the same per-thread cache. Said once here, every file agrees.
target_compile_definitions(vimo_runtime_daemon PUBLIC ASIO_STANDALONE ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(vimo_runtime_daemon
  PUBLIC vimo_runtime_db vimo_runtime_client vimo_runtime_spawn vimo_terminal Threads::Threads
  PRIVATE spdlog::spdlog fmt::fmt)

vimo_program(vimod SOURCES src/bin/vimod.cpp LIBS vimo_runtime_daemon)

set(VIMO_DAEMON_TESTS ${VIMO_DAEMON_DIR}/tests/daemon)
vimo_gtest(vimo_runtime_daemon_tests
  SOURCES
    ${VIMO_DAEMON_TESTS}/state_test.cpp
    ${VIMO_DAEMON_TESTS}/requests_test.cpp
    ${VIMO_DAEMON_TESTS}/connections_test.cpp
    ${VIMO_DAEMON_TESTS}/lifecycle_test.cpp
    ${VIMO_DAEMON_TESTS}/start_up_test.cpp
    ${VIMO_DAEMON_TESTS}/never_stalls_test.cpp
    ${VIMO_DAEMON_TESTS}/reply_budget_test.cpp
    ${VIMO_DAEMON_TESTS}/ends_test.cpp
    ${VIMO_DAEMON_TESTS}/group_steps_test.cpp
  LIBS vimo_runtime_daemon vimo_test_support
  DEPENDS vimod
  # Starting the hundreds of sessions of a shutdown case takes most of a minute on a loaded machine.
  TIMEOUT 300)
target_include_directories(vimo_runtime_daemon_tests PRIVATE ${VIMO_DAEMON_SRC})
target_compile_definitions(vimo_runtime_daemon_tests PRIVATE
  VIMO_NO_DAEMON_LEFT_SCRIPT="${CMAKE_SOURCE_DIR}/vimo-base/tests/no_daemon_left.sh")

vimo_gtest(vimo_runtime_busy_store_tests
  SOURCES ${VIMO_DAEMON_TESTS}/busy_store_test.cpp
  LIBS vimo_runtime_daemon vimo_test_support
  DEPENDS vimod
  RUN_SERIAL)
target_include_directories(vimo_runtime_busy_store_tests PRIVATE ${VIMO_DAEMON_SRC})
