#!/usr/bin/env python3
"""Memory under the largest records: the logger's RSS while 200 clients flood
it and after they have left, beside the reference receiver in the same run.

    bench/perf/memory.py [--build DIR] [--base DIR] [--runs 3] [--clients 200]
                         [--lens 100,4096,65525] [--mbytes 512] [--settle 10]

For each text length (65525 is the longest a record holds: 65535 bytes less
the user name "USER", its zero, the two ids and the text's zero) every kind
gets the same load from perf_loadgen: the clients connect, then each sends its
share of --mbytes of records as fast as it can, and every line is checked.
Meanwhile the receiver's VmRSS is sampled; its VmHWM at the end of the load is
the peak.  After the clients have gone the RSS is followed for --settle
seconds: the table gives it at the end, and how long it took to reach 16 MiB.

Kinds (--kinds): qelm (perf_logger, headless, log file on), qelm-tty (the
same drawing to a 120x40 tmux pane), ref (perf_refrecv, always run: the
reference) and, with --base, qelm-base / qelm-tty-base (perf_logger of an
older build), run one after the other in each round so that every ratio
compares figures of one round.  The table (Markdown) goes to stdout; docs/performance.md quotes it.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (Receiver, the load generator's command line)

MIB = 1024 * 1024
IDLE_TARGET_KIB = 16 * 1024


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def one(kind, build, clients, length, records, settle):
    """One receiver under one load: its figures in KiB and seconds."""
    with tempfile.TemporaryDirectory(prefix="qelmmem-") as d:
        rcv = run.Receiver(kind, build, d, records)
        rcv.start()
        try:
            idle = rss_kib(rcv.pid)
            cmd = [f"{build}/bench/perf/perf_loadgen", "--socket", rcv.socket, "--out", rcv.out,
                   "--clients", str(clients), "--records", str(records), "--len", str(length),
                   "--timeout", "300"]
            lg = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=rcv.env)
            while lg.poll() is None:
                time.sleep(0.01)
            out, err = lg.communicate()
            if lg.returncode != 0:
                raise RuntimeError(f"{kind} len {length}: loadgen: {out.strip()} {err.strip()}")
            left = time.monotonic()
            peak = rss_kib(rcv.pid, "VmHWM")
            fell = None
            now = rss_kib(rcv.pid)
            while time.monotonic() - left < settle:
                now = rss_kib(rcv.pid)
                if fell is None and now <= IDLE_TARGET_KIB:
                    fell = time.monotonic() - left
                time.sleep(0.05)
            now = rss_kib(rcv.pid)
        finally:
            rcv.stop()
    return {"idle": idle, "peak": peak, "after": now, "fell": fell}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(run.TOP, "build/release-bench"))
    ap.add_argument("--base", help="a build of an older commit: its logger runs as qelm-base")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--lens", default="100,4096,65525")
    ap.add_argument("--mbytes", type=int, default=512, help="MiB of text per load")
    ap.add_argument("--settle", type=float, default=10.0, help="seconds followed after the clients left")
    ap.add_argument("--kinds", default="qelm,ref",
                    help="receivers: qelm, qelm-tty (in a 120x40 tmux pane), ref; --base adds qelm-base "
                         "(and qelm-tty-base beside qelm-tty)")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    kinds = a.kinds.split(",")
    for k in kinds:
        if k not in ("qelm", "qelm-tty", "ref"):
            ap.error(f"unknown kind {k}")
    if "ref" not in kinds:
        kinds.append("ref")
    if a.base:
        run.BASE_BUILD = os.path.abspath(a.base)
        for k in ("qelm", "qelm-tty"):
            if k in kinds:
                kinds.insert(kinds.index(k) + 1, k + "-base")
    lens = [int(x) for x in a.lens.split(",")]
    res = {}  # (len, kind) -> list of figures, one per round
    for r in range(a.runs):
        for length in lens:
            records = max(a.clients * 20, a.mbytes * MIB // length)
            records -= records % a.clients
            for kind in kinds:
                f = one(kind, build, a.clients, length, records, a.settle)
                res.setdefault((length, kind), []).append(f)
                print(f"round {r + 1} len {length} {kind}: {f}", file=sys.stderr)

    def mib(kib):
        return f"{kib / 1024:.1f}"

    print(f"{a.clients} clients, {a.mbytes} MiB of text per load, {a.runs} rounds; "
          "medians in MiB; ratios are medians of the rounds' own ratios")
    print()
    print("| text bytes | receiver | idle | peak | peak / ref's | "
          + ("peak / base's | " if a.base else "")
          + f"{a.settle:.0f} s after | reached 16 MiB after |")
    print("|---:|---|---:|---:|---:|" + ("---:|" if a.base else "") + "---:|---:|")
    for length in lens:
        for kind in kinds:
            fs = res[(length, kind)]
            ref = res[(length, "ref")]
            ratio = statistics.median(f["peak"] / g["peak"] for f, g in zip(fs, ref))
            cells = [f"{length:,}", kind, mib(statistics.median(f["idle"] for f in fs)),
                     mib(statistics.median(f["peak"] for f in fs)), f"{ratio:.2f}"]
            if a.base:
                own = kind[:-5] if kind.endswith("-base") else kind
                base = res.get((length, own + "-base"))
                cells.append(f"{statistics.median(f['peak'] / g['peak'] for f, g in zip(fs, base)):.2f}"
                             if base else "")
            cells.append(mib(statistics.median(f["after"] for f in fs)))
            fell = [f["fell"] for f in fs]
            cells.append("never" if any(x is None for x in fell) else f"{statistics.median(fell):.1f} s")
            print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
