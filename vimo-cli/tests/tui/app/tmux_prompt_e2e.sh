#!/usr/bin/env bash
# The prompt as a person meets it: vimo-tui under a private tmux server against the real daemon
# in a temporary root. Text typed for one session still goes to it when another client spawns
# a session that sorts above it; "!@#$%^&" typed into a prompt stay text; "X" asks and only
# Enter deletes, so typing "XXL shirts please" deletes nothing; completing a command word keeps the arguments typed after it;
# a report of several lines ("/help") is shown whole over the page; no page key acts on typed
# text, so text typed for "sink" reaches "sink" whatever Tab does; a paste is text: bracketed,
# it reaches the prompt whole with its lines, and one Enter sends each line once, also when it
# stalls on the way; its control characters are left out, so the session reads what the prompt
# showed; pasted as keys, an Enter refused while a send is out changes nothing, and no line is
# lost or sent twice; Alt+Backspace takes a word, not the prompt; a paste that never ends ends
# at a pause, and Ctrl+C in it ends the console soon however often it is pressed.
# Usage: tmux_prompt_e2e.sh BIN_DIR TESTS_DIR
set -euo pipefail
bin=$1
tools=$2
name=prompt-e2e
source "$(dirname "$0")/tmux_support.sh"

# The bytes of the text $1 as hexadecimal words, for send-keys -H.
hex() { printf %s "$1" | od -An -tx1; }
# What the sink has read since it held $1 bytes: the file is never truncated under its reader,
# which would leave a hole of NUL bytes up to where it writes next.
sink_size() { stat -c %s "$T/sink"; }
sink_since() { tail -c +$(($1 + 1)) "$T/sink"; }
paste_start="1b 5b 32 30 30 7e"
paste_end="1b 5b 32 30 31 7e"

# The transcript of the session whose title holds $1.
transcript() { call transcript.tail "{\"target\":\"$1\",\"limit\":500}"; }
spawn() { call session.spawn "{\"engine\":\"shell\",\"command\":\"cat\",\"title\":\"$1\"}" >/dev/null; }

# The console gives back the terminal as it found it, here without signal keys: a Ctrl+C that
# comes once it has ended is a byte nobody reads. With them, it would be a SIGINT that flushes
# what the terminal has not shown yet (the "rc=" line, on a slow machine) and ends the pane.
start_pane "stty -isig; '$bin/vimo-tui' --profile e2e; echo \"rc=\$?\"; exec sleep 600" 160 45
wait_for "Vimo Frelo  profile: e2e"
wait_for "No runtime sessions."
wait_for_daemon

# Two sessions of equal rank: the newer ("second") is listed first. Select "first".
spawn first-cat
sleep 1.1  # creation times count in whole seconds
spawn second-cat
wait_for "live: 2"
tm send-keys -t e2e Down
wait_selected first-cat

# Text with every hot-key character is typed into the prompt; the page stays.
text='echo $HOME && date # 100%! @^'
tm send-keys -t e2e -l "$text"
wait_for "│$text"
screen | grep -qF "┌Inspector" || fail "a typed character changed the page"

# Another client spawns a session that sorts above both; the selection stays on first-cat.
sleep 1.1
spawn third-cat
wait_for "live: 3"
screen | grep -F "│> pty " | grep -qF " first-cat " || fail "the selection left first-cat"
tm send-keys -t e2e Enter
wait_for "Sent."
for ((i = 0; i < 50; i++)); do
  transcript first-cat | grep -qF -- "100%! @^" && break
  sleep 0.1
done
transcript first-cat | grep -qF -- "$text" || fail "first-cat never got the text: $(transcript first-cat)"
transcript second-cat | grep -qF -- "100%" && fail "second-cat got the text"
transcript third-cat | grep -qF -- "100%" && fail "third-cat got the text"

