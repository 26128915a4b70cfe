#!/usr/bin/env bash
# Late answers as an operator meets them: vimo-tui under a private tmux server, behind a proxy
# that holds the daemon's replies to some request kinds. One row per case; each checks what the
# session was typed (its "stdin" chunks), the prompt, the status line and the page at the end.
# Then settings changes that reach the daemon late, from one console and from two, all stand
# and are shown, and a change whose connection breaks is said to be perhaps carried out.
# Usage: tmux_late_e2e.sh BIN_DIR TESTS_DIR
set -euo pipefail
bin=$1
tools=$2
name=late
source "$(dirname "$0")/tmux_support.sh"

proxy_pid=
stop_proxy() {
  [[ -n $proxy_pid ]] || return 0
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
}
trap 'stop_proxy; cleanup' EXIT

# A proxy at $T/slow.sock with the delay-proxy options given (--delay KIND=MS and the like).
start_proxy() {
  rm -f "$T/slow.sock" "$T/proxy.out"
  "$tools/delay-proxy" --listen "$T/slow.sock" --to "$VIMO_RUNTIME_SOCKET_DIR/e2e.sock" --delay-ms 0 "$@" \
    >"$T/proxy.out" &
  proxy_pid=$!
  for ((i = 0; i < 50; i++)); do grep -q listening "$T/proxy.out" 2>/dev/null && return 0; sleep 0.1; done
  fail "the proxy never listened"
}

# The text of each "stdin" chunk of the session titled $1, one per line, in order.
typed() {
  call transcript.tail "{\"target\":\"$1\",\"limit\":500}" | tr -d '\n' |
    grep -oE '"chunk": *"[^"]*", *"created_at": *"[^"]*", *"cursor": *[0-9]+, *"stream": *"stdin"' |
    sed -E 's/^"chunk": *"([^"]*)".*/\1/' || true
}
# The prompt's rows of text, without their borders and trailing blanks, joined by ";".
prompt_text() {
  screen | sed -n '/┌Prompt/,/└/p' | sed '1d;$d' | sed -E 's/^│//; s/│ *$//; s/ +$//' | paste -sd ';'
}
status_text() { screen | tail -n 1 | sed -E 's/ +$//'; }
# The page drawn, from what only its body shows, or its header line under a shown report.
page() {
  local s
  s=$(screen)
  if grep -qF -e "┌Project Detail" -e "  |  projects: " <<<"$s"; then echo Projects
  elif grep -qF "┌Inspector" <<<"$s"; then echo Work
  elif grep -qF -e "┌Settings" -e "  |  live sessions: " <<<"$s"; then echo Settings
  elif grep -qF "┌Timeline" <<<"$s"; then echo Events
  else echo other; fi
}
stored_setting() { call settings.get '{}' | tr -d ' \n' | grep -oE "\"$1\":[a-z0-9]+" | cut -d: -f2; }
# Moves the Settings highlight down $1 rows from the top.
settings_row() {
  for ((i = 0; i < $1; i++)); do tm send-keys -t e2e Down; done
}

start_pane "'$bin/vimo-tui' --profile e2e; exec sleep 600" 160 45
wait_for "Vimo Frelo  profile: e2e"
wait_for_daemon
tm kill-session -t e2e
call settings.set '{"settings":{}}' >/dev/null
# Listed after "sink", the newer: text meant for "sink" must never reach it.
sink zz-other
sleep 1.1  # creation times count in whole seconds
sink sink
call session.send '{"target":"sink","message":"needle one"}' >/dev/null
call session.send '{"target":"sink","message":"needle two"}' >/dev/null
before=$'needle one\nneedle two'

