#!/usr/bin/env python3
"""End-to-end checks of the live view: following and pausing the message
area, the status line, the View menu and tabs, in a real terminal.

    view_e2e.py CASE --qelm PATH --send PATH

Records come from real qelm-send processes.  Exit status 0 passes, 1 fails,
77 skips (no tmux).
"""

import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

from app_e2e import started as app_started
from app_e2e import switch_file_output
from qelm_tmux import Failure, check, run_case

CASES = {}

STATUS_RE = re.compile(r"^.*(FOLLOW|PAUSED).*$", re.M)


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def history_kept():
    """Whether the cases run with the history on (as by default)."""
    return "--history 0" not in os.environ.get("QELM_E2E_ARGS", "")


def area_only():
    """The lines a save has from the area but not from the history: the
    start's "Begin...", which is not a record."""
    return [] if history_kept() else [b"Begin...\n"]


def started(s, args=(), env=None):
    # QELM_E2E_ARGS: the same cases with other options (--history 0).
    args = tuple(args) + tuple(os.environ.get("QELM_E2E_ARGS", "").split())
    w = app_started(s, args, env)
    s.wait_for("FOLLOW", w)
    return w


def maximize(s, window=0):
    """Maximizes the frame, unless the saved window state has done so."""
    if s.screen(window).splitlines()[0].startswith("╔"):
        return
    s.keys("M-Space", window=window)
    s.wait_for("Ma", window)
    s.keys("x", window=window)
    s.wait_until(lambda: s.screen(window).splitlines()[0].startswith("╔"), "the frame to fill the screen")


def resize(s, cols, rows):
    """Resizes the terminal and waits until the maximized frame fills it."""
    s.tmux("resize-window", "-t", "e2e:0", "-x", str(cols), "-y", str(rows))

    def filled():
        lines = s.screen().rstrip("\n").split("\n")
        return (len(lines) == rows and lines[0].startswith("╔") and lines[-1].startswith("╚")
                and len(lines[-1]) == cols and STATUS_RE.search("\n".join(lines)))
    s.wait_until(filled, "the frame to fill a %dx%d terminal" % (cols, rows))


def send_lines(s, prefix, n):
    s.send(stdin="".join("%s%d\n" % (prefix, i) for i in range(1, n + 1)))


def status(screen):
    m = STATUS_RE.search(screen)
    check(m, "no status line on the screen:\n%s" % screen)
    return m.group(0).strip().strip("║").strip()


def without_status(screen):
    """The screen with the status line's row cut out (with -e captures the
    row still holds the words)."""
    return "\n".join(l for l in screen.split("\n") if not re.search(r"FOLLOW|PAUSED", l))


def styled(s):
    """The screen with its colours and attributes, as the terminal holds it."""
    return s.tmux("capture-pane", "-p", "-e", "-t", s.target(0))


def area_rows(screen):
    """The message area's rows of a maximized frame: between the menu bar
    and the status line, inside the side borders."""
    rows = screen.split("\n")
    out = []
    for r in rows[3:]:
        if STATUS_RE.match(r) or r.startswith("╚"):
            break
        out.append(r[1:-1].rstrip())
    return out


# ---- follow and pause -------------------------------------------------------


@case
def paused_view_stays_under_a_thousand_records(s):
    """Home pauses on the oldest lines; 1,000 records then push every line
    of that screen out of the area, yet the screen stays byte for byte."""
    started(s)
    maximize(s)
    send_lines(s, "old", 50)
    s.wait_for("old50")
    s.keys("Home")
    s.wait_for("PAUSED +0 new")
    # Kept in the history, the oldest is the first record (the area's own
    # "Begin..." is no record); without it, the area's first line.
    oldest = "old1" if history_kept() else "Begin..."
    s.wait_until(lambda: area_rows(s.screen())[0] == oldest, "Home on %s" % oldest)
    before = styled(s)

    send_lines(s, "new", 1000)
    s.wait_for("PAUSED +1000 new")
    after = styled(s)
    check(without_status(after) == without_status(before),
          "the paused screen changed:\n--- before\n%s\n--- after\n%s" % (before, after))
    st = status(s.screen())
    if history_kept():
        check("dropped" not in st, "lines kept in the history said to be dropped: %r" % st)
    else:
        m = re.search(r"PAUSED \+1000 new, (\d+) on screen dropped", st)
        check(m, "status line does not tell the dropped lines: %r" % st)
        check(int(m.group(1)) == len(area_rows(s.screen())),
              "dropped count %s, rows %d" % (m.group(1), len(area_rows(s.screen()))))

    s.keys("End")
    screen = s.wait_for("FOLLOW")
    rows = area_rows(screen)
    check(rows[-1] == "new1000", "End did not show the newest line at the bottom: %r" % rows[-3:])
    check(rows[0] == "new%d" % (1001 - len(rows)), "End did not fill the view with the newest: %r" % rows[:2])
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


@case
def keys_that_pause_and_resume(s):
    """Up, PgUp, the wheel, a click and p pause; p, End and scrolling back
    down to the newest line resume."""
    started(s)
    maximize(s)
    send_lines(s, "line", 60)
    s.wait_for("line60")

    def paused_by(*keys, resume=("End",)):
        s.keys(*keys)
        s.wait_for("PAUSED +0 new")
        send_lines(s, "more", 1)
        s.wait_for("PAUSED +1 new")
        check("more1" not in s.screen(), "%s: the paused view took the new line" % (keys,))
        s.keys(*resume)
        s.wait_for("FOLLOW")
        s.wait_for("more1")
        s.keys("C-c")
        # The key and the lines come by different ways: lines sent before
        # the clear is done would be cleared with the rest.
        s.wait_gone("more1")
        send_lines(s, "line", 60)
        s.wait_for("line60")

    paused_by("Up")
    paused_by("PageUp")
    paused_by("p", resume=("p",))
    # Back down onto the newest line: one row for the Up, one for the line
    # that came meanwhile.
    paused_by("Up", resume=("Down", "Down"))
    # The wheel, as the terminal reports it (SGR button 64 = wheel up).
    paused_by("-l", "\x1b[<64;10;10M")
    # A click on a line of the list.
    screen = s.screen()
    row = next(i for i, l in enumerate(screen.split("\n")) if "line50" in l)
    s.click(3, row)
    s.wait_for("PAUSED +0 new")
    s.keys("End")
    s.wait_for("FOLLOW")
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


@case
def resize_keeps_follow_and_pause(s):
    """A grown window still follows: the next record shows at once.  A
    paused view keeps its top line through a grow and a shrink."""
    started(s)
    send_lines(s, "a", 120)  # more than a maximized view holds, twice over
    s.wait_for("a120")
    maximize(s)  # grow
    send_lines(s, "after-grow", 1)
    rows = area_rows(s.wait_for("after-grow1"))
    check(rows[-1] == "after-grow1", "the newest line is not on the bottom row: %r" % rows[-3:])
    resize(s, 110, 40)
    send_lines(s, "after-resize", 1)
    rows = area_rows(s.wait_for("after-resize1"))
    check(rows[-1] == "after-resize1", "after the terminal grew: %r" % rows[-3:])

    s.keys("PageUp")  # one page: the top line is not the oldest
    s.wait_for("PAUSED")
    top = area_rows(s.screen())[0]
    check(top != "Begin...", "PageUp went to the oldest line")
    resize(s, 90, 24)
    send_lines(s, "b", 5)
    s.wait_for("PAUSED +5 new")
    check(area_rows(s.screen())[0] == top, "shrinking moved the paused view's top line from %r:\n%s"
          % (top, s.screen()))
    resize(s, 100, 36)
    check(area_rows(s.screen())[0] == top, "growing moved the paused view's top line from %r:\n%s"
          % (top, s.screen()))
    s.keys("End")
    rows = area_rows(s.wait_for("FOLLOW"))
    check(rows[-1] == "b5", "End after the resizes: %r" % rows[-3:])
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


# ---- the View menu and the status line --------------------------------------


@case
def view_menu_and_status_line(s):
    started(s)
    screen = s.screen()
    bar = next(l for l in screen.split("\n") if "Options" in l)
    check(re.search(r"Options\s+View\s+Help", bar), "View is not between Options and Help: %r" % bar)
    s.keys("M-v")
    screen = s.wait_for("Pause / Resume")
    for text, key in (("Pause / Resume", "p"), ("Follow Newest", "End"), ("Status Line", "s")):
        check(re.search(re.escape(text) + r"\s+" + re.escape(key) + r"\b", screen),
              "View menu lacks %r with its key %r:\n%s" % (text, key, screen))
    s.keys("p")  # the item's mnemonic
    s.wait_for("PAUSED +0 new")
    s.keys("M-v", "f")
    s.wait_for("FOLLOW")

    # Status Line off: the area takes the row; on again.
    maximize(s)
    rows_on = len(area_rows(s.screen()))
    s.keys("s")
    s.wait_gone("FOLLOW")
    screen = s.screen()
    inner = [l for l in screen.split("\n")[3:] if l.startswith("║")]
    check(len(inner) == rows_on + 1, "hiding the status line gave %d rows, not %d" % (len(inner), rows_on + 1))
    s.keys("M-v", "s")
    s.wait_for("FOLLOW")

    # Segments: file name or file off, screen off, clients, the rate.
    check("| file off" in status(s.screen()), status(s.screen()))
    s.keys("C-l")
    s.wait_for("Log File:")
    s.keys("Tab", "Tab", "Tab", "Space", "Tab", "Space", "Enter")  # Log File on, Screen Scroll off
    s.wait_gone("Log File:")
    st = status(s.wait_for("screen off"))
    check(st.rstrip().endswith("| file QELM.LOG | screen off"), "status line: %r" % st)

    client = subprocess.Popen([s.sender], stdin=subprocess.PIPE, env=dict(os.environ, **s.env), text=True)
    try:
        client.stdin.write("hello\n")
        client.stdin.flush()
        s.wait_for("| 1 client |")
        # A steady 50 records a second, for about two seconds.
        for i in range(100):
            client.stdin.write("tick %d\n" % i)
            client.stdin.flush()
            time.sleep(0.02)
        rate = int(re.search(r"(\d+) rec/s", status(s.screen())).group(1))
        check(20 <= rate <= 80, "rate %d rec/s for about 50 a second" % rate)
    finally:
        client.stdin.close()
        client.wait(timeout=10)
    s.wait_for("| 0 clients |")
    s.wait_for("0 rec/s", timeout=15)
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


