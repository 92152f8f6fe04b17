#!/usr/bin/env python3
"""Whole-system benchmark: the logger against rsyslog and the reference receiver.

    bench/perf/run.py [--build DIR] [--runs 3] [--records 1000000] [--quick]

Every receiver gets the same workload from perf_loadgen: K client connections
(1, 8, 64, 200) each sending its share of the records with a 100-byte text as
fast as they can (and one run with 3000-byte texts), then a steady 20,000
records/s run for the send-to-file latency.  Each line of every output file is
checked: a record lost, duplicated or mangled is counted.  The table goes to
stdout (Markdown) and is what docs/performance.md quotes.

Receivers:
  ref       perf_refrecv, one recv per record (the floor)
  ref-mmsg  perf_refrecv --mmsg 64 (the floor with batched reads)
  rsyslog   a private foreground rsyslogd (imuxsock, no rate limit, omfile)
  qelm      the logger's whole server path, headless (perf_logger)
  qelm-tty  the same drawing to a real terminal under tmux
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))


def read_proc(pid):
    """Peak RSS (KiB) and CPU seconds of a running process."""
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                rss = int(line.split()[1])
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / tick
    return rss, cpu


def wait_for(path, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.exists(path):
            return True
        time.sleep(0.01)
    return False


class Receiver:
    """Starts one receiver in a fresh directory; .socket is where clients go."""

    def __init__(self, kind, build, workdir):
        self.kind, self.build, self.dir = kind, build, workdir
        # The logger upper-cases its log file name; the file system lookup
        # ignores case, so only the new file's own name must be upper case.
        self.out = os.path.join(workdir, "OUT.LOG")
        self.proc = None
        self.tmux = None
        self.syslog = kind == "rsyslog"
        rt = os.path.join(workdir, "rt")
        os.makedirs(rt, mode=0o700)
        self.env = dict(os.environ, QELM_RUNTIME_DIR=rt)
        self.socket = os.path.join(rt, "PIPE/QELM/SERVER/LOGGER")

    def start(self):
        b = self.build
        if self.kind in ("ref", "ref-mmsg"):
            cmd = [f"{b}/bench/perf/perf_refrecv", self.socket, self.out]
            if self.kind == "ref-mmsg":
                cmd += ["--mmsg", "64"]
            self.proc = subprocess.Popen(cmd, env=self.env)
        elif self.kind == "rsyslog":
            self.socket = os.path.join(self.dir, "log.sock")
            conf = os.path.join(self.dir, "rsyslog.conf")
            with open(conf, "w") as f:
                f.write(f'global(workDirectory="{self.dir}" maxMessageSize="8k")\n'
                        'module(load="imuxsock" SysSock.Use="off")\n'
                        f'input(type="imuxsock" Socket="{self.socket}" RateLimit.Interval="0" '
                        'UseSpecialParser="off")\n'
                        'template(name="msgonly" type="list") { property(name="msg" '
                        'droplastlf="on") constant(value="\\r\\n") }\n'
                        f'action(type="omfile" file="{self.out}" template="msgonly")\n')
            self.proc = subprocess.Popen(
                ["rsyslogd", "-n", "-f", conf, "-i", os.path.join(self.dir, "rsyslog.pid")],
                env=self.env)
        elif self.kind in ("qelm", "qelm-view-off", "qelm-view-paused"):
            # The view variants: status line hidden and following, or shown
            # with the message area paused.
            env = dict(self.env, QELM_HEADLESS="1")
            if self.kind != "qelm":
                env["PERF_VIEW"] = self.kind.rsplit("-", 1)[1]
            self.proc = subprocess.Popen([f"{b}/bench/perf/perf_logger", self.out], env=env,
                                         cwd=self.dir)
        elif self.kind == "qelm-tty":
            self.tmux = f"qelmbench{os.getpid()}"
            cmd = (f"cd {self.dir} && QELM_RUNTIME_DIR={self.env['QELM_RUNTIME_DIR']} "
                   f"exec {b}/bench/perf/perf_logger {self.out}")
            subprocess.run(["tmux", "-L", self.tmux, "new-session", "-d", "-x", "120", "-y", "40",
                            cmd], check=True)
            pid = subprocess.run(["tmux", "-L", self.tmux, "display", "-p", "#{pane_pid}"],
                                 capture_output=True, text=True).stdout.strip()
            self.pid = int(pid)
        if self.proc:
            self.pid = self.proc.pid
        if not wait_for(self.socket):
            raise RuntimeError(f"{self.kind}: no socket at {self.socket}")
        time.sleep(0.2)

    def stats(self):
        return read_proc(self.pid)

    def stop(self):
        if self.tmux:
            subprocess.run(["tmux", "-L", self.tmux, "kill-server"], capture_output=True)
        if self.proc:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def loadgen(build, rcv, clients, records, length, rate=None, timeout=60):
    cmd = [f"{build}/bench/perf/perf_loadgen", "--socket", rcv.socket, "--out", rcv.out,
           "--clients", str(clients), "--records", str(records), "--len", str(length),
           "--timeout", str(timeout)]
    if rate:
        cmd += ["--rate", str(rate)]
    if rcv.syslog:
        cmd.append("--syslog")
    r = subprocess.run(cmd, capture_output=True, text=True, env=rcv.env)
    figures = {}
    for tok in r.stdout.split():
        k, _, v = tok.partition("=")
        figures[k] = float(v)
    if not figures:
        raise RuntimeError(f"loadgen failed: {r.stderr.strip()}")
    return figures


def run_one(kind, build, clients, records, length, rate=None):
    with tempfile.TemporaryDirectory(prefix="qelmbench-") as d:
        rcv = Receiver(kind, build, d)
        rcv.start()
        try:
            f = loadgen(build, rcv, clients, records, length, rate)
            rss, cpu = rcv.stats()
        finally:
            rcv.stop()
    f["rss_kib"], f["cpu_s"] = rss, cpu
    return f


def idle_rss(kind, build, clients=200):
    """Peak RSS with `clients` idle connections held open."""
    import socket as so
    with tempfile.TemporaryDirectory(prefix="qelmbench-") as d:
        rcv = Receiver(kind, build, d)
        rcv.start()
        socks = []
        try:
            for _ in range(clients):
                s = so.socket(so.AF_UNIX, so.SOCK_SEQPACKET)
                s.connect(rcv.socket)
                s.settimeout(3)
                s.recv(1)
                socks.append(s)
            time.sleep(0.5)
            rss, _ = rcv.stats()
        finally:
            for s in socks:
                s.close()
            rcv.stop()
    return rss


def tty_fds(pid):
    """The descriptors on which a process may write to its terminal."""
    fds = []
    for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(("/dev/pts/", "/dev/tty")):
                fds.append(int(fd))
        except OSError:
            pass
    return fds


def count_frames(pid, fds, seconds):
    """Redraws in `seconds`: the logger's writes to its terminal, counted with
    perf's write tracepoint, those less than 2 ms apart taken as one frame."""
    if not shutil.which("perf"):
        return None
    with tempfile.TemporaryDirectory(prefix="qelmbench-perf-") as d:
        data = os.path.join(d, "perf.data")
        r = subprocess.run(["perf", "record", "-q", "-e", "syscalls:sys_enter_write", "--filter",
                            " || ".join(f"fd == {fd}" for fd in fds), "-p", str(pid), "-o", data, "--", "sleep", str(seconds)],
                           capture_output=True, text=True)
        if r.returncode != 0 or not os.path.exists(data):
            return None
        out = subprocess.run(["perf", "script", "-i", data, "-F", "time"], capture_output=True,
                             text=True).stdout
    times = [float(t.strip().rstrip(":")) for t in out.split() if t.strip().rstrip(":")]
    frames, last = 0, None
    for t in times:
        if last is None or t - last > 0.002:
            frames += 1
        last = t
    return frames / seconds


