#!/usr/bin/env python3
"""The paused view over a large history, in a real terminal (tmux), each
figure beside a reference taken in the same run.

    bench/view/histview.py [--build DIR] [--base DIR] [--records 10000000] [--runs 5]

A history of N records of 100 bytes is filled (bench/history/fill.cpp);
the logger starts on it, and for each key the time from the key sent to
the screen showing its result is taken (tmux's own capture included):

- open: the first Home after the start (the history opened, the paused
  screen found in it, the oldest record drawn), on a fresh logger each run;
- home, g (a time in the middle), end (follow again) on a paused view;
- reference: t (the time column) on the following view, the cheapest
  redraw there is, through the same path of keys and captures;
- restart: the logger started again on the same history (its window state
  saved maximized), from the start command to the first paused screen after
  Home (the logger's own start included), and beside it the start alone
  (to "Begin..." on the screen).

--base DIR: the same figures for another build (an earlier commit), each
with a history its own fill made, runs alternated with this build's, so a
change is measured before and after in the same run.

Medians of --runs; the logger's peak RSS (VmHWM) after the moves.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))

from qelm_tmux import Session  # noqa: E402
from view_e2e import maximize  # noqa: E402


def rows(s):
    return s.screen().split("\n")


def rows_of(s, window):
    return s.screen(window).split("\n")


def timed_key(s, key, done, timeout=30.0):
    """Seconds from the key sent until done(screen rows) holds."""
    t0 = time.monotonic()
    s.keys(key)
    while not done(rows(s)):
        if time.monotonic() - t0 > timeout:
            raise RuntimeError("no result for %s:\n%s" % (key, s.screen()))
    return time.monotonic() - t0


def top_has(text):
    return lambda r: len(r) > 3 and text in r[3]


def status_has(text):
    return lambda r: any(text in line for line in r[-3:])


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def bench_args(build, runs, base=False):
    """The command line every view bench takes: the build, the records and
    the runs (and with base, --base: a build to measure beside it); and the
    programs of that build (qelm, qelm-send, history_fill)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build", build))
    ap.add_argument("--records", type=int, default=10_000_000)
    ap.add_argument("--runs", type=int, default=runs)
    if base:
        ap.add_argument("--base", help="a build of an earlier commit, measured beside this one")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    return a, (os.path.join(a.build, "app", "qelm"), os.path.join(a.build, "client", "qelm-send"),
               os.path.join(a.build, "bench", "history", "history_fill"))


def filled_state(fill, base, records):
    """A private state directory under base whose history holds records
    records of 100 bytes; returns it and the history's directory."""
    state = os.path.join(base, "state")
    hist = os.path.join(state, "qelm", "history")
    os.makedirs(hist, mode=0o700)
    for d in (os.path.join(state, "qelm"), state):
        os.chmod(d, 0o700)
    subprocess.run([fill, hist, os.path.join(base, "plain"), str(records)], check=True)
    os.unlink(os.path.join(base, "plain"))
    return state, hist


def main():
    a, _ = bench_args("release", 5, base=True)

    builds = [("this", a.build)] + ([("base", os.path.abspath(a.base))] if a.base else [])
    base = tempfile.mkdtemp(prefix="qelm-histview-bench-")
    os.chmod(base, 0o700)
    try:
        states, middles = {}, {}
        for name, build in builds:
            os.makedirs(os.path.join(base, name), mode=0o700)
            t_fill0 = time.time()
            states[name], _ = filled_state(os.path.join(build, "bench", "history", "history_fill"),
                                           os.path.join(base, name), a.records)
            t_fill1 = time.time()
            middles[name] = time.strftime("%H:%M:%S", time.localtime((t_fill0 + t_fill1) / 2))

        names = ("open", "home", "g", "end", "reference", "started", "restart")
        figures = {b: {n: [] for n in names} for b, _ in builds}
        rss = {b: 0 for b, _ in builds}
        for run in range(a.runs):
            for name, build in builds:  # alternated, so drift hits both alike
                f = figures[name]
                s = Session(os.path.join(build, "app", "qelm"), os.path.join(build, "client", "qelm-send"))
                s.state = states[name]
                s.env["XDG_STATE_HOME"] = states[name]
                try:
                    w = s.start(["--history", "4G"])
                    s.wait_for("Begin...", w)
                    maximize(s, w)
                    s.wait_for("FOLLOW")
                    # Reference: t, the time column from off to the clock; then
                    # twice more, back to off.
                    f["reference"].append(timed_key(s, "t", lambda r: len(r) > 3 and
                                                    re.match(r"║\d\d:\d\d:\d\d\.\d{3} Begin", r[3])))
                    for _ in range(2):
                        before = rows(s)[3]
                        s.keys("t")
                        s.wait_until(lambda: rows(s)[3] != before, "the time column's next mode")
                    f["open"].append(timed_key(s, "Home", top_has("r000000000")))
                    s.keys("PageDown")
                    s.wait_until(lambda: "r000000000" not in rows(s)[3], "a page down")
                    f["home"].append(timed_key(s, "Home", top_has("r000000000")))
                    s.keys("PageDown")
                    s.wait_until(lambda: "r000000000" not in rows(s)[3], "a page down")
                    paged = rows(s)[3]
                    s.keys("g")
                    s.wait_until(lambda: any(l.startswith("║g") for l in rows(s)), "the time prompt")
                    s.type(middles[name])
                    s.wait_for(middles[name])
                    f["g"].append(timed_key(s, "Enter", lambda r: len(r) > 3 and " r0" in r[3] and r[3] != paged))
                    f["end"].append(timed_key(s, "End", status_has("FOLLOW")))
                    rss[name] = max(rss[name], peak_rss_kib(s.pid(w)))
                    s.keys("F3")
                    s.wait_ended(w)
                    # The restart: its window state says maximized.
                    t0 = time.monotonic()
                    w = s.start(["--history", "4G"])
                    s.wait_until(lambda: "Begin..." in s.screen(w), "the logger's start")
                    f["started"].append(time.monotonic() - t0)
                    s.keys("Home", window=w)
                    s.wait_until(lambda: "r000000000" in rows_of(s, w)[3], "the oldest record after the restart")
                    f["restart"].append(time.monotonic() - t0)
                    s.keys("F3", window=w)
                    s.wait_ended(w)
                finally:
                    s.tmux("kill-server", check_rc=False)
                    s.close()

        print("paused view over %d records, medians of %d runs (ms), each beside t on the following view"
              % (a.records, a.runs))
        print("| move | " + " | ".join("%s ms | vs t" % b for b, _ in builds) +
              (" | this / base |" if len(builds) > 1 else " |"))
        print("|---|" + "---|---|" * len(builds) + ("---|" if len(builds) > 1 else ""))
        for n in names:
            cells, meds = [], []
            for b, _ in builds:
                m = statistics.median(figures[b][n])
                ref = statistics.median(figures[b]["reference"])
                meds.append(m)
                cells.append("%.1f | %.2f" % (m * 1000, m / ref))
            ratio = " | %.2f" % (meds[0] / meds[1]) if len(meds) > 1 else ""
            print("| %s | %s%s |" % (n, " | ".join(cells), ratio))
        for b, _ in builds:
            print("peak RSS (%s) %d KiB (%.1f MiB)" % (b, rss[b], rss[b] / 1024))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
