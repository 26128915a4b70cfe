#!/usr/bin/env python3
"""Session ingest and memory, vimod against tmux. Run by hand, never in CI.

  bench/sessions/ingest_memory.py [--bin build-bench/bin] [--mb 100] [--runs 5]

Ingest: the same file (text with SGR colours) through a raw vimod session running `cat FILE`,
timed from the spawn request until the session is "done" and its last chunk is stored, and
through a detached tmux session running `cat FILE`, timed until it exits; same PTY size.
Memory: resident size of the daemon with 20 idle 120x40 sessions that each printed 10 MB,
next to a tmux server with 20 such windows.
"""
import argparse, json, os, random, shutil, socket, sqlite3, statistics, struct, subprocess, sys, tempfile, time

COLS, ROWS = 120, 40


def make_file(path, size):
    rnd = random.Random(7)
    words = ["alpha", "beta", "gamma", "delta", "render", "buffer", "socket", "thread", "0x1f", "42"]
    with open(path, "w") as out:
        written = 0
        while written < size:
            parts = []
            for _ in range(rnd.randint(4, 14)):
                w = rnd.choice(words)
                parts.append(f"\x1b[{rnd.choice((31, 32, 33, 34, 35, 36, 1))}m{w}\x1b[0m" if rnd.random() < 0.3 else w)
            line = " ".join(parts) + "\n"
            out.write(line)
            written += len(line)
    return os.path.getsize(path)


