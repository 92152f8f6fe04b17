#!/usr/bin/env python3
"""Syslog senders no one here wrote, into the real logger in a real terminal.

    syslog_e2e.py CASE --qelm PATH --send PATH

Each case starts the logger under tmux (qelm_tmux.py) with --syslog URLs
(and QELM_SYSLOG), switches ID logging and the log file on, has real
senders write to it and reads each message's user, process id and text
back from the screen (the identity line "*** User U Process P Thread 0",
P in hex) and from the log file.

util_linux_logger    logger --rfc5424 / --rfc3164 over UDP (-d -n -P) and
                     TCP (-T, LF and --octet-count), -u a local socket,
                     --sd-id
level_is_the_severity  the level colours follow the severity, not the text
beside_pipe_clients  a syslog flood and a pipe client's at once: each record
                     whole, once, in order, under its own identity line
python_handler       logging.handlers.SysLogHandler over UDP, TCP and a
                     local socket; a syslog stream held open is no
                     connected user
rsyslog_relay        a private rsyslogd forwarding with omfwd over TCP,
                     octet-counted (RFC 5424) and LF-framed (BSD form), and
                     over TLS with its openssl driver and a client
                     certificate the logger asks for
syslog_ng_relay      a private syslog-ng with a network() destination
malformed_oversized  text of neither form (user "syslog"), a TCP line past
                     64 KiB (cut, the stream goes on), counted in the
                     status line
peer_not_allowed     beyond loopback with QELM_ALLOW naming other hosts:
                     this machine's TCP peer is closed at accept, its
                     datagram dropped, both counted
refused_at_start     without a terminal: a bad URL is one line and exit 2;
                     beyond loopback for anyone, exit 1
service_mode         --service: records in the log file, the local socket
                     removed at SIGTERM
history_lines_without_pipe_clients  the history's own lines said while only
                     syslog senders write (its store on a small tmpfs fills)
own_time_column      the time a message carried itself (RFC 5424 far from
                     now, at +05:30, without one; the BSD form) in the
                     sender's-time column on screen, in the paused view over
                     the history, in Save View As and in qelm-log; records
                     without it show their arrival, marked
socket_taken         a port another socket holds, or a file where the local
                     socket would go: exit 1 and one line after the terminal
                     is handed back; a second copy ends with 0, silently

Exit status 0 passes, 1 fails, 77 skips (tmux, or the sender, missing).
"""

import ctypes
import logging
import logging.handlers
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

from qelm_tmux import ENDED_MARK, Failure, Skipped, check, run_case, wait_until
from view_e2e import colour_of, styled

FG = re.compile(r"\x1b\[(3[0-7]|9[0-7]|38;5;\d+|38;2;\d+;\d+;\d+)m")

HOST = socket.gethostname()
RSYSLOGD = shutil.which("rsyslogd") or shutil.which("rsyslogd", path="/usr/sbin:/sbin")
# Debian's syslog-ng conflicts with its rsyslog, which the forwarding tests
# need: tools/dev unpacks the package into build/tools/syslog-ng instead.
SYSLOG_NG_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build",
                              "tools", "syslog-ng")


def syslog_ng_command():
    """The command that runs syslog-ng, installed or unpacked; None without."""
    installed = shutil.which("syslog-ng") or shutil.which("syslog-ng", path="/usr/sbin:/sbin")
    if installed:
        return [installed]
    binary = os.path.join(SYSLOG_NG_ROOT, "usr", "sbin", "syslog-ng")
    if not os.access(binary, os.X_OK):
        return None
    lib = os.path.join(SYSLOG_NG_ROOT, "usr", "lib", "syslog-ng")
    modules = [os.path.join(lib, d) for d in os.listdir(lib) if re.match(r"^\d+\.\d+$", d)]
    return ["env", "LD_LIBRARY_PATH=" + lib, binary, "--module-path", ":".join(modules)]


UDP, TCP = socket.SOCK_DGRAM, socket.SOCK_STREAM


def free_port(kind=TCP):
    # Free on every address, so that a 0.0.0.0 listener can have it too.
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def die_with_parent():
    # A case killed by its time limit takes its daemon with it.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def identity(user, pid):
    return "*** User %s Process %4x Thread    0" % (user, pid & 0xFFFF)