@case
def tabs_to_the_next_multiple_of_eight(s):
    started(s)
    switch = ("Tab", "Tab", "Tab", "Space", "Enter")
    s.keys("C-l")
    s.wait_for("Log File:")
    s.keys(*switch)
    s.wait_gone("Log File:")
    s.send("a\tb\tc", "1234567\t8\t\tx")
    screen = s.wait_for("x")
    check("a       b       c" in screen, "tabs not drawn to multiples of 8:\n%s" % screen)
    check("1234567 8               x" in screen, "tabs not drawn to multiples of 8:\n%s" % screen)
    data = s.wait_file("QELM.LOG", lambda d: d.count(b"\r\n") >= 2, "2 lines")
    check(data == b"a\tb\tc\r\n1234567\t8\t\tx\r\n", "log file: %r" % data)
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


# ---- search -------------------------------------------------------------------

HILITE = "\x1b[34m\x1b[47m"  # the highlight's colours in capture-pane -e
CURRENT = "\x1b[103m"  # the current match's background (bright yellow)


def search(s, key, text):
    s.keys(key)
    s.wait_until(lambda: re.search(r"^║" + re.escape(key) + r"\s", s.screen(), re.M), "the prompt")
    s.type(text)
    s.wait_for(text)
    s.keys("Enter")


def top_row(s):
    return area_rows(s.screen())[0]


@case
def search_found_not_found_and_moves(s):
    started(s)
    maximize(s)
    needles = (5, 30, 55)
    # The newest match lies above the last page, so it can go on the top row;
    # its line holds a second match, drawn as any match is.
    s.send(stdin="".join("item %d%s\n" % (i, " NEEDLE-x" + (" NEEDLE-y" if i == 55 else "") if i in needles else "")
                         for i in range(1, 101)))
    s.wait_for("item 100")

    search(s, "/", "needle")  # any case
    s.wait_until(lambda: top_row(s) == "item 55 NEEDLE-x NEEDLE-y", "the newest match on the top row")
    check("PAUSED" in status(s.screen()), "a found search did not pause the view")
    row = next(l for l in styled(s).split("\n") if "item 55" in l)
    current, other = row.find(CURRENT + "NEEDLE"), row.find(HILITE + "NEEDLE")
    check(0 <= current < other and row.count("NEEDLE") == 2,
          "the current match does not stand out from the other: %r" % row)
    for want in (30, 5):
        s.keys("n")
        s.wait_until(lambda: top_row(s) == "item %d NEEDLE-x" % want, "the match on item %d" % want)
    s.keys("n")
    s.wait_for("no more matches")
    check(top_row(s) == "item 5 NEEDLE-x", "n past the oldest match moved the view")
    for want in (30, 55):
        s.keys("N")
        s.wait_until(lambda: top_row(s).startswith("item %d NEEDLE-x" % want), "the match on item %d" % want)
    s.keys("N")
    s.wait_until(lambda: "no more matches" in status(s.screen()), "no more matches after the newest")

    search(s, "?", "NEEDLE")  # from the oldest
    s.wait_until(lambda: top_row(s) == "item 5 NEEDLE-x", "? to find the oldest match")

    search(s, "/", "zzz-absent")
    s.wait_for("not found")

    search(s, "/", "re:item (")
    st = status(s.wait_for("bad regular expression"))
    check("/re:item (" not in st, "a malformed expression stayed the search: %r" % st)

    # What took seconds and gigabytes is refused at once, saying why.
    search(s, "/", "re:((a{1,100}){1,100}){1,100}x")
    s.wait_for("bad regular expression: invalid repetition size")

    search(s, "/", "re:^item [0-9]+ NEEDLE")
    s.wait_until(lambda: top_row(s) == "item 55 NEEDLE-x NEEDLE-y", "the regular expression's newest match")
    check("/re:^item [0-9]+ NEEDLE" in status(s.screen()), status(s.screen()))

    # Esc clears the search and its highlight; the view stays paused.
    s.keys("Escape")
    s.wait_until(lambda: "/re:" not in status(s.screen()), "Esc to clear the search")
    check(HILITE + "NEEDLE" not in styled(s), "the highlight stayed after Esc")

    # Esc in the prompt closes it and searches nothing.
    s.keys("/")
    s.wait_until(lambda: re.search(r"^║/\s", s.screen(), re.M), "the prompt")
    s.type("item")
    s.keys("Escape")
    s.wait_until(lambda: "FOLLOW" in s.screen() or "PAUSED" in s.screen(), "the status line back")
    check("/item" not in status(s.screen()), "Esc in the prompt searched")
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


# ---- filter -------------------------------------------------------------------


class WireClient:
    """A client of its own making, as docs/wire.md tells: a chosen user name
    and process id, connected for as long as the test wants."""

    def __init__(self, s, user, pid):
        self.user, self.pid = user.encode(), pid
        path = os.path.join(s.runtime, "PIPE/QELM/SERVER/LOGGER")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.connect(path)
        self.sock.settimeout(5)
        check(self.sock.recv(1) == b"\x01", "the logger did not take the connection")

    def send(self, *texts):
        for t in texts:
            self.sock.send(self.user + b"\0" + struct.pack("<HH", self.pid, 1) + t.encode() + b"\0")

    def close(self):
        self.sock.close()


def open_filter(s):
    s.keys("f")
    return s.wait_for("Show only lines containing:")


def filter_said(lines, records, kept):
    """The status line's count: the area's lines hidden, or with the history
    kept, the records hidden of those kept."""
    if history_kept():
        return "FILTER: %d of %d hidden" % (records, kept)
    return "FILTER: %d hidden" % lines


@case
def filter_hides_clients_and_text(s):
    started(s)
    maximize(s)
    switch_file_output(s)
    alice = WireClient(s, "ALICE", 0x100)
    alice.send("alice 1", "alice 2", "alice 3")
    alice.close()
    s.wait_for("alice 3")  # ALICE first: the order between connections is the reader's
    bob = WireClient(s, "BOB", 0x200)
    bob.send("bob 1", "bob 2", "bob 3")
    s.wait_for("bob 3")

    screen = open_filter(s)
    check(re.search(r"\[x\] ALICE\s+pid  100\s+3 records\s+gone", screen), "ALICE's entry:\n%s" % screen)
    check(re.search(r"\[x\] BOB\s+pid  200\s+3 records\s+connected", screen), "BOB's entry:\n%s" % screen)
    s.keys("Space")  # ALICE, the first and selected one
    s.wait_for("[ ] ALICE")
    s.keys("Enter")
    s.wait_gone("Show only lines containing:")
    s.wait_for(filter_said(3, 3, 6))
    screen = s.screen()
    check("alice" not in screen and "bob 3" in screen, "ALICE's lines not hidden:\n%s" % screen)

    # The same user name and process id again: still hidden.
    alice = WireClient(s, "ALICE", 0x100)
    alice.send("alice 4")
    alice.close()
    s.wait_for(filter_said(4, 4, 7))
    check("alice 4" not in s.screen(), "the returning client's line is shown")

    # A text filter keeps or hides whole records: a long record's wrapped
    # part goes with its first line.
    bob.send("bob long " + "x" * 260 + " tail-of-bob")
    s.wait_for("tail-of-bob")
    open_filter(s)
    s.keys("Tab", "Tab")  # the list, Only This One, the text
    s.type("bob long")
    s.keys("Enter")
    s.wait_gone("Show only lines containing:")
    s.wait_until(lambda: "bob 3" not in s.screen(), "the text filter to hide bob 3")
    screen = s.screen()
    check("tail-of-bob" in screen and "bob long" in screen, "the matching record is not whole:\n%s" % screen)
    # Hidden: Begin... (not a record), 4 of ALICE, bob 1-3.
    s.wait_for(filter_said(8, 7, 8))

    # Only This One: the second sender (BOB) alone, the text filter cleared.
    open_filter(s)
    s.keys("Down", "Tab")
    s.keys("Enter")  # presses Only This One
    s.wait_for("[ ] ALICE")
    s.keys("Tab", "C-a")
    s.keys("BSpace")
    s.keys("Enter")
    s.wait_gone("Show only lines containing:")
    s.wait_for(filter_said(4, 4, 8))

    s.keys("a")  # Show All
    s.wait_until(lambda: "FILTER" not in status(s.screen()), "Show All to end the filter")
    s.wait_for("alice 4")
    bob.close()
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")
    filtered = s.file_bytes("QELM.LOG")

    # The same records through a logger where no filter was ever set.
    w = s.start(("PLAIN.LOG",))
    s.wait_for("FOLLOW", w)
    s.keys("C-l", window=w)
    s.wait_for("Log File:", w)
    s.keys("Tab", "Tab", "Tab", "Space", "Enter", window=w)
    s.wait_gone("Log File:", w)
    for user, pid, texts in (("ALICE", 0x100, ["alice 1", "alice 2", "alice 3"]),
                             ("BOB", 0x200, ["bob 1", "bob 2", "bob 3"]),
                             ("ALICE", 0x100, ["alice 4"]),
                             ("BOB", 0x200, ["bob long " + "x" * 260 + " tail-of-bob"])):
        c = WireClient(s, user, pid)
        c.send(*texts)
        c.close()
        # One connection after the other, as in the first run: the order
        # between connections is the order their records were read.
        last = texts[-1][-11:].encode()
        s.wait_file("PLAIN.LOG", lambda d: last + b"\r\n" in d, "the line %r" % last)
    s.keys("F3", window=w)
    check(s.wait_ended(w) == 0, "exit code not 0")
    plain = s.file_bytes("PLAIN.LOG")
    check(filtered == plain and plain.count(b"\r\n") == 10,
          "the log file differs from one without the filter:\n%r\n%r" % (filtered, plain))


