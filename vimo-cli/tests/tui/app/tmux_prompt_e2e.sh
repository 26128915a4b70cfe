#!/usr/bin/env bash
# The prompt as a person meets it: vimo-tui under a private tmux server against the real daemon
# in a temporary root. Text typed for one session still goes to it when another client spawns
# a session that sorts above it; "!@#$%^&" typed into a prompt stay text; "X" asks once and
# deletes only on a second "X"; completing a command word keeps the arguments typed after it;
# a report of several lines ("/help") is shown whole in the Inspector.
# Usage: tmux_prompt_e2e.sh BIN_DIR TESTS_DIR
set -euo pipefail
bin=$1
tools=$2
T=$(mktemp -d /tmp/vtui-prompt-e2e-XXXXXX)
server="vimo-prompt-e2e-$$"
export HOME=$T/home TMPDIR=$T LANG=C.UTF-8 TERM=xterm-256color ZDOTDIR=$T/zdot
export VIMO_RUNTIME_ROOT=$T/rt VIMO_RUNTIME_SOCKET_DIR=$T/sock
unset VIMO_PROFILE VIMO_STORAGE_ROOT VIMO_STORAGE_DEFAULT_ROOT VIMO_RUNTIME_SOCKET TMUX
mkdir -p "$HOME" "$ZDOTDIR"

tm() { tmux -L "$server" -f /dev/null "$@"; }
call() { "$tools/runtime-call" e2e "$@"; }
cleanup() {
  call daemon.shutdown '{}' >/dev/null 2>&1 || true
  tm kill-server >/dev/null 2>&1 || true
  rm -rf "$T"
}
trap cleanup EXIT

screen() { tm capture-pane -p -t prompt; }
fail() {
  echo "FAIL: $*" >&2
  screen >&2 || true
  exit 1
}
# Waits up to $2 tenths of a second (default 100) for the pane to show the text $1.
wait_for() {
  local tries=${2:-100}
  for ((i = 0; i < tries; i++)); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  fail "the pane never showed: $1"
}
# Waits up to 10 s until the pane no longer shows the text $1.
wait_gone() {
  for ((i = 0; i < 100; i++)); do
    screen | grep -qF -- "$1" || return 0
    sleep 0.1
  done
  fail "the pane still shows: $1"
}
# Waits up to 10 s for the selected row of the Work list to be the session titled $1.
wait_selected() {
  for ((i = 0; i < 100; i++)); do
    screen | grep -F "│> pty " | grep -qF -- " $1 " && return 0
    sleep 0.1
  done
  fail "$1 is not selected"
}
# The transcript of the session whose title holds $1.
transcript() { call transcript.tail "{\"target\":\"$1\",\"limit\":500}"; }
spawn() { call session.spawn "{\"engine\":\"shell\",\"command\":\"cat\",\"title\":\"$1\"}" >/dev/null; }

tm new-session -d -s prompt -x 160 -y 45 "'$bin/vimo-tui' --profile e2e; echo \"rc=\$?\"; exec sleep 600"
wait_for "Vimo Frelo  profile: e2e"
wait_for "No runtime sessions."

# Two sessions of equal rank: the newer ("second") is listed first. Select "first".
spawn first-cat
sleep 1.1  # creation times count in whole seconds
spawn second-cat
wait_for "live: 2"
tm send-keys -t prompt Down
wait_selected first-cat

# Text with every hot-key character is typed into the prompt; the page stays.
text='echo $HOME && date # 100%! @^'
tm send-keys -t prompt -l "$text"
wait_for "│$text"
screen | grep -qF "┌Inspector" || fail "a typed character changed the page"

# Another client spawns a session that sorts above both; the selection stays on first-cat.
sleep 1.1
spawn third-cat
wait_for "live: 3"
screen | grep -F "│> pty " | grep -qF " first-cat " || fail "the selection left first-cat"
tm send-keys -t prompt Enter
wait_for "Sent."
for ((i = 0; i < 50; i++)); do
  transcript first-cat | grep -qF -- "100%! @^" && break
  sleep 0.1
done
transcript first-cat | grep -qF -- "$text" || fail "first-cat never got the text: $(transcript first-cat)"
transcript second-cat | grep -qF -- "100%" && fail "second-cat got the text"
transcript third-cat | grep -qF -- "100%" && fail "third-cat got the text"

# "X" asks once; another key (Down, on the last row, so the selection stays) drops the
# question; two "X" delete.
tm send-keys -t prompt -l X
wait_for "press X again to delete first-cat"
tm send-keys -t prompt Down
wait_gone "press X again to delete"
tm send-keys -t prompt -l X
wait_for "press X again to delete first-cat"
tm send-keys -t prompt -l ','
tm send-keys -t prompt BSpace
wait_gone "press X again to delete"
screen | grep -F "│> pty " | grep -qF " first-cat " || fail "first-cat went away without a second X"
tm send-keys -t prompt -l X
wait_for "press X again to delete first-cat"
tm send-keys -t prompt -l X
wait_for "Deleted selected session."
wait_for "live: 2"
screen | grep -qF "first-cat" && fail "first-cat is still listed"
call session.list '{}' | grep -qF "first-cat" && fail "first-cat is still in the daemon"

# Completing "/sp" keeps the arguments; the second Enter runs the whole command.
tm send-keys -t prompt -l "/sp echo important"
wait_for "/spawn      <shell command>"
tm send-keys -t prompt Tab
tm send-keys -t prompt Enter
wait_for "│/spawn echo important "
tm send-keys -t prompt Enter
wait_for "Spawned "
for ((i = 0; i < 50; i++)); do
  call session.list '{}' | grep -qF "echo important" && break
  sleep 0.1
done
call session.list '{}' | grep -qF "echo important" || fail "no session runs echo important"

# "/help" is shown whole in the Inspector, its first line on the status line.
tm send-keys -t prompt -l "/help"
tm send-keys -t prompt Enter
wait_for "│/dispatch start --type wave --layout grid <brief>"
screen | tail -n 1 | grep -qx "Operator commands: *" || fail "status line: $(screen | tail -n 1)"
tm send-keys -t prompt Escape
wait_gone "│/dispatch start --type wave"

tm send-keys -t prompt -l q
wait_for "rc=0" 50
echo "ok"