# Each row: its held replies; the keys, as a function; what the session was typed after the
# first two lines; the prompt; the status line; the page.
# In one write, so all of it comes while the first send waits.
row_sent_meanwhile() {
  tm send-keys -t e2e -l $'yes\rno\r'
  wait_for "Sent." 100
}
row_past_the_bound() {
  tm send-keys -t e2e -l twenty
  tm send-keys -t e2e Enter
  wait_for "Vimo runtime is not answering" 250
  [[ $(prompt_text) == "" ]] || fail "the prompt holds the text it sent: $(prompt_text)"
  tm send-keys -t e2e Enter
  wait_for '"twenty" was carried out late.' 150
  wait_gone "Vimo runtime is not answering"
  tm send-keys -t e2e Enter
  sleep 0.5
}
row_search_left_behind() {
  tm send-keys -t e2e -l "/search needle"
  tm send-keys -t e2e Enter
  tm send-keys -t e2e Escape
  wait_for "Stopped waiting for the Vimo runtime" 30
  tm send-keys -t e2e -l '^'
  wait_for "┌Project Detail" 50
  tm send-keys -t e2e -l "plan the release"
  wait_for '"/search needle" was carried out late.' 100
  sleep 0.3
}
row_setting_let_go() {
  tm send-keys -t e2e -l '&'
  wait_for "┌Settings" 50
  settings_row 16
  wait_for "> Cursor blink  on" 50
  tm send-keys -t e2e Right
  tm send-keys -t e2e Escape
  wait_for "Stopped waiting for the Vimo runtime" 30
  wait_for "Changing Cursor blink was carried out late." 100
  screen | grep -qF "Cursor blink  off" || fail "the page does not show the late change"
  [[ $(stored_setting cursor_blink) == false ]] || fail "the late change was not stored"
  # The next change keeps it.
  tm send-keys -t e2e Down
  wait_for "> Bell mode" 50
  tm send-keys -t e2e Right
  wait_for "Bell mode  Visual" 100
  wait_gone "Waiting for the Vimo runtime to answer..."
  [[ $(stored_setting cursor_blink) == false ]] || fail "the next change put back cursor_blink"
  [[ $(stored_setting bell_mode) == 2 ]] || fail "bell_mode was not stored: $(stored_setting bell_mode)"
}
# The send's answer replaces the delete question asked meanwhile: Enter then deletes nothing.
row_question_replaced() {
  tm send-keys -t e2e -l asked
  tm send-keys -t e2e Enter
  tm send-keys -t e2e -l X
  wait_for "Delete sink? Enter deletes it" 30
  wait_for "Sent." 100
  tm send-keys -t e2e Enter
  # Keys are taken in order and actions run one at a time: a send typed next reaches sink only
  # once that Enter has been dealt with, and only when it deleted nothing.
  tm send-keys -t e2e -l later
  tm send-keys -t e2e Enter
  for ((i = 0; i < 300; i++)); do typed sink | grep -qx later && break; sleep 0.1; done
  typed sink | grep -qx later || fail "the send after the answer never reached sink: $(typed sink | tr '\n' '|')"
  wait_gone "Waiting for the Vimo runtime to answer..."
  call session.list '{}' | grep -qF '"sink"' || fail "Enter after the answer deleted sink"
  want_typed=$'asked\nlater'
}
# Down with text typed where no session list is shown (Events, a report over Work) moves nothing,
# and Enter there sends the text nowhere, saying so: no row is shown for it to go to.
not_for_other() {
  [[ -z $(typed zz-other) ]] || fail "zz-other was typed: $(typed zz-other | tr '\n' '|')"
}
row_down_on_events() {
  tm send-keys -t e2e -l '$'
  wait_for "┌Timeline" 50
  tm send-keys -t e2e -l meant-for-sink
  tm send-keys -t e2e Down
  tm send-keys -t e2e Enter
  wait_for "nothing was sent." 100
  not_for_other
}
row_down_under_a_report() {
  tm send-keys -t e2e -l /help
  tm send-keys -t e2e Enter
  wait_for "┌Result" 50
  tm send-keys -t e2e -l typed-under-the-report
  tm send-keys -t e2e Down
  tm send-keys -t e2e Enter
  wait_for "nothing was sent." 100
  not_for_other
}
row_pasted_lines() {
  tm send-keys -t e2e -l $'one\rtwo\rthree'
  wait_for "Sent." 100
}

rows=(
  "row_sent_meanwhile|session.send=500|yes|no|Sent.|Work"
  "row_past_the_bound|session.send=20000|twenty||\"twenty\" was carried out late.|Work"
  "row_search_left_behind|transcript.search=4000||plan the release|\"/search needle\" was carried out late.|Projects"
  "row_setting_let_go|settings.set=3000|||Bell mode  Visual|Settings"
  "row_pasted_lines|session.send=500|one|twothree|Sent.|Work"
  "row_question_replaced|session.send=3000|asked||Sent.|Work"
  "row_down_on_events|session.send=500||meant-for-sink|The screen shows no row for this to go to; nothing was sent.|Events"
  "row_down_under_a_report|session.send=500||typed-under-the-report|The screen shows no row for this to go to; nothing was sent.|Work"
)
for row in "${rows[@]}"; do
  IFS='|' read -r keys held want_typed want_prompt want_status want_page <<<"$row"
  echo "row $keys"
  start_proxy --delay $held
  start_pane "VIMO_PROFILE=e2e VIMO_RUNTIME_SOCKET='$T/slow.sock' '$bin/vimo-tui' --profile e2e; exec sleep 600" 160 45
  wait_for "┌Inspector" 100
  wait_selected sink
  $keys
  sleep 0.5  # a reload more: nothing it brings may change what the row checks
  want=$before${want_typed:+$'\n'$want_typed}
  [[ $(typed sink) == "$want" ]] || fail "$keys: the session was typed: $(typed sink | tr '\n' '|')"
  [[ $(prompt_text) == "$want_prompt" ]] || fail "$keys: the prompt holds: $(prompt_text)"
  [[ $(status_text) == "$want_status"* ]] || fail "$keys: the status line says: $(status_text)"
  [[ $(page) == "$want_page" ]] || fail "$keys: the page is $(page)"
  tm kill-session -t e2e
  stop_proxy
  # What a row typed does not count in the next one.
  [[ -n $want_typed ]] && before=$before$'\n'$want_typed
