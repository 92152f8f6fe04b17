# Everything on against everything off, in one run: starts a private
# rsyslogd (run.py's receiver, imtcp on 127.0.0.1, messages thrown away),
# then runs run.py with qelm-on = status line, search highlight, clock
# column and forwarding over TCP to it, beside qelm with all of them off.
# Extra arguments go to run.py (e.g. --clients 8 --runs 5).
import os, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402

wd = tempfile.mkdtemp(prefix="allon-")
rcv = run.FwdReceiver("tcp", wd, out="/dev/null")
try:
    cmd = [sys.executable, os.path.join(HERE, "run.py"), "--runs", "3",
           "--kinds", "ref,qelm,qelm-on", "--skip", "latency,tty,idle",
           "--qelm-env", "PERF_VIEW=off",
           "--on-env", "PERF_SEARCH=_s", "--on-env", "PERF_TIMES=clock",
           "--on-args", f"--forward tcp://127.0.0.1:{rcv.port}"] + sys.argv[1:]
    subprocess.run(cmd, check=False)
finally:
    rcv.stop()
    subprocess.run(["rm", "-rf", wd])
