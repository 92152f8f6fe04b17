#!/usr/bin/env python3
"""The project as a user gets it, on this build tree and a real logger.

    install_e2e.py CASE --qelm PATH --send PATH --build DIR --source DIR [--cflags FLAGS]

dev_run_keeps_directory: `tools/dev run`, started from a directory of the
user's, writes the log file there, by default and under a relative name.

Exit status 0 passes, 1 fails, 77 skips (no tmux).
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from qelm_tmux import SKIP, Failure, Session, check  # noqa: E402
from app_e2e import started, switch_file_output  # noqa: E402

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def dev(args):
    return os.path.join(args.source, "tools", "dev")


@case
def dev_run_keeps_directory(args):
    top = args.source
    for name in (None, "rel-%d.log" % os.getpid()):
        s = Session(dev(args), args.send)
        try:
            w = started(s, ["run"] + ([name] if name else []), env={"QELM_BUILD_DIR": args.build})
            switch_file_output(s)
            s.send("kept here")
            expected = (name or "QELM.LOG").upper()
            data = s.wait_file(expected, lambda d: d.endswith(b"kept here\r\n"), "the record")
            check(data == b"kept here\r\n", "%s holds %r" % (expected, data))
            s.keys("F3", window=w)
            check(s.wait_ended(w) == 0, "exit code not 0")
            if name:
                check(not os.path.exists(os.path.join(top, expected)),
                      "%s was also made in the repository's top folder" % expected)
            check(not s.sanitizer_reports(), "sanitizer reports:\n" + "\n".join(s.sanitizer_reports()))
        finally:
            s.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case")
    p.add_argument("--qelm", required=True)
    p.add_argument("--send", required=True)
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--cflags", default="")
    args = p.parse_args()
    if shutil.which("tmux") is None:
        print("skip: no tmux")
        return SKIP
    try:
        CASES[args.case](args)
    except Failure as e:
        print("FAIL %s: %s" % (args.case, e))
        return 1
    print("ok %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