# ---- timestamps and colour -------------------------------------------------------


@case
def timestamps_clock_delta_and_off(s):
    started(s)
    maximize(s)
    switch_file_output(s)
    s.send("ts one")
    s.wait_for("ts one")
    time.sleep(0.5)  # a gap between the two records, for the delta to show
    s.send("ts two " + "y" * 260)
    s.wait_for("ts two")

    s.keys("t")
    screen = s.wait_for(re.compile(r"\d\d:\d\d:\d\d\.\d\d\d ts two"))
    m = re.search(r"(\d\d):(\d\d):(\d\d)\.\d\d\d ts one", screen)
    check(m, "no clock time before the first record:\n%s" % screen)
    now = time.localtime()
    shown = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3))
    check(abs((now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec) - shown) % 86400 < 30,
          "the clock column is not the local time: %s" % m.group(0))
    # The wrapped line of the record has an empty column, then its indent.
    check(re.search(r"^║ {13} {10}y+", screen, re.M), "the continuation line's column:\n%s" % screen)

    s.keys("t")
    screen = s.wait_for(re.compile(r"\+\d+\.\d\d\d ts two"))
    d = float(re.search(r"\+(\d+\.\d\d\d) ts two", screen).group(1))
    check(0.4 <= d <= 5.0, "the time since the previous record is %.3f s for a 0.5 s gap" % d)

    s.keys("t")
    s.wait_until(lambda: re.search(r"^║ts two", s.screen(), re.M), "the time column to go")
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")
    data = s.file_bytes("QELM.LOG")
    check(data.startswith(b"ts one\r\nts two\r\n" + b" " * 10 + b"y") and b":" not in data,
          "the log file: %r" % data[:40])


SGR_FG = re.compile(r"\x1b\[(3[0-7]|9[0-7])m")


def colour_of(styled_screen, text, sgr_fg=SGR_FG):
    """The foreground colour code in force where text starts on the screen
    (sgr_fg: the codes that count)."""
    for line in styled_screen.split("\n"):
        i = line.find(text)
        if i >= 0:
            codes = sgr_fg.findall(line[:i])
            return codes[-1] if codes else None
    raise Failure("%r is not on the screen" % text)


@case
def colour_by_client_stable_and_in_the_filter(s):
    started(s)
    maximize(s)
    users = [("AA", 0x101), ("BB", 0x202), ("CC", 0x303), ("DD", 0x404), ("EE", 0x505)]

    def send_all(tag):
        for user, pid in users:
            c = WireClient(s, user, pid)
            c.send("%s %s first" % (user, tag), "%s %s second" % (user, tag))
            c.close()
            s.wait_for("%s %s second" % (user, tag))

    send_all("one")
    plain = styled(s)
    s.keys("k")
    s.wait_until(lambda: colour_of(styled(s), "AA one first") != colour_of(plain, "AA one first"),
                 "the colours to change")
    screen = styled(s)
    colours = {}
    for user, _ in users:
        a, b = colour_of(screen, user + " one first"), colour_of(screen, user + " one second")
        check(a == b, "%s's two lines differ in colour: %s, %s" % (user, a, b))
        colours[user] = a
    check(len(set(colours.values())) >= 2, "every client has the one colour: %r" % colours)
    plain_text = colour_of(plain, "AA one first")
    check(not [u for u, c in colours.items() if c in (plain_text, "37")],
          "a client looks uncoloured (%s) or plain grey: %r" % (plain_text, colours))
    check(colour_of(screen, "Begin...") == colour_of(plain, "Begin..."), "Begin... took a client colour")

    # The Filter dialog shows each client in its colour.
    s.keys("f")
    s.wait_for("Show only lines containing:")
    dlg = styled(s)
    for user, _ in users[1:]:  # the first is the selected, drawn on the selection's colours
        check(colour_of(dlg, "] " + user) == colours[user], "the dialog's colour for %s" % user)
    s.keys("Tab", "Tab", "Tab", "Enter")  # OK
    s.wait_gone("Show only lines containing:")
    s.keys("k")
    s.wait_until(lambda: colour_of(styled(s), "AA one first") == colour_of(plain, "AA one first"),
                 "k to turn the colours off")
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")

    # The next run gives the same clients the same colours.
    w = s.start()
    s.wait_for("FOLLOW", w)
    maximize(s, w)
    s.keys("k", window=w)
    for user, pid in users:
        c = WireClient(s, user, pid)
        c.send("%s two first" % user)
        c.close()
        s.wait_for("%s two first" % user, w)
    screen = s.tmux("capture-pane", "-p", "-e", "-t", s.target(w))
    for user, _ in users:
        check(colour_of(screen, user + " two first") == colours[user], "%s's colour changed between runs" % user)
    s.keys("F3", window=w)
    check(s.wait_ended(w) == 0, "exit code not 0")


@case
def status_line_says_where_it_listens_and_that_forwarding_is_down(s):
    """The listener's addresses and a receiver that is away are in the status
    line, and the outage is a line in the message area as well; with the
    status line off, forwarding's news (here: the receiver back) is a line in
    the message area too."""
    def dead_receiver():
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            return "tcp://127.0.0.1:%d" % probe.getsockname()[1]
    dead = dead_receiver()
    env = {"QELM_LISTEN": "127.0.0.1:0"}
    w = started(s, args=("--forward", dead), env=env)
    maximize(s, w)
    s.wait_for(re.compile(r"listen 127\.0\.0\.1:\d+"), w)
    s.send("first record")
    s.wait_for(re.compile(r"fwd: down \d+ s"), w)
    s.wait_for("is down", w)  # the message area's line, beside the status line
    s.keys("F3", window=w)
    check(s.wait_ended(w) == 0, "exit code not 0")

    # The sender tries at once and finds the receiver away while the status
    # line shows it; with the line off, its return is told in the area.
    dead = dead_receiver()
    w = started(s, args=("--forward", dead), env=env)
    s.wait_for(re.compile(r"fwd: down"), w)
    s.keys("s", window=w)  # View > Status Line: off
    s.wait_gone("FOLLOW", w)
    with socket.socket() as receiver:
        receiver.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        receiver.bind(("127.0.0.1", int(dead.rsplit(":", 1)[1])))
        receiver.listen()
        s.send("second record")
        s.wait_for(re.compile(r"Forwarding to %s is back after \d+ s" % re.escape(dead)), w)
    s.keys("F3", window=w)
    check(s.wait_ended(w) == 0, "exit code not 0")


# ---- save and copy ----------------------------------------------------------------


@case
def save_view_as_with_a_filter_and_times(s):
    started(s)
    maximize(s)
    switch_file_output(s)
    for user, pid, texts in (("ALICE", 0x100, ["alice 1", "alice\ttab"]), ("BOB", 0x200, ["bob 1", "bob 2"])):
        c = WireClient(s, user, pid)
        c.send(*texts)
        c.close()
        s.wait_for(texts[-1].replace("\t", " " * 3))
    open_filter(s)
    s.keys("Space", "Enter")  # ALICE hidden
    s.wait_for(filter_said(2, 2, 4))

    # A name in a directory that does not exist: the box, and the dialog stays.
    s.keys("w")
    s.wait_for("Save the view as:")
    s.keys("C-a", "BSpace")
    s.type("nodir/view.txt")
    s.keys("Enter")
    screen = s.wait_for("SAVE VIEW ERROR")
    check(re.search(r"Error \d+ opening NODIR/VIEW\.TXT\.  Try a new name\.", screen), screen)
    s.keys("Enter")  # the box's Cancel
    s.wait_gone("SAVE VIEW ERROR")
    check("Save the view as:" in s.screen(), "the dialog closed after the error")
    s.keys("C-a", "BSpace")
    s.type("view.txt")
    s.keys("Enter")
    s.wait_for("saved %d lines to VIEW.TXT" % (2 + len(area_only())))
    check(s.file_bytes("VIEW.TXT") == b"".join(area_only()) + b"bob 1\nbob 2\n", "VIEW.TXT: %r" % s.file_bytes("VIEW.TXT"))

    # With the clock column shown it is saved too; tabs stay bytes.
    s.keys("a", "t")
    s.wait_for(re.compile(r"\d\d:\d\d:\d\d\.\d\d\d bob 2"))
    s.keys("w")
    s.wait_for("Save the view as:")
    s.keys("C-a", "BSpace")
    s.type("times.txt")
    s.keys("Enter")
    s.wait_for("saved %d lines to TIMES.TXT" % (4 + len(area_only())))
    got = s.file_bytes("TIMES.TXT").decode().split("\n")
    check(got[-1] == "" and len(got) == 5 + len(area_only()), "TIMES.TXT: %r" % got)
    for line, text in zip(got, [b.decode().strip() for b in area_only()] + ["alice 1", "alice\ttab", "bob 1", "bob 2"]):
        check(re.fullmatch(r"\d\d:\d\d:\d\d\.\d\d\d " + re.escape(text), line), "TIMES.TXT line %r" % line)
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")
    check(s.file_bytes("QELM.LOG") == b"alice 1\r\nalice\ttab\r\nbob 1\r\nbob 2\r\n",
          "the log file: %r" % s.file_bytes("QELM.LOG"))


