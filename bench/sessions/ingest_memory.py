#!/usr/bin/env python3
"""Session ingest and memory, vimod against tmux and a bare PTY drain. Run by hand for figures;
the test script runs it once in its quickest form.

  bench/sessions/ingest_memory.py [--bin build-bench/bin] [--drain build-bench/bench-tools/pty_drain]
                                  [--mb 100] [--runs 5] [--sessions 20] [--empty 200]
                                  [--skip ingest|empty|memory]

Ingest: the same file (text with SGR colours) through a raw vimod session running `cat FILE`,
timed from the spawn request until the session is "done" and every byte of it is stored; through
a detached tmux session running `cat FILE`, timed until it exits; and through the bare drain
(bench/sessions/pty_drain.cpp), which only reads the terminal. Same PTY size for all three.
Then five sessions at once, each printing a fifth of the file, against five tmux windows and
five drains, and one session of an escape-dense file (coloured listings, a manual page's bold
and underline, SGR-dense screens, cursor motion, CJK text) against tmux and the drain. The write-ahead log's peak size during each vimod run is printed beside it.
Empty sessions: what each idle `cat` session that printed nothing adds to the daemon (resident
size and threads), next to as many tmux windows running `cat`.
Memory: resident size of the daemon with 20 idle 120x40 sessions that each printed 10 MB,
next to a tmux server with 20 such windows, at vimod's scrollback depth (5000 lines) and at
tmux's default (2000).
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


def make_dense_file(path, size):
    """Output that is mostly escape sequences and wide characters: what a terminal spends its
    parser and its cells on, not its text."""
    rnd = random.Random(11)
    names = ["main.cpp", "build", "README.md", "vimod", "session.hpp", "tests", "bench", "scripts"]
    cjk = "終端会話記録画面文字幅漢字仮名표시터미널"

    def listing():
        cells = [f"\x1b[{rnd.choice((34, 32, 36, 35))};1m{rnd.choice(names)}\x1b[0m" for _ in range(8)]
        return "  ".join(cells) + "\n"

    def manual():
        word = rnd.choice(names)
        bold = "".join(c + "\b" + c for c in word)
        under = "".join("_\b" + c for c in rnd.choice(names))
        return f"       {bold} - {under} \x1b[1mOPTIONS\x1b[22m \x1b[4m{word}\x1b[24m\n"

    def sgr_screen():
        return "".join(f"\x1b[38;5;{rnd.randrange(256)};48;5;{rnd.randrange(256)}m{rnd.choice('#@%*+=')}"
                       for _ in range(60)) + "\x1b[0m\n"

    def motion():
        return (f"\x1b[{rnd.randint(1, ROWS)};{rnd.randint(1, COLS)}H\x1b[K{rnd.choice(names)}"
                f"\x1b[{rnd.randint(1, 5)}A\x1b[{rnd.randint(1, 9)}C\x1b7\x1b8\r\n")

    def wide():
        return "".join(rnd.choice(cjk) for _ in range(rnd.randint(10, 55))) + "\n"

    kinds = (listing, manual, sgr_screen, motion, wide)
    with open(path, "w", encoding="utf-8") as out:
        written = 0
        while written < size:
            line = rnd.choice(kinds)()
            out.write(line)
            written += len(line.encode("utf-8"))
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

    def last_bytes(self, sid):
        """The newest few chunks joined: the last read can be shorter than the tail looked for."""
        with sqlite3.connect(self.db, timeout=5) as db:
            rows = db.execute("SELECT CAST(chunk AS BLOB) FROM transcript_chunks WHERE session_id = ? "
                              "AND stream = 'stdout' ORDER BY cursor DESC LIMIT 8", (sid,)).fetchall()
        return b"".join(r[0] for r in reversed(rows))

    # Cheap polling (the newest chunks only) until the output's tail is stored, then one full
    # count, so the polling itself does not slow the recorder down.
    def wait_stored(self, sid, tail, expected):
        while not self.last_bytes(sid).endswith(tail[-32:]):
            time.sleep(0.005)
        while self.stored_bytes(sid) < expected:
            time.sleep(0.005)

    def rss_kb(self):
        return rss_kb(self.proc.pid)

    def stdout_rows(self):
        with sqlite3.connect(self.db, timeout=5) as db:
            (n,) = db.execute("SELECT COUNT(*) FROM transcript_chunks WHERE stream = 'stdout'").fetchone()
        return n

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


def vimod_ingest(vimod, path, output, tmp, sessions=1):
    """Seconds from the first spawn request until every session is done and fully stored, and
    the largest write-ahead log seen meanwhile."""
    root = tempfile.mkdtemp(dir=tmp)
    d = Daemon(vimod, root)
    wal = d.db + "-wal"
    peak = 0
    try:
        start = time.perf_counter()
        ids = [d.call("session.spawn", {"engine": "raw", "command": "cat", "args": [path],
                                        "cols": COLS, "rows": ROWS})["session"]["id"] for _ in range(sessions)]
        pending = set(ids)
        while pending:
            pending = {sid for sid in pending if d.status(sid) != "done"}
            peak = max(peak, file_size(wal))
            time.sleep(0.005)
        for sid in ids:
            d.wait_stored(sid, output[1], output[0])
        elapsed = time.perf_counter() - start
        return elapsed, max(peak, file_size(wal)), d.stdout_rows()
    finally:
        d.stop()
        shutil.rmtree(root, ignore_errors=True)


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def tmux(sock, *args):
    return subprocess.run(["tmux", "-L", sock, "-f", "/dev/null", *args], check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout


def tmux_ingest(path, sessions=1):
    """Seconds until every window has shown the whole file (the program in it has ended)."""
    sock = f"vimo-bench-{os.getpid()}"
    start = time.perf_counter()
    for k in range(sessions):
        # The window stays after signalling, so that the server outlives the last wait.
        show = f"cat '{path}'; tmux -L {sock} wait-for -S done{k}; sleep 100000"
        if k == 0:
            tmux(sock, "new-session", "-d", "-x", str(COLS), "-y", str(ROWS), show)
        else:
            tmux(sock, "new-window", "-d", show)
    for k in range(sessions):
        tmux(sock, "wait-for", f"done{k}")
    elapsed = time.perf_counter() - start
    subprocess.run(["tmux", "-L", sock, "kill-server"], stderr=subprocess.DEVNULL)
    return elapsed


def drain_ingest(drain, path, sessions=1):
    """Seconds for the bare drain: the same program on the same terminal size, bytes discarded."""
    out = subprocess.run([drain, "--cols", str(COLS), "--rows", str(ROWS), "--sessions", str(sessions),
                          "--", "cat", path], check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)["seconds"]


def vimod_memory(vimod, path10, output10, tmp, sessions):
    root = tempfile.mkdtemp(dir=tmp)
    d = Daemon(vimod, root)
    base = d.rss_kb()
    ids = [d.call("session.spawn", {"engine": "shell", "command": f"cat '{path10}'; read x",
                                    "cols": COLS, "rows": ROWS})["session"]["id"] for _ in range(sessions)]
    for sid in ids:
        d.wait_stored(sid, output10[1], output10[0])
    time.sleep(3)  # past the recorders' idle wait, when they hand freed memory back
    total = d.rss_kb()
    d.stop()
    shutil.rmtree(root, ignore_errors=True)
    return base, total


def tmux_memory(path10, sessions, history):
    sock = f"vimo-bench-mem-{os.getpid()}-{history}"
    tmux(sock, "new-session", "-d", "-x", str(COLS), "-y", str(ROWS), "sleep 100000")
    if history is not None:
        tmux(sock, "set-option", "-g", "history-limit", str(history))
    pid = int(tmux(sock, "display-message", "-p", "#{pid}").strip())
    base = rss_kb(pid)
    for i in range(sessions):
        tmux(sock, "new-window", "-d", f"cat '{path10}'; tmux -L {sock} wait-for -S w{i}; read x")
    for i in range(sessions):
        tmux(sock, "wait-for", f"w{i}")
    time.sleep(1)
    total = rss_kb(pid)
    subprocess.run(["tmux", "-L", sock, "kill-server"], stderr=subprocess.DEVNULL)
    return base, total


# Goals: one session at most 0.8x tmux and 2.0x the drain; five at once at most tmux's time.
GOALS = {1: "vimod/tmux {:.2f} (goal <= 0.8), vimod/drain {:.2f} (goal <= 2.0)",
         5: "vimod/tmux {:.2f} (goal <= 1.0), vimod/drain {:.2f}"}


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def vimod_empty(vimod, tmp, sessions):
    """Resident size and threads of the daemon before and after `sessions` idle `cat` sessions
    that printed nothing."""
    root = tempfile.mkdtemp(dir=tmp)
    d = Daemon(vimod, root)
    try:
        base, base_threads = d.rss_kb(), threads(d.proc.pid)
        for _ in range(sessions):
            d.call("session.spawn", {"engine": "raw", "command": "cat", "cols": COLS, "rows": ROWS})
        time.sleep(2)  # past the recorders' idle wait
        return base, d.rss_kb(), base_threads, threads(d.proc.pid)
    finally:
        d.stop()
        shutil.rmtree(root, ignore_errors=True)


def tmux_empty(sessions):
    sock = f"vimo-bench-empty-{os.getpid()}"
    tmux(sock, "new-session", "-d", "-x", str(COLS), "-y", str(ROWS), "cat")
    try:
        pid = int(tmux(sock, "display-message", "-p", "#{pid}").strip())
        base = rss_kb(pid)
        for _ in range(sessions):
            tmux(sock, "new-window", "-d", "cat")
        time.sleep(1)
        return base, rss_kb(pid), threads(pid)
    finally:
        subprocess.run(["tmux", "-L", sock, "kill-server"], stderr=subprocess.DEVNULL)


def report_empty(vimod, tmp, sessions):
    base, total, base_threads, all_threads = vimod_empty(vimod, tmp, sessions)
    vper = (total - base) / sessions
    tbase, ttotal, tthreads = tmux_empty(sessions)
    tper = (ttotal - tbase) / sessions
    print(f"empty sessions vimod: idle {base} kB, with {sessions} `cat` sessions {total} kB, {vper:.0f} kB and "
          f"{(all_threads - base_threads) / sessions:.1f} threads per session (goal <= 100 kB)")
    print(f"empty sessions tmux: one window {tbase} kB, with {sessions} more {ttotal} kB, {tper:.0f} kB per window, "
          f"{tthreads} threads in all; ratio vimod/tmux {vper / max(tper, 1):.1f}")


def report_ingest(label, sessions, size, v, t, b, wal, rows, goal=None):
    vm, tm, bm = statistics.median(v), statistics.median(t), statistics.median(b)
    print(f"{label}: vimod median {vm:.3f} s ({size / vm / 1e6:.1f} MB/s, every byte stored in "
          f"{min(rows)}-{max(rows)} rows, write-ahead log peak {max(wal) / 2**20:.1f} MiB)")
    print(f"{label}: tmux  median {tm:.3f} s ({size / tm / 1e6:.1f} MB/s)")
    print(f"{label}: bare PTY drain median {bm:.3f} s ({size / bm / 1e6:.1f} MB/s)")
    print(f"{label}: ratio " + (goal or GOALS[sessions]).format(vm / tm, vm / bm))


def ingest(vimod, drain, path, output, tmp, runs, sessions, label=None, goal=None):
    size = os.path.getsize(path) * sessions
    v, wal, rows, t, b = [], [], [], [], []
    for _ in range(runs):  # interleaved, so that a change in the machine's load hits all three
        seconds, peak, stored_rows = vimod_ingest(vimod, path, output, tmp, sessions)
        v.append(seconds)
        wal.append(peak)
        rows.append(stored_rows)
        t.append(tmux_ingest(path, sessions))
        b.append(drain_ingest(drain, path, sessions))
    report_ingest(label or f"ingest x{sessions}", sessions, size, v, t, b, wal, rows, goal)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build-bench/bin")
    ap.add_argument("--drain", default="build-bench/bench-tools/pty_drain")
    ap.add_argument("--mb", type=int, default=100)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sessions", type=int, default=20, help="idle sessions for the memory figure")
    ap.add_argument("--empty", type=int, default=200, help="empty sessions for the idle-cost figure")
    ap.add_argument("--skip", choices=["ingest", "empty", "memory"], action="append", default=[])
    args = ap.parse_args()
    vimod = os.path.abspath(os.path.join(args.bin, "vimod"))
    drain = os.path.abspath(args.drain)
    if not shutil.which("tmux"):
        raise SystemExit("tmux is not installed")
    tmp = tempfile.mkdtemp(prefix="vbs-", dir="/tmp")
    try:
        if "ingest" not in args.skip:
            big = os.path.join(tmp, "big.txt")
            size = make_file(big, args.mb * 1024 * 1024)
            output = expected_output(big)
            print(f"file {size} bytes, PTY {COLS}x{ROWS}, {args.runs} runs each")
            ingest(vimod, drain, big, output, tmp, args.runs, 1)
            # Five at once, a fifth of the file each: the same total as one session.
            fifth = os.path.join(tmp, "fifth.txt")
            make_file(fifth, args.mb * 1024 * 1024 // 5)
            ingest(vimod, drain, fifth, expected_output(fifth), tmp, args.runs, 5)
            dense = os.path.join(tmp, "dense.txt")
            make_dense_file(dense, args.mb * 1024 * 1024)
            ingest(vimod, drain, dense, expected_output(dense), tmp, args.runs, 1, "ingest escape-dense x1",
                   "vimod/tmux {:.2f} (goal <= 0.8), vimod/drain {:.2f}")

        if "empty" not in args.skip:
            report_empty(vimod, tmp, args.empty)

        if "memory" not in args.skip:
            n = args.sessions
            ten = os.path.join(tmp, "ten.txt")
            make_file(ten, 10 * 1024 * 1024)
            base, vtotal = vimod_memory(vimod, ten, expected_output(ten), tmp, n)
            vper = (vtotal - base) / n
            print(f"memory vimod: idle {base} kB, with {n} sessions {vtotal} kB, {vper:.0f} kB per session "
                  "(scrollback 5000 lines)")
            for history, label in ((5000, "history-limit 5000"), (None, "default history-limit 2000")):
                tbase, ttotal = tmux_memory(ten, n, history)
                tper = (ttotal - tbase) / n
                print(f"memory tmux ({label}): one window {tbase} kB, with {n} more {ttotal} kB, "
                      f"{tper:.0f} kB per window; ratio vimod/tmux {vper / tper:.2f}"
                      + (" (goal <= 1)" if history == 5000 else ""))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
