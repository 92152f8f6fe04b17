#!/usr/bin/env python3
"""The project as a user gets it, on this build tree and a real logger.

    install_e2e.py CASE --qelm PATH --send PATH --build DIR --source DIR [--cflags FLAGS]

dev_run_keeps_directory: `tools/dev run`, started from a directory of the
user's, writes the log file there, by default and under a relative name.

readme_client_section: the README's client section done as it says, in a
folder of its own with a fresh HOME: `tools/dev install` into ~/.local puts
every piece in place (the documentation the manual pages point to too), the
C example built with the pkg-config line starts without LD_LIBRARY_PATH,
and it and the Python example log into a real logger; done again with
another PREFIX in the block's first line, it works as well.

static_link_from_c: a C program linked against the installed archive, once
through CMake's Qelm::client_static and once with `pkg-config --static`,
needs no libqelmclient.so and logs into a real logger.  `tools/dev install`
into that prefix says that PATH and Python do not reach it.

Exit status 0 passes, 1 fails, 77 skips (no tmux).
"""

import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from qelm_tmux import Cases, Failure, Session, check  # noqa: E402
from app_e2e import started, switch_file_output  # noqa: E402

CASES = Cases()


def dev(args):
    return os.path.join(args.source, "tools", "dev")


def shell(script, cwd, env, what):
    """Runs script with bash -e; its output, or a Failure saying what failed."""
    r = subprocess.run(["bash", "-euc", script], cwd=cwd, env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, errors="replace", timeout=200)
    check(r.returncode == 0, "%s failed (%d):\n%s" % (what, r.returncode, r.stdout))
    return r.stdout


def user_env(s, args, home):
    """A user's environment: a fresh HOME, the session's logger, this build
    tree for tools/dev; cc compiles with the build's sanitizer, if any."""
    env = dict(os.environ)
    env.update(s.env)
    env.update({"HOME": home, "QELM_BUILD_DIR": args.build})
    for var in ("PKG_CONFIG_PATH", "PYTHONPATH", "LD_LIBRARY_PATH"):
        env.pop(var, None)
    return env


def with_cflags(args, script):
    if not args.cflags:
        return script
    return "cc() { command cc %s \"$@\"; }\n%s" % (args.cflags, script)


def readme_blocks(source):
    """The fenced blocks of the README's client section, by language."""
    with open(os.path.join(source, "README.md")) as f:
        text = f.read()
    section = text.split("## Logging from your own program", 1)[1].split("\n## ", 1)[0]
    blocks = {}
    for lang, body in re.findall(r"```(\w+)\n(.*?)```", section, re.S):
        check(lang not in blocks, "two %s blocks in the README's client section" % lang)
        blocks[lang] = body
    for lang in ("c", "python", "sh"):
        check(lang in blocks, "the README's client section has no %s block" % lang)
    return blocks


def needs(elf, library):
    r = subprocess.run(["readelf", "-d", elf], stdout=subprocess.PIPE, text=True)
    return ("[%s]" % library) in r.stdout


@CASES.case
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
            s.end_with_f3(w)
            if name:
                check(not os.path.exists(os.path.join(top, expected)),
                      "%s was also made in the repository's top folder" % expected)
        finally:
            s.close()


@contextlib.contextmanager
def logger_and_folder(args):
    """A logger session and a scratch folder, both gone afterwards."""
    s = Session(args.qelm, args.send)
    work = tempfile.mkdtemp(prefix="qelm-install-")
    try:
        yield s, work
    finally:
        s.close()
        shutil.rmtree(work, ignore_errors=True)


