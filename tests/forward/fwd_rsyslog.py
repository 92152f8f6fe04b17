#!/usr/bin/env python3
"""Forwarding to a real receiver: Debian's rsyslog, started here.

    fwd_rsyslog.py CASE --qelm PATH

Each case makes its own directory with a private rsyslogd (foreground, on
127.0.0.1, its own config, port, pid file and output file; imtcp, imudp,
imrelp or imtcp over TLS), starts the real
logger headless with --forward, writes records into the logger's pipe as
clients do (SOCK_SEQPACKET, the wire of docs/wire.md), and parses back what
rsyslog stored.  XDG_STATE_HOME is the case's own, so spools stay there.

Cases:
  tcp_many_clients       10,000 numbered records from 8 clients: each once, in
                         order per client, every header field and the SD right
  tcp_line_framing       framing=lf: line ends inside a record arrive escaped
  levels_as_severity     a level word or syslog priority at the start of a
                         text is the message's severity; info without one
  odd_bytes              CR LF inside, bytes after the text's zero byte,
                         non-UTF-8 bytes; and records that are no records
  tls_checked            TLS with a CA and certificate made here by openssl;
                         a certificate for another name is refused and
                         nothing goes in plain text
  tls_client_certificate a receiver that asks for a client certificate: the
                         URL's cert= and key= are shown, and without them
                         nothing arrives and the records wait in the spool
  relp_receiver_killed   kill -9 of the receiver mid-stream, then a restart:
                         every record arrives
  tcp_receiver_stopped   the receiver away for a while: the spool fills, then
                         drains in order when it is back
  spool_across_restart   the logger exits while the receiver is away; the
                         next start sends the spool first
  drops_counted          both bounds tiny: the oldest are dropped, the count
                         arrives as a message of its own
  refused_at_start       bad URLs, options and files: one line, exit 2
  tcp_to_a_tls_port      tcp:// to a port that speaks TLS: the receiver reads
                         and closes; nothing counts as sent, all is spooled
  killed_while_away      the receiver away, then kill -9 of the logger (tcp
                         and relp): all but the last moments are in the spool
  status_line_at_80_columns
                         the real logger under tmux in 80 columns, its
                         receiver away: the status line begins with the
                         outage, and the message area has its line
  second_copy            a second logger forwarding to the same receiver ends
                         as a second copy does (exit 0, no word), and the
                         first one's spool is left to it
  syslog_relay           syslog messages taken with --syslog and passed on
                         over tcp, tls and relp, through the spool and not:
                         each keeps its own header, field by field
  udp_to_imudp           udp:// to rsyslog's imudp: records and relayed
                         messages field by field, a long one cut at 2,048
                         bytes and at max=480
  udp_refused            udp:// to a closed port: refusals counted, about
                         one a message, and a receiver that comes gets what
                         follows
  loops_refused_at_start a forwarding URL that leads back into the logger's
                         own syslog input: one line, exit 2

Exit status 0 passes, 1 fails, 77 skips (no rsyslogd).
"""

import argparse
import contextlib
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from qelm_tmux import SKIP, Failure, check, run_in_private_dir, wait_until  # noqa: E402

DEADLINE = 60.0
HOST = socket.gethostname()
# Debian puts it in /usr/sbin, which a user's PATH may lack.
RSYSLOGD = shutil.which("rsyslogd") or shutil.which("rsyslogd", path="/usr/sbin:/sbin")


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# One stored message per line: the fields apart, the message last.
TEMPLATE = ('template(name="fields" type="string" string="%PRI%|%TIMESTAMP:::date-rfc3339%|'
            '%HOSTNAME%|%APP-NAME%|%PROCID%|%MSGID%|%STRUCTURED-DATA%|%msg%\\n")\n')