def start_logging(s, kinds, make_args, env=None):
    """The logger on make_args(*ports), one free port of each kind, with ID
    logging and the log file on; returns (window, ports).  A port taken
    meanwhile by another program on this busy machine: again, on others."""
    for _ in range(5):
        ports = [free_port(k) for k in kinds]
        w = s.start(["--maximized"] + make_args(*ports), env)
        screen = wait_until(lambda: (lambda t: t if "Begin..." in t or ENDED_MARK in t else None)(
            s.screen(w)), "the logger to start")
        if "Begin..." in screen:
            break
        check("Address already in use" in screen.replace("\n", ""), "the logger ended: %s" % screen)
    else:
        raise Failure("no free ports in five tries")
    s.keys("C-l", window=w)
    s.wait_for("Log File:", w)
    # From the name: Truncate, ID Logging (on), Log File (on); Enter is Ok.
    s.keys("Tab", "Tab", "Space", "Tab", "Space", "Enter", window=w)
    s.wait_gone("Log File:", w)
    return w, ports


def expect_record(s, w, user, pid, text):
    """The record is on the screen, its identity line right above its text,
    and in the log file likewise."""
    ident = identity(user, pid)
    screen = s.wait_for(text, w)
    rows = [r.strip("║ ") for r in screen.splitlines()]
    at = [i for i, r in enumerate(rows) if r == text]
    check(at and rows[at[-1] - 1] == ident,
          "%r is not right below %r:\n%s" % (text, ident, screen))
    want = (ident + "\r\n" + text + "\r\n").encode()
    s.wait_file("QELM.LOG", lambda d: want in d, "%r after %r" % (text, ident))


def history_of(s, text):
    """The history's entry for the record of text (qelm-log -o json), once
    the history has it."""
    import json
    qelm_log = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(s.qelm))), "history", "qelm-log")
    env = dict(os.environ, XDG_STATE_HOME=s.state)

    def look():
        r = subprocess.run([qelm_log, "--no-pager", "-o", "json"], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=30)
        for line in r.stdout.splitlines():
            entry = json.loads(line)
            if entry.get("text") == text:
                return entry
        return None
    return wait_until(look, "%r in the history" % text)


def end(s, w):
    s.keys("F3", window=w)
    check(s.wait_ended(w) == 0, "exit code not 0")


def run(cmd):
    r = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=30)
    check(r.returncode == 0, "%s: %s" % (cmd, r.stdout))


def send_until_shown(s, w, daemon, err, cmd, text, what):
    """Runs cmd (a sender to a relay daemon) until text shows: the daemon
    reads its input only once it runs, and a datagram before then is lost."""
    def shown():
        check(daemon.poll() is None, "%s: the daemon ended: %s" % (what, open(err.name).read()))
        run(cmd)
        try:
            s.wait_for(text, w, timeout=1.0)
            return True
        except Failure:
            return False
    wait_until(shown, what, timeout=30)


# ---- cases -----------------------------------------------------------------

def util_linux_logger(s):
    if shutil.which("logger") is None:
        raise Skipped("no logger")
    sock = os.path.join(s.base, "log")
    w, (udp, tcp) = start_logging(s, (UDP, TCP), lambda udp, tcp: [
        "--syslog", "udp://127.0.0.1:%d" % udp, "--syslog", "tcp://%d" % tcp], {"QELM_SYSLOG": "unix:" + sock})
    wait_until(lambda: os.path.exists(sock), "the local socket")
    ways = [
        "-d -n 127.0.0.1 -P %d --rfc3164" % udp,
        "-d -n 127.0.0.1 -P %d --rfc5424" % udp,
        "-T -n 127.0.0.1 -P %d --rfc5424" % tcp,
        "-T -n 127.0.0.1 -P %d --rfc5424 --octet-count" % tcp,
        "-T -n 127.0.0.1 -P %d --rfc3164" % tcp,
        "-u %s --rfc3164" % sock,
        "-u %s --rfc5424 --sd-id zoo@123 --sd-param tiger=\\\"hungry\\\"" % sock,
    ]
    for n, how in enumerate(ways):
        text = "logger way %d says hello" % n
        run("logger %s -t app%d -p local3.warning --id=%d '%s'" % (how, n, 4242 + n, text))
        expect_record(s, w, "app%d" % n, 4242 + n, text)
        # The history keeps the message's own level and host.
        h = history_of(s, text)
        check((h["user"], h["pid"], h["level"], h["peer"]) == ("app%d" % n, 4242 + n, "warning", HOST),
              "the history holds %r" % h)
    # Without a tag (logger then writes an empty APP-NAME, or an empty TAG):
    # the user is "-".
    for form in ("--rfc5424", "--rfc3164"):
        text = "no tag, %s" % form
        run("logger -d -n 127.0.0.1 -P %d %s -t '' '%s'" % (udp, form, text))
        expect_record(s, w, "-", 0, text)
    end(s, w)


