#!/usr/bin/env python3
"""The logger under faults, in a real terminal (tmux, see qelm_tmux.py).

    rel_faults_e2e.py CASE --qelm PATH --send PATH

full_disk_told_once_serving_goes_on: the log file is /dev/full.  The first
line that cannot be written brings the box "Error 112 writing /DEV/FULL.
Lines are being lost."; while the box waits for the user, a client's 5000
records still go in (far more than the connection's buffers hold, so a
logger that stopped for the box would hold the client up); after the box
is answered the last record is on the screen and no second box comes.

signal_while_the_box_waits: SIGTERM, then SIGHUP, while that box waits:
the logger ends in order with exit code 0 and the terminal handed back.

Exit status 0 passes, 1 fails, 77 skips (no tmux).
"""

import os
import re
import signal
import subprocess
import sys

from qelm_tmux import Failure, check, run_case


def full_disk_told_once_serving_goes_on(s):
    s.start(env={"VUXLOGFILE": "/dev/full"})
    s.wait_for("Begin...")
    # Log options: the third Tab reaches "Log File On/Off"; Enter is Ok.
    s.keys("C-l")
    s.wait_for("Log File:")
    s.keys("Tab", "Tab", "Tab", "Space", "Enter")
    s.wait_gone("Log File:")

    s.send("first record")
    s.wait_for("LOG FILE ERROR")
    s.wait_for(re.compile(r"Error 112 writing /DEV/FULL\.\s+Lines are being lost\."))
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
        w = s.start(env={"VUXLOGFILE": "/dev/full"})
        s.wait_for("Begin...", w)
        s.keys("C-l", window=w)
        s.wait_for("Log File:", w)
        s.keys("Tab", "Tab", "Tab", "Space", "Enter", window=w)
        s.wait_gone("Log File:", w)
        s.send("record %d" % i)
        s.wait_for("LOG FILE ERROR", w)
        os.kill(s.pid(w), sig)
        check(s.wait_ended(w) == 0, "exit code not 0 after %s" % sig.name)


CASES = {
    "full_disk_told_once_serving_goes_on": full_disk_told_once_serving_goes_on,
    "signal_while_the_box_waits": signal_while_the_box_waits,
}


if __name__ == "__main__":
    sys.exit(run_case(CASES))
