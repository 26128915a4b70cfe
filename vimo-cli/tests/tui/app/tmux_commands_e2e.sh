#!/usr/bin/env bash
# The console's commands in a real terminal: vimo-tui under a private tmux server against the
# real daemon in a temporary root, with a `codex` stand-in first on PATH that records its
# arguments. A change on the Settings page is saved in the daemon, "/codex hello" starts a
# Codex session with the flags of the changed settings, and "/spawn" starts a shell session
# that shows up on the Work page.
# Usage: tmux_commands_e2e.sh BIN_DIR TESTS_DIR
set -euo pipefail
bin=$1
tools=$2
name=cmd-e2e
source "$(dirname "$0")/tmux_support.sh"
export PATH=$T/bin:$PATH
mkdir -p "$T/bin" "$T/records"

# The stand-in writes one record per session: its arguments, one per line, then waits.
cat >"$T/bin/codex" <<STAND_IN
#!/bin/sh
{ for a in "\$@"; do printf 'arg=%s\n' "\$a"; done; } > "$T/records/\$VIMO_SESSION_ID.tmp"
mv "$T/records/\$VIMO_SESSION_ID.tmp" "$T/records/\$VIMO_SESSION_ID"
echo 'codex stand-in ready'
read line
STAND_IN
chmod 700 "$T/bin/codex"

start_console 140 45
wait_for "No runtime sessions."

# Settings: "Codex mode" one step on, saved at once.
tm send-keys -t e2e -l '&'
wait_for "Codex mode  Default permissions" 30
tm send-keys -t e2e Down
tm send-keys -t e2e Right
wait_for "Codex mode  Full access" 30
saved=$(call settings.get '{}')
grep -qF '"codex_mode":1' <<<"$saved" || fail "settings not saved: $saved"

# "/codex hello" starts a Codex session with the flags of the current settings.
tm send-keys -t e2e -l '/codex hello'
tm send-keys -t e2e Enter
wait_for "Spawned " 100
for ((i = 0; i < 100; i++)); do
  record=$(find "$T/records" -type f ! -name '*.tmp' | head -n 1)
  [[ -n $record ]] && break
  sleep 0.1
done
[[ -n ${record:-} ]] || fail "the codex stand-in never ran"
expected=$'arg=--no-alt-screen\narg=-c\narg=shell_environment_policy.inherit=all\narg=--ask-for-approval\narg=never\narg=--sandbox\narg=danger-full-access\narg=-c\narg=model="gpt-5.5"'
grep -qF -- "$expected" "$record" || fail "codex flags: $(cat "$record")"
grep -qx -- "arg=hello" "$record" || fail "codex prompt: $(cat "$record")"

# "/spawn" starts a shell session that shows up on the Work page.
tm send-keys -t e2e -l '!'
tm send-keys -t e2e -l '/spawn sleep 300'
tm send-keys -t e2e Enter
wait_for "live: 2" 100
screen | grep -qF "/spawn sleep 300" && fail "the prompt was not cleared"
wait_for "sleep 300" 30
sessions=$(call session.list '{}')
grep -qF '"engine":"shell"' <<<"$sessions" || fail "no shell session: $sessions"

tm send-keys -t e2e -l q
wait_for "rc=0" 50
echo "ok"