def level_is_the_severity(s):
    """A message's level is its severity, whatever its text says."""
    if shutil.which("logger") is None:
        raise Skipped("no logger")
    w, (udp,) = start_logging(s, (UDP,), lambda udp: ["--syslog", "udp://127.0.0.1:%d" % udp])
    for n, (priority, text) in enumerate((("user.err", "plain words at err"),
                                          ("user.info", "ERROR: so says the text, at info"),
                                          ("user.warning", "plain words at warning"))):
        run("logger -d -n 127.0.0.1 -P %d --rfc5424 -t lv -p %s '%s'" % (udp, priority, text))
        expect_record(s, w, "lv", 0, text)
    shown = styled(s)  # window 0: the only one
    plain = colour_of(shown, "Begin...", FG)
    check(colour_of(shown, "plain words at err", FG) == "91", "err is not red:\n%s" % shown)
    check(colour_of(shown, "plain words at warning", FG) == "93", "warning is not yellow")
    check(colour_of(shown, "ERROR: so says", FG) == plain, "an info message took its text's level")
    end(s, w)


def python_handler(s):
    sock = os.path.join(s.base, "log")
    w, (udp, tcp) = start_logging(s, (UDP, TCP), lambda udp, tcp: [
        "--syslog", "udp://127.0.0.1:%d" % udp, "--syslog", "tcp://127.0.0.1:%d" % tcp,
        "--syslog", "unix:" + sock])
    wait_until(lambda: os.path.exists(sock), "the local socket")
    ways = [("udp", ("127.0.0.1", udp), socket.SOCK_DGRAM),
            ("tcp", ("127.0.0.1", tcp), socket.SOCK_STREAM),
            ("unix", sock, None)]
    for name, address, kind in ways:
        h = (logging.handlers.SysLogHandler(address=address, socktype=kind) if kind
             else logging.handlers.SysLogHandler(address=address))
        h.setFormatter(logging.Formatter("py%(name)s[%(process)d]: %(message)s"))
        log = logging.getLogger(name)
        log.propagate = False
        log.addHandler(h)
        # Two over one connection: the NUL after each is the only frame end.
        log.warning("python over %s, first", name)
        log.warning("python over %s, second", name)
        h.close()
        expect_record(s, w, "py" + name, os.getpid(), "python over %s, first" % name)
        expect_record(s, w, "py" + name, os.getpid(), "python over %s, second" % name)
    # A syslog sender is no connected user, even while its stream is open.
    with socket.create_connection(("127.0.0.1", tcp)) as t:
        t.sendall(b"<13>held[9]: a stream left open\n")
        expect_record(s, w, "held", 9, "a stream left open")
        s.keys("C-u", window=w)
        s.wait_for("No Connected Users", w)
        check("0 clients" in s.screen(w), "the status line counts a syslog sender")
    end(s, w)


