/*
 * A shell command run as a user runs it, for the client's tests: its exit
 * status and what it wrote, caught in files of the test's directory.
 */
#pragma once

#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "tests/common/sys_util.h"

namespace qelm::test {

struct ShellRun {
    int status = -1;  // exit status, or -1 when it did not exit
    std::string out;  // stdout, when caught
    std::string err;  // stderr
};

// Runs command with its stderr (and, with catchOut, its stdout) in files
// under dir.
inline ShellRun Shell(const std::string& command, const std::string& dir, bool catchOut = false) {
    std::string out = dir + "/stdout", err = dir + "/stderr";
    int rc = system((command + (catchOut ? " >" + out : std::string()) + " 2>" + err).c_str());
    ShellRun r;
    if (rc != -1 && WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
    if (catchOut) r.out = qelm_test::ReadFile(out);
    r.err = qelm_test::ReadFile(err);
    return r;
}

} // namespace qelm::test
