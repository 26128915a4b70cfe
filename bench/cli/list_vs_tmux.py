#!/usr/bin/env python3
"""`vimo list` against `tmux list-sessions`, as whole processes. Run by hand for figures;
the test script runs it once in its quickest form.

  bench/cli/list_vs_tmux.py [--bin build-bench/bin] [--sessions 20] [--runs 200]
  bench/cli/list_vs_tmux.py --cold [--bin build-bench/bin] [--runs 40]

A warm vimod with N idle shell sessions (`sleep`) in a temporary runtime root, next to a tmux
server on a private socket with N detached sessions running the same command. Each run
starts the program, waits for it and discards its output; the figures are the medians (and
the 10th and 90th percentiles) of the wall-clock times, the ratio of the medians, and the
median CPU time of the client process itself (steadier than wall-clock on a busy machine).
Goal: `vimo list` no slower than `tmux list-sessions`.

With --cold, the start-up instead: the first `vimo list` with nothing running, which starts
the daemon, once on a fresh runtime root and once on a root whose store exists already,
against `tmux new-session -d` on a fresh server. Between runs (untimed) the daemon is stopped
and the tmux server killed, each waited for until its socket is gone. Goals: <= 1.0x tmux in
both cases.
"""
import argparse, json, os, shutil, statistics, subprocess, sys, tempfile, time


def timed_runs(argv, env, runs, cpu=None):
    """Wall-clock times in ms; the client process's own CPU time (user + system) goes to `cpu`."""
    times = []
    for _ in range(runs):
        start = time.perf_counter_ns()
        child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        times.append((time.perf_counter_ns() - start) / 1e6)
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            sys.exit(f"{argv} failed with status {child.returncode}")
        if cpu is not None:
            cpu.append((usage.ru_utime + usage.ru_stime) * 1e3)
    return times


def summary(times):
    q = statistics.quantiles(times, n=10)
    return statistics.median(times), q[0], q[-1]


def wait_gone(path, limit=10):
    deadline = time.time() + limit
    while os.path.exists(path) and time.time() < deadline:
        time.sleep(0.005)


def one_run(argv, env):
    start = time.perf_counter_ns()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, _ = os.wait4(child.pid, 0)
    elapsed = (time.perf_counter_ns() - start) / 1e6
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed with status {os.waitstatus_to_exitcode(status)}")
    return elapsed


