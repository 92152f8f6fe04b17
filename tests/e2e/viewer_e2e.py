#!/usr/bin/env python3
"""qelm --view, the real program in tmux beside a real logger (a service
under no terminal, or a windowed one in another tmux window).

    viewer_e2e.py CASE --qelm PATH --send PATH

two_viewers_follow_a_flood_one_paused: two viewers beside a service under a
flood: one follows (in order, none twice; once the flood ends its screen
holds every record in a row), the other is paused on the history and its
screen stays byte for byte (time column, colours and all) until End.

viewer_before_the_service_and_after_it_stops: a viewer started with no
logger and no history says so, then follows the service started after it
(which keeps its history: the viewer took no lock); once the service stops
it says no logger runs, and a viewer started then shows the past run; beside
a service that keeps no history (--history 0) it says so.

follows_a_new_run_and_a_history_made_anew: one viewer left running shows
each later service's records: a restart's new run, and a history removed
and begun again (numbered from 1, in new files) by the next service.

sender_time_of_a_followed_syslog_record: T shows a syslog record's own time
on the row the viewer followed, as the logger's own area does.

logger_items_greyed_and_clear_is_this_views_own: beside a windowed logger,
Log Messages to File and Test are greyed and their keys do nothing; Clear
empties that viewer only, not the other viewer nor the logger.

connected_users_through_the_status_socket: Connected Users in a viewer
names the running logger's users, or says no logger runs; the report is
the viewer's own (a viewer started later does not see it).

falls_behind_skips_ahead_and_says_so: a viewer held (SIGSTOP) while more
records arrive than it would read to catch up jumps to the newest and says
once how many it passed over; one started after the flood passes over none.

home_is_the_oldest_kept_once_the_bound_removed_segments: a windowed logger
and a viewer, both paused on the oldest record while the bound removes its
segment under a flood: Home then goes, in both, to the record qelm-log
prints first, and both say "record 1 of" as many records as it prints.

search_filter_and_save_as_in_the_logger: in a viewer, / finds a record that
left the area, the Filter dialog hides a sender, and Save View As writes
what qelm-log prints of the other sender, byte for byte.

refuses_the_loggers_options (no terminal): --view with --service, --status,
--log, --truncate or --forward ends with 2 and one line; the logger's
QELM_SYSLOG and QELM_FORWARD, which would refuse a logger, are not the
viewer's (it goes on, to find no terminal here: exit 1).

Exit status 0 passes, 1 fails, 77 skips (no tmux).
"""

import calendar
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

from qelm_tmux import DEADLINE, check, run_case
from syslog_e2e import UDP, free_port
from view_e2e import POSITION_RE, Flood, WireClient, area_rows, kept_raw, maximize, open_filter, save_as, search, top_row

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


class Service:
    """qelm --service in a session of its own, no terminal, its lines to a
    file; up once --status answers."""

    def __init__(self, s, args=()):
        self.s = s
        self.env = dict(os.environ, **s.env)
        self.err = open(os.path.join(s.base, "service.err"), "ab")
        self.p = subprocess.Popen([s.qelm, "--service", *args], cwd=s.cwd, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=self.err, stderr=self.err, start_new_session=True)
        s.wait_until(lambda: self.status().returncode == 0, "the service to answer --status")

    def status(self):
        return subprocess.run([self.s.qelm, "--status"], env=self.env, capture_output=True, text=True)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        code = self.p.wait(timeout=DEADLINE)
        self.err.close()
        check(code == 0, "the service's exit code is %s, not 0" % code)


def viewer(s, logger=None):
    """A maximized viewer; waits until its status line says whose it is."""
    w = s.start(["--view", "--maximized"])
    says = "VIEWER of pid %d" % logger if logger else "VIEWER: no logger running"
    s.wait_for(says, w)
    return w


def styled(s, w):
    """The screen with its colours and attributes, the status line cut out."""
    screen = s.tmux("capture-pane", "-p", "-e", "-t", s.target(w))
    return "\n".join(l for l in screen.split("\n") if not re.search(r"FOLLOW|PAUSED", l))


def rows_of(screen):
    """The message area's rows down to its last line that holds text."""
    rows = area_rows(screen)
    while rows and rows[-1] == "":
        rows.pop()
    return rows


def seqs(s, w):
    return [int(r[4:10]) for r in area_rows(s.screen(w)) if re.match(r"seq \d{6}$", r)]


