#!/usr/bin/env bash
# The console while the runtime is slow, under a private tmux server against the real daemon:
# with the daemon stopped (SIGSTOP), a project made active late leaves the highlight where the
# operator moved it; a delete or a second prompt while an action waits is not sent and says so;
# a reload that times out says the runtime is not answering beside the waiting action; Esc lets
# a waiting action go, later actions are sent, and the late answer only says so; a quit typed
# right after a send waits for its answer only about a second, then says it may not be done.
# Behind a proxy that holds each reply 0.7 s, "q" in any step of a reload ends the console
# without waiting for anything; keys typed as the first frame shows are all taken; a `vimo`
# launcher killed under an interactive shell leaves no error line and the shell's prompt in sight.
# Usage: tmux_waits_e2e.sh BIN_DIR TESTS_DIR
set -euo pipefail
bin=$1
tools=$2
name=waits
source "$(dirname "$0")/tmux_support.sh"

# The highlighted line of the Projects list names $1.
highlighted() { screen | grep -qE "│> [ *] $1 "; }
# Moves the highlight of the Projects list to $1.
highlight() {
  for ((i = 0; i < 4; i++)); do
    highlighted "$1" && return 0
    tm send-keys -t e2e Down
    sleep 0.3
  done
  fail "$1 never highlighted"
}
# Waits up to $2 tenths of a second for the console of run $1 to end, from $3 (ms). The bound
# only stands for "never": a loaded machine takes a second or more for what takes 0.1 s.
ended_within() {
  until screen | grep -qE "^rc$1="; do
    (($(now_ms) - $3 <= $2 * 100)) || fail "run $1 did not end within $(($2 * 100)) ms"
    sleep 0.05
  done
  local took=$(($(now_ms) - $3))
  ((took <= $2 * 100)) || fail "run $1 took $took ms to end"
  echo "run $1 ended in $took ms"
}

start_pane "'$bin/vimo-tui' --profile e2e; echo rc0=\$?; exec sleep 600" 160 45
wait_for "Vimo Frelo  profile: e2e"
wait_for_daemon
mkdir -p "$T/alpha" "$T/beta"
call project.add "{\"root\":\"$T/alpha\",\"name\":\"alpha\",\"activate\":false}" >/dev/null
call project.add "{\"root\":\"$T/beta\",\"name\":\"beta\",\"activate\":false}" >/dev/null
sink victim
wait_for "victim" 100
session_pid=$(call session.list '{}' | grep -o '"pid":[0-9]*' | head -1 | cut -d: -f2)
daemon_pid=$(ps -o ppid= -p "$session_pid" | tr -d ' ')
[[ $(ps -o comm= -p "$daemon_pid") == vimod ]] || fail "no daemon found above the session"

# Space on alpha with the daemon stopped; the highlight moves to beta meanwhile.
tm send-keys -t e2e -l '^'
wait_for "┌Projects" 50
wait_for "beta" 50
highlight alpha
kill -STOP "$daemon_pid"
tm send-keys -t e2e Space
wait_for "Waiting for the Vimo runtime to answer..." 50
tm send-keys -t e2e Down
for ((i = 0; i < 30; i++)); do highlighted beta && break; sleep 0.1; done
highlighted beta || fail "Down did not move the highlight while the activation waits"

# While it waits, a delete and another prompt are not sent, and each says so.
tm send-keys -t e2e -l '!'
wait_for "┌Inspector" 50
wait_selected victim
tm send-keys -t e2e -l X
wait_for "Delete victim?" 30
tm send-keys -t e2e Enter
wait_for "Still waiting for the Vimo runtime; victim was not deleted." 30
tm send-keys -t e2e -l other
wait_for "│other" 30
tm send-keys -t e2e Enter
wait_for "Still waiting for the Vimo runtime; nothing was sent." 30
screen | grep -qF "│other" || fail "the refused prompt lost its text"
# A reload that times out meanwhile says so beside it.
wait_for "Still waiting for the Vimo runtime; nothing was sent.  Vimo runtime is not answering" 60
tm send-keys -t e2e Escape
wait_gone "│other"

