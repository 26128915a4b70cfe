# The console program vimo-tui: its application library (event loop, reload, key bindings and
# prompt, drawing and pages), the program, and its suites.
add_library(vimo_tui_app
  src/tui/app/app.cpp
  src/tui/app/commands.cpp
  src/tui/app/command_support.cpp
  src/tui/app/runtime_commands.cpp
  src/tui/app/project_commands.cpp
  src/tui/app/dispatch_commands.cpp
  src/tui/app/spawn_commands.cpp
  src/tui/app/request.cpp
  src/tui/app/reload.cpp
  src/tui/app/keys.cpp
  src/tui/app/draw.cpp
  src/tui/app/pages/work.cpp
  src/tui/app/pages/board.cpp
  src/tui/app/pages/mux.cpp
  src/tui/app/pages/events.cpp
  src/tui/app/pages/use.cpp
  src/tui/app/pages/projects.cpp
  src/tui/app/pages/settings.cpp
  src/tui/app/pages/settings_rows.cpp
  src/tui/app/loop.cpp
)
target_include_directories(vimo_tui_app PUBLIC include PRIVATE src)
target_link_libraries(vimo_tui_app PUBLIC vimo_tui_toolkit vimo_tui_model vimo_runtime_client vimo_cli fmt::fmt)

vimo_program(vimo-tui SOURCES src/bin/vimo-tui.cpp LIBS vimo_tui_app)

set(VIMO_TUI_TESTS tests/tui/app)
vimo_gtest(vimo_tui_app_tests
  SOURCES ${VIMO_TUI_TESTS}/draw_test.cpp ${VIMO_TUI_TESTS}/keys_test.cpp ${VIMO_TUI_TESTS}/loop_test.cpp
    ${VIMO_TUI_TESTS}/commands_test.cpp ${VIMO_TUI_TESTS}/dispatch_test.cpp ${VIMO_TUI_TESTS}/spawn_test.cpp
    ${VIMO_TUI_TESTS}/settings_test.cpp
  LIBS vimo_tui_app vimo_test_support
  DEPENDS fake-vimod)

vimo_gtest(vimo_tui_program_tests
  SOURCES ${VIMO_TUI_TESTS}/program_test.cpp
  LIBS vimo_base vimo_test_support
  DEPENDS vimo-tui vimo fake-vimod)

# The console in a real terminal: a private tmux server, the real daemon.
add_test(NAME vimo_tui_tmux_e2e
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/${VIMO_TUI_TESTS}/tmux_e2e.sh ${VIMO_BIN_DIR} ${VIMO_TESTS_DIR})
set_tests_properties(vimo_tui_tmux_e2e PROPERTIES TIMEOUT 120 ENVIRONMENT_MODIFICATION "${VIMO_TEST_MARK}"
  FIXTURES_REQUIRED vimo_daemons_ended)

# The console's commands in a real terminal: the Settings page, "/codex" and "/spawn" against
# the real daemon with a `codex` stand-in.
add_test(NAME vimo_tui_tmux_commands_e2e
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/${VIMO_TUI_TESTS}/tmux_commands_e2e.sh ${VIMO_BIN_DIR} ${VIMO_TESTS_DIR})
set_tests_properties(vimo_tui_tmux_commands_e2e PROPERTIES TIMEOUT 120 ENVIRONMENT_MODIFICATION "${VIMO_TEST_MARK}"
  FIXTURES_REQUIRED vimo_daemons_ended)

# The prompt in a real terminal: typing while the rows reorder, hot-key characters as text,
# the delete question, completion that keeps its arguments.
add_test(NAME vimo_tui_tmux_prompt_e2e
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/${VIMO_TUI_TESTS}/tmux_prompt_e2e.sh ${VIMO_BIN_DIR} ${VIMO_TESTS_DIR})
set_tests_properties(vimo_tui_tmux_prompt_e2e PROPERTIES TIMEOUT 120 ENVIRONMENT_MODIFICATION "${VIMO_TEST_MARK}"
  FIXTURES_REQUIRED vimo_daemons_ended)

