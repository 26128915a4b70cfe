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
T=$(mktemp -d /tmp/vtui-cmd-e2e-XXXXXX)
server="vimo-cmd-e2e-$$"
export HOME=$T/home TMPDIR=$T LANG=C.UTF-8 TERM=xterm-256color ZDOTDIR=$T/zdot
export VIMO_RUNTIME_ROOT=$T/rt VIMO_RUNTIME_SOCKET_DIR=$T/sock
export PATH=$T/bin:$PATH
unset VIMO_PROFILE VIMO_STORAGE_ROOT VIMO_STORAGE_DEFAULT_ROOT VIMO_RUNTIME_SOCKET TMUX
mkdir -p "$HOME" "$ZDOTDIR" "$T/bin" "$T/records"

# The stand-in writes one record per session: its arguments, one per line, then waits.
cat >"$T/bin/codex" <<STAND_IN
#!/bin/sh
{ for a in "\$@"; do printf 'arg=%s\n' "\$a"; done; } > "$T/records/\$VIMO_SESSION_ID.tmp"
mv "$T/records/\$VIMO_SESSION_ID.tmp" "$T/records/\$VIMO_SESSION_ID"
echo 'codex stand-in ready'
read line
STAND_IN
chmod 700 "$T/bin/codex"

tm() { tmux -L "$server" -f /dev/null "$@"; }
call() { "$tools/runtime-call" e2e "$@"; }
cleanup() {
  call daemon.shutdown '{}' >/dev/null 2>&1 || true
  tm kill-server >/dev/null 2>&1 || true
  rm -rf "$T"
}
trap cleanup EXIT

screen() { tm capture-pane -p -t cmd; }
fail() {
  echo "FAIL: $*" >&2
  screen >&2 || true
  exit 1
}
# Waits up to $2 tenths of a second (default 100) for the pane to show the text $1.
wait_for() {
  local tries=${2:-100}
  for ((i = 0; i < tries; i++)); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  fail "the pane never showed: $1"
}
# Waits up to 10 s for a file to exist.
wait_file() {
  for ((i = 0; i < 100; i++)); do
    [[ -e $1 ]] && return 0
    sleep 0.1
  done
  fail "no file $1"
}

tm new-session -d -s cmd -x 140 -y 45 "'$bin/vimo-tui' --profile e2e; echo \"rc=\$?\"; exec sleep 600"
wait_for "Vimo Frelo  profile: e2e"
wait_for "No runtime sessions."

# Settings: "Codex mode" one step on, saved at once.
tm send-keys -t cmd -l '&'
wait_for "Codex mode  Default permissions" 30
tm send-keys -t cmd Down
tm send-keys -t cmd Right
wait_for "Codex mode  Full access" 30
saved=$(call settings.get '{}')
grep -qF '"codex_mode":1' <<<"$saved" || fail "settings not saved: $saved"

# "/codex hello" starts a Codex session with the flags of the current settings.
tm send-keys -t cmd -l '/codex hello'
tm send-keys -t cmd Enter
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
tm send-keys -t cmd -l '!'
tm send-keys -t cmd -l '/spawn sleep 300'
tm send-keys -t cmd Enter
wait_for "live: 2" 100
screen | grep -qF "/spawn sleep 300" && fail "the prompt was not cleared"
wait_for "sleep 300" 30
sessions=$(call session.list '{}')
grep -qF '"engine":"shell"' <<<"$sessions" || fail "no shell session: $sessions"

tm send-keys -t cmd -l q
wait_for "rc=0" 50
echo "ok"
