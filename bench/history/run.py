#!/usr/bin/env python3
"""The history's figures, each beside its reference in the same run.

    bench/history/run.py [--build DIR] [--runs 3] [--records 10000000] [--before QELM_LOG]

- scan: `qelm-log -g TEXT -o raw` over a history of N records of 100 bytes
  beside `grep -F -c TEXT` over the same texts as plain lines (both from the
  page cache, alternated); also `-g re:` beside `grep -E -c`, and the
  case-blind plain search beside `grep -F -i -c`; qelm-log's peak RSS.
- json: `qelm-log -o json` of 1,000,000 records, records per second.
- follow: `qelm-log -f` reading what the logger takes from a client that
  sends 200 records/s, send-to-print latency p50/p99.
- seek: `qelm-log --until TIME -n 1` (a seek by time into the middle of the
  history, then one record back) beside `qelm-log -n 1` (the newest, which
  takes no walk): the whole program each time, so the difference is the
  seek; with --before, that qelm-log on the same history too.
Medians of --runs; the histories live in a private directory under /tmp.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))


def timed(argv, env=None):
    """Wall seconds and peak RSS (KiB) of one run, its output written to a
    file (GNU grep stops at the first match when it writes to /dev/null)."""
    with tempfile.TemporaryFile() as out:
        t0 = time.monotonic()
        p = subprocess.Popen(argv, stdout=out, env=env)
        _, status, usage = os.wait4(p.pid, 0)
        return time.monotonic() - t0, usage.ru_maxrss, os.waitstatus_to_exitcode(status)


def warm(paths):
    for path in paths:
        for root, _, files in os.walk(path) if os.path.isdir(path) else [("", [], [path])]:
            for f in files:
                with open(os.path.join(root, f), "rb") as fh:
                    while fh.read(1 << 24):
                        pass


def med(xs):
    return statistics.median(xs)


def scan(build, runs, records, work, before=None):
    hist = os.path.join(work, "scan")
    plain = os.path.join(work, "scan.txt")
    subprocess.run([os.path.join(build, "bench/history/history_fill"), hist, plain, str(records)], check=True)
    warm([hist, plain])
    log = os.path.join(build, "history/qelm-log")
    pairs = [
        ("plain", [log, "-D", hist, "-g", "needle", "-o", "raw"], ["grep", "-F", "-c", "needle", plain]),
        ("plain, case blind", None, ["grep", "-F", "-i", "-c", "needle", plain]),
        ("re:", [log, "-D", hist, "-g", "re:needl[e]", "-o", "raw"], ["grep", "-E", "-c", "needl[e]", plain]),
    ]
    if before:
        pairs += [(name + ", before", [before] + ours[1:], ref) for name, ours, ref in pairs if ours]
    got = {}
    for _ in range(runs):
        for name, ours, ref in pairs:
            if ours:
                t, rss, code = timed(ours)
                assert code == 0
                got.setdefault((name, "qelm-log"), []).append(t)
                got.setdefault((name, "rss"), []).append(rss)
            t, _, _ = timed(ref)
            got.setdefault((name, "ref"), []).append(t)
    size = sum(os.path.getsize(os.path.join(hist, f)) for f in os.listdir(hist))
    print(f"\nScan of {records:,} records of 100 bytes ({size / 2**30:.2f} GiB of segments, "
          f"{os.path.getsize(plain) / 2**30:.2f} GiB of plain lines), page cache warm, median of {runs}:\n")
    print("| search | qelm-log s | reference | reference s | ratio | qelm-log peak RSS |")
    print("|---|---|---|---|---|---|")
    plainRef = med(got[("plain, case blind", "ref")])
    for name, ours, ref in pairs:
        if not ours:
            continue
        q, r = med(got[(name, "qelm-log")]), med(got[(name, "ref")])
        print(f"| -g {'needle' if name.startswith('plain') else 're:needl[e]'}{' (before)' if 'before' in name else ''} | {q:.3f} | `{' '.join(ref[:-1])}` | "
              f"{r:.3f} | {q / r:.2f} | {med(got[(name, 'rss')]) / 1024:.1f} MiB |")
    for name in ["plain"] + (["plain, before"] if before else []):
        q = med(got[(name, "qelm-log")])
        print(f"| (case blind, as -g is){' (before)' if before and 'before' in name else ''} | {q:.3f} | "
              f"`grep -F -i -c needle` | {plainRef:.3f} | {q / plainRef:.2f} | |")
    shutil.rmtree(hist)
    os.unlink(plain)


def json_rate(build, runs, work):
    n = 1000000
    hist = os.path.join(work, "json")
    plain = os.path.join(work, "json.txt")
    subprocess.run([os.path.join(build, "bench/history/history_fill"), hist, plain, str(n)], check=True)
    warm([hist])
    log = os.path.join(build, "history/qelm-log")
    ts, raws = [], []
    for _ in range(runs):
        ts.append(timed([log, "-D", hist, "-o", "json"])[0])
        raws.append(timed([log, "-D", hist, "-o", "raw"])[0])
    print(f"\n`-o json` of {n:,} records: median {med(ts):.3f} s, {n / med(ts) / 1e6:.2f} M records/s "
          f"(`-o raw` of the same in the same run: {med(raws):.3f} s, json/raw {med(ts) / med(raws):.2f})")
    shutil.rmtree(hist)
    os.unlink(plain)


def follow(build, runs, work):
    lat = []
    for run in range(runs):
        base = os.path.join(work, f"follow{run}")
        rt = os.path.join(base, "rt")
        os.makedirs(rt, mode=0o700)
        env = dict(os.environ, QELM_HEADLESS="1", QELM_RUNTIME_DIR=rt, XDG_STATE_HOME=os.path.join(base, "state"))
        logger = subprocess.Popen([os.path.join(build, "app/qelm"), "--history", "64M"], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, cwd=base)
        hdir = os.path.join(base, "state/qelm/history")
        deadline = time.monotonic() + 30
        while not os.path.isdir(hdir) and time.monotonic() < deadline:
            time.sleep(0.01)
        reader = subprocess.Popen([os.path.join(build, "history/qelm-log"), "-f", "-n", "0", "-o", "raw"],
                                  env=env, stdout=subprocess.PIPE)
        time.sleep(0.2)  # the reader has started following before the first ping
        ping = subprocess.Popen([os.path.join(build, "bench/history/history_ping"), "1000", "5000"], env=env)
        got = 0
        while got < 1000:
            line = reader.stdout.readline()
            if not line:
                break
            now = time.clock_gettime_ns(time.CLOCK_REALTIME)
            if line.startswith(b"ping "):
                lat.append((now - int(line.split()[1])) / 1e6)
                got += 1
        ping.wait()
        reader.terminate()
        reader.wait()
        logger.terminate()
        logger.wait()
    lat.sort()
    p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
    print(f"\n`-f` at 200 records/s, {len(lat)} records over {runs} runs: send to print "
          f"p50 {p(0.5):.1f} ms, p99 {p(0.99):.1f} ms, max {lat[-1]:.1f} ms "
          f"(the reader looks every 10 ms)")


def seek(build, runs, records, work, before=None):
    hist = os.path.join(work, "seek")
    t0 = time.time()
    subprocess.run([os.path.join(build, "bench/history/history_fill"), hist, os.devnull, str(records)], check=True)
    t1 = time.time()
    warm([hist])
    # A whole second in the middle of the fill, as --until takes it.
    middle = time.strftime("%H:%M:%S", time.localtime((t0 + t1) / 2))
    logs = [("this", os.path.join(build, "history/qelm-log"))] + ([("before", before)] if before else [])
    cases = {}
    for _ in range(runs):
        for name, log in logs:  # alternated
            for what, argv in (("seek", [log, "-D", hist, "--until", middle, "-n", "1", "-o", "raw"]),
                               ("newest", [log, "-D", hist, "-n", "1", "-o", "raw"])):
                secs, rss, rc = timed(argv)
                if rc != 0:
                    raise RuntimeError(f"{' '.join(argv)}: exit {rc}")
                cases.setdefault((name, what), []).append((secs, rss))
    print(f"\nseek by time over {records} records (--until {middle} -n 1), medians of {runs}:\n")
    print("| qelm-log | seek ms | newest ms (reference) | seek / newest | seek peak RSS MiB |")
    print("|---|---|---|---|---|")
    for name, _ in logs:
        sk = med([x[0] for x in cases[(name, "seek")]])
        nw = med([x[0] for x in cases[(name, "newest")]])
        rss = max(x[1] for x in cases[(name, "seek")]) / 1024
        print(f"| {name} | {sk * 1000:.1f} | {nw * 1000:.1f} | {sk / nw:.2f} | {rss:.1f} |")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build/release-bench"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--records", type=int, default=10000000)
    ap.add_argument("--skip", default="")
    ap.add_argument("--before", help="another qelm-log to time beside this one in the scan and the seek "
                                     "(a build before a change)")
    args = ap.parse_args()
    skip = set(args.skip.split(","))
    work = tempfile.mkdtemp(prefix="qelm-hbench-")
    try:
        print(f"# {os.uname().nodename}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}, "
              f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
        if "scan" not in skip:
            scan(args.build, args.runs, args.records, work, args.before)
        if "json" not in skip:
            json_rate(args.build, args.runs, work)
        if "follow" not in skip:
            follow(args.build, args.runs, work)
        if "seek" not in skip:
            seek(args.build, args.runs, args.records, work, args.before)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
