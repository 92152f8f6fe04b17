/*
 * Ending the process from a thread that does not own the display, while the
 * display thread paints: the demo helper floods its list from a second
 * thread and calls DosExit there.  Headless, so the sanitizer builds see
 * every access the exit path makes to window and display state; the same
 * case on the real terminal is in core_tmux_test.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/window/core_fixture.h"

extern char** environ;

namespace qelm::test {
namespace {

struct Ended {
    int code = -1;     // exit code, or 128 + signal
    std::string err;   // what it wrote on stderr
};

Ended RunHelper(const std::string& dir, const char* arg) {
    std::string helper = std::string(QELM_HELPER_DIR) + "/core_demo_helper";
    std::string errfile = dir + "/stderr";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("QELM_", 0) == 0) continue;
        env.push_back(v);
    }
    env.push_back("QELM_HEADLESS=1");
    env.push_back("QELM_RUNTIME_DIR=" + dir);
    std::vector<char*> ev;
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    char* av[] = {helper.data(), const_cast<char*>(arg), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    Ended r;
    int rc = posix_spawn(&pid, helper.c_str(), &fa, nullptr, av, ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(errfile);
    std::stringstream ss;
    ss << in.rdbuf();
    r.err = ss.str();
    return r;
}

TEST(ExitTest, DosExitFromAnotherThreadWhileTheDisplayThreadPaints) {
    Watchdog dog(240);
    char tmpl[] = "/tmp/qelm-wc-exit-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    for (int run = 0; run < 20; ++run) {
        Ended e = RunHelper(dir, "exit-from-thread");
        EXPECT_EQ(e.code, 9) << "run " << run << "\n" << e.err;
        // A sanitizer report would not change the code: DosExit leaves with
        // _exit, before the sanitizer's own exit code applies.
        EXPECT_EQ(e.err.find("Sanitizer"), std::string::npos) << "run " << run << "\n" << e.err;
        EXPECT_EQ(e.err.find("runtime error"), std::string::npos) << "run " << run << "\n" << e.err;
        if (HasFailure()) break;
    }
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) {
    }
}

} // namespace
} // namespace qelm::test
