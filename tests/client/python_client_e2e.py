#!/usr/bin/env python3
"""The Python client (client/python/qelm.py) against the real logger.

    python_client_e2e.py CASE --qelm PATH --send PATH --twin PATH --module DIR

records_match_the_c_client: the logger, listening on its pipe and on
loopback TCP, writes its log file with identity lines; the C client (the
twin program) and the Python client (client_twin.py) send the same
records through an open that describes itself and through the logging
handler, naming this machine's logger both ways: both send to it once.
What the log file holds for each is the same, but for the process id and
the socket numbers (python_wire_test.cpp compares the bytes on the wire).

missing_logger_neither_blocks_nor_raises: logging through the handler with
no logger, with a socket file nobody listens on, with a runtime directory
that is refused, and with a logger that is killed half way: the script runs
to its end with nothing on stderr (no logging error, no traceback).

Exit status 0 passes, 1 fails, 77 skips (no tmux).
"""

import os
import re
import signal
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from qelm_tmux import Cases, Failure, Session, check  # noqa: E402
from app_e2e import log_options  # noqa: E402

CASES = Cases()


# Logs through the handler whatever happens to the logger; sys.argv[1]
# records are sent, then the script waits for a line on stdin (the test
# kills the logger meanwhile), then sends as many again.
LOGS_ANYWAY = r'''
import logging, sys, qelm
logging.getLogger().addHandler(qelm.Handler())
n = int(sys.argv[1])
for i in range(n):
    logging.warning("before %d", i)
print("sent", flush=True)
sys.stdin.readline()
for i in range(n):
    logging.error("after %d", i)
print("done", flush=True)
'''


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def client_env(s, args):
    env = dict(os.environ)
    env.update(s.env)
    env["TALVUSER"] = "TWIN"
    env["PYTHONPATH"] = args.module
    return env


def records(data):
    """The log file cut into records: each an identity line and its lines."""
    out = []
    for line in data.decode("latin-1").split("\r\n")[:-1]:
        if line.startswith("*** User "):
            out.append([line])
        else:
            check(out, "a line without an identity line: %r" % line)
            out[-1].append(line)
    return out


def normalised(recs, pid):
    """The records with the sender's process id and socket numbers made
    neutral; sorted, since the two connections interleave as they like."""
    hexpid = "%4x" % (pid & 0xFFFF)
    out = []
    for rec in recs:
        check(rec[0].startswith("*** User TWIN Process %s Thread " % hexpid),
              "identity line %r is not of process %d" % (rec[0], pid))
        text = "\n".join(rec).replace("Process %s" % hexpid, "Process PID")
        text = text.replace("Process id is %d," % (pid & 0xFFFF), "Process id is PID,")
        text = re.sub(r"pipe handle is [1-9a-f][0-9a-f]*", "pipe handle is H", text)
        out.append(text)
    return sorted(out)


@CASES.case
def records_match_the_c_client(args):
    s = Session(args.qelm, args.send)
    try:
        port = free_port()
        server = "127.0.0.1:%d" % port
        s.start(env={"QELM_LISTEN": server})
        s.wait_for("Begin...")
        # Log options: ID Logging on, Log File on, Ok.
        log_options(s)
        s.keys("Tab", "Tab", "Space", "Tab", "Space", "Enter")
        s.wait_gone("Log File:")
        env = client_env(s, args)
        # 6 + 4 records, then 1 through the handler: 11 records, once each.
        per_run = 11
        halves = []
        twins = (("C", [args.twin, server]),
                 ("Python", [sys.executable, os.path.join(HERE, "client_twin.py"), server]))
        for name, command in twins:
            before = len(records(s.file_bytes("QELM.LOG") or b"\r\n"[:0]))
            p = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, timeout=60)
            check(p.returncode == 0 and p.stderr == "", "the %s client: %d %s" % (name, p.returncode, p.stderr))
            data = s.wait_file("QELM.LOG", lambda d: len(records(d)) >= before + per_run,
                               "the %s client's %d records" % (name, per_run))
            recs = records(data)[before:]
            check(len(recs) == per_run, "%s: %d records" % (name, len(recs)))
            pid = int(re.search(r"Process id is (\d+),", "\n".join(sum(recs, []))).group(1))
            halves.append(normalised(recs, pid))
        c, py = halves
        check(c == py, "the Python client's records differ from the C client's:\n%s" % "\n".join(
            "C: %r\nPy: %r" % (a, b) for a, b in zip(c, py) if a != b))
        # One logger named two ways is sent to once.
        check(sum(r.endswith("\nhello 42") for r in py) == 1, "hello 42 not there once")
        check(sum(r.endswith("\nWARNING:root:from logging 7") for r in py) == 1,
              "the handler's record not there once")
        s.end_with_f3()
    finally:
        s.close()


def run_logs_anyway(env, n=50, between=None):
    p = subprocess.Popen([sys.executable, "-c", LOGS_ANYWAY, str(n)], env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        check(p.stdout.readline() == "sent\n", "the script did not get through its first records")
        if between:
            between()
        out, err = p.communicate("go\n", timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise Failure("logging blocked")
    check(p.returncode == 0 and out == "done\n", "the script ended with %d: %r" % (p.returncode, out))
    check(err == "", "logging raised or complained:\n" + err)


@CASES.case
def missing_logger_neither_blocks_nor_raises(args):
    s = Session(args.qelm, args.send)
    try:
        env = client_env(s, args)
        # No logger: the runtime directory is empty.
        run_logs_anyway(env)
        # A socket file that nobody listens on (a logger that died).
        pipe_dir = os.path.join(s.runtime, "PIPE", "QELM", "SERVER")
        os.makedirs(pipe_dir, 0o700)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        stale.bind(os.path.join(pipe_dir, "LOGGER"))
        run_logs_anyway(env)
        stale.close()
        os.unlink(os.path.join(pipe_dir, "LOGGER"))
        # A runtime directory others may write is not trusted.
        refused = os.path.join(s.base, "open")
        os.mkdir(refused)
        os.chmod(refused, 0o777)
        run_logs_anyway(dict(env, QELM_RUNTIME_DIR=refused))
        # A logger that is killed between the two halves.
        s.start()
        s.wait_for("Begin...")

        def kill_logger():
            s.wait_for("WARNING: before 49")  # the handler's default: the level first
            os.kill(s.pid(), signal.SIGKILL)
            s.exit_code()
        run_logs_anyway(env, between=kill_logger)
    finally:
        s.close()


if __name__ == "__main__":
    sys.exit(CASES.main(required=("twin", "module"), optional=()))
