#!/usr/bin/env python3
"""Syslog intake: the logger's --syslog beside rsyslog's imtcp / imudp.

    bench/perf/syslog_in.py [--build DIR] [--runs 3] [--records 200000] [--senders 4]
                            [--base DIR]

The same messages (100 bytes each, RFC 5424, numbered) go to each receiver
from the same sender, perf_syslog_send, on loopback: --senders threads,
each with its share; over TCP each thread's connection writes them
LF-framed as fast as the receiver reads; over UDP each thread's socket
sends them 64 at a time (sendmmsg) as fast as it can.  The logger is perf_logger (the program with its log file on from the
start, headless: screen lines go to its message area, the file gets every
record); rsyslog is a private foreground rsyslogd writing each message's
text to a file.  A run ends when the file holds the last message (UDP: when
it stops growing); the rate is messages in the file per second from the
first send.  Each kind runs --runs times, alternating; the table gives
medians and the logger's ratio to rsyslog in the same run.  Lost = sent
and not in the file.  --base names a build of an older commit: its
perf_logger runs as qelm-base, in the same turns.
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
RSYSLOGD = shutil.which("rsyslogd") or shutil.which("rsyslogd", path="/usr/sbin:/sbin")
LENGTH = 100


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def lines_in(path, probes=False):
    """Lines in the file; without the start-up probes (one may land late)
    unless probes."""
    try:
        with open(path, "rb") as f:
            data = f.read()
            return data.count(b"\n") - (0 if probes else data.count(b"probe"))
    except FileNotFoundError:
        return 0


class Receiver:
    def __init__(self, kind, transport, logger, workdir):
        self.kind, self.transport, self.dir = kind, transport, workdir
        self.port = free_port(socket.SOCK_STREAM if transport == "tcp" else socket.SOCK_DGRAM)
        self.out = os.path.join(workdir, "OUT.LOG")
        if kind != "rsyslog":
            rt = os.path.join(workdir, "rt")
            os.makedirs(rt, mode=0o700)
            env = dict(os.environ, QELM_HEADLESS="1", QELM_RUNTIME_DIR=rt,
                       XDG_STATE_HOME=os.path.join(workdir, "state"))
            url = "%s://127.0.0.1:%d" % (transport, self.port)
            self.proc = subprocess.Popen([os.path.join(logger, "bench/perf/perf_logger"), self.out,
                                          "--syslog", url], env=env, cwd=workdir,
                                         stdout=subprocess.DEVNULL)
        else:
            conf = os.path.join(workdir, "rsyslog.conf")
            module = "imtcp" if transport == "tcp" else "imudp"
            with open(conf, "w") as f:
                f.write('global(workDirectory="%s" maxMessageSize="8k")\n' % workdir)
                f.write('module(load="%s")\n' % module)
                f.write('input(type="%s" address="127.0.0.1" port="%d")\n' % (module, self.port))
                f.write('template(name="msgonly" type="list") { property(name="msg" '
                        'droplastlf="on") constant(value="\\r\\n") }\n')
                f.write('action(type="omfile" file="%s" template="msgonly")\n' % self.out)
            self.proc = subprocess.Popen([RSYSLOGD, "-n", "-f", conf, "-i",
                                          os.path.join(workdir, "pid")], stdout=subprocess.DEVNULL)
        self.wait_listening()

    def wait_listening(self):
        end = time.monotonic() + 20
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("%s ended at start" % self.kind)
            if self.transport == "tcp":
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                    return
                except OSError:
                    pass
            else:
                # A datagram is not answered: a probe line must reach the file.
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.sendto(b"<13>1 - h probe - - - probe", ("127.0.0.1", self.port))
                if lines_in(self.out, probes=True) > 0:
                    return
            time.sleep(0.05)
        raise RuntimeError("%s never listened" % self.kind)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def run_one(kind, transport, build, logger, records, senders):
    with tempfile.TemporaryDirectory(prefix="qelm-syslog-in-") as d:
        rcv = Receiver(kind, transport, logger, d)
        try:
            base = lines_in(rcv.out)
            t0 = time.monotonic()
            subprocess.run([os.path.join(build, "bench/perf/perf_syslog_send"), transport,
                            str(rcv.port), str(records), str(senders), str(LENGTH)], check=True)
            # The end: all there, or (UDP) nothing more for half a second.
            last, last_change, t_last = -1, time.monotonic(), t0
            while True:
                n = lines_in(rcv.out) - base
                now = time.monotonic()
                if n != last:
                    last, last_change, t_last = n, now, now
                if n >= records or now - last_change > (0.5 if transport == "udp" else 30):
                    break
                time.sleep(0.01)
            elapsed = t_last - t0
        finally:
            rcv.stop()
        got = last
    return {"rate": got / elapsed if elapsed > 0 else 0, "lost": records - got}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(TOP, "build/release-bench"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--records", type=int, default=200000)
    p.add_argument("--senders", type=int, default=4)
    p.add_argument("--base", help="a build of an older commit, run as qelm-base")
    a = p.parse_args()
    if RSYSLOGD is None:
        print("no rsyslogd", file=sys.stderr)
        return 77
    print("%d messages, %d senders" % (a.records, a.senders))
    print("| transport | receiver | messages/s (median of %d) | lost (median) | ratio to rsyslog |" % a.runs)
    print("|---|---|---|---|---|")
    for transport in ("tcp", "udp"):
        loggers = {"qelm": os.path.abspath(a.build), "rsyslog": None}
        if a.base:
            loggers["qelm-base"] = os.path.abspath(a.base)
        res = {kind: [] for kind in loggers}
        for _ in range(a.runs):
            for kind, logger in loggers.items():
                res[kind].append(run_one(kind, transport, a.build, logger, a.records, a.senders))
        ref = statistics.median(r["rate"] for r in res["rsyslog"])
        for kind in res:
            rate = statistics.median(r["rate"] for r in res[kind])
            lost = statistics.median(r["lost"] for r in res[kind])
            print("| %s | %s | %.0f | %d | %.2f |" % (transport, kind, rate, lost, rate / ref))
    return 0


if __name__ == "__main__":
    sys.exit(main())