def ended(s, *windows):
    for w in windows:
        s.keys("F3", window=w)
        check(s.wait_ended(w) == 0, "window %d's exit code is not 0" % w)


@case
def two_viewers_follow_a_flood_one_paused(s):
    service = Service(s)
    try:
        follows, paused = viewer(s, service.p.pid), viewer(s, service.p.pid)
        warm = WireClient(s, "WARM", 0x10)
        warm.send("warm up")
        s.wait_for("warm up", follows)
        s.wait_for("warm up", paused)
        s.keys("Home", window=paused)  # paused, on the history's oldest record
        s.wait_until(lambda: rows_of(s.screen(paused))[:1] == ["warm up"], "Home on the oldest record")
        s.keys("t", window=paused)  # the time column, from the records' own arrival
        s.wait_until(lambda: re.match(r"\d\d:\d\d:\d\d\.\d{3} warm up$", rows_of(s.screen(paused))[0]),
                     "the time column")
        before = styled(s, paused)
        flood = Flood(s)
        try:
            for target in (1500, 3000, 4500):
                s.wait_until(lambda: (seqs(s, follows) or [0])[-1] >= target, "the follower at seq %d" % target)
                shown = seqs(s, follows)  # a batch being drawn may still show the one before
                check(shown == sorted(set(shown)), "the following viewer doubled or reordered records: %r" % shown)
                now = styled(s, paused)
                check(now == before, "the paused viewer's screen changed under the flood")
        finally:
            flood.close()
        warm.send("flood over")
        s.wait_for("flood over", follows)
        shown = seqs(s, follows)
        check(shown and shown == list(range(shown[0], shown[0] + len(shown))),
              "the following viewer's screen skipped a record: %r" % shown)
        check(styled(s, paused) == before, "the paused viewer's screen changed under the flood")
        s.keys("End", window=paused)
        s.wait_for("flood over", paused)
        warm.close()
        ended(s, follows, paused)
    finally:
        service.stop()


@case
def viewer_before_the_service_and_after_it_stops(s):
    check(not os.path.exists(os.path.join(s.state, "qelm")), "the state directory is not fresh")
    early = viewer(s)
    service = Service(s)
    try:
        s.wait_for("VIEWER of pid %d (service)" % service.p.pid, early)
        c = WireClient(s, "RUNNER", 0x20)
        c.send("run one 1", "run one 2", "run one 3")
        c.close()
        screen = s.wait_for("run one 3", early)
        rows = rows_of(screen)
        check(rows[-3:] == ["run one 1", "run one 2", "run one 3"], "the viewer's rows: %r" % rows)
        check("history on" in service.status().stdout, "the service keeps no history beside a viewer: %s"
              % service.status().stdout)
    finally:
        service.stop()
    s.wait_for("VIEWER: no logger running", early)
    late = viewer(s)
    rows = rows_of(s.wait_for("run one 3", late))
    check(any(r.startswith("----- qelm started ") for r in rows), "no run's start in the past run: %r" % rows)
    check(rows[-3:] == ["run one 1", "run one 2", "run one 3"], "the late viewer's rows: %r" % rows)
    # A logger that keeps nothing gives a viewer nothing to follow: it says so.
    bare = Service(s, ["--history", "0"])
    try:
        s.wait_for("VIEWER of pid %d (service): it keeps no history now" % bare.p.pid, early)
    finally:
        bare.stop()
    ended(s, early, late)


@case
def follows_a_new_run_and_a_history_made_anew(s):
    w = viewer(s)
    for run, fresh in (("one", False), ("two", False), ("three", True)):
        if fresh:  # the history removed while the viewer holds its segments: the next logger starts it anew
            shutil.rmtree(os.path.join(s.state, "qelm", "history"))
        service = Service(s)
        try:
            s.wait_for("VIEWER of pid %d (service)" % service.p.pid, w)
            c = WireClient(s, "RUNNER", 0x20)
            c.send("run %s 1" % run, "run %s 2" % run)
            c.close()
            rows = rows_of(s.wait_for("run %s 2" % run, w))
            check(rows[-2:] == ["run %s 1" % run, "run %s 2" % run], "run %s, the viewer's rows: %r" % (run, rows))
        finally:
            service.stop()
        s.wait_for("VIEWER: no logger running", w)
    ended(s, w)


