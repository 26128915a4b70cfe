# `vimo`: the main command-line program. Its library holds the grammar, the execution of
# the commands, the profile commands and the console launch; the program calls it.
set(VIMO_APP_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
set(VIMO_APP_SRC ${VIMO_APP_DIR}/src/vimo)
add_library(vimo_app
  ${VIMO_APP_SRC}/commands.cpp
  ${VIMO_APP_SRC}/grammar.cpp
  ${VIMO_APP_SRC}/execute.cpp
  ${VIMO_APP_SRC}/printing.cpp
  ${VIMO_APP_SRC}/profile_commands.cpp
  ${VIMO_APP_SRC}/console_launch.cpp
  ${VIMO_APP_SRC}/program.cpp
)
target_include_directories(vimo_app PUBLIC ${VIMO_APP_DIR}/src)
target_link_libraries(vimo_app PUBLIC vimo_base vimo_runtime_client vimo_cli vimo_tui_toolkit)

vimo_program(vimo SOURCES ${VIMO_APP_DIR}/src/bin/vimo.cpp LIBS vimo_app)

set(VIMO_APP_TESTS ${VIMO_APP_DIR}/tests/vimo)
vimo_gtest(vimo_app_tests
  SOURCES ${VIMO_APP_TESTS}/grammar_test.cpp ${VIMO_APP_TESTS}/profile_commands_test.cpp
          ${VIMO_APP_TESTS}/console_launch_test.cpp ${VIMO_APP_TESTS}/execute_test.cpp
          ${VIMO_APP_TESTS}/execute_recording_test.cpp
  LIBS vimo_app vimo_test_support
  DEPENDS vimo vimod fake-vimod)

# The README's first session, taken from README.md and run against the built programs.
vimo_gtest(vimo_readme_tests
  SOURCES ${VIMO_APP_TESTS}/readme_test.cpp
  LIBS vimo_base vimo_test_support
  DEPENDS vimo vimod)
target_compile_definitions(vimo_readme_tests PRIVATE VIMO_README_PATH="${CMAKE_SOURCE_DIR}/README.md")
