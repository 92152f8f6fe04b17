/*
 * The signal pipe.  The handler only writes one byte; everything else
 * happens on the thread that reads the display's input.
 */
#include "platform/term/signal_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace qelm::term {
namespace {

constexpr int kSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGWINCH};

std::mutex g_lock;                    // guards the fields below
int g_refs = 0;                       // displays holding the pipe
int g_read_fd = -1;
struct sigaction g_old[4];            // dispositions before ours
std::atomic<int> g_write_fd{-1};      // read by the handler

void OnSignal(int signo)
{
    int saved = errno;
    int fd = g_write_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        unsigned char b = static_cast<unsigned char>(signo);
        // A full pipe already holds plenty of wake-ups; losing this one is fine.
        ssize_t r = write(fd, &b, 1);
        (void)r;
    }
    errno = saved;
}

} // namespace

int SignalPipeAcquire() noexcept
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_refs > 0) {
        ++g_refs;
        return g_read_fd;
    }
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return -1;
    g_read_fd = fds[0];
    g_write_fd.store(fds[1]);
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < 4; ++i)
        sigaction(kSignals[i], &sa, &g_old[i]);
    g_refs = 1;
    return g_read_fd;
}

void SignalPipeRelease() noexcept
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_refs == 0 || --g_refs > 0)
        return;
    for (size_t i = 0; i < 4; ++i)
        sigaction(kSignals[i], &g_old[i], nullptr);
    int w = g_write_fd.exchange(-1);
    close(w);
    close(g_read_fd);
    g_read_fd = -1;
}

void SignalPipeDrain(int fd, std::vector<InputEvent>& out, bool& resized) noexcept
{
    unsigned char buf[64];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == SIGWINCH) {
                resized = true;
                continue;
            }
            InputEvent ev;
            ev.kind = InputEvent::Kind::Signal;
            ev.signo = buf[i];
            out.push_back(ev);
        }
    }
}

} // namespace qelm::term
