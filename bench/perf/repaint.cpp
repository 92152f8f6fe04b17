// Cost of present() on a real terminal, run inside tmux (run.py --repaint):
//   tmux new-session -d -x 200 -y 60 'perf_repaint 2> /tmp/bench.txt'
// Prints (to stderr) the median microseconds per frame: a full repaint with a
// colour change in every cell (the worst case) and with one colour per row
// (text), one changed row, and an unchanged buffer, beside the reference: one
// write(2) of the same worst-case frame as ready-made UTF-8 with colours;
// and a full repaint of lines as programs colour UTF-8 text (wide glyphs,
// 256 and 24-bit colours from SGR) beside one write of that frame prebuilt.
// Wall time includes waiting for the terminal to take the bytes; the CPU
// figure is the process's own work.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/perf/wire.h"
#include "platform/term/colours.h"
#include "platform/term/cp437.h"
#include "platform/term/display.h"
#include "platform/term/text_reader.h"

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

// Rows of texts as the load generator's --mixed sends them, read as the
// list box reads them, with a 256-colour and a 24-bit colour in turn.
void PaintMixed(CellBuffer& cells, int frame)
{
    for (int r = 0; r < cells.rows(); ++r) {
        // Shifted by a few cells every frame, so that every cell changes.
        std::string t = std::string(static_cast<size_t>(frame % 7), 'x') +
                        perf::MixedRecordText(r, frame, 1000000000LL + frame, 400);
        for (size_t i = 0; (i = t.find("\x1b[31m", i)) != std::string::npos; i += 5)
            t.replace(i, 5, (i / 21 + r + frame) % 2 ? "\x1b[38;5;208m" : "\x1b[38;2;0;170;240m");
        TextReader reader(t.data(), t.size(), true, true);
        TextStep st;
        int c = 0;
        while (reader.next(st) && c < cells.cols()) {
            if (st.kind != TextStep::kGlyph)
                continue;
            Attr a{kWhite, kBlue, 0};
            if (reader.pen().fg_set)
                a.fg = reader.pen().fg;
            if (st.width == 2 && c + 1 >= cells.cols())
                break;
            cells.set(c++, r, Cell{st.glyph, a});
            if (st.width == 2)
                cells.set(c++, r, Cell{kWideTail, a});
        }
        for (; c < cells.cols(); ++c)
            cells.set(c, r, Cell{U' ', Attr{kWhite, kBlue, 0}});
    }
}

// The colour's SGR as a terminal of 256 and 24-bit colours takes it.
std::string Sgr(uint32_t colour)
{
    if (colour < 16) {
        int n = NearestOf256(colour);
        return "\x1b[" + std::to_string(n < 8 ? 30 + n : 90 + n - 8) + ";44m";
    }
    if (colour & kColourRgb)
        return "\x1b[38;2;" + std::to_string(colour >> 16 & 0xFF) + ";" + std::to_string(colour >> 8 & 0xFF) + ";" +
               std::to_string(colour & 0xFF) + ";44m";
    return "\x1b[38;5;" + std::to_string(colour & 0xFF) + ";44m";
}

// One frame of cells as the fewest bytes a writer that knows it whole
// would send: each row addressed once, a colour only where it changes.
std::string FrameBytes(const CellBuffer& cells)
{
    std::string s = "\x1b[H";
    char u[4];
    uint32_t pen = 0xFFFFFFFF;
    for (int r = 0; r < cells.rows(); ++r) {
        s += "\x1b[" + std::to_string(r + 1) + ";1H";
        for (int c = 0; c < cells.cols(); ++c) {
            const Cell& cell = cells.at(c, r);
            if (cell.glyph == kWideTail)
                continue;
            if (cell.attr.fg != pen)
                s += Sgr(pen = cell.attr.fg);
            s.append(u, static_cast<size_t>(EncodeUtf8(cell.glyph, u)));
        }
    }
    return s;
}

double Write(const std::string& s)
{
    double t0 = Now();
    for (size_t off = 0; off < s.size();) {
        ssize_t n = write(1, s.data() + off, s.size() - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    return Now() - t0;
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
    std::vector<double> full, full_cpu, text, text_cpu, one, none, ref, mixed, mixed_cpu, mixed_ref;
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
        ref.push_back(Write(s));
    }
    // Lines as programs colour UTF-8 text, frame by frame, and each frame's
    // bytes prebuilt and written at once, in turn.
    for (int f = 0; f < kFrames; ++f) {
        PaintMixed(cells, f);
        std::string prebuilt = FrameBytes(cells);
        double t0 = Now(), c0 = Cpu();
        d->present(cells, 0, 0, false);
        mixed.push_back(Now() - t0);
        mixed_cpu.push_back(Cpu() - c0);
        mixed_ref.push_back(Write(prebuilt));
        d->present(cells, 0, 0, false); // what the write left on the terminal is the frame's again
    }
    d->close();
    fprintf(stderr, "terminal %dx%d, %d frames each, median us/frame\n", sz.cols, sz.rows, kFrames);
    fprintf(stderr, "  full repaint, a colour per cell  %8.1f  (%.2f x reference), CPU %.1f\n", Median(full),
            Median(full) / Median(ref), Median(full_cpu));
    fprintf(stderr, "  full repaint, a colour per row   %8.1f  CPU %.1f\n", Median(text), Median(text_cpu));
    fprintf(stderr, "  one row changed                  %8.1f\n", Median(one));
    fprintf(stderr, "  nothing changed                  %8.1f\n", Median(none));
    fprintf(stderr, "  reference write (colour per cell) %6.1f\n", Median(ref));
    fprintf(stderr, "  full repaint, UTF-8 and colours  %8.1f  (%.2f x reference), CPU %.1f\n", Median(mixed),
            Median(mixed) / Median(mixed_ref), Median(mixed_cpu));
    fprintf(stderr, "  reference write (UTF-8 and colours) %4.1f\n", Median(mixed_ref));
    return 0;
}
