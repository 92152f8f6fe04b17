# Everything on against everything off, in one run: starts a private
# rsyslogd (imtcp on 127.0.0.1, messages thrown away), then runs run.py
# with qelm-on = status line, search highlight, clock column and forwarding
# over TCP to it, beside qelm with all of them off.  Extra arguments go to
# run.py (e.g. --clients 8 --runs 5).
import os, sys, subprocess, tempfile, time, socket
wd = tempfile.mkdtemp(prefix="allon-")
port = None
with socket.socket() as s:
    s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]
conf = os.path.join(wd, "rsyslog.conf")
with open(conf, "w") as f:
    f.write(f'global(workDirectory="{wd}" maxMessageSize="8k")\n'
            'main_queue(queue.size="2000000")\n'
            'module(load="imtcp")\n'
            f'input(type="imtcp" address="127.0.0.1" port="{port}")\n'
            'action(type="omfile" file="/dev/null")\n')
rs = subprocess.Popen(["rsyslogd", "-n", "-f", conf, "-i", os.path.join(wd, "rs.pid")])
for _ in range(500):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close(); break
    except OSError:
        time.sleep(0.02)
try:
    cmd = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py"), "--runs", "3",
           "--kinds", "ref,qelm,qelm-on", "--skip", "latency,tty,idle",
           "--qelm-env", "PERF_VIEW=off",
           "--on-env", "PERF_SEARCH=_s", "--on-env", "PERF_TIMES=clock",
           "--on-env", f"XDG_STATE_HOME={wd}",
           "--on-args", f"--forward tcp://127.0.0.1:{port}"] + sys.argv[1:]
    subprocess.run(cmd, check=False)
finally:
    rs.terminate(); rs.wait(10)
    subprocess.run(["rm", "-rf", wd])
