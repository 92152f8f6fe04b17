#!/usr/bin/env python3
"""The Filter dialog over a large history, in a real terminal (tmux), each
figure beside a reference taken in the same run.

    bench/view/filterscan.py [--build DIR] [--records 10000000] [--runs 3]

A history of N records of 100 bytes from two senders is filled
(bench/history/fill.cpp); the logger starts on it, and each run takes:

- open: from f to the dialog on the screen (the live table's senders, at
  once), beside the same on a logger with --history 0 (open-off);
- senders: from f to the history's scan having found every sender ("History:
  2 more senders" on the screen), on a fresh logger each run;
- count: from Ok with one sender unticked to the status line's count of the
  records hidden no longer "counting";
- reference: wc -l over the same segment files from the page cache: every
  byte a walk of every record reads, read once at memchr's speed.

Medians of --runs.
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


def timed(s, start, done, timeout=120.0):
    """Seconds from start() until done(screen) holds."""
    t0 = time.monotonic()
    start()
    while not done(s.screen()):
        if time.monotonic() - t0 > timeout:
            raise RuntimeError("no result:\n%s" % s.screen())
    return time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build", "release-bench"))
    ap.add_argument("--records", type=int, default=10_000_000)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    qelm = os.path.join(a.build, "app", "qelm")
    send = os.path.join(a.build, "client", "qelm-send")
    fill = os.path.join(a.build, "bench", "history", "history_fill")

    base = tempfile.mkdtemp(prefix="qelm-filterscan-bench-")
    os.chmod(base, 0o700)
    try:
        state = os.path.join(base, "state")
        hist = os.path.join(state, "qelm", "history")
        os.makedirs(hist, mode=0o700)
        for d in (os.path.join(state, "qelm"), state):
            os.chmod(d, 0o700)
        subprocess.run([fill, hist, os.path.join(base, "plain"), str(a.records)], check=True)
        os.unlink(os.path.join(base, "plain"))
        segments = sorted(os.path.join(hist, n) for n in os.listdir(hist) if n.endswith(".qhs"))
        half = "{:,}".format(a.records // 2)

        figures = {"open": [], "open-off": [], "senders": [], "count": [], "reference": []}
        for run in range(a.runs):
            s = Session(qelm, send)
            s.state = state
            s.env["XDG_STATE_HOME"] = state
            try:
                w = s.start(["--history", "0"])
                s.wait_for("Begin...", w)
                maximize(s, w)
                s.wait_for("FOLLOW")
                figures["open-off"].append(timed(s, lambda: s.keys("f"), lambda sc: "Show only lines containing:" in sc))
                s.keys("Escape")
                s.wait_gone("Show only lines containing:")
                s.keys("F3")
                s.wait_ended(w)
            finally:
                s.tmux("kill-server", check_rc=False)
                s.close()
            t0 = time.monotonic()
            subprocess.run(["wc", "-l"] + segments, stdout=subprocess.DEVNULL, check=True)
            figures["reference"].append(time.monotonic() - t0)
            s = Session(qelm, send)
            s.state = state
            s.env["XDG_STATE_HOME"] = state
            try:
                w = s.start(["--history", "4G"])
                s.wait_for("Begin...", w)
                maximize(s, w)
                s.wait_for("FOLLOW")
                t0 = time.monotonic()
                s.keys("f")
                s.wait_for("Show only lines containing:")
                figures["open"].append(time.monotonic() - t0)
                s.wait_until(lambda: "History: 2 more senders" in s.screen(), "the scan's end", timeout=120)
                figures["senders"].append(time.monotonic() - t0)
                s.keys("Space")
                figures["count"].append(timed(s, lambda: s.keys("Enter"), lambda sc: re.search(
                    r"FILTER: %s of [\d,]+ hidden(?!, counting)" % half, sc) is not None))
                s.keys("F3")
                s.wait_ended(w)
            finally:
                s.tmux("kill-server", check_rc=False)
                s.close()

        print("Filter dialog over %d records, medians of %d runs (ms):" % (a.records, a.runs))
        for name, against in (("open", "open-off"), ("open-off", "open-off"), ("senders", "reference"),
                              ("count", "reference"), ("reference", "reference")):
            m = statistics.median(figures[name])
            print("  %-9s %8.1f ms  %5.2f x %s" % (name, m * 1000, m / statistics.median(figures[against]), against))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