def die_with_parent():
    # A case killed by its time limit takes its receiver with it.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Rsyslog:
    """A private rsyslogd: kind tcp, tls, relp or udp; port fixed across restarts."""

    def __init__(self, base, kind, certs=None, auth="anon"):
        self.dir = os.path.join(base, "rsyslog")
        os.makedirs(self.dir, exist_ok=True)
        self.kind = kind
        self.out = os.path.join(self.dir, "out.log")
        self.pidfile = os.path.join(self.dir, "rsyslog.pid")
        self.port = free_port(socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
        self.proc = None
        conf = ['global(workDirectory="%s" maxMessageSize="64k"' % self.dir]
        if kind == "tls":
            conf[0] += (' defaultNetstreamDriverCAFile="%s" defaultNetstreamDriverCertFile="%s"'
                        ' defaultNetstreamDriverKeyFile="%s"' % certs)
        conf[0] += ")\n"
        # Every message is written before it is answered: a kill -9 then
        # loses only what was never answered.
        conf.append('main_queue(queue.type="direct")\n')
        if kind == "udp":
            conf.append('module(load="imudp")\n')
            conf.append('input(type="imudp" address="127.0.0.1" port="%d")\n' % self.port)
        elif kind == "relp":
            conf.append('module(load="imrelp")\n')
            conf.append('input(type="imrelp" address="127.0.0.1" port="%d")\n' % self.port)
        elif kind == "tls":
            conf.append('module(load="imtcp" streamDriver.name="ossl" streamDriver.mode="1" '
                        'streamDriver.authMode="%s")\n' % auth)
            conf.append('input(type="imtcp" address="127.0.0.1" port="%d")\n' % self.port)
        else:
            conf.append('module(load="imtcp")\n')
            conf.append('input(type="imtcp" address="127.0.0.1" port="%d")\n' % self.port)
        conf.append(TEMPLATE)
        conf.append('action(type="omfile" file="%s" template="fields" asyncWriting="off" '
                    'flushOnTXEnd="on" ioBufferSize="4k")\n' % self.out)
        self.conf = os.path.join(self.dir, "rsyslog.conf")
        with open(self.conf, "w") as f:
            f.write("".join(conf))

    def start(self):
        if os.path.exists(self.pidfile):
            os.unlink(self.pidfile)
        self.proc = subprocess.Popen([RSYSLOGD, "-n", "-f", self.conf, "-i", self.pidfile],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "stderr"), "a"),
                                     preexec_fn=die_with_parent)

        def listening():
            if self.kind == "udp":
                # Nothing to connect to: a probe datagram until one is stored.
                check(self.proc.poll() is None, "rsyslogd ended: %s" % self.stderr())
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.sendto(b"<14>1 - - probe - - - probe", ("127.0.0.1", self.port))
                return any(b"|probe|" in l for l in self.lines())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                check(self.proc.poll() is None, "rsyslogd ended: %s" % self.stderr())
                return False
        # A probe connection is harmless: it sends nothing.
        wait_until(listening, "rsyslogd to listen on %d" % self.port)

    def stderr(self):
        with open(os.path.join(self.dir, "stderr"), errors="replace") as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def lines(self):
        try:
            with open(self.out, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        return [l for l in data.split(b"\n") if l]

    def records(self):
        """Stored lines as field lists: pri ts host app procid msgid sd msg
        (a udp receiver's readiness probes left out)."""
        return [r for r in (l.split(b"|", 7) for l in self.lines()) if len(r) < 4 or r[3] != b"probe"]


def spool_entries(data):
    """Entries of one spool file: the runs its newer header slot names, each
    entry a mark, a length and a CRC-32C, then the message (the CRC is left
    to the logger's own tests: a torn last entry is all it could catch here)."""
    best = None
    for at in (0, 2048):
        h = data[at:at + 2048]
        if len(h) < 40 or h[:8] != b"QELMSPL2":
            continue
        body = int.from_bytes(h[8:12], "little")
        seq = int.from_bytes(h[16:24], "little")
        if 24 <= body <= 2048 - 16 and (best is None or seq > best[0]):
            opened = int.from_bytes(h[24:32], "little")
            closed = int.from_bytes(h[32:36], "little")
            runs = [(int.from_bytes(h[40 + 16 * i:48 + 16 * i], "little"),
                     int.from_bytes(h[48 + 16 * i:56 + 16 * i], "little")) for i in range(closed)]
            best = (seq, runs + [(opened, len(data))])
    count = 0
    for begin, end in best[1] if best else []:
        pos = begin
        while pos + 12 <= end and data[pos:pos + 4] == b"\xe5qe\xd1":
            n = int.from_bytes(data[pos + 4:pos + 8], "little")
            if pos + 12 + n > end:
                break
            pos += 12 + n
            count += 1
    return count


class Logger:
    def __init__(self, qelm, base, urls, extra_env=None, args=()):
        self.rt = os.path.join(base, "rt")
        os.makedirs(self.rt, mode=0o700, exist_ok=True)
        self.state = os.path.join(base, "state")
        env = {k: v for k, v in os.environ.items()
               if k not in ("QELM_LISTEN", "QELM_PORT", "QELM_FORWARD")}
        env.update({"QELM_HEADLESS": "1", "QELM_RUNTIME_DIR": self.rt,
                    "XDG_STATE_HOME": self.state})
        env.update(extra_env or {})
        self.env = env
        self.qelm = qelm
        argv = [qelm] + list(args)
        for u in urls:
            argv += ["--forward", u]
        self.proc = subprocess.Popen(argv, cwd=base, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     preexec_fn=die_with_parent)
        self.pipe = os.path.join(self.rt, "PIPE", "QELM", "SERVER", "LOGGER")
        wait_until(lambda: os.path.exists(self.pipe) or self.proc.poll() is not None,
                   "the logger's pipe")
        if self.proc.poll() is not None:
            raise Failure("the logger ended (%d): %r" % (self.proc.returncode,
                                                         self.proc.stderr.read()))

    def client(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.connect(self.pipe)
        s.settimeout(5)
        check(s.recv(1) == b"\x01", "the logger did not take the client")
        return s

    def status(self):
        """What qelm --status says of this logger."""
        p = subprocess.run([self.qelm, "--status"], env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=DEADLINE)
        return p.stdout.decode(errors="replace")

    def stop(self):
        """SIGTERM, as a session manager ends it; returns (exit code, seconds)."""
        t0 = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("the logger did not end on SIGTERM")
        return code, time.monotonic() - t0

    def spooled_numbers(self):
        """The numbers of the "cC nN" texts in the spool files."""
        d = os.path.join(self.state, "qelm")
        found = set()
        for name in os.listdir(d) if os.path.isdir(d) else []:
            if os.path.isdir(os.path.join(d, name)):
                continue  # the history's folder
            with open(os.path.join(d, name), "rb") as f:
                found |= {int(m) for m in re.findall(rb"\] c\d+ n(\d+)", f.read())}
        return found

    def spool_count(self):
        """Entries in the spool files (their layout: docs/forwarding.md)."""
        d = os.path.join(self.state, "qelm")
        total = 0
        for name in os.listdir(d) if os.path.isdir(d) else []:
            if os.path.isdir(os.path.join(d, name)):
                continue  # the history's folder
            with open(os.path.join(d, name), "rb") as f:
                total += spool_entries(f.read())
        return total


@contextlib.contextmanager
def running(qelm, base, kind, query=""):
    """A receiver of kind started, and the logger forwarding to it; both
    stopped at the end, the logger's exit code left in lg.code."""
    rs = Rsyslog(base, kind)
    rs.start()
    scheme = "relp" if kind == "relp" else "tcp"
    lg = Logger(qelm, base, ["%s://127.0.0.1:%d%s" % (scheme, rs.port, query)])
    try:
        yield rs, lg
    finally:
        lg.code, _ = lg.stop()
        rs.stop()


def record(user, pid, tid, text):
    return user + b"\0" + pid.to_bytes(2, "little") + tid.to_bytes(2, "little") + text + b"\0"


SD_RE = re.compile(rb'^\[qelm@32473 user="((?:[^"\\\]]|\\.)*)" tid="(\d+)" slot="(\d+)"\]$')
TS_RE = re.compile(rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d$")


def numbered(recs, pattern=rb"^c(\d+) n(\d+)$"):
    """(client, n) of every stored record whose text matches pattern."""
    out = []
    rx = re.compile(pattern)
    for r in recs:
        m = rx.match(r[7]) if len(r) == 8 else None
        if m:
            out.append((int(m.group(1)), int(m.group(2))))
    return out


def send_numbered(logger, clients, per_client, start=0, pace=None):
    """Each client c sends records "cC nN" for N in start..start+per_client-1,
    interleaved; pace() is called between rounds."""
    socks = [logger.client() for _ in range(clients)]
    for n in range(start, start + per_client):
        for c, s in enumerate(socks):
            s.send(record(b"user%d" % c, 1000 + c, 7 + c, b"c%d n%d" % (c, n)))
        if pace:
            pace(n)
    for s in socks:
        s.close()


def check_once_in_order(got, clients, numbers, what):
    """Every (client, n) for n in numbers is there once, in order per client."""
    for c in range(clients):
        seq = [n for (cc, n) in got if cc == c]
        check(seq == list(numbers), "%s: client %d: %d stored, first differences %s" % (
            what, c, len(seq), [(i, a) for i, a in enumerate(seq) if i >= len(numbers) or
                                a != numbers[i]][:5]))


def check_at_least_once_in_order(got, clients, numbers, what):
    """Every (client, n) is there; repeats only as a resent run (n never
    goes back except to resend) — RELP's own recovery."""
    for c in range(clients):
        seq = [n for (cc, n) in got if cc == c]
        missing = set(numbers) - set(seq)
        check(not missing, "%s: client %d lost %d records, e.g. %s" % (
            what, c, len(missing), sorted(missing)[:5]))
        # Without the repeats the order is the order sent.
        seen, firsts = set(), []
        for n in seq:
            if n not in seen:
                seen.add(n)
                firsts.append(n)
        check(firsts == list(numbers), "%s: client %d out of order" % (what, c))
    return len(got) - clients * len(numbers)


def logger_spool_empty(logger):
    return logger.spool_count() == 0


# ---- cases -----------------------------------------------------------------

def case_tcp_many_clients(qelm, base):
    t0 = time.time()
    with running(qelm, base, "tcp", "?facility=local3") as (rs, lg):
        send_numbered(lg, 8, 1250)
        wait_until(lambda: len(rs.lines()) >= 10000, "10,000 records at rsyslog")
        time.sleep(0.3)  # nothing more may come
        recs = rs.records()
        t1 = time.time()
        check(len(recs) == 10000, "%d lines stored" % len(recs))
        check_once_in_order(numbered(recs), 8, range(1250), "tcp")
        slots = {}
        for r in recs:
            pri, ts, host, app, procid, msgid, sd, msg = r
            c = int(msg.split(b" ")[0][1:])
            check(pri == b"%d" % (19 * 8 + 6), "PRI %r" % pri)
            check(TS_RE.match(ts), "timestamp %r" % ts)
            check(host == HOST.encode(), "hostname %r" % host)
            check(app == b"user%d" % c, "APP-NAME %r for client %d" % (app, c))
            check(procid == b"%d" % (1000 + c), "PROCID %r" % procid)
            check(msgid == b"-", "MSGID %r" % msgid)
            m = SD_RE.match(sd)
            check(m, "SD %r" % sd)
            check(m.group(1) == b"user%d" % c and m.group(2) == b"%d" % (7 + c), "SD %r" % sd)
            slots.setdefault(c, set()).add(int(m.group(3)))
        # Arrival times, in the range of the run (the stored time is ours).
        first = time.mktime(time.strptime(recs[0][1][:19].decode(), "%Y-%m-%dT%H:%M:%S"))
        check(t0 - 2 - 86400 <= first <= t1 + 86400, "time stamp far off: %r" % recs[0][1])
        check(all(len(s) == 1 for s in slots.values()) and
              len({next(iter(s)) for s in slots.values()}) == 8,
              "each client has one slot of its own: %s" % slots)
    check(lg.code == 0, "exit code %d" % lg.code)


def case_tcp_line_framing(qelm, base):
    with running(qelm, base, "tcp", "?framing=lf") as (rs, lg):
        s = lg.client()
        s.send(record(b"lf", 5, 6, b"one\r\ntwo\nthree"))
        s.send(record(b"lf", 5, 6, b"after"))
        s.close()
        wait_until(lambda: len(rs.lines()) >= 2, "two records")
        time.sleep(0.3)
        recs = rs.records()
        check([r[7] for r in recs] == [b"one#015#012two#012three", b"after"],
              "stored %r" % [r[7] for r in recs])


def case_levels_as_severity(qelm, base):
    with running(qelm, base, "tcp") as (rs, lg):
        s = lg.client()
        texts = [b"ERROR: disk full", b"2027-01-03 20:34:46,123 WARNING low", b"<2>gone",
                 b"[debug] x=1", b"plain", b"ERRORS: none"]
        for t in texts:
            s.send(record(b"lv", 1, 2, t))
        s.close()
        wait_until(lambda: len(rs.lines()) >= len(texts), "every record")
        recs = rs.records()
        got = [(r[7], int(r[0]) % 8) for r in recs]
        check(got == list(zip(texts, [3, 4, 2, 7, 6, 6])), "stored %r" % got)
        check(len(set(int(r[0]) // 8 for r in recs)) == 1, "the facility changed: %r" % [r[0] for r in recs])


def case_odd_bytes(qelm, base):
    with running(qelm, base, "tcp") as (rs, lg):
        s = lg.client()
        # CR LF inside, a closing CR LF, and bytes after the text's zero byte.
        s.send(record(b"odd", 1, 2, b"first\r\nsecond\r\n") + b"\0\0tail")
        # Bytes that are no UTF-8, in the text and in the name.
        s.send(record(b"n\xe9\x81", 1, 2, b"caf\xe9 \x81\xfe\xff end"))
        # A user name with a space, quotes and brackets; an empty name.
        s.send(record(b'a b"c]\\', 1, 2, b"quoted"))
        s.send(record(b"", 3, 4, b"nameless"))
        # No records: no end of the name, and cut identity bytes.
        s.send(b"no zero byte at all")
        s.send(b"abc\0\x01\x02")
        s.send(record(b"odd", 1, 2, b"last"))
        s.close()
        wait_until(lambda: len(rs.lines()) >= 5, "five records")
        time.sleep(0.5)
        recs = rs.records()
        msgs = [r[7] for r in recs]
        check(msgs == [b"first#015#012second", b"caf\xe9 \x81\xfe\xff end", b"quoted",
                       b"nameless", b"last"], "stored %r" % msgs)
        check(recs[1][3] == b"n__" and SD_RE.match(recs[1][6]).group(1) == b"n\xe9\x81",
              "non-ASCII name: %r %r" % (recs[1][3], recs[1][6]))
        check(recs[2][3] == b'a_b"c]\\' and
              SD_RE.match(recs[2][6]).group(1) == b'a b\\"c\\]\\\\',
              "escaped name: %r %r" % (recs[2][3], recs[2][6]))
        check(recs[3][3] == b"-" and recs[3][4] == b"3", "empty name: %r" % recs[3])


def make_certs(d):
    """The TLS tests' certificates (tests/common/make_test_certs.sh): the
    CA, then (CA, certificate, key) of a receiver named localhost and
    127.0.0.1, and of one named other.example."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common",
                          "make_test_certs.sh")
    subprocess.run(["sh", script, d], check=True, capture_output=True)
    ca = os.path.join(d, "ca.pem")
    return tuple((ca, os.path.join(d, n + ".pem"), os.path.join(d, n + ".key"))
                 for n in ("receiver", "elsewhere"))


def check_refused(rs, lg, what, count=20, refused=None):
    """count records for a receiver that refuses the logger's session: none
    arrives, in plain text or otherwise, and all wait in the spool.  Both
    are stopped.  refused: a condition that shows the refusal (else a
    moment's wait)."""
    try:
        send_numbered(lg, 1, count)
        if refused:
            wait_until(refused, "%s to refuse" % what)
        else:
            time.sleep(1.5)
        check(rs.lines() == [], "%s got %r" % (what, rs.lines()[:3]))
    finally:
        code, _ = lg.stop()
        rs.stop()
    check(code == 0, "exit code %d" % code)
    check(lg.spool_count() == count, "%d records spooled, not %d" % (lg.spool_count(), count))


def case_tls_checked(qelm, base):
    certs = os.path.join(base, "certs")
    os.mkdir(certs)
    good, other = make_certs(certs)
    ca = good[0]

    # The receiver's certificate names localhost and 127.0.0.1: accepted
    # under either name (each URL with a facility of its own).
    rs = Rsyslog(os.path.join(base, "good"), "tls", good)
    rs.start()
    lg = Logger(qelm, os.path.join(base, "good"),
                ["tls://localhost:%d?ca=%s&facility=local1" % (rs.port, ca),
                 "tls://127.0.0.1:%d?ca=%s&facility=local2" % (rs.port, ca)])
    try:
        send_numbered(lg, 2, 50)
        wait_until(lambda: len(rs.lines()) >= 200, "200 records over TLS")
        for facility in (17, 18):
            check_once_in_order(numbered([r for r in rs.records() if r[0] == b"%d" % (facility * 8 + 6)]),
                                2, range(50), "tls, facility %d" % facility)
    finally:
        lg.stop()
        rs.stop()

    # Another name: the handshake is refused, nothing arrives, in plain text
    # or otherwise, and the records wait in the spool.
    bad = os.path.join(base, "bad")
    rs = Rsyslog(bad, "tls", other)
    rs.start()
    lg = Logger(qelm, bad, ["tls://localhost:%d?ca=%s" % (rs.port, ca)])
    check_refused(rs, lg, "a refused receiver")


def case_tls_client_certificate(qelm, base):
    certs = os.path.join(base, "certs")
    os.mkdir(certs)
    good, _ = make_certs(certs)
    ca = good[0]
    mine = "&cert=%s&key=%s" % (os.path.join(certs, "client.pem"), os.path.join(certs, "client.key"))

    def started(name, query):
        rs = Rsyslog(os.path.join(base, name), "tls", good, auth="x509/certvalid")
        rs.start()
        return rs, Logger(qelm, os.path.join(base, name),
                          ["tls://localhost:%d?ca=%s%s&retry=300" % (rs.port, ca, query)])

    rs, lg = started("shown", mine)
    try:
        send_numbered(lg, 1, 20)
        wait_until(lambda: len(rs.lines()) >= 20, "20 records with a client certificate")
        check_once_in_order(numbered(rs.records()), 1, range(20), "client certificate")
    finally:
        lg.stop()
        rs.stop()
    # Without one: under TLS 1.3 the refusal comes after the handshake, and
    # the first batch must not go into the ended session as sent.
    rs, lg = started("none", "")
    check_refused(rs, lg, "a receiver that wants a certificate")


def case_relp_receiver_killed(qelm, base):
    per = 1500
    with running(qelm, base, "relp", "?retry=500") as (rs, lg):
        def pace(n):
            if n == per // 3:
                # Mid-stream: the receiver dies without a word, then returns.
                wait_until(lambda: len(rs.lines()) > 0, "records before the kill")
                rs.stop(signal.SIGKILL)
            elif n == per // 2:
                rs.start()
            if n % 50 == 0:
                time.sleep(0.02)
        send_numbered(lg, 4, per, pace=pace)
        wait_until(lambda: len(set(numbered(rs.records()))) >= 4 * per,
                   "every record after the restart", timeout=30)
        extra = check_at_least_once_in_order(numbered(rs.records()), 4, range(per), "relp")
        print("relp: %d records stored twice (resent after the kill)" % extra)


def case_tcp_receiver_stopped(qelm, base):
    with running(qelm, base, "tcp", "?memory=4k&retry=500") as (rs, lg):
        send_numbered(lg, 2, 10)
        wait_until(lambda: len(rs.lines()) >= 20, "the first records")
        rs.stop()
        time.sleep(0.3)
        # The receiver is away for about 3 s: 2,000 records arrive meanwhile.
        t0 = time.monotonic()
        send_numbered(lg, 2, 1000, start=10)
        wait_until(lambda: lg.spool_count() > 1000, "the spool to fill")
        time.sleep(max(0.0, 3.0 - (time.monotonic() - t0)))
        rs.start()
        wait_until(lambda: len(set(numbered(rs.records()))) >= 2020, "the spool to drain")
        time.sleep(0.3)
        # The stop came within moments of the first records: over tcp those
        # count as delivered only once the connection stayed up past them,
        # so they may go again after the outage, and only they.
        got = numbered(rs.records())
        extra = check_at_least_once_in_order(got, 2, range(1010), "after the outage")
        again = [n for (c, n) in got[20:] if n < 10]
        check(extra == len(again), "repeated beyond the first records: %d extra" % extra)
        wait_until(lambda: logger_spool_empty(lg), "an empty spool")


def case_spool_across_restart(qelm, base):
    rs = Rsyslog(base, "tcp")
    url = "tcp://127.0.0.1:%d?retry=500" % rs.port
    lg = Logger(qelm, base, [url])
    try:
        send_numbered(lg, 3, 100)
        time.sleep(0.3)
    finally:
        code, secs = lg.stop()
    check(code == 0, "exit code %d" % code)
    # The exit waits about 2 s for a receiver that is not there, then spools.
    check(secs < 6, "the exit took %.1f s" % secs)
    check(lg.spool_count() == 300, "%d spooled, not 300" % lg.spool_count())
    rs.start()
    lg = Logger(qelm, base, [url])
    try:
        send_numbered(lg, 3, 100, start=100)
        wait_until(lambda: len(rs.lines()) >= 600, "the spool and the new records")
        time.sleep(0.3)
        check_once_in_order(numbered(rs.records()), 3, range(200), "across the restart")
    finally:
        lg.stop()
        rs.stop()


def case_drops_counted(qelm, base):
    rs = Rsyslog(base, "tcp")
    lg = Logger(qelm, base, ["tcp://127.0.0.1:%d?memory=1k&spool=4k&retry=300" % rs.port])
    try:
        s = lg.client()
        for n in range(300):
            s.send(record(b"d", 9, 9, b"c0 n%d" % n))
        s.close()
        time.sleep(0.5)
        rs.start()
        wait_until(lambda: any(r[3] == b"qelm" for r in rs.records()), "the drop count")
        time.sleep(0.5)
    finally:
        lg.stop()
        rs.stop()
    recs = rs.records()
    notes = [r for r in recs if r[3] == b"qelm"]
    check(len(notes) == 1, "%d drop notices" % len(notes))
    m = re.match(rb'^\[qelm@32473 dropped="(\d+)"\]$', notes[0][6])
    check(m, "notice SD %r" % notes[0][6])
    dropped = int(m.group(1))
    got = [n for (_, n) in numbered(recs)]
    # The oldest went; the newest are there, in order, and the count is exact.
    check(dropped > 0 and got == list(range(dropped, 300)),
          "dropped %d, stored %d from %s" % (dropped, len(got), got[:3]))
    check(notes[0][0] == b"%d" % (1 * 8 + 4), "notice PRI %r" % notes[0][0])


def case_refused_at_start(qelm, base):
    ca = os.path.join(base, "unreadable.pem")
    cases = [
        (["--forward", "bogus://127.0.0.1:514"], None, "tcp://, tls://, relp:// or udp://"),
        (["--forward", "udp://127.0.0.1:514?spool=1M"], None, "no spool"),
        (["--forward", "udp://127.0.0.1:514?max=100"], None, "max must be 480 to 65507"),
        (["--forward", "tcp://127.0.0.1"], None, "PORT"),
        (["--forward", "tcp://127.0.0.1:0"], None, "port"),
        (["--forward", "tcp://127.0.0.1:99999"], None, "port"),
        (["--forward", "tcp://127.0.0.1:5140?colour=red"], None, "unknown option"),
        (["--forward", "tcp://127.0.0.1:5140?framing=crlf"], None, "framing"),
        (["--forward", "relp://127.0.0.1:5140?framing=lf"], None, "unknown option"),
        (["--forward", "tls://localhost:6514?ca=" + ca], None, "cannot be read"),
        (["--forward", "tls://localhost:6514?cert=" + ca], None, "together"),
        (["--forward", "tcp://127.0.0.1:5140?facility=nosuch"], None, "facility"),
        (["--forward", "tcp://127.0.0.1:5140?spool=lots"], None, "spool"),
        (["--forward"], None, "needs a URL"),
        ([], "tcp://127.0.0.1:5140 bogus://x", "bogus://x"),
    ]
    for args, env_value, reason in cases:
        env = dict(os.environ, QELM_HEADLESS="1", QELM_RUNTIME_DIR=os.path.join(base, "rt"),
                   XDG_STATE_HOME=os.path.join(base, "state"))
        env.pop("QELM_FORWARD", None)
        if env_value:
            env["QELM_FORWARD"] = env_value
        os.makedirs(env["QELM_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        p = subprocess.run([qelm] + args, env=env, cwd=base, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=DEADLINE)
        err = p.stderr.decode(errors="replace")
        what = " ".join(args) or "QELM_FORWARD=" + env_value
        check(p.returncode == 2, "%s: exit code %d" % (what, p.returncode))
        check(err.count("\n") == 1 and reason in err, "%s: stderr %r" % (what, err))
        check(not os.path.exists(os.path.join(env["QELM_RUNTIME_DIR"], "PIPE")),
              "%s: the logger started serving" % what)


def case_tcp_to_a_tls_port(qelm, base):
    certs = os.path.join(base, "certs")
    os.mkdir(certs)
    good, _ = make_certs(certs)
    rs = Rsyslog(base, "tls", good)
    rs.start()
    lg = Logger(qelm, base, ["tcp://127.0.0.1:%d?retry=300" % rs.port])
    # The receiver reads the plain text as a handshake, fails it and
    # closes: again and again, backed off, the records back in the spool
    # between the attempts (and all of them handled before the stop, which
    # drops what the logger has not yet read).
    check_refused(rs, lg, "a TLS port given plain text", 1000,
                  lambda: ("wrong version" in rs.stderr() or rs.stderr().count("error") >= 2)
                  and lg.spool_count() == 1000)


def case_killed_while_away(qelm, base):
    for kind in ("tcp", "relp"):
        d = os.path.join(base, kind)
        rs = Rsyslog(d, kind)
        rs.start()
        lg = Logger(qelm, d, ["%s://127.0.0.1:%d?retry=300" % (kind, rs.port)])
        try:
            send_numbered(lg, 1, 100)
            wait_until(lambda: len(rs.lines()) >= 100, "%s: the first records" % kind)
            rs.stop()
            # 2,000 records over about a second, then the kill at once.
            s = lg.client()
            for n in range(100, 2100):
                s.send(record(b"user0", 1000, 7, b"c0 n%d" % n))
                if n % 100 == 0:
                    time.sleep(0.05)
            s.close()
            # The kill while the last records still come in: once the spool
            # has those up to 1,900 (memory would hold them all: 8M), so
            # that what the logger had not even read is not counted.
            wait_until(lambda: max(lg.spooled_numbers() or {0}) >= 1900,
                       "%s: the records to reach the spool while the receiver is away" % kind)
            lg.proc.send_signal(signal.SIGKILL)
            lg.proc.wait()
        finally:
            if lg.proc.poll() is None:
                lg.proc.kill()
            rs.stop()
        # The spool's texts, whatever its layout: the first 100 may be there
        # too (sent again, as the outage began moments after them).
        spooled = len(lg.spooled_numbers() & set(range(100, 2100)))
        lost = 2000 - spooled
        print("%s: %d of 2000 records spooled at the kill" % (kind, spooled))
        # At most the last ~100 ms (200 records) and the spill being written;
        # memory's default 8M alone would hold all 2,000.
        check(0 <= lost <= 600, "%s: %d records lost at the kill" % (kind, lost))


def case_status_line_at_80_columns(qelm, base):
    import view_e2e  # noqa: E402 (tests/e2e: the frame's helpers)
    from qelm_tmux import Session  # noqa: E402
    s = Session(qelm, None, cols=80, rows=24)
    try:
        url = "tcp://127.0.0.1:%d?retry=300" % free_port()
        w = view_e2e.started(s, ["--forward", url])
        view_e2e.maximize(s, w)
        s.wait_until(lambda: "fwd: down" in s.screen(w) and "is down: " in s.screen(w),
                     "the outage on the status line and in the message area")
        line = [l for l in s.screen(w).splitlines() if "FOLLOW" in l]
        check(line and line[0].strip("║ ").startswith("fwd: down"),
              "the status line does not begin with the outage: %r" % line)
        s.end_with_f3(w)
    finally:
        s.close()


def case_second_copy(qelm, base):
    with running(qelm, base, "tcp") as (rs, lg):
        p = subprocess.run([qelm, "--forward", "tcp://127.0.0.1:%d" % rs.port], env=lg.env,
                           cwd=base, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=DEADLINE)
        check(p.returncode == 0 and p.stderr == b"",
              "second copy: exit %d, stderr %r" % (p.returncode, p.stderr))
        send_numbered(lg, 1, 10)
        wait_until(lambda: len(rs.lines()) >= 10, "the first logger still forwarding")


# ---- relaying syslog, and udp ----------------------------------------------

# Messages for the logger's syslog input, each with the fields rsyslog must
# store for it when the logger passes it on: pri ts host app procid msgid sd
# msg (None: not checked; a BSD stamp is in local time, of a year guessed).
RELAYED = [
    (b'<165>1 2026-12-25T10:30:34.123456+05:30 web1 nginx 812 ID47 [ex@32473 k="v\\]" n="1"][b@2] relay %d',
     [b"165", b"2026-12-25T10:30:34.123456+05:30", b"web1", b"nginx", b"812", b"ID47",
      b'[ex@32473 k="v\\]" n="1"][b@2]', b"relay %d"]),
    (b"<34>Dec 25 10:30:34 mybox su[77]: bsd %d",
     [b"34", None, b"mybox", b"su", b"77", b"-", b"-", b"bsd %d"]),
    (b"<13>1 2026-01-02T03:04:05Z h2 app - - - nil %d",
     [b"13", b"2026-01-02T03:04:05.000000+00:00", b"h2", b"app", b"-", b"-", b"-", b"nil %d"]),
]


def port_taken(port):
    """Whether a UDP port on 127.0.0.1 is bound (by the logger's input)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        try:
            u.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


def send_syslog(port, n):
    """Round n of RELAYED's messages, as datagrams to the logger's input."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        for msg, _ in RELAYED:
            u.sendto(msg.replace(b"%d", b"%d" % n), ("127.0.0.1", port))


def check_relayed(recs, rounds, what):
    """Each round's messages stored once with their own fields, in order."""
    relayed = [r for r in recs if len(r) == 8 and r[3] != HOST.encode() and r[3] in (b"nginx", b"su", b"app")]
    want = [[f.replace(b"%d", b"%d" % n) if f else f for f in fields]
            for n in rounds for _, fields in RELAYED]
    check(len(relayed) == len(want), "%s: %d relayed stored, %d sent: %r" % (
        what, len(relayed), len(want), relayed[:3]))
    for got, exp in zip(relayed, want):
        for name, g, e in zip(("PRI", "TIMESTAMP", "HOSTNAME", "APP-NAME", "PROCID", "MSGID", "SD", "MSG"),
                              got, exp):
            check(e is None or g == e, "%s: %s %r, sent %r (message %r)" % (what, name, g, e, got))
        if exp[1] is None:
            check(b"-12-25T10:30:34" in got[1], "%s: the BSD stamp %r" % (what, got[1]))


def case_syslog_relay(qelm, base):
    """Syslog messages in, over tcp, tls and relp out: each keeps its own
    header, those that waited in the spool (the receiver away) as those
    that did not; a client's record beside them goes as it always did."""
    certs = os.path.join(base, "certs")
    os.mkdir(certs)
    good, _ = make_certs(certs)
    for kind in ("tcp", "tls", "relp"):
        d = os.path.join(base, kind)
        rs = Rsyslog(d, kind, good if kind == "tls" else None)
        port = free_port(socket.SOCK_DGRAM)
        query = "?retry=300" + ("&ca=" + good[0] if kind == "tls" else "")
        lg = Logger(qelm, d, ["%s://127.0.0.1:%d%s" % (kind, rs.port, query)],
                    args=["--syslog", "udp://127.0.0.1:%d" % port])
        try:
            wait_until(lambda: port_taken(port), "the syslog input")
            for n in range(5):
                send_syslog(port, n)
            wait_until(lambda: lg.spool_count() == 15, "%s: 15 relayed messages in the spool" % kind)
            rs.start()
            wait_until(lambda: len(rs.records()) >= 15, "%s: the spool sent" % kind)
            for n in range(5, 10):
                send_syslog(port, n)
            s = lg.client()
            s.send(record(b"pipe", 4660, 2, b"a client's record"))
            s.close()
            wait_until(lambda: len(rs.records()) >= 31, "%s: every message at rsyslog" % kind)
        finally:
            lg.stop()
            rs.stop()
        recs = rs.records()
        check_relayed(recs, range(10), kind)
        pipe = [r for r in recs if r[7] == b"a client's record"]
        check(len(pipe) == 1 and pipe[0][2] == HOST.encode() and pipe[0][3] == b"pipe" and
              pipe[0][4] == b"4660" and SD_RE.match(pipe[0][6]), "%s: the client's record: %r" % (kind, pipe))


def udp_header(r):
    """The bytes before MSG of a stored message, as the logger wrote them."""
    return b"<%s>1 %s %s %s %s %s %s " % tuple(r[:7])


def case_udp_to_imudp(qelm, base):
    """udp:// to rsyslog's imudp: a client's record and relayed syslog field
    by field; a message longer than max= cut at max= bytes, 2,048 unless
    said otherwise."""
    for max_bytes in (None, 480):
        d = os.path.join(base, "max%s" % max_bytes)
        rs = Rsyslog(d, "udp")
        rs.start()
        port = free_port(socket.SOCK_DGRAM)
        query = "?max=%d" % max_bytes if max_bytes else ""
        lg = Logger(qelm, d, ["udp://127.0.0.1:%d%s" % (rs.port, query)],
                    args=["--syslog", "udp://127.0.0.1:%d" % port])
        try:
            s = lg.client()
            for n in range(20):
                s.send(record(b"udp", 77, 3, b"c0 n%d" % n))
            s.send(record(b"big", 78, 4, b"B" * 3000))
            s.close()
            wait_until(lambda: len(rs.records()) >= 21, "the client's records at rsyslog")
            wait_until(lambda: port_taken(port), "the syslog input")
            send_syslog(port, 0)
            wait_until(lambda: len(rs.records()) >= 24, "the relayed messages at rsyslog")
            status = lg.status()
        finally:
            lg.stop()
            rs.stop()
        recs = rs.records()
        what = "udp max=%s" % max_bytes
        check_once_in_order(numbered(recs), 1, range(20), what)
        for r in recs:
            if r[3] != b"udp":
                continue
            check(r[0] == b"14" and TS_RE.match(r[1]) and r[2] == HOST.encode() and r[4] == b"77" and
                  r[5] == b"-" and SD_RE.match(r[6]), "%s: fields %r" % (what, r))
        check_relayed(recs, [0], what)
        big = [r for r in recs if r[3] == b"big"]
        check(len(big) == 1, "%s: the long record: %r" % (what, big))
        total = len(udp_header(big[0])) + len(big[0][7])
        check(total == (max_bytes or 2048) and big[0][7] == b"B" * len(big[0][7]),
              "%s: the long record's datagram is %d bytes" % (what, total))
        check("send errors" not in status and "(up, 24 sent)" in status, "%s: %s" % (what, status))


def case_udp_refused(qelm, base):
    """udp:// to a port nobody listens on: the ICMP refusals are counted as
    send errors, at most two a message (no spinning on them), and once a
    receiver listens there it gets what comes next."""
    rs = Rsyslog(base, "udp")
    lg = Logger(qelm, base, ["udp://127.0.0.1:%d" % rs.port])
    try:
        s = lg.client()
        for n in range(50):
            s.send(record(b"user0", 1000, 7, b"c0 n%d" % n))
        def counts():
            st = lg.status()
            e = re.search(r"(\d+) send errors", st)
            sent = re.search(r"(\d+) sent\)", st)
            return int(e[1]) if e else 0, int(sent[1]) if sent else 0
        # The messages handled: each sent into the refusal, but for the rare
        # one whose second try met a refusal too (lost, counted).
        wait_until(lambda: counts()[0] > 0 and counts()[1] >= 48, "the 50 messages handled")
        errors, sent = counts()
        print("%d send errors, %d sent of 50 messages" % (errors, sent))
        check(errors <= 100 and sent <= 50, "%d send errors, %d sent of 50 messages" % (errors, sent))
        rs.start()
        n = 50

        def arrived():
            nonlocal n
            s.send(record(b"user0", 1000, 7, b"c0 n%d" % n))
            n += 1
            return any(r[7].startswith(b"c0 n") for r in rs.records())
        wait_until(arrived, "a record at the receiver once it listens")
        s.close()
    finally:
        lg.stop()
        rs.stop()


def case_loops_refused_at_start(qelm, base):
    """A forwarding URL that leads back into the logger's own syslog input:
    one line and exit 2 before anything starts; an input and a URL that
    only share a port number start."""
    tcp, udp = free_port(), free_port(socket.SOCK_DGRAM)
    env = dict(os.environ, QELM_HEADLESS="1", QELM_RUNTIME_DIR=os.path.join(base, "rt"),
               XDG_STATE_HOME=os.path.join(base, "state"))
    for k in ("QELM_FORWARD", "QELM_SYSLOG"):
        env.pop(k, None)
    os.makedirs(env["QELM_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    cases = [
        (["--syslog", "tcp://127.0.0.1:%d" % tcp, "--forward", "tcp://localhost:%d" % tcp], {}),
        (["--syslog", "tcp://%d" % tcp, "--forward", "relp://[::1]:%d" % tcp], {}),
        (["--syslog", "udp://127.0.0.1:%d" % udp], {"QELM_FORWARD": "udp://127.0.0.1:%d" % udp}),
        (["--forward", "tcp://127.0.0.3:%d" % tcp],
         {"QELM_SYSLOG": "udp://127.0.0.1:%d, tcp://0.0.0.0:%d" % (udp, tcp), "QELM_ALLOW": "127.0.0.0/8"}),
    ]
    for args, extra in cases:
        p = subprocess.run([qelm] + args, env=dict(env, **extra), cwd=base, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=DEADLINE)
        err = p.stderr.decode(errors="replace")
        what = " ".join(args + ["%s=%s" % kv for kv in extra.items()])
        check(p.returncode == 2, "%s: exit code %d" % (what, p.returncode))
        check(err.count("\n") == 1 and err.startswith("qelm: cannot forward to ") and
              "leads back into --syslog" in err, "%s: stderr %r" % (what, err))
        check(not os.path.exists(os.path.join(env["QELM_RUNTIME_DIR"], "PIPE")),
              "%s: the logger started serving" % what)
    lg = Logger(qelm, base, ["tcp://127.0.0.1:%d?retry=300" % udp],
                args=["--syslog", "udp://127.0.0.1:%d" % udp])
    code, _ = lg.stop()
    check(code == 0, "a udp input beside tcp forwarding to its port number: exit %d" % code)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--qelm", required=True)
    args = ap.parse_args()
    if args.case != "refused_at_start" and not RSYSLOGD:
        print("skip: rsyslogd not installed")
        return SKIP
    return run_in_private_dir(args.case, "qelm-fwd-", lambda base: CASES[args.case](args.qelm, base))


if __name__ == "__main__":
    sys.exit(main())
