#!/usr/bin/env bash
# Keys that come together in one read, as typeahead over a slow link does, in a real terminal:
# vimo-tui under a private tmux server against the real daemon. "X" and Enter in one read keep
# the session (the question was never on the screen); "X", then Enter once it is shown, deletes.
# Text, Down and Enter in one read go to the row Down chose, drawn before Enter acted. Text,
# Enter and "q" in one read end the console only once the text reached its session.
# Usage: tmux_typeahead_e2e.sh BIN_DIR TESTS_DIR
set -euo pipefail
bin=$1
tools=$2
name=typeahead-e2e
source "$(dirname "$0")/tmux_support.sh"

# Writes the bytes $1 (printf's form) to the console in one write, so one read takes them all.
in_one_read() {
  printf "$1" >"$T/keys"
  tm load-buffer -b keys "$T/keys"
  tm paste-buffer -b keys -t e2e
}

start_console 160 45

# Two sinks of equal rank: the newer ("sink-b") is listed first.
sink sink-a
sleep 1.1  # creation times count in whole seconds
sink sink-b
wait_for "live: 2"
tm send-keys -t e2e Up
wait_selected sink-b

# "X" and Enter written as one: the Enter was read before any frame asked the question.
in_one_read 'X\r'
wait_for "sink-b was kept: Enter came before the question was shown."
call session.list '{}' | grep -qF "sink-b" || fail "X and Enter in one read deleted sink-b"

# Text, Down and Enter as one: Down's row is drawn first, then Enter sends there.
in_one_read 'typed-ahead\033[B\r'
wait_file "$T/sink-a" "typed-ahead"
grep -qF "typed-ahead" "$T/sink-b" 2>/dev/null && fail "the text went to sink-b"
wait_for "Sent."
wait_selected sink-a

# Text, Enter and "q" as one: the console ends once the send is done, and the text is there.
in_one_read 'last-words\rq'
wait_for "rc=0" 100
grep -qxF "last-words" "$T/sink-a" || fail "sink-a read: $(tr '\n' '|' <"$T/sink-a")"
echo "ok"
