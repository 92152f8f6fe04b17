#!/usr/bin/env python3
"""The logger under faults, in a real terminal (tmux, see qelm_tmux.py).

    rel_faults_e2e.py CASE --qelm PATH --send PATH

full_disk_told_once_serving_goes_on: the log file is full (it holds as
many bytes as the logger's file size limit lets a file hold, and is opened
with Truncate unchecked, so it is kept).  The first line that cannot be
written brings the box "Error 112 writing FULL.LOG.  Lines are being lost."; while the box waits for the user, a client's 5000
records still go in (far more than the connection's buffers hold, so a
logger that stopped for the box would hold the client up); after the box
is answered the last record is on the screen and no second box comes.

signal_while_the_box_waits: SIGTERM, then SIGHUP, while that box waits:
the logger ends in order with exit code 0 and the terminal handed back.

fifo_log_file_refused: a FIFO named as the log file (here qelm.log, found
for QELM.LOG by the case-blind lookup) is refused with "Error 5 opening
QELM.LOG.  Try a new name." instead of freezing the logger in its open;
records still arrive and SIGTERM still ends it in order.

Exit status 0 passes, 1 fails, 77 skips (no tmux).
"""

import os
import re
import signal
import subprocess
import sys

from qelm_tmux import Failure, check, run_case


FULL_SIZE = 64 * 1024  # the file size limit, and what the full file holds


def start_with_full_log(s):
    """A logger whose log file is full; file output switched on in the log
    options with Truncate unchecked (the first Tab reaches it, the third
    "Log File On/Off"; Enter is Ok)."""
    with open(os.path.join(s.cwd, "FULL.LOG"), "wb") as f:
        f.write(b"o" * (FULL_SIZE - 2) + b"\r\n")
    w = s.start(env={"VUXLOGFILE": "FULL.LOG"}, wrap=("prlimit", "--fsize=%d" % FULL_SIZE))
    s.wait_for("Begin...", w)
    s.keys("C-l", window=w)
    s.wait_for("Log File:", w)
    s.keys("Tab", "Space", "Tab", "Tab", "Space", "Enter", window=w)
    s.wait_gone("Log File:", w)
    return w


def full_disk_told_once_serving_goes_on(s):
    start_with_full_log(s)
    s.send("first record")
    s.wait_for("LOG FILE ERROR")
    s.wait_for(re.compile(r"Error 112 writing FULL\.LOG\.\s+Lines are being lost\."))
    records = ["record %04d %s" % (i, "x" * 40) for i in range(1, 5001)]
    try:
        s.send(stdin="\n".join(records) + "\n")
    except subprocess.TimeoutExpired:
        raise Failure("the client was held up while the box waited for the user")
    s.wait_for("LOG FILE ERROR")  # still up: nobody answered it
    s.keys("Enter")
    s.wait_gone("LOG FILE ERROR")
    s.wait_for("record 5000")
    s.send("one more")
    s.wait_for("one more")
    s.stays("LOG FILE ERROR", False)
    s.keys("F3")
    check(s.wait_ended() == 0, "exit code not 0")


def signal_while_the_box_waits(s):
    """SIGTERM or SIGHUP while the write error box waits on its thread: the
    logger still ends in order, exit code 0, the terminal handed back."""
    for i, sig in enumerate((signal.SIGTERM, signal.SIGHUP)):
        w = start_with_full_log(s)
        s.send("record %d" % i)
        s.wait_for("LOG FILE ERROR", w)
        os.kill(s.pid(w), sig)
        check(s.wait_ended(w) == 0, "exit code not 0 after %s" % sig.name)


def fifo_log_file_refused(s):
    os.mkfifo(os.path.join(s.cwd, "qelm.log"))
    w = s.start()
    s.wait_for("Begin...", w)
    s.keys("C-l", window=w)
    s.wait_for("Log File:", w)
    s.keys("Tab", "Tab", "Tab", "Space", "Enter", window=w)
    s.wait_for(re.compile(r"Error 5 opening QELM\.LOG\.\s+Try a new name\."), w)
    s.keys("Enter", window=w)
    s.wait_gone("LOG FILE ERROR", w)
    s.send("still served")
    s.wait_for("still served", w)
    os.kill(s.pid(w), signal.SIGTERM)
    check(s.wait_ended(w) == 0, "exit code not 0 after SIGTERM")


CASES = {
    "fifo_log_file_refused": fifo_log_file_refused,
    "full_disk_told_once_serving_goes_on": full_disk_told_once_serving_goes_on,
    "signal_while_the_box_waits": signal_while_the_box_waits,
}


if __name__ == "__main__":
    sys.exit(run_case(CASES))
