#!/usr/bin/env python3
"""End-to-end checks of the logger as a person uses it, in a real terminal.

    app_e2e.py CASE --qelm PATH --send PATH

Each case starts its own logger under tmux (see qelm_tmux.py), works it with
keys and clients, and reads the screen, the terminal's title, the log file
and the exit code.  Exit status 0 passes, 1 fails, 77 skips (no tmux).
"""

import os
import re
import signal
import subprocess
import sys

from qelm_tmux import Failure, check, run_case

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def started(s, args=(), env=None):
    w = s.start(args, env)
    s.wait_for("Begin...", w)
    return w


def log_options(s):
    s.keys("C-l")
    s.wait_for("Log File:")


def switch_file_output(s):
    """Log options: focus starts in the name entry; the third Tab reaches
    "Log File On/Off"; Space toggles it; Enter presses the default, Ok."""
    log_options(s)
    s.keys("Tab", "Tab", "Tab", "Space", "Enter")
    s.wait_gone("Log File:")


def lines(data):
    check(data.endswith(b"\r\n"), "the log file does not end with CR LF: %r" % data[-40:])
    return data[:-2].split(b"\r\n")


# ---- start-up, menu, accelerators ------------------------------------------


@case
def startup_title_menu_and_f3(s):
    started(s)
    screen = s.screen()
    for text in ("Qelm Logger", "Options", "Help", "Begin..."):
        check(text in screen, "start-up screen lacks %r:\n%s" % (text, screen))
    check(s.pane_format("#{pane_title}") == "Qelm Logger",
          "terminal title is %r" % s.pane_format("#{pane_title}"))
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


@case
def accelerators(s):
    started(s)
    # Ctrl+T has no entry: the Test dialog must not open.  Ctrl+A, handled
    # after it, proves the key was read.
    s.keys("C-t", "C-a")
    s.wait_for("Qelm Logging Utility")
    check("Server Name:" not in s.screen(), "Ctrl+T opened the Test dialog")
    check("Version 1.00" in s.screen(), "About box lacks its version line")
    s.keys("Enter")
    s.wait_gone("Qelm Logging Utility")

    s.keys("C-l")
    s.wait_for("Log File:")
    s.wait_for("QELM.LOG")
    s.keys("Enter")
    s.wait_gone("Log File:")

    s.send("first record")
    s.wait_for("first record")
    s.keys("C-c")
    s.wait_gone("first record")
    check("Begin..." in s.screen(), "Clear left no Begin... line")

    s.keys("C-u")
    s.wait_for("No Connected Users")

    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


@case
def menu_items(s):
    started(s)
    s.keys("M-o")
    screen = s.wait_for("Clear Message Area")
    for text in ("Log Messages to File...", "Connected Users", "Test...", "About...", "Exit"):
        check(text in screen, "Options menu lacks %r:\n%s" % (text, screen))
    s.keys("a")
    s.wait_for("Qelm Logging Utility")
    s.keys("Enter")
    s.wait_gone("Qelm Logging Utility")

    s.keys("M-o", "l")
    s.wait_for("Log File:")
    s.keys("Enter")
    s.wait_gone("Log File:")

    s.keys("M-o", "u")
    s.wait_for("No Connected Users")
    s.keys("M-o", "c")
    s.wait_gone("No Connected Users")

    s.keys("M-o", "t")
    s.wait_for("Server Name:")
    s.keys("Tab", "Tab", "Enter")  # entry -> OK -> Cancel
    s.wait_gone("Server Name:")

    s.keys("M-o", "x")
    check(s.wait_ended() == 0, "exit code not 0")


