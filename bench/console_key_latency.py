#!/usr/bin/env python3
"""Key to screen under tmux: the console against a bare `cat` pane.

A private tmux server runs two panes: vimo-tui (against its own vimod in a temporary root) and
`cat` on a raw terminal. A control-mode client types one character into a pane and times how
long until that pane's output holding it reaches tmux (%output). The medians and the ratio are
printed; the goal is a console within 1.3x of the bare pane.

Usage: console_key_latency.py BIN_DIR [SAMPLES]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KEY = "Q"


class Control:
    def __init__(self, server, session):
        self.proc = subprocess.Popen(
            ["tmux", "-L", server, "-f", "/dev/null", "-C", "attach", "-t", session],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)

    def command(self, line):
        self.proc.stdin.write((line + "\n").encode())

    def line(self):
        out = self.proc.stdout.readline()
        if not out:
            raise SystemExit("the control client ended")
        return out.decode(errors="replace")

    def time_key(self, pane, key):
        """Seconds from typing `key` into `pane` until its output shows it."""
        start = time.perf_counter()
        self.command(f"send-keys -t {pane} -l {key}")
        deadline = start + 10
        while time.perf_counter() < deadline:
            got = self.line()
            if got.startswith(f"%output {pane} ") and key in got[len(pane) + 9:]:
                return time.perf_counter() - start
        raise SystemExit(f"pane {pane} never showed {key}")

    def drain(self, seconds):
        """Reads what comes for `seconds` (frames of a reload, the answers of commands)."""
        os.set_blocking(self.proc.stdout.fileno(), False)
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            try:
                if not self.proc.stdout.read(65536):
                    time.sleep(0.01)
            except BlockingIOError:
                time.sleep(0.01)
        os.set_blocking(self.proc.stdout.fileno(), True)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    bin_dir = os.path.abspath(sys.argv[1])
    samples = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    root = tempfile.mkdtemp(prefix="vimo-keylat-")
    server = f"vimo-keylat-{os.getpid()}"
    env = dict(os.environ, HOME=f"{root}/home", TMPDIR=root, LANG="C.UTF-8", TERM="xterm-256color",
               VIMO_RUNTIME_ROOT=f"{root}/rt", VIMO_RUNTIME_SOCKET_DIR=f"{root}/sock")
    for v in ("VIMO_PROFILE", "VIMO_STORAGE_ROOT", "VIMO_STORAGE_DEFAULT_ROOT", "VIMO_RUNTIME_SOCKET", "TMUX"):
        env.pop(v, None)
    os.makedirs(env["HOME"])
    tm = ["tmux", "-L", server, "-f", "/dev/null"]
    try:
        subprocess.run(tm + ["new-session", "-d", "-s", "bench", "-x", "160", "-y", "45",
                             f"exec '{bin_dir}/vimo-tui' --profile bench"], env=env, check=True)
        subprocess.run(tm + ["split-window", "-t", "bench", "-h", "exec sh -c 'stty raw -echo; exec cat'"],
                       env=env, check=True)
        panes = subprocess.run(tm + ["list-panes", "-t", "bench", "-F", "#{pane_id}"], env=env, check=True,
                               capture_output=True, text=True).stdout.split()
        console, bare = panes[0], panes[1]
        control = Control(server, "bench")
        control.drain(3)  # the console reaches its daemon and draws
        results = {}
        for name, pane in (("console", console), ("cat", bare)):
            times = []
            for i in range(samples):
                times.append(control.time_key(pane, KEY))
                # Keys land on the same prompt; clear it now and then so rows stay short.
                if i % 40 == 39:
                    control.command(f"send-keys -t {pane} Escape" if pane == console else f"send-keys -t {pane} Enter")
                    control.drain(0.3)
                control.drain(0.02)
            results[name] = statistics.median(times) * 1000
            print(f"{name}: median {results[name]:.2f} ms over {samples} keys")
        print(f"ratio console/cat: {results['console'] / results['cat']:.2f} (goal <= 1.3)")
        control.command("kill-server")
    finally:
        subprocess.run(tm + ["kill-server"], env=env, capture_output=True)
        subprocess.run([f"{bin_dir}/../tests/runtime-call", "bench", "daemon.shutdown", "{}"], env=env,
                       capture_output=True)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
