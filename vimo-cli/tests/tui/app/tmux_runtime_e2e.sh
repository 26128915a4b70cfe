#!/usr/bin/env bash
# The console and a slow or changing runtime, under a private tmux server against the real
# daemon: text typed for a session that another client deletes is not sent to the row the
# selection falls back to; a prompt sent to a stopped daemon (SIGSTOP) is awaited, a second
# Enter sends nothing, and after SIGCONT the session gets it once; a session of large output
# leaves the other views loading; a console started against a stopped daemon draws its frame,
# says what it waits for, and quits on "q".
# Usage: tmux_runtime_e2e.sh BIN_DIR TESTS_DIR
set -euo pipefail
bin=$1
tools=$2
name=runtime-e2e
source "$(dirname "$0")/tmux_support.sh"

start_console 160 45
wait_for "No runtime sessions."

# churn3 is newer, so listed first; a reload between the two spawns may have selected churn1,
# and the selection stays on its row, so churn3 is chosen with Up.
sink churn1
sleep 1.1  # creation times count in whole seconds
sink churn3
wait_for "live: 2"
tm send-keys -t e2e Up
wait_selected churn3

# Text typed for churn3; another client deletes churn3; the selection falls to churn1, and
# Enter sends nothing.
tm send-keys -t e2e -l "meant for churn3"
wait_for "│meant for churn3"
call session.delete '{"target":"churn3","hard":true}' >/dev/null
wait_for "live: 1"
wait_selected churn1
tm send-keys -t e2e Enter
wait_for "churn3 is gone; nothing was sent"
screen | grep -qF "│meant for churn3" || fail "the text was not kept"
sleep 0.5
grep -qF "churn3" "$T/churn1" 2>/dev/null && fail "churn1 got the text meant for churn3"
tm send-keys -t e2e Escape
wait_gone "│meant for churn3"

# The daemon stops; a prompt for churn1 is awaited, not failed; the send took the prompt's
# text, so a second Enter sends nothing; once the daemon goes on, churn1 gets the line once.
session_pid=$(call session.list '{}' | grep -o '"pid":[0-9]*' | head -1 | cut -d: -f2)
daemon_pid=$(ps -o ppid= -p "$session_pid" | tr -d ' ')
[[ $(ps -o comm= -p "$daemon_pid") == vimod ]] || fail "no daemon found above the session"
tm send-keys -t e2e -l "once-only"
wait_for "│once-only"
kill -STOP "$daemon_pid"
tm send-keys -t e2e Enter
wait_for "Waiting for the Vimo runtime to answer" 100
wait_gone "│once-only"
tm send-keys -t e2e Enter
# The console stays responsive meanwhile: pages change.
tm send-keys -t e2e Tab
wait_gone "┌Inspector"
tm send-keys -t e2e BTab
wait_for "┌Inspector" 50
kill -CONT "$daemon_pid"
wait_for "Sent." 100
wait_file "$T/churn1" "once-only"
sleep 1
[[ $(grep -c "once-only" "$T/churn1") == 1 ]] || fail "churn1 got the line $(grep -c once-only "$T/churn1") times"

# A session of large output: its transcript pane fills, and the other views still load.
call session.spawn '{"engine":"shell","command":"head -c 6000000 /dev/zero | tr \"\\\\0\" x | fold -w 8000; sleep 600","title":"bulk"}' >/dev/null
wait_for "live: 2"
tm send-keys -t e2e Up
wait_selected bulk
tm send-keys -t e2e -l '#'
wait_for "┌Selected transcript" 50
wait_for "xxxxxxxxxxxxxxxxxxxx" 300
tm send-keys -t e2e -l '&'
wait_for "Profile: e2e" 300
screen | grep -qF "active project: none" || fail "the header lost its line"
tm send-keys -t e2e -l q
wait_for "rc=0" 100
tm kill-session -t e2e

# Started against a stopped daemon: the frame is drawn at once with what the console waits
# for, and "q" quits.
kill -STOP "$daemon_pid"
console_pane 160 45
wait_for "Vimo Frelo  profile: e2e" 100
wait_for "Waiting for the Vimo runtime at $VIMO_RUNTIME_SOCKET_DIR/e2e.sock" 50
tm send-keys -t e2e -l q
wait_for "rc=0" 100
check_restored "q while waiting for the runtime"
kill -CONT "$daemon_pid"
echo "ok"
