/*
 * The ncurses display: takes the terminal (raw mode, alternate screen,
 * mouse reports, 16 colours, the title, its own being kept on the terminal's
 * title stack), draws damaged rows of a cell buffer, decodes the tty's bytes
 * and the signal pipe into input events, and gives all of it back on close.
 * ncurses sets the terminal up and knows its strings; the frames themselves
 * are built by the frame writer (frame_writer.h) and leave in one write,
 * unless the terminal addresses its cursor in a form the writer does not
 * speak, when ncurses draws them.  The other ways out (exit, DosExit, a fatal signal) are
 * covered by restore.h, armed here.
 */
#include "platform/kernel/notice.h"
#include "platform/term/ncurses_display.h"

#define NCURSES_WIDECHAR 1
#include <cctype>
#include <curses.h>

#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/term/colours.h"
#include "platform/term/cp437.h"
#include "platform/term/frame_writer.h"
#include "platform/term/input_decoder.h"
#include "platform/term/restore.h"
#include "platform/term/signal_pipe.h"
#include "platform/term/text_reader.h"
#include "platform/winsys.h"

#undef timeout // curses.h macros that clash with ordinary names

namespace qelm::term {
namespace {

constexpr int kEscDelayMs = 25;
// Button-event tracking (motion only while a button is held) in SGR form.
constexpr char kMouseOn[] = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
constexpr char kMouseOff[] = "\x1b[?1006l\x1b[?1002l\x1b[?1000l";
// xterm's title stack: push the terminal's own title (and icon name) before
// we set ours, pop it on the way out.  Terminals without the stack ignore
// both, as they ignore every window operation they do not know.
constexpr char kTitlePush[] = "\x1b[22;0t";
constexpr char kTitlePop[] = "\x1b[23;0t";

// The old palette's order (blue is bit 0) to the curses one (red is bit 0).
constexpr short kCursesColour[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

void WriteAll(int fd, const char* p, size_t n) noexcept
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// A terminfo string's bytes without its $<..> padding.
std::string WithoutPadding(const char* s)
{
    std::string out;
    for (; s && *s; ++s) {
        if (s[0] == '$' && s[1] == '<') {
            const char* end = strchr(s, '>');
            if (end) {
                s = end;
                continue;
            }
        }
        out += *s;
    }
    return out;
}

bool Present(const char* cap) { return cap != nullptr && cap != reinterpret_cast<const char*>(-1); }

// A terminfo string without its padding, or "" when the terminal has none.
std::string Cap(const char* name)
{
    const char* s = tigetstr(name);
    return Present(s) ? WithoutPadding(s) : std::string();
}

// A parameterised terminfo string for the argument n, without padding.
std::string CapWith(const char* name, int n)
{
    const char* s = tigetstr(name);
    return Present(s) ? WithoutPadding(tiparm(s, n)) : std::string();
}

// The cursor address in the ANSI form the frame writer uses.
bool CupIsAnsi()
{
    const char* s = tigetstr("cup");
    if (!Present(s))
        return false;
    const char* r = tiparm(s, 4, 6);
    return r && strcmp(r, "\x1b[5;7H") == 0;
}

class NcursesDisplay final : public Display {
public:
    ~NcursesDisplay() override { close(); }  // on the owner thread

    bool open() noexcept override;
    void close() noexcept override;
    TermSize size() const noexcept override { return size_; }
    int input_fd() const noexcept override { return epoll_fd_; }
    void read_input(std::vector<InputEvent>& out) noexcept override;
    void present(CellBuffer& cells, int cursor_col, int cursor_row, bool cursor_visible) noexcept override;
    void set_title(const char* cp437) noexcept override;
    void set_clipboard(const char* base64) noexcept override;

private:
    void setup_colours() noexcept;
    void setup_writer() noexcept;
    void present_by_curses(CellBuffer& cells, int cursor_col, int cursor_row, bool cursor_visible) noexcept;
    void learn_keys() noexcept;
    void apply_resize(std::vector<InputEvent>& out) noexcept;
    void read_tty(std::vector<InputEvent>& out) noexcept;
    bool read_some(std::vector<InputEvent>& out) noexcept;
    void tty_gone(std::vector<InputEvent>& out) noexcept;
    void to_cchar(const Cell& cell, bool wide, cchar_t& out) const noexcept;

    // Written in open() before the display is handed out; close() from
    // another thread reads only these two and the restore state.
    pthread_t owner_{};
    std::atomic<bool> open_{false};
    SCREEN* screen_ = nullptr; // the owner thread's alone
    int in_fd_ = STDIN_FILENO;
    int out_fd_ = STDOUT_FILENO;
    int signal_fd_ = -1;
    int epoll_fd_ = -1;
    bool tty_open_ = false;   // the tty still in the epoll set (not hung up)
    termios saved_{};         // the mode before open()
    InputDecoder decoder_;
    TermSize size_;
    bool full_redraw_ = true; // the terminal's content is unknown (start, resize)
    int cursor_shown_ = -1;   // last curs_set value, -1 unknown
    int colours_ = 0;         // 0 (none), 8 or 16
    bool titles_ = true;      // the terminal understands OSC 2
    std::vector<cchar_t> row_;
    bool use_writer_ = false; // frames by the frame writer, not ncurses
    FrameWriter writer_;
    std::string frame_;       // the writer's bytes, kept for their capacity
};

bool NcursesDisplay::open() noexcept
{
    if (screen_)
        return true;
    if (tcgetattr(in_fd_, &saved_) != 0)
        return false;
    setlocale(LC_ALL, "");
    // Wide glyphs need a UTF-8 locale; a terminal today speaks UTF-8 even
    // when the environment names no locale.
    if (strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        setlocale(LC_CTYPE, "C.UTF-8");
    // Ours first, so ncurses leaves SIGWINCH, SIGINT and SIGTERM to us.
    signal_fd_ = SignalPipeAcquire();
    if (signal_fd_ < 0)
        return false;
    screen_ = newterm(nullptr, stdout, stdin);
    if (!screen_) {
        SignalPipeRelease();
        signal_fd_ = -1;
        return false;
    }
    set_term(screen_);
    raw();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    set_escdelay(kEscDelayMs);
    setup_colours();
    curs_set(0);
    cursor_shown_ = 0;
    wnoutrefresh(stdscr);
    doupdate(); // sends the alternate-screen switch before our own bytes
    WriteAll(out_fd_, kMouseOn, sizeof kMouseOn - 1);
    learn_keys();

    const char* term = getenv("TERM");
    titles_ = !(term && strncmp(term, "linux", 5) == 0);
    if (titles_)
        WriteAll(out_fd_, kTitlePush, sizeof kTitlePush - 1);

    std::string reset = "\x18"; // CAN: ends a sequence cut off mid-way
    reset += Cap("sgr0");
    reset += kMouseOff;
    if (titles_)
        reset += kTitlePop;
    reset += Cap("cnorm");
    reset += Cap("rmkx");
    reset += Cap("rmcup");
    RestoreArm(in_fd_, out_fd_, saved_, reset.c_str());

    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = in_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, in_fd_, &ev);
    ev.data.fd = signal_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd_, &ev);
    tty_open_ = true;

    int rows, cols;
    getmaxyx(stdscr, rows, cols);
    size_ = TermSize{cols, rows};
    full_redraw_ = true;
    setup_writer();
    owner_ = pthread_self();
    open_.store(true);
    return true;
}

// On the thread that opened it, close() gives everything back through
// ncurses.  From any other thread (an exit hook in DosExit) that thread may
// be inside ncurses right now: then only the async-signal-safe restore runs,
// and the owner's later calls find the terminal given back and do nothing.
void NcursesDisplay::close() noexcept
{
    if (!open_.load())
        return;
    if (!pthread_equal(pthread_self(), owner_)) {
        RestoreFromThread();
        return;
    }
    open_.store(false);
    // After a restore by an exit hook or a signal the process is ending:
    // leave ncurses alone then.
    if (RestoreClaim()) {
        WriteAll(out_fd_, kMouseOff, sizeof kMouseOff - 1);
        if (titles_)
            WriteAll(out_fd_, kTitlePop, sizeof kTitlePop - 1);
        endwin();
        tcsetattr(in_fd_, TCSANOW, &saved_);
        delscreen(screen_);
        qelm::kernel::NoticeRelease(); // the lines that waited for the terminal
    }
    screen_ = nullptr;
    if (epoll_fd_ >= 0)
        ::close(epoll_fd_);
    epoll_fd_ = -1;
    SignalPipeRelease();
    signal_fd_ = -1;
    tty_open_ = false;
}

void NcursesDisplay::setup_colours() noexcept
{
    colours_ = 0;
    if (!has_colors() || start_color() != OK)
        return;
    int n = COLORS >= 16 ? 16 : 8;
    if (COLOR_PAIRS < n * n) {
        if (n == 16 && COLOR_PAIRS >= 64)
            n = 8;
        else
            return;
    }
    // Pair 0 cannot be changed: make it light gray on black, which the pair
    // numbering below puts at 0.
    assume_default_colors(COLOR_WHITE, COLOR_BLACK);
    for (int fg = 0; fg < n; ++fg) {
        for (int bg = 0; bg < n; ++bg) {
            int pair = (fg ^ 7) + bg * n;
            if (pair == 0)
                continue;
            short f = static_cast<short>(kCursesColour[fg & 7] + (fg & 8));
            short b = static_cast<short>(kCursesColour[bg & 7] + (bg & 8));
            init_pair(static_cast<short>(pair), f, b);
        }
    }
    colours_ = n;
}

void NcursesDisplay::setup_writer() noexcept
{
    TermStrings t;
    t.clear = Cap("clear");
    t.sgr0 = Cap("sgr0");
    use_writer_ = CupIsAnsi() && !t.clear.empty() && !t.sgr0.empty();
    if (!use_writer_)
        return;
    t.bold = Cap("bold");
    t.underline = Cap("smul");
    t.reverse = Cap("rev");
    t.dim = Cap("dim");
    t.italic = Cap("sitm");
    t.orig_pair = Cap("op");
    t.civis = Cap("civis");
    t.cnorm = Cap("cnorm");
    t.ind = Cap("ind");
    {
        const char* csr = tigetstr("csr");
        const char* r = Present(csr) ? tiparm(csr, 4, 6) : nullptr;
        t.csr_ansi = r && strcmp(r, "\x1b[5;7r") == 0;
    }
    // Programs' own colours get the terminal's 256 where it has them, and
    // 24-bit colours where it says so (terminfo's RGB, or COLORTERM).
    t.colours = colours_ == 16 && COLORS >= 256 ? 256 : colours_;
    const char* colorterm = getenv("COLORTERM");
    t.rgb = t.colours == 256 && (tigetflag("RGB") > 0 || (colorterm && (strcmp(colorterm, "truecolor") == 0 ||
                                                                         strcmp(colorterm, "24bit") == 0)));
    for (int i = 0; i < t.colours; ++i) {
        t.setaf[i] = CapWith("setaf", i);
        t.setab[i] = CapWith("setab", i);
    }
    if (colours_ && t.orig_pair.empty())
        t.orig_pair = t.sgr0; // only ever sent when no attribute must stay
    t.skip_last_cell = tigetflag("am") > 0 && tigetflag("xenl") <= 0;
    writer_.set_strings(std::move(t));
    writer_.reset(size_.cols, size_.rows);
}

// The terminal's own key strings, for terminals whose keys differ from the
// xterm forms the decoder knows.
void NcursesDisplay::learn_keys() noexcept
{
    static const struct {
        const char* cap;
        uint16_t vk;
        uint16_t fs;
    } kKeys[] = {
        {"kcuu1", VK_UP, 0},       {"kcud1", VK_DOWN, 0},    {"kcuf1", VK_RIGHT, 0},
        {"kcub1", VK_LEFT, 0},     {"khome", VK_HOME, 0},    {"kend", VK_END, 0},
        {"kich1", VK_INSERT, 0},   {"kdch1", VK_DELETE, 0},  {"kpp", VK_PAGEUP, 0},
        {"knp", VK_PAGEDOWN, 0},   {"kcbt", VK_BACKTAB, KC_SHIFT},
        {"kf1", VK_F1, 0},         {"kf2", VK_F2, 0},        {"kf3", VK_F3, 0},
        {"kf4", VK_F4, 0},         {"kf5", VK_F5, 0},        {"kf6", VK_F6, 0},
        {"kf7", VK_F7, 0},         {"kf8", VK_F8, 0},        {"kf9", VK_F9, 0},
        {"kf10", VK_F10, 0},       {"kf11", VK_F11, 0},      {"kf12", VK_F12, 0},
    };
    for (const auto& k : kKeys) {
        std::string s = Cap(k.cap);
        // Mouse reports start with these; a terminal that names one of them
        // as a key would swallow every click.
        if (s.empty() || s == "\x1b[M" || s == "\x1b[<")
            continue;
        decoder_.add_key(s.c_str(), k.vk, k.fs);
    }
}

void NcursesDisplay::apply_resize(std::vector<InputEvent>& out) noexcept
{
    struct winsize ws = {};
    if (ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
        resize_term(ws.ws_row, ws.ws_col);
    int rows, cols;
    getmaxyx(stdscr, rows, cols);
    size_ = TermSize{cols, rows};
    full_redraw_ = true;
    writer_.reset(cols, rows);
    InputEvent ev;
    ev.kind = InputEvent::Kind::Resize;
    ev.col = cols;
    ev.row = rows;
    out.push_back(ev);
}

void NcursesDisplay::read_input(std::vector<InputEvent>& out) noexcept
{
    if (!screen_ || !RestoreArmed())
        return;
    bool resized = false;
    SignalPipeDrain(signal_fd_, out, resized);
    if (resized)
        apply_resize(out);
    if (tty_open_)
        read_tty(out);
}

// One read of what the tty has now; false when nothing was there.
bool NcursesDisplay::read_some(std::vector<InputEvent>& out) noexcept
{
    struct pollfd p = {in_fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    if (!(p.revents & POLLIN)) {
        tty_gone(out);
        return false;
    }
    char buf[4096];
    ssize_t n = read(in_fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return false;
    if (n <= 0) {
        tty_gone(out);
        return false;
    }
    decoder_.feed(buf, static_cast<size_t>(n), out);
    return true;
}

void NcursesDisplay::read_tty(std::vector<InputEvent>& out) noexcept
{
    // A bounded number of reads keeps a paste from starving the painting.
    for (int i = 0; i < 16 && tty_open_ && read_some(out); ++i) {
    }
    // An escape sequence cut between two reads: wait the escape delay for
    // the rest; if nothing comes it was the Esc key alone.
    for (int i = 0; i < 8 && tty_open_ && decoder_.pending(); ++i) {
        struct pollfd p = {in_fd_, POLLIN, 0};
        if (poll(&p, 1, kEscDelayMs) <= 0 || !read_some(out))
            break;
    }
    if (decoder_.pending())
        decoder_.flush(out);
}

// The terminal hung up: stop polling it and tell the window layer as a
// SIGHUP would.
void NcursesDisplay::tty_gone(std::vector<InputEvent>& out) noexcept
{
    if (!tty_open_)
        return;
    tty_open_ = false;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, in_fd_, nullptr);
    InputEvent ev;
    ev.kind = InputEvent::Kind::Signal;
    ev.signo = SIGHUP;
    out.push_back(ev);
}

// wide: the cell is the glyph of a wide pair whose tail follows.
void NcursesDisplay::to_cchar(const Cell& cell, bool wide, cchar_t& out) const noexcept
{
    char32_t g = cell.glyph == kWideTail ? U' ' : SafeGlyph(cell.glyph);
    // Only glyphs of the width their cells give them keep the grid.
    const int width = g < 0x300 ? 1 : CharWidth(g);
    if (width != (wide ? 2 : 1))
        g = width == 2 ? U' ' : U'?';
    wchar_t wc[2 + kMaxMarks] = {static_cast<wchar_t>(g)};
    if (width == (wide ? 2 : 1)) {
        char32_t m[kMaxMarks];
        int n = MarksOf(cell.marks, m);
        for (int i = 0; i < n; ++i)
            wc[1 + i] = static_cast<wchar_t>(m[i]);
    }
    attr_t attrs = 0;
    if (cell.attr.flags & kBold)
        attrs |= A_BOLD;
    if (cell.attr.flags & kUnderline)
        attrs |= A_UNDERLINE;
    if (cell.attr.flags & kReverse)
        attrs |= A_REVERSE;
    if (cell.attr.flags & kDim)
        attrs |= A_DIM;
    if (cell.attr.flags & kItalic)
        attrs |= A_ITALIC;
    short pair = 0;
    // The pairs cover the 16: other colours are the nearest of them here.
    int fg = NearestOf16(cell.attr.fg);
    int bg = NearestOf16(cell.attr.bg);
    if (colours_ == 16) {
        pair = static_cast<short>((fg ^ 7) + bg * 16);
    } else if (colours_ == 8) {
        if (fg & 8)
            attrs |= A_BOLD; // the bright half of the palette, as on old displays
        pair = static_cast<short>(((fg & 7) ^ 7) + (bg & 7) * 8);
    } else if (fg == kBlack && bg != kBlack) {
        attrs |= A_REVERSE; // no colours: dark on light shows as reverse
    }
    setcchar(&out, wc, attrs, pair, nullptr);
}

void NcursesDisplay::present(CellBuffer& cells, int cursor_col, int cursor_row, bool cursor_visible) noexcept
{
    if (!screen_) {
        cells.clear_damage();
        return;
    }
    RestoreLockOutput();
    if (!RestoreArmed()) { // the terminal was given back from another thread
        RestoreUnlockOutput();
        cells.clear_damage();
        return;
    }
    if (use_writer_) {
        frame_.clear();
        writer_.render(cells, cursor_col, cursor_row, cursor_visible, frame_);
        WriteAll(out_fd_, frame_.data(), frame_.size());
    } else {
        present_by_curses(cells, cursor_col, cursor_row, cursor_visible);
    }
    RestoreUnlockOutput();
    cells.clear_damage();
    full_redraw_ = false;
}

void NcursesDisplay::present_by_curses(CellBuffer& cells, int cursor_col, int cursor_row,
                                       bool cursor_visible) noexcept
{
    int rows = std::min(cells.rows(), size_.rows);
    int cols = std::min(cells.cols(), size_.cols);
    row_.resize(static_cast<size_t>(std::max(cols, 0)));
    for (int r = 0; r < rows; ++r) {
        if (!full_redraw_ && !cells.row_damaged(r))
            continue;
        bool any_wide = false;
        for (int c = 0; c < cols; ++c) {
            const bool wide = c + 1 < cols && cells.at(c + 1, r).glyph == kWideTail &&
                              cells.at(c, r).glyph != kWideTail;
            any_wide = any_wide || wide;
            to_cchar(cells.at(c, r), wide, row_[c]);
            if (wide)
                ++c; // ncurses fills the tail itself
        }
        if (!any_wide) {
            mvadd_wchnstr(r, 0, row_.data(), cols);
        } else {
            // A row of wide glyphs cell by cell, which keeps ncurses' own
            // record of the pairs.
            for (int c = 0; c < cols; ++c) {
                mvadd_wch(r, c, &row_[c]);
                if (c + 1 < cols && cells.at(c + 1, r).glyph == kWideTail && cells.at(c, r).glyph != kWideTail)
                    ++c;
            }
        }
        if (full_redraw_ && cols < size_.cols) {
            move(r, cols);
            clrtoeol();
        }
    }
    if (full_redraw_) {
        if (rows < size_.rows) {
            move(rows, 0);
            clrtobot();
        }
        clearok(curscr, TRUE); // after a resize the terminal may show anything
    }
    bool show = cursor_visible && cursor_col >= 0 && cursor_row >= 0 && cursor_col < size_.cols &&
                cursor_row < size_.rows;
    if (show)
        move(cursor_row, cursor_col);
    if (cursor_shown_ != (show ? 1 : 0)) {
        curs_set(show ? 1 : 0);
        cursor_shown_ = show ? 1 : 0;
    }
    leaveok(stdscr, show ? FALSE : TRUE);
    wnoutrefresh(stdscr);
    doupdate();
}

void NcursesDisplay::set_title(const char* cp437) noexcept
{
    if (!screen_ || !titles_ || !cp437)
        return;
    std::string s = "\x1b]2;";
    char u[4];
    // Every byte becomes its glyph: a title cannot end the sequence early
    // or start another one.
    for (size_t i = 0; i < 255 && cp437[i]; ++i)
        s.append(u, static_cast<size_t>(EncodeUtf8(Cp437Glyph(static_cast<uint8_t>(cp437[i])), u)));
    s += '\x07';
    RestoreLockOutput();
    if (RestoreArmed())
        WriteAll(out_fd_, s.data(), s.size());
    RestoreUnlockOutput();
}

void NcursesDisplay::set_clipboard(const char* base64) noexcept
{
    if (!screen_ || !base64)
        return;
    std::string s = "\x1b]52;c;";
    for (const char* c = base64; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c)) || *c == '+' || *c == '/' || *c == '=')
            s += *c; // the base64 alphabet alone reaches the terminal
    s += '\x07';
    RestoreLockOutput();
    if (RestoreArmed())
        WriteAll(out_fd_, s.data(), s.size());
    RestoreUnlockOutput();
}

} // namespace

std::unique_ptr<Display> MakeNcursesDisplay() noexcept { return std::make_unique<NcursesDisplay>(); }

} // namespace qelm::term

// ncurses keeps caches (terminfo, parameterised strings) for the life of the
// process and frees them only on its own exit call; in a LeakSanitizer build
// those are not our leaks.  Weak, so a program may bring its own list.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions()
{
    return "leak:tsearch\nleak:libncursesw.so\nleak:libtinfo.so\n";
}
