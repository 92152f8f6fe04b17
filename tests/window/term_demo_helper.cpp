// A small program on the real terminal display, for the tmux tests: draws
// every code page 437 glyph and a hostile string, sets a hostile title, and
// shows each decoded event on a status line.  Keys choose a way out:
//   SIGTERM  close() and return      q  exit() without close()
//   D        DosExit (an exit hook calls close(), as the window layer does)
//   X        DosExit on another thread while this one keeps presenting
//   S        a real segmentation fault
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/doscalls.h"
#include "platform/kernel/exit_hooks.h"
#include "platform/term/cp437.h"
#include "platform/term/display.h"
#include "platform/winsys.h"

using namespace qelm::term;

namespace {

constexpr char kHostile[] = "\x1b]2;evil\x07\x1b[2J\x1b[H\x9b" "31m\x07\x08\x0d\x0a|end";
constexpr char kTitle[] = "Qelm demo \x1b]2;evil\x07\x1b[2J";

void Text(CellBuffer& cells, int col, int row, const char* bytes, size_t len, Attr attr = {})
{
    for (size_t i = 0; i < len; ++i)
        cells.set(col + static_cast<int>(i), row, Cell{Cp437Glyph(static_cast<uint8_t>(bytes[i])), attr});
}

void Line(CellBuffer& cells, int row, const char* s)
{
    for (int c = 0; c < cells.cols(); ++c)
        cells.set(c, row, Cell{});
    Text(cells, 0, row, s, strlen(s));
}

void Draw(CellBuffer& cells)
{
    Line(cells, 0, "GLYPHS");
    for (int b = 0; b < 256; ++b)
        cells.set(b % 32, 1 + b / 32, Cell{Cp437Glyph(static_cast<uint8_t>(b)), Attr{}});
    Line(cells, 10, "");
    Text(cells, 0, 10, kHostile, sizeof kHostile - 1, Attr{kYellow, kRed, 0});
    // The last line of defence: raw control code points in cells.
    const char32_t raw[] = {0x1B, U'[', U'2', U'J', 0x07, 0x9B, 0x85};
    for (size_t i = 0; i < sizeof raw / sizeof raw[0]; ++i)
        cells.set(static_cast<int>(i), 11, Cell{raw[i], Attr{kWhite, kBlue, kBold}});
    // Bottom-right corner: writing it must not scroll the screen.
    cells.set(cells.cols() - 1, cells.rows() - 1, Cell{U'#', Attr{}});
}

std::atomic<Display*> g_display{nullptr};

void CloseFromHook()
{
    if (Display* d = g_display.load())
        d->close();
}

} // namespace

int main()
{
    unsetenv("QELM_HEADLESS"); // the tests run with it set; this one is real
    char why[128] = "";
    auto d = MakeDisplay(why, sizeof why);
    if (!d) {
        fprintf(stderr, "%s\n", why);
        return 2;
    }
    if (!d->open()) {
        fprintf(stderr, "open failed\n");
        return 3;
    }
    g_display.store(d.get());
    qelm::kernel::AddExitHook(CloseFromHook);
    TermSize sz = d->size();
    CellBuffer cells(sz.cols, sz.rows);
    Draw(cells);
    char line[160];
    snprintf(line, sizeof line, "PID %d", static_cast<int>(getpid()));
    Line(cells, 13, line);
    snprintf(line, sizeof line, "SIZE %dx%d", sz.cols, sz.rows);
    Line(cells, 14, line);
    Line(cells, 15, "READY");
    d->set_title(kTitle);
    d->present(cells, 5, 15, true);

    int seq = 0;
    std::vector<InputEvent> evs;
    for (;;) {
        struct pollfd p = {d->input_fd(), POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            continue;
        evs.clear();
        d->read_input(evs);
        for (const InputEvent& e : evs) {
            ++seq;
            switch (e.kind) {
            case InputEvent::Kind::Key:
                snprintf(line, sizeof line, "KEY %d fs=%04x ch=%02x vk=%02x", seq, e.fs, e.ch, e.vk);
                Line(cells, 16, line);
                if (e.fs == KC_CHAR && e.ch == 'q')
                    exit(0);
                if (e.fs == KC_CHAR && e.ch == 'D')
                    DosExit(EXIT_PROCESS, 7);
                if (e.fs == KC_CHAR && e.ch == 'X') {
                    std::thread([] { DosExit(EXIT_PROCESS, 9); }).detach();
                    for (int f = 0;; ++f) {
                        snprintf(line, sizeof line, "FRAME %d", f);
                        Line(cells, 19, line);
                        d->present(cells, 5, 15, true);
                    }
                }
                if (e.fs == KC_CHAR && e.ch == 'S') {
                    // A page that cannot be written: a fault the processor
                    // raises, which no sanitizer catches before it happens.
                    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                    *static_cast<volatile int*>(page) = 1;
                }
                break;
            case InputEvent::Kind::Mouse:
                snprintf(line, sizeof line, "MOUSE %d action=%d button=%d at %d,%d", seq,
                         static_cast<int>(e.action), e.button, e.col, e.row);
                Line(cells, 17, line);
                break;
            case InputEvent::Kind::Resize:
                cells.resize(e.col, e.row);
                Draw(cells);
                snprintf(line, sizeof line, "SIZE %dx%d", e.col, e.row);
                Line(cells, 14, line);
                break;
            case InputEvent::Kind::Signal:
                if (e.signo == SIGTERM || e.signo == SIGHUP) {
                    d->close();
                    return 0;
                }
                snprintf(line, sizeof line, "SIGNAL %d %d", seq, e.signo);
                Line(cells, 18, line);
                break;
            }
        }
        d->present(cells, 5, 15, true);
    }
}
