#!/usr/bin/env python3
"""Start-up failures in a real terminal (tmux, see qelm_tmux.py).

    startup_e2e.py CASE --qelm PATH --send PATH

failures_are_said_after_the_exit: each way the logger cannot serve at start
(a runtime directory whose path is too long for the pipe's or the
semaphore's socket name, something other than a socket at the pipe's path
or on it, a dangling link at the semaphore's path or a file on it, a
refused runtime directory) ends the logger with exit code 1 and one line
that is still on the pane after the terminal is handed back.

listener_that_cannot_bind: a QELM_LISTEN whose port another socket holds
ends the logger with exit code 1 and one line on the pane after the exit,
as any start-up failure does; a second copy beside a first that listens
still ends with 0 and no word.

second_copy_ends_silently: a second logger on the same runtime directory
ends with exit code 0 and says nothing; the first one keeps serving.

beside_a_service_says_so: a windowed logger started while a service runs
ends with exit code 0 and, on the pane after the exit, says that a service
runs (its pid) and that qelm --view watches it.

Exit status 0 passes, 1 fails, 77 skips (no tmux).
"""

import os
import re
import signal
import socket
import subprocess
import sys

from qelm_tmux import ENDED_MARK, check, run_case, wait_until

PIPE = ("PIPE", "QELM", "SERVER", "LOGGER")
SEM = ("SEM", "QELM", "SERVER", "LOGGER")


def long_dir(base, length):
    """A directory (made, mode 0700) whose path is exactly length bytes."""
    path = os.path.join(base, "r")
    path += "x" * (length - len(path))
    os.makedirs(path, 0o700)
    os.chmod(path, 0o700)
    return path


def at(runtime, parts, depth=None):
    """The path of parts (all, or the first depth) below runtime, its
    parents made."""
    parts = parts[:depth] if depth else parts
    path = os.path.join(runtime, *parts)
    os.makedirs(os.path.dirname(path), 0o700, exist_ok=True)
    return path


def plain_file(path):
    with open(path, "w") as f:
        f.write("x")


def failures_are_said_after_the_exit(s):
    base = s.base
    pipe_path = len(os.sep.join(("",) + PIPE))  # bytes the pipe adds to the directory's path
    cases = [
        # (what, make the runtime directory, what the line says)
        ("path too long for the pipe", lambda: long_dir(os.path.join(base, "a"), 107 - pipe_path + 1),
         r"qelm: cannot start: the pipe \\PIPE\\QELM\\SERVER\\LOGGER cannot be made \(error \d+\): something else"),
        ("path too long for both", lambda: long_dir(os.path.join(base, "b"), 107 - pipe_path + 2),
         r"qelm: cannot start: the semaphore \\SEM\\QELM\\SERVER\\LOGGER cannot be made \(error \d+\): something else"),
    ]

    def with_rt(name, make_inside):
        def make():
            rt = os.path.join(base, name)
            os.mkdir(rt, 0o700)
            make_inside(rt)
            return rt
        return make

    cases += [
        ("a file at the pipe's path", with_rt("c", lambda rt: plain_file(at(rt, PIPE))),
         r"qelm: cannot start: the pipe .* cannot be made"),
        ("a directory at the pipe's path", with_rt("d", lambda rt: os.mkdir(at(rt, PIPE))),
         r"qelm: cannot start: the pipe .* cannot be made"),
        ("R/PIPE is a file", with_rt("e", lambda rt: plain_file(at(rt, PIPE, 1))),
         r"qelm: cannot start: the pipe .* cannot be made"),
        ("a dangling link at the semaphore's path",
         with_rt("f", lambda rt: os.symlink(os.path.join(rt, "nowhere"), at(rt, SEM))),
         r"qelm: cannot start: the semaphore .* cannot be made"),
        ("R/SEM is a file", with_rt("g", lambda rt: plain_file(at(rt, SEM, 1))),
         r"qelm: cannot start: the semaphore .* cannot be made"),
        ("a refused runtime directory", with_rt("h", lambda rt: os.chmod(rt, 0o777)),
         r"qelm: runtime directory .* is writable by group or others; refusing it"),
    ]
    for what, make, says in cases:
        runtime = make()
        w = s.start(env={"QELM_RUNTIME_DIR": runtime})
        code = s.wait_ended(w)
        screen = s.screen(w)
        check(code == 1, "%s: exit code %s, not 1" % (what, code))
        lines = [l for l in screen.splitlines() if l.startswith("qelm")]
        check(len(lines) == 1, "%s: not one line on the pane after the exit: %r" % (what, screen))
        check(re.search(says, screen.replace("\n", "")) is not None,
              "%s: the pane does not say %r: %r" % (what, says, screen))


def second_copy_ends_silently(s):
    first = s.start()
    s.wait_for("Begin...", first)
    s.send("before")
    s.wait_for("before", first)
    second = s.start()
    check(s.wait_ended(second) == 0, "the second copy's exit code is not 0")
    screen = s.screen(second)
    check("qelm" not in screen.replace(ENDED_MARK, ""), "the second copy said something: %r" % screen)
    s.send("after")
    s.wait_for("after", first)
    s.keys("F3", window=first)
    check(s.wait_ended(first) == 0, "the first logger's exit code is not 0")


def beside_a_service_says_so(s):
    env = dict(os.environ, **s.env)
    service = subprocess.Popen([s.qelm, "--service"], cwd=s.cwd, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_until(lambda: subprocess.run([s.qelm, "--status"], env=env, capture_output=True).returncode == 0,
                   "the service to answer --status")
        w = s.start()
        check(s.wait_ended(w) == 0, "the windowed copy's exit code is not 0")
        says = "qelm: the logger runs as a service (pid %d); qelm --view watches it" % service.pid
        screen = s.screen(w)
        check(says in screen.replace("\n", ""), "the pane does not say %r after the exit: %r" % (says, screen))
    finally:
        service.send_signal(signal.SIGTERM)
        check(service.wait(timeout=60) == 0, "the service's exit code is not 0")


def listener_that_cannot_bind(s):
    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        where = "127.0.0.1:%d" % taken.getsockname()[1]
        w = s.start(env={"QELM_LISTEN": where})
        code = s.wait_ended(w)
        screen = s.screen(w)
        check(code == 1, "exit code %s, not 1" % code)
        lines = [l for l in screen.splitlines() if l.startswith("qelm")]
        check(len(lines) == 1, "not one line on the pane after the exit: %r" % screen)
        says = "qelm: cannot start: cannot listen on QELM_LISTEN=%s: Address already in use" % where
        check(says in screen.replace("\n", ""), "the pane does not say %r: %r" % (says, screen))
    finally:
        taken.close()
    # A second copy finds the first's semaphore before its own listener.
    first = s.start(env={"QELM_LISTEN": "127.0.0.1:0"})
    s.wait_for("Begin...", first)
    second = s.start(env={"QELM_LISTEN": "127.0.0.1:0"})
    check(s.wait_ended(second) == 0, "a second copy with a listener: exit code not 0")
    check("qelm" not in s.screen(second).replace(ENDED_MARK, ""), "the second copy said something")
    s.keys("F3", window=first)
    check(s.wait_ended(first) == 0, "the first logger's exit code is not 0")


CASES = {
    "listener_that_cannot_bind": listener_that_cannot_bind,
    "failures_are_said_after_the_exit": failures_are_said_after_the_exit,
    "second_copy_ends_silently": second_copy_ends_silently,
    "beside_a_service_says_so": beside_a_service_says_so,
}


if __name__ == "__main__":
    sys.exit(run_case(CASES))