@case
def sender_time_of_a_followed_syslog_record(s):
    port = free_port(UDP)
    service = Service(s, ["--syslog", "udp://127.0.0.1:%d" % port])
    try:
        w = viewer(s, service.p.pid)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.sendto(b"<14>1 2020-01-01T00:00:00.250Z h1 far - - - written long ago", ("127.0.0.1", port))
        s.wait_for("written long ago", w)
        own = time.strftime("%H:%M:%S", time.localtime(calendar.timegm((2020, 1, 1, 0, 0, 0)))) + ".250 "
        s.keys("T", window=w)
        s.wait_until(lambda: any(r.startswith(own) and r.endswith("written long ago") for r in rows_of(s.screen(w))),
                     "the record's own time %r in the followed row" % own)
        ended(s, w)
    finally:
        service.stop()


@case
def logger_items_greyed_and_clear_is_this_views_own(s):
    logger = s.start()
    s.wait_for("Begin...", logger)
    pid = s.pid(logger)
    mine, other = viewer(s, pid), viewer(s, pid)
    s.send("kept 1", "kept 2")
    for w in (logger, mine, other):
        s.wait_for("kept 2", w)

    s.keys("M-o", window=mine)
    s.wait_for("Clear Message Area", mine)
    menu = s.tmux("capture-pane", "-p", "-e", "-t", s.target(mine))
    grey = {}
    for item in ("og Messages to File...", "est...", "onnected", "bout..."):
        line = next((l for l in menu.split("\n") if item in l), "")
        grey[item] = re.search(r"\x1b\[90m[^\x1b]*\x1b\[[0-9;]*m[^\x1b]*" + re.escape(item), line) is not None
    check(grey == {"og Messages to File...": True, "est...": True, "onnected": False, "bout...": False},
          "greyed items: %r" % grey)
    s.keys("Escape", "Escape", window=mine)
    s.wait_gone("Clear Message Area", mine)
    s.keys("C-l", window=mine)
    s.stays("Log File:", False, window=mine)
    s.keys("C-t", window=mine)
    s.stays("Server Name:", False, window=mine)

    s.keys("C-c", window=mine)
    s.wait_gone("kept 2", mine)
    for w in (logger, other):
        check("kept 2" in s.screen(w), "Clear in one viewer cleared window %d" % w)
    s.send("after clear")
    for w in (logger, mine, other):
        s.wait_for("after clear", w)
    check("kept 1" not in s.screen(mine), "the cleared viewer shows the old records again")
    ended(s, mine, other, logger)


@case
def connected_users_through_the_status_socket(s):
    w = viewer(s)
    s.keys("C-u", window=w)
    rows = rows_of(s.wait_for("No logger running", w))
    check(rows[-3:] == ["** Connected Users ***", "", "No logger running"], "the report: %r" % rows)
    service = Service(s)
    try:
        alice = WireClient(s, "ALICE", 0x100)
        alice.send("alice here")
        s.wait_for("alice here", w)
        s.wait_for("VIEWER of pid %d" % service.p.pid, w)
        s.keys("C-u", window=w)
        s.wait_until(lambda: rows_of(s.screen(w))[-3:] == ["** Connected Users ***", "", "ALICE"],
                     "the logger's users in the viewer")
        late = viewer(s, service.p.pid)
        rows = rows_of(s.wait_for("alice here", late))
        check("** Connected Users ***" not in rows, "the viewer's report reached the history: %r" % rows)
        alice.close()
        ended(s, w, late)
    finally:
        service.stop()


@case
def falls_behind_skips_ahead_and_says_so(s):
    service = Service(s)
    try:
        held = viewer(s, service.p.pid)
        c = WireClient(s, "FAST", 0x30)
        c.sock.settimeout(60)
        c.send("before the hold")
        s.wait_for("before the hold", held)
        pid = s.pid(held)
        os.kill(pid, signal.SIGSTOP)
        try:
            total = 150000
            for i in range(total):
                c.send("seq %06d" % i)
            c.send("the last one")
            after = viewer(s, service.p.pid)  # once it shows the last one, every record is kept
            s.wait_for("the last one", after)
        finally:
            os.kill(pid, signal.SIGCONT)
        screen = s.wait_for("the last one", held)
        said = re.findall(r"----- ([\d,]+) records passed over: this view fell behind -----", screen)
        check(len(said) == 1, "not one line about the records passed over:\n%s" % screen)
        passed = int(said[0].replace(",", ""))
        check(100000 < passed < total, "%d records passed over of %d" % (passed, total))
        shown = seqs(s, held)
        check(shown and shown == list(range(shown[0], total)), "after the skip, not the newest in order: %r" % shown)
        check("passed over" not in s.screen(after), "a viewer that started after the flood passed records over")
        c.close()
        ended(s, held, after)
    finally:
        service.stop()


