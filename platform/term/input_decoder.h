/*
 * The terminal's input bytes turned into key and mouse events: UTF-8 text
 * (translated to code page 437), control bytes, Esc-prefixed Alt keys, the
 * CSI and SS3 key sequences of xterm-like terminals and the linux console,
 * and SGR (1006) and X10 mouse reports.  Pure: it only sees bytes, so the
 * display back end owns the tty, the timing of a lone Esc and the signals.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/term/display.h"

namespace qelm::term {

class InputDecoder {
public:
    // Appends the events of every complete key or report in the bytes so far.
    void feed(const char* bytes, size_t len, std::vector<InputEvent>& out) noexcept;
    // True when the bytes end inside an escape sequence or a UTF-8 character;
    // the caller waits the escape delay for more, then calls flush().
    bool pending() const noexcept { return !buf_.empty(); }
    // No more bytes came: a lone Esc is the Esc key, Esc plus '[' or 'O' is
    // Alt with that letter, an unfinished sequence is dropped.
    void flush(std::vector<InputEvent>& out) noexcept;
    // A key sequence from the terminal's own description, tried before the
    // built-in grammar.  Sequences that do not start with Esc are ignored.
    void add_key(const char* seq, uint16_t vk, uint16_t fs) noexcept;

private:
    struct ExtraKey {
        std::string seq;
        uint16_t vk;
        uint16_t fs;
    };
    // Each returns the bytes used, 0 when more bytes are needed.
    size_t decode_one(const unsigned char* p, size_t n, std::vector<InputEvent>& out) noexcept;
    size_t decode_plain(const unsigned char* p, size_t n, InputEvent& ev, bool& have) noexcept;
    size_t decode_escape(const unsigned char* p, size_t n, std::vector<InputEvent>& out) noexcept;
    size_t decode_csi(const unsigned char* p, size_t n, std::vector<InputEvent>& out) noexcept;
    size_t decode_sgr_mouse(const unsigned char* p, size_t n, std::vector<InputEvent>& out) noexcept;

    std::string buf_;              // bytes of an unfinished sequence
    std::vector<ExtraKey> extra_;  // from the terminal description
    uint8_t x10_button_ = 0;       // X10 releases do not say which button
};

} // namespace qelm::term