# The daemon goes on: alpha is active, the highlight stays on beta, the session is still there.
tm send-keys -t e2e -l '^'
wait_for "┌Projects" 50
kill -CONT "$daemon_pid"
wait_for "Active project: $T/alpha" 100
wait_gone "Vimo runtime is not answering"
highlighted beta || fail "the late answer moved the highlight"
screen | grep -qF "│  * alpha" || fail "alpha is not shown active"
sleep 2.5  # a reload more
highlighted beta || fail "the highlight moved after the late answer"
call session.list '{}' | grep -qF '"victim"' || fail "the refused delete was carried out"
[[ ! -s $T/victim ]] || fail "the refused prompt reached the session: $(cat "$T/victim")"

# Esc lets a waiting send go; the next send goes out, and the late answers only say so.
tm send-keys -t e2e -l '!'
wait_for "┌Inspector" 50
wait_selected victim
kill -STOP "$daemon_pid"
tm send-keys -t e2e -l late
wait_for "│late" 30
tm send-keys -t e2e Enter
wait_for "Waiting for the Vimo runtime to answer..." 50
wait_gone "│late"
tm send-keys -t e2e Escape
wait_for "Stopped waiting for the Vimo runtime; the request may still be carried out." 30
tm send-keys -t e2e -l next
wait_for "│next" 30
tm send-keys -t e2e Enter
wait_for "Waiting for the Vimo runtime to answer..." 50
wait_gone "│next"
tm send-keys -t e2e Escape
wait_for "Stopped waiting for the Vimo runtime; the request may still be carried out." 30
tm send-keys -t e2e -l draft
wait_for "│draft" 30
kill -CONT "$daemon_pid"
wait_file "$T/victim" late
wait_file "$T/victim" next
wait_for "was carried out late." 100
screen | grep -qF "│draft" || fail "a late answer took the prompt's text"
tm send-keys -t e2e Escape
wait_gone "│draft"

# A quit right after an Enter against the stopped daemon waits for the send's answer only within
# its bound (about a second), then ends and says, once the terminal is back, that the text may
# not have been sent. The prompt holds text, so the quit is Ctrl+C; both keys go in one write.
# A quit that waited for the answer itself would wait forever (at least the client's 15 s).
tm send-keys -t e2e -l leaving
wait_for "│leaving" 30
kill -STOP "$daemon_pid"
start=$(now_ms)
tm send-keys -t e2e Enter C-c
ended_within 0 80 "$start"
kill -CONT "$daemon_pid"
screen | grep -qE "^rc0=1$" || fail "the console ended as if the send were done"
screen | grep -qxF 'Error: "leaving" may not have been carried out: the console ended before the Vimo runtime answered.' ||
  fail "the console did not say the send may not have been made"
check_restored "Ctrl+C while a send waits"
tm kill-session -t e2e

# Behind a proxy that holds each reply 0.7 s, a reload takes about 2 s in three steps: the
# session list, then the two workflow lists, then the other views. "q" while the proxy holds a
# reply of the step named for the run ends the console without waiting for anything: no
# "Quitting once ..." frame is ever drawn (all the console writes is kept in $T/slow.out), nothing
# is said not done, and it ends 0. A bound on the time would say nothing here: a reload's
# requests give up after 0.8 s, so a loop that waited for one would lose no more than a loaded
# machine does.
"$tools/delay-proxy" --listen "$T/slow.sock" --to "$VIMO_RUNTIME_SOCKET_DIR/e2e.sock" --delay-ms 700 >"$T/proxy.out" &
proxy_pid=$!
trap 'kill "$proxy_pid" 2>/dev/null || true; cleanup' EXIT
for ((i = 0; i < 50; i++)); do grep -q listening "$T/proxy.out" && break; sleep 0.1; done
# How many replies of kind $1 the proxy has begun to hold.
holds_of() { grep -cxF "holding $1" "$T/proxy.out" || true; }
# Waits up to 30 s for the proxy to begin holding a reply of kind $1 after the $2 it held before.
wait_hold() {
  for ((i = 0; i < 300; i++)); do
    (($(holds_of "$1") > $2)) && return 0
    sleep 0.1
  done
  fail "the proxy never held a reply of $1"
}
start_pane "for i in 1 2 3; do VIMO_PROFILE=e2e VIMO_RUNTIME_SOCKET='$T/slow.sock' '$bin/vimo-tui' --profile e2e; echo \"rc\$i=\$?\"; read -r go; done; exec sleep 600" 160 45
tm pipe-pane -t e2e -o "cat >>'$T/slow.out'"
run=0
for step in session.list workflow.list events.list; do
  run=$((run + 1))
  wait_for "victim" 150
  held=$(holds_of "$step")
  wait_hold "$step" "$held"
  start=$(now_ms)
  tm send-keys -t e2e -l q
  ended_within "$run" 300 "$start"
  screen | grep -qxF "rc$run=0" || fail "run $run did not end 0 (q while $step was held)"
  screen | grep -qF "Error:" && fail "run $run said something was not done (q while $step was held)"
  check_restored "q behind the slow proxy"
  tm send-keys -t e2e Enter
