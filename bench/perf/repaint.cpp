// Cost of present() on a real terminal, run inside tmux (run.py --repaint):
//   tmux new-session -d -x 200 -y 60 'perf_repaint 2> /tmp/bench.txt'
// Prints (to stderr) the median microseconds per frame: a full repaint with a
// colour change in every cell (the worst case) and with one colour per row
// (text), one changed row, and an unchanged buffer, beside the reference: one
// write(2) of the same worst-case frame as ready-made UTF-8 with colours.
// Wall time includes waiting for the terminal to take the bytes; the CPU
// figure is the process's own work.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/term/cp437.h"
#include "platform/term/display.h"

using namespace qelm::term;

namespace {

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double Cpu()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Paint(CellBuffer& cells, int frame, int only_row, bool colour_per_cell = true)
{
    for (int r = 0; r < cells.rows(); ++r) {
        if (only_row >= 0 && r != only_row)
            continue;
        for (int c = 0; c < cells.cols(); ++c) {
            uint8_t b = static_cast<uint8_t>(c + r + frame);
            uint8_t fg = static_cast<uint8_t>(((colour_per_cell ? c : r) + frame) & 15);
            cells.set(c, r, Cell{Cp437Glyph(b), Attr{fg, kBlue, 0}});
        }
    }
}

} // namespace

int main()
{
    unsetenv("QELM_HEADLESS");
    char why[128];
    auto d = MakeDisplay(why, sizeof why);
    if (!d || !d->open()) {
        fprintf(stderr, "no display: %s\n", why);
        return 2;
    }
    TermSize sz = d->size();
    CellBuffer cells(sz.cols, sz.rows);
    constexpr int kFrames = 300;
    std::vector<double> full, full_cpu, text, text_cpu, one, none, ref;
    for (int f = 0; f < kFrames; ++f) {
        Paint(cells, f, -1);
        double t0 = Now(), c0 = Cpu();
        d->present(cells, 0, 0, false);
        full.push_back(Now() - t0);
        full_cpu.push_back(Cpu() - c0);
    }
    for (int f = 0; f < kFrames; ++f) {
        Paint(cells, f, -1, false);
        double t0 = Now(), c0 = Cpu();
        d->present(cells, 0, 0, false);
        text.push_back(Now() - t0);
        text_cpu.push_back(Cpu() - c0);
    }
    for (int f = 0; f < kFrames; ++f) {
        Paint(cells, f, f % sz.rows);
        double t0 = Now();
        d->present(cells, 0, 0, false);
        one.push_back(Now() - t0);
    }
    for (int f = 0; f < kFrames; ++f) {
        double t0 = Now();
        d->present(cells, 0, 0, false);
        none.push_back(Now() - t0);
    }
    // Reference: the bytes of a full frame built beforehand, written at once.
    for (int f = 0; f < kFrames; ++f) {
        std::string s = "\x1b[H";
        char u[4];
        for (int r = 0; r < sz.rows; ++r) {
            s += "\x1b[" + std::to_string(r + 1) + ";1H";
            for (int c = 0; c < sz.cols; ++c) {
                int fg = (c + f) & 15; // a colour change in every cell, as painted
                s += (fg < 8 ? "\x1b[3" : "\x1b[9") + std::to_string(fg & 7) + ";44m";
                s.append(u, static_cast<size_t>(EncodeUtf8(Cp437Glyph(static_cast<uint8_t>(c + r + f)), u)));
            }
        }
        double t0 = Now();
        for (size_t off = 0; off < s.size();) {
            ssize_t n = write(1, s.data() + off, s.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        ref.push_back(Now() - t0);
    }
    d->close();
    fprintf(stderr, "terminal %dx%d, %d frames each, median us/frame\n", sz.cols, sz.rows, kFrames);
    fprintf(stderr, "  full repaint, a colour per cell  %8.1f  (%.2f x reference), CPU %.1f\n", Median(full),
            Median(full) / Median(ref), Median(full_cpu));
    fprintf(stderr, "  full repaint, a colour per row   %8.1f  CPU %.1f\n", Median(text), Median(text_cpu));
    fprintf(stderr, "  one row changed                  %8.1f\n", Median(one));
    fprintf(stderr, "  nothing changed                  %8.1f\n", Median(none));
    fprintf(stderr, "  reference write (colour per cell) %6.1f\n", Median(ref));
    return 0;
}