# "X" asks; any other key takes the question back and is not typed, so typing a word that
# begins with "XX" deletes nothing; only Enter after "X" deletes.
asked="Delete first-cat? Enter deletes it; any other key keeps it."
tm send-keys -t e2e Escape
wait_gone "│$text"
tm send-keys -t e2e -l "XXL shirts please"
wait_for "│L shirts please"
screen | grep -qF "Deleted selected session." && fail "typing XXL deleted a session"
call session.list '{}' | grep -qF "first-cat" || fail "first-cat went away as XXL was typed"
tm send-keys -t e2e Escape
wait_gone "│L shirts please"
tm send-keys -t e2e -l X
wait_for "$asked"
tm send-keys -t e2e Down
wait_gone "$asked"
screen | grep -F "│> pty " | grep -qF " first-cat " || fail "first-cat went away without Enter"
tm send-keys -t e2e -l X
wait_for "$asked"
tm send-keys -t e2e Enter
wait_for "Deleted selected session."
wait_for "live: 2"
screen | grep -qF "first-cat" && fail "first-cat is still listed"
call session.list '{}' | grep -qF "first-cat" && fail "first-cat is still in the daemon"

# Completing "/sp" keeps the arguments; the second Enter runs the whole command.
tm send-keys -t e2e -l "/sp echo important"
wait_for "/spawn      <shell command>"
tm send-keys -t e2e Tab
tm send-keys -t e2e Enter
wait_for "│/spawn echo important "
tm send-keys -t e2e Enter
wait_for "Spawned "
for ((i = 0; i < 50; i++)); do
  call session.list '{}' | grep -qF "echo important" && break
  sleep 0.1
done
call session.list '{}' | grep -qF "echo important" || fail "no session runs echo important"

# "/help" is shown whole over the page, its first line on the status line.
tm send-keys -t e2e -l "/help"
tm send-keys -t e2e Enter
wait_for "│/dispatch start --type wave --layout grid <brief>"
screen | tail -n 1 | grep -qx "Operator commands: *" || fail "status line: $(screen | tail -n 1)"
tm send-keys -t e2e Escape
wait_gone "│/dispatch start --type wave"

# Text typed for "sink": Tab and Shift-Tab keep the page while the prompt holds text, so Enter
# sends it to "sink" and starts nothing.
sink sink
wait_for " sink "
for ((i = 0; i < 5; i++)); do tm send-keys -t e2e Up; done
wait_selected sink
sessions_before=$(call session.list '{}' | grep -o '"id"' | wc -l)
tm send-keys -t e2e -l "touch typed-for-sink"
for ((i = 0; i < 5; i++)); do tm send-keys -t e2e Tab; done
tm send-keys -t e2e BTab
tm send-keys -t e2e -l "!"
wait_for "│touch typed-for-sink!"
screen | grep -qF "┌Inspector" || fail "a page key changed the page while text was typed"
tm send-keys -t e2e BSpace
tm send-keys -t e2e Enter
wait_file "$T/sink" "touch typed-for-sink"
wait_for "Sent."
[[ $(call session.list '{}' | grep -o '"id"' | wc -l) == "$sessions_before" ]] || fail "Enter started a session"
tm send-keys -t e2e Escape
wait_gone "Sent."

# A bracketed paste of three lines: whole in the prompt, each line on a row of its own, nothing
# sent until Enter; then the session reads each line once.
printf 'first line\nsecond line\nthird line' >"$T/lines"
tm load-buffer -b lines "$T/lines"
tm paste-buffer -p -b lines -t e2e
wait_for "│third line"
screen | grep -qF "│first line" || fail "the first pasted line is not in the prompt"
screen | grep -qF "│second line" || fail "the second pasted line is not in the prompt"
screen | grep -qF "Sent." && fail "the paste sent something before Enter"
tm send-keys -t e2e Enter
wait_file "$T/sink" "third line"
wait_for "Sent."
[[ $(cat "$T/sink") == $'touch typed-for-sink\nfirst line\nsecond line\nthird line' ]] ||
  fail "the session read: $(cat "$T/sink" | tr '\n' '|')"
tm send-keys -t e2e Escape
wait_gone "Sent."

