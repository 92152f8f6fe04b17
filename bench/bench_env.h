// What every benchmark program does first: a private directory for its
// files, with the runtime directory (pipes, semaphores) inside it, and the
// terminal left alone (headless).
#pragma once

#include <stdlib.h>
#include <string>
#include <sys/stat.h>

// Makes /tmp/PREFIX-XXXXXX and its rt/, sets QELM_RUNTIME_DIR and
// QELM_HEADLESS; returns the directory, "" when none could be made.  The
// caller removes it at the end.
inline std::string BenchEnvironment(const char *prefix)
{
    std::string dir = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        return "";
    std::string rt = dir + "/rt";
    mkdir(rt.c_str(), 0700);
    setenv("QELM_RUNTIME_DIR", rt.c_str(), 1);
    setenv("QELM_HEADLESS", "1", 1);
    return dir;
}
