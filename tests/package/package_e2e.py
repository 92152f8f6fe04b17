#!/usr/bin/env python3
"""The packages, tried on a scratch root.

    package_e2e.py CASE --qelm PATH --send PATH --build DIR --source DIR

deb_on_a_scratch_root: tools/dev package (on this build tree) makes a
Debian package that lintian passes without errors; dpkg installs it into a
scratch root (dpkg --root), where it holds the logger, qelm-send, the man
pages, the docs, the client library's -dev files and the systemd user
unit; the unit passes systemd-analyze verify, and the logger from the
scratch root, started with the unit's ExecStart line under a private
NOTIFY_SOCKET, says READY=1, answers --status and ends on SIGTERM.

user_unit_of_dev_install: the unit that tools/dev install's cmake --install
puts below a prefix names that prefix's qelm and passes systemd-analyze
verify.

pip_install_python_client: pip installs client/python into a scratch
directory offline (--no-build-isolation, Debian's setuptools), and the
module imported from there sends a record to a running service.

Exit status 0 passes, 1 fails, 77 skips (a tool that tools/dev installs is
missing).
"""

import argparse
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service"))
from qelm_tmux import Failure, check, wait_until  # noqa: E402
from service_e2e import LONG, Notify, Service, base_env, read, wait_lines  # noqa: E402

SKIP = 77


def run(cmd, what, **kw):
    p = subprocess.run(cmd, capture_output=True, timeout=300, **kw)
    check(p.returncode == 0, "%s failed (%d): %s%s" % (what, p.returncode, p.stdout.decode(errors="replace"),
                                                        p.stderr.decode(errors="replace")))
    return p


def verify_unit(unit, base, manpath):
    xrt = os.path.join(base, "xdg-runtime")
    os.makedirs(xrt, 0o700, exist_ok=True)
    env = dict(os.environ, XDG_RUNTIME_DIR=xrt, MANPATH=manpath + ":")
    run(["systemd-analyze", "--user", "verify", unit], "systemd-analyze verify of %s" % unit, env=env)


def exec_start(unit):
    with open(unit) as f:
        for line in f:
            if line.startswith("ExecStart="):
                return shlex.split(line[len("ExecStart="):])
    raise Failure("%s has no ExecStart" % unit)


def deb_on_a_scratch_root(args, base):
    out = os.path.join(base, "out")
    env = dict(os.environ, QELM_BUILD_DIR=args.build)
    run([os.path.join(args.source, "tools", "dev"), "package", out], "tools/dev package", env=env)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    check(len(debs) == 1, "tools/dev package made %r" % debs)
    deb = os.path.join(out, debs[0])

    root = os.path.join(base, "root")
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
        os.makedirs(os.path.join(root, d))
    for f in ("status", "available"):
        open(os.path.join(root, "var/lib/dpkg", f), "w").close()
    # The scratch root's database knows none of the libraries the host has.
    run(["dpkg", "--root=" + root, "--force-depends", "--force-script-chrootless", "-i", deb], "dpkg -i")
    for path in ("usr/bin/qelm", "usr/bin/qelm-send", "usr/share/man/man1/qelm.1.gz",
                 "usr/share/man/man1/qelm-send.1.gz", "usr/share/doc/qelm/copyright",
                 "usr/share/doc/qelm/service.md", "usr/share/doc/qelm/wire.md", "usr/include/qelmclient.h",
                 "usr/lib/libqelmclient.so", "usr/lib/libqelmclient.a", "usr/lib/pkgconfig/qelmclient.pc",
                 "usr/lib/cmake/QelmClient/QelmClientConfig.cmake", "usr/lib/systemd/user/qelm.service"):
        check(os.path.lexists(os.path.join(root, path)), "the package lacks /%s" % path)
    listed = run(["dpkg", "--root=" + root, "-L", "qelm"], "dpkg -L").stdout.decode().split()
    check("/usr/bin/qelm" in listed, "dpkg does not list /usr/bin/qelm as the package's")

    unit = os.path.join(root, "usr/lib/systemd/user/qelm.service")
    argv = exec_start(unit)
    check(argv == ["/usr/bin/qelm", "--service"], "the unit starts %r" % argv)
    # The unit as it would stand with the scratch root in place of /.
    local = os.path.join(base, "qelm.service")
    with open(unit) as f, open(local, "w") as g:
        g.write(f.read().replace("ExecStart=/usr/bin/", "ExecStart=%s/usr/bin/" % root))
    verify_unit(local, base, os.path.join(root, "usr/share/man"))

    svc = os.path.join(base, "svc")
    os.makedirs(svc)
    qelm = os.path.join(root, "usr/bin/qelm")
    notify = Notify(svc)
    env = base_env(svc, NOTIFY_SOCKET=notify.path)
    s = Service(qelm, svc, argv[2:] if len(argv) > 2 else [], env)
    try:
        notify.wait_for(r"^READY=1$", "READY=1 from the packaged logger")
        st = subprocess.run([qelm, "--status"], env=env, capture_output=True, timeout=LONG)
        check(st.returncode == 0 and b"service" in st.stdout, "--status: %r" % st.stdout)
    finally:
        code = s.stop()
        notify.close()
    check(code == 0, "the packaged service's exit code %d" % code)