@case
def help_boxes(s):
    started(s)
    s.keys("M-h")
    s.wait_for("Select options menu or scroll messages")
    s.keys("Enter")
    s.wait_gone("Select options menu or scroll messages")

    log_options(s)
    # entry, Truncate, ID, Log File, Screen, Ok, Cancel, Help
    s.keys(*["Tab"] * 7, "Enter")
    s.wait_for("Enter log file name")
    s.wait_for("and options associated with logging")
    s.keys("Enter")
    s.wait_gone("Enter log file name")
    check("Log File:" in s.screen(), "Help closed the log options dialog")
    s.keys(*["Tab"] * 7, "Enter")  # back round to Cancel
    s.wait_gone("Log File:")

    s.keys("M-o", "t")
    s.wait_for("Server Name:")
    s.keys("Tab", "Tab", "Tab", "Enter")  # entry -> OK -> Cancel -> Help
    s.wait_for("Enter name of server for Qelm Logger")
    s.keys("Enter")
    s.wait_gone("Enter name of server for Qelm Logger")
    check("Server Name:" in s.screen(), "Help closed the Test dialog")
    s.keys("Escape")
    s.stays("Server Name:", True)
    s.keys("Tab", "Tab", "Tab", "Enter")  # Help -> entry -> OK -> Cancel
    s.wait_gone("Server Name:")
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


@case
def about_enter_not_escape(s):
    started(s)
    s.keys("C-a")
    s.wait_for("Qelm Logging Utility")
    s.keys("Escape")
    s.stays("Qelm Logging Utility", True)
    s.keys("Enter")
    s.wait_gone("Qelm Logging Utility")
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


def cell_of(text, screen):
    """The 0-based (col, row) of the first cell of text on the screen."""
    for row, line in enumerate(screen.split("\n")):
        if text in line:
            return line.index(text), row
    raise Failure("no %r on the screen:\n%s" % (text, screen))


@case
def mouse_menu_dialog_and_buttons(s):
    started(s)
    # The frame starts near the bottom of the screen: Options opens upwards.
    s.click(*cell_of("Options", s.screen()))
    col, row = cell_of("About...", s.wait_for("About..."))
    check(row < cell_of("Options", s.screen())[1], "the drop-down did not open upwards")
    s.click(col + 1, row)
    s.wait_for("Qelm Logging Utility")
    col, row = cell_of("OK", s.screen())
    s.click(col, row)
    s.wait_gone("Qelm Logging Utility")

    # Maximized, the drop-down opens below the menu bar.
    s.click(*cell_of("[\u25b2]", s.screen()))
    s.wait_until(lambda: s.screen().startswith("\u2554"), "the frame to fill the screen")
    s.click(*cell_of("Options", s.screen()))
    col, row = cell_of("Log Messages to File", s.wait_for("Log Messages to File"))
    s.click(col + 1, row)
    s.click(*cell_of("Log File On/Off", s.wait_for("Log File On/Off")))
    s.wait_for("[X] Log File On/Off")
    col, row = cell_of("Ok", s.screen())
    s.click(col + 1, row)
    s.wait_gone("Log File On/Off")
    s.send("by mouse")
    s.wait_file("QELM.LOG", lambda d: d == b"by mouse\r\n", "the record")
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


# ---- log options ---------------------------------------------------------------


@case
def log_file_on_writes_and_truncates(s):
    started(s)
    switch_file_output(s)
    s.send("one", "two")
    data = s.wait_file("QELM.LOG", lambda d: d.endswith(b"two\r\n"), "two lines")
    check(data == b"one\r\ntwo\r\n", "log file holds %r" % data)

    # Ok with Truncate checked (the default) cuts the open file; the next
    # line lands at its start.
    log_options(s)
    s.keys("Enter")
    s.wait_gone("Log File:")
    s.wait_file("QELM.LOG", lambda d: d == b"", "cut to length 0")
    s.send("three")
    data = s.wait_file("QELM.LOG", lambda d: d.endswith(b"three\r\n"), "the line after the cut")
    check(data == b"three\r\n", "after truncation the log file holds %r" % data)
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


