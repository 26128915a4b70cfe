#!/usr/bin/env bash
# The prompt as a person meets it: vimo-tui under a private tmux server against the real daemon
# in a temporary root. Text typed for one session still goes to it when another client spawns
# a session that sorts above it; "!@#$%^&" typed into a prompt stay text; "X" asks and only
# Enter deletes, so typing "XXL shirts please" deletes nothing; completing a command word keeps the arguments typed after it;
# a report of several lines ("/help") is shown whole over the page; no page key acts on typed
# text, so text typed for "sink" reaches "sink" whatever Tab does; a paste is text: bracketed,
# it reaches the prompt whole with its lines, and one Enter sends each line once; pasted as keys,
# its lines are never joined; Alt+Backspace takes a word, not the prompt; a paste that never ends
# ends at a pause, and a Ctrl+C in it still ends the console.
# Usage: tmux_prompt_e2e.sh BIN_DIR TESTS_DIR
set -euo pipefail
bin=$1
tools=$2
name=prompt-e2e
source "$(dirname "$0")/tmux_support.sh"

# The transcript of the session whose title holds $1.
transcript() { call transcript.tail "{\"target\":\"$1\",\"limit\":500}"; }
spawn() { call session.spawn "{\"engine\":\"shell\",\"command\":\"cat\",\"title\":\"$1\"}" >/dev/null; }

start_pane "'$bin/vimo-tui' --profile e2e; echo \"rc=\$?\"; exec sleep 600" 160 45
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

# The same lines pasted as keys (no brackets): an Enter that cannot send yet keeps its line break,
# so no line is joined to the next and none is sent twice.
: >"$T/sink"
tm paste-buffer -b lines -t e2e
wait_for "│third line"
wait_for "Sent."
screen | grep -qF "linethird" && fail "pasted lines were joined in the prompt"
tm send-keys -t e2e Enter
wait_file "$T/sink" "third line"
sleep 0.5  # a second send of a line would come by now
for line in "first line" "second line" "third line"; do
  [[ $(grep -cxF "$line" "$T/sink") == 1 ]] || fail "the session read: $(cat "$T/sink" | tr '\n' '|')"
done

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

# A paste whose end mark never comes ends after a pause, and the keys after it are keys: Esc
# clears it. Ctrl+C that comes with such a paste still ends the console.
tm send-keys -t e2e -H 1b 5b 32 30 30 7e 68 65 6c 6c 6f
wait_for "│hello"
sleep 1
tm send-keys -t e2e Escape
wait_gone "│hello"
tm send-keys -t e2e -H 1b 5b 32 30 30 7e 68 69 03
wait_for "rc=0" 100
echo "ok"