@case
def save_view_as_refuses_a_file_it_cannot_finish(s):
    """A write that fails part way (a file size limit) is told in the box and
    the dialog stays, as for a name that cannot be opened."""
    with open(s.path("VIEW.TXT"), "wb") as f:
        f.write(b"old content\n")
    w = s.start(wrap=("prlimit", "--fsize=4"))
    s.wait_for("FOLLOW", w)
    s.keys("w", window=w)
    s.wait_for("Save the view as:", w)
    s.keys("C-a", "BSpace", window=w)
    s.type("view.txt", window=w)
    s.keys("Enter", window=w)
    screen = s.wait_for("SAVE VIEW ERROR", w)
    check(re.search(r"Error \d+ writing VIEW\.TXT\.\s+The view is not saved\.", screen), screen)
    check(not re.search(r"saved \d+ lines", screen), "the status line says the view was saved")
    check(s.file_bytes("VIEW.TXT") == b"old content\n", "the failed save changed the old file: %r"
          % s.file_bytes("VIEW.TXT"))
    check(not [n for n in os.listdir(s.cwd) if n.startswith(".qelm-")], "left behind: %s" % os.listdir(s.cwd))
    s.keys("Enter", window=w)  # the box's Cancel
    s.wait_gone("SAVE VIEW ERROR", w)
    check("Save the view as:" in s.screen(w), "the dialog closed after the error")
    s.keys("Tab", "Tab", "Enter", window=w)  # Cancel
    s.wait_gone("Save the view as:", w)
    s.keys("F3", window=w)
    check(s.wait_ended(w) == 0, "exit code not 0")


@case
def view_dialogs_close_on_esc_from_every_control(s):
    """Esc cancels Save View As and Filter from each of their controls (the
    entry fields and the filter's list among them) and leaves things as they
    were; in their error boxes it closes the box and the dialog stays."""
    started(s)
    maximize(s)
    c = WireClient(s, "ALICE", 0x100)
    c.send("alice 1")
    s.wait_for("alice 1")
    dialogs = (
        ("w", "Save the view as:", ["the entry field", "OK", "Cancel"]),
        ("f", "Show only lines containing:",
         ["the clients' list", "Only This One", "the text field", "OK", "Cancel"]),
    )
    for key, title, controls in dialogs:
        for tabs, control in enumerate(controls):
            s.keys(key)
            s.wait_for(title)
            if key == "f":
                s.keys("Space")  # ALICE hidden in the dialog only
            s.keys(*(["Tab"] * tabs))
            if "field" in control:
                s.type("changed")
                s.wait_for("changed")  # the Tabs reached the field named
            s.keys("Escape")
            try:
                s.wait_gone(title)
            except Failure:
                raise Failure("Esc on %s left the dialog %r open:\n%s" % (control, title, s.screen()))
    screen = s.screen()
    check("alice 1" in screen and "FILTER" not in status(screen), "Esc applied the filter:\n%s" % screen)
    check(not [n for n in os.listdir(s.cwd) if n.endswith(".TXT") or "CHANGED" in n.upper()],
          "Esc saved the view: %s" % os.listdir(s.cwd))

    # The boxes a dialog raises: Esc closes the box, the dialog stays for a
    # new try, and Esc then closes the dialog too.
    for key, title, field, box in (("w", "Save the view as:", 0, "SAVE VIEW ERROR"),
                                   ("f", "Show only lines containing:", 2, "FILTER")):
        s.keys(key)
        s.wait_for(title)
        s.keys(*(["Tab"] * field), "C-a", "BSpace")
        s.type("nodir/view.txt" if key == "w" else "re:(")
        s.keys("Enter")
        s.wait_for(box if key == "w" else "bad regular expression")
        s.keys("Escape")
        s.wait_until(lambda: box not in s.screen() and "bad regular expression" not in s.screen(),
                     "Esc to close the box %s" % box)
        check(title in s.screen(), "Esc in the box %s closed its dialog too" % box)
        s.keys("Escape")
        s.wait_gone(title)
    c.close()
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


@case
def copy_sends_osc52_and_nothing_raw(s):
    started(s)
    maximize(s)
    s.tmux("set-option", "-g", "set-clipboard", "on")
    hostile = "copy-me \x07\x1b]2;PWNED\x07\x1b\\ end"
    c = WireClient(s, "ALICE", 0x100)
    c.send("first line", hostile, "long " + "z" * 260 + " last-part", "after")
    c.close()
    s.wait_for("after")

    s.keys("c")
    s.wait_for("nothing to copy")
    search(s, "/", "copy-me")
    s.wait_for("/copy-me")
    s.keys("c")
    s.wait_for("OSC 52 sent")
    buf = s.wait_until(lambda: s.tmux("show-buffer", check_rc=False) or None, "a tmux buffer")
    want = hostile.replace("\x1b\\", "\x1b\\")
    check(buf == want, "the copied text is %r, not %r" % (buf, want))
    check(s.pane_format("#{pane_title}") == "Qelm Logger", "the record reached the terminal raw: title %r"
          % s.pane_format("#{pane_title}"))

    # A wrapped record comes whole, its lines joined by line feeds.
    search(s, "/", "last-part")
    s.wait_for("/last-part")
    s.keys("c")
    s.wait_until(lambda: "last-part" in (s.tmux("show-buffer", check_rc=False) or ""), "the record's copy")
    buf = s.tmux("show-buffer")
    check(buf.split("\n")[0] == "long" and buf.endswith("last-part") and "\n" in buf, "copied %r" % buf)

    # No search: the top line of the paused view (all lines fit, so the
    # search left the oldest on top: the first record kept, or, with no
    # history, the area's Begin...).
    s.keys("Escape")
    s.wait_until(lambda: "/last-part" not in s.screen(), "Esc to clear the search")
    check("PAUSED" in status(s.screen()), "Esc resumed the view")
    s.keys("c")
    top = "first line" if history_kept() else "Begin..."
    try:
        s.wait_until(lambda: s.tmux("show-buffer", check_rc=False) == top, "the top line's copy")
    except Failure:
        raise Failure("buffer %r, screen:\n%s" % (s.tmux("show-buffer", check_rc=False), s.screen()))
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


def save_as(s, name):
    s.keys("w")
    s.wait_for("Save the view as:")
    s.keys("C-a", "BSpace")
    s.type(name)
    s.keys("Enter")


def refused(s, pattern):
    """The box of a refused save says pattern; it and the dialog close."""
    screen = s.wait_for("SAVE VIEW ERROR")
    check(re.search(pattern, screen), "the box does not say %r:\n%s" % (pattern, screen))
    s.keys("Enter")
    s.wait_gone("SAVE VIEW ERROR")
    s.keys("Escape")
    s.wait_gone("Save the view as:")


@case
def save_view_as_never_writes_the_log_file_nor_through_a_planted_link(s):
    """The open log file under its own name or another, a FIFO, and a link in
    a directory anyone may write are refused, each leaving its file as it
    was; a link in the user's own directory is followed; the status line
    says the name as it is on disk; nothing is left behind."""
    started(s)
    maximize(s)
    switch_file_output(s)
    s.send("logged one")
    log = s.wait_file("QELM.LOG", lambda d: d.endswith(b"logged one\r\n"), "the first line")

    save_as(s, "qelm.log")
    refused(s, r"QELM\.LOG is the log file in use")
    os.link(s.path("QELM.LOG"), s.path("OTHER.LOG"))
    save_as(s, "other.log")
    refused(s, r"OTHER\.LOG is the log file in use")
    os.mkfifo(s.path("FIFO.TXT"))
    save_as(s, "fifo.txt")
    refused(s, r"Error 5 opening FIFO\.TXT")

    os.mkdir(s.path("WW"))
    os.chmod(s.path("WW"), 0o777)
    with open(s.path("TARGET.TXT"), "wb") as f:
        f.write(b"mine\n")
    os.symlink("../TARGET.TXT", s.path("WW/VIEW.TXT"))
    save_as(s, "ww/view.txt")
    refused(s, r"Error 5 opening WW/VIEW\.TXT")
    check(s.file_bytes("TARGET.TXT") == b"mine\n", "the planted link was followed")

    os.mkdir(s.path("PD"), 0o700)
    with open(s.path("REAL.TXT"), "wb") as f:
        f.write(b"before\n")
    os.symlink("../REAL.TXT", s.path("PD/VIEW.TXT"))
    save_as(s, "pd/view.txt")
    s.wait_for(re.compile(r"saved \d+ lines to \S*/REAL\.TXT"))
    check(os.path.islink(s.path("PD/VIEW.TXT")), "the link itself was replaced")
    check(s.file_bytes("REAL.TXT").endswith(b"logged one\n"), "REAL.TXT: %r" % s.file_bytes("REAL.TXT"))

    with open(s.path("lower.txt"), "wb") as f:
        f.write(b"old\n")
    save_as(s, "lower.txt")
    s.wait_for("saved %d lines to lower.txt" % (1 + len(area_only())))
    check(s.file_bytes("lower.txt") == b"".join(area_only()) + b"logged one\n", "lower.txt: %r" % s.file_bytes("lower.txt"))
    check(not os.path.exists(s.path("LOWER.TXT")), "a second file was made beside lower.txt")

    s.send("logged two")
    s.wait_file("QELM.LOG", lambda d: d == log + b"logged two\r\n", "the log file as it was and one line more")
    left = [n for _, _, names in os.walk(s.cwd) for n in names if n.startswith(".qelm-")]
    check(not left, "temporary files left: %s" % left)
    s.end_with_f3()


class Flood:
    """A client sending "seq NNNNNN" lines until stopped (or 300,000 lines,
    whichever is first): at a few thousand a second, or (fast) as fast as
    it can."""

    def __init__(self, s, fast=False):
        self.client = WireClient(s, "FLOOD", 0x300)
        self.client.sock.settimeout(60)
        self.fast = fast
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        self.sent = 0
        for i in range(300000):
            if self.stop.is_set():
                break
            self.client.send("seq %06d" % i)
            self.sent = i + 1
            if not self.fast and i % 20 == 0:
                time.sleep(0.005)

    def close(self):
        self.stop.set()
        self.thread.join(timeout=30)
        self.client.close()


