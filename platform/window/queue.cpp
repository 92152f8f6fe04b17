/*
 * Message machinery: the window system lock, anchor blocks, per-thread
 * queues, posting, synchronous sends within and across threads, and the wait
 * that WinGetMsg and every modal loop share.  The display thread's wait also
 * takes input from the terminal and runs the paint passes (paint.cpp).
 *
 * A cross-thread send is queued to the receiver and the sender waits on its
 * own eventfd, running sends that reach it meanwhile, so two threads that
 * send to each other do not deadlock.  A destroyed queue or window answers
 * every waiting sender with 0.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "platform/controls/controls.h"
#include "platform/window/builtin.h"
#include "platform/window/core.h"

namespace qelm::win {

// ---- Lock ------------------------------------------------------------------

void WinLock::lock() noexcept {
    if (held()) {
        ++depth_;
        return;
    }
    m_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    depth_ = 1;
}

void WinLock::unlock() noexcept {
    assert(held());
    if (--depth_ == 0) {
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        m_.unlock();
    }
}

int WinLock::release_all() noexcept {
    if (!held()) return 0;
    int d = depth_;
    depth_ = 1;
    unlock();
    return d;
}

void WinLock::reacquire(int depth) noexcept {
    if (depth <= 0) return;
    lock();
    depth_ = depth;
}

WinLock& Lock() noexcept {
    static WinLock lock;
    return lock;
}

Core& State() noexcept {
    static Core* core = new Core; // never destroyed: threads may outlive main
    return *core;
}

Window* Find(HWND hwnd) noexcept {
    auto& s = State();
    if (hwnd == s.found_hwnd && hwnd) return s.found;
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) return nullptr;
    s.found_hwnd = hwnd;
    s.found = it->second.get();
    return s.found;
}

bool IsDisplayThread() noexcept {
    Locked l;
    return State().display && State().display_tid == std::this_thread::get_id();
}

// ---- Wake --------------------------------------------------------------------

Wake::Wake() noexcept { fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
Wake::~Wake() {
    if (fd >= 0) close(fd);
}
void Wake::signal() noexcept {
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
}
void Wake::drain() noexcept {
    uint64_t v;
    ssize_t r = read(fd, &v, sizeof v);
    (void)r;
}

std::shared_ptr<Wake> ThreadWake() noexcept {
    thread_local std::shared_ptr<Wake> wake = std::make_shared<Wake>();
    return wake;
}

namespace {

thread_local std::shared_ptr<Queue> t_queue;
thread_local HAB t_hab = 0;

} // namespace

Queue* ThreadQueue() noexcept { return t_queue.get(); }

void AnswerSend(SentMsg* sm, MRESULT r) noexcept {
    std::shared_ptr<Wake> wake = sm->wake; // sm may be gone once done is set
    sm->result = r;
    sm->done.store(true, std::memory_order_release);
    if (wake) wake->signal();
}

void ProcessSends(Queue* q) noexcept {
    if (!q) return;
    for (;;) {
        std::deque<SentMsg*> batch;
        {
            std::lock_guard<std::mutex> g(q->mu);
            batch.swap(q->sends);
        }
        if (batch.empty()) return;
        for (SentMsg* sm : batch) AnswerSend(sm, CallProc(sm->hwnd, sm->msg, sm->mp1, sm->mp2));
    }
}

bool PostToQueue(const std::shared_ptr<Queue>& q, HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) noexcept {
    if (!q) return false;
    {
        std::lock_guard<std::mutex> g(q->mu);
        if (q->dead) return false;
        QMSG m{};
        m.hwnd = hwnd;
        m.msg = msg;
        m.mp1 = mp1;
        m.mp2 = mp2;
        m.time = (ULONG)std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
        q->posted.push_back(m);
    }
    q->wake->signal();
    return true;
}

void RequeueQuit(Queue* q, const QMSG& m) noexcept {
    std::lock_guard<std::mutex> g(q->mu);
    q->posted.push_front(m);
}

// ---- Calling procedures -----------------------------------------------------------

MRESULT CallProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) noexcept {
    Locked l;
    Window* w = Find(hwnd);
    if (!w) return nullptr;
    PFNWP proc = w->proc;
    if (!proc) return nullptr;
    if (!w->app_proc) return proc(hwnd, msg, mp1, mp2);
    Unlocked u;
    // An application procedure never runs under the window system lock.
    assert(!Lock().held());
    return proc(hwnd, msg, mp1, mp2);
}

namespace {

MRESULT SendCrossThread(std::shared_ptr<Queue> q, HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) noexcept {
    SentMsg sm;
    sm.hwnd = hwnd;
    sm.msg = msg;
    sm.mp1 = mp1;
    sm.mp2 = mp2;
    sm.wake = ThreadWake();
    {
        std::lock_guard<std::mutex> g(q->mu);
        if (q->dead) return nullptr;
        q->sends.push_back(&sm);
    }
    q->wake->signal();
    Queue* mine = ThreadQueue();
    struct pollfd pfd{sm.wake->fd, POLLIN, 0};
    while (!sm.done.load(std::memory_order_acquire)) {
        ProcessSends(mine);
        if (sm.done.load(std::memory_order_acquire)) break;
        poll(&pfd, 1, -1);
        sm.wake->drain();
    }
    return sm.result;
}

} // namespace

extern "C" MRESULT WinSendMsg(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    Locked l;
    Window* w = Find(hwnd);
    if (!w) return nullptr;
    // A window on its way out takes nothing more from other threads: its
    // state may already be gone with WM_DESTROY.
    if (w->destroying && msg != WM_DESTROY && w->tid != std::this_thread::get_id()) return nullptr;
    if (w->cls->flags & kClassThreadAgile && !w->app_proc) return w->proc(hwnd, msg, mp1, mp2);
    if (w->tid == std::this_thread::get_id()) return CallProc(hwnd, msg, mp1, mp2);
    std::shared_ptr<Queue> q = w->queue;
    Unlocked u; // never wait for another thread with the lock held
    return SendCrossThread(std::move(q), hwnd, msg, mp1, mp2);
}

extern "C" BOOL WinPostMsg(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    std::shared_ptr<Queue> q;
    {
        Locked l;
        Window* w = Find(hwnd);
        if (!w) return FALSE;
        q = w->queue;
    }
    return PostToQueue(q, hwnd, msg, mp1, mp2) ? TRUE : FALSE;
}

extern "C" BOOL WinPostQueueMsg(HMQ hmq, USHORT msg, MPARAM mp1, MPARAM mp2) {
    std::shared_ptr<Queue> q;
    {
        Locked l;
        auto it = State().queues.find(hmq);
        if (it != State().queues.end()) q = it->second.lock();
    }
    return PostToQueue(q, NULLHANDLE, msg, mp1, mp2) ? TRUE : FALSE;
}

// ---- Anchor blocks and queues -----------------------------------------------------

extern "C" HAB WinInitialize(USHORT) {
    if (t_hab) return t_hab;
    Locked l;
    auto& s = State();
    if (!s.controls_registered) {
        s.controls_registered = true;
        RegisterCoreClasses();
        controls::RegisterAll();
    }
    if (!s.display && s.display_closed) return 0;
    if (!s.display) {
        char why[256] = "";
        s.display = term::MakeDisplay(why, sizeof why);
        if (!s.display || !s.display->open()) {
            s.display.reset();
            if (!s.display_failed_reported) {
                s.display_failed_reported = true;
                fprintf(stderr, "window system: %s\n", why[0] ? why : "the terminal cannot be opened");
            }
            return 0;
        }
        // No exit hook of ours: DosExit may run on any thread while this one
        // is inside the display, so the exit path must not touch the display
        // object at all.  The terminal back end arms its own restore (raw
        // reset bytes and the saved tty mode) for every way out.
        s.display_tid = std::this_thread::get_id();
        s.size = s.display->size();
        s.dirty = true;
    }
    t_hab = s.next_hab++;
    ++s.habs;
    return t_hab;
}

extern "C" VOID WinNoDisplay(VOID) {
    Locked l;
    State().display_closed = true;  // as after the last hand-back: nothing joins, nothing is said
}

extern "C" BOOL WinTerminate(HAB hab) {
    if (!hab || hab != t_hab) return FALSE;
    t_hab = 0;
    Locked l;
    auto& s = State();
    --s.habs;
    if (s.display && s.display_tid == std::this_thread::get_id()) {
        s.display->close();
        s.display.reset();
        s.display_closed = true;
        s.display_tid = std::thread::id{};
        s.display_queue.reset();
    }
    return TRUE;
}

extern "C" HMQ WinCreateMsgQueue(HAB hab, SHORT) {
    if (!hab || hab != t_hab) return 0;
    if (t_queue) return t_queue->hmq;
    auto q = std::make_shared<Queue>();
    q->wake = ThreadWake();
    q->tid = std::this_thread::get_id();
    q->hab = hab;
    Locked l;
    auto& s = State();
    q->hmq = s.next_hmq++;
    s.queues[q->hmq] = q;
    if (s.display && s.display_tid == q->tid) s.display_queue = q;
    t_queue = q;
    return q->hmq;
}

void DestroyWindowsOfQueue(Queue* q) noexcept; // window.cpp

extern "C" BOOL WinDestroyMsgQueue(HMQ hmq) {
    if (!t_queue || t_queue->hmq != hmq) return FALSE;
    std::shared_ptr<Queue> q = t_queue;
    // Answer senders first, so no one waits on a thread that is leaving.
    std::deque<SentMsg*> waiting;
    {
        std::lock_guard<std::mutex> g(q->mu);
        q->dead = true;
        waiting.swap(q->sends);
        q->posted.clear();
    }
    for (SentMsg* sm : waiting) AnswerSend(sm, nullptr);
    DestroyWindowsOfQueue(q.get());
    {
        std::lock_guard<std::mutex> g(q->mu);
        waiting.swap(q->sends);
    }
    for (SentMsg* sm : waiting) AnswerSend(sm, nullptr);
    Locked l;
    State().queues.erase(hmq);
    if (State().display_queue == q) State().display_queue.reset();
    t_queue.reset();
    return TRUE;
}

// ---- Getting messages ---------------------------------------------------------------

namespace {

bool Matches(const QMSG& m, HWND filter, USHORT first, USHORT last) {
    if (filter && m.hwnd != filter) return false;
    if (first == 0 && last == 0) return true;
    return m.msg >= first && m.msg <= last;
}

// Display thread: reads and routes pending input.
void PumpInput() noexcept {
    std::vector<term::InputEvent> events;
    {
        Locked l;
        auto& s = State();
        if (!s.display || s.display_tid != std::this_thread::get_id()) return;
        s.display->read_input(events);
    }
    for (const auto& ev : events) RouteInput(ev);
}

// Milliseconds until the next paint pass is due, -1 for none.
int PaintDue() noexcept {
    Locked l;
    auto& s = State();
    if (!s.dirty || !s.display || s.display_tid != std::this_thread::get_id()) return -1;
    auto due = s.last_pass + std::chrono::microseconds(16667);
    auto now = std::chrono::steady_clock::now();
    if (now >= due) return 0;
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
}

} // namespace

bool NextMessage(Queue* q, QMSG* out, bool wait, bool remove, HWND filter, USHORT first, USHORT last) noexcept {
    if (!q) return false;
    for (;;) {
        ProcessSends(q);
        bool display = IsDisplayThread();
        if (display) PumpInput();
        int due = display ? PaintDue() : -1;
        if (due == 0) {
            RunPaintPass();
            continue;
        }
        {
            std::lock_guard<std::mutex> g(q->mu);
            if (q->dead) return false;
            for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
                if (!Matches(*it, filter, first, last)) continue;
                *out = *it;
                if (remove) q->posted.erase(it);
                return true;
            }
        }
        // Typed keys come after what is posted, so a key's effects (focus
        // changes, commands) are in place before the next key is taken.
        if ((first == 0 && last == 0) || (first <= WM_CHAR && last >= WM_CHAR))
            if (TakeKey(out, filter, remove)) return true;
        if (!wait) return false;
        struct pollfd pfd[2];
        int n = 0;
        pfd[n++] = {q->wake->fd, POLLIN, 0};
        if (display) {
            Locked l;
            int fd = State().display ? State().display->input_fd() : -1;
            if (fd >= 0) pfd[n++] = {fd, POLLIN, 0};
        }
        poll(pfd, n, due);
        q->wake->drain();
    }
}

extern "C" BOOL WinGetMsg(HAB, PQMSG pqmsg, HWND hwndFilter, USHORT first, USHORT last) {
    Queue* q = ThreadQueue();
    QMSG m{};
    if (!NextMessage(q, &m, true, true, hwndFilter, first, last)) {
        // A queue that is gone reads as WM_QUIT, so the loop ends.
        if (pqmsg) *pqmsg = QMSG{0, WM_QUIT, nullptr, nullptr, 0, {0, 0}};
        return FALSE;
    }
    TranslateAccel(&m);
    if (pqmsg) *pqmsg = m;
    return m.msg == WM_QUIT ? FALSE : TRUE;
}

extern "C" BOOL WinPeekMsg(HAB, PQMSG pqmsg, HWND hwndFilter, USHORT first, USHORT last, USHORT fs) {
    Queue* q = ThreadQueue();
    QMSG m{};
    if (!NextMessage(q, &m, false, (fs & PM_REMOVE) != 0, hwndFilter, first, last)) return FALSE;
    if (fs & PM_REMOVE) TranslateAccel(&m);
    if (pqmsg) *pqmsg = m;
    return TRUE;
}

extern "C" MRESULT WinDispatchMsg(HAB, PQMSG pqmsg) {
    if (!pqmsg || !pqmsg->hwnd) return nullptr;
    {
        Locked l;
        Window* w = Find(pqmsg->hwnd);
        // Only the owning thread runs a window's procedure for posted messages.
        if (!w || w->tid != std::this_thread::get_id()) return nullptr;
    }
    if (DispatchPrivate(pqmsg->hwnd, pqmsg->msg, pqmsg->mp1, pqmsg->mp2)) return nullptr;
    return CallProc(pqmsg->hwnd, pqmsg->msg, pqmsg->mp1, pqmsg->mp2);
}

} // namespace qelm::win