# A paste that stalls 0.7 s on the way (a slow link) is still one text: its line breaks send
# nothing and its line "q" quits nothing; one Enter sends it whole.
at=$(sink_size)
tm send-keys -t e2e -H $paste_start $(hex "before the stall") 0d 71 0d
sleep 0.7
tm send-keys -t e2e -H $(hex "after it") $paste_end
wait_for "│after it"
screen | grep -qF "│before the stall" || fail "the start of the stalled paste is not in the prompt"
screen | grep -qF "Sent." && fail "the stalled paste sent something before Enter"
tm send-keys -t e2e Enter
wait_file "$T/sink" "after it"
[[ $(sink_since "$at") == $'before the stall\nq\nafter it' ]] || fail "the session read: $(sink_since "$at" | od -c)"
tm send-keys -t e2e Escape
wait_gone "Sent."

# A paste holding Ctrl+C, ESC and NUL: the prompt shows what Enter types, and the session reads
# just that.
at=$(sink_size)
tm send-keys -t e2e -H $paste_start $(hex "echo ONE") 03 1b 00 $(hex "echo TWO") $paste_end
wait_for "│echo ONEecho TWO"
tm send-keys -t e2e Enter
wait_file "$T/sink" "echo TWO"
[[ $(sink_since "$at" | od -An -c) == "$(printf 'echo ONEecho TWO\n' | od -An -c)" ]] ||
  fail "the session read: $(sink_since "$at" | od -c)"
tm send-keys -t e2e Escape
wait_gone "Sent."

# The same lines pasted as keys (no brackets): the first Enter sends, one refused while that send
# is out changes nothing (the text it would have sent stays as typed), and the last Enter sends
# the rest: no line is lost, none is sent twice.
at=$(sink_size)
tm paste-buffer -b lines -t e2e
wait_for "third line"
wait_for "Sent."
tm send-keys -t e2e Enter
wait_file "$T/sink" "third line"
sleep 0.5  # a second send of a line would come by now
[[ $(sink_since "$at" | tr -d '\n') == "first linesecond linethird line" ]] ||
  fail "the session read: $(sink_since "$at" | od -c)"
sink_since "$at" | grep -qxF "" && fail "a blank line was sent: $(sink_since "$at" | od -c)"

# Alt+Backspace takes the last word, never the whole prompt; Alt+Enter neither sends nor clears.
tm send-keys -t e2e -l "hello world"
wait_for "│hello world"
tm send-keys -t e2e M-BSpace
wait_gone "│hello world"
screen | grep -qF "│hello " || fail "Alt+Backspace took more than the last word"
tm send-keys -t e2e M-Enter
tm send-keys -t e2e -l "there"
wait_for "│hello there"
tm send-keys -t e2e Escape
wait_gone "│hello there"

# A paste whose end mark never comes ends after a pause of 2 s, and the keys after it are keys:
# Esc clears it.
tm send-keys -t e2e -H $paste_start $(hex hello)
wait_for "│hello"
sleep 3
tm send-keys -t e2e Escape
wait_gone "│hello"
# Ctrl+C in such a paste ends the console a bound (1 s) after it is read, however often it is
# pressed after it: every 0.2 s from a loop of its own, so the paste never pauses and each
# press is a read that must not start the bound again. 30 s stands for "never". The pane stays
# to be read.
tm set-option -w -t e2e remain-on-exit on
tm send-keys -t e2e -H $paste_start $(hex hi) 03
: >"$T/presses"
start=$(now_ms)
(while tm send-keys -t e2e -H 03 2>/dev/null; do echo >>"$T/presses"; sleep 0.2; done) &
presser=$!
trap 'kill "$presser" 2>/dev/null || true; cleanup' EXIT
until screen | grep -qE "^(\^C)*rc=0$"; do
  [[ $(flag pane_dead) == 1 ]] && fail "the pane ended before the console said how it ended"
  (($(now_ms) - start < 30000)) || fail "Ctrl+C pressed every 0.2 s in the paste never ended the console ($(wc -l <"$T/presses") presses)"
  sleep 0.1
done
kill "$presser"; wait "$presser" 2>/dev/null || true
echo "Ctrl+C in a paste ended the console in $(($(now_ms) - start)) ms, $(wc -l <"$T/presses") presses after the first"
echo "ok"