def top_seq(s):
    rows = [r for r in area_rows(s.screen()) if r.startswith("seq ")]
    check(rows, "no seq line on the screen:\n%s" % s.screen())
    return int(rows[0][4:10])


def handled(s):
    """Waits until every key sent before has been handled: the status line
    goes off and comes back (keys are handled in order)."""
    s.keys("s")
    s.wait_gone("PAUSED")
    s.keys("s")
    s.wait_for("PAUSED")


@case
def paused_view_moves_the_way_its_keys_name_under_a_flood(s):
    """Under a flood a paused view moves only the way each key names (older
    lines have left the area, so up stays); a search move that finds
    nothing leaves it where it is."""
    started(s)
    maximize(s)
    flood = Flood(s)
    try:
        # Any line from 500 on: older lines have left the area by then.
        # (Not one number range: at this rate it is on screen for ~40 ms.)
        s.wait_for(re.compile(r"seq (?!000[0-4])\d{6}"))
        s.keys("Up")
        s.wait_for("PAUSED")
        last = top_seq(s)
        for key in ("Up", "PageUp", "Up", "Home", "PageUp"):
            s.keys(key)
            handled(s)
            now = top_seq(s)
            check(now <= last, "%s moved the paused view to newer lines: seq %06d -> %06d" % (key, last, now))
            last = now
        s.keys("Down")
        handled(s)
        check(top_seq(s) >= last, "Down moved to older lines")

        search(s, "/", "re:seq [0-9]+7$")
        s.wait_for("PAUSED")
        handled(s)
        last = top_seq(s)
        for _ in range(4):
            s.keys("n")
            handled(s)
            now = top_seq(s)
            check(now <= last, "n moved the view to newer lines: seq %06d -> %06d" % (last, now))
            last = now
        search(s, "/", "absent-text")
        s.wait_for("not found")
        handled(s)
        check(top_seq(s) == last, "a search that found nothing moved the view")
    finally:
        flood.close()
    s.end_with_f3()


@case
def save_view_as_under_a_flood_holds_lines_that_were_there_together(s):
    """Saved while lines pour in, the view holds lines that were in the area
    at one moment: one after the other, without a break."""
    started(s)
    maximize(s)
    flood = Flood(s, fast=True)
    try:
        s.wait_for(re.compile(r"seq \d{6}"))
        for k in range(3):
            name = "FLOOD%d.TXT" % k
            save_as(s, name.lower())
            s.wait_for(re.compile(r"saved \d+ lines to %s" % name))
            seqs = [int(l[4:]) for l in s.file_bytes(name).decode().split("\n") if l.startswith("seq ")]
            check(len(seqs) >= 250, "%d lines saved" % len(seqs))
            breaks = [(a, b) for a, b in zip(seqs, seqs[1:]) if b != a + 1]
            check(not breaks, "%s holds lines never in the area together: %d breaks, first %r"
                  % (name, len(breaks), breaks[:3]))
    finally:
        flood.close()
    s.end_with_f3()


@case
def filter_says_connected_exactly_while_that_process_is(s):
    """connected/gone by the sender's process: another process of the same
    user name does not make a gone one connected, and the open dialog says
    so as soon as a connection ends."""
    started(s)
    maximize(s)
    first = WireClient(s, "ALICE", 0x100)
    first.send("from one hundred")
    first.close()
    s.wait_for("from one hundred")
    second = WireClient(s, "ALICE", 0x200)
    second.send("from two hundred")
    s.wait_for("from two hundred")
    screen = open_filter(s)
    check(re.search(r"ALICE\s+pid  100\s+1 records\s+gone", screen), "pid 100's entry:\n%s" % screen)
    check(re.search(r"ALICE\s+pid  200\s+1 records\s+connected", screen), "pid 200's entry:\n%s" % screen)
    second.close()
    s.wait_for(re.compile(r"ALICE\s+pid  200\s+1 records\s+gone"))
    s.keys("Escape")
    s.wait_gone("Show only lines containing:")
    s.end_with_f3()


@case
def q_exits_and_the_help_lists_every_key(s):
    started(s)
    for keys in (("F1",), ("M-h",)):
        s.keys(*keys)
        screen = s.wait_for("HELP")
        for key in ("Up Down PgUp PgDn Home", "p ", "End", "/  ?", "n  N", "Esc", "f ", "a ", "t ", "k ",
                    "e ", "E  W", "g ", "w ", "c ", "s ", "F1", "Ctrl+C", "Ctrl+L", "Ctrl+U", "Ctrl+A", "q  F3"):
            check(key in screen, "%s: the help does not list %r:\n%s" % (keys, key, screen))
        s.keys("Enter")
        s.wait_gone("Ctrl+U")
    s.keys("q")
    check(s.wait_ended() == 0, "exit code not 0")



# ---- the paused view over the history ----------------------------------------

POSITION_RE = re.compile(r"record ([\d,]+) of ([\d,]+) · \d\d:\d\d:\d\d\.\d{3} · -\d+ (?:s|min \d+ s)")


def position(s):
    """The paused view's place in the history, from the status line."""
    m = POSITION_RE.search(s.screen())
    check(m, "no position in the status line:\n%s" % s.screen())
    return int(m.group(1).replace(",", "")), int(m.group(2).replace(",", ""))


def numbered_rows(s, prefix):
    return [int(r[len(prefix):].split()[0]) for r in area_rows(s.screen()) if r.startswith(prefix)]


def wait_top(s, prefix, n):
    s.wait_until(lambda: numbered_rows(s, prefix)[:1] == [n], "%s%d on the top row" % (prefix, n))


@case
def paused_view_reaches_every_record_kept(s):
    """2,000 records, far more than the area's 300 lines: a paused view
    reaches the oldest (Home), pages through them one after the other with
    nothing left out, says where it is, and End follows again."""
    started(s)
    maximize(s)
    send_lines(s, "hist ", 2000)
    s.wait_for("hist 2000")
    s.keys("p")
    s.wait_for("PAUSED")
    s.keys("Home")
    wait_top(s, "hist ", 1)
    at, total = position(s)
    check(total >= 2000 and at <= total - 1999, "Home is at record %d of %d" % (at, total))
    rows = len(area_rows(s.screen()))
    seen = numbered_rows(s, "hist ")
    check(seen == list(range(1, len(seen) + 1)), "the oldest screen is not hist 1.. in order: %s" % seen)
    for page in range(1, 4):
        s.keys("PageDown")
        wait_top(s, "hist ", 1 + page * (rows - 1))
        check(position(s)[0] == at + page * (rows - 1), "the position did not move a page")
    s.keys("Up")
    wait_top(s, "hist ", 3 * (rows - 1))
    # The wheel moves it as Up and Down do (SGR buttons 64 up, 65 down).
    s.keys("-l", "\x1b[<65;10;10M")
    wait_top(s, "hist ", 1 + 3 * (rows - 1))
    s.keys("-l", "\x1b[<64;10;10M")
    wait_top(s, "hist ", 3 * (rows - 1))
    s.keys("End")
    s.wait_for("FOLLOW")
    s.wait_until(lambda: "hist 2000" in area_rows(s.screen())[-1], "the newest line at the bottom again")
    check(not POSITION_RE.search(s.screen()), "a following view still says a position")
    s.end_with_f3()


@case
def paused_history_screen_stays_byte_identical_under_a_flood(s):
    """Once on the history, the paused screen (colours and all) does not
    change while thousands of records arrive; Up and Down still move it by
    one line."""
    started(s)
    maximize(s)
    flood = Flood(s)
    try:
        s.wait_until(lambda: numbered_rows(s, "seq ")[:1] >= [500], "500 records")
        s.keys("Home")
        s.wait_for("PAUSED")
        wait_top(s, "seq ", 0)
        s.keys("t")  # the time column, drawn from the records kept
        s.wait_until(lambda: re.match(r"\d\d:\d\d:\d\d\.\d{3} seq 000000", area_rows(s.screen())[0]),
                     "the time column on the history's rows")
        before = without_status(styled(s))
        added = int(re.search(r"PAUSED \+(\d+) new", s.screen()).group(1))
        for step in range(3):
            target = added + 1500 * (step + 1)
            s.wait_until(lambda: int(re.search(r"PAUSED \+(\d+) new", s.screen()).group(1)) >= target,
                         "%d more records" % target)
            check(without_status(styled(s)) == before, "the paused screen changed under the flood")
        s.keys("t", "t")  # the time column off again
        s.wait_until(lambda: area_rows(s.screen())[0] == "seq 000000", "the time column off")
        before = without_status(styled(s))
        s.keys("Down")
        wait_top(s, "seq ", 1)
        s.keys("Up")
        wait_top(s, "seq ", 0)
        s.keys("Up")  # nothing older: it stays
        handled(s)
        check(without_status(styled(s)) == before, "Up at the oldest record moved the screen")
    finally:
        flood.close()
    s.end_with_f3()


@case
def a_restart_keeps_the_history_and_shows_where_runs_meet(s):
    """The records of an earlier run are reached from the next one, with a
    line where the runs meet."""
    started(s)
    send_lines(s, "earlier ", 3)
    s.wait_for("earlier 3")
    s.end_with_f3()
    w = started(s)
    maximize(s, w)
    send_lines(s, "later ", 2)
    s.wait_for("later 2", w)
    s.keys("p", window=w)
    s.wait_for("PAUSED", w)
    s.keys("Home", window=w)
    s.wait_for("earlier 1", w)
    rows = area_rows(s.screen(w))
    at = [i for i, r in enumerate(rows) if r.startswith("----- qelm started ")]
    check(len(at) == 1, "no line where the runs meet:\n%s" % "\n".join(rows))
    check(rows.index("earlier 3") < at[0] < rows.index("later 1"), "the runs' line is not between them")
    s.end_with_f3(w)


