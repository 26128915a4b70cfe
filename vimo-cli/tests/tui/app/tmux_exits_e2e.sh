#!/usr/bin/env bash
# The console's ways out in a real terminal, under a private tmux server against the real
# daemon: with the daemon stopped (SIGSTOP) the screen still takes keys and says the runtime is
# not answering; "q" ends the console at once (well before the client's 15 s), also while a
# prompt sent to the stopped daemon is awaited, and so does SIGTERM; SIGABRT leaves the pane
# cooked with the cursor shown, and so does SIGKILL of a console that `vimo` launched, which
# then reports the signal; SIGTERM and SIGKILL of the `vimo` launcher leave no console behind
# and the pane restored; a 100 kB paste arrives whole in the session it is sent to.
# Usage: tmux_exits_e2e.sh BIN_DIR TESTS_DIR
set -euo pipefail
bin=$1
tools=$2
name=exits
source "$(dirname "$0")/tmux_support.sh"

# Each run prints its status and whether the terminal is cooked, then waits for Enter.
runs() {
  echo "for i in $(seq -s ' ' 1 "$2"); do $1; echo \"rc\$i=\$?\"; stty -a | tr ' ;' '\n\n' | grep -qx icanon && echo \"cooked\$i\"; read -r go; done; exec sleep 600"
}
# Waits for run $1 to end within $2 tenths of a second of $3 (ms).
ended_within() {
  until screen | grep -qE "^rc$1="; do
    (($(now_ms) - $3 <= $2 * 100)) || fail "run $1 did not end within $(($2 * 100)) ms"
    sleep 0.05
  done
  local took=$(($(now_ms) - $3))
  ((took <= $2 * 100)) || fail "run $1 took $took ms to end"
}

start_pane "$(runs "'$bin/vimo-tui' --profile e2e" 4)" 120 40
wait_for "Vimo Frelo  profile: e2e"
wait_for_daemon

# A session that takes 100 000 bytes in raw mode into a file; its parent is the daemon.
call session.spawn "{\"engine\":\"shell\",\"command\":\"stty raw -echo; head -c 100000 > '$T/pasted'; sleep 600\",\"title\":\"sink\"}" >/dev/null
wait_for "sink" 100
session_pid=$(call session.list '{}' | grep -o '"pid":[0-9]*' | head -1 | cut -d: -f2)
daemon_pid=$(ps -o ppid= -p "$session_pid" | tr -d ' ')
[[ $(ps -o comm= -p "$daemon_pid") == vimod ]] || fail "no daemon found above the session"

# A 100 kB paste (no line feed) into the prompt, then Enter sends it to the selected session.
(set +o pipefail; yes 'abcdefghij klmnopqrstuvwxyz 0123456789 ' | tr -d '\n' | head -c 100000) >"$T/paste"
tm load-buffer -b paste "$T/paste"
tm paste-buffer -b paste -d -t e2e
tm send-keys -t e2e Enter
for ((i = 0; i < 200; i++)); do
  [[ -f $T/pasted && $(stat -c %s "$T/pasted") -ge 100000 ]] && break
  sleep 0.1
done
cmp -s "$T/paste" "$T/pasted" || fail "the paste did not arrive intact ($(stat -c %s "$T/pasted" 2>/dev/null) bytes)"
wait_for "Sent." 50

# The daemon stops answering: keys still reach the prompt, the status line says so, "q" quits.
kill -STOP "$daemon_pid"
wait_for "Vimo runtime is not answering" 60
tm send-keys -t e2e -l 'typed'
wait_for "│typed" 20
# Esc must be read before "q" is sent, or the two would read as Alt+q.
tm send-keys -t e2e Escape
wait_gone "│typed"
start=$(now_ms)
tm send-keys -t e2e -l q
ended_within 1 60 "$start"
wait_for "cooked1" 20
check_restored "q with a stopped daemon"

# Enter on a prompt for the stopped daemon: past its deadline the send is awaited, it took the
# prompt's text, and the keys after it are read at once: "q" on the empty prompt quits. Typed as the first
# frame (drawn after the first reload) shows, so the Enter comes well before a second reload.
kill -CONT "$daemon_pid"
tm send-keys -t e2e Enter
wait_for "sink" 100
tm send-keys -t e2e -l 'hello'
wait_for "│hello" 20
kill -STOP "$daemon_pid"
tm send-keys -t e2e Enter
wait_for "Waiting for the Vimo runtime to answer" 50
wait_gone "│hello"
# The send is still out: quitting does not wait for it.
start=$(now_ms)
tm send-keys -t e2e -l q
ended_within 2 60 "$start"
wait_for "cooked2" 20
check_restored "q after a prompt sent to a stopped daemon"

# SIGTERM while the daemon is stopped, as a prompt sent to it waits for its answer.
kill -CONT "$daemon_pid"
tm send-keys -t e2e Enter
wait_for "sink" 100
kill -STOP "$daemon_pid"
wait_for "Vimo runtime is not answering" 60
tui_pid=$(child_of_pane vimo-tui) || fail "no vimo-tui under the pane's shell"
tm send-keys -t e2e -l 'hello'
tm send-keys -t e2e Enter
sleep 0.5
start=$(now_ms)
kill -TERM "$tui_pid"
ended_within 3 60 "$start"
wait_for "rc3=143" 5
wait_for "cooked3" 20
check_restored "SIGTERM with a stopped daemon"
kill -CONT "$daemon_pid"

# SIGABRT: the handler gives the terminal back before the signal ends the console.
tm send-keys -t e2e Enter
wait_for "sink" 100
tui_pid=$(child_of_pane vimo-tui) || fail "no vimo-tui under the pane's shell"
kill -ABRT "$tui_pid"
wait_for "rc4=134" 50
wait_for "cooked4" 20
check_restored "SIGABRT"
tm kill-session -t e2e

# SIGKILL of a console that `vimo` launched: `vimo` restores the terminal, then reports.
start_pane "$(runs "'$bin/vimo' --profile e2e" 1)" 120 40
wait_for "sink" 100
tui_pid=$(child_of_pane vimo) && tui_pid=$(pgrep -P "$tui_pid" -x vimo-tui) || fail "no vimo-tui under vimo"
kill -KILL "$tui_pid"
wait_for "Error: vimo-tui exited with status signal: 9 (SIGKILL)" 50
wait_for "rc1=1" 20
wait_for "cooked1" 20
check_restored "SIGKILL under vimo"
tm kill-session -t e2e

# The launcher itself killed: SIGTERM is passed on to the console, SIGKILL reaches it as the
# death of its parent; either way the console ends and gives the pane back.
for sig in TERM KILL; do
  start_pane "$(runs "'$bin/vimo' --profile e2e" 1)" 120 40
  wait_for "sink" 100
  vimo_pid=$(child_of_pane vimo) || fail "no vimo under the pane's shell"
  tui_pid=$(pgrep -P "$vimo_pid" -x vimo-tui) || fail "no vimo-tui under vimo"
  kill -$sig "$vimo_pid"
  for ((i = 0; i < 100; i++)); do
    kill -0 "$tui_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$tui_pid" 2>/dev/null && fail "vimo-tui outlived vimo killed by SIG$sig"
  # A killed launcher hands the terminal to the shell at once, so the shell's own lines may
  # land before the console's restore: the pane's terminal itself is checked.
  stty -a -F "$(flag pane_tty)" | tr ' ;' '\n\n' | grep -qx icanon || fail "the pane is left raw after SIG$sig to vimo"
  check_restored "SIG$sig to vimo"
  tm kill-session -t e2e
done
echo "ok"
