# The CLI support library that every client program links: output modes and the shared
# stdout writer, the engine checks, the desktop application's control-socket client and the
# projects index. Its test stand-ins (fake-desktop) are built into build/tests.
get_filename_component(VIMO_CLI_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(VIMO_CLI_SUPPORT_SRC ${VIMO_CLI_DIR}/src/support)
add_library(vimo_cli
  ${VIMO_CLI_SUPPORT_SRC}/output.cpp
  ${VIMO_CLI_SUPPORT_SRC}/stdout_writer.cpp
  ${VIMO_CLI_SUPPORT_SRC}/engine.cpp
)
target_include_directories(vimo_cli PUBLIC ${VIMO_CLI_DIR}/include)
target_link_libraries(vimo_cli PUBLIC vimo_base vimo_settings vimo_runtime_client fmt::fmt)

set(VIMO_CLI_SUPPORT_TESTS ${VIMO_CLI_DIR}/tests/support)
vimo_gtest(vimo_cli_support_tests
  SOURCES ${VIMO_CLI_SUPPORT_TESTS}/output_test.cpp ${VIMO_CLI_SUPPORT_TESTS}/engine_test.cpp
  LIBS vimo_cli vimo_test_support)