@case
def the_bound_removes_the_segment_under_a_paused_view(s):
    """With a small bound the oldest segment goes while a paused view shows
    it: the screen stays as it was, and a move goes on from there (while
    the view still has the segment mapped) or from the oldest record still
    kept, saying so."""
    started(s, ("--history", "4M"))
    maximize(s)
    flood = Flood(s, fast=True)
    try:
        s.wait_until(lambda: numbered_rows(s, "seq ")[:1] >= [500], "500 records")
        s.keys("Home")
        wait_top(s, "seq ", 0)
        before = without_status(styled(s))
        oldest = os.path.join(s.state, "qelm", "history", "0000000000000001.qhs")
        s.wait_until(lambda: not os.path.exists(oldest), "the oldest segment removed", timeout=120)
        check(without_status(styled(s)) == before, "the paused screen changed when its segment went")
        s.keys("Down")
        s.wait_until(lambda: numbered_rows(s, "seq ")[:1] not in ([], [0]), "the view to move")
        top = numbered_rows(s, "seq ")[0]
        check(top == 1 or "were removed" in s.screen(), "Down went to seq %d, saying nothing" % top)
        s.keys("Down")
        wait_top(s, "seq ", top + 1)
    finally:
        flood.close()
    s.end_with_f3()


@case
def search_goes_over_the_history_while_records_arrive(s):
    """/, n, N and ? find matches far older than the area's lines, while a
    flood goes on arriving; a long search says how far it got and Esc
    stops it."""
    started(s)
    maximize(s)
    s.send(stdin="".join("hist %d%s\n" % (i, " NEEDLE" if i in (7, 1500) else "") for i in range(1, 2001)))
    s.wait_for("hist 2000")
    flood = Flood(s)
    try:
        s.wait_until(lambda: numbered_rows(s, "seq ")[:1] >= [300], "the flood to fill the area")
        search(s, "/", "needle")
        wait_top(s, "hist ", 1500)
        check("PAUSED" in status(s.screen()), "a found search did not pause the view")
        s.keys("n")
        wait_top(s, "hist ", 7)
        s.keys("n")
        s.wait_for("no more matches")
        check(numbered_rows(s, "hist ")[:1] == [7], "n past the oldest match moved the view")
        s.keys("N")
        wait_top(s, "hist ", 1500)
        search(s, "?", "re:^hist 7 NEEDLE$")
        wait_top(s, "hist ", 7)
        check(re.search(r"PAUSED \+\d+ new", s.screen()), "records stopped arriving")
    finally:
        flood.close()
    # A search that finds nothing looks at every record: while it runs the
    # status line counts them, and Esc stops it (or it ends first, and Esc
    # then clears it: either way no search is left running).
    search(s, "/", "re:absent-(x|y)+z")
    s.wait_until(lambda: re.search(r"searching: [\d,]+ records looked at|not found", s.screen()),
                 "the search's progress or its end")
    s.keys("Escape")
    s.wait_until(lambda: "searching" not in s.screen() and
                 ("search stopped" in s.screen() or "/re:absent" not in s.screen()), "the search to end")
    s.end_with_f3()


def jump(s, when):
    s.keys("g")
    s.wait_until(lambda: re.search(r"^║g\s", s.screen(), re.M), "the time prompt")
    s.keys("-l", "--", when)  # "--": a time may start with a minus sign
    s.wait_for(when)
    s.keys("Enter")


@case
def g_jumps_to_a_time(s):
    """g takes a time as people type one: ten minutes ago is before every
    record (the oldest shows), now is after them (the newest), and what is
    no time is said so, the view left as it was."""
    started(s)
    maximize(s)
    send_lines(s, "hist ", 1000)
    s.wait_for("hist 1000")
    jump(s, "-10m")
    wait_top(s, "hist ", 1)
    s.wait_until(lambda: "PAUSED" in status(s.screen()), "g to pause the view")
    jump(s, "now")
    wait_top(s, "hist ", 1000)
    jump(s, "half past nine")
    s.wait_for("not a time")
    check(numbered_rows(s, "hist ")[:1] == [1000], "a bad time moved the view")
    s.end_with_f3()


@case
def a_million_records_reachable_by_place_and_search(s):
    """A history of 1,000,000 records (filled by the benchmark's filler, as
    the writer appends): the oldest, the newest and one in the middle are
    reached by Home, End and search, each at its place."""
    fill = os.environ.get("QELM_HISTORY_FILL")
    check(fill and os.path.exists(fill), "QELM_HISTORY_FILL names no filler: %r" % fill)
    hist = os.path.join(s.state, "qelm", "history")
    os.makedirs(hist, mode=0o700)
    for d in (s.state, os.path.join(s.state, "qelm")):
        os.chmod(d, 0o700)
    subprocess.run([fill, hist, os.path.join(s.base, "plain"), "1000000"], check=True,
                   stdout=subprocess.DEVNULL)
    started(s, ("--history", "4G"))
    maximize(s)
    slow = 120  # a sanitizer build reads a million records slowly

    def top_starts(text):
        s.wait_until(lambda: area_rows(s.screen())[:1] and area_rows(s.screen())[0].startswith(text),
                     "%s on the top row" % text, timeout=slow)

    s.keys("p")
    s.wait_for("PAUSED")
    s.keys("Home")
    top_starts("c000 r000000000 hay")
    first, total = position(s)
    check(total >= 1000001, "the history holds %d records" % total)
    # Each match on the screen (the newest fills the screen from above), and
    # the status line's place is the top row's record's.
    for text, index in (("r000999999", 999999), ("r000500000", 500000), ("r000000007", 7)):
        search(s, "/", text)
        row = "c%03d %s" % (index % 200, text)
        s.wait_until(lambda: any(r.startswith(row) for r in area_rows(s.screen())), "%s on the screen" % text,
                     timeout=slow)
        top = int(area_rows(s.screen())[0].split()[1][1:])
        at, _ = position(s)
        check(at == first + top, "the top row r%09d is said to be record %d, not %d" % (top, at, first + top))
    s.keys("End")
    s.wait_for("FOLLOW")
    s.end_with_f3()


@case
def clear_marks_the_history_for_the_paused_view(s):
    """Ctrl+C clears the area and marks the history: Home on a paused view
    then goes to the first record after the mark; the records before it
    are still kept (a restart's view reaches them)."""
    started(s)
    maximize(s)
    send_lines(s, "before ", 3)
    s.wait_for("before 3")
    s.keys("C-c")
    s.wait_gone("before 3")
    send_lines(s, "after ", 2)
    s.wait_for("after 2")
    s.keys("p")
    s.wait_for("PAUSED")
    s.keys("Home")
    s.wait_until(lambda: area_rows(s.screen())[:1] == ["after 1"], "Home on the first record after Clear")
    check(not any(r.startswith("before") for r in area_rows(s.screen())), "records before Clear shown")
    s.end_with_f3()
    w = started(s)
    maximize(s, w)
    s.keys("p", window=w)
    s.wait_for("PAUSED", w)
    s.keys("Home", window=w)
    s.wait_for("before 1", w)
    s.end_with_f3(w)

def kept_raw(s, *args):
    """What qelm-log -o raw prints of the session's history."""
    got = subprocess.run([os.environ["QELM_LOG"], "-o", "raw", "--all-lines", "--no-pager", *args],
                         env=dict(os.environ, XDG_STATE_HOME=s.state), stdout=subprocess.PIPE, check=True)
    return got.stdout


@case
def save_view_as_writes_the_history_as_qelm_log_prints_it(s):
    """Save View As writes every record kept, also those that left the
    area, byte for byte as qelm-log prints them; hidden senders are left
    out, and "From the screen's top line" starts at the paused screen's
    top line."""
    started(s)
    maximize(s)
    for user, pid, prefix in (("ALICE", 0x100, "alice "), ("BOB", 0x200, "bob ")):
        c = WireClient(s, user, pid)
        c.send(*["%s%d" % (prefix, i) for i in range(1, 201)] + [prefix + "\ttab"])
        c.close()
        s.wait_for(re.compile(prefix + " +tab"))
    s.wait_until(lambda: kept_raw(s).endswith(b"bob \ttab\n"), "the history to hold every record")

    save_as(s, "all.txt")
    s.wait_for(re.compile(r"saved \d+ lines to ALL\.TXT"))
    # The run's start is a record qelm-log prints; the view shows a run's
    # start only where it meets an earlier run.
    start, whole = kept_raw(s).split(b"\n", 1)
    check(re.fullmatch(rb"qelm \S+ started, pid \d+", start), "the history starts with %r" % start)
    check(whole.startswith(b"alice 1\n"), "the history does not go on with the first record: %r" % whole[:40])
    check(s.file_bytes("ALL.TXT") == whole, "ALL.TXT differs from qelm-log:\n%r\n%r"
          % (s.file_bytes("ALL.TXT")[:200], whole[:200]))

    open_filter(s)
    s.keys("Space", "Enter")  # ALICE hidden
    s.wait_for("FILTER:")
    save_as(s, "bob.txt")
    s.wait_for(re.compile(r"saved \d+ lines to BOB\.TXT"))
    check(s.file_bytes("BOB.TXT") == kept_raw(s, "-u", "BOB"), "BOB.TXT: %r" % s.file_bytes("BOB.TXT")[:200])

    s.keys("p")
    s.wait_for("PAUSED")
    s.keys("Home")
    top = "bob 1"  # the oldest shown: ALICE is hidden
    for _ in range(2):
        s.wait_until(lambda: area_rows(s.screen())[:1] == [top], "%r on the top row" % top)
        s.keys("PgDn")
        s.wait_until(lambda: area_rows(s.screen())[:1] not in ([top], []), "a page down")
        top = area_rows(s.screen())[0]
    check(re.fullmatch(r"bob \d+", top), "two pages down from the oldest: %r" % top)
    top = top.encode()
    s.keys("w")
    s.wait_for("Save the view as:")
    s.keys("C-a", "BSpace")
    s.type("top.txt")
    s.keys("Tab", "Tab", "Tab", "Space")
    s.keys("Enter")
    s.wait_for(re.compile(r"saved \d+ lines to TOP\.TXT"))
    bob = kept_raw(s, "-u", "BOB")
    at = bob.index(b"\n" + top + b"\n") + 1
    check(s.file_bytes("TOP.TXT") == bob[at:], "TOP.TXT from %r: %r" % (top, s.file_bytes("TOP.TXT")[:200]))
    s.end_with_f3()


