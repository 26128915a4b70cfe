#!/usr/bin/env bash
# The transcript pane in a real terminal against the real daemon: a send that cut the line the
# program left open stands on a line of its own, and the line end that only closes that line
# adds no empty line, as the daemon's text of the whole transcript reads.
# Usage: tmux_transcript_e2e.sh BIN_DIR TESTS_DIR
set -euo pipefail
bin=$1
tools=$2
name=transcript-e2e
source "$(dirname "$0")/tmux_support.sh"

start_console 160 45
wait_for "No runtime sessions."

# The program leaves "open-line" open, the send is stored, and only then does the program end
# that line and write another: the file it waits on is made once the send is in the transcript.
call session.spawn "{\"engine\":\"shell\",\"command\":\"stty -echo; printf open-line; while [ ! -e '$T/go' ]; do sleep 0.1; done; printf '\\\\nnext-line\\\\n'; exec sleep 600\",\"title\":\"cutter\"}" >/dev/null
# Whether the stored transcript holds the text $1.
stored() { call transcript.tail '{"target":"cutter","limit":500}' | grep -qF -- "$1"; }
wait_until "the program's output was never stored" stored "open-line"
call session.send '{"target":"cutter","message":"typed-in"}' >/dev/null
wait_until "the send was never stored" stored '"stdin"'
touch "$T/go"
wait_until "the program's last line was never stored" stored "next-line"

# The pane's lines from the spawn's record on, each cut at the pane's right border.
tm send-keys -t e2e -l '#'
wait_for "Selected transcript" 30
wait_for "next-line"
shown=$(screen | grep -o '│[^│]*│$' | sed 's/^│//; s/│$//; s/ *$//' | sed -n '/spawned cutter/,/next-line/p')
expected=$'[system] spawned cutter\nopen-line\n[stdin] typed-in\nnext-line'
[[ $shown == "$expected" ]] || fail "the pane reads \"$shown\", not \"$expected\""
echo "ok"
