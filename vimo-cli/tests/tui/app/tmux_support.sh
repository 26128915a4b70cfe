# The set-up of the console's tmux tests, sourced by them: a temporary root with its own HOME,
# runtime root and socket directory, a private tmux server whose one session is "e2e", the
# runtime-call tool, and waits on what the pane shows. Expects $bin and $tools (BIN_DIR and
# TESTS_DIR) and a $name for the temporary directory and the server; on exit it lets a stopped
# daemon ($daemon_pid, when set) go on, stops it and removes both.
T=$(mktemp -d "/tmp/vtui-$name-XXXXXX")
server="vimo-$name-$$"
export HOME=$T/home TMPDIR=$T LANG=C.UTF-8 TERM=xterm-256color ZDOTDIR=$T/zdot
export VIMO_RUNTIME_ROOT=$T/rt VIMO_RUNTIME_SOCKET_DIR=$T/sock
unset VIMO_PROFILE VIMO_STORAGE_ROOT VIMO_STORAGE_DEFAULT_ROOT VIMO_RUNTIME_SOCKET TMUX
mkdir -p "$HOME" "$ZDOTDIR"

tm() { tmux -L "$server" -f /dev/null "$@"; }
call() { "$tools/runtime-call" e2e "$@"; }
cleanup() {
  [[ -n ${daemon_pid:-} ]] && kill -CONT "$daemon_pid" 2>/dev/null
  call daemon.shutdown '{}' >/dev/null 2>&1 || true
  # The daemon holds its profile's lock until it has exited: taking it waits for that.
  local lock=$VIMO_RUNTIME_ROOT/profiles/e2e/vimod.lock
  [[ -e $lock ]] && { flock -w 60 "$lock" true || echo "the e2e daemon did not exit" >&2; }
  tm kill-server >/dev/null 2>&1 || true
  rm -rf "$T"
}
trap cleanup EXIT

# The pane's console, run with `command` ($1) in a window of $2 columns and $3 rows. A session
# that is never killed keeps the server up, so a pane started right after the last one was
# killed never meets a server that is exiting ("server exited unexpectedly").
start_pane() {
  tm has-session -t keep 2>/dev/null || tm new-session -d -s keep "exec sleep 600"
  tm new-session -d -s e2e -x "$2" -y "$3" "$1"
}
# The console in a window of $1 columns and $2 rows, "rc=N" shown once it ends.
console_pane() { start_pane "'$bin/vimo-tui' --profile e2e; echo \"rc=\$?\"; exec sleep 600" "$1" "$2"; }
# The same, returning once its first frame is drawn and the daemon it started answers.
start_console() {
  console_pane "$1" "$2"
  wait_for "Vimo Frelo  profile: e2e"
  wait_for_daemon
}
screen() { tm capture-pane -p -t e2e; }
fail() {
  echo "FAIL: $*" >&2
  screen >&2 || true
  exit 1
}
# Waits up to 10 s until the command $2... succeeds; fails saying $1 otherwise.
wait_until() {
  local what=$1
  shift
  for ((i = 0; i < 100; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  fail "$what"
}
# Waits up to 30 s until the daemon the console started answers: the console draws its frame
# before it has reached the daemon.
wait_for_daemon() {
  for ((i = 0; i < 300; i++)); do
    call runtime.status '{}' >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "the daemon never answered"
}
# Waits up to $2 tenths of a second (default 300) for the pane to show the text $1.
wait_for() {
  local tries=${2:-300}
  for ((i = 0; i < tries; i++)); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  fail "the pane never showed: $1"
}
# Waits up to 30 s until the pane no longer shows the text $1.
wait_gone() {
  for ((i = 0; i < 300; i++)); do
    screen | grep -qF -- "$1" || return 0
    sleep 0.1
  done
  fail "the pane still shows: $1"
}
# Waits up to 10 s for the selected row of the Work list to be the session titled $1.
wait_selected() {
  for ((i = 0; i < 100; i++)); do
    screen | grep -F "│> pty " | grep -qF -- " $1 " && return 0
    sleep 0.1
  done
  fail "$1 is not selected"
}
flag() { tm display-message -p -t e2e "#{$1}"; }
# The pane's terminal is given back: alternate screen off, cursor shown.
check_restored() {
  [[ $(flag alternate_on) == 0 ]] || fail "alternate screen still on after $1"
  [[ $(flag cursor_flag) == 1 ]] || fail "cursor hidden after $1"
}
# The pid of the program $1 running under the pane's shell.
child_of_pane() { pgrep -P "$(flag pane_pid)" -x "$1"; }
now_ms() { date +%s%3N; }

# A session titled $1 that writes what it is sent into $T/$1, without echo.
sink() {
  call session.spawn "{\"engine\":\"shell\",\"command\":\"stty -echo; cat > '$T/$1'\",\"title\":\"$1\"}" >/dev/null
}
# Waits up to 10 s for the file $1 to hold $2.
wait_file() {
  for ((i = 0; i < 100; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$1 never held $2: $(cat "$1" 2>/dev/null)"
}