@case
def e_and_w_go_over_the_history(s):
    """E and W find errors and warnings that have left the area, put them on
    the top row and stay in the history: the keys that move go on from
    there."""
    started(s)
    maximize(s)
    s.send(stdin="WARNING: old warning\nERROR: old error\n"
           + "".join("filler %d\n" % i for i in range(1, 401)) + "ERROR: new\n")
    s.wait_for("ERROR: new")
    cases = [("E", "ERROR: new"), ("E", "ERROR: old error"), ("E", "no older error"),
             ("W", "WARNING: old warning"), ("W", "no older warning")]
    for key, want in cases:
        s.keys(key)
        if want.startswith("no older"):
            s.wait_for(want)
        else:
            s.wait_until(lambda: area_rows(s.screen())[:1] == [want], "%s to put %r on the top row" % (key, want))
    check("PAUSED" in status(s.screen()), status(s.screen()))
    s.keys("Down")
    s.wait_until(lambda: area_rows(s.screen())[:2] == ["ERROR: old error", "filler 1"],
                 "Down from the warning to the next record kept")
    s.end_with_f3()


@case
def lowest_level_shown_applies_to_the_history(s):
    """The Filter dialog's lowest level hides kept records below it that
    have left the area, and Save View As leaves them out too."""
    started(s)
    maximize(s)
    s.send(stdin="INFO: old info\nWARNING: old warning\nERROR: old error\n"
           + "".join("filler %d\n" % i for i in range(1, 401)))
    s.wait_for("filler 400")
    s.keys("p")
    s.wait_for("PAUSED")
    s.keys("Home")
    s.wait_until(lambda: area_rows(s.screen())[:1] == ["INFO: old info"], "Home on the oldest record")
    open_filter(s)
    s.keys("Tab", "Tab", "Tab", "Tab", "Tab")
    s.type("warning")
    s.wait_for("warning")  # the Tabs reached the field
    s.keys("Enter")
    s.wait_gone("Lowest level shown:")
    s.wait_until(lambda: [r for r in area_rows(s.screen()) if r] == ["WARNING: old warning", "ERROR: old error"],
                 "only the warning and the error kept")
    save_as(s, "levels.txt")
    s.wait_for("saved 2 lines to LEVELS.TXT")
    check(s.file_bytes("LEVELS.TXT") == b"WARNING: old warning\nERROR: old error\n",
          "LEVELS.TXT: %r" % s.file_bytes("LEVELS.TXT"))
    s.end_with_f3()


@case
def all_of_this_user_shows_or_hides_every_process_of_a_user(s):
    """"All of This User" turns every process of the selected sender's user
    to the opposite of the selected one, other users untouched."""
    started(s)
    maximize(s)
    for user, pid in (("CAROL", 0x301), ("CAROL", 0x302), ("DAVE", 0x400)):
        c = WireClient(s, user, pid)
        c.send("%s %x" % (user.lower(), pid))
        c.close()
        s.wait_for("%s %x" % (user.lower(), pid))  # in this order in the dialog's list
    for hidden in (True, False):
        open_filter(s)
        s.keys(*["Tab"] * 6)  # the dialog's last control
        s.keys("Space")
        mark = "u" if hidden else "x"  # u: the user hidden whole
        s.wait_until(lambda: len(re.findall(r"\[%s\] CAROL" % mark, s.screen())) == 2,
                     "both of CAROL's processes [%s]" % mark)
        check(re.search(r"\[x\] DAVE", s.screen()), "DAVE's entry changed:\n%s" % s.screen())
        s.keys("Tab", "Tab", "Tab", "Tab", "Enter")  # round to OK
        s.wait_gone("Show only lines containing:")
        want = ["dave 400"] if hidden else ["carol 301", "carol 302", "dave 400"]
        s.wait_until(lambda: [r for r in area_rows(s.screen()) if r and r != "Begin..."] == want,
                     "the lines shown: %r" % want)
    s.end_with_f3()


def filter_rows(screen):
    """The Filter dialog's sender lines on the screen: (mark, user, pid, the rest)."""
    return [m.groups() for m in re.finditer(r"\[([xu ])\] (\S+)\s+pid\s+(\w+)\s+(\d+ records\s+[a-z ]+?)\s*│", screen)]


