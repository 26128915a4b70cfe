#!/usr/bin/env python3
"""Key-to-screen latency of vimo-tui under tmux, against a bare `cat` pane, and the console's idle
CPU. Run by hand for figures: console_keys_tmux.py BUILD_DIR [--sessions N] [--keys K]

Each key is typed with `tmux send-keys` and timed until `capture-pane` shows it (the console's
prompt, or cat's echo). The goal: the console's median within 1.3x the cat pane's, also with N
sessions listed; the console's CPU while idle under 2 %."""
import argparse, json, os, shutil, statistics, subprocess, sys, tempfile, time

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--sessions", type=int, default=200)
    ap.add_argument("--keys", type=int, default=40)
    a = ap.parse_args()
    bin_dir, tools = os.path.join(a.build, "bin"), os.path.join(a.build, "tests")
    root = tempfile.mkdtemp(prefix="vtui-bench-")
    env = dict(os.environ, HOME=f"{root}/home", TMPDIR=root, LANG="C.UTF-8", TERM="xterm-256color",
               VIMO_RUNTIME_ROOT=f"{root}/rt", VIMO_RUNTIME_SOCKET_DIR=f"{root}/sock")
    for k in ("VIMO_PROFILE", "VIMO_RUNTIME_SOCKET", "TMUX"):
        env.pop(k, None)
    os.makedirs(env["HOME"])
    server = f"vimo-bench-{os.getpid()}"
    tm = lambda *args: subprocess.run(["tmux", "-L", server, "-f", "/dev/null", *args], env=env,
                                      capture_output=True, text=True, check=True).stdout
    call = lambda kind, payload: subprocess.run([f"{tools}/runtime-call", "bench", kind, json.dumps(payload)],
                                                env=env, capture_output=True, text=True)

    def wait_for(pane, text, limit=30.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if text in tm("capture-pane", "-p", "-t", pane):
                return True
            time.sleep(0.01)
        return False

    def latencies(pane, keys):
        out = []
        for i in range(keys):
            mark = "k%03d" % i
            start = time.monotonic()
            tm("send-keys", "-t", pane, "-l", mark)
            # The capture itself takes time: it is polled as fast as tmux answers.
            while mark not in tm("capture-pane", "-p", "-t", pane):
                if time.monotonic() - start > 10:
                    raise SystemExit(f"{pane} never showed {mark}")
            out.append((time.monotonic() - start) * 1000)
            tm("send-keys", "-t", pane, "C-u" if pane == "cat" else "Escape")
            time.sleep(0.15)
        return out

    try:
        tm("new-session", "-d", "-s", "cat", "-x", "160", "-y", "45", "stty -echoctl; exec cat")
        tm("new-session", "-d", "-s", "tui", "-x", "160", "-y", "45", f"exec {bin_dir}/vimo-tui --profile bench")
        if not wait_for("tui", "No runtime sessions.", 60):
            raise SystemExit("the console never came up")
        results = {}
        results["cat"] = latencies("cat", a.keys)
        results["console"] = latencies("tui", a.keys)
        # Idle CPU over 10 s, the console's own process.
        pid = int(tm("display-message", "-p", "-t", "tui", "#{pane_pid}").strip())
        ticks = lambda: sum(int(x) for x in open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[11:13])
        t0, c0 = time.monotonic(), ticks()
        time.sleep(10)
        idle = (ticks() - c0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0) * 100
        for i in range(a.sessions):
            call("session.spawn", {"engine": "shell", "command": "sleep 600", "title": f"bench {i}"})
        if not wait_for("tui", f"live: {a.sessions}", 120):
            raise SystemExit(f"the console never listed {a.sessions} sessions")
        results[f"console, {a.sessions} sessions"] = latencies("tui", a.keys)
        base = statistics.median(results["cat"])
        for name, values in results.items():
            m = statistics.median(values)
            print(f"{name}: median {m:.1f} ms ({m / base:.2f}x cat), p90 {sorted(values)[int(len(values) * 0.9)]:.1f} ms")
        print(f"console idle CPU: {idle:.2f} %")
    finally:
        call("daemon.shutdown", {})
        subprocess.run(["tmux", "-L", server, "kill-server"], capture_output=True)
        shutil.rmtree(root, ignore_errors=True)

if __name__ == "__main__":
    main()
