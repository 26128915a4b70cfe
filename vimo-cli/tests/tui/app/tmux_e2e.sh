#!/usr/bin/env bash
# The console in a real terminal: vimo-tui under a private tmux server against the real
# daemon in a temporary root. It shows its header, tabs and empty row list, picks up a session
# spawned from another shell within one reload, and "q" and Ctrl+C each give the terminal back
# (alternate screen off, cursor shown, cooked mode, a shell that reads a line), as does SIGTERM.
# Usage: tmux_e2e.sh BIN_DIR TESTS_DIR
set -euo pipefail
bin=$1
tools=$2
T=$(mktemp -d /tmp/vtui-e2e-XXXXXX)
server="vimo-e2e-$$"
export HOME=$T/home TMPDIR=$T LANG=C.UTF-8 TERM=xterm-256color
export VIMO_RUNTIME_ROOT=$T/rt VIMO_RUNTIME_SOCKET_DIR=$T/sock
unset VIMO_PROFILE VIMO_STORAGE_ROOT VIMO_STORAGE_DEFAULT_ROOT VIMO_RUNTIME_SOCKET TMUX
mkdir -p "$HOME"

tm() { tmux -L "$server" -f /dev/null "$@"; }
call() { "$tools/runtime-call" e2e "$@"; }
cleanup() {
  call daemon.shutdown '{}' >/dev/null 2>&1 || true
  tm kill-server >/dev/null 2>&1 || true
  rm -rf "$T"
}
trap cleanup EXIT

screen() { tm capture-pane -p -t e2e; }
fail() {
  echo "FAIL: $*" >&2
  screen >&2 || true
  exit 1
}
# Waits up to $2 tenths of a second (default 100) for the pane to show the text $1.
wait_for() {
  local tries=${2:-300}
  for ((i = 0; i < tries; i++)); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  fail "the pane never showed: $1"
}
# Waits until the pane no longer shows the text $1.
wait_gone() {
  for ((i = 0; i < 300; i++)); do
    screen | grep -qF -- "$1" || return 0
    sleep 0.1
  done
  fail "the pane still shows: $1"
}
flag() { tm display-message -p -t e2e "#{$1}"; }

# Three runs of the console, each followed by its exit status, a check of the terminal modes, a
# line read by the shell and an Enter to go on.
tm new-session -d -s e2e -x 120 -y 40 \
  "for i in 1 2 3; do '$bin/vimo-tui' --profile e2e; echo \"rc\$i=\$?\"; stty -a | tr ' ;' '\n\n' | grep -qx icanon && echo \"cooked\$i\"; read -r line; echo \"read:\$line\"; read -r go; done; exec sleep 600"

wait_for "Vimo Frelo  profile: e2e"
wait_for "No runtime sessions."
screen | grep -qF "  Work  Board  Mux  Events  Use  Projects  Settings" || fail "tabs"
screen | grep -qF "active project: none  |  sessions: 0  |  live: 0" || fail "counts"
[[ $(flag alternate_on) == 1 ]] || fail "the console is not on the alternate screen"

# A session spawned from another shell shows up within one reload (2 s).
call session.spawn '{"engine":"shell","command":"sleep 60","title":"e2e-sleeper"}' >/dev/null
wait_for "e2e-sleeper" 100
wait_for "live: 1" 100

# Pages and typing: hot keys and Tab move between pages, "q" and "!" in a typed prompt are
# text, Esc clears the prompt.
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
wait_for "┌Operator" 30
# Esc alone: once the prompt is empty, "q" quits (sent together they would read as Alt+q).
tm send-keys -t e2e Escape
wait_gone "│aq!# "
tm send-keys -t e2e -l q
wait_for "rc1=0" 50
wait_for "cooked1" 20
[[ $(flag alternate_on) == 0 ]] || fail "alternate screen still on after q"
[[ $(flag cursor_flag) == 1 ]] || fail "cursor hidden after q"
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
[[ $(flag alternate_on) == 0 ]] || fail "alternate screen still on after Ctrl+C"
[[ $(flag cursor_flag) == 1 ]] || fail "cursor hidden after Ctrl+C"
tm send-keys -t e2e -l "second"
tm send-keys -t e2e Enter
wait_for "read:second" 30
tm send-keys -t e2e Enter

# The third run is ended by SIGTERM: the terminal is restored, then the signal takes effect.
wait_for "Vimo Frelo  profile: e2e"
pane_pid=$(flag pane_pid)
tui_pid=$(pgrep -P "$pane_pid" -x vimo-tui) || fail "no vimo-tui under the pane's shell"
kill -TERM "$tui_pid"
wait_for "rc3=143" 50
wait_for "cooked3" 20
[[ $(flag alternate_on) == 0 ]] || fail "alternate screen still on after SIGTERM"
[[ $(flag cursor_flag) == 1 ]] || fail "cursor hidden after SIGTERM"
echo "ok"