class Daemon:
    def __init__(self, vimod, root):
        self.root = root
        self.env = dict(os.environ, VIMO_RUNTIME_ROOT=f"{root}/rt", VIMO_RUNTIME_SOCKET_DIR=f"{root}/s",
                        HOME=f"{root}/home", VIMO_STORAGE_DEFAULT_ROOT=f"{root}/st", NO_COLOR="1")
        os.makedirs(f"{root}/home", exist_ok=True)
        self.socket = f"{root}/s/bench.sock"
        self.db = f"{root}/rt/profiles/bench/runtime.sqlite"
        self.proc = subprocess.Popen([vimod, "--profile", "bench"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                self.call("runtime.status")
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("vimod did not start")

    def call(self, kind, payload=None):
        body = json.dumps({"version": 1, "request_id": "b", "kind": kind, "payload": payload}).encode()
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.socket)
            s.sendall(struct.pack(">I", len(body)) + body)
            head = s.recv(4, socket.MSG_WAITALL)
            (n,) = struct.unpack(">I", head)
            data = b""
            while len(data) < n:
                data += s.recv(n - len(data))
        reply = json.loads(data)
        if not reply.get("ok"):
            raise RuntimeError(reply.get("error"))
        return reply["data"]

    def status(self, sid):
        for s in self.call("session.list")["sessions"]:
            if s["id"] == sid:
                return s["status"]
        return None

    def stored_bytes(self, sid):
        with sqlite3.connect(self.db, timeout=5) as db:
            (n,) = db.execute("SELECT COALESCE(SUM(LENGTH(CAST(chunk AS BLOB))), 0) FROM transcript_chunks "
                              "WHERE session_id = ? AND stream = 'stdout'", (sid,)).fetchone()
        return n

    def last_chunk(self, sid):
        with sqlite3.connect(self.db, timeout=5) as db:
            row = db.execute("SELECT CAST(chunk AS BLOB) FROM transcript_chunks WHERE session_id = ? "
                             "AND stream = 'stdout' ORDER BY cursor DESC LIMIT 1", (sid,)).fetchone()
        return row[0] if row else b""

    # Cheap polling (the newest chunk only) until the output's tail is stored, then one full
    # count, so the polling itself does not slow the recorder down.
    def wait_stored(self, sid, tail, expected):
        while not self.last_chunk(sid).endswith(tail[-32:]):
            time.sleep(0.005)
        while self.stored_bytes(sid) < expected:
            time.sleep(0.005)

    def rss_kb(self):
        return rss_kb(self.proc.pid)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def expected_output(path):
    """The size and the tail of what the terminal shows: each line feed becomes CR LF."""
    with open(path, "rb") as f:
        data = f.read()
    return len(data) + data.count(b"\n"), data[-64:].replace(b"\n", b"\r\n")


def vimod_ingest(vimod, path, output, tmp):
    root = tempfile.mkdtemp(dir=tmp)
    d = Daemon(vimod, root)
    try:
        start = time.perf_counter()
        sid = d.call("session.spawn", {"engine": "raw", "command": "cat", "args": [path],
                                       "cols": COLS, "rows": ROWS})["session"]["id"]
        while d.status(sid) != "done":
            time.sleep(0.005)
        d.wait_stored(sid, output[1], output[0])
        return time.perf_counter() - start
    finally:
        d.stop()
        shutil.rmtree(root, ignore_errors=True)


def tmux(sock, *args):
    return subprocess.run(["tmux", "-L", sock, "-f", "/dev/null", *args], check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout


def tmux_ingest(path):
    sock = f"vimo-bench-{os.getpid()}"
    start = time.perf_counter()
    tmux(sock, "new-session", "-d", "-x", str(COLS), "-y", str(ROWS), f"cat '{path}'; tmux -L {sock} wait-for -S done")
    tmux(sock, "wait-for", "done")
    elapsed = time.perf_counter() - start
    subprocess.run(["tmux", "-L", sock, "kill-server"], stderr=subprocess.DEVNULL)
    return elapsed


def memory(vimod, path10, output10, tmp, sessions=20):
    root = tempfile.mkdtemp(dir=tmp)
    d = Daemon(vimod, root)
    base = d.rss_kb()
    ids = [d.call("session.spawn", {"engine": "shell", "command": f"cat '{path10}'; read x",
                                    "cols": COLS, "rows": ROWS})["session"]["id"] for _ in range(sessions)]
    for sid in ids:
        d.wait_stored(sid, output10[1], output10[0])
    time.sleep(1)
    vimod_total = d.rss_kb()
    d.stop()
    shutil.rmtree(root, ignore_errors=True)

    sock = f"vimo-bench-mem-{os.getpid()}"
    tmux(sock, "new-session", "-d", "-x", str(COLS), "-y", str(ROWS), "sleep 100000")
    pid = int(tmux(sock, "display-message", "-p", "#{pid}").strip())
    tmux_base = rss_kb(pid)
    for i in range(sessions):
        tmux(sock, "new-window", "-d", f"cat '{path10}'; tmux -L {sock} wait-for -S w{i}; read x")
    for i in range(sessions):
        tmux(sock, "wait-for", f"w{i}")
    time.sleep(1)
    tmux_total = rss_kb(pid)
    subprocess.run(["tmux", "-L", sock, "kill-server"], stderr=subprocess.DEVNULL)
    return base, vimod_total, tmux_base, tmux_total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build-bench/bin")
    ap.add_argument("--mb", type=int, default=100)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    vimod = os.path.abspath(os.path.join(args.bin, "vimod"))
    if not shutil.which("tmux"):
        raise SystemExit("tmux is not installed")
    tmp = tempfile.mkdtemp(prefix="vbs-", dir="/tmp")
    try:
        big = os.path.join(tmp, "big.txt")
        size = make_file(big, args.mb * 1024 * 1024)
        output = expected_output(big)
        print(f"file {size} bytes, PTY {COLS}x{ROWS}, {args.runs} runs each")
        v = [vimod_ingest(vimod, big, output, tmp) for _ in range(args.runs)]
        t = [tmux_ingest(big) for _ in range(args.runs)]
        vm, tm = statistics.median(v), statistics.median(t)
        print(f"ingest vimod median {vm:.3f} s ({size / vm / 1e6:.1f} MB/s, every byte stored)")
        print(f"ingest tmux  median {tm:.3f} s ({size / tm / 1e6:.1f} MB/s)")
        print(f"ingest ratio vimod/tmux {vm / tm:.2f} (goal <= 1)")

        ten = os.path.join(tmp, "ten.txt")
        make_file(ten, 10 * 1024 * 1024)
        base, vtotal, tbase, ttotal = memory(vimod, ten, expected_output(ten), tmp)
        vper, tper = (vtotal - base) / 20, (ttotal - tbase) / 20
        print(f"memory vimod: idle {base} kB, with 20 sessions {vtotal} kB, {vper:.0f} kB per session")
        print(f"memory tmux:  one window {tbase} kB, with 20 more {ttotal} kB, {tper:.0f} kB per session")
        print(f"memory ratio per session vimod/tmux {vper / tper:.2f} (goal <= 1)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