@CASES.case
def readme_client_section(args):
    blocks = readme_blocks(args.source)
    with logger_and_folder(args) as (s, work):
        home = os.path.join(work, "home")
        clone = os.path.join(work, "clone")
        os.makedirs(home)
        os.makedirs(clone)
        # The repository's top folder as the user sees it: tools/ and the
        # two files the section says to save.
        os.symlink(os.path.join(args.source, "tools"), os.path.join(clone, "tools"))
        with open(os.path.join(clone, "hello.c"), "w") as f:
            f.write(blocks["c"])
        with open(os.path.join(clone, "hello.py"), "w") as f:
            f.write(blocks["python"])
        started(s)
        env = user_env(s, args, home)
        shell(with_cflags(args, blocks["sh"]), clone, env, "the README's commands")
        s.wait_for("started, 42 items")
        s.wait_for("started from Python")
        # The same block for a PREFIX of another name: Python finds qelm.py
        # there through the block's own lines.
        first, rest = blocks["sh"].split("\n", 1)
        check(first.startswith("PREFIX="), "the README's commands do not start by naming PREFIX: %r" % first)
        with open(os.path.join(clone, "hello.py"), "w") as f:
            f.write(blocks["python"].replace("started from Python", "started from Python, elsewhere"))
        other = "PREFIX=%s\n" % os.path.join(work, "elsewhere")
        shell(with_cflags(args, other + rest), clone, env, "the README's commands for another PREFIX")
        s.wait_for("started from Python, elsewhere")

        prefix = os.path.join(home, ".local")
        for piece in ("bin/qelm", "bin/qelm-send", "bin/qelm-log", "lib/libqelmclient.so.1", "lib/libqelmclient.a",
                      "include/qelmclient.h", "lib/pkgconfig/qelmclient.pc",
                      "lib/cmake/QelmClient/QelmClientConfig.cmake",
                      "share/man/man1/qelm.1", "share/man/man1/qelm-send.1", "share/man/man1/qelm-log.1",
                      "share/doc/qelm/README.md", "share/doc/qelm/usage.md", "share/doc/qelm/forwarding.md",
                      "share/doc/qelm/client.md", "share/doc/qelm/wire.md", "share/doc/qelm/promises.md"):
            check(os.path.exists(os.path.join(prefix, piece)), "the install lacks " + piece)
        # The installed pages are readable manual pages.
        for page in ("qelm", "qelm-send", "qelm-log"):
            out = shell("man -P cat -M %s/share/man %s" % (prefix, page), clone, env, "man " + page)
            check("NAME" in out and page in out, "man %s shows %r" % (page, out[:200]))
        # The installed qelm-send works from the prefix alone.
        out = shell("%s/bin/qelm-send --version" % prefix, clone, env, "qelm-send --version")
        check(out.startswith("qelm-send (Qelm Logger) "), out)
        s.end_with_f3()


STATIC_CMAKE = """cmake_minimum_required(VERSION 3.16)
project(hello C)
find_package(QelmClient 1 REQUIRED)
add_executable(hello-cmake hello.c)
target_link_libraries(hello-cmake PRIVATE Qelm::client_static)
"""

STATIC_C = """#include <qelmclient.h>
int main(int argc, char **argv) {
    ClientOpenQuiet(NULL);
    ClientPuts(argc > 1 ? argv[1] : "");
    ClientClose();
    return 0;
}
"""


@CASES.case
def static_link_from_c(args):
    with logger_and_folder(args) as (s, work):
        prefix = os.path.join(work, "prefix")
        project = os.path.join(work, "project")
        os.makedirs(project)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write(STATIC_CMAKE)
        with open(os.path.join(project, "hello.c"), "w") as f:
            f.write(STATIC_C)
        env = user_env(s, args, os.path.join(work, "home"))
        env["PKG_CONFIG_PATH"] = os.path.join(prefix, "lib", "pkgconfig")
        said = shell("%s install %s" % (dev(args), prefix), work, env, "tools/dev install")
        for hint in ("dev: %s/bin is not on PATH" % prefix,
                     "dev: Python does not search it: export PYTHONPATH=%s/lib/python3" % prefix):
            check(hint in said, "tools/dev install does not say %r:\n%s" % (hint, said))
        programs = []
        shell("cmake -S project -B cmake-build -G Ninja -DCMAKE_PREFIX_PATH=%s "
              "-DCMAKE_C_FLAGS='%s' -DCMAKE_EXE_LINKER_FLAGS='%s' >/dev/null && "
              "cmake --build cmake-build >/dev/null" % (prefix, args.cflags, args.cflags),
              work, env, "the CMake project")
        programs.append(("cmake", os.path.join(work, "cmake-build", "hello-cmake")))
        # A sanitizer runtime cannot be linked statically: only the plain
        # build links the whole program so.
        if not args.cflags:
            shell("cc -static -o hello-pc project/hello.c "
                  "$(pkg-config --static --cflags --libs qelmclient)", work, env, "pkg-config --static")
            programs.append(("pkg-config", os.path.join(work, "hello-pc")))
        started(s)
        for how, program in programs:
            check(not needs(program, "libqelmclient.so.1"), "%s: linked the shared library" % how)
            shell("%s 'linked by %s'" % (program, how), work, env, how)
            s.wait_for("linked by " + how)
        s.end_with_f3()


if __name__ == "__main__":
    sys.exit(CASES.main(required=("build", "source"), optional=(("cflags", ""),)))
