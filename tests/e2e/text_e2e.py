#!/usr/bin/env python3
"""End-to-end checks of how record text is drawn, in a real terminal: UTF-8
as characters with their widths, program colours (SGR) as colours, every
other escape as glyphs, and a non-UTF-8 locale showing every byte as its
code page 437 glyph.  The log file keeps the bytes as received.

    text_e2e.py CASE --qelm PATH --send PATH

Exit status 0 passes, 1 fails, 77 skips (no tmux).
"""

import os
import re
import shutil
import socket
import time
import struct
import subprocess
import sys
import unicodedata

from app_e2e import started, switch_file_output
from qelm_tmux import SKIP, check, run_case
from view_e2e import colour_of, maximize, styled

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def send_bytes(s, *records, user=b"TEXT"):
    """Records of raw bytes from one client, as docs/wire.md tells."""
    # "Begin..." shows before the server has made its pipe: wait for it.
    path = os.path.join(s.runtime, "PIPE/QELM/SERVER/LOGGER")
    deadline = time.monotonic() + 15
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            sock.connect(path)
            break
        except (FileNotFoundError, ConnectionRefusedError):
            sock.close()
            check(time.monotonic() < deadline, "the logger's pipe never appeared")
            time.sleep(0.05)
    sock.settimeout(5)
    check(sock.recv(1) == b"\x01", "the logger did not take the connection")
    for r in records:
        sock.send(user + b"\0" + struct.pack("<HH", 0x42, 1) + r + b"\0")
    sock.close()


def cells(line):
    """The terminal cells a line of the captured screen takes."""
    n = 0
    for ch in line:
        if unicodedata.combining(ch):
            continue
        n += 2 if unicodedata.east_asian_width(ch) in "WF" else 1
    return n


# The 16 colours, the 256 and 24-bit colours.
FG = re.compile(r"\x1b\[(3[0-7]|9[0-7]|38;5;\d+|38;2;\d+;\d+;\d+)m")


def fg_before(screen, text):
    """The foreground colour in force where text starts on the styled screen."""
    return colour_of(screen, text, FG)


@case
def utf8_shown_as_characters_and_logged_byte_for_byte(s):
    started(s)
    maximize(s)
    switch_file_output(s)
    records = ["utf8: café ✓ Grüße".encode(), "wide: 中文字 end".encode(), "mark: e\u0301x".encode(),
               "format: a\u200bb\u202ec".encode(), b"bytes: caf\xe9 \xc3 end"]
    send_bytes(s, *records)
    screen = s.wait_for("bytes: ")
    for shown in ("utf8: café ✓ Grüße", "wide: 中文字 end", "mark: e\u0301x", "format: a▯b▯c",
                  "bytes: cafΘ ├ end"):
        check(shown in screen, "%r is not on the screen:\n%s" % (shown, screen))
    for line in screen.rstrip("\n").split("\n"):
        check(cells(line) == s.cols, "a row of %d cells, not %d: %r" % (cells(line), s.cols, line))
    want = b"".join(r + b"\r\n" for r in records)
    s.wait_file("QELM.LOG", lambda d: d == want, "the records' bytes as received")
    # Save View As keeps them too.
    s.keys("w")
    s.wait_for("Save the view as:")
    s.keys("C-a", "BSpace")
    s.type("view.txt")
    s.keys("Enter")
    s.wait_for("saved 6 lines to VIEW.TXT")
    saved = s.file_bytes("VIEW.TXT")
    check(saved == b"Begin...\n" + b"".join(r + b"\n" for r in records), "VIEW.TXT: %r" % saved)
    s.end_with_f3()


@case
def wide_character_at_the_right_border(s):
    started(s)
    maximize(s)
    s.send("y" * 250)
    screen = s.wait_for("y" * 50)
    width = max(len(m) for m in re.findall(r"y+", screen))
    # One cell short of the border: the wide character does not fit and its
    # cell stays blank; two cells short, it fits exactly.
    send_bytes(s, b"a" * (width - 1) + "中Q".encode(), b"b" * (width - 2) + "文Q".encode())
    screen = s.wait_for("b" * (width - 2))
    rows = {l.strip("║").strip()[:1]: l for l in screen.split("\n") if "aaaa" in l or "bbbb" in l}
    check(rows["a"].endswith("a" * (width - 1) + " ║"), "the row's end: %r" % rows["a"][-20:])
    check(rows["b"].endswith("b" * (width - 2) + "文║"), "the row's end: %r" % rows["b"][-20:])
    for l in rows.values():
        check(cells(l) == s.cols, "a row of %d cells: %r" % (cells(l), l))
    # Scrolled right by one, the wide character is whole again.
    s.keys("Right")
    s.wait_for("a" * (width - 2) + "中║")
    s.end_with_f3()


