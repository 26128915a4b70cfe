#!/usr/bin/env bash
# The console in a real terminal: vimo-tui under a private tmux server against the real
# daemon in a temporary root. It shows its header, tabs and empty row list, picks up a session
# spawned from another shell within one reload, and "q" and Ctrl+C each give the terminal back
# (alternate screen off, cursor shown, cooked mode, a shell that reads a line), as does SIGTERM.
# Usage: tmux_e2e.sh BIN_DIR TESTS_DIR
set -euo pipefail
bin=$1
tools=$2
name=e2e
source "$(dirname "$0")/tmux_support.sh"

# Three runs of the console, each followed by its exit status, a check of the terminal modes, a
# line read by the shell and an Enter to go on.
start_pane "for i in 1 2 3; do '$bin/vimo-tui' --profile e2e; echo \"rc\$i=\$?\"; stty -a | tr ' ;' '\n\n' | grep -qx icanon && echo \"cooked\$i\"; read -r line; echo \"read:\$line\"; read -r go; done; exec sleep 600" 120 40

wait_for "Vimo Frelo  profile: e2e"
wait_for "No runtime sessions."
wait_for_daemon
screen | grep -qF "  Work  Board  Mux  Events  Use  Projects  Settings" || fail "tabs"
screen | grep -qF "active project: none  |  sessions: 0  |  live: 0" || fail "counts"
[[ $(flag alternate_on) == 1 ]] || fail "the console is not on the alternate screen"

# A session spawned from another shell shows up within one reload (2 s).
call session.spawn '{"engine":"shell","command":"sleep 60","title":"e2e-sleeper"}' >/dev/null
wait_for "e2e-sleeper" 100
wait_for "live: 1" 100

# Pages and typing: hot keys and Tab move between pages, "q" and "!" in a typed prompt are
# text, Tab with text typed keeps the page, Esc clears the prompt.
tm send-keys -t e2e -l '#'
wait_for "Selected transcript" 30
tm send-keys -t e2e Tab
wait_for "Timeline" 30
tm send-keys -t e2e -l 'aq!'
wait_for "│aq! " 30
screen | grep -qF "Timeline" || fail "! typed into the prompt changed the page"
tm send-keys -t e2e -l '#'
wait_for "│aq!# " 30
tm send-keys -t e2e Tab
tm send-keys -t e2e -l 'z'
wait_for "│aq!#z " 30
screen | grep -qF "Timeline" || fail "Tab with text typed changed the page"
tm send-keys -t e2e Escape
wait_gone "│aq!#z "
tm send-keys -t e2e Tab
wait_for "┌Operator" 30
# Esc alone: once the prompt is empty, "q" quits (sent together they would read as Alt+q).
tm send-keys -t e2e -l q
wait_for "rc1=0" 50
wait_for "cooked1" 20
check_restored q
tm send-keys -t e2e -l "first"
tm send-keys -t e2e Enter
wait_for "read:first" 30
tm send-keys -t e2e Enter

# The second run ends with Ctrl+C.
wait_for "Vimo Frelo  profile: e2e"
wait_for "e2e-sleeper" 40
tm send-keys -t e2e C-c
wait_for "rc2=0" 50
wait_for "cooked2" 20
check_restored Ctrl+C
tm send-keys -t e2e -l "second"
tm send-keys -t e2e Enter
wait_for "read:second" 30
tm send-keys -t e2e Enter

# The third run is ended by SIGTERM: the terminal is restored, then the signal takes effect.
wait_for "Vimo Frelo  profile: e2e"
tui_pid=$(child_of_pane vimo-tui) || fail "no vimo-tui under the pane's shell"
kill -TERM "$tui_pid"
wait_for "rc3=143" 50
wait_for "cooked3" 20
check_restored SIGTERM
echo "ok"
