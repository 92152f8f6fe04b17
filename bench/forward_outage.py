#!/usr/bin/env python3
"""What a kill -9 during a receiver's outage loses: the logger beside rsyslog.

    bench/forward_outage.py --qelm PATH [--runs 3] [--seconds 8] [--rate 2000]

The same fault for each forwarder: a central rsyslogd on 127.0.0.1 (tcp or
relp in, a file out), the forwarder sending to it; 100 records that arrive;
then the central receiver stopped, RATE records/s sent into the forwarder for
SECONDS, the forwarder killed with SIGKILL at once, started again on the same
spool or queue, the central receiver started again, and the records counted
at the central file once no more arrive.  Lost: sent minus the distinct
records stored (a record stored twice counts once; repeats are counted apart).

Forwarders:
  qelm-tcp, qelm-relp       the logger (headless) with --forward tcp:// / relp://
  rsyslog-omfwd, rsyslog-omrelp
                            a private rsyslogd taking the records on imtcp and
                            forwarding them with omfwd (tcp) or omrelp through
                            a disk-assisted LinkedList action queue
                            (queue.filename, saveOnShutdown)

The table (Markdown) gives each run's figures and the median of the runs;
the ratio is the logger's median against rsyslog's over the same transport
in the same run of this script.  docs/forwarding.md quotes it.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "forward"))
import fwd_rsyslog as fr  # noqa: E402

NUMBER = re.compile(rb"c0 n(\d+)")


def stored(central):
    """(distinct numbers, repeats) in the central receiver's file."""
    seen, repeats = set(), 0
    for line in central.lines():
        m = NUMBER.search(line)
        if m:
            n = int(m.group(1))
            repeats += n in seen
            seen.add(n)
    return seen, repeats


def paced(send, first, count, rate):
    """send(n) for n in first..first+count-1 at rate per second."""
    t0 = time.monotonic()
    for i in range(count):
        due = t0 + i / rate
        ahead = due - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
        send(first + i)


class QelmForwarder:
    def __init__(self, qelm, base, kind, port):
        self.qelm, self.base = qelm, base
        self.url = "%s://127.0.0.1:%d?retry=500" % (kind, port)
        self.lg = None
        self.sock = None

    def start(self):
        shutil.rmtree(os.path.join(self.base, "rt"), ignore_errors=True)
        self.lg = fr.Logger(self.qelm, self.base, [self.url])
        self.sock = self.lg.client()

    def send(self, n):
        self.sock.send(fr.record(b"user0", 1000, 7, b"c0 n%d" % n))

    def kill(self):
        self.lg.proc.send_signal(signal.SIGKILL)
        self.lg.proc.wait()
        self.sock.close()

    def stop(self):
        self.sock.close()
        self.lg.stop()


class RsyslogForwarder:
    def __init__(self, base, kind, port):
        self.dir = os.path.join(base, "forwarder")
        os.makedirs(self.dir, exist_ok=True)
        self.port = fr.free_port()
        out = "omrelp" if kind == "relp" else "omfwd"
        conf = ['global(workDirectory="%s")\n' % self.dir,
                'module(load="imtcp")\n',
                'input(type="imtcp" address="127.0.0.1" port="%d")\n' % self.port]
        if kind == "relp":
            conf.append('module(load="omrelp")\n')
            action = 'action(type="omrelp" target="127.0.0.1" port="%d"' % port
        else:
            action = ('action(type="omfwd" target="127.0.0.1" port="%d" protocol="tcp" '
                      'TCP_Framing="octet-counted"' % port)
        conf.append(action + ' template="RSYSLOG_SyslogProtocol23Format" '
                    'queue.type="LinkedList" queue.filename="fwdq" queue.saveOnShutdown="on" '
                    'action.resumeRetryCount="-1" action.resumeInterval="1")\n')
        self.conf = os.path.join(self.dir, "rsyslog.conf")
        with open(self.conf, "w") as f:
            f.write("".join(conf))
        self.kind = out
        self.proc = None
        self.sock = None

    def start(self):
        pid = os.path.join(self.dir, "rsyslog.pid")
        if os.path.exists(pid):
            os.unlink(pid)
        self.proc = subprocess.Popen([fr.RSYSLOGD, "-n", "-f", self.conf, "-i", pid],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "stderr"), "a"),
                                     preexec_fn=fr.die_with_parent)

        def listening():
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=0.5)
                return True
            except OSError:
                return False
        fr.wait_until(listening, "the forwarding rsyslogd to listen")

    def send(self, n):
        self.sock.sendall(b"<14>app: c0 n%d\n" % n)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.sock.close()

    def stop(self):
        self.sock.close()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)


def one_run(name, qelm, seconds, rate):
    base = tempfile.mkdtemp(prefix="qelm-outage-")
    try:
        kind = "relp" if name.endswith("relp") else "tcp"
        central = fr.Rsyslog(base, kind)
        central.start()
        if name.startswith("qelm"):
            fwd = QelmForwarder(qelm, base, kind, central.port)
        else:
            fwd = RsyslogForwarder(base, kind, central.port)
        fwd.start()
        paced(fwd.send, 0, 100, rate)
        fr.wait_until(lambda: len(stored(central)[0]) >= 100, "%s: the first records" % name)
        central.stop()
        total = 100 + int(seconds * rate)
        paced(fwd.send, 100, total - 100, rate)
        fwd.kill()
        fwd.start()
        central.start()
        # Done once nothing new arrives for 5 s (rsyslog retries every second).
        last, since = -1, time.monotonic()
        while time.monotonic() - since < 5 and last < total:
            now = len(stored(central)[0])
            if now != last:
                last, since = now, time.monotonic()
            time.sleep(0.2)
        seen, repeats = stored(central)
        fwd.stop()
        central.stop()
        return total - len(seen & set(range(total))), repeats
    finally:
        shutil.rmtree(base, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qelm", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--rate", type=int, default=2000)
    ap.add_argument("--only", default="qelm-tcp,rsyslog-omfwd,qelm-relp,rsyslog-omrelp")
    args = ap.parse_args()
    if not fr.RSYSLOGD:
        print("rsyslogd is not installed")
        return 1
    names = args.only.split(",")
    results = {n: [] for n in names}
    # Interleaved, so that the machine's load falls on every forwarder alike.
    for _ in range(args.runs):
        for n in names:
            results[n].append(one_run(n, os.path.abspath(args.qelm), args.seconds, args.rate))
            print("%s: lost %d, repeated %d" % ((n,) + results[n][-1]), file=sys.stderr)
    sent = 100 + int(args.seconds * args.rate)
    print("Receiver away %g s at %d records/s, then kill -9 of the forwarder; %d sent, %d runs.\n"
          % (args.seconds, args.rate, sent, args.runs))
    print("| forwarder | lost, each run | lost, median | repeated, median | ratio to rsyslog (same transport) |")
    print("|---|---|---|---|---|")
    med = {n: statistics.median(l for l, _ in results[n]) for n in names}
    for n in names:
        ref = {"qelm-tcp": "rsyslog-omfwd", "qelm-relp": "rsyslog-omrelp"}.get(n)
        ratio = "%.3f" % (med[n] / med[ref]) if ref in med and med[ref] else "-"
        print("| %s | %s | %g | %g | %s |" % (
            n, ", ".join(str(l) for l, _ in results[n]), med[n],
            statistics.median(r for _, r in results[n]), ratio))
    return 0


if __name__ == "__main__":
    sys.exit(main())