def key_latency(rcv, tries=5):
    """Time from send-keys F10 until the menu bar shows the highlight, and
    back with Escape; the logger under a flood meanwhile."""
    tm = ["tmux", "-L", rcv.tmux]

    def pane(escapes):
        cmd = tm + ["capture-pane", "-p"] + (["-e"] if escapes else [])
        return subprocess.run(cmd, capture_output=True, text=True).stdout.split("\n")

    row = next((i for i, l in enumerate(pane(False)) if "Options" in l and "Help" in l), None)
    if row is None:
        return []
    times = []
    for _ in range(tries):
        before = pane(True)[row]
        t0 = time.monotonic()
        subprocess.run(tm + ["send-keys", "F10"])
        while pane(True)[row] == before:
            if time.monotonic() - t0 > 5:
                return times + [float("inf")]
        times.append((time.monotonic() - t0) * 1000)
        subprocess.run(tm + ["send-keys", "Escape"])
        t1 = time.monotonic()
        while pane(True)[row] != before and time.monotonic() - t1 < 5:
            time.sleep(0.005)
        time.sleep(0.2)
    return times


def tty_flood(build, clients=8, records=3000000):
    """The logger drawing in tmux while K clients flood it: redraws per
    second and the menu's answer to F10."""
    with tempfile.TemporaryDirectory(prefix="qelmbench-") as d:
        rcv = Receiver("qelm-tty", build, d)
        rcv.start()
        try:
            cmd = [f"{build}/bench/perf/perf_loadgen", "--socket", rcv.socket, "--out", rcv.out,
                   "--clients", str(clients), "--records", str(records), "--len", "100",
                   "--timeout", "60"]
            flood = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=rcv.env)
            time.sleep(0.5)
            fds = tty_fds(rcv.pid)
            rate = count_frames(rcv.pid, fds, 2) if fds else None
            keys = key_latency(rcv)
            busy = flood.poll() is None  # the flood outlasted the measurement
            out, _ = flood.communicate()
        finally:
            rcv.stop()
    bad = sum(float(t.partition("=")[2]) for t in out.decode().split()
              if t.split("=")[0] in ("lost", "dup", "mangled"))
    return rate, keys, busy, bad