def cold_start(vimo, tmux, runs):
    tmp = tempfile.mkdtemp(prefix="vbc-", dir="/tmp")
    os.makedirs(f"{tmp}/home")
    base = dict(os.environ)
    for k in ("VIMO_PROFILE", "VIMO_RUNTIME_SOCKET", "TMUX"):
        base.pop(k, None)
    base.update(HOME=f"{tmp}/home")

    def vimo_env(root):
        env = dict(base)
        env.update(VIMO_RUNTIME_ROOT=f"{root}/rt", VIMO_RUNTIME_SOCKET_DIR=f"{root}/s")
        return env

    def vimo_cold(root):
        env = vimo_env(root)
        elapsed = one_run([vimo, "list"], env)
        subprocess.run([vimo, "daemon", "stop"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_gone(f"{root}/s/cli.sock")
        # The lock is released when the process is gone, a moment after the socket.
        time.sleep(0.05)
        return elapsed

    def tmux_cold(n):
        sock = f"{tmp}/t{n}.sock"
        base_argv = [tmux, "-S", sock, "-f", "/dev/null"]
        elapsed = one_run(base_argv + ["new-session", "-d", "-x", "120", "-y", "36"], base)
        subprocess.run(base_argv + ["kill-server"], env=base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The server may leave its socket file behind; each run has a socket of its own.
        wait_gone(sock, 1)
        if os.path.exists(sock):
            os.unlink(sock)
        return elapsed

    kept = f"{tmp}/kept"
    try:
        vimo_cold(kept)  # creates the store the second case reuses
        fresh, existing, tmuxes = [], [], []
        for i in range(runs):
            fresh.append(vimo_cold(f"{tmp}/f{i}"))
            tmuxes.append(tmux_cold(i))
            existing.append(vimo_cold(kept))
            shutil.rmtree(f"{tmp}/f{i}", ignore_errors=True)
        f, e, t = summary(fresh), summary(existing), summary(tmuxes)
        print(f"first vimo list, fresh root      median {f[0]:.2f} ms  (p10 {f[1]:.2f}, p90 {f[2]:.2f}), {runs} runs")
        print(f"first vimo list, existing store  median {e[0]:.2f} ms  (p10 {e[1]:.2f}, p90 {e[2]:.2f}), {runs} runs")
        print(f"tmux new-session -d, new server  median {t[0]:.2f} ms  (p10 {t[1]:.2f}, p90 {t[2]:.2f}), {runs} runs")
        print(f"ratio fresh/tmux     {f[0] / t[0]:.2f}  (goal: <= 1.00)")
        print(f"ratio existing/tmux  {e[0] / t[0]:.2f}  (goal: <= 1.00)")
    finally:
        for root in [kept] + [f"{tmp}/f{i}" for i in range(runs)]:
            if os.path.exists(f"{root}/s/cli.sock"):
                subprocess.run([vimo, "daemon", "stop"], env=vimo_env(root),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                wait_gone(f"{root}/s/cli.sock")
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    root_dir = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(root_dir, "build-bench", "bin"))
    ap.add_argument("--sessions", type=int, default=20)
    ap.add_argument("--runs", type=int, default=None)
    ap.add_argument("--cold", action="store_true", help="measure the daemon's cold start instead")
    args = ap.parse_args()
    vimo = os.path.join(args.bin, "vimo")
    tmux = shutil.which("tmux")
    if not os.access(vimo, os.X_OK) or not tmux:
        sys.exit("needs the built vimo (scripts/bench builds build-bench/) and tmux on PATH")
    if args.cold:
        return cold_start(vimo, tmux, args.runs or 40)
    args.runs = args.runs or 200

    tmp = tempfile.mkdtemp(prefix="vbl-", dir="/tmp")
    env = dict(os.environ)
    for k in ("VIMO_PROFILE", "VIMO_RUNTIME_SOCKET", "TMUX"):
        env.pop(k, None)
    env.update(VIMO_RUNTIME_ROOT=f"{tmp}/rt", VIMO_RUNTIME_SOCKET_DIR=f"{tmp}/s", HOME=f"{tmp}/home")
    os.makedirs(f"{tmp}/home")
    tmux_base = [tmux, "-S", f"{tmp}/tmux.sock", "-f", "/dev/null"]
    try:
        subprocess.run([vimo, "daemon", "start"], env=env, check=True, stdout=subprocess.DEVNULL)
        for i in range(args.sessions):
            subprocess.run([vimo, "spawn", "--engine", "shell", "--title", f"s{i}", "--", "sleep 3600"],
                           env=env, check=True, stdout=subprocess.DEVNULL)
            subprocess.run(tmux_base + ["new-session", "-d", "-s", f"s{i}", "-x", "120", "-y", "36", "sleep 3600"],
                           env=env, check=True)
        listed = json.loads(subprocess.run([vimo, "list"], env=env, check=True, capture_output=True).stdout)
        tmux_listed = subprocess.run(tmux_base + ["list-sessions"], env=env, check=True, capture_output=True).stdout
        print(f"vimo list: {len(listed['sessions'])} sessions, {len(json.dumps(listed))} bytes of JSON; "
              f"tmux list-sessions: {len(tmux_listed.splitlines())} sessions")
        # Warm both (page cache, daemon and server caches), then interleave the measured rounds.
        timed_runs([vimo, "list"], env, 20)
        timed_runs(tmux_base + ["list-sessions"], env, 20)
        vimo_times, tmux_times, vimo_cpu, tmux_cpu = [], [], [], []
        for _ in range(10):
            vimo_times += timed_runs([vimo, "list"], env, args.runs // 10, vimo_cpu)
            tmux_times += timed_runs(tmux_base + ["list-sessions"], env, args.runs // 10, tmux_cpu)
        v, t = summary(vimo_times), summary(tmux_times)
        print(f"vimo list            median {v[0]:.2f} ms  (p10 {v[1]:.2f}, p90 {v[2]:.2f}), {len(vimo_times)} runs")
        print(f"tmux list-sessions   median {t[0]:.2f} ms  (p10 {t[1]:.2f}, p90 {t[2]:.2f}), {len(tmux_times)} runs")
        print(f"ratio vimo/tmux      {v[0] / t[0]:.2f}  (goal: <= 1.00)")
        print(f"client CPU time      vimo median {statistics.median(vimo_cpu):.2f} ms, "
              f"tmux median {statistics.median(tmux_cpu):.2f} ms")
    finally:
        subprocess.run([vimo, "daemon", "stop"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(tmux_base + ["kill-server"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while os.path.exists(f"{tmp}/s/cli.sock") and time.time() < deadline:
            time.sleep(0.05)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