done
tm pipe-pane -t e2e
grep -qF "victim" "$T/slow.out" || fail "the pane's output was not recorded"
grep -qF "Quitting" "$T/slow.out" && fail "a quit with only a reload out waited for answers"
tm kill-session -t e2e
kill "$proxy_pid"; wait "$proxy_pid" 2>/dev/null || true

# Keys typed as soon as the first frame shows are all taken: text, and "/" opening the palette.
for launcher in vimo-tui vimo vimo-tui vimo vimo-tui; do
  start_pane "'$bin/$launcher' --profile e2e; echo rc=\$?; exec sleep 600" 160 45
  wait_for "Vimo Frelo  profile: e2e" 100
  tm send-keys -t e2e -l hello
  wait_for "│hello" 50
  tm send-keys -t e2e Escape
  wait_gone "│hello"
  tm kill-session -t e2e
  start_pane "'$bin/$launcher' --profile e2e; echo rc=\$?; exec sleep 600" 160 45
  wait_for "Vimo Frelo  profile: e2e" 100
  tm send-keys -t e2e -l /
  wait_for "│/" 50
  wait_for "commands" 50
  tm send-keys -t e2e Escape
  wait_gone "│/"
  tm send-keys -t e2e -l q
  wait_for "rc=0" 50
  tm kill-session -t e2e
done

# Started against a stopped daemon: keys typed while it waits for the runtime are taken, and an
# Enter then is not sent but says so.
kill -STOP "$daemon_pid"
start_pane "'$bin/vimo-tui' --profile e2e; echo rc=\$?; exec sleep 600" 160 45
wait_for "Waiting for the Vimo runtime at $VIMO_RUNTIME_SOCKET_DIR/e2e.sock" 100
tm send-keys -t e2e -l early
wait_for "│early" 50
tm send-keys -t e2e Enter
wait_for "Still waiting for the Vimo runtime; nothing was sent." 50
kill -CONT "$daemon_pid"
wait_for "victim" 150
screen | grep -qF "│early" || fail "the text typed while the runtime was reached is gone"
tm send-keys -t e2e Escape
wait_gone "│early"
tm send-keys -t e2e -l q
wait_for "rc=0" 50
tm kill-session -t e2e

# `vimo` killed under an interactive shell: the console ends without an error line, the
# terminal is given back and the shell's new prompt shows without a key.
for run in 1 2 3; do
  start_pane "exec /bin/zsh -f -i" 160 45
  tm send-keys -t e2e -l "PS1='vshell> '"
  tm send-keys -t e2e Enter
  tm send-keys -t e2e -l clear
  tm send-keys -t e2e Enter
  wait_for "vshell>" 50
  tm send-keys -t e2e -l "'$bin/vimo' --profile e2e"
  tm send-keys -t e2e Enter
  wait_for "victim" 100
  vimo_pid=$(child_of_pane vimo) || fail "no vimo under the pane's shell"
  tui_pid=$(pgrep -P "$vimo_pid" -x vimo-tui) || fail "no vimo-tui under vimo"
  kill -KILL "$vimo_pid"
  for ((i = 0; i < 100; i++)); do
    kill -0 "$tui_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$tui_pid" 2>/dev/null && fail "vimo-tui outlived its killed launcher"
  check_restored "SIGKILL of vimo under zsh"
  for ((i = 0; i < 50; i++)); do
    [[ $(screen | grep -v '^\s*$' | tail -1) == "vshell>" ]] && break
    sleep 0.1
  done
  [[ $(screen | grep -v '^\s*$' | tail -1) == "vshell>" ]] || fail "the shell's prompt is not in sight after run $run"
  screen | grep -qF "Error:" && fail "an error line after the launcher was killed"
  tm kill-session -t e2e
done
echo "ok"
