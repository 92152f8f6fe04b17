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

Exit status 0 passes, 1 fails.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

from qelm_tmux import DEADLINE, Failure, case_args, check, wait_until


def logger_env(runtime, **extra):
    env = {k: v for k, v in os.environ.items() if k not in ("QELM_LISTEN", "QELM_PORT")}
    env.update({"QELM_HEADLESS": "1", "QELM_RUNTIME_DIR": runtime})
    env.update(extra)
    return env


def start(qelm, cwd, env):
    return subprocess.Popen([qelm], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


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
        p = start(qelm, base, logger_env(runtime))
        try:
            out, err = p.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            raise Failure("%s: the logger kept running on a refused runtime directory" % what)
        err = err.decode(errors="replace")
        check(p.returncode == 1, "%s: exit code %d, not 1 (a start-up failure)" % (what, p.returncode))
        check(err.count("\n") == 1 and runtime in err and reason in err and "refusing" in err,
              "%s: stderr does not say why in one line: %r" % (what, err))
        real = os.path.realpath(runtime)
        if os.path.isdir(real):
            check(os.listdir(real) == [], "%s: the logger created %r in it" % (what, os.listdir(real)))
        # A client that trusts the same directory finds no logger.
        r = subprocess.run([sender, "anyone there?"], env=logger_env(runtime), timeout=30,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(r.returncode != 0, "%s: a client got through" % what)


def tcp_listening_inodes():
    inodes = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A":  # LISTEN
                        inodes.add(fields[9])
        except FileNotFoundError:
            pass
    return inodes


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


CASES = {
    "runtime_dir_refused": run_case_runtime_dir_refused,
    "network_listener_off_unless_asked": run_case_network_listener_off_unless_asked,
}


def main():
    args = case_args()
    base = tempfile.mkdtemp(prefix="qelm-rel-")
    os.chmod(base, 0o700)
    try:
        CASES[args.case](args.qelm, args.send, base)
    except Failure as e:
        print("FAIL %s: %s" % (args.case, e))
        return 1
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("ok %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