# The console's ways out in a real terminal: a stopped daemon, crash signals, a killed launcher,
# a large paste.
add_test(NAME vimo_tui_tmux_exits_e2e
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/${VIMO_TUI_TESTS}/tmux_exits_e2e.sh ${VIMO_BIN_DIR} ${VIMO_TESTS_DIR})
set_tests_properties(vimo_tui_tmux_exits_e2e PROPERTIES TIMEOUT 120 ENVIRONMENT_MODIFICATION "${VIMO_TEST_MARK}"
  FIXTURES_REQUIRED vimo_daemons_ended)

# The console and a slow or changing runtime in a real terminal: a deleted target, a stopped
# daemon, a session of large output, a start against a stopped daemon.
add_test(NAME vimo_tui_tmux_runtime_e2e
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/${VIMO_TUI_TESTS}/tmux_runtime_e2e.sh ${VIMO_BIN_DIR} ${VIMO_TESTS_DIR})
set_tests_properties(vimo_tui_tmux_runtime_e2e PROPERTIES TIMEOUT 180 ENVIRONMENT_MODIFICATION "${VIMO_TEST_MARK}"
  FIXTURES_REQUIRED vimo_daemons_ended)

# The console while the runtime is slow in a real terminal: late answers, actions refused or let
# go, a reload that times out, a quit behind a slow proxy, keys at start, a killed launcher.
add_test(NAME vimo_tui_tmux_waits_e2e
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/${VIMO_TUI_TESTS}/tmux_waits_e2e.sh ${VIMO_BIN_DIR} ${VIMO_TESTS_DIR})
set_tests_properties(vimo_tui_tmux_waits_e2e PROPERTIES TIMEOUT 240 ENVIRONMENT_MODIFICATION "${VIMO_TEST_MARK}"
  FIXTURES_REQUIRED vimo_daemons_ended)

# Late answers behind a proxy that holds replies by kind: what was typed, the prompt, the status
# and the page after each; two consoles changing two settings.
add_test(NAME vimo_tui_tmux_late_e2e
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/${VIMO_TUI_TESTS}/tmux_late_e2e.sh ${VIMO_BIN_DIR} ${VIMO_TESTS_DIR})
set_tests_properties(vimo_tui_tmux_late_e2e PROPERTIES TIMEOUT 240 ENVIRONMENT_MODIFICATION "${VIMO_TEST_MARK}"
  FIXTURES_REQUIRED vimo_daemons_ended)

# The transcript pane in a real terminal: a send that cut an open line reads as the daemon's
# text of the whole transcript.
add_test(NAME vimo_tui_tmux_transcript_e2e
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/${VIMO_TUI_TESTS}/tmux_transcript_e2e.sh ${VIMO_BIN_DIR} ${VIMO_TESTS_DIR})
set_tests_properties(vimo_tui_tmux_transcript_e2e PROPERTIES TIMEOUT 120 ENVIRONMENT_MODIFICATION "${VIMO_TEST_MARK}"
  FIXTURES_REQUIRED vimo_daemons_ended)

# Text the width tables disagree on in a real terminal: titles listed whole with their borders on
# every row, and a prompt edited back to empty that shows nothing.
add_test(NAME vimo_tui_tmux_widths_e2e
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/${VIMO_TUI_TESTS}/tmux_widths_e2e.sh ${VIMO_BIN_DIR} ${VIMO_TESTS_DIR})
set_tests_properties(vimo_tui_tmux_widths_e2e PROPERTIES TIMEOUT 180 ENVIRONMENT_MODIFICATION "${VIMO_TEST_MARK}"
  FIXTURES_REQUIRED vimo_daemons_ended)

# Keys that come in one read: a question they came before is not answered by them, a target
# they change is drawn before they act, and quitting waits for the text they sent.
add_test(NAME vimo_tui_tmux_typeahead_e2e
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/${VIMO_TUI_TESTS}/tmux_typeahead_e2e.sh ${VIMO_BIN_DIR} ${VIMO_TESTS_DIR})
set_tests_properties(vimo_tui_tmux_typeahead_e2e PROPERTIES TIMEOUT 180 ENVIRONMENT_MODIFICATION "${VIMO_TEST_MARK}"
  FIXTURES_REQUIRED vimo_daemons_ended)
