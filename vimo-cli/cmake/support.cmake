# The CLI support library that every client program links: output modes and the shared
# stdout writer, the engine checks, the desktop application's control-socket client and the
# projects index. Its test stand-in for the desktop application, fake-desktop, is built into
# build/tests for the programs' tests too.
get_filename_component(VIMO_CLI_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(VIMO_CLI_SUPPORT_SRC ${VIMO_CLI_DIR}/src/support)
add_library(vimo_cli
  ${VIMO_CLI_SUPPORT_SRC}/failure.cpp
  ${VIMO_CLI_SUPPORT_SRC}/output.cpp
  ${VIMO_CLI_SUPPORT_SRC}/stdout_writer.cpp
  ${VIMO_CLI_SUPPORT_SRC}/stop_signals.cpp
  ${VIMO_CLI_SUPPORT_SRC}/engine.cpp
  ${VIMO_CLI_SUPPORT_SRC}/control_client.cpp
  ${VIMO_CLI_SUPPORT_SRC}/projects_index.cpp
  ${VIMO_CLI_SUPPORT_SRC}/paths.cpp
)
target_include_directories(vimo_cli PUBLIC ${VIMO_CLI_DIR}/include)
target_link_libraries(vimo_cli PUBLIC vimo_base vimo_settings vimo_runtime_client fmt::fmt)

vimo_test_tool(fake-desktop SOURCES ${VIMO_CLI_DIR}/tools/fake_desktop.cpp LIBS vimo_base vimo_frame_server)
# A slow daemon for the console's tmux tests: a proxy that holds each reply back.
vimo_test_tool(delay-proxy SOURCES ${VIMO_CLI_DIR}/tools/delay_proxy.cpp LIBS vimo_base vimo_frame_server)

# Tests that must use the fixed places in the shared /tmp (/tmp/vimo-ipc, /tmp/vimo-ipc-<pid>,
# /tmp/vimo-cli-fallback) hold this CTest resource lock, and clean up what they made.
set(VIMO_SHARED_TMP_LOCK vimo_shared_tmp)

set(VIMO_CLI_SUPPORT_TESTS ${VIMO_CLI_DIR}/tests/support)
vimo_gtest(vimo_cli_support_tests
  SOURCES ${VIMO_CLI_SUPPORT_TESTS}/output_test.cpp ${VIMO_CLI_SUPPORT_TESTS}/engine_test.cpp
          ${VIMO_CLI_SUPPORT_TESTS}/control_client_test.cpp ${VIMO_CLI_SUPPORT_TESTS}/projects_index_test.cpp
          ${VIMO_CLI_SUPPORT_TESTS}/paths_test.cpp
  LIBS vimo_cli vimo_test_support
  DEPENDS fake-desktop)

# Every program, built, under a file-size limit.
vimo_gtest(vimo_programs_write_signals_tests
  SOURCES ${VIMO_CLI_SUPPORT_TESTS}/write_signals_test.cpp
  LIBS vimo_test_support
  DEPENDS vimo_programs)

vimo_gtest(vimo_cli_shared_tmp_tests
  SOURCES ${VIMO_CLI_SUPPORT_TESTS}/shared_tmp_test.cpp
  LIBS vimo_cli vimo_test_support
  DEPENDS fake-desktop
  RESOURCE_LOCK ${VIMO_SHARED_TMP_LOCK})
