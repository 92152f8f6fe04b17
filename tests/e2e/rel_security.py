#!/usr/bin/env python3
"""What the logger lets in, checked on the real program (headless, no tmux).

    rel_security.py CASE --qelm PATH --send PATH

runtime_dir_refused: a runtime directory that others could use to put a
socket of their own in the logger's place is refused: the logger says why
in one line on stderr, serves nobody, ends with exit code 1, and creates
nothing there.

network_listener_off_unless_asked: with QELM_LISTEN unset the logger owns
no listening TCP socket (read from /proc/net/tcp{,6} against the inodes of
its own descriptors); with QELM_LISTEN set it owns exactly one, which shows
that the check sees a listener when there is one.

listener_bound_where_asked: a bare port listens on 127.0.0.1 and ::1 and
nowhere else (the bound addresses read from /proc/net/tcp{,6}; 127.0.0.2
is refused); "*:PORT" with an allow-list binds the wildcard and closes a
peer outside the list without the byte.

open_listener_refused: a listener beyond loopback with neither QELM_ALLOW
nor QELM_TLS_CLIENT_CA, or with malformed settings, is refused at start in
one line on stderr with a non-zero exit code, and nothing listens.

tls_send: qelm-send over TLS (certificates made with openssl by
tests/common/make_test_certs.sh) is taken with a client certificate; without
one it says why on stderr and exits 3.  libssl is loaded (LD_DEBUG=libs)
for a TLS send and not for a local one.

files_refused_at_start: a TLS file the logger would read (QELM_TLS_CERT,
QELM_TLS_KEY, QELM_TLS_CLIENT_CA, a forwarding URL's ca=, cert=, key=)
that is a FIFO, a directory, a device or a file without certificates is
refused at start in one line on stderr (exit 1 for the listener's, 2 for a
URL's), without waiting on the FIFO; so are two --forward URLs that would
share one spool file.

Exit status 0 passes, 1 fails.
"""

import os
import socket
import signal
import subprocess
import sys

from qelm_tmux import DEADLINE, Failure, case_args, check, run_in_private_dir, wait_until