@case
def log_file_new_name_and_case(s):
    started(s)
    log_options(s)
    s.type("other.log")   # the entry's text is selected: typing replaces it
    s.keys("Enter")
    s.wait_gone("Log File:")
    # A new name is opened at once, even with file output still off.
    s.wait_until(lambda: os.path.exists(s.path("OTHER.LOG")), "OTHER.LOG to be created")
    log_options(s)
    s.wait_for("OTHER.LOG")
    s.keys("Tab", "Space")             # Truncate off
    s.keys("Tab", "Tab", "Space", "Enter")  # Log File on, Ok
    s.wait_gone("Log File:")
    s.send("aaaa")
    s.wait_file("OTHER.LOG", lambda d: d == b"aaaa\r\n", "the first line")

    # The same name in other case with Log File unchanged: no reopen (a
    # reopen would start the file afresh at its next line).
    log_options(s)
    s.type("Other.Log")
    s.keys("Enter")
    s.wait_gone("Log File:")
    s.send("bbbb")
    data = s.wait_file("OTHER.LOG", lambda d: d.endswith(b"bbbb\r\n"), "the second line")
    check(data == b"aaaa\r\nbbbb\r\n", "OTHER.LOG holds %r" % data)
    check(not os.path.exists(s.path("QELM.LOG")), "QELM.LOG was created")
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


@case
def log_file_open_failure(s):
    started(s)
    log_options(s)
    s.type("nodir/x.log")
    s.keys("Tab", "Tab", "Tab", "Space", "Enter")
    s.wait_for("LOG FILE ERROR")
    s.wait_for(re.compile(r"Error \d+ opening NODIR/X\.LOG\.  Try a new name\."))
    s.keys("Enter")
    s.wait_gone("LOG FILE ERROR")
    s.wait_gone("Log File:")
    # File output was switched off: a record shows on the screen and brings
    # no new error box (an on-demand open would).
    s.send("after the failure")
    s.wait_for("after the failure")
    s.stays("LOG FILE ERROR", False)
    log_options(s)
    s.wait_for("NODIR/X.LOG")
    s.keys("Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Enter")  # Cancel
    s.wait_gone("Log File:")
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


@case
def log_options_cancel(s):
    started(s)
    log_options(s)
    s.type("changed.log")
    s.keys("Tab", "Space", "Tab", "Space", "Tab", "Space", "Tab", "Space")  # every box flipped
    s.keys("Tab", "Tab", "Enter")  # Screen -> Ok -> Cancel
    s.wait_gone("Log File:")
    s.send("still on screen")
    s.wait_for("still on screen")
    check(not os.path.exists(s.path("CHANGED.LOG")), "Cancel opened CHANGED.LOG")
    check(not os.path.exists(s.path("QELM.LOG")), "Cancel switched file output on")
    log_options(s)
    s.wait_for("QELM.LOG")
    s.keys("Escape")
    s.stays("Log File:", True)
    s.keys(*["Tab"] * 6, "Enter")
    s.wait_gone("Log File:")
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


# ---- exit paths -------------------------------------------------------------------


def exit_with_complete_log(s, how):
    started(s)
    switch_file_output(s)
    expected = ["record %03d" % i for i in range(1, 101)]
    s.send(stdin="\n".join(expected) + "\n")
    s.wait_for("record 100")
    how(s)
    check(s.wait_ended() == 0, "exit code not 0")
    data = s.file_bytes("QELM.LOG")
    check(data is not None, "no log file")
    got = [l.decode() for l in lines(data)]
    check(got == expected, "log file holds %d lines, first difference near %r" % (
        len(got), next((g for g, e in zip(got, expected) if g != e), got[-1:])))


@case
def exit_f3_log_complete(s):
    exit_with_complete_log(s, lambda s: s.keys("F3"))


@case
def exit_alt_f4_log_complete(s):
    exit_with_complete_log(s, lambda s: s.keys("M-F4"))


def close_through_system_menu(s):
    """The system menu opened with the mouse on its symbol; its last item,
    Close, chosen with the keys (Up from the first item wraps to it)."""
    s.click(*cell_of("\u2261", s.screen()))
    s.wait_for("Alt+F4")
    s.keys("Up", "Enter")


@case
def exit_system_menu_close_log_complete(s):
    exit_with_complete_log(s, close_through_system_menu)


@case
def exit_sigterm_log_complete(s):
    exit_with_complete_log(s, lambda s: os.kill(s.pid(), signal.SIGTERM))


@case
def exit_sighup_log_complete(s):
    exit_with_complete_log(s, lambda s: os.kill(s.pid(), signal.SIGHUP))


