/*
 * The window core's own state: the window system lock, the window table,
 * per-thread message queues and the display that the first thread to join
 * the window system owns.  Every unit of platform/window includes this; the
 * controls see only winsys.h, paint.h and builtin.h.
 *
 * Threads.  Each window belongs to the queue of the thread that made it.
 * Application procedures run on that thread only, never under the lock.
 * Built-in procedures always run under the lock: on their own thread, on a
 * sender's thread for thread-agile classes, and on the display thread while
 * it paints.  A call from a built-in procedure into an application
 * procedure gives the lock up for the time of the call (see CallProc).
 */
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/os2types.h"
#include "platform/resource.h"
#include "platform/term/cell_buffer.h"
#include "platform/term/display.h"
#include "platform/winsys.h"

namespace qelm::win {

// ---- Lock ------------------------------------------------------------------

// Recursive, and it knows its owner, so that entering an application
// procedure with it held can be caught.
class WinLock {
public:
    void lock() noexcept;
    void unlock() noexcept;
    bool held() const noexcept { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // Gives the lock up entirely and returns the depth, for ReacquireLock.
    int release_all() noexcept;
    void reacquire(int depth) noexcept;

private:
    std::mutex m_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0; // touched by the owner only
};

WinLock& Lock() noexcept;

struct Locked {
    Locked() noexcept { Lock().lock(); }
    ~Locked() { Lock().unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Gives the lock up for a scope (around application code and waits).
struct Unlocked {
    Unlocked() noexcept : depth(Lock().release_all()) {}
    ~Unlocked() { Lock().reacquire(depth); }
    int depth;
};

// ---- Queues ------------------------------------------------------------------

// One per thread: an eventfd that wakes the thread's waits.
struct Wake {
    Wake() noexcept;
    ~Wake();
    void signal() noexcept;
    void drain() noexcept;
    int fd = -1;
};
std::shared_ptr<Wake> ThreadWake() noexcept;

// A synchronous send waiting for another thread; lives on the sender's stack
// until done is set.  The receiver copies wake before setting done.
struct SentMsg {
    HWND hwnd = 0;
    USHORT msg = 0;
    MPARAM mp1 = nullptr;
    MPARAM mp2 = nullptr;
    MRESULT result = nullptr;
    std::atomic<bool> done{false};
    std::shared_ptr<Wake> wake;
};

struct Queue {
    std::mutex mu;                 // guards the fields below
    std::deque<QMSG> posted;
    std::deque<SentMsg*> sends;
    bool dead = false;             // WinDestroyMsgQueue ran: sends answer 0
    std::shared_ptr<Wake> wake;
    std::thread::id tid;
    HMQ hmq = 0;
    HAB hab = 0;
    int modal_depth = 0;           // this thread only
};

// The calling thread's queue, or null.
Queue* ThreadQueue() noexcept;
// Answers a send and wakes its sender.
void AnswerSend(SentMsg* sm, MRESULT r) noexcept;
// Runs every send queued to this thread.
void ProcessSends(Queue* q) noexcept;
// Posts to a queue; false when the queue is gone.
bool PostToQueue(const std::shared_ptr<Queue>& q, HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) noexcept;
// The next message of the calling thread, as WinGetMsg and the modal loops
// need it: runs sends, input and painting meanwhile.  False: no message
// (wait false) or the queue is gone.
bool NextMessage(Queue* q, QMSG* out, bool wait, bool remove, HWND filter, USHORT first, USHORT last) noexcept;
// Puts a WM_QUIT back at the head of the queue (modal loops leave it there).
void RequeueQuit(Queue* q, const QMSG& m) noexcept;

// ---- Windows -------------------------------------------------------------------

struct ClassInfo {
    std::string name;        // registered name, or empty for a built-in
    USHORT builtin = 0;      // n of WC_CLASSNAME(n), 0 for registered classes
    PFNWP proc = nullptr;
    ULONG style = 0;
    USHORT cbData = 0;
    unsigned flags = 0;      // BuiltinClassFlags
};

struct FrameInfo;

struct Window {
    HWND hwnd = 0;
    const ClassInfo* cls = nullptr;
    PFNWP proc = nullptr;          // may be replaced (dialogs, QWP_PFNWP)
    bool app_proc = false;         // proc is application code
    std::shared_ptr<Queue> queue;
    std::thread::id tid;
    HWND parent = 0;               // HWND_DESKTOP for top-level windows
    HWND owner = 0;
    std::vector<HWND> children;    // bottom to top
    LONG x = 0, y = 0, cx = 0, cy = 0; // pixels in the parent, y from its bottom
    ULONG style = 0;
    USHORT id = 0;
    std::string text;
    std::vector<uint8_t> data;     // cbWindowData bytes
    HWND focus_save = 0;           // QWL_HWNDFOCUSSAVE
    USHORT flags_word = 0, result_word = 0;
    bool destroying = false;
    // Modal windows (dialogs, boxes, on any thread) that disabled this
    // frame and are still up: the last one to end enables it again.
    int modal_count = 0;
    std::unique_ptr<FrameInfo> frame; // WC_FRAME windows only
};

// Frame state: the frame controls, resources and min/max state.
struct FrameInfo {
    ULONG fcf = 0;
    HWND titlebar = 0, sysmenu = 0, menu = 0, minmax = 0, client = 0;
    const ACCELTABLE* accel = nullptr;
    const POINTERDEF* icon = nullptr;
    LONG rx = 0, ry = 0, rcx = 0, rcy = 0; // restore position
    // Where the frame was last put by a move or size (its user's or its
    // program's).  A terminal resize moves it only as far as the new screen
    // needs and keeps this place, so the next resize starts from it again and
    // a frame that fitted comes back whole when the terminal grows back.
    LONG hx = 0, hy = 0;
    bool displaced = false;        // moved away from (hx, hy) by a resize
    bool minimized = false, maximized = false;
    // Dialogs.
    bool is_dialog = false;
    bool dismissed = false;
    USHORT dlg_result = DID_ERROR;
    std::vector<HWND> items;       // dialog controls in template order
    HWND disabled_owner = 0;       // the frame disabled while this runs modally
    bool msgbox = false;
    bool nomove = false;           // a message box without MB_MOVEABLE
    // Mouse tracking on the frame itself (move/size drag).
    enum class Drag : uint8_t { None, Move, Size } drag = Drag::None;
    int drag_col = 0, drag_row = 0;
    int drag_edges = 0;            // 1 left, 2 right, 4 top, 8 bottom
};

// Where a frame goes back to (the QWS_*RESTORE words): its saved place while
// minimized or maximized; in its normal state its own place, the one it was
// last put in when a terminal resize has pushed it aside.
inline void RestorePlace(const Window& w, LONG* x, LONG* y, LONG* cx, LONG* cy) noexcept {
    const FrameInfo& f = *w.frame;
    bool normal = !f.minimized && !f.maximized;
    *x = normal ? (f.displaced ? f.hx : w.x) : f.rx;
    *y = normal ? (f.displaced ? f.hy : w.y) : f.ry;
    *cx = normal ? w.cx : f.rcx;
    *cy = normal ? w.cy : f.rcy;
}

struct SwitchEntry {
    HSWITCH h = 0;
    SWCNTRL ctl{};
};

struct Core {
    std::unordered_map<HWND, std::unique_ptr<Window>> windows;
    // The window Find met last: a stream of sends to one list box looks the
    // same handle up several times per message.  Reset when windows go.
    HWND found_hwnd = 0;
    Window* found = nullptr;
    std::vector<HWND> top;             // children of the desktop, bottom to top
    ULONG next_hwnd = 0x10000;
    std::deque<ClassInfo> classes;     // stable addresses
    HWND focus = 0, active = 0, capture = 0;
    HWND main_frame = 0;               // the first FCF_TASKLIST frame
    std::vector<SwitchEntry> switches;
    // Display, owned by the first thread that joined.
    std::unique_ptr<term::Display> display;
    std::thread::id display_tid;
    std::shared_ptr<Queue> display_queue;
    bool display_failed_reported = false;
    // The display thread left with WinTerminate and handed the terminal
    // back: no later WinInitialize (a message box's thread that comes late
    // to the shutdown) takes it again, which would leave it in raw mode.
    bool display_closed = false;
    term::TermSize size{80, 25};
    // Painting.
    bool dirty = false;
    std::chrono::steady_clock::time_point last_pass{};
    unsigned pass_count = 0;
    int habs = 0;
    std::unordered_map<HMQ, std::weak_ptr<Queue>> queues;
    HMQ next_hmq = 1;
    HAB next_hab = 1;
    bool controls_registered = false;
    std::deque<term::InputEvent> keys; // typed ahead, for the focus at the time it is taken
    std::string title;                 // the task list title for the terminal
    bool title_pending = false;
    std::string clipboard;             // base64 text for the terminal's clipboard (OSC 52)
    bool clipboard_pending = false;
};

// The state; access under Lock() only.
Core& State() noexcept;

Window* Find(HWND hwnd) noexcept;           // under the lock
const ClassInfo* FindClass(PCSZ name) noexcept;
bool IsDisplayThread() noexcept;

// Calls a window's procedure on this thread with the lock rules above.
MRESULT CallProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) noexcept;

// Geometry, in cells on the screen (row 0 at the top).
struct CellRect {
    int col = 0, row = 0, cols = 0, rows = 0;
    bool empty() const noexcept { return cols <= 0 || rows <= 0; }
};
CellRect Intersect(const CellRect& a, const CellRect& b) noexcept;
// Screen pixels of a window's lower-left corner.
POINTL ScreenOrigin(const Window* w) noexcept;
// The window's cells on the screen, and the part its ancestors let show.
CellRect ScreenCells(const Window* w) noexcept;
CellRect VisibleCells(const Window* w) noexcept;
bool IsShown(const Window* w) noexcept;    // it and its ancestors are WS_VISIBLE
LONG ScreenCx() noexcept;
LONG ScreenCy() noexcept;
int PixelToCol(LONG x) noexcept;
int PixelToRowFromTop(LONG yFromBottom) noexcept;

// The top-level window (child of the desktop) that holds w.
Window* TopLevelOf(Window* w) noexcept;
// Marks the screen for repainting and wakes the display thread.
void MarkDirty() noexcept;
void RunPaintPass() noexcept;               // display thread, lock not held
void PublishScreen() noexcept;

// Input from the display (or injected by tests), routed to windows.
void RouteInput(const term::InputEvent& ev) noexcept;
// The next typed key as WM_CHAR for the focus window, if that window is this
// thread's (under the lock).  Keys go to the focus of the moment they are
// taken, not of the moment they were typed, so type-ahead follows focus.
bool TakeKey(QMSG* out, HWND filter, bool remove) noexcept;
// Wakes the thread that owns the focus when keys wait.
void WakeKeyOwner() noexcept;
// Translates a WM_CHAR by accelerators and system keys; true if rewritten.
bool TranslateAccel(QMSG* m) noexcept;

// Frames and dialogs.
void RegisterCoreClasses() noexcept;
MRESULT FrameProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
MRESULT TitleBarProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
void FormatFrame(HWND frame) noexcept;
void ActivateFrame(HWND frame) noexcept;
void BringToTop(HWND hwnd) noexcept;
HWND FrameClientOrSelf(HWND frame) noexcept;
// Runs a modal loop until the dialog is dismissed; result or DID_ERROR.
USHORT RunModal(HWND dlg) noexcept;

// Private messages of the core (below WM_USER, unused by the old system).
enum : USHORT {
    WM_QELM_ACTIVATE = 0x0F01,   // activate the frame of hwnd, from a click
    WM_QELM_RELAYOUT = 0x0F02,   // terminal resized: keep frames reachable
    WM_QELM_SETPOS = 0x0F03,     // drag: mp1 x, y; mp2 cx, cy
};
// Private messages that dispatch handles itself; true if msg was one.
bool DispatchPrivate(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) noexcept;
void AddSwitchEntry(HWND frame, const char* title) noexcept;
enum : USHORT {
    kPrivateEnd = 0x0F04,
};

} // namespace qelm::win