@case
def program_colours_drawn_and_every_other_escape_a_glyph(s):
    started(s, env={"TERM": "tmux-256color", "COLORTERM": "truecolor"})
    maximize(s)
    switch_file_output(s)
    record = (b"\x1b[31mRED\x1b[0m plain \x1b[38;5;196mC256\x1b[0m \x1b[38;2;10;200;30mRGB\x1b[0m "
              b"\x1b[1mBOLD\x1b[0m \x1b]2;PWNED\x07 \x1b[2J\x1b[Hend")
    send_bytes(s, record)
    s.wait_for("end")
    screen = styled(s)
    plain = fg_before(screen, "plain")
    check(fg_before(screen, "RED") == "31", "RED drawn in %r" % fg_before(screen, "RED"))
    check(fg_before(screen, "C256") == "38;5;196", "C256 drawn in %r" % fg_before(screen, "C256"))
    check(fg_before(screen, "RGB") == "38;2;10;200;30", "RGB drawn in %r" % fg_before(screen, "RGB"))
    check("\x1b[1mBOLD" in screen, "BOLD is not bold")
    text = s.screen()
    check("RED plain C256 RGB BOLD ←]2;PWNED• ←[2J←[Hend" in text, "the record as drawn:\n%s" % text)
    check(s.pane_format("#{pane_title}") == "Qelm Logger", "the title became %r" % s.pane_format("#{pane_title}"))

    # Colour by Client wins over the program's colours.
    s.keys("k")
    s.wait_until(lambda: fg_before(styled(s), "RED") == fg_before(styled(s), "plain"),
                 "RED in the client's colour")
    s.keys("k")
    s.wait_until(lambda: fg_before(styled(s), "RED") == "31", "RED in red again")
    # Program Colours off: the sequences are glyphs as every other escape.
    s.keys("e")
    s.wait_for("←[31mRED←[0m plain ←[38;5;196mC256")
    check(fg_before(styled(s), "RED") == plain, "RED still coloured with Program Colours off")
    s.wait_file("QELM.LOG", lambda d: d == record + b"\r\n", "the record's bytes as received")
    s.end_with_f3()


@case
def filter_dialog_counts_cells(s):
    started(s)
    maximize(s)
    for user in ("AA", "Jörg", "中文名"):
        send_bytes(s, ("from " + user).encode(), user=user.encode())
        s.wait_for("from " + user)
    s.keys("f")
    screen = s.wait_for("Show only lines containing:")
    at = {}
    for line in screen.split("\n"):
        for user in ("AA", "Jörg", "中文名"):
            if "] " + user in line:
                at[user] = cells(line[:line.index(" pid ")])
    check(len(at) == 3, "not every sender is in the dialog:\n%s" % screen)
    check(len(set(at.values())) == 1, "the pid column is not straight: %r\n%s" % (at, screen))
    s.keys("Escape")
    s.wait_gone("Show only lines containing:")
    s.end_with_f3()


@case
def drawn_by_curses_the_same(s):
    """A terminal whose cursor address is not the ANSI form is drawn by
    ncurses' wide-character calls: the same characters, widths and colours."""
    if not (shutil.which("infocmp") and shutil.which("tic")):
        print("skip: no infocmp or tic")
        sys.exit(SKIP)
    # screen's description with the cursor addressed by HVP (CSI row;col f),
    # which tmux takes as it takes CUP.
    src = subprocess.run(["infocmp", "-x", "screen"], capture_output=True, text=True, check=True).stdout
    src = src.replace("cup=\\E[%i%p1%d;%p2%dH", "cup=\\E[%i%p1%d;%p2%df", 1)
    src = re.sub(r"^screen\|[^,]*,", "qelm-hvp|screen addressed by HVP,", src, count=1, flags=re.M)
    check("%p2%df" in src, "no cup to change in screen's description")
    db = os.path.join(s.base, "terminfo")
    with open(os.path.join(s.base, "hvp.src"), "w") as f:
        f.write(src)
    subprocess.run(["tic", "-x", "-o", db, os.path.join(s.base, "hvp.src")], check=True)
    started(s, env={"TERM": "qelm-hvp", "TERMINFO": db})
    maximize(s)
    send_bytes(s, "utf8: café 中文 e\u0301x \x1b[31mRED\x1b[0m end".encode(), "a\u200bb".encode())
    screen = s.wait_for("a▯b")
    check("utf8: café 中文 e\u0301x RED end" in screen, "the record as drawn:\n%s" % screen)
    for line in screen.rstrip("\n").split("\n"):
        check(cells(line) == s.cols, "a row of %d cells, not %d: %r" % (cells(line), s.cols, line))
    check(fg_before(styled(s), "RED") == "31", "RED drawn in %r" % fg_before(styled(s), "RED"))
    s.end_with_f3()


