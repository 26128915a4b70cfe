#!/usr/bin/env bash
# Latency of one workflow-tool invocation (process start, the daemon probe, one request,
# printing) against a warm vimod in a temporary root, on the runtime path.
#   bench/workflow_tools_latency.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-200}
bin=$(cd "$build/bin" && pwd)
root=$(mktemp -d /tmp/vwb-XXXXXX)
export VIMO_RUNTIME_ROOT=$root/rt VIMO_RUNTIME_SOCKET_DIR=$root/s HOME=$root/home VIMO_STORAGE_DEFAULT_ROOT=$root/st
export VIMO_PROFILE=bench
mkdir -p "$HOME"
"$bin/vimod" --profile bench >"$root/vimod.log" 2>&1 &
daemon=$!
trap 'kill -TERM $daemon 2>/dev/null; wait $daemon 2>/dev/null || true; rm -rf "$root"' EXIT
for _ in $(seq 100); do [[ -S $root/s/bench.sock ]] && break; sleep 0.05; done

measure() {
  local label=$1; shift
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null; done
  end=$(date +%s%N)
  printf '%-40s %8.2f ms per call (%d calls)\n' "$label" "$(echo "($end - $start) / $runs / 1000000" | bc -l)" "$runs"
}

measure "/bin/true (process start alone)" /bin/true
measure "vimo-eternal list" "$bin/vimo-eternal" list
measure "vimo-dispatch list --human" "$bin/vimo-dispatch" list --human
measure "vimo-eternal status (unknown run)" sh -c "\"$bin/vimo-eternal\" status none 2>/dev/null || true"