@case
def shell_loop(s, user, prefix, n):
    """Starts a shell loop of n qelm-send processes of one user, one record
    each: every record comes from a process of its own."""
    env = dict(os.environ)
    env.update(s.env)
    env.update(TALVUSER=user, SEND=s.sender, PREFIX=prefix, N=str(n))
    return subprocess.Popen(["sh", "-c", 'i=1; while [ $i -le $N ]; do "$SEND" "$PREFIX$i" || exit 1; i=$((i + 1)); done'],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def loop_ended(loop):
    _, err = loop.communicate(timeout=120)
    check(loop.returncode == 0, "the shell loop failed (%d): %s" % (loop.returncode, err))


@case
def all_of_this_user_hides_the_users_processes_to_come(s):
    """Hidden with "All of This User", a user is hidden whole: a shell
    loop's next processes (new pids) never reach the screen, the paused
    view, a search nor Save View As, and the count holds them; the dialog
    marks the user's lines; shown again, its records come back, and so do
    those of its processes to come."""
    started(s)
    maximize(s)
    loop_ended(shell_loop(s, "LOOPER", "loop a", 3))
    s.wait_for("loop a3")
    dave = WireClient(s, "DAVE", 0x400)
    dave.send("dave 1")
    s.wait_for("dave 1")

    open_filter(s)  # LOOPER's first process selected
    s.keys(*["Tab"] * 6)  # All of This User
    s.keys("Space")
    s.wait_until(lambda: [r[:2] for r in filter_rows(s.screen())] == [("u", "LOOPER")] * 3 + [("x", "DAVE")],
                 "LOOPER's lines marked hidden with their user")
    s.keys("Tab", "Tab", "Tab", "Tab", "Enter")  # round to OK
    s.wait_gone("Show only lines containing:")
    s.wait_until(lambda: "loop a" not in s.screen(), "LOOPER's lines to leave the area")

    loop = shell_loop(s, "LOOPER", "loop b", 20)
    while loop.poll() is None:
        check("loop b" not in s.screen(), "a new process of the hidden user drawn:\n%s" % s.screen())
    loop_ended(loop)
    dave.send("dave 2")  # after the loop's last record
    s.wait_for("dave 2")
    check("loop" not in s.screen(), "the hidden user's lines drawn:\n%s" % s.screen())
    said = filter_said(23, 23, 25)
    s.wait_until(lambda: re.search(re.escape(said) + "(?!, counting)", status(s.screen())),
                 "%r in the status line, not %r" % (said, status(s.screen())))

    s.keys("p")
    s.wait_for("PAUSED")
    s.keys("Home")
    shown = lambda: [r for r in area_rows(s.screen()) if r and r != "Begin..."]
    s.wait_until(lambda: shown() == ["dave 1", "dave 2"], "the paused view without LOOPER's records")
    search(s, "/", "loop b")
    s.wait_for("not found")
    save_as(s, "hidden.txt")
    s.wait_for(re.compile(r"saved \d+ lines to HIDDEN\.TXT"))
    check(s.file_bytes("HIDDEN.TXT") == b"".join(area_only()) + b"dave 1\ndave 2\n",
          "HIDDEN.TXT: %r" % s.file_bytes("HIDDEN.TXT"))

    s.keys("End")
    s.wait_for("FOLLOW")
    open_filter(s)
    # The list shows its first seven lines: the loop's next processes after DAVE.
    s.wait_until(lambda: [r[:2] for r in filter_rows(s.screen())] == [("u", "LOOPER")] * 3 + [("x", "DAVE")] +
                 [("u", "LOOPER")] * 3, "the loop's next processes listed hidden with their user")
    s.keys(*["Tab"] * 6)
    s.keys("Space")
    s.wait_until(lambda: filter_rows(s.screen())[0][:2] == ("x", "LOOPER"), "LOOPER shown again")
    check(not [r for r in filter_rows(s.screen()) if r[0] != "x"], "a line still hidden:\n%s" % s.screen())
    s.keys("Tab", "Tab", "Tab", "Tab", "Enter")
    s.wait_gone("Show only lines containing:")
    s.wait_for("loop b20")
    check("FILTER" not in status(s.screen()), "a filter still on: %r" % status(s.screen()))
    loop_ended(shell_loop(s, "LOOPER", "loop c", 2))
    s.wait_for("loop c2")

    # Hidden whole again, then one process shown alone: the user is no
    # longer hidden whole (its next process shows), the others stay hidden.
    open_filter(s)
    s.keys(*["Tab"] * 6)
    s.keys("Space")
    s.wait_until(lambda: filter_rows(s.screen())[0][:2] == ("u", "LOOPER"), "LOOPER hidden whole again")
    s.keys("Tab", "Space")  # the list: LOOPER's first process
    s.wait_until(lambda: [r[:2] for r in filter_rows(s.screen())] == [("x", "LOOPER")] + [(" ", "LOOPER")] * 2 +
                 [("x", "DAVE")] + [(" ", "LOOPER")] * 3, "one process shown, the rest hidden one by one")
    s.keys("Tab", "Tab", "Tab", "Enter")
    s.wait_gone("Show only lines containing:")
    loop_ended(shell_loop(s, "LOOPER", "loop d", 1))
    s.wait_for("loop d1")
    rows = area_rows(s.screen())
    check("loop a1" in rows and not [r for r in rows if re.match(r"loop [abc]", r) and r != "loop a1"],
          "the lines shown: %r" % rows)
    dave.close()
    s.end_with_f3()


@case
def filter_reaches_the_senders_of_earlier_runs(s):
    """After a restart the Filter dialog lists the earlier run's senders as
    the history's scan finds them; hiding them ("All of This User" too)
    hides their kept records in the paused view and in Save View As, the
    count is over the records kept, and the choice holds at the next
    opening, where one of them is shown again."""
    started(s)
    for user, pid, prefix in (("ALICE", 0x100, "alice a"), ("ALICE", 0x101, "alice b"), ("BOB", 0x200, "bob ")):
        c = WireClient(s, user, pid)
        c.send(prefix + "1", prefix + "2")
        c.close()
        s.wait_for(prefix + "2")
    s.end_with_f3()
    w = started(s)
    maximize(s, w)
    carol = WireClient(s, "CAROL", 0x300)
    carol.send("carol 1")
    s.wait_for("carol 1", w)

    s.keys("f", window=w)
    s.wait_for("Show only lines containing:", w)
    s.wait_for("History: 3 more senders among the records kept", w)
    rows = filter_rows(s.screen(w))
    check(rows == [("x", "CAROL", "300", "1 records  connected"), ("x", "ALICE", "100", "2 records  earlier run"),
                   ("x", "ALICE", "101", "2 records  earlier run"), ("x", "BOB", "200", "2 records  earlier run")],
          "the senders listed: %r\n%s" % (rows, s.screen(w)))
    s.keys("Down", window=w)  # ALICE 100
    s.keys(*["Tab"] * 6, window=w)  # All of This User
    s.keys("Space", window=w)
    s.wait_until(lambda: [r[0] for r in filter_rows(s.screen(w))] == ["x", "u", "u", "x"],
                 "both of ALICE's earlier processes hidden with their user")
    s.keys("Tab", "Tab", "Tab", "Tab", "Enter", window=w)  # round to OK
    s.wait_gone("Show only lines containing:", w)
    # Kept: six records of the earlier run and CAROL's (a run's start is none).
    s.wait_until(lambda: re.search(r"FILTER: 4 of 7 hidden(?!, counting)", s.screen(w)), "the count over the history")
    # The same user name and pid in this run: hidden in the area too.
    again = WireClient(s, "ALICE", 0x100)
    again.send("alice a3")
    again.close()
    s.wait_until(lambda: re.search(r"FILTER: 5 of 8 hidden(?!, counting)", s.screen(w)), "the new record counted")
    s.wait_until(lambda: "alice a3" not in s.screen(w), "ALICE 100's line of this run to leave the area")

    s.keys("p", window=w)
    s.wait_for("PAUSED", w)
    s.keys("Home", window=w)
    shown = lambda: [r for r in area_rows(s.screen(w)) if r and not r.startswith("----- qelm started")]
    s.wait_until(lambda: shown() == ["bob 1", "bob 2", "carol 1"], "ALICE's kept records hidden in the paused view")
    save_as_in(s, w, "hidden.txt")
    s.wait_for(re.compile(r"saved \d+ lines to HIDDEN\.TXT"), w)
    saved = [l for l in s.file_bytes("HIDDEN.TXT").decode().splitlines() if not l.startswith("----- qelm started")]
    check(saved == ["bob 1", "bob 2", "carol 1"], "HIDDEN.TXT: %r" % saved)

    # Shown again, one process of the two: the rest stays as it was.
    s.keys("f", window=w)
    s.wait_for("Show only lines containing:", w)
    s.wait_until(lambda: [r[0] for r in filter_rows(s.screen(w))] == ["x", "u", "u", "x"],
                 "the choice kept at the next opening")
    s.keys("Down", "Down", "Space", "Enter", window=w)  # ALICE 101
    s.wait_gone("Show only lines containing:", w)
    s.wait_until(lambda: re.search(r"FILTER: 3 of 8 hidden(?!, counting)", s.screen(w)), "ALICE 101's records counted as shown")
    s.keys("Home", window=w)
    s.wait_until(lambda: shown() == ["alice b1", "alice b2", "bob 1", "bob 2", "carol 1"],
                 "ALICE 101's records shown again")
    carol.close()
    s.end_with_f3(w)


@case
def filter_tells_the_history_senders_apart_by_peer(s):
    """Two TCP peers of an earlier run with the same user name and process id
    are two senders of the history, each with its address; hiding one hides
    only its kept records."""
    w = started(s, env={"QELM_LISTEN": "127.0.0.1:0"})
    maximize(s, w)
    said = re.compile(r"listen 127\.0\.0\.1:(\d+) ")
    port = int(said.search(s.wait_for(said, w)).group(1))
    pipe = b"\\PIPE\\QELM\\SERVER\\LOGGER"
    for source in ("127.0.0.2", "127.0.0.3"):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as c:
            c.settimeout(10)
            c.bind((source, 0))
            c.connect(("127.0.0.1", port))
            c.sendall(len(pipe).to_bytes(4, "little") + pipe)
            check(c.recv(1) == b"\x01", "the logger did not take the TCP peer")
            record = b"EVE\0" + struct.pack("<HH", 0x500, 1) + b"eve from " + source.encode() + b"\0"
            c.sendall(len(record).to_bytes(4, "little") + record)
            s.wait_for("eve from " + source, w)
    s.end_with_f3(w)
    w = started(s)
    maximize(s, w)
    s.keys("f", window=w)
    s.wait_for("History: 2 more senders among the records kept", w)
    entries = re.findall(r"\[x\] EVE@(127\.0\.0\.\d)\s+pid  500\s+1 records\s+earlier run", s.screen(w))
    check(entries == ["127.0.0.2", "127.0.0.3"], "EVE's entries: %r\n%s" % (entries, s.screen(w)))
    s.keys("Space", "Enter", window=w)  # the first: from 127.0.0.2
    s.wait_gone("Show only lines containing:", w)
    s.keys("p", window=w)
    s.wait_for("PAUSED", w)
    s.keys("Home", window=w)
    s.wait_until(lambda: [r for r in area_rows(s.screen(w)) if r.startswith("eve")] == ["eve from 127.0.0.3"],
                 "only the other peer's record shown")
    s.end_with_f3(w)

@case
def filter_count_leaves_what_the_bound_removed(s):
    """The count over the history is of the records kept: those of the
    segments the bound removed under a flood are no longer in it."""
    w = started(s, args=("--history", "4M"))
    maximize(s, w)
    ann, ben = WireClient(s, "ANN", 0x10), WireClient(s, "BEN", 0x20)
    ann.send("ann start")
    s.wait_for("ann start", w)
    ben.send("ben start")
    s.wait_for("ben start", w)
    s.keys("f", window=w)
    s.wait_for("Show only lines containing:", w)
    s.keys("Space", "Enter", window=w)  # ANN hidden
    s.wait_gone("Show only lines containing:", w)
    pad = "." * 200
    for i in range(15000):  # about 8 MB kept of 4 MiB
        ann.send("ann %d %s" % (i, pad))
        ben.send("ben %d %s" % (i, pad))
    ann.close()
    ben.close()
    s.wait_for("ben 14999", w)
    lasts = [b"\n%s 14999 %s\n" % (who, pad.encode()) for who in (b"ann", b"ben")]
    s.wait_until(lambda: all(l in kept_raw(s) for l in lasts), "the history to hold both last records")
    kept = [l for l in kept_raw(s).split(b"\n") if l and not re.fullmatch(rb"qelm \S+ started, pid \d+", l)]
    check(len(kept) < 30002 and not kept[0].startswith(b"ann start"), "the bound removed nothing: %d kept" % len(kept))
    want = "FILTER: {:,} of {:,} hidden".format(sum(l.startswith(b"ann ") for l in kept), len(kept))
    s.wait_until(lambda: re.search(re.escape(want) + "(?!, counting)", s.screen(w)),
                 "%r in the status line, not %r" % (want, status(s.screen(w))))
    s.end_with_f3(w)

def save_as_in(s, window, name):
    s.keys("w", window=window)
    s.wait_for("Save the view as:", window)
    s.keys("C-a", "BSpace", window=window)
    s.type(name, window=window)
    s.keys("Enter", window=window)


@case
def save_view_as_over_the_history_fails_part_way(s):
    """A save of the history that a file size limit stops after its first
    writes: the box says the view is not saved, the old file is as it was
    and the temporary file is gone.  The area alone (300 short lines) would
    fit under the limit: only the history's save reaches it."""
    with open(s.path("VIEW.TXT"), "wb") as f:
        f.write(b"old content\n")
    # Segments of 256 KiB (--history 4M) fit under the limit; the save's
    # 600 kB of lines do not.
    w = s.start(args=("--history", "4M"), wrap=("prlimit", "--fsize=%d" % (384 * 1024)))
    s.wait_for("FOLLOW", w)
    s.send(stdin="".join("record %05d %s\n" % (i, "x" * 86) for i in range(6000)))
    s.wait_for("record 05999", w)
    save_as_in(s, w, "view.txt")
    screen = s.wait_for("SAVE VIEW ERROR", w)
    check(re.search(r"Error \d+ writing VIEW\.TXT\.\s+The view is not saved\.", screen), screen)
    check(not re.search(r"saved \d+ lines", screen), "the status line says the view was saved")
    check(s.file_bytes("VIEW.TXT") == b"old content\n", "the failed save changed the old file: %r"
          % s.file_bytes("VIEW.TXT")[:100])
    check(not [n for n in os.listdir(s.cwd) if n.startswith(".qelm-")], "left behind: %s" % os.listdir(s.cwd))
    s.keys("Enter", window=w)  # the box's Cancel
    s.wait_gone("SAVE VIEW ERROR", w)
    s.keys("F3", window=w)
    check(s.wait_ended(w) == 0, "exit code not 0")


if __name__ == "__main__":
    sys.exit(run_case(CASES))