@case
def search_filter_and_save_as_in_the_logger(s):
    service = Service(s)
    try:
        w = viewer(s, service.p.pid)
        check(w == 0, "the viewer is not tmux's window 0, which the view's helpers drive")
        for user, pid, prefix in (("ALICE", 0x100, "alice "), ("BOB", 0x200, "bob ")):
            c = WireClient(s, user, pid)
            c.send(*["%s%d%s" % (prefix, i, " NEEDLE" if (prefix, i) == ("bob ", 7) else "") for i in range(1, 401)])
            c.close()
            s.wait_for(prefix + "400")
        search(s, "/", "needle")
        s.wait_until(lambda: top_row(s) == "bob 7 NEEDLE", "the match, 793 records back, on the top row")
        s.keys("End")
        s.wait_for("FOLLOW")
        open_filter(s)
        s.keys("Space", "Enter")  # ALICE, the first sender, hidden
        s.wait_for("FILTER:")
        save_as(s, "bob.txt")
        s.wait_for(re.compile(r"saved \d+ lines to BOB\.TXT"))
        check(s.file_bytes("BOB.TXT") == kept_raw(s, "-u", "BOB"), "BOB.TXT: %r" % s.file_bytes("BOB.TXT")[:200])
        ended(s, w)
    finally:
        service.stop()


@case
def home_is_the_oldest_kept_once_the_bound_removed_segments(s):
    logger = s.start(["--history", "4M"])
    s.wait_for("Begin...", logger)
    maximize(s, logger)
    w = viewer(s, s.pid(logger))
    warm = WireClient(s, "WARM", 0x10)
    warm.send("warm up")
    warm.close()
    for x in (logger, w):
        s.wait_for("warm up", x)
        s.keys("Home", window=x)  # paused on the oldest record
        s.wait_until(lambda: rows_of(s.screen(x))[:1] == ["warm up"], "Home on warm up in window %d" % x)
    flood = Flood(s, fast=True)
    try:
        oldest = os.path.join(s.state, "qelm", "history", "0000000000000001.qhs")
        s.wait_until(lambda: not os.path.exists(oldest), "the oldest segment removed", timeout=120)
    finally:
        flood.close()
    # Once the history holds the flood's last record, the bound removes nothing more.
    last = b"\nseq %06d\n" % (flood.sent - 1)
    s.wait_until(lambda: last in kept_raw(s), "the history to hold the flood's last record")
    kept = kept_raw(s).decode().split("\n")[:-1]
    for x in (logger, w):
        s.keys("Home", window=x)
        s.wait_until(lambda: rows_of(s.screen(x))[:1] == kept[:1],
                     "Home in window %d on %r, the oldest kept, not %r" % (x, kept[0], rows_of(s.screen(x))[:1]))
        s.wait_until(lambda: re.search(POSITION_RE, s.screen(x)) and
                     POSITION_RE.search(s.screen(x)).groups() == ("1", "{:,}".format(len(kept))),
                     "record 1 of {:,} in window {}'s status line".format(len(kept), x))
    ended(s, w, logger)


def refuses_the_loggers_options(qelm):
    for extra in (["--service"], ["--status"], ["--log", "X.LOG"], ["--truncate"], ["--forward", "tcp://127.0.0.1:9"]):
        r = subprocess.run([qelm, "--view"] + extra, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=DEADLINE)
        check(r.returncode == 2 and r.stderr.count("\n") == 1 and "--view" in r.stderr,
              "--view %s: exit %d, %r" % (" ".join(extra), r.returncode, r.stderr))
    env = dict(os.environ, QELM_SYSLOG="nonsense://", QELM_FORWARD="nonsense://")
    r = subprocess.run([qelm, "--view"], stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env,
                       timeout=DEADLINE)
    check(r.returncode == 1 and "nonsense" not in r.stderr, "the logger's settings refused a viewer: exit %d, %r"
          % (r.returncode, r.stderr))


if __name__ == "__main__":
    sys.exit(run_case(CASES, {"refuses_the_loggers_options": refuses_the_loggers_options}))
