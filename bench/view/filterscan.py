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

sys.path.insert(0, HERE)
from histview import bench_args, filled_state  # noqa: E402


def timed(s, start, done, timeout=120.0):
    """Seconds from start() until done(screen) holds."""
    t0 = time.monotonic()
    start()
    while not done(s.screen()):
        if time.monotonic() - t0 > timeout:
            raise RuntimeError("no result:\n%s" % s.screen())
    return time.monotonic() - t0


class Logger:
    """A logger started in tmux on the state directory, maximized and
    following; ended with F3 at the block's end."""

    def __init__(self, qelm, send, state, history):
        self.s = Session(qelm, send)
        self.s.state = state
        self.s.env["XDG_STATE_HOME"] = state
        self.history = history

    def __enter__(self):
        try:
            self.w = self.s.start(["--history", self.history])
            self.s.wait_for("Begin...", self.w)
            maximize(self.s, self.w)
            self.s.wait_for("FOLLOW")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self.s

    def __exit__(self, *exc):
        try:
            if exc[0] is None:
                self.s.keys("F3")
                self.s.wait_ended(self.w)
        finally:
            self.s.tmux("kill-server", check_rc=False)
            self.s.close()


def main():
    a, (qelm, send, fill) = bench_args("release-bench", 3)

    base = tempfile.mkdtemp(prefix="qelm-filterscan-bench-")
    os.chmod(base, 0o700)
    try:
        state, hist = filled_state(fill, base, a.records)
        segments = sorted(os.path.join(hist, n) for n in os.listdir(hist) if n.endswith(".qhs"))
        half = "{:,}".format(a.records // 2)

        figures = {"open": [], "open-off": [], "senders": [], "count": [], "reference": []}
        for run in range(a.runs):
            with Logger(qelm, send, state, "0") as s:
                figures["open-off"].append(timed(s, lambda: s.keys("f"), lambda sc: "Show only lines containing:" in sc))
                s.keys("Escape")
                s.wait_gone("Show only lines containing:")
            t0 = time.monotonic()
            subprocess.run(["wc", "-l"] + segments, stdout=subprocess.DEVNULL, check=True)
            figures["reference"].append(time.monotonic() - t0)
            with Logger(qelm, send, state, "4G") as s:
                opened = timed(s, lambda: s.keys("f"), lambda sc: "Show only lines containing:" in sc)
                figures["open"].append(opened)
                figures["senders"].append(opened + timed(s, lambda: None, lambda sc: "History: 2 more senders" in sc))
                s.keys("Space")
                figures["count"].append(timed(s, lambda: s.keys("Enter"), lambda sc: re.search(
                    r"FILTER: %s of [\d,]+ hidden(?!, counting)" % half, sc) is not None))

        print("Filter dialog over %d records, medians of %d runs (ms):" % (a.records, a.runs))
        for name, against in (("open", "open-off"), ("open-off", "open-off"), ("senders", "reference"),
                              ("count", "reference"), ("reference", "reference")):
            m = statistics.median(figures[name])
            print("  %-9s %8.1f ms  %5.2f x %s" % (name, m * 1000, m / statistics.median(figures[against]), against))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
