"""Drives the real logger in a real terminal: a private tmux server per test.

Each Session owns a tmux server (tmux -L <unique>), a fresh runtime
directory (mode 0700) and a temporary working directory, so tests can run
in parallel.  The logger runs under a small shell wrapper that records its
exit code and then prints a marker, which shows whether the terminal was
handed back in a usable state.  Every wait polls with a deadline; nothing
sleeps for a fixed time to wait for an event.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time

SKIP = 77
DEADLINE = 60.0  # only a fault reaches it; a busy machine must not
ENDED_MARK = "[logger ended]"


class Failure(Exception):
    pass


class Skipped(Exception):
    """A case whose tool is missing: run_case exits 77 with the reason."""


def check(cond, message):
    if not cond:
        raise Failure(message)


def wait_until(predicate, description, timeout=DEADLINE):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + description)
        time.sleep(0.05)


class Cases(dict):
    """A case script's cases by name: @cases.case adds a function, and
    cases.main() runs the one named on the command line with the parsed
    arguments (CASE --qelm PATH --send PATH, then each --NAME in required,
    then each --NAME=DEFAULT in optional).  0 passes, 1 fails, 77 skips."""

    def case(self, fn):
        self[fn.__name__] = fn
        return fn

    def main(self, required=(), optional=()):
        p = argparse.ArgumentParser()
        p.add_argument("case", choices=sorted(self))
        p.add_argument("--qelm", required=True)
        p.add_argument("--send", required=True)
        for name in required:
            p.add_argument("--" + name, required=True)
        for name, default in optional:
            p.add_argument("--" + name, default=default)
        args = p.parse_args()
        if shutil.which("tmux") is None:
            print("skip: no tmux")
            return SKIP
        try:
            self[args.case](args)
        except Failure as e:
            print("FAIL %s: %s" % (args.case, e))
            return 1
        print("ok %s" % args.case)
        return 0


def case_args():
    """The command line every case script takes: CASE --qelm PATH --send PATH."""
    p = argparse.ArgumentParser()
    p.add_argument("case")
    p.add_argument("--qelm", required=True)
    p.add_argument("--send", required=True)
    return p.parse_args()


def run_in_private_dir(name, prefix, call):
    """Runs call(base) for case name in a fresh 0700 directory that is removed
    afterwards; prints the verdict and returns the exit status."""
    base = tempfile.mkdtemp(prefix=prefix)
    os.chmod(base, 0o700)
    try:
        call(base)
    except Failure as e:
        print("FAIL %s: %s" % (name, e))
        return 1
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("ok %s" % name)
    return 0


def run_case(cases, no_tmux_cases=None, cols=100, rows=30):
    """A case script's main: runs the case its command line names, each tmux
    case in a Session of its own (cols x rows), and fails it on any sanitizer
    report.  no_tmux_cases take the logger's path alone.  Returns the exit
    status."""
    no_tmux_cases = no_tmux_cases or {}
    a = case_args()
    try:
        if a.case in no_tmux_cases:
            no_tmux_cases[a.case](a.qelm)
            print("ok %s" % a.case)
            return 0
        if shutil.which("tmux") is None:
            print("tmux is missing: skipped")
            return SKIP
        s = Session(a.qelm, a.send, cols=cols, rows=rows)
        try:
            cases[a.case](s)
            s.tmux("kill-server", check_rc=False)
            reports = s.sanitizer_reports()
            check(not reports, "sanitizer reports:\n" + "\n".join(reports)[:4000])
        finally:
            s.close()
    except Skipped as e:
        print("skip %s: %s" % (a.case, e))
        return SKIP
    except Failure as e:
        print("FAIL %s: %s" % (a.case, e))
        return 1
    print("ok %s" % a.case)
    return 0


class Session:
    counter = 0

    def __init__(self, qelm, sender, cols=100, rows=30):
        Session.counter += 1
        self.qelm = qelm
        self.sender = sender
        self.cols = cols
        self.rows = rows
        self.base = tempfile.mkdtemp(prefix="qelm-e2e-")
        self.cwd = os.path.join(self.base, "cwd")
        self.runtime = os.path.join(self.base, "run")
        os.mkdir(self.cwd)
        os.mkdir(self.runtime, 0o700)
        self.socket = "qelm-e2e-%d-%d" % (os.getpid(), Session.counter)
        self.windows = 0
        # The saved window state goes to the session's own directory, never
        # the user's.
        self.state = os.path.join(self.base, "state")
        self.env = {"QELM_RUNTIME_DIR": self.runtime, "TALVUSER": "E2EUSER",
                    "XDG_STATE_HOME": self.state}
        # In a sanitizer build a report would only reach the pane: send it
        # to a file instead, which sanitizer_reports() reads.
        for var in ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
            given = os.environ.get(var, "")
            self.env[var] = (given + ":" if given else "") + "log_path=" + os.path.join(
                self.base, "sanitizer")

    # ---- tmux ---------------------------------------------------------

    def tmux(self, *args, check_rc=True):
        r = subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null"] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           errors="replace")
        if check_rc and r.returncode != 0:
            raise Failure("tmux %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def start(self, args=(), env=None, title=None, wrap=()):
        """Starts a logger in a new tmux window; returns the window's index.
        title, when given, is the pane's title (OSC 2) before the logger runs;
        wrap: a command (and its arguments) that runs the logger, such as
        prlimit with a limit."""
        index = self.windows
        self.windows += 1
        full_env = dict(self.env)
        full_env.update(env or {})
        exit_file = os.path.join(self.base, "exit%d" % index)
        command = "cd %s && env %s %s %s %s; echo $? > %s; printf '\\n%s\\n'; exec sleep 600" % (
            shlex.quote(self.cwd),
            " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in full_env.items()),
            " ".join(shlex.quote(w) for w in wrap), shlex.quote(self.qelm), " ".join(shlex.quote(a) for a in args),
            shlex.quote(exit_file), ENDED_MARK)
        if title is not None:
            command = "printf '\\033]2;%%s\\007' %s; %s" % (shlex.quote(title), command)
        if index == 0:
            self.tmux("new-session", "-d", "-s", "e2e", "-x", str(self.cols), "-y", str(self.rows),
                      "sh", "-c", command)
        else:
            self.tmux("new-window", "-d", "-t", "e2e:%d" % index, "sh", "-c", command)
        return index

    def target(self, window):
        return "e2e:%d" % window

    def screen(self, window=0):
        return self.tmux("capture-pane", "-p", "-t", self.target(window))

    def pane_format(self, fmt, window=0):
        return self.tmux("display-message", "-p", "-t", self.target(window), fmt).rstrip("\n")

    def keys(self, *keys, window=0):
        """Named keys as tmux knows them: "Enter", "Tab", "C-a", "M-o", "F3"."""
        self.tmux("send-keys", "-t", self.target(window), *keys)

    def type(self, text, window=0):
        self.tmux("send-keys", "-t", self.target(window), "-l", text)

    def click(self, col, row, window=0):
        """A left click at the 0-based cell (col, row), as the terminal reports
        it to a program that asked for mouse events (SGR encoding)."""
        for end in "Mm":  # the press, then the release
            self.tmux("send-keys", "-t", self.target(window), "-l",
                      "\x1b[<0;%d;%d%s" % (col + 1, row + 1, end))

    # ---- waiting --------------------------------------------------------

    def wait_for(self, what, window=0, timeout=DEADLINE):
        """Waits until the screen shows what (a string, or a compiled regex);
        returns the screen."""
        deadline = time.monotonic() + timeout
        while True:
            s = self.screen(window)
            if (what.search(s) if isinstance(what, re.Pattern) else what in s):
                return s
            if time.monotonic() > deadline:
                raise Failure("never saw %r on the screen:\n%s" % (
                    what.pattern if isinstance(what, re.Pattern) else what, s))
            time.sleep(0.05)

    def wait_gone(self, text, window=0, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while True:
            s = self.screen(window)
            if text not in s:
                return s
            if time.monotonic() > deadline:
                raise Failure("%r stayed on the screen:\n%s" % (text, s))
            time.sleep(0.05)

    def stays(self, text, present, window=0, period=1.0):
        """Checks that text stays present (or absent) for a while: how a test
        sees that a key did nothing."""
        deadline = time.monotonic() + period
        while time.monotonic() < deadline:
            s = self.screen(window)
            check((text in s) == present, "%r %s:\n%s" % (
                text, "went away" if present else "appeared", s))
            time.sleep(0.05)

    def wait_until(self, predicate, description, timeout=DEADLINE):
        return wait_until(predicate, description, timeout)

    # ---- the logger process -------------------------------------------

    def exit_code(self, window=0, timeout=DEADLINE):
        path = os.path.join(self.base, "exit%d" % window)

        def read():
            try:
                with open(path) as f:
                    text = f.read().strip()
                return text if text else None
            except FileNotFoundError:
                return None
        return int(self.wait_until(read, "the logger in window %d to end" % window, timeout))

    def pid(self, window=0):
        """The logger's process id: the only child of the wrapper shell."""
        shell = int(self.pane_format("#{pane_pid}", window))

        def child():
            try:
                with open("/proc/%d/task/%d/children" % (shell, shell)) as f:
                    kids = f.read().split()
                return int(kids[0]) if kids else None
            except FileNotFoundError:
                return None
        return self.wait_until(child, "the logger's process")

    def wait_ended(self, window=0):
        """Waits for the exit and for the terminal to be handed back: the
        wrapper's marker is on a normal (not the alternate) screen."""
        code = self.exit_code(window)
        self.wait_for(ENDED_MARK, window)
        check(self.pane_format("#{alternate_on}", window) == "0",
              "the terminal was left on the alternate screen")
        check(self.pane_format("#{cursor_flag}", window) == "1", "the cursor was left hidden")
        return code

    # ---- clients and files ----------------------------------------------

    def send(self, *texts, stdin=None):
        env = dict(os.environ)
        env.update(self.env)
        r = subprocess.run([self.sender] + list(texts), input=stdin, env=env, text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        check(r.returncode == 0, "qelm-send failed (%d): %s" % (r.returncode, r.stderr))

    def path(self, name):
        return os.path.join(self.cwd, name)

    def file_bytes(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def wait_file(self, name, predicate, description, timeout=DEADLINE):
        def look():
            data = self.file_bytes(name)
            return data is not None and predicate(data)
        self.wait_until(look, "%s: %s" % (name, description), timeout)
        return self.file_bytes(name)

    def end_with_f3(self, window=0):
        """Ends the logger with F3: it must exit with 0, and no sanitizer may
        have reported anything meanwhile."""
        self.keys("F3", window=window)
        check(self.wait_ended(window) == 0, "exit code not 0")
        reports = self.sanitizer_reports()
        check(not reports, "sanitizer reports:\n" + "\n".join(reports)[:4000])

    def sanitizer_reports(self):
        """The text of every sanitizer report written during the session."""
        reports = []
        for name in sorted(os.listdir(self.base)):
            if name.startswith("sanitizer"):
                with open(os.path.join(self.base, name), errors="replace") as f:
                    reports.append(f.read())
        return reports

    def close(self):
        self.tmux("kill-server", check_rc=False)
        shutil.rmtree(self.base, ignore_errors=True)

