/*
 * The display back end: owns the terminal (or pretends to, headless), turns
 * what the user types and clicks into input events, and makes the screen
 * match a cell buffer.  The window layer (platform/window) is its only user;
 * it polls input_fd() in its message loop beside its own queue.
 *
 * Two implementations: the ncurses one for a real terminal, and the headless
 * one (QELM_HEADLESS=1) that draws nothing and takes injected events, so that
 * tests drive the same window system from code.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/term/cell_buffer.h"

namespace qelm::term {

struct TermSize {
    int cols = 80;
    int rows = 25;
};

struct InputEvent {
    enum class Kind : uint8_t { Key, Mouse, Resize, Signal };
    enum class Mouse : uint8_t { Press, Release, Move, WheelUp, WheelDown };

    Kind kind = Kind::Key;
    // Key: KC_* flags as in WM_CHAR (KC_CHAR, KC_VIRTUALKEY, KC_SHIFT, KC_CTRL,
    // KC_ALT, KC_LONEKEY for Alt pressed alone); ch is the character (a code
    // page 437 byte, or the letter for Ctrl+letter), vk a VK_* value.  Only
    // Enter ('\r') and Space (' ') carry KC_CHAR beside KC_VIRTUALKEY; other
    // virtual keys have ch 0.  Mouse events carry KC_SHIFT/KC_CTRL/KC_ALT in fs.
    uint16_t fs = 0;
    uint16_t ch = 0;
    uint16_t vk = 0;
    // Mouse: cells from the top-left corner; button 1 left, 2 right, 3 middle.
    Mouse action = Mouse::Press;
    uint8_t button = 0;
    int col = 0;
    int row = 0;
    // Resize: col and row carry the new size (columns, rows); size() agrees.
    // Signal: SIGHUP, SIGTERM, SIGINT (SIGWINCH comes as Resize).
    int signo = 0;
};

// All calls but inject() come from one thread (the window system's).
class Display {
public:
    virtual ~Display() = default;

    // Takes the terminal: raw keys, mouse reporting, alternate screen.
    virtual bool open() noexcept = 0;
    // Gives the terminal back as it was.  Idempotent; safe to call from an
    // exit hook on any thread: from a thread other than the one that opened
    // the display it only restores the terminal (async-signal-safe calls),
    // and later calls on the display do nothing.  Fatal signals, exit() and
    // DosExit are covered inside the back end without any call.
    virtual void close() noexcept = 0;

    virtual TermSize size() const noexcept = 0;
    // Readable when read_input() has something; -1 when there is nothing to poll.
    virtual int input_fd() const noexcept = 0;
    // Appends every pending event without blocking.
    virtual void read_input(std::vector<InputEvent>& out) noexcept = 0;
    // Makes the screen show the buffer, writing only damaged rows.
    virtual void present(CellBuffer& cells, int cursor_col, int cursor_row, bool cursor_visible) noexcept = 0;
    // The terminal's title (OSC 2); bytes are code page 437, translated here.
    virtual void set_title(const char* cp437) noexcept = 0;
    // The terminal's clipboard (OSC 52): base64 text only, so nothing in it
    // can end or break the sequence.  Terminals that ignore it ignore it.
    virtual void set_clipboard(const char* base64) noexcept = 0;
    // Headless only: queue an event as if the user had made it.
    virtual void inject(const InputEvent&) noexcept {}
};

// The headless display when QELM_HEADLESS=1; otherwise the terminal display
// when stdin and stdout are a terminal; otherwise nullptr (no window system).
// The reason for a nullptr is written to why (at most why_len bytes).
std::unique_ptr<Display> MakeDisplay(char* why, size_t why_len) noexcept;

} // namespace qelm::term
