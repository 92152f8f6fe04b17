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
  qelm-base perf_logger of the build given with --base (before a change),
            with --base-args;
            qelm-tty-base the same in tmux
  qelm-u8   qelm with texts of programs that colour UTF-8 text: the same
            length, padded with SGR colours and multi-byte characters
            (about 30 % of the bytes; perf_loadgen --mixed) instead of 'x';
            qelm-tty-u8 the same in tmux; each beside qelm / qelm-tty
  qelm-on   qelm with --on-env / --on-args (the view's and forwarding's
            switches when they exist), to compare with qelm in the same run;
            qelm-tty-on the same in tmux, beside qelm-tty
  svc       the real program as a service (qelm --service --log), no terminal
  svc-view  the same with --viewers N `qelm --view` beside it (default 2), each
            following the flood in a 120x40 tmux pane of its own: run beside
            svc, the ratio is what the viewers cost the service
  ceiling   perf_refrecv --discard: the same connections read with recvmmsg
            on as many threads as the logger receives with, the bytes
            thrown away; the most any receiver can take from these clients

Every rate is printed beside ref's, ref-mmsg's and the ceiling's; CPU is
CPU-seconds per million records.  --repaint adds the terminal's full repaint
of a 200x60 tmux pane against one write of the same frame prebuilt.
"""
import argparse
import itertools
import os
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
# The threads the logger receives on: the pipe semaphore's pumps
# (platform/kernel/semaphores.h, kPumps).  The ceiling uses as many.
LOGGER_RECEIVE_THREADS = 2
# The receivers --kinds may name, as the docstring above describes them.
KINDS = ("ref", "ref-mmsg", "ceiling", "rsyslog", "qelm", "qelm-tty", "qelm-base", "qelm-tty-base",
         "qelm-on", "qelm-tty-on", "qelm-u8", "qelm-tty-u8", "svc", "svc-view")
# --viewers: how many `qelm --view` run beside the service for svc-view.
VIEWERS = 2
# Extra environment and arguments for the logger, per kind, filled in by
# main(): "qelm-on" and "qelm-tty-on" get --on-env/--on-args, "qelm" and
# "qelm-tty" --qelm-env/--qelm-args; the other kinds get none.
EXTRA = {}
# --base BUILD: "qelm-base" is perf_logger from that build (an older commit),
# so a change is measured before and after in the same run.
BASE_BUILD = None
TMUX_SERIAL = itertools.count()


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


def running(pid):
    """Whether pid is a live process (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(path, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.exists(path):
            return True
        time.sleep(0.01)
    return False


class Receiver:
    """Starts one receiver in a fresh directory; .socket is where clients go."""

    def __init__(self, kind, build, workdir, records=0):
        # The -u8 kinds are the logger as it is; only their texts differ.
        self.mixed = kind.endswith("-u8")
        kind = kind[:-3] if self.mixed else kind
        self.kind, self.build, self.dir, self.records = kind, build, workdir, records
        # The logger upper-cases its log file name; the file system lookup
        # ignores case, so only the new file's own name must be upper case.
        self.out = os.path.join(workdir, "OUT.LOG")
        self.proc = None
        self.tmux = None
        self.viewers = []  # (tmux server, pid) of each viewer beside a service
        self.terminals = []  # the pid of each viewer's tmux server, which draws its pane
        self.syslog = kind == "rsyslog"
        self.discard = kind == "ceiling"
        rt = os.path.join(workdir, "rt")
        os.makedirs(rt, mode=0o700)
        self.env = dict(os.environ, QELM_RUNTIME_DIR=rt,
                        XDG_STATE_HOME=os.path.join(workdir, "state"))
        self.socket = os.path.join(rt, "PIPE/QELM/SERVER/LOGGER")

    def start(self):
        b = self.build
        if self.kind in ("ref", "ref-mmsg"):
            cmd = [f"{b}/bench/perf/perf_refrecv", self.socket, self.out]
            if self.kind == "ref-mmsg":
                cmd += ["--mmsg", "64"]
            self.proc = subprocess.Popen(cmd, env=self.env)
        elif self.kind == "ceiling":
            cmd = [f"{b}/bench/perf/perf_refrecv", self.socket, self.out,
                   "--discard", str(LOGGER_RECEIVE_THREADS), "--expect", str(self.records)]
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
        elif self.kind in ("qelm", "qelm-on", "qelm-base"):
            extra_env, extra_args = EXTRA.get(self.kind, ({}, []))
            env = dict(self.env, QELM_HEADLESS="1", **extra_env)
            if self.kind == "qelm-base":
                b = BASE_BUILD
            self.proc = subprocess.Popen([f"{b}/bench/perf/perf_logger", self.out] + extra_args,
                                         env=env, cwd=self.dir)
        elif self.kind in ("qelm-tty", "qelm-tty-base", "qelm-tty-on"):
            extra_env, extra_args = EXTRA.get(self.kind, ({}, []))
            if self.kind == "qelm-tty-base":
                b = BASE_BUILD
            # A server of its own per run: one just killed may still hold
            # the previous run's name for a moment.
            self.tmux = f"qelmbench{os.getpid()}-{next(TMUX_SERIAL)}"
            assigns = " ".join(f"{k}={shlex.quote(v)}" for k, v in extra_env.items())
            cmd = (f"cd {self.dir} && QELM_RUNTIME_DIR={self.env['QELM_RUNTIME_DIR']} "
                   f"XDG_STATE_HOME={self.env['XDG_STATE_HOME']} {assigns} "
                   f"exec {b}/bench/perf/perf_logger {self.out} {shlex.join(extra_args)}")
            subprocess.run(["tmux", "-L", self.tmux, "new-session", "-d", "-x", "120", "-y", "40",
                            cmd], check=True)
            pid = subprocess.run(["tmux", "-L", self.tmux, "display", "-p", "#{pane_pid}"],
                                 capture_output=True, text=True).stdout.strip()
            self.pid = int(pid)
        elif self.kind in ("svc", "svc-view"):
            self.proc = subprocess.Popen([f"{b}/app/qelm", "--service", "--log", "OUT.LOG"], env=self.env,
                                         cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        if self.proc:
            self.pid = self.proc.pid
        if not wait_for(self.socket):
            raise RuntimeError(f"{self.kind}: no socket at {self.socket}")
        if self.kind == "svc-view":
            for _ in range(VIEWERS):
                self.viewers.append(self.start_viewer())
        time.sleep(0.2)

    def start_viewer(self):
        """A `qelm --view` in a tmux pane of its own; (server, pid) once its
        window is drawn."""
        server = f"qelmview{os.getpid()}-{next(TMUX_SERIAL)}"
        cmd = (f"cd {self.dir} && QELM_RUNTIME_DIR={self.env['QELM_RUNTIME_DIR']} "
               f"XDG_STATE_HOME={self.env['XDG_STATE_HOME']} exec {self.build}/app/qelm --view --maximized")
        subprocess.run(["tmux", "-L", server, "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40",
                        cmd], check=True)
        pid = int(subprocess.run(["tmux", "-L", server, "display", "-p", "#{pane_pid}"],
                                 capture_output=True, text=True).stdout.strip())
        self.terminals.append(int(subprocess.run(["tmux", "-L", server, "display", "-p", "#{pid}"],
                                                 capture_output=True, text=True).stdout.strip()))
        end = time.monotonic() + 10
        while time.monotonic() < end:
            pane = subprocess.run(["tmux", "-L", server, "capture-pane", "-p"], capture_output=True,
                                  text=True).stdout
            if "VIEWER" in pane:
                break
            time.sleep(0.02)
        else:
            raise RuntimeError("a viewer did not start")
        return server, pid

    def stats(self):
        return read_proc(self.pid)

    def stop(self):
        for server, pid in self.viewers:
            subprocess.run(["tmux", "-L", server, "kill-server"], capture_output=True)
            end = time.monotonic() + 5
            while running(pid) and time.monotonic() < end:
                time.sleep(0.01)
        if self.tmux:
            subprocess.run(["tmux", "-L", self.tmux, "kill-server"], capture_output=True)
            # The logger in the pane saves its window state as it ends: wait
            # for that, or it makes its state folder again in a work
            # directory already removed.
            end = time.monotonic() + 5
            while running(self.pid) and time.monotonic() < end:
                time.sleep(0.01)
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
    if rcv.discard:
        cmd.append("--discard")
    if rcv.mixed:
        cmd.append("--mixed")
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
        rcv = Receiver(kind, build, d, records)
        rcv.start()
        try:
            f = loadgen(build, rcv, clients, records, length, rate)
            rss, cpu = rcv.stats()
            if rcv.viewers:
                seen = [read_proc(pid) for _, pid in rcv.viewers]
                f["viewer_cpu_s"] = sum(c for _, c in seen) / len(seen)
                f["viewer_rss_kib"] = max(r for r, _ in seen)
                f["terminal_cpu_s"] = sum(read_proc(pid)[1] for pid in rcv.terminals) / len(rcv.terminals)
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


def tty_flood(build, clients=8, records=10000000):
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


def repaint(build, cols=200, rows=60):
    """perf_repaint in a cols x rows tmux pane: its summary lines."""
    with tempfile.TemporaryDirectory(prefix="qelmbench-") as d:
        out = os.path.join(d, "repaint.txt")
        sock = f"qelmrepaint{os.getpid()}"
        # A terminal of 256 and 24-bit colours, as tmux is: the programs'
        # colours reach it as they are.
        cmd = (f"TERM=tmux-256color COLORTERM=truecolor {build}/bench/perf/perf_repaint 2> {out}; "
               f"touch {out}.done")
        subprocess.run(["tmux", "-L", sock, "new-session", "-d", "-x", str(cols), "-y", str(rows),
                        cmd], check=True)
        try:
            wait_for(out + ".done", timeout=120)
        finally:
            subprocess.run(["tmux", "-L", sock, "kill-server"], capture_output=True)
        with open(out) as f:
            return f.read().rstrip("\n")


def repaint_figures(text):
    """The median microseconds per frame by line name, from perf_repaint."""
    figures = {}
    for line in text.split("\n")[1:]:
        m = re.match(r"\s*(.*?)\s+([0-9.]+)", line)
        if m:
            figures[m.group(1)] = float(m.group(2))
    return figures


def repaint_table(build, runs):
    """Full repaint against one prebuilt write, this build and --base's
    interleaved, median of runs."""
    builds = [("this build", build)] + ([("--base", BASE_BUILD)] if BASE_BUILD else [])
    got = {name: [] for name, _ in builds}
    for _ in range(runs):
        for name, b in builds:
            got[name].append(repaint_figures(repaint(b)))
    print("| build | full repaint µs | prebuilt write µs | ratio | a colour per row µs | "
          "one row µs | nothing µs | UTF-8 and colours µs | its prebuilt write µs | ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, fs in got.items():
        def m(key):
            return med([f.get(key, 0.0) for f in fs])
        full, ref = "full repaint, a colour per cell", "reference write (colour per cell)"
        mixed, mixed_ref = "full repaint, UTF-8 and colours", "reference write (UTF-8 and colours)"
        print(f"| {name} | {m(full):.0f} | {m(ref):.0f} | "
              f"{med([f[full] / f[ref] for f in fs if f.get(ref)]):.2f} | "
              f"{m('full repaint, a colour per row'):.0f} | {m('one row changed'):.0f} | "
              f"{m('nothing changed'):.1f} | {m(mixed):.0f} | {m(mixed_ref):.0f} | "
              f"{med([f[mixed] / f[mixed_ref] for f in fs if f.get(mixed_ref)] or [0]):.2f} |")


def ratio(x, base):
    return f"{x / base:.2f}" if base else "-"


def rate_table(results, kinds, with_k=None):
    """One row per receiver: its median rate beside ref's, ref-mmsg's and the
    ceiling's, and its CPU per million records beside ref's."""
    def m(kind, key):
        rs = results.get(kind, [])
        if key == "cpu":
            return med([r["cpu_s"] / (r["records"] / 1e6) for r in rs])
        return med([r[key] for r in rs])
    ref, mmsg, top, ref_cpu = m("ref", "rate"), m("ref-mmsg", "rate"), m("ceiling", "rate"), m("ref", "cpu")
    for kind in kinds:
        rs = results[kind]
        rates = [r["rate"] for r in rs]
        bad = sum(r["lost"] + r["dup"] + r["mangled"] for r in rs)
        cpu = m(kind, "cpu")
        lead = f"| {with_k} " if with_k is not None else ""
        plain = kind[:-3] if kind.endswith("-u8") and kind[:-3] in results else None
        if kind == "svc-view" and "svc" in results:
            plain = "svc"
        name = f"{kind} ({med(rates) / m(plain, 'rate'):.2f} x {plain})" if plain else kind
        if kind == "svc-view":
            name += (f", {VIEWERS} viewers at "
                     f"{med([r['viewer_cpu_s'] / (r['records'] / 1e6) for r in rs]):.2f} CPU s / M records each "
                     f"(their tmux {med([r['terminal_cpu_s'] / (r['records'] / 1e6) for r in rs]):.2f}), "
                     f"peak RSS {max(r['viewer_rss_kib'] for r in rs) / 1024:.1f} MiB")
        print(f"{lead}| {name} | {med(rates):,.0f} ({min(rates):,.0f}-{max(rates):,.0f}) | "
              f"{ratio(med(rates), ref)} | {ratio(med(rates), mmsg)} | {ratio(med(rates), top)} | "
              f"{bad:.0f} | {max(r['rss_kib'] for r in rs) / 1024:.1f} | {cpu:.2f} | "
              f"{ratio(cpu, ref_cpu)} |")
    sys.stdout.flush()


RATE_HEAD = ("| receiver | records/s (min-max) | vs ref | vs ref-mmsg | vs ceiling | "
             "lost/dup/mangled | peak RSS MiB | CPU s / M records | CPU vs ref |")
RATE_RULE = "|---|---|---|---|---|---|---|---|---|"


# ---- Forwarding: the logger and rsyslog each forwarding to a receiver ----

FWD_MSGONLY = ('template(name="msgonly" type="list") { property(name="msg" droplastlf="on") '
               'constant(value="\\r\\n") }\n')


FWD_IDLE_S = 10  # a receiver that got nothing for this long has all it will get


def fwd_port():
    import socket as so
    with so.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FwdReceiver:
    """The central receiver: a private rsyslogd with imtcp or imrelp on
    127.0.0.1, every message's text to one file (the lines perf_loadgen checks)."""

    def __init__(self, kind, workdir, out=None):
        self.dir = os.path.join(workdir, "central")
        os.makedirs(self.dir)
        self.out = out or os.path.join(self.dir, "central.log")
        self.port = fwd_port()
        self.tmux = None
        mod = "imrelp" if kind == "relp" else "imtcp"
        conf = os.path.join(self.dir, "rsyslog.conf")
        with open(conf, "w") as f:
            f.write(f'global(workDirectory="{self.dir}" maxMessageSize="8k")\n'
                    # A main queue that never fills: a record lost is then ours.
                    'main_queue(queue.size="2000000")\n'
                    f'module(load="{mod}")\n'
                    f'input(type="{mod}" address="127.0.0.1" port="{self.port}")\n' + FWD_MSGONLY +
                    f'action(type="omfile" file="{self.out}" template="msgonly")\n')
        self.proc = subprocess.Popen(["rsyslogd", "-n", "-f", conf, "-i",
                                      os.path.join(self.dir, "rsyslog.pid")])
        end = time.monotonic() + 10
        import socket as so
        while time.monotonic() < end:
            try:
                so.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.02)

    stop = Receiver.stop


class FwdLogger(Receiver):
    """perf_logger with --forward to the central receiver (kind tcp or relp),
    or, with kind None, without forwarding (the reference)."""

    def __init__(self, build, workdir, url):
        super().__init__("qelm", build, workdir)
        self.url = url
        self.env["XDG_STATE_HOME"] = os.path.join(workdir, "state")

    def start(self):
        env = dict(self.env, QELM_HEADLESS="1")
        cmd = [f"{self.build}/bench/perf/perf_logger"]
        if self.url:
            cmd += ["--forward", self.url]
        self.proc = subprocess.Popen(cmd + [self.out], env=env, cwd=self.dir)
        self.pid = self.proc.pid
        if not wait_for(self.socket):
            raise RuntimeError(f"perf_logger: no socket at {self.socket}")
        time.sleep(0.2)


class FwdRsyslog(Receiver):
    """rsyslog doing the same job: imuxsock in, its own file, and omfwd (TCP,
    octet counting, RFC 5424) or omrelp to the central receiver."""

    def __init__(self, build, workdir, kind, port):
        super().__init__("rsyslog", build, workdir)
        self.fwd_kind, self.port = kind, port

    def start(self):
        self.socket = os.path.join(self.dir, "log.sock")
        conf = os.path.join(self.dir, "rsyslog.conf")
        if self.fwd_kind == "relp":
            # An action queue of its own, as for the logger's sender: omrelp
            # then takes batches rather than one message per transaction.
            fwd = (f'module(load="omrelp")\naction(type="omrelp" target="127.0.0.1" '
                   f'port="{self.port}" template="RSYSLOG_SyslogProtocol23Format" '
                   'queue.type="LinkedList" queue.dequeueBatchSize="256")\n')
        else:
            fwd = (f'action(type="omfwd" target="127.0.0.1" port="{self.port}" protocol="tcp" '
                   f'TCP_Framing="octet-counted" template="RSYSLOG_SyslogProtocol23Format" '
                   'queue.type="LinkedList" queue.dequeueBatchSize="256")\n')
        with open(conf, "w") as f:
            f.write(f'global(workDirectory="{self.dir}" maxMessageSize="8k")\n'
                    'module(load="imuxsock" SysSock.Use="off")\n'
                    f'input(type="imuxsock" Socket="{self.socket}" RateLimit.Interval="0" '
                    'UseSpecialParser="off")\n' + FWD_MSGONLY +
                    f'action(type="omfile" file="{self.out}" template="msgonly")\n' + fwd)
        self.proc = subprocess.Popen(
            ["rsyslogd", "-n", "-f", conf, "-i", os.path.join(self.dir, "rsyslog.pid")],
            env=self.env)
        self.pid = self.proc.pid
        if not wait_for(self.socket):
            raise RuntimeError(f"rsyslog: no socket at {self.socket}")
        time.sleep(0.2)


def fwd_sender_cpu(pid):
    """CPU seconds of the logger's forwarding threads (qelm-fwd, qelm-fwd-spill)."""
    total = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if not f.read().startswith("qelm-fwd"):
                    continue
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            pass
    return total


def fwd_run(build, sender, kind, records, watch):
    """One run: K = 8 clients send `records` 100-byte records to `sender`
    ("qelm", "qelm-base" or "rsyslog"), forwarding over `kind` ("tcp", "relp" or None).
    perf_loadgen checks the lines of the sender's own file (watch "own") or
    of the central receiver's file (watch "central")."""
    with tempfile.TemporaryDirectory(prefix="qelmbench-fwd-") as d:
        central = FwdReceiver(kind, d) if kind else None
        try:
            if sender in ("qelm", "qelm-base"):
                url = f"{kind}://127.0.0.1:{central.port}" if kind else None
                rcv = FwdLogger(BASE_BUILD if sender == "qelm-base" else build, d, url)
            else:
                rcv = FwdRsyslog(build, d, kind, central.port)
            rcv.start()
            try:
                if watch == "central":
                    rcv.out = central.out
                f = loadgen(build, rcv, 8, records, 100, timeout=FWD_IDLE_S)
                f["central_cpu_s"] = read_proc(central.proc.pid)[1] if central else 0.0
                f["sender_cpu_s"] = fwd_sender_cpu(rcv.pid) if sender != "rsyslog" else 0.0
                # The logger's CPU but for forwarding's own threads: what its
                # record path (pumps, reader, main thread) cost.
                f["path_cpu_s"] = (read_proc(rcv.pid)[1] - f["sender_cpu_s"]
                                   if sender != "rsyslog" else 0.0)
            finally:
                rcv.stop()
        finally:
            if central:
                central.stop()
    return f


def forward_figures(build, runs, records, skip):
    """The forwarding table: each case's own-file and central-file rates,
    interleaved run by run so that the shared machine's drift hits all.
    With --base, that build's logger runs the logger's cases too, as
    qelm-base; skip "rsyslog" leaves rsyslog's cases out."""
    cases = [("qelm", None, "own"),
             ("qelm", "tcp", "own"), ("qelm", "tcp", "central"), ("rsyslog", "tcp", "central"),
             ("qelm", "relp", "own"), ("qelm", "relp", "central"), ("rsyslog", "relp", "central")]
    if BASE_BUILD:
        cases += [("qelm-base",) + c[1:] for c in cases if c[0] == "qelm"]
    if "rsyslog" in skip:
        cases = [c for c in cases if c[0] != "rsyslog"]
    # rsyslog's omrelp delivers about a thousand records a second here: it
    # gets fewer records, so that a run ends in minutes.
    count = {c: (min(records, 20000) if c[:2] == ("rsyslog", "relp") else records) for c in cases}
    results = {}
    for _ in range(runs):
        for c in cases:
            results.setdefault(c, []).append(fwd_run(build, c[0], c[1], count[c], c[2]))
    # Each logger against its own run with forwarding off; rsyslog against qelm's.
    offs = {c[0]: med([r["rate"] for r in results[c]]) for c in cases if c[1] is None}
    print(f"# Forwarding, {os.uname().nodename}, {os.cpu_count()} cores, "
          f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, K = 8, {records} records "
          f"of 100 bytes, median of {runs} runs (min-max)\n")
    print("| sender | forwarding | file watched | records | records/s | vs qelm, forwarding off | "
          "lost/dup/mangled | receiver CPU s / wall s | sender threads CPU s / wall s | "
          "logger but forwarding's threads, CPU s / M records |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for c in cases:
        rs = results[c]
        rates = [r["rate"] for r in rs]
        off = offs.get(c[0], offs["qelm"])
        bad = sum(r["lost"] + r["dup"] + r["mangled"] for r in rs)
        busy = med([r["central_cpu_s"] / (r["records"] / r["rate"]) for r in rs]) if c[1] else 0
        ours = med([r["sender_cpu_s"] / (r["records"] / r["rate"]) for r in rs]) if c[1] else 0
        path = med([r["path_cpu_s"] / r["records"] * 1e6 for r in rs])
        print(f"| {c[0]} | {c[1] or 'off'} | {'the sender' if c[2] == 'own' else 'the receiver'}"
              f"'s | {count[c]:,} | {med(rates):,.0f} ({min(rates):,.0f}-{max(rates):,.0f}) | "
              f"{med(rates) / off:.2f} | {bad:.0f} | {busy:.2f} | "
              f"{ours:.2f} | {path:.2f} |" if c[0] != "rsyslog" else
              f"| {c[0]} | {c[1]} | the receiver's | {count[c]:,} | {med(rates):,.0f} "
              f"({min(rates):,.0f}-{max(rates):,.0f}) | {med(rates) / off:.2f} | {bad:.0f} | "
              f"{busy:.2f} | - | - |")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build/release-bench"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--records", type=int, default=1000000)
    ap.add_argument("--kinds", default="ref,ref-mmsg,ceiling,rsyslog,qelm,qelm-tty")
    ap.add_argument("--clients", default="1,8,64,200")
    ap.add_argument("--big-clients", default="8", help="K for the 3000-byte runs (comma-separated)")
    ap.add_argument("--tty-only", action="store_true",
                    help="only the terminal-under-a-flood measurement")
    ap.add_argument("--repaint", action="store_true",
                    help="also the full repaint of a 200x60 pane against one prebuilt write")
    ap.add_argument("--repaint-only", action="store_true")
    ap.add_argument("--skip", default="",
                    help="parts to leave out: big,latency,tty,idle (comma-separated); "
                         "with --forward: rsyslog")
    ap.add_argument("--qelm-env", action="append", default=[], metavar="NAME=VALUE",
                    help="environment for qelm and qelm-tty")
    ap.add_argument("--qelm-args", default="", help="extra arguments for qelm and qelm-tty")
    ap.add_argument("--on-env", action="append", default=[], metavar="NAME=VALUE",
                    help="environment for qelm-on (the features being weighed)")
    ap.add_argument("--on-args", default="", help="extra arguments for qelm-on")
    ap.add_argument("--base", help="a build of an older commit: its logger runs as qelm-base")
    ap.add_argument("--base-args", default="", help="extra arguments for qelm-base")
    ap.add_argument("--viewers", type=int, default=2, help="qelm --view beside the service for svc-view")
    ap.add_argument("--forward", action="store_true",
                    help="only the forwarding figures (the logger and rsyslog forwarding)")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    global VIEWERS
    VIEWERS = args.viewers
    if args.base:
        global BASE_BUILD
        BASE_BUILD = os.path.abspath(args.base)
    if args.forward:
        forward_figures(args.build, args.runs, min(args.records, 200000),
                        set(x for x in args.skip.split(",") if x))
        return
    for kind, env, extra in (("qelm", args.qelm_env, args.qelm_args),
                             ("qelm-tty", args.qelm_env, args.qelm_args),
                             ("qelm-on", args.on_env, args.on_args),
                             ("qelm-tty-on", args.on_env, args.on_args)):
        EXTRA[kind] = (dict(e.split("=", 1) for e in env), shlex.split(extra))
    EXTRA["qelm-base"] = ({}, shlex.split(args.base_args))
    skip = set(x for x in args.skip.split(",") if x)
    kinds = [k for k in args.kinds.split(",") if k]
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        ap.error(f"no such kind: {','.join(unknown)} (the kinds: {','.join(KINDS)})")
    if "rsyslog" in kinds and not shutil.which("rsyslogd"):
        print("rsyslogd not found: apt-get install rsyslog (left out)", file=sys.stderr)
        kinds.remove("rsyslog")
    if not shutil.which("tmux"):
        kinds = [k for k in kinds if not k.startswith("qelm-tty") and k != "svc-view"]

    if args.tty_only:
        rate, keys, busy, bad = tty_flood(args.build)
        print(f"redraws/s={rate} keys_ms={[round(k) for k in keys]} flood_outlasted={busy} bad={bad}")
        return
    if args.repaint_only:
        repaint_table(args.build, args.runs)
        return

    print(f"# {os.uname().nodename}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}, "
          f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
          f"{args.records} records of 100 bytes, median of {args.runs} runs (min-max)\n")
    print("| K " + RATE_HEAD)
    print("|---" + RATE_RULE)
    for k in [int(x) for x in args.clients.split(",") if x]:
        results = {}
        for _ in range(args.runs):
            for kind in kinds:  # interleaved, so drift hits every receiver alike
                results.setdefault(kind, []).append(run_one(kind, args.build, k, args.records, 100))
        rate_table(results, kinds, with_k=k)

    if "big" not in skip:
        n_big = max(args.records // 10, 1000)
        for k in [int(x) for x in args.big_clients.split(",") if x]:
            print(f"\n3000-byte texts, K = {k}:\n")
            print(RATE_HEAD)
            print(RATE_RULE)
            big = {}
            for _ in range(args.runs):
                for kind in kinds:
                    big.setdefault(kind, []).append(run_one(kind, args.build, k, n_big, 3000))
            rate_table(big, kinds)

    if "latency" not in skip:
        print("\nSteady 20,000 records/s (K = 8, 200,000 records): send-to-file latency\n")
        print("| receiver | p50 µs | p99 µs | p99 vs ref | lost/dup/mangled |")
        print("|---|---|---|---|---|")
        lat = {}
        for _ in range(args.runs):
            for kind in kinds:
                if kind != "ceiling":  # it writes no file
                    lat.setdefault(kind, []).append(
                        run_one(kind, args.build, 8, 200000, 100, rate=20000))
        ref99 = med([r["p99_us"] for r in lat.get("ref", [])])
        for kind, rs in lat.items():
            bad = sum(r["lost"] + r["dup"] + r["mangled"] for r in rs)
            p99 = med([r["p99_us"] for r in rs])
            print(f"| {kind} | {med([r['p50_us'] for r in rs]):.0f} | {p99:.0f} | "
                  f"{ratio(p99, ref99)} | {bad:.0f} |")
        sys.stdout.flush()

    if "qelm-tty" in kinds and "tty" not in skip:
        print("\nThe terminal under a flood (K = 8, qelm-tty, 120x40 tmux pane):\n")
        rate, keys, busy, bad = tty_flood(args.build)
        fr = f"{rate:.0f}" if rate is not None else "n/a (no perf tracepoints)"
        ks = (f"median {med(keys):.0f} ms, max {max(keys):.0f} ms over {len(keys)} presses"
              if keys else "n/a")
        print(f"- redraws per second: {fr}")
        print(f"- F10 to the menu bar highlight: {ks}")
        print(f"- flood still running at the end of the measurement: {'yes' if busy else 'no'}; "
              f"lost/dup/mangled {bad:.0f}")

    if args.repaint and shutil.which("tmux"):
        print("\nFull repaint of a 200x60 tmux pane (perf_repaint, median of the runs):\n")
        repaint_table(args.build, args.runs)

    if "idle" not in skip:
        print("\nPeak RSS with 200 idle clients connected:\n")
        for kind in kinds:
            if kind in ("rsyslog", "ceiling"):
                continue
            print(f"- {kind}: {idle_rss(kind, args.build) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