def rsyslog_relay(s):
    if RSYSLOGD is None:
        raise Skipped("no rsyslogd")
    certs = os.path.join(s.base, "certs")
    os.mkdir(certs)
    run("%s %s" % (os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common",
                                "make_test_certs.sh"), certs))
    pem = lambda name: os.path.join(certs, name)
    # The TLS listener asks for a client certificate of the test CA.
    w, (tcp, tls) = start_logging(s, (TCP, TCP), lambda tcp, tls: [
        "--syslog", "tcp://127.0.0.1:%d" % tcp,
        "--syslog", "tls://127.0.0.1:%d?cert=%s&key=%s&ca=%s" % (
            tls, pem("receiver.pem"), pem("receiver.key"), pem("ca.pem"))])
    d = os.path.join(s.base, "rsyslog")
    os.mkdir(d)
    tls_driver = ('StreamDriver="ossl" StreamDriverMode="1" StreamDriverAuthMode="x509/name" '
                  'StreamDriverPermittedPeers="localhost"')
    ways = [("octets", tcp, 'TCP_Framing="octet-counted" template="RSYSLOG_SyslogProtocol23Format"'),
            ("lines", tcp, 'TCP_Framing="traditional" template="RSYSLOG_ForwardFormat"'),
            ("tls", tls, 'TCP_Framing="octet-counted" template="RSYSLOG_SyslogProtocol23Format" '
             + tls_driver)]
    inputs = [free_port(UDP) for _ in ways]
    conf = os.path.join(d, "rsyslog.conf")
    with open(conf, "w") as f:
        f.write('global(workDirectory="%s" DefaultNetstreamDriverCAFile="%s" '
                'DefaultNetstreamDriverCertFile="%s" DefaultNetstreamDriverKeyFile="%s")\n' % (
                    d, pem("ca.pem"), pem("client.pem"), pem("client.key")))
        f.write('module(load="imudp")\n')
        for (name, port, how), inport in zip(ways, inputs):
            f.write('input(type="imudp" address="127.0.0.1" port="%d" ruleset="%s")\n' % (inport, name))
            f.write('ruleset(name="%s") { action(type="omfwd" target="127.0.0.1" port="%d" '
                    'protocol="tcp" %s) }\n' % (name, port, how))
    err = open(os.path.join(d, "stderr"), "w")
    proc = subprocess.Popen([RSYSLOGD, "-n", "-f", conf, "-i", os.path.join(d, "pid")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                            preexec_fn=die_with_parent)
    try:
        for n, ((name, _, _), port) in enumerate(zip(ways, inputs)):
            text = "relayed by rsyslog over %s" % name
            cmd = "logger -d -n 127.0.0.1 -P %d --rfc5424 -t relay%d --id=%d '%s'" % (
                port, n, 5151 + n, text)

            send_until_shown(s, w, proc, err, cmd, text, "rsyslog's relay over %s" % name)
            expect_record(s, w, "relay%d" % n, 5151 + n, text)
    finally:
        proc.terminate()
        proc.wait(10)
    end(s, w)


def syslog_ng_relay(s):
    ng = syslog_ng_command()
    if ng is None:
        raise Skipped("no syslog-ng")
    version = re.search(r"syslog-ng \d+ \((\d+\.\d+)", subprocess.run(
        ng + ["--version"], stdout=subprocess.PIPE, text=True).stdout)
    check(version, "syslog-ng says no version")
    w, (tcp,) = start_logging(s, (TCP,), lambda tcp: ["--syslog", "tcp://127.0.0.1:%d" % tcp])
    d = os.path.join(s.base, "syslog-ng")
    os.mkdir(d)
    port = free_port(UDP)
    conf = os.path.join(d, "syslog-ng.conf")
    with open(conf, "w") as f:
        f.write("@version: %s\n" % version.group(1))
        f.write('source s { network(ip("127.0.0.1") port(%d) transport("udp")); };\n' % port)
        f.write('destination d { network("127.0.0.1" port(%d) transport("tcp")); };\n' % tcp)
        f.write("log { source(s); destination(d); };\n")
    err = open(os.path.join(d, "stderr"), "w")
    proc = subprocess.Popen(ng + ["-F", "-f", conf, "--no-caps",
                             "--persist-file", os.path.join(d, "persist"),
                             "--pidfile", os.path.join(d, "pid"),
                             "--control", os.path.join(d, "ctl")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                            preexec_fn=die_with_parent)
    try:
        text = "relayed by syslog-ng"
        cmd = "logger -d -n 127.0.0.1 -P %d --rfc3164 -t ngapp --id=6161 '%s'" % (port, text)

        send_until_shown(s, w, proc, err, cmd, text, "syslog-ng's relay")
        expect_record(s, w, "ngapp", 6161, text)
    finally:
        proc.terminate()
        proc.wait(10)
    end(s, w)


def beside_pipe_clients(s):
    """Syslog and pipe records at once, each formatted whole: every one is in
    the log file once, right after its own identity line."""
    import struct
    import threading
    w, (tcp,) = start_logging(s, (TCP,), lambda tcp: ["--syslog", "tcp://127.0.0.1:%d" % tcp])
    n = 1500

    def syslog_flood():
        with socket.create_connection(("127.0.0.1", tcp)) as t:
            t.sendall(b"".join(b"<13>sl[4660]: syslog record %d\n" % i for i in range(n)))
    flood = threading.Thread(target=syslog_flood)
    flood.start()
    pipe = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    pipe.connect(os.path.join(s.runtime, "PIPE/QELM/SERVER/LOGGER"))
    pipe.settimeout(10)
    check(pipe.recv(1) == b"\x01", "the logger did not take the pipe client")
    for i in range(n):
        pipe.send(b"PIPER\0" + struct.pack("<HH", 0x4242, 1) + b"pipe record %d\0" % i)
    pipe.close()
    flood.join()
    data = s.wait_file("QELM.LOG", lambda d: b"syslog record %d\r\n" % (n - 1) in d and
                       b"pipe record %d\r\n" % (n - 1) in d, "every record", timeout=60)
    lines = data.split(b"\r\n")
    for kind, ident in ((b"syslog", identity("sl", 4660)), (b"pipe", "*** User PIPER Process 4242 Thread    1")):
        at = [i for i, l in enumerate(lines) if l.startswith(kind + b" record ")]
        check([lines[i] for i in at] == [kind + b" record %d" % k for k in range(n)],
              "%s records not each once, in order" % kind.decode())
        check(all(lines[i - 1] == ident.encode() for i in at), "a %s record without its identity line"
              % kind.decode())
    end(s, w)


def malformed_oversized(s):
    w, (udp, tcp) = start_logging(s, (UDP, TCP), lambda udp, tcp: [
        "--syslog", "udp://127.0.0.1:%d" % udp, "--syslog", "tcp://127.0.0.1:%d" % tcp])
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.sendto(b"plain words, no syslog", ("127.0.0.1", udp))
    expect_record(s, w, "syslog", 0, "plain words, no syslog")
    s.wait_for("syslog: 1 unparsed", w)
    with socket.create_connection(("127.0.0.1", tcp)) as t:
        t.sendall(b"<13>big: " + b"x" * 70000 + b"\n<13>small[77]: after the big one\n")
    expect_record(s, w, "small", 77, "after the big one")
    s.wait_for("syslog: 1 cut, 1 unparsed", w)
    data = s.file_bytes("QELM.LOG")
    big = data[data.index(identity("big", 0).encode()):data.index(b"after the big one")]
    xs = big.count(b"x")
    check(60000 < xs < 65536, "the long message kept %d of its 70,000 bytes" % xs)
    end(s, w)


def peer_not_allowed(s):
    w, (tcp, udp) = start_logging(s, (TCP, UDP), lambda tcp, udp: [
        "--syslog", "tcp://0.0.0.0:%d" % tcp, "--syslog", "udp://0.0.0.0:%d" % udp],
        {"QELM_ALLOW": "192.0.2.0/24"})
    s.wait_for("Begin...", w)
    with socket.create_connection(("127.0.0.1", tcp)) as t:
        t.settimeout(10)
        check(t.recv(1) == b"", "a peer outside the allow-list was not closed")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.sendto(b"<13>app: from outside", ("127.0.0.1", udp))
    s.wait_for("syslog: 2 refused", w)
    check("from outside" not in s.screen(w), "a dropped datagram was shown")
    end(s, w)


def refused_at_start(qelm):
    base = os.environ.get("TMPDIR", "/tmp")
    cases = [
        (["--syslog", "ftp://127.0.0.1:514"], {}, 2, "not udp://"),
        (["--syslog", "tcp://127.0.0.1:70000"], {}, 2, "0 to 65535"),
        ([], {"QELM_SYSLOG": "udp://127.0.0.1:5514,unix:"}, 2, "QELM_SYSLOG"),
        (["--syslog", "udp://0.0.0.0:5514"], {}, 1, "QELM_ALLOW"),
        (["--syslog", "tcp://*:5514"], {"QELM_ALLOW": "10.1.2.3/8"}, 1, "QELM_ALLOW"),
    ]
    for args, extra, code, piece in cases:
        env = {k: v for k, v in os.environ.items()
               if k not in ("QELM_HEADLESS", "QELM_ALLOW", "QELM_SYSLOG")}
        env.update({"TERM": "xterm", "XDG_STATE_HOME": os.path.join(base, "qelm-e2e-none")})
        env.update(extra)
        # No terminal: a line about the window system would mean the check
        # came after it was taken.
        r = subprocess.run([qelm] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env, timeout=30, start_new_session=True)
        err = r.stderr.decode(errors="replace")
        what = "%s %s" % (args, extra)
        check(r.returncode == code, "%s: exit code %d, not %d (%r)" % (what, r.returncode, code, err))
        check(err.count("\n") == 1 and err.startswith("qelm: ") and piece in err,
              "%s: stderr is not one line naming %r: %r" % (what, piece, err))


def service_mode(qelm):
    """As a service (no window): syslog records reach the log file, and the
    local socket is gone once SIGTERM has ended it."""
    if shutil.which("logger") is None:
        raise Skipped("no logger")
    import tempfile
    base = tempfile.mkdtemp(prefix="qelm-syslog-service-")
    try:
        rt = os.path.join(base, "rt")
        os.mkdir(rt, 0o700)
        sock = os.path.join(base, "log")
        env = {k: v for k, v in os.environ.items() if k not in ("QELM_SYSLOG", "QELM_ALLOW")}
        env.update({"QELM_RUNTIME_DIR": rt, "XDG_STATE_HOME": os.path.join(base, "state")})
        proc = subprocess.Popen([qelm, "--service", "--log", "out.log", "--id-logging",
                                 "--syslog", "unix:" + sock], cwd=base, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, preexec_fn=die_with_parent)
        try:
            wait_until(lambda: os.path.exists(sock) or proc.poll() is not None, "the local socket")
            if proc.poll() is not None:
                raise Failure("the service ended: %r" % proc.stderr.read())
            run("logger -u %s --rfc3164 -t svc --id=77 'in the service'" % sock)
            out = os.path.join(base, "OUT.LOG")
            want = (identity("svc", 77) + "\r\nin the service\r\n").encode()
            wait_until(lambda: os.path.exists(out) and want in open(out, "rb").read(),
                       "the record in the service's log file")
            # --status names the input and what it took.
            st = subprocess.run([qelm, "--status"], env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60)
            check(st.returncode == 0 and "syslog unix:%s (1 message)" % sock in st.stdout,
                  "--status says %r" % st.stdout)
        finally:
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(30)
        check(code == 0, "the service's exit code is %d" % code)
        check(not os.path.exists(sock), "the local socket is left behind")
    finally:
        shutil.rmtree(base, ignore_errors=True)


def history_lines_without_pipe_clients(qelm):
    """With syslog senders alone, the history's own lines are still said:
    its store filling up (a small tmpfs) is on stderr while they send."""
    import tempfile
    base = tempfile.mkdtemp(prefix="qelm-syslog-hist-")
    state = os.path.join(base, "state")
    os.mkdir(state, 0o700)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=640k,mode=0700", "tmpfs", state],
                      capture_output=True).returncode != 0:
        shutil.rmtree(base, ignore_errors=True)
        raise Skipped("no tmpfs can be mounted here")
    try:
        rt = os.path.join(base, "rt")
        os.mkdir(rt, 0o700)
        err_path = os.path.join(base, "err")
        port = free_port(UDP)
        env = {k: v for k, v in os.environ.items() if k not in ("QELM_SYSLOG", "QELM_ALLOW")}
        env.update({"QELM_RUNTIME_DIR": rt, "XDG_STATE_HOME": state})
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([qelm, "--service", "--history", "4M", "--syslog", "udp://127.0.0.1:%d" % port],
                                    cwd=base, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=err, preexec_fn=die_with_parent)
        try:
            said = lambda: open(err_path).read()
            wait_until(lambda: "serving as pid" in said() or proc.poll() is not None, "the service to serve")
            check(proc.poll() is None, "the service ended: %r" % said())
            line = b"<14>1 - host app 1 - - " + b"x" * 900
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as out:
                def send_some():
                    for _ in range(50):
                        out.sendto(line, ("127.0.0.1", port))
                    return "history stopped" in said()
                wait_until(send_some, "the history's stop said with syslog senders alone")
        finally:
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(30)
        check(code == 0, "the service's exit code is %d" % code)
    finally:
        subprocess.run(["umount", "-l", state], capture_output=True)
        shutil.rmtree(base, ignore_errors=True)


def socket_taken(s):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        url = "udp://127.0.0.1:%d" % taken.getsockname()[1]
        w = s.start(["--syslog", url])
        check(s.wait_ended(w) == 1, "a port taken: exit code not 1")
        screen = s.screen(w)
        said = [l for l in screen.splitlines() if l.startswith("qelm")]
        check(len(said) == 1 and "cannot start" in said[0] and "Address already in use" in
              screen.replace("\n", ""), "not one line on the pane after the exit: %r" % screen)
    plain = os.path.join(s.base, "not-a-socket")
    with open(plain, "w") as f:
        f.write("mine")
    w = s.start(["--syslog", "unix:" + plain])
    check(s.wait_ended(w) == 1, "a file at the socket's path: exit code not 1")
    check("is not a socket" in s.screen(w).replace("\n", ""), "the pane does not say why")
    check(open(plain).read() == "mine", "the file was touched")
    # A second copy finds the first's semaphore before its own sockets.
    url = "tcp://127.0.0.1:%d" % free_port()
    first = s.start(["--syslog", url])
    s.wait_for("Begin...", first)
    second = s.start(["--syslog", url])
    check(s.wait_ended(second) == 0, "a second copy: exit code not 0")
    check("qelm" not in s.screen(second).replace(ENDED_MARK, ""), "the second copy said something")
    end(s, first)


def own_time_column(s):
    """T shows each record's own time in the clock column, in the logger's
    zone (here two hours east, no summer time); a record without one shows
    its arrival, marked ~.  The paused view over the history, Save View As
    and qelm-log show the same; the log file never holds a time."""
    zone = 2 * 3600
    w, (udp,) = start_logging(s, (UDP,), lambda udp: ["--syslog", "udp://127.0.0.1:%d" % udp], {"TZ": "XST-2"})
    # A BSD stamp is local time of the nearest year: yesterday's date, here.
    y = time.gmtime(time.time() + zone - 86400)
    bsd = "%s %2d 08:09:10" % (time.strftime("%b", y), y.tm_mday)
    sent = [  # (datagram, user, text, the column with T, qelm-log's "sent")
        ("<14>1 2020-01-01T00:00:00Z h1 far - - - far from now, in UTC", "far", "far from now, in UTC",
         "02:00:00.000  ", "2020-01-01T00:00:00.000000+00:00"),
        ("<14>1 2020-01-01T12:00:00.250123+05:30 h2 ist - - - written at +05:30", "ist", "written at +05:30",
         "08:30:00.250  ", "2020-01-01T12:00:00.250123+05:30"),
        ("<14>%s h3 bsd[12]: the old form" % bsd, "bsd", "the old form",
         "08:09:10.000  ", "%04d-%02d-%02dT08:09:10.000000+02:00" % (y.tm_year, y.tm_mon, y.tm_mday)),
        ("<14>1 - h4 nil - - - no stamp at all", "nil", "no stamp at all", None, None),
    ]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        for datagram, user, text, _, _ in sent:
            u.sendto(datagram.encode(), ("127.0.0.1", udp))
            expect_record(s, w, user, 12 if user == "bsd" else 0, text)
    s.send("a pipe record, no own time")
    s.wait_for("a pipe record, no own time", w)
    rows = [("E2EUSER", "a pipe record, no own time", None, None)] + [(u, t, c, j) for _, u, t, c, j in sent]

    def columns(screen):
        """Each record's time column: the text left of its identity line."""
        out = {}
        for line in screen.splitlines():
            m = re.search(r"║(.*)\*\*\* User (\S+) Process", line)
            if m:
                out[m.group(2)] = m.group(1)
        return out

    clock = r"\d\d:\d\d:\d\d\.\d\d\d"

    def shows_own_times(screen, arrival=None):
        """Every record's own time; without one, its arrival (as arrival
        has it, when given), marked."""
        got = columns(screen)
        for user, _, column, _ in rows:
            want = column or (arrival[user][:12] + "~ " if arrival else None)
            if user not in got or not (got[user] == want if want else re.fullmatch(clock + "~ ", got[user])):
                return None
        return got

    # t: the arrival's clock, as before; then T: each record's own time.
    s.keys("t", window=w)
    arrival = wait_until(lambda: (lambda c: c if len(c) == len(rows) and all(
        re.fullmatch(clock + " ", v) for v in c.values()) else None)(columns(s.screen(w))), "the arrival column")
    s.keys("T", window=w)
    wait_until(lambda: shows_own_times(s.screen(w), arrival), "every record's own time in the column")
    # T again: the arrival, as t's clock showed it, for every record.
    s.keys("T", window=w)
    wait_until(lambda: columns(s.screen(w)) == arrival, "the arrival column back")

    # The paused view over the history: from its oldest record on, the same.
    s.keys("T", "Home", window=w)
    s.wait_for(re.compile(r"record \d+ of"), w)
    wait_until(lambda: shows_own_times(s.screen(w)), "the history's rows with their own times")
    # Save View As writes the history's records with that column.
    s.keys("w", window=w)
    s.wait_for("Save the view as:", w)
    s.keys("C-a", "BSpace", window=w)
    s.type("own.txt", window=w)
    s.keys("Enter", window=w)
    s.wait_for(re.compile(r"saved \d+ lines to OWN\.TXT"), w)
    saved = s.file_bytes("OWN.TXT").decode()
    for user, _, column, _ in rows:
        pattern = (re.escape(column) if column else clock + "~ ") + re.escape(identity(user, 0)[:14])
        check(re.search("^" + pattern, saved, re.M), "OWN.TXT has no %r:\n%s" % (pattern, saved))

    # qelm-log: json carries both times; --time sent prints the own one.
    for user, text, _, want in rows:
        h = history_of(s, text)
        check(h["sent"] == want, "the history's own time of %r: %r" % (text, h))
    qelm_log = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(s.qelm))), "history", "qelm-log")
    r = subprocess.run([qelm_log, "--no-pager", "--time", "sent"], env=dict(os.environ, XDG_STATE_HOME=s.state,
                       TZ="XST-2"), stdout=subprocess.PIPE, text=True, timeout=30)
    printed = r.stdout.splitlines()
    for user, text, _, want in rows:
        line = [l for l in printed if l.endswith(": " + text)]
        check(line and (line[0].startswith(want + " " + user) if want else
                        re.match(r"\d{4}-\d\d-\d\dT[\d:.]+\+02:00~ " + user, line[0])),
              "qelm-log --time sent: %r" % line)
    # The log file is as it always was: no time column in it.
    log = s.file_bytes("QELM.LOG")
    check(not re.search(rb"^\d\d:\d\d:\d\d", log, re.M), "a time column in the log file: %r" % log)
    end(s, w)


CASES = {f.__name__: f for f in (util_linux_logger, level_is_the_severity, beside_pipe_clients, python_handler, rsyslog_relay, syslog_ng_relay,
                                 malformed_oversized, peer_not_allowed, socket_taken, own_time_column)}
NO_TMUX = {"refused_at_start": refused_at_start, "service_mode": service_mode,
           "history_lines_without_pipe_clients": history_lines_without_pipe_clients}


if __name__ == "__main__":
    # Wide enough for the status line's every segment.
    sys.exit(run_case(CASES, NO_TMUX, cols=160, rows=40))
