#!/usr/bin/env python3
"""How soon `qelm --view` shows a record, in a real terminal (tmux), beside
the windowed logger showing the same record live, in the same run.

    bench/view/viewer.py [--build DIR] [--samples 300] [--rate 0]

Two loggers of the same user run side by side (each with a runtime and a
state directory of its own, so the one-logger rule keeps them apart): a
service with a viewer in a tmux pane, and a windowed logger in another pane
(the reference: a live record's path to the screen).  Each sample sends one
record to each and times, from the send, when the pane first shows it
(tmux's capture included, polled as fast as tmux answers).  The viewer's
time holds the history's own commit (the writer's batch) as well: it is an
upper bound of the time after the commit.  --rate R adds a steady
background of R records/s to each logger (perf_loadgen).

Prints p50, p90, p99 and max in ms for each, and the ratio of the medians.
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))


class Pane:
    def __init__(self, name, cmd):
        self.name = name
        subprocess.run(["tmux", "-L", name, "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40",
                        cmd], check=True)

    def screen(self):
        return subprocess.run(["tmux", "-L", self.name, "capture-pane", "-p"], capture_output=True,
                              text=True).stdout

    def wait(self, text, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.screen():
                return time.monotonic()
            time.sleep(0.001)
        raise RuntimeError(f"{self.name}: never saw {text!r}")

    def close(self):
        subprocess.run(["tmux", "-L", self.name, "kill-server"], capture_output=True)


class Client:
    def __init__(self, runtime, user):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.connect(os.path.join(runtime, "PIPE/QELM/SERVER/LOGGER"))
        self.sock.settimeout(10)
        self.sock.recv(1)
        self.user = user.encode()

    def send(self, text):
        self.sock.send(self.user + b"\0" + struct.pack("<HH", 1, 1) + text.encode() + b"\0")


def percentile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build/release-bench"))
    ap.add_argument("--samples", type=int, default=300)
    ap.add_argument("--rate", type=int, default=0)
    a = ap.parse_args()
    qelm = os.path.join(os.path.abspath(a.build), "app/qelm")
    base = tempfile.mkdtemp(prefix="qelm-viewbench-")
    tag = os.getpid()
    dirs = {}
    for who in ("svc", "win"):
        d = {k: os.path.join(base, who, k) for k in ("run", "state", "cwd")}
        for p in d.values():
            os.makedirs(p, mode=0o700)
        dirs[who] = d

    def env_words(d):
        return f"QELM_RUNTIME_DIR={d['run']} XDG_STATE_HOME={d['state']}"

    svc_env = dict(os.environ, QELM_RUNTIME_DIR=dirs["svc"]["run"], XDG_STATE_HOME=dirs["svc"]["state"])
    service = subprocess.Popen([qelm, "--service"], env=svc_env, cwd=dirs["svc"]["cwd"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    panes, loads = [], []
    try:
        while not os.path.exists(os.path.join(dirs["svc"]["run"], "PIPE/QELM/SERVER/LOGGER")):
            time.sleep(0.01)
        viewer = Pane(f"qelmvb{tag}v", f"cd {dirs['svc']['cwd']} && {env_words(dirs['svc'])} exec {qelm} --view -m")
        window = Pane(f"qelmvb{tag}w", f"cd {dirs['win']['cwd']} && {env_words(dirs['win'])} exec {qelm} -m")
        panes = [viewer, window]
        viewer.wait("VIEWER of pid")
        window.wait("FOLLOW")
        to_svc, to_win = Client(dirs["svc"]["run"], "BENCH"), Client(dirs["win"]["run"], "BENCH")
        if a.rate:
            for who in ("svc", "win"):
                loads.append(subprocess.Popen(
                    [os.path.join(a.build, "bench/perf/perf_loadgen"), "--socket",
                     os.path.join(dirs[who]["run"], "PIPE/QELM/SERVER/LOGGER"), "--discard", "--clients", "1",
                     "--records", str(a.rate * 3600), "--len", "100", "--rate", str(a.rate), "--timeout", "3600"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        got = {"viewer": [], "window": []}
        for i in range(a.samples):
            for name, client, pane in (("viewer", to_svc, viewer), ("window", to_win, window)):
                text = f"ping-{i:05d}-{name}"
                t0 = time.monotonic()
                client.send(text)
                got[name].append((pane.wait(text) - t0) * 1000)
        load = os.getloadavg()[0]
        print(f"# {a.samples} samples, background {a.rate} records/s, load {load:.1f}")
        print("| path | p50 ms | p90 ms | p99 ms | max ms |")
        print("|---|---|---|---|---|")
        for name, xs in got.items():
            print(f"| {name} | {percentile(xs, 50):.1f} | {percentile(xs, 90):.1f} | {percentile(xs, 99):.1f} | "
                  f"{max(xs):.1f} |")
        print(f"viewer / window, p50: {percentile(got['viewer'], 50) / percentile(got['window'], 50):.2f}, "
              f"p99: {percentile(got['viewer'], 99) / percentile(got['window'], 99):.2f}")
    finally:
        for p in loads:
            p.terminate()
            p.wait()
        for p in panes:
            p.close()
        service.terminate()
        service.wait(10)
        subprocess.run(["rm", "-rf", base])


if __name__ == "__main__":
    main()