def user_unit_of_dev_install(args, base):
    prefix = os.path.join(base, "prefix")
    run(["cmake", "--install", args.build, "--prefix", prefix], "cmake --install")
    unit = os.path.join(prefix, "lib/systemd/user/qelm.service")
    check(os.path.exists(unit), "no unit below the prefix")
    check(exec_start(unit) == [os.path.join(prefix, "bin", "qelm"), "--service"],
          "the unit starts %r" % exec_start(unit))
    verify_unit(unit, base, os.path.join(prefix, "share/man"))


def pip_install_python_client(args, base):
    python = "/usr/bin/python3"
    src = os.path.join(base, "src")
    shutil.copytree(os.path.join(args.source, "client", "python"), src,
                    ignore=shutil.ignore_patterns("__pycache__"))
    target = os.path.join(base, "site")
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps", "--target", target,
         src], "pip install", env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"))
    check(os.path.exists(os.path.join(target, "qelm.py")), "pip did not install qelm.py")
    svc = os.path.join(base, "svc")
    os.makedirs(svc)
    s = Service(args.qelm, svc, ["--log", "pip.log"])
    try:
        s.wait_serving()
        env = base_env(svc, PYTHONPATH=target)
        run([python, "-c", "import qelm, sys; assert qelm.__file__.startswith(sys.argv[1]); "
             "l = qelm.Logger(); l.printf('from the pip install\\n'); l.close()", target],
            "the installed client", env=env)
        wait_until(lambda: b"from the pip install" in read(os.path.join(svc, "PIP.LOG")), "the record", LONG)
    finally:
        check(s.stop() == 0, "exit code after SIGTERM")


CASES = {f.__name__: f for f in (deb_on_a_scratch_root, user_unit_of_dev_install, pip_install_python_client)}
TOOLS = {"deb_on_a_scratch_root": ("dpkg-deb", "lintian", "systemd-analyze", "dpkg-shlibdeps"),
         "user_unit_of_dev_install": ("systemd-analyze",),
         "pip_install_python_client": ()}

if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=sorted(CASES))
    for a in ("qelm", "send", "build", "source"):
        p.add_argument("--" + a, required=True)
    args = p.parse_args()
    missing = [t for t in TOOLS[args.case] if shutil.which(t) is None]
    if args.case == "pip_install_python_client" and any(
            subprocess.run(["/usr/bin/python3"] + a, capture_output=True).returncode != 0
            for a in (["-c", "import setuptools, wheel"], ["-m", "pip", "--version"])):
        missing.append("Debian's python3-pip, python3-setuptools, python3-wheel")
    if missing:
        print("skip %s: missing %s" % (args.case, ", ".join(missing)))
        sys.exit(SKIP)
    base = tempfile.mkdtemp(prefix="qelm-pkg-")
    os.chmod(base, 0o700)
    try:
        CASES[args.case](args, base)
    except Failure as e:
        print("FAIL %s: %s" % (args.case, e))
        sys.exit(1)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("ok %s" % args.case)