def med(xs):
    return statistics.median(xs) if xs else 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build/release-bench"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--records", type=int, default=1000000)
    ap.add_argument("--kinds", default="ref,ref-mmsg,rsyslog,qelm,qelm-tty")
    ap.add_argument("--clients", default="1,8,64,200")
    ap.add_argument("--tty-only", action="store_true",
                    help="only the terminal-under-a-flood measurement")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    kinds = [k for k in args.kinds.split(",") if k]
    if "rsyslog" in kinds and not shutil.which("rsyslogd"):
        print("rsyslogd not found: apt-get install rsyslog (left out)", file=sys.stderr)
        kinds.remove("rsyslog")
    if "qelm-tty" in kinds and not shutil.which("tmux"):
        kinds.remove("qelm-tty")

    if args.tty_only:
        rate, keys, busy, bad = tty_flood(args.build)
        print(f"redraws/s={rate} keys_ms={[round(k) for k in keys]} flood_outlasted={busy} bad={bad}")
        return

    print(f"# {os.uname().nodename}, {os.cpu_count()} cores, "
          f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
          f"{args.records} records of 100 bytes, median of {args.runs} runs (min-max)\n")
    print("| K | receiver | records/s | vs ref | lost/dup/mangled | peak RSS MiB | CPU s / M records |")
    print("|---|---|---|---|---|---|---|")
    for k in [int(x) for x in args.clients.split(",")]:
        results = {}
        for _ in range(args.runs):
            for kind in kinds:  # interleaved, so drift hits every receiver alike
                results.setdefault(kind, []).append(run_one(kind, args.build, k, args.records, 100))
        ref = med([r["rate"] for r in results.get("ref", [])]) or None
        for kind in kinds:
            rs = results[kind]
            rates = [r["rate"] for r in rs]
            bad = sum(r["lost"] + r["dup"] + r["mangled"] for r in rs)
            ratio = f"{med(rates) / ref:.2f}" if ref else "-"
            cpu = med([r["cpu_s"] / (r["records"] / 1e6) for r in rs])
            print(f"| {k} | {kind} | {med(rates):,.0f} ({min(rates):,.0f}-{max(rates):,.0f}) | "
                  f"{ratio} | {bad} | {max(r['rss_kib'] for r in rs) / 1024:.1f} | {cpu:.2f} |")
        sys.stdout.flush()

    print("\n3000-byte texts, K = 8:\n")
    print("| receiver | records/s | vs ref | lost/dup/mangled |")
    print("|---|---|---|---|")
    big = {}
    n_big = max(args.records // 10, 1000)
    for _ in range(args.runs):
        for kind in kinds:
            big.setdefault(kind, []).append(run_one(kind, args.build, 8, n_big, 3000))
    ref = med([r["rate"] for r in big.get("ref", [])]) or None
    for kind in kinds:
        rates = [r["rate"] for r in big[kind]]
        bad = sum(r["lost"] + r["dup"] + r["mangled"] for r in big[kind])
        print(f"| {kind} | {med(rates):,.0f} | {med(rates) / ref:.2f} | {bad} |" if ref else
              f"| {kind} | {med(rates):,.0f} | - | {bad} |")

    print("\nSteady 20,000 records/s (K = 8, 200,000 records): send-to-file latency\n")
    print("| receiver | p50 µs | p99 µs | lost/dup/mangled |")
    print("|---|---|---|---|")
    for kind in kinds:
        rs = [run_one(kind, args.build, 8, 200000, 100, rate=20000) for _ in range(args.runs)]
        bad = sum(r["lost"] + r["dup"] + r["mangled"] for r in rs)
        print(f"| {kind} | {med([r['p50_us'] for r in rs]):.0f} | "
              f"{med([r['p99_us'] for r in rs]):.0f} | {bad} |")

    if "qelm-tty" in kinds:
        print("\nThe terminal under a flood (K = 8, qelm-tty, 120x40 tmux pane):\n")
        rate, keys, busy, bad = tty_flood(args.build)
        fr = f"{rate:.0f}" if rate is not None else "n/a (no perf tracepoints)"
        ks = (f"median {med(keys):.0f} ms, max {max(keys):.0f} ms over {len(keys)} presses"
              if keys else "n/a")
        print(f"- redraws per second: {fr}")
        print(f"- F10 to the menu bar highlight: {ks}")
        print(f"- flood still running at the end of the measurement: {'yes' if busy else 'no'}; "
              f"lost/dup/mangled {bad:.0f}")

    print("\nPeak RSS with 200 idle clients connected:\n")
    for kind in kinds:
        if kind == "rsyslog":
            continue
        print(f"- {kind}: {idle_rss(kind, args.build) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
