#!/usr/bin/env python3
"""Per-call time of the session tools against a warm daemon, next to tmux against a warm server.

Run by hand after a build:  bench/session_tool_calls.py [BUILD_DIR] [RUNS]
Each process is started, waited for and timed on its own; the medians and the ratio
(vimo / tmux, below 1 means the vimo tool is faster) are printed.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
runs = int(sys.argv[2] if len(sys.argv) > 2 else 300)
binary = os.path.join(build, "bin")
root = tempfile.mkdtemp(prefix="vbench-", dir="/tmp")
env = dict(os.environ)
env.update(VIMO_RUNTIME_ROOT=f"{root}/rt", VIMO_RUNTIME_SOCKET_DIR=f"{root}/s", HOME=f"{root}/home",
           VIMO_STORAGE_DEFAULT_ROOT=f"{root}/st", NO_COLOR="1")
for name in ("VIMO_PROFILE", "VIMO_RUNTIME_SOCKET", "TMUX"):
    env.pop(name, None)
tmux = ["tmux", "-L", f"vbench-{os.getpid()}", "-f", "/dev/null"]


def run(argv):
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)


def median_ms(argv):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        run(argv)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


try:
    run([f"{binary}/vimo-list"])  # starts the daemon
    spawn = json.dumps({"engine": "raw", "command": "cat", "title": "bench-cat"})
    run([f"{build}/tests/runtime-call", "cli", "session.spawn", spawn])
    run(tmux + ["new-session", "-d", "-s", "bench", "cat"])
    pairs = [
        ("send", [f"{binary}/vimo-send", "bench-cat", "x"], tmux + ["send-keys", "-t", "bench", "x", "Enter"]),
        ("list", [f"{binary}/vimo-list"], tmux + ["list-panes", "-a"]),
    ]
    for _ in range(20):  # warm both sides
        for _, ours, theirs in pairs:
            run(ours)
            run(theirs)
    print(f"{'call':6} {'vimo ms':>9} {'tmux ms':>9} {'ratio':>7}   ({runs} runs each, medians)")
    for name, ours, theirs in pairs:
        a, b = median_ms(ours), median_ms(theirs)
        print(f"{name:6} {a:9.3f} {b:9.3f} {a / b:7.2f}")
finally:
    subprocess.run(tmux + ["kill-server"], stderr=subprocess.DEVNULL)
    subprocess.run([f"{build}/tests/runtime-call", "cli", "daemon.shutdown", "{}"], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    shutil.rmtree(root, ignore_errors=True)