def sigterm_with_dialog_open(s):
    log_options(s)
    os.kill(s.pid(), signal.SIGTERM)


@case
def exit_sigterm_in_dialog_log_complete(s):
    # The close arrives inside the dialog's modal loop, which ends, and so
    # does the main loop.
    exit_with_complete_log(s, sigterm_with_dialog_open)


@case
def second_copy_ends_first_serves(s):
    first = started(s)
    second = s.start()
    code = s.wait_ended(second)
    check(code == 0, "the second copy ended with exit code %d:\n%s" % (code, s.screen(second)))
    s.send("first still serves")
    s.wait_for("first still serves", first)
    s.keys("F3", window=first)
    check(s.wait_ended(first) == 0, "exit code not 0")


# ---- self-test and hostile records ----------------------------------------------------


def self_test_records(pid_line_re=r"Process id is \d+, thread id is \d+"):
    return [
        re.compile(re.escape(r"Local pipe name is \PIPE\QELM\SERVER\LOGGER") + "$"),
        re.compile(r"Local pipe handle is [1-9a-f][0-9a-f]*$"),
        re.compile(r"Remote pipe name is NULL$"),
        re.compile(r"Remote pipe handle is 0$"),
        re.compile(r"User is E2EUSER$"),
        re.compile(pid_line_re + "$"),
    ] + [re.compile(re.escape("This is test message #%d" % n) + "$") for n in range(1, 21)]


@case
def self_test_through_menu(s):
    started(s)
    switch_file_output(s)
    s.keys("M-o", "t")
    s.wait_for("Server Name:")
    s.keys("Enter")
    s.wait_gone("Server Name:")
    data = s.wait_file("QELM.LOG", lambda d: d.count(b"\r\n") >= 26, "26 lines")
    s.wait_for("This is test message #20")
    got = [l.decode() for l in lines(data)]
    check(len(got) == 26, "log holds %d lines" % len(got))
    for i, (line, pattern) in enumerate(zip(got, self_test_records())):
        check(pattern.match(line), "line %d is %r, expected %s" % (i + 1, line, pattern.pattern))
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


@case
def control_sequences_drawn_as_glyphs(s):
    started(s)
    hostile = "\x1b]2;PWNED\x07\x1b[2J\x1b[H\x1b[31mRED\x1b[0m tail-marker"
    s.send(hostile)
    screen = s.wait_for("tail-marker")
    check(s.pane_format("#{pane_title}") == "Qelm Logger",
          "terminal title became %r" % s.pane_format("#{pane_title}"))
    for text in ("Qelm Logger", "Options", "Begin...", "]2;PWNED", "[2J"):
        check(text in screen, "screen lacks %r after the hostile record:\n%s" % (text, screen))
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


@case
def long_log_file_name_refused(s):
    long_name = "x" * 300
    started(s, env={"VUXLOGFILE": long_name})
    s.wait_for("VUXLOGFILE is longer than 259")
    switch_file_output(s)
    s.send("kept the default")
    s.wait_file("QELM.LOG", lambda d: d == b"kept the default\r\n", "the default log file")
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


# ---- without a terminal ---------------------------------------------------------------


def no_terminal(qelm):
    """Not under tmux: started with no terminal, the logger cannot start: it
    ends with exit code 1 and says why in exactly one line."""
    env = {k: v for k, v in os.environ.items() if k != "QELM_HEADLESS"}
    env["TERM"] = "xterm"
    env["XDG_STATE_HOME"] = "/nonexistent/qelm-e2e-state"  # never the user's
    r = subprocess.run([qelm], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env, timeout=30, start_new_session=True)
    check(r.returncode == 1, "exit code %d, not 1" % r.returncode)
    err = r.stderr.decode(errors="replace")
    check(err.count("\n") == 1 and err.endswith("\n") and len(err) > 1,
          "stderr is not exactly one line: %r" % err)
    check(r.stdout == b"", "stdout got %r" % r.stdout)


if __name__ == "__main__":
    sys.exit(run_case(CASES, {"no_terminal": no_terminal}))
