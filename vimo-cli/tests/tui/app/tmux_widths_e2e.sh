#!/usr/bin/env bash
# Text the width tables disagree on, in a real terminal: vimo-tui under a private tmux server
# against the real daemon. Sessions titled with spacing vowel signs, decomposed Hangul, enclosed
# and hexagram signs, a prepended mark and an emoji newer than the C library are listed whole and
# every row keeps its borders, on the Work and Mux pages; the prompt, edited back to empty after
# Devanagari and a joined emoji, shows nothing.
# Usage: tmux_widths_e2e.sh BIN_DIR TESTS_DIR
set -euo pipefail
bin=$1
tools=$2
name=widths-e2e
source "$(dirname "$0")/tmux_support.sh"

cols=160
rows=45
start_console $cols $rows

jamo=$'\u1100\u1161\u11a8'  # a Hangul syllable in decomposed jamo
titles=("hindi हिन्दी end" "㉈䷀ signs" "$jamo jamo" "new 🫨 one" "؀mark")
for t in "${titles[@]}"; do
  call session.spawn "{\"engine\":\"shell\",\"command\":\"cat\",\"title\":\"$t\"}" >/dev/null
done
wait_for "live: ${#titles[@]}"
# The emoji tmux does not know joins the blank before it and is not captured.
shown=("hindi हिन्दी end" "㉈䷀ signs" "$jamo jamo" "new  one" "؀mark")
for t in "${shown[@]}"; do wait_for " $t  running"; done

# Every row from the body to the prompt box takes exactly the pane's width, as the terminal
# counts it (wc -L measures with the C library's widths), and ends in a border.
check_rows() {
  local n=0 line width
  while IFS= read -r line; do
    n=$((n + 1))
    ((n < 5 || n > rows - 1)) && continue
    width=$(printf '%s\n' "$line" | wc -L)
    [[ $width == "$cols" && $line == *[│┐┘] ]] || fail "$1: row $n is $width columns wide: $line"
  done < <(screen)
}
check_rows "Work page"
tm send-keys -t e2e Tab Tab
wait_for "┌Selected transcript"
check_rows "Mux page"
tm send-keys -t e2e BTab BTab
wait_for "┌Inspector"
check_rows "Work page again"

# The prompt edited back to empty shows nothing; what it held is gone from every cell.
prompt_row() { screen | sed -n "$((rows - 2))p"; }
empty="│$(printf '%*s' $((cols - 2)) '')│"
for typed in "नमस्ते दुनिया ok" "x👨‍👩y"; do
  tm send-keys -t e2e -l "$typed"
  wait_for "│$typed "
  # One Backspace more than the text has code points.
  count=$(printf '%s' "$typed" | wc -m)
  for ((i = 0; i <= count; i++)); do tm send-keys -t e2e BSpace; done
  for ((i = 0; i < 100; i++)); do
    [[ $(prompt_row) == "$empty" ]] && break
    sleep 0.1
  done
  [[ $(prompt_row) == "$empty" ]] || fail "the empty prompt after \"$typed\" shows: $(prompt_row)"
  check_rows "after editing \"$typed\""
done
echo "PASS"
