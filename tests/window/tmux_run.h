/*
 * What the tests that drive a real terminal share: one tmux command against
 * a private tmux server, run with an environment of the test's choosing and
 * its standard output caught, and the pane's screen read back as lines.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace qelm::test {

// Runs "tmux -L socket args..." with env as its whole environment; returns
// its exit status (-1 when it could not run or did not exit) and, when out
// is given, what it printed.
inline int TmuxRun(const std::string& socket, const std::vector<std::string>& env,
                   std::vector<std::string> args, std::string* out = nullptr)
{
    std::vector<std::string> argv = {"tmux", "-u", "-f", "/dev/null", "-L", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv = env;
    std::vector<char*> av, ev;
    for (auto& a : argv)
        av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envv)
        ev.push_back(e.data());
    ev.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "tmux", &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What tmux printed, one string a line.
inline std::vector<std::string> TmuxLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

} // namespace qelm::test
