#!/usr/bin/env python3
"""Per-call time of the session tools against a warm daemon, next to tmux against a warm server.
The MCP server is timed as a host uses it: one process kept open, one tools/call per run.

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


def mcp_median_ms(tool, arguments):
    """One kept-open vimo-mcp under the profile; the round trip of one tools/call."""
    server = subprocess.Popen([f"{binary}/vimo-mcp"], env=dict(env, VIMO_PROFILE="cli"), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        def call(n):
            request = {"jsonrpc": "2.0", "id": n, "method": "tools/call",
                       "params": {"name": tool, "arguments": arguments}}
            server.stdin.write((json.dumps(request) + "\n").encode())
            server.stdin.flush()
            reply = json.loads(server.stdout.readline())
            if reply["result"]["isError"]:
                sys.exit(f"{tool} failed: {reply['result']['content'][0]['text']}")
        for n in range(20):
            call(n)
        times = []
        for n in range(runs):
            start = time.perf_counter()
            call(n)
            times.append((time.perf_counter() - start) * 1000)
        return statistics.median(times)
    finally:
        server.stdin.close()
        server.wait()


try:
    run([f"{binary}/vimo-list"])  # starts the daemon
    spawn = json.dumps({"engine": "raw", "command": "cat", "title": "bench-cat"})
    run([f"{build}/tests/runtime-call", "cli", "session.spawn", spawn])
    run(tmux + ["new-session", "-d", "-s", "bench", "cat"])
    pairs = [
        ("send", [f"{binary}/vimo-send", "bench-cat", "x"], tmux + ["send-keys", "-t", "bench", "x", "Enter"]),
        ("read", [f"{binary}/vimo-read", "bench-cat"], tmux + ["capture-pane", "-p", "-t", "bench"]),
        ("list", [f"{binary}/vimo-list"], tmux + ["list-panes", "-a"]),
    ]
    # The MCP tools against the same tmux processes: a host keeps the server open.
    mcp_pairs = [
        ("mcp send", ("vimo_send", {"target": "bench-cat", "message": "x"}), pairs[0][2]),
        ("mcp read", ("vimo_read", {"target": "bench-cat", "tail": 20}), pairs[1][2]),
        ("mcp list", ("vimo_list", {}), pairs[2][2]),
    ]
    for _ in range(20):  # warm both sides
        for _, ours, theirs in pairs:
            run(ours)
            run(theirs)
    print(f"{'call':8} {'vimo ms':>9} {'tmux ms':>9} {'ratio':>7}   ({runs} runs each, medians)")
    for name, ours, theirs in pairs:
        a, b = median_ms(ours), median_ms(theirs)
        print(f"{name:8} {a:9.3f} {b:9.3f} {a / b:7.2f}")
    for name, (tool, arguments), theirs in mcp_pairs:
        a, b = mcp_median_ms(tool, arguments), median_ms(theirs)
        print(f"{name:8} {a:9.3f} {b:9.3f} {a / b:7.2f}")
finally:
    subprocess.run(tmux + ["kill-server"], stderr=subprocess.DEVNULL)
    subprocess.run([f"{build}/tests/runtime-call", "cli", "daemon.shutdown", "{}"], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    shutil.rmtree(root, ignore_errors=True)
