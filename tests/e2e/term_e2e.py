#!/usr/bin/env python3
"""The logger's command line and how it treats the terminal it runs in.

    term_e2e.py CASE --qelm PATH --send PATH

command_line runs the program without a terminal; the other cases run it
under tmux (see qelm_tmux.py) and read the pane, its title and the files.
Exit status 0 passes, 1 fails, 77 skips (no tmux).
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

from qelm_tmux import check, run_case

CASES = {}
NO_TMUX_CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def no_tmux_case(fn):
    NO_TMUX_CASES[fn.__name__] = fn
    return fn


# ---- the command line --------------------------------------------------------


@no_tmux_case
def command_line(qelm):
    """--help and --version answer on stdout with exit 0; an unknown option
    is refused in one line on stderr with exit 2.  None of them starts the
    logger or makes a file."""
    base = tempfile.mkdtemp(prefix="qelm-e2e-cli-")
    try:
        runtime = os.path.join(base, "run")
        os.mkdir(runtime, 0o700)
        env = {k: v for k, v in os.environ.items() if k != "QELM_HEADLESS"}
        env.update({"QELM_RUNTIME_DIR": runtime, "XDG_STATE_HOME": os.path.join(base, "state"),
                    "TERM": "xterm"})
        cases = [
            (["--help"], 0, "Usage: qelm [OPTION]... [LOG-FILE-NAME]\n", False),
            (["-h"], 0, "Usage: qelm [OPTION]... [LOG-FILE-NAME]\n", False),
            (["--version"], 0, "qelm (Qelm Logger) ", False),
            (["some.log", "--version"], 0, "qelm (Qelm Logger) ", False),
            (["--bogus"], 2, "qelm: unknown option '--bogus'", True),
            (["--maximized=1"], 2, "qelm: option '--maximized' takes no value", True),
        ]
        for args, code, start, on_stderr in cases:
            r = subprocess.run([qelm] + args, cwd=base, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                               timeout=30, start_new_session=True)
            out, err = r.stdout.decode(), r.stderr.decode()
            what = "qelm %s" % " ".join(args)
            check(r.returncode == code, "%s: exit code %d, not %d" % (what, r.returncode, code))
            text, other = (err, out) if on_stderr else (out, err)
            check(text.startswith(start), "%s printed %r" % (what, text))
            check(other == "", "%s also printed %r" % (what, other))
            if on_stderr:
                check(err.count("\n") == 1 and err.endswith("\n"), "%s: not one line: %r" % (what, err))
            if args == ["--help"]:
                for option in ("--version", "-m, --maximized"):
                    check(option in out, "the usage lacks %s:\n%s" % (option, out))
            made = sorted(n for n in os.listdir(base) if n != "run")
            check(made == [], "%s made %s" % (what, made))
            check(os.listdir(runtime) == [], "%s started a logger: %s" % (what, os.listdir(runtime)))
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- the terminal handed back -----------------------------------------------


def titled_start(s, title, args=()):
    """Starts a logger in a pane whose title is title before the logger runs."""
    return s.start(args, title=title)


@case
def title_given_back_on_every_way_out(s):
    """The pane's own title comes back after the logger ends, whichever way:
    F3 (the normal close), SIGTERM (through the message loop), a second copy
    (DosExit from the listener thread, through the exit hook) and SIGABRT
    (the fatal-signal restore)."""
    first = started_titled(s, "first pane")

    def ended_with(w, title, how):
        s.wait_for("[logger ended]", w)
        got = s.pane_format("#{pane_title}", w)
        check(got == title, "after %s the pane's title is %r, not %r" % (how, got, title))

    # While it runs the title is the logger's.
    s.wait_until(lambda: s.pane_format("#{pane_title}", first) == "Qelm Logger",
                 "the logger's title on the pane")
    second = titled_start(s, "second pane")
    ended_with(second, "second pane", "a second copy")

    os.kill(s.pid(first), signal.SIGTERM)
    ended_with(first, "first pane", "SIGTERM")

    w = started_titled(s, "pane for F3")
    s.wait_until(lambda: s.pane_format("#{pane_title}", w) == "Qelm Logger", "the title")
    s.keys("F3", window=w)
    ended_with(w, "pane for F3", "F3")

    w = started_titled(s, "pane for SIGABRT")
    s.wait_until(lambda: s.pane_format("#{pane_title}", w) == "Qelm Logger", "the title")
    os.kill(s.pid(w), signal.SIGABRT)
    ended_with(w, "pane for SIGABRT", "SIGABRT")


def started_titled(s, title):
    w = titled_start(s, title)
    s.wait_for("Begin...", w)
    return w


@case
def window_state_not_saved_is_said(s):
    """A state directory that cannot be made, or that others may write: the
    logger still ends in order (exit code 0), and one line on the pane,
    after the terminal is given back, says the window state was not saved."""
    blocker = os.path.join(s.base, "not-a-directory")
    with open(blocker, "w") as f:
        f.write("a file where the state directory should be\n")
    w = started(s, env={"XDG_STATE_HOME": blocker})
    s.keys("F3", window=w)
    check(s.wait_ended(w) == 0, "exit code not 0")
    screen = s.screen(w)
    said = [l for l in screen.split("\n") if "window state" in l]
    check(len(said) == 1 and said[0].startswith("qelm: the window state cannot be saved in " + blocker),
          "the pane after exit:\n" + screen)

    # A state directory others may write: the state in it is not read, and
    # none is written there; the line at exit says why.
    state = os.path.join(s.base, "open-state")
    os.makedirs(os.path.join(state, "qelm"))
    os.chmod(os.path.join(state, "qelm"), 0o777)
    placed = "qelm-window 1\nx 1\ny 1\ncx 30\ncy 8\nstate normal\n"
    with open(os.path.join(state, "qelm", "window"), "w") as f:
        f.write(placed)
    w = started(s, env={"XDG_STATE_HOME": state})
    s.wait_for("The saved window state", w)
    s.keys("F3", window=w)
    check(s.wait_ended(w) == 0, "exit code not 0")
    screen = s.screen(w)
    said = [l for l in screen.split("\n") if "window state" in l]
    check(len(said) == 1 and said[0].startswith("qelm: the window state cannot be saved in " + state)
          and "writable by group or others" in "".join(screen.split("\n")),
          "the pane after exit:\n" + screen)
    with open(os.path.join(state, "qelm", "window")) as f:
        check(f.read() == placed, "written in a directory others may write")


# ---- terminals it cannot draw on -------------------------------------------


@case
def unusable_terminal_refused(s):
    """A terminal without cursor addressing (TERM=dumb) is refused at start
    exactly as an unknown one is: one line naming what is missing, left on
    the pane, and no logger serving behind a screen no one can read."""
    cases = [("dumb", "TERM=dumb: no cursor addressing (terminfo cup)"),
             ("qelm-no-such-terminal", "TERM=qelm-no-such-terminal: not in the terminal database")]
    codes = []
    for term, reason in cases:
        w = s.start(env={"TERM": term})
        codes.append(s.exit_code(w))
        screen = s.wait_for("[logger ended]", w)
        said = [l for l in screen.split("\n") if l.strip() and "[logger ended]" not in l]
        check(len(said) == 1, "TERM=%s: not one line on the pane:\n%s" % (term, screen))
        check(said[0].endswith("qelm: unusable terminal: " + reason),
              "TERM=%s: the pane says %r" % (term, said[0]))
        check(os.listdir(s.runtime) == [], "TERM=%s: a logger started: %s" % (term, os.listdir(s.runtime)))
    check(codes[0] == codes[1], "exit codes differ: %r" % codes)


# ---- resizes ------------------------------------------------------------------


def frame_box(screen):
    """(top row, bottom row, left column) of the active frame's double border,
    or None when its top-left or bottom-left corner is not on the screen."""
    rows = screen.split("\n")
    top = [(r, line.index("\u2554")) for r, line in enumerate(rows) if "\u2554" in line]
    bottom = [r for r, line in enumerate(rows) if "\u255a" in line]
    if not top or not bottom:
        return None
    return top[0][0], bottom[-1], top[0][1]


@case
def resize_keeps_the_window_reachable(s):
    """From 80x24 through smaller and larger panes and back: on every size
    the title bar is on the pane; at 80x24 again the whole frame is back
    where it was."""
    s.cols, s.rows = 80, 24
    started(s)
    home = s.wait_until(lambda: frame_box(s.screen()), "the frame on the pane")
    sequences = [[(40, 5), (80, 24)],
                 [(40, 5), (30, 3), (100, 40), (20, 10), (62, 8), (200, 60), (80, 24)]]
    for seq in sequences:
        path = "80x24"
        for cols, rows in seq:
            path += " -> %dx%d" % (cols, rows)
            s.tmux("resize-window", "-t", s.target(0), "-x", str(cols), "-y", str(rows))

            def title_shown():
                screen = s.screen()
                lines = screen.split("\n")
                # The title bar's row: its system menu.
                return len(lines) >= rows and any(
                    "\u2261" in l for l in lines[:rows]) and screen
            screen = s.wait_until(title_shown, "the title bar on the pane after " + path)
        got = s.wait_until(lambda: frame_box(s.screen()) == home and home,
                           "the frame back whole at rows %d-%d after %s" % (home[0], home[1], path))
        check(got == home, "after %s the frame is at %r, not %r" % (path, frame_box(s.screen()), home))
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


def started(s, args=(), env=None):
    w = s.start(args, env)
    s.wait_for("Begin...", w)
    return w


# ---- the window's state kept between runs -------------------------------------

MAXIMIZED_BUTTONS = "[\u25bc][\u2195]"  # minimize, restore
NORMAL_BUTTONS = "[\u25bc][\u25b2]"     # minimize, maximize


def state_file(s):
    return os.path.join(s.state, "qelm", "window")


def read_state(s):
    with open(state_file(s)) as f:
        return f.read()


def system_menu(s, letter, w):
    """Alt+Space opens the system menu; its letter chooses the item."""
    s.keys("M-Space", window=w)
    s.wait_for("Alt+F4", w)
    s.keys(letter, window=w)


def shows_maximized(s, w):
    box = frame_box(s.screen(w))
    return box == (0, s.rows - 1, 0) and MAXIMIZED_BUTTONS in s.screen(w)


def shows_minimized(s, w):
    screen = s.screen(w)
    lines = screen.split("\n")
    return frame_box(screen) is None and "Qelm Logger" in "\n".join(lines[s.rows - 2:s.rows])


def ended(s, w, how="F3"):
    if how == "F3":
        s.keys("F3", window=w)
    else:
        os.kill(s.pid(w), signal.SIGTERM)
    check(s.wait_ended(w) == 0, "exit code not 0")


@case
def window_state_kept_between_runs(s):
    """Maximized, minimized or moved at exit, the window comes back so at the
    next start (its normal place kept behind the maximized or minimized one);
    --maximized and -m maximize whatever was saved; a garbage file leaves the
    default place and one line in the message area; a saved place larger
    than the terminal is clipped to it."""
    s.cols, s.rows = 80, 24
    check(not os.path.exists(state_file(s)), "a state file before the first run")

    w = started(s)
    home = s.wait_until(lambda: frame_box(s.screen(w)), "the frame")
    check("saved window state" not in s.screen(w), "a line about a state that was never saved")
    system_menu(s, "x", w)
    s.wait_until(lambda: shows_maximized(s, w), "the frame maximized")
    ended(s, w)
    check("state maximized\n" in read_state(s), "saved:\n" + read_state(s))

    w = started(s)
    s.wait_until(lambda: shows_maximized(s, w), "the frame maximized at the next start")
    system_menu(s, "r", w)
    s.wait_until(lambda: frame_box(s.screen(w)) == home, "the normal place behind the maximized one")
    system_menu(s, "n", w)
    s.wait_until(lambda: shows_minimized(s, w), "the frame minimized")
    ended(s, w, "SIGTERM")
    check("state minimized\n" in read_state(s), "saved:\n" + read_state(s))

    w = s.start()
    s.wait_until(lambda: shows_minimized(s, w), "the frame minimized at the next start")
    s.click(1, s.rows - 1, w)  # the icon
    s.wait_until(lambda: frame_box(s.screen(w)) == home, "the frame restored to its place")
    # Moved one cell left and one up with the keys: that place is kept.
    system_menu(s, "m", w)
    s.keys("Left", "Up", "Enter", window=w)
    moved = (home[0] - 1, home[1] - 1, home[2] - 1)
    s.wait_until(lambda: frame_box(s.screen(w)) == moved, "the frame moved")
    ended(s, w)
    check("state normal\n" in read_state(s), "saved:\n" + read_state(s))

    w = started(s)
    s.wait_until(lambda: frame_box(s.screen(w)) == moved, "the moved place at the next start")
    # Ended while a small pane has pushed the frame aside: its own place is
    # what is kept.
    s.tmux("resize-window", "-t", s.target(w), "-x", "40", "-y", "5")
    s.wait_until(lambda: frame_box(s.screen(w)) is None, "the frame pushed aside by the small pane")
    ended(s, w)
    s.tmux("resize-window", "-t", s.target(w), "-x", "80", "-y", "24")
    w = started(s)
    s.wait_until(lambda: frame_box(s.screen(w)) == moved, "its own place after a run in a small pane")
    ended(s, w)

    for option in ("--maximized", "-m"):
        w = started(s, [option])
        s.wait_until(lambda: shows_maximized(s, w), "maximized by " + option)
        system_menu(s, "r", w)
        s.wait_until(lambda: frame_box(s.screen(w)) == moved, "the saved place behind " + option)
        ended(s, w)

    for garbage in (b"\x00\xff garbage\n", b"qelm-window 1\nx 20\ny ten\ncx 500\ncy 125\nstate normal\n",
                    b"qelm-window 1\nx 20\n"):
        with open(state_file(s), "wb") as f:
            f.write(garbage)
        w = started(s)
        screen = s.wait_for("The saved window state", w)
        check(frame_box(screen) == home, "garbage %r: the frame is at %r, not the default %r" % (
            garbage, frame_box(screen), home))
        ended(s, w)
        check(read_state(s).startswith("qelm-window 1\n"), "not rewritten after garbage %r" % garbage)

    # A FIFO in the file's place is refused, not waited on.
    os.remove(state_file(s))
    os.mkfifo(state_file(s))
    w = started(s)
    screen = s.wait_for("The saved window state", w)
    check(frame_box(screen) == home, "FIFO: the frame is at %r" % (frame_box(screen),))
    ended(s, w)
    check(read_state(s).startswith("qelm-window 1\n"), "not rewritten over the FIFO")

    # A symbolic link in the file's place is not followed, however good the
    # state it leads to; the save replaces the link, the target stays.
    elsewhere = os.path.join(s.state, "elsewhere")
    with open(elsewhere, "w") as f:
        f.write("qelm-window 1\nx 1\ny 1\ncx 30\ncy 8\nstate normal\n")
    os.remove(state_file(s))
    os.symlink(elsewhere, state_file(s))
    w = started(s)
    screen = s.wait_for("The saved window state", w)
    check(frame_box(screen) == home, "link: the frame is at %r" % (frame_box(screen),))
    ended(s, w)
    check(not os.path.islink(state_file(s)), "the link was written through")
    with open(elsewhere) as f:
        check(f.read().startswith("qelm-window 1\nx 1\n"), "the link's target was changed")

    with open(state_file(s), "w") as f:
        f.write("qelm-window 1\nx 400\ny 300\ncx 900\ncy 500\nstate normal\n")
    w = started(s)
    s.wait_until(lambda: frame_box(s.screen(w)) == (0, s.rows - 1, 0) and
                 NORMAL_BUTTONS in s.screen(w), "a saved place larger than the pane clipped to it")
    ended(s, w)


if __name__ == "__main__":
    sys.exit(run_case(CASES, NO_TMUX_CASES))
