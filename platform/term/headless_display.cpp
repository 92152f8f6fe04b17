/*
 * The headless display.  Injected events go into a queue under a lock and an
 * eventfd counts them, so a poll on input_fd() wakes exactly as for typed
 * keys.  The eventfd is emptied before the queue is taken, which means an
 * event injected in between is read now and leaves at most a spare wake-up.
 */
#include "platform/term/headless_display.h"

#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/term/signal_pipe.h"

namespace qelm::term {
namespace {

// Reads a dimension from the environment. The whole value must be a decimal number from 1 to
// 10000: "132" gives 132, while an unset or empty variable, "80x" and "0" all give the fallback. A
// number too big for long is clamped by strtol and then fails the range test.
int EnvSize(const char* name, int fallback) noexcept
{
    const char* v = getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    long n = strtol(v, &end, 10);
    if (*end != '\0' || n < 1 || n > 10000)
        return fallback;
    return static_cast<int>(n);
}

} // namespace

HeadlessDisplay::HeadlessDisplay() noexcept
{
    size_.cols = EnvSize("QELM_COLS", 80);
    size_.rows = EnvSize("QELM_ROWS", 25);
}

bool HeadlessDisplay::open() noexcept
{
    // Opening twice keeps the descriptors already held.
    if (epoll_fd_ >= 0)
        return true;
    event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    signal_fd_ = SignalPipeAcquire();
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    // The three are tested together because close() releases just those that were obtained.
    if (event_fd_ < 0 || signal_fd_ < 0 || epoll_fd_ < 0) {
        close();
        return false;
    }
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = event_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev);
    ev.data.fd = signal_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd_, &ev);
    return true;
}

void HeadlessDisplay::close() noexcept
{
    int efd;
    {
        std::lock_guard<std::mutex> hold(lock_); // inject() may run on another thread
        efd = event_fd_;
        // Set to -1 under the lock before the descriptor is closed: inject() writes while holding
        // the same lock, so it cannot write to a closed or reused number.
        event_fd_ = -1;
    }
    if (epoll_fd_ >= 0)
        ::close(epoll_fd_);
    if (efd >= 0)
        ::close(efd);
    if (signal_fd_ >= 0)
        SignalPipeRelease();
    epoll_fd_ = signal_fd_ = -1;
}

TermSize HeadlessDisplay::size() const noexcept
{
    std::lock_guard<std::mutex> hold(lock_);
    return size_;
}

void HeadlessDisplay::read_input(std::vector<InputEvent>& out) noexcept
{
    if (epoll_fd_ < 0)
        return;
    uint64_t count;
    int efd;
    {
        std::lock_guard<std::mutex> hold(lock_);
        efd = event_fd_;
    }
    // One read resets the eventfd's count to zero, however many events were injected. With nothing
    // counted it fails at once instead of blocking, and the queue is still checked.
    ssize_t r = read(efd, &count, sizeof count);
    (void)r;
    bool resized = false;
    SignalPipeDrain(signal_fd_, out, resized);
    std::vector<InputEvent> taken;
    {
        std::lock_guard<std::mutex> hold(lock_);
        taken.swap(queue_);
        for (InputEvent& ev : taken) {
            if (ev.kind != InputEvent::Kind::Resize)
                continue;
            // An injected size takes effect only when it is read, and only if both parts are
            // positive. The event then reports the size in force: at 80 x 25, an injected 100 x 0
            // comes out as 80 x 25.
            if (ev.col > 0 && ev.row > 0)
                size_ = TermSize{ev.col, ev.row};
            ev.col = size_.cols;
            ev.row = size_.rows;
        }
        // A resize signal carries no size, so it reports the one left after the injected resizes,
        // yet goes out ahead of them.
        if (resized) {
            InputEvent ev;
            ev.kind = InputEvent::Kind::Resize;
            ev.col = size_.cols;
            ev.row = size_.rows;
            out.push_back(ev);
        }
    }
    out.insert(out.end(), taken.begin(), taken.end());
}

void HeadlessDisplay::present(CellBuffer& cells, int, int, bool cursor_visible) noexcept
{
    // Nothing is drawn, but the damage counts as shown, so the next frame starts with clean rows.
    cells.clear_damage();
    std::lock_guard<std::mutex> hold(lock_);
    ++frames_;
    cursor_visible_ = cursor_visible;
}

void HeadlessDisplay::set_title(const char* cp437) noexcept
{
    std::lock_guard<std::mutex> hold(lock_);
    // A null title is stored as an empty one.
    title_.assign(cp437, cp437 + (cp437 ? strlen(cp437) : 0));
}

void HeadlessDisplay::inject(const InputEvent& ev) noexcept
{
    std::lock_guard<std::mutex> hold(lock_);
    // Queued before the count is raised, so a reader that wakes finds the event.
    queue_.push_back(ev);
    if (event_fd_ >= 0) {
        uint64_t one = 1;
        ssize_t r = write(event_fd_, &one, sizeof one);
        (void)r;
    }
}

uint64_t HeadlessDisplay::frames() const noexcept
{
    std::lock_guard<std::mutex> hold(lock_);
    return frames_;
}

std::vector<char> HeadlessDisplay::title() const
{
    // The copy is made under the lock, so a later set_title() does not alter it.
    std::lock_guard<std::mutex> hold(lock_);
    return title_;
}

bool HeadlessDisplay::cursor_visible() const noexcept
{
    std::lock_guard<std::mutex> hold(lock_);
    return cursor_visible_;
}

} // namespace qelm::term