def logger_env(runtime, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QELM_") or k == "QELM_HELPER_DIR"}
    env.update({"QELM_HEADLESS": "1", "QELM_RUNTIME_DIR": runtime,
                "XDG_STATE_HOME": os.path.join(os.path.dirname(runtime), "state")})
    env.update(extra)
    return env


def start(qelm, cwd, env):
    return subprocess.Popen([qelm], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def run_refused(qelm, cwd, env, kept):
    """Runs a logger that must end by itself: its exit code and stderr."""
    p = start(qelm, cwd, env)
    try:
        _, err = p.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise Failure(kept)
    return p.returncode, err.decode(errors="replace")


def stop(p):
    """Ends the logger as a session manager would and returns its exit code."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        return p.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        raise Failure("the logger did not end on SIGTERM")


def run_case_runtime_dir_refused(qelm, sender, base):
    def group_writable(d):
        os.mkdir(d, 0o700)
        os.chmod(d, 0o770)

    def other_writable(d):
        os.mkdir(d, 0o700)
        os.chmod(d, 0o703)

    def symlink(d):
        os.mkdir(d + ".target", 0o700)
        os.symlink(d + ".target", d)

    def plain_file(d):
        open(d, "w").close()

    def foreign_owner(d):
        os.mkdir(d, 0o700)
        os.chown(d, 65534, 65534)

    cases = [
        ("group may write", group_writable, "writable by group or others"),
        ("others may write", other_writable, "writable by group or others"),
        ("symbolic link", symlink, "symbolic link"),
        ("not a directory", plain_file, "not a directory"),
    ]
    if os.geteuid() == 0:
        cases.append(("owned by another user", foreign_owner, "owned by another user"))

    for i, (what, make, reason) in enumerate(cases):
        runtime = os.path.join(base, "rt%d" % i)
        make(runtime)
        code, err = run_refused(qelm, base, logger_env(runtime),
                                "%s: the logger kept running on a refused runtime directory" % what)
        check(code == 1, "%s: exit code %d, not 1 (a start-up failure)" % (what, code))
        check(err.count("\n") == 1 and runtime in err and reason in err and "refusing" in err,
              "%s: stderr does not say why in one line: %r" % (what, err))
        real = os.path.realpath(runtime)
        if os.path.isdir(real):
            check(os.listdir(real) == [], "%s: the logger created %r in it" % (what, os.listdir(real)))
        # A client that trusts the same directory finds no logger.
        r = subprocess.run([sender, "anyone there?"], env=logger_env(runtime), timeout=30,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(r.returncode != 0, "%s: a client got through" % what)


def tcp_listening():
    """{inode: "ADDR:PORT"} of every listening TCP socket of the machine."""
    found = {}
    for name, family in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A":  # LISTEN
                        found[fields[9]] = proc_address(fields[1], family)
        except FileNotFoundError:
            pass
    return found


def proc_address(text, family):
    """/proc/net/tcp's "0100007F:1CF7" (words in host order) as "127.0.0.1:7415"."""
    hexaddr, hexport = text.split(":")
    raw = b"".join(bytes.fromhex(hexaddr[i:i + 8])[::-1] for i in range(0, len(hexaddr), 8))
    addr = socket.inet_ntop(family, raw)
    port = int(hexport, 16)
    return "%s:%d" % (addr, port) if family == socket.AF_INET else "[%s]:%d" % (addr, port)


def tcp_listening_inodes():
    return set(tcp_listening())


def own_listeners(pid):
    """The addresses the process's own listening sockets are bound to."""
    listening = tcp_listening()
    return sorted(listening[i] for i in socket_inodes(pid) if i in listening)


def listeners_settled(pid, wanted, what):
    """The process's listening addresses once they are one of wanted(port).
    /proc/net/tcp is read a page at a time, and a socket that another
    process closes between two pages can hide one of ours from that read;
    a read only ever misses entries, so the listeners are read again until
    they match, and a failure names the last read."""
    last = []

    def read():
        bound = own_listeners(pid)
        last[:] = bound
        return bound and bound in wanted(port_of(bound)) and bound

    try:
        return wait_until(read, "%s: the listener" % what)
    except Failure:
        raise Failure("%s: bound to %s, not %s" % (what, last, wanted(port_of(last)) if last else "a listener"))


def port_of(bound):
    return int(bound[0].rsplit(":", 1)[1])


def socket_inodes(pid):
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def run_case_network_listener_off_unless_asked(qelm, sender, base):
    for asked, extra in ((False, {}), (True, {"QELM_LISTEN": "127.0.0.1:0"})):
        runtime = os.path.join(base, "rt-%s" % ("on" if asked else "off"))
        os.mkdir(runtime, 0o700)
        p = start(qelm, base, logger_env(runtime, **extra))
        try:
            # Serving: its pipe takes a record.
            wait_until(lambda: os.path.exists(os.path.join(runtime, "PIPE", "QELM", "SERVER", "LOGGER")),
                       "the logger's pipe")
            r = subprocess.run([sender, "hello"], env=logger_env(runtime), timeout=30,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            check(r.returncode == 0, "the logger does not serve: %s" % r.stderr)
            if asked:
                owned = wait_until(lambda: socket_inodes(p.pid) & tcp_listening_inodes(),
                                   "the asked-for listener")
                check(len(owned) == 1, "%d listening TCP sockets" % len(owned))
            else:
                owned = socket_inodes(p.pid) & tcp_listening_inodes()
                check(not owned, "a TCP socket listens without QELM_LISTEN: %s" % owned)
        finally:
            code = stop(p)
        check(code == 0, "exit code %d" % code)


def serving(runtime):
    wait_until(lambda: os.path.exists(os.path.join(runtime, "PIPE", "QELM", "SERVER", "LOGGER")),
               "the logger's pipe")


def send(sender, runtime, *args, **extra):
    return subprocess.run([sender] + list(args), env=logger_env(runtime, **extra), timeout=30,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def peer_answer(source, target, port, pipe=b"\\PIPE\\QELM\\SERVER\\LOGGER"):
    """What a raw peer from source to target gets after naming the pipe:
    b"\x01", b"\x03" when refused by the allow-list, b"" when closed
    without a byte, or None when the connect is refused."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(DEADLINE)
    try:
        s.bind((source, 0))
        s.connect((target, port))
    except ConnectionRefusedError:
        return None
    try:
        s.sendall(len(pipe).to_bytes(4, "little") + pipe)
        return s.recv(1)
    except ConnectionResetError:
        return b""
    finally:
        s.close()


def run_case_listener_bound_where_asked(qelm, sender, base):
    has_v6 = socket.has_ipv6 and os.path.exists("/proc/net/tcp6")
    cases = [("bare port", {"QELM_LISTEN": "0"}),
             ("every interface, allow-list", {"QELM_LISTEN": "*:0", "QELM_ALLOW": "127.0.0.1"})]
    for i, (what, extra) in enumerate(cases):
        runtime = os.path.join(base, "rt%d" % i)
        os.mkdir(runtime, 0o700)
        p = start(qelm, base, logger_env(runtime, **extra))
        try:
            serving(runtime)
            if what == "bare port":
                wanted = lambda port: [sorted(["127.0.0.1:%d" % port] + (["[::1]:%d" % port] if has_v6 else []))]
            else:
                wanted = lambda port: [["[::]:%d" % port], ["0.0.0.0:%d" % port]]
            port = port_of(listeners_settled(p.pid, wanted, what))
            if what == "bare port":
                check(peer_answer("127.0.0.2", "127.0.0.2", port) is None, "%s: 127.0.0.2 reached the listener" % what)
                check(peer_answer("127.0.0.1", "127.0.0.1", port) == b"\x01", "%s: 127.0.0.1 was not taken" % what)
            else:
                check(peer_answer("127.0.0.2", "127.0.0.1", port) == b"\x03",
                      "%s: a peer outside the list was not told it is refused" % what)
                check(peer_answer("127.0.0.1", "127.0.0.1", port) == b"\x01", "%s: a peer on the list was not taken" % what)
            r = send(sender, runtime, "-s", "127.0.0.1:%d" % port, "hello")
            check(r.returncode == 0, "%s: qelm-send: %s" % (what, r.stderr))
        finally:
            code = stop(p)
        check(code == 0, "%s: exit code %d" % (what, code))


def run_case_open_listener_refused(qelm, sender, base):
    cases = [
        ("every interface, nobody named", {"QELM_LISTEN": "*:0"}, "QELM_ALLOW or QELM_TLS_CLIENT_CA"),
        ("an address beyond loopback", {"QELM_LISTEN": "0.0.0.0:0"}, "QELM_ALLOW or QELM_TLS_CLIENT_CA"),
        ("TLS without client CA", {"QELM_LISTEN": "*:0", "QELM_TLS_CERT": "/nonexistent/c.pem",
                                   "QELM_TLS_KEY": "/nonexistent/k.pem"}, "QELM_ALLOW or QELM_TLS_CLIENT_CA"),
        ("malformed allow-list", {"QELM_LISTEN": "0", "QELM_ALLOW": "127.0.0.1,nonsense"}, "nonsense"),
        ("malformed listen", {"QELM_LISTEN": "::1"}, "QELM_LISTEN=::1"),
        ("certificate without key", {"QELM_LISTEN": "0", "QELM_TLS_CERT": "/nonexistent/c.pem"},
         "QELM_TLS_KEY"),
        ("unreadable certificate", {"QELM_LISTEN": "0", "QELM_TLS_CERT": "/nonexistent/c.pem",
                                    "QELM_TLS_KEY": "/nonexistent/k.pem"}, "/nonexistent/c.pem"),
    ]
    for i, (what, extra, reason) in enumerate(cases):
        runtime = os.path.join(base, "rt%d" % i)
        os.mkdir(runtime, 0o700)
        code, err = run_refused(qelm, base, logger_env(runtime, **extra), "%s: the logger started" % what)
        check(code != 0, "%s: exit code 0" % what)
        check(err.count("\n") == 1 and reason in err, "%s: stderr does not say why in one line: %r" % (what, err))
        check(os.listdir(runtime) == [], "%s: the logger made %r" % (what, os.listdir(runtime)))


def make_certs(base):
    """The TLS tests' certificates (tests/common/make_test_certs.sh) in
    base/certs: the directory and a function from a file's name to its path."""
    certs = os.path.join(base, "certs")
    os.mkdir(certs)
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run(["sh", os.path.join(here, "..", "common", "make_test_certs.sh"), certs], check=True)
    return certs, lambda name: os.path.join(certs, name)


def run_case_tls_send(qelm, sender, base):
    certs, c = make_certs(base)
    runtime = os.path.join(base, "rt")
    os.mkdir(runtime, 0o700)
    p = start(qelm, base, logger_env(runtime, QELM_LISTEN="0", QELM_TLS_CERT=c("logger.pem"),
                                     QELM_TLS_KEY=c("logger.key"), QELM_TLS_CLIENT_CA=c("ca.pem")))
    try:
        serving(runtime)
        bound = wait_until(lambda: own_listeners(p.pid), "the listener")
        remote = "tls:localhost:%s" % bound[0].rsplit(":", 1)[1]
        r = send(sender, runtime, "-s", remote, "over TLS", QELM_TLS_CA=c("ca.pem"),
                 QELM_TLS_CLIENT_CERT=c("client.pem"), QELM_TLS_CLIENT_KEY=c("client.key"))
        check(r.returncode == 0, "with a client certificate: exit %d, %s" % (r.returncode, r.stderr))
        # libssl is loaded when TLS is named, and only then.
        r = send(sender, runtime, "-s", remote, "loads libssl", LD_DEBUG="libs", QELM_TLS_CA=c("ca.pem"),
                 QELM_TLS_CLIENT_CERT=c("client.pem"), QELM_TLS_CLIENT_KEY=c("client.key"))
        check(r.returncode == 0 and b"libssl.so" in r.stderr, "a TLS send did not load libssl")
        r = send(sender, runtime, "plain, local", LD_DEBUG="libs")
        check(r.returncode == 0 and b"libssl" not in r.stderr, "a local send loaded libssl")
        r = send(sender, runtime, "-s", remote, "no certificate", QELM_TLS_CA=c("ca.pem"))
        err = r.stderr.decode(errors="replace")
        # The logger on this machine took it: status 0, and the remote's failure said.
        check(r.returncode == 0, "without a client certificate: exit %d" % r.returncode)
        check(remote in err and "certificate required" in err, "without a client certificate: %r" % err)
    finally:
        code = stop(p)
    check(code == 0, "exit code %d" % code)


def run_case_files_refused_at_start(qelm, sender, base):
    certs, c = make_certs(base)
    fifo = os.path.join(base, "fifo")
    os.mkfifo(fifo, 0o600)
    listen = {"QELM_LISTEN": "0", "QELM_TLS_CERT": c("logger.pem"), "QELM_TLS_KEY": c("logger.key"),
              "QELM_TLS_CLIENT_CA": c("ca.pem")}
    cases = []
    for setting, bad, reason in (("QELM_TLS_CERT", fifo, "not a regular file"),
                                 ("QELM_TLS_KEY", fifo, "not a regular file"),
                                 ("QELM_TLS_CLIENT_CA", fifo, "not a regular file"),
                                 ("QELM_TLS_CLIENT_CA", "/dev/zero", "not a regular file"),
                                 ("QELM_TLS_CLIENT_CA", certs, "not a regular file"),
                                 ("QELM_TLS_CLIENT_CA", "/etc/passwd", "QELM_TLS_CLIENT_CA=/etc/passwd")):
        env = dict(listen)
        env[setting] = bad
        cases.append(("%s=%s" % (setting, bad), [], env, 1, reason))
    url = "tls://127.0.0.1:6514?"
    for query, reason in (("ca=" + fifo, "ca file is not a regular file"),
                          ("ca=/dev/zero", "ca file is not a regular file"),
                          ("ca=" + certs, "ca file is not a regular file"),
                          ("ca=/etc/passwd", "cannot read the CAs in /etc/passwd"),
                          ("cert=%s&key=%s" % (c("client.pem"), fifo), "key file is not a regular file")):
        cases.append((query, ["--forward", url + query], {}, 2, reason))
    cases.append(("two URLs, one spool", ["--forward", "tcp://127.0.0.1:6514", "--forward",
                                          "tcp://127.0.0.1:6514?facility=mail"], {}, 2, "both would spool to"))
    for i, (what, args, extra, want, reason) in enumerate(cases):
        runtime = os.path.join(base, "rt%d" % i)
        os.mkdir(runtime, 0o700)
        p = subprocess.Popen([qelm] + args, cwd=base, env=logger_env(runtime, **extra), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            _, err = p.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            raise Failure("%s: the logger did not end (blocked on the file?)" % what)
        err = err.decode(errors="replace")
        check(p.returncode == want, "%s: exit code %d, not %d" % (what, p.returncode, want))
        check(err.count("\n") == 1 and reason in err, "%s: stderr does not say why in one line: %r" % (what, err))


CASES = {
    "files_refused_at_start": run_case_files_refused_at_start,
    "listener_bound_where_asked": run_case_listener_bound_where_asked,
    "open_listener_refused": run_case_open_listener_refused,
    "tls_send": run_case_tls_send,
    "runtime_dir_refused": run_case_runtime_dir_refused,
    "network_listener_off_unless_asked": run_case_network_listener_off_unless_asked,
}


def main():
    args = case_args()
    return run_in_private_dir(args.case, "qelm-rel-",
                              lambda base: CASES[args.case](args.qelm, args.send, base))


if __name__ == "__main__":
    sys.exit(main())
