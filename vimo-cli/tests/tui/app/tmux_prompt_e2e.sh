#!/usr/bin/env bash
# The prompt as a person meets it: vimo-tui under a private tmux server against the real daemon
# in a temporary root. Text typed for one session still goes to it when another client spawns
# a session that sorts above it; "!@#$%^&" typed into a prompt stay text; "X" asks and only
# Enter deletes, so typing "XXL shirts please" deletes nothing; completing a command word keeps the arguments typed after it;
# a report of several lines ("/help") is shown whole in the Inspector.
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

# "/help" is shown whole in the Inspector, its first line on the status line.
tm send-keys -t e2e -l "/help"
tm send-keys -t e2e Enter
wait_for "│/dispatch start --type wave --layout grid <brief>"
screen | tail -n 1 | grep -qx "Operator commands: *" || fail "status line: $(screen | tail -n 1)"
tm send-keys -t e2e Escape
wait_gone "│/dispatch start --type wave"

tm send-keys -t e2e -l q
wait_for "rc=0" 50
echo "ok"