done

screen_of() { tm capture-pane -p -t "$1"; }
# Waits up to 10 s for the console in tmux session $1 to show the text $2.
wait_on() {
  for ((i = 0; i < 100; i++)); do
    screen_of "$1" | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  screen_of "$1" >&2
  fail "$1 never showed: $2"
}
# A console behind the proxy in tmux session $1, on the Settings page.
settings_console() {
  tm new-session -d -s "$1" -x 160 -y 45 "VIMO_PROFILE=e2e VIMO_RUNTIME_SOCKET='$T/slow.sock' '$bin/vimo-tui' --profile e2e; exec sleep 600"
  wait_on "$1" "┌Inspector"
  tm send-keys -t "$1" -l '&'
  wait_on "$1" "┌Settings"
}

# A change let go with Esc and carried out late, after a change made meanwhile: both stand.
call settings.set '{"settings":{}}' >/dev/null
start_proxy --hold-first settings.set=3000
settings_console e2e
settings_row 16
wait_for "> Cursor blink  on" 50
tm send-keys -t e2e Right
tm send-keys -t e2e Escape
wait_for "Stopped waiting for the Vimo runtime" 30
tm send-keys -t e2e Down
wait_for "> Bell mode  Audible" 50
tm send-keys -t e2e Right
wait_for "Bell mode  Visual" 100
wait_for "Changing Cursor blink was carried out late." 100
[[ $(stored_setting cursor_blink) == false ]] || fail "the late change was not stored"
[[ $(stored_setting bell_mode) == 2 ]] || fail "the late change put back bell_mode: $(stored_setting bell_mode)"
sleep 2.5  # a reload: the page shows the record as stored
screen | grep -qF "Cursor blink  off" || fail "the page does not show the late change"
screen | grep -qF "Bell mode  Visual" || fail "the page does not show the change made meanwhile"
tm kill-session -t e2e
stop_proxy

# Two consoles change two settings at once, the first one's reaching the daemon last: both
# stand, and each console shows both.
call settings.set '{"settings":{}}' >/dev/null
start_proxy --hold-first settings.set=3000
settings_console e2e
settings_console e2e2
settings_row 18
wait_for "> Grid columns  3" 50
for ((i = 0; i < 19; i++)); do tm send-keys -t e2e2 Down; done
wait_on e2e2 "> Code indexing  on"
tm send-keys -t e2e Right
sleep 0.3
tm send-keys -t e2e2 Right
wait_on e2e2 "Code indexing  off"
wait_for "Grid columns  4" 100
wait_gone "Waiting for the Vimo runtime to answer..."
[[ $(stored_setting grid_columns) == 4 ]] || fail "the first console's change was not stored"
[[ $(stored_setting code_indexing_enabled) == false ]] || fail "the first console's change put back code_indexing_enabled"
sleep 2.5  # a reload in each
screen | grep -qF "Code indexing  off" || fail "the first console does not show the second one's change"
screen_of e2e2 | grep -qF "Grid columns  4" || { screen_of e2e2 >&2; fail "the second console does not show the first one's change"; }
tm kill-session -t e2e2
tm kill-session -t e2e
stop_proxy

# A change whose connection breaks after it was sent may have been carried out (it was).
call settings.set '{"settings":{}}' >/dev/null
start_proxy --cut-first settings.set
settings_console e2e
settings_row 16
wait_for "> Cursor blink  on" 50
tm send-keys -t e2e Right
wait_for "Changing Cursor blink may have been carried out: i/o error: " 100
[[ $(stored_setting cursor_blink) == false ]] || fail "the change was not stored"
sleep 2.5
screen | grep -qF "Cursor blink  off" || fail "the page does not show the stored change"
tm kill-session -t e2e
stop_proxy
echo "ok"
