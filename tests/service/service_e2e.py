#!/usr/bin/env python3
"""The logger as a service, under a fake init: its own session (no
controlling terminal), stdin /dev/null, stdout and stderr to files, a
private NOTIFY_SOCKET that the test reads, a private runtime directory.

    service_e2e.py CASE --qelm PATH --send PATH

clients_log_and_readiness: records of several clients reach --log's file
(whose content is kept; --truncate starts it anew; --id-logging adds the
identity lines); READY=1 comes once it serves, STATUS= counts the clients
that hold a connection, WATCHDOG=1 comes when WATCHDOG_USEC asks,
STOPPING=1 at SIGTERM, exit 0; its own lines are plain on stderr, with
"<6>" in front when JOURNAL_STREAM names stderr, plain when it names
something else; a stderr whose reader has gone does not stop it.

sigterm_under_flood: SIGTERM while clients flood: exit 0, every line in the
file whole, and each client's records there from its first on with none
missing between.

sigterm_waits_for_forwarding: records forwarded to a loopback TCP receiver
have all reached it when the service, stopped by SIGTERM right after they
reached its file, has ended (forwarding's exit wait).

forwarding_levels: forwarding's own lines (receiver down, records
dropped, receiver back) reach stderr with the levels forwarding gives them.

logrotate_create_and_hup: Debian's logrotate moves the file away under a
flood, makes it anew and sends SIGHUP: the two files hold every record,
each once, in order, whole.

logrotate_copytruncate: logrotate copies the file and cuts it; the next
records land at the start of the cut file (no hole of zero bytes), and the
two files hold every record once.

status_with_and_without: qelm --status says "no logger runs" with exit 3;
beside a service it names the pid, the mode, the clients connected, the
file, the listener and forwarding, exit 0; beside a windowed logger the
mode is window; the socket's "users" request names the connected users.

status_of_a_logger_that_does_not_answer: beside a stopped service whose
status socket's backlog is full, --status ends at once, "no logger runs"
with exit 3, instead of waiting in connect.

one_logger_per_user: a second --service ends with 0 and one line naming
the running one's pid; a windowed logger started beside the service ends
with 0 and says a service runs and that qelm --view watches it;
SIGINT ends the first as SIGTERM does.

Exit status 0 passes, 1 fails.
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from qelm_tmux import DEADLINE, Failure, case_args, check, run_in_private_dir, wait_until  # noqa: E402

LONG = 60.0  # bounds that only a fault should reach, on a busy machine


def base_env(base, **extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QELM_", "NOTIFY_", "WATCHDOG_", "JOURNAL_", "LISTEN_"))
           or k == "QELM_HELPER_DIR"}
    env.update({"QELM_RUNTIME_DIR": os.path.join(base, "rt"),
                "XDG_STATE_HOME": os.path.join(base, "state"), "TALVUSER": "svc"})
    env.update(extra)
    return env


class Notify:
    """A private NOTIFY_SOCKET: every datagram the service sends, in order."""

    def __init__(self, base):
        self.path = os.path.join(base, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.1)
        self.got = []
        self.lock = threading.Lock()
        self.done = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.done:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            with self.lock:
                self.got.append(data.decode())

    def messages(self):
        with self.lock:
            return list(self.got)

    def wait_for(self, pattern, what):
        return wait_until(lambda: next((m for m in self.messages() if re.search(pattern, m)), None),
                          what, LONG)

    def close(self):
        self.done = True
        self.thread.join()
        self.sock.close()


class Service:
    """qelm --service ARGS under a fake init, in directory base."""

    def __init__(self, qelm, base, args=(), env=None, stderr_to=None):
        self.base = base
        os.makedirs(os.path.join(base, "rt"), 0o700, exist_ok=True)
        self.out = open(os.path.join(base, "stdout"), "wb")
        self.err_path = os.path.join(base, "stderr")
        self.err = stderr_to if stderr_to is not None else open(self.err_path, "wb")
        self.p = subprocess.Popen([qelm, "--service"] + list(args), cwd=base, env=env or base_env(base),
                                  stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err,
                                  start_new_session=True)

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_serving(self):
        wait_until(lambda: "serving as pid %d" % self.p.pid in self.stderr() or self.p.poll() is not None,
                   "the service to say it serves")
        check(self.p.poll() is None, "the service ended at start: %s" % self.stderr())

    def stop(self, sig=signal.SIGTERM):
        if self.p.poll() is None:
            self.p.send_signal(sig)
        try:
            code = self.p.wait(timeout=LONG)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            raise Failure("the service did not end on signal %d" % sig)
        self.out.close()
        if hasattr(self.err, "close"):
            self.err.close()
        return code


def pipe_path(base):
    return os.path.join(base, "rt", "PIPE", "QELM", "SERVER", "LOGGER")


class Client:
    """A client speaking the wire itself: one connection, records sent as
    messages once the logger has taken it."""

    def __init__(self, base, user="svc", pid=1):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.s.settimeout(LONG)
        self.s.connect(pipe_path(base))
        check(self.s.recv(1) == b"\x01", "no pipe instance took the client")
        self.user = user.encode()
        self.pid = pid

    def send(self, text):
        self.s.send(self.user + b"\0" + struct.pack("<HH", self.pid, 1) + text.encode() + b"\0")

    def close(self):
        self.s.close()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def lines_of(data, what):
    check(b"\0" not in data, "%s holds zero bytes" % what)
    if not data:
        return []
    check(data.endswith(b"\r\n"), "%s ends inside a line: %r" % (what, data[-40:]))
    return [l.decode() for l in data[:-2].split(b"\r\n")]


def wait_lines(path, n, what):
    return wait_until(lambda: len(read(path).split(b"\r\n")) - 1 >= n, what, LONG)


def status(qelm, env):
    p = subprocess.run([qelm, "--status"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=LONG)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class Flood:
    """count clients, each sending "c<i> <seq>" as fast as the logger takes
    them until stopped; seq counts from 1."""

    def __init__(self, base, count):
        self.clients = [Client(base, pid=100 + i) for i in range(count)]
        self.sent = [0] * count
        self.stopping = False
        self.threads = [threading.Thread(target=self._run, args=(i,), daemon=True) for i in range(count)]
        for t in self.threads:
            t.start()

    def _run(self, i):
        c = self.clients[i]
        try:
            while not self.stopping:
                c.send("c%d %07d" % (i, self.sent[i] + 1))
                self.sent[i] += 1
        except OSError:
            pass  # the logger went away under it

    def stop(self):
        self.stopping = True
        for t in self.threads:
            t.join(LONG)
        for c in self.clients:
            c.close()
        return list(self.sent)


def per_client(lines, what):
    """The records of each client in the order of the lines; every line
    must be a whole record."""
    got = {}
    for l in lines:
        m = re.fullmatch(r"c(\d+) (\d{7})", l)
        check(m, "%s holds a line that is no whole record: %r" % (what, l))
        got.setdefault(int(m.group(1)), []).append(int(m.group(2)))
    return got


def check_consecutive(got, what, sent=None):
    for c, seqs in got.items():
        check(seqs == list(range(1, len(seqs) + 1)),
              "%s: client %d's records are not 1..%d in order (first gap near %r)" % (
                  what, c, len(seqs), next((s for k, s in enumerate(seqs, 1) if s != k), None)))
        if sent is not None:
            check(len(seqs) == sent[c], "%s: client %d sent %d records, %d are there" % (what, c, sent[c], len(seqs)))


# ---- cases ---------------------------------------------------------------------


def clients_log_and_readiness(qelm, sender, base):
    log = os.path.join(base, "SVC.LOG")
    with open(log, "wb") as f:
        f.write(b"from before\r\nunfinished")
    notify = Notify(base)
    env = base_env(base, NOTIFY_SOCKET=notify.path, WATCHDOG_USEC="200000")
    s = Service(qelm, base, ["--log", "svc.log", "--id-logging"], env)
    try:
        s.wait_serving()
        notify.wait_for(r"^READY=1$", "READY=1")
        a, b = Client(base, "alice", 7), Client(base, "bob", 8)
        a.send("from alice")
        b.send("from bob")
        notify.wait_for(r"^STATUS=2 clients, \d+ records/s$", "STATUS= with the two clients")
        wait_lines(log, 6, "the two records and their identity lines")
        a.close()
        b.close()
        notify.wait_for(r"^STATUS=0 clients", "STATUS= once they left")
        watchdogs = wait_until(lambda: [m for m in notify.messages() if m == "WATCHDOG=1"][2:],
                               "three WATCHDOG=1 at a 200 ms watchdog", LONG)
        check(watchdogs, "no WATCHDOG=1")
        check(subprocess.run([sender, "by qelm-send"], env=env, timeout=LONG).returncode == 0,
              "qelm-send did not reach the service")
        wait_lines(log, 8, "qelm-send's record")
    finally:
        code = s.stop()
    notify.wait_for(r"^STOPPING=1$", "STOPPING=1")
    notify.close()
    check(code == 0, "exit code %d after SIGTERM" % code)
    got = lines_of(read(log), "the log file")
    check(got[:2] == ["from before", "unfinished"], "the content before was not kept: %r" % got[:3])
    records = [l for l in got[2:] if not l.startswith("*")]
    check(sorted(records) == ["by qelm-send", "from alice", "from bob"], "records: %r" % got)
    check(len(got) == 8 and all(re.match(r"\*\*\* User (alice|bob|svc) Process ", got[i]) and
                                not got[i + 1].startswith("*") for i in (2, 4, 6)),
          "an identity line before each record was expected: %r" % got)
    err = s.stderr()
    own = err.splitlines()
    check(own and all(l.startswith("qelm: ") for l in own), "stderr lines are not the service's own: %r" % err)
    check("stopping" in err and own[-1] == "qelm: stopped", "stderr does not end with the stop: %r" % err)

    # --truncate: the file starts anew; JOURNAL_STREAM naming stderr: levels.
    err_path = os.path.join(base, "stderr")
    open(err_path, "wb").close()
    st = os.stat(err_path)
    for journal, prefixed in (("%d:%d" % (st.st_dev, st.st_ino), True), ("1:1", False)):
        env = base_env(base, JOURNAL_STREAM=journal)
        s = Service(qelm, base, ["--log", "svc.log", "--truncate"], env, stderr_to=open(err_path, "wb"))
        s.err_path = err_path
        s.wait_serving()
        c = Client(base)
        c.send("anew")
        wait_until(lambda: read(log) == b"anew\r\n", "the truncated file to hold the one record", LONG)
        c.close()
        check(s.stop() == 0, "exit code after SIGTERM")
        own = s.stderr().splitlines()
        if prefixed:
            check(all(re.match(r"<[346]>qelm: ", l) for l in own), "no level prefixes: %r" % own)
            check(any(l.startswith("<6>qelm: serving") for l in own), "serving is not info: %r" % own)
        else:
            check(all(l.startswith("qelm: ") for l in own), "prefixes for a stderr not the journal: %r" % own)

    # A stderr whose reader has gone: it serves on and stops in order.
    r, w = os.pipe()
    os.close(r)
    s = Service(qelm, base, ["--log", "svc.log"], base_env(base), stderr_to=w)
    os.close(w)
    wait_until(lambda: status(qelm, base_env(base))[0] == 0, "the service with stderr gone to answer", LONG)
    c = Client(base)
    c.send("no one reads stderr")
    wait_until(lambda: b"no one reads stderr" in read(log), "the record with stderr gone", LONG)
    c.close()
    check(s.stop() == 0, "exit code with stderr gone")


def sigterm_under_flood(qelm, sender, base):
    log = os.path.join(base, "QELM.LOG")
    notify = Notify(base)
    s = Service(qelm, base, ["--log", "qelm.log"], base_env(base, NOTIFY_SOCKET=notify.path))
    s.wait_serving()
    flood = Flood(base, 4)
    try:
        wait_lines(log, 20000, "20,000 lines under the flood")
    finally:
        code = s.stop()
        flood.stop()
    notify.wait_for(r"^STOPPING=1$", "STOPPING=1")
    notify.close()
    check(code == 0, "exit code %d after SIGTERM under a flood" % code)
    got = per_client(lines_of(read(log), "the log file"), "the log file")
    check(len(got) == 4, "records of %d clients, not 4" % len(got))
    check_consecutive(got, "after SIGTERM")


def sigterm_waits_for_forwarding(qelm, sender, base):
    receiver = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    receiver.bind(("127.0.0.1", 0))
    receiver.listen(1)
    receiver.settimeout(LONG)
    got = bytearray()

    def take():
        conn, _ = receiver.accept()
        conn.settimeout(LONG)
        while True:
            try:
                part = conn.recv(65536)
            except socket.timeout:
                break
            if not part:
                break
            got.extend(part)
        conn.close()

    t = threading.Thread(target=take, daemon=True)
    t.start()
    url = "tcp://127.0.0.1:%d?spool=0" % receiver.getsockname()[1]
    log = os.path.join(base, "FWD.LOG")
    s = Service(qelm, base, ["--log", "fwd.log", "--forward", url])
    try:
        s.wait_serving()
        c = Client(base)
        for i in range(1, 1001):
            c.send("fwd %05d" % i)
        c.close()
        wait_lines(log, 1000, "the thousand records in the file")
    finally:
        code = s.stop()
    check(code == 0, "exit code %d" % code)
    t.join(LONG)
    receiver.close()
    missing = [i for i in range(1, 1001) if b"fwd %05d" % i not in got]
    check(not missing, "%d records did not reach the receiver before the exit (first %r)" % (
        len(missing), missing[:1]))


def forwarding_levels(qelm, sender, base):
    """Forwarding's own lines on stderr in service mode, each with the
    level forwarding gives it: a receiver down is a warning, records
    dropped an error, the receiver back info."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()  # nothing listens there until the receiver comes
    url = "tcp://127.0.0.1:%d?memory=1k&spool=0&retry=200" % port
    err_path = os.path.join(base, "stderr")
    open(err_path, "wb").close()
    st = os.stat(err_path)
    env = base_env(base, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
    s = Service(qelm, base, ["--forward", url], env, stderr_to=open(err_path, "wb"))
    s.err_path = err_path
    receiver = None
    try:
        s.wait_serving()
        c = Client(base)
        for i in range(300):
            c.send("record %d" % i)
        prefix = "qelm: Forwarding to " + url
        wait_until(lambda: prefix + ": " in s.stderr() and " is down: " in s.stderr(),
                   "the outage and the drops on stderr", LONG)
        receiver = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        receiver.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        receiver.bind(("127.0.0.1", port))
        receiver.listen(8)
        wait_until(lambda: " is back after " in s.stderr(), "the receiver back on stderr", LONG)
        c.close()
    finally:
        code = s.stop()
        if receiver:
            receiver.close()
    check(code == 0, "exit code %d" % code)
    own = [l for l in s.stderr().splitlines() if "Forwarding to" in l]
    want = [("<4>" + prefix + " is down: "), ("<3>" + prefix + ": "), ("<6>" + prefix + " is back after ")]
    for w in want:
        check(any(l.startswith(w) for l in own), "no line beginning %r in %r" % (w, own))
    check(all(re.match(r"<[346]>qelm: Forwarding to ", l) for l in own), "forwarding's lines: %r" % own)


def rotate(base, log, how):
    conf = os.path.join(base, "logrotate.conf")
    with open(conf, "w") as f:
        f.write("%s {\n    rotate 1\n    nocompress\n    missingok\n    %s\n}\n" % (log, how))
    p = subprocess.run(["logrotate", "-f", "-s", os.path.join(base, "logrotate.state"), conf],
                       capture_output=True, timeout=LONG)
    check(p.returncode == 0, "logrotate failed: %s" % p.stderr.decode(errors="replace"))


def logrotate_create_and_hup(qelm, sender, base):
    if shutil.which("logrotate") is None:
        raise Failure("logrotate is not installed (tools/dev installs it)")
    log = os.path.join(base, "QELM.LOG")
    s = Service(qelm, base, ["--log", "qelm.log"])
    s.wait_serving()
    flood = Flood(base, 3)
    try:
        wait_lines(log, 5000, "lines before the rotation")
        rotate(base, log, "create 0600\n    postrotate\n        kill -HUP %d\n    endscript" % s.p.pid)
        wait_until(lambda: "opened again" in s.stderr(), "the service to say it reopened", LONG)
        wait_lines(log, 5000, "lines in the new file")
        sent = flood.stop()
        total = sum(sent)
        wait_until(lambda: len(read(log + ".1").split(b"\r\n")) + len(read(log).split(b"\r\n")) - 2 >= total,
                   "every record sent in one of the two files", LONG)
    finally:
        code = s.stop()
    check(code == 0, "exit code %d" % code)
    old = lines_of(read(log + ".1"), "the rotated file")
    new = lines_of(read(log), "the new file")
    check(old and new, "one of the files is empty: %d and %d lines" % (len(old), len(new)))
    both = per_client(old, "the rotated file")
    for c, seqs in per_client(new, "the new file").items():
        both.setdefault(c, []).extend(seqs)
    check_consecutive(both, "the two files", sent)


def logrotate_copytruncate(qelm, sender, base):
    if shutil.which("logrotate") is None:
        raise Failure("logrotate is not installed (tools/dev installs it)")
    log = os.path.join(base, "QELM.LOG")
    s = Service(qelm, base, ["--log", "qelm.log"])
    try:
        s.wait_serving()
        c = Client(base)
        first = ["c0 %07d" % i for i in range(1, 1001)]
        for t in first:
            c.send(t)
        wait_lines(log, 1000, "the first thousand")
        rotate(base, log, "copytruncate")
        check(lines_of(read(log + ".1"), "the copy") == first, "the copy lacks records")
        second = ["c0 %07d" % i for i in range(1001, 1101)]
        for t in second:
            c.send(t)
        wait_lines(log, 100, "the records after the cut")
        c.close()
    finally:
        code = s.stop()
    check(code == 0, "exit code %d" % code)
    check(lines_of(read(log), "the cut file") == second, "the cut file does not hold just the later records")


def status_with_and_without(qelm, sender, base):
    env = base_env(base, QELM_LISTEN="127.0.0.1:0")
    os.makedirs(os.path.join(base, "rt"), 0o700, exist_ok=True)
    code, out, _ = status(qelm, env)
    check(code == 3 and out == "qelm: no logger runs\n", "without a logger: %d %r" % (code, out))

    s = Service(qelm, base, ["--log", "st.log"], env)
    try:
        s.wait_serving()
        a, b = Client(base, "ann", 5), Client(base, "ben", 6)
        a.send("one")
        b.send("two")
        wait_lines(os.path.join(base, "ST.LOG"), 2, "the two records")
        code, out, err = status(qelm, env)
        check(code == 0, "--status exit code %d: %s" % (code, err))
        check(out.count("\n") == 1, "--status printed more than one line: %r" % out)
        for want in ("pid %d" % s.p.pid, "service", "2 clients", "records/s", "file ST.LOG",
                     "forwarding off", "listener 127.0.0.1:", "history"):
            check(want in out, "--status lacks %r: %r" % (want, out))
        u = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        u.settimeout(LONG)
        u.connect(os.path.join(base, "rt", "STATUS"))
        u.sendall(b"users\n")
        answer = b""
        while True:
            part = u.recv(4096)
            if not part:
                break
            answer += part
        u.close()
        check(answer.decode().splitlines() == ["ann", "ben"], "users: %r" % answer)
        a.close()
        b.close()
    finally:
        check(s.stop() == 0, "exit code after SIGTERM")
    check(not os.path.exists(os.path.join(base, "rt", "STATUS")), "the status socket stayed behind")
    code, out, _ = status(qelm, env)
    check(code == 3, "after the stop: %d %r" % (code, out))

    w = subprocess.Popen([qelm], cwd=base, env=base_env(base, QELM_HEADLESS="1"), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        out = wait_until(lambda: (lambda r: r[1] if r[0] == 0 else None)(status(qelm, env)),
                         "the windowed logger to answer")
        check(", window," in out and "pid %d" % w.pid in out and "0 clients" in out, "window: %r" % out)
    finally:
        w.send_signal(signal.SIGTERM)
        check(w.wait(timeout=LONG) == 0, "the windowed logger's exit code")


def status_of_a_logger_that_does_not_answer(qelm, sender, base):
    """A logger that is stopped (or hung) with its status socket's backlog
    full: --status, and a viewer's asks, must end with no answer, not wait
    in connect for ever."""
    env = base_env(base)
    s = Service(qelm, base, (), env)
    held = []
    try:
        s.wait_serving()
        wait_until(lambda: status(qelm, env)[0] == 0, "the service to answer --status")
        os.kill(s.p.pid, signal.SIGSTOP)
        try:
            for _ in range(1000):  # the backlog takes a few: then a connect would wait
                u = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                u.setblocking(False)
                held.append(u)
                try:
                    u.connect(os.path.join(base, "rt", "STATUS"))
                except BlockingIOError:
                    break
            else:
                raise Failure("the status socket's backlog never filled")
            try:
                code, out, _ = status(qelm, env)
            except subprocess.TimeoutExpired:
                raise Failure("--status waits for ever on a logger that does not answer")
            check(code == 3 and out == "qelm: no logger runs\n", "no answer: %d %r" % (code, out))
        finally:
            for u in held:
                u.close()
            os.kill(s.p.pid, signal.SIGCONT)
        wait_until(lambda: status(qelm, env)[0] == 0, "the service to answer again")
    finally:
        check(s.stop() == 0, "exit code after SIGTERM")


def one_logger_per_user(qelm, sender, base):
    s = Service(qelm, base)
    try:
        s.wait_serving()
        os.makedirs(os.path.join(base, "second"))
        p = subprocess.run([qelm, "--service"], cwd=os.path.join(base, "second"), env=base_env(base),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=LONG,
                           start_new_session=True)
        err = p.stderr.decode().splitlines()
        check(p.returncode == 0, "the second service's exit code %d" % p.returncode)
        check(err == ["qelm: a logger runs already here (pid %d, service); this one ends" % s.p.pid],
              "the second service said %r" % err)
        w = subprocess.run([qelm], cwd=base, env=base_env(base, QELM_HEADLESS="1"), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=LONG)
        check(w.returncode == 0, "the windowed copy's exit code %d" % w.returncode)
        check("qelm: the logger runs as a service (pid %d); qelm --view watches it" % s.p.pid
              in w.stderr.decode(), "the windowed copy said %r" % w.stderr)
        check(s.p.poll() is None, "the first service ended")
    finally:
        check(s.stop(signal.SIGINT) == 0, "exit code after SIGINT")
    check(s.stderr().splitlines()[-2:] == ["qelm: SIGINT: stopping", "qelm: stopped"],
          "SIGINT's stop: %r" % s.stderr())


CASES = {f.__name__: f for f in (clients_log_and_readiness, sigterm_under_flood, sigterm_waits_for_forwarding,
                                  forwarding_levels,
                                  logrotate_create_and_hup,
                                  logrotate_copytruncate, status_with_and_without, one_logger_per_user,
                                  status_of_a_logger_that_does_not_answer)}

if __name__ == "__main__":
    args = case_args()
    sys.exit(run_in_private_dir(args.case, "qelm-svc-",
                                lambda base: CASES[args.case](args.qelm, args.send, base)))