def top_row(s):
    """The message area's first text row."""
    lines = s.screen().split("\n")
    menu = next(i for i, l in enumerate(lines) if "Options" in l and "Help" in l)
    return lines[menu + 1]


@case
def levels_coloured_found_and_filtered(s):
    started(s)
    maximize(s)
    fillers = [b"filler %d" % i for i in range(40)]
    send_bytes(s, b"WARNING: w1", b"2027-01-03 20:34:46 ERROR e1", b"INFO: i1", b"[debug] d1",
               b"<3>e2", *fillers)
    s.wait_for("filler 39")
    send_bytes(s, b"\x1b[32mERROR: green by the program\x1b[0m")
    s.wait_for("green by the program")
    shown = styled(s)
    check(fg_before(shown, "ERROR: green") == "32", "the program's colour lost to the level's")
    plain = fg_before(shown, "filler 39")

    # E: the next older error on the top row (as far as the lines allow),
    # paused: from the newest, the program's coloured ERROR (the bottom
    # line, which stays there); again; again; none; then W.
    s.keys("E")
    s.wait_for("PAUSED")
    s.keys("E")
    s.wait_until(lambda: "e2" in top_row(s), "E to show <3>e2 on top")
    check(fg_before(styled(s), "<3>e2") == "91", "the error is not red:\n%s" % styled(s))
    s.keys("E")
    s.wait_until(lambda: "ERROR e1" in top_row(s), "E to show the older error on top")
    s.keys("E")
    s.wait_for("no older error")
    s.keys("W")
    s.wait_until(lambda: "WARNING: w1" in top_row(s), "W to show the warning on top")
    shown = styled(s)
    check(fg_before(shown, "WARNING: w1") == "93", "the warning is not yellow")
    check(fg_before(shown, "INFO: i1") == plain, "info took a colour")
    check(re.search(r"\x1b\[(0;)?2m[^\n]*\[debug\] d1", shown), "debug is not dimmed:\n%s" % shown)

    # View > Level Colours off.
    s.keys("M-v")
    s.wait_for("Level Colours")
    s.keys("l")
    s.wait_gone("Level Colours")
    s.wait_until(lambda: fg_before(styled(s), "WARNING: w1") == plain, "the level colours to go")
    s.keys("End")

    # Filter: the lowest level shown (the dialog's last control).
    s.keys("f")
    s.wait_for("Lowest level shown:")
    s.keys("Tab", "Tab", "Tab", "Tab", "Tab")
    s.type("warning")
    s.wait_for("warning")  # the Tabs reached the field
    s.keys("Enter")
    s.wait_gone("Lowest level shown:")
    s.wait_gone("filler 39")
    screen = s.screen()
    for kept in ("WARNING: w1", "ERROR e1", "<3>e2", "ERROR: green"):
        check(kept in screen, "%r hidden by the level filter:\n%s" % (kept, screen))
    for gone in ("INFO: i1", "[debug] d1", "filler 0"):
        check(gone not in screen, "%r still shown:\n%s" % (gone, screen))
    check("Begin..." in screen, "the logger's own line was hidden")
    s.keys("a")  # Show All
    s.wait_for("filler 39")
    s.end_with_f3()


@case
def non_utf8_locale_shows_every_byte(s):
    started(s, env={"LANG": "C", "LC_ALL": "C"})
    send_bytes(s, "utf8: café 中".encode())
    s.wait_for("utf8: caf├⌐ Σ╕¡")
    s.end_with_f3()


if __name__ == "__main__":
    sys.exit(run_case(CASES))
