/*
 * Decoding of terminal input.  One function per shape of input: plain bytes
 * and UTF-8, Esc-prefixed sequences, CSI with its parameters, SGR mouse
 * reports.  Anything malformed is dropped rather than guessed at, so a burst
 * of line noise cannot turn into keystrokes.
 */
#include "platform/term/input_decoder.h"

#include <cstring>

#include "platform/term/cp437.h"
#include "platform/winsys.h"

namespace qelm::term {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr size_t kMaxSequence = 64; // longer "sequences" are noise

InputEvent Key(uint16_t fs, uint16_t ch, uint16_t vk) noexcept
{
    InputEvent ev;
    ev.kind = InputEvent::Kind::Key;
    ev.fs = fs;
    ev.ch = ch;
    ev.vk = vk;
    return ev;
}

InputEvent VKey(uint16_t vk, uint16_t mods = 0) noexcept { return Key(KC_VIRTUALKEY | mods, 0, vk); }

// xterm modifier parameter: 1 + (shift 1, alt 2, ctrl 4, meta 8).
uint16_t Modifiers(int param) noexcept
{
    if (param < 2)
        return 0;
    int m = param - 1;
    uint16_t fs = 0;
    if (m & 1)
        fs |= KC_SHIFT;
    if (m & (2 | 8))
        fs |= KC_ALT;
    if (m & 4)
        fs |= KC_CTRL;
    return fs;
}

// The VK of "CSI n ~" sequences (vt220 style).
uint16_t TildeKey(int n) noexcept
{
    switch (n) {
    case 1: case 7: return VK_HOME;
    case 2: return VK_INSERT;
    case 3: return VK_DELETE;
    case 4: case 8: return VK_END;
    case 5: return VK_PAGEUP;
    case 6: return VK_PAGEDOWN;
    case 11: return VK_F1;
    case 12: return VK_F2;
    case 13: return VK_F3;
    case 14: return VK_F4;
    case 15: return VK_F5;
    case 17: return VK_F6;
    case 18: return VK_F7;
    case 19: return VK_F8;
    case 20: return VK_F9;
    case 21: return VK_F10;
    case 23: return VK_F11;
    case 24: return VK_F12;
    default: return 0;
    }
}

// The VK of a letter final byte (CSI or SS3): arrows, Home, End, F1 to F4.
uint16_t LetterKey(unsigned char c) noexcept
{
    switch (c) {
    case 'A': return VK_UP;
    case 'B': return VK_DOWN;
    case 'C': return VK_RIGHT;
    case 'D': return VK_LEFT;
    case 'H': return VK_HOME;
    case 'F': return VK_END;
    case 'P': return VK_F1;
    case 'Q': return VK_F2;
    case 'R': return VK_F3;
    case 'S': return VK_F4;
    default: return 0;
    }
}

// Length of a UTF-8 sequence from its lead byte; 0 for a byte that cannot lead.
size_t Utf8Length(unsigned char c) noexcept
{
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

} // namespace

void InputDecoder::add_key(const char* seq, uint16_t vk, uint16_t fs) noexcept
{
    if (!seq || seq[0] != '\x1b' || strlen(seq) < 2 || strlen(seq) > kMaxSequence)
        return;
    extra_.push_back(ExtraKey{seq, vk, fs});
}

void InputDecoder::feed(const char* bytes, size_t len, std::vector<InputEvent>& out) noexcept
{
    buf_.append(bytes, len);
    size_t i = 0;
    while (i < buf_.size()) {
        size_t used = decode_one(reinterpret_cast<const unsigned char*>(buf_.data()) + i,
                                 buf_.size() - i, out);
        if (used == 0)
            break;
        i += used;
    }
    buf_.erase(0, i);
    // An unfinished sequence that keeps growing is noise, not a key.
    if (buf_.size() > kMaxSequence)
        buf_.clear();
}

void InputDecoder::flush(std::vector<InputEvent>& out) noexcept
{
    if (buf_.size() == 1 && static_cast<unsigned char>(buf_[0]) == kEsc)
        out.push_back(VKey(VK_ESC));
    else if (buf_.size() == 2 && static_cast<unsigned char>(buf_[0]) == kEsc && (buf_[1] == '[' || buf_[1] == 'O'))
        out.push_back(Key(KC_CHAR | KC_ALT, static_cast<uint8_t>(buf_[1]), 0));
    buf_.clear();
}

size_t InputDecoder::decode_one(const unsigned char* p, size_t n, std::vector<InputEvent>& out) noexcept
{
    if (p[0] == kEsc)
        return decode_escape(p, n, out);
    InputEvent ev;
    bool have = false;
    size_t used = decode_plain(p, n, ev, have);
    if (have)
        out.push_back(ev);
    return used;
}

// One key that is not an escape sequence: a control byte, ASCII or UTF-8.
size_t InputDecoder::decode_plain(const unsigned char* p, size_t n, InputEvent& ev, bool& have) noexcept
{
    unsigned char c = p[0];
    have = true;
    switch (c) {
    case 0x0D: ev = Key(KC_VIRTUALKEY | KC_CHAR, '\r', VK_NEWLINE); return 1;
    case 0x09: ev = VKey(VK_TAB); return 1;
    case 0x08: case 0x7F: ev = VKey(VK_BACKSPACE); return 1;
    case 0x20: ev = Key(KC_VIRTUALKEY | KC_CHAR, ' ', VK_SPACE); return 1;
    case 0x00: have = false; return 1;
    default: break;
    }
    if (c < 0x20) {
        // Ctrl+letter arrives as its control byte; 0x1C to 0x1F are
        // Ctrl+\ ] ^ _.
        uint16_t ch = c <= 0x1A ? static_cast<uint16_t>('a' + c - 1) : static_cast<uint16_t>(c + 0x40);
        ev = Key(KC_CHAR | KC_CTRL, ch, 0);
        return 1;
    }
    if (c < 0x80) {
        ev = Key(KC_CHAR, c, 0);
        return 1;
    }
    size_t len = Utf8Length(c);
    if (len == 0) {
        have = false;
        return 1;
    }
    if (n < len) {
        have = false;
        return 0;
    }
    char32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) {
            have = false; // broken character: drop its lead byte only
            return 1;
        }
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    int byte = Cp437FromGlyph(cp);
    if (byte < 0) {
        have = false; // nothing in the code page looks like it
        return len;
    }
    ev = Key(KC_CHAR, static_cast<uint16_t>(byte), 0);
    return len;
}

size_t InputDecoder::decode_escape(const unsigned char* p, size_t n, std::vector<InputEvent>& out) noexcept
{
    for (const ExtraKey& k : extra_) {
        if (n >= k.seq.size() && memcmp(p, k.seq.data(), k.seq.size()) == 0) {
            out.push_back(VKey(k.vk, k.fs));
            return k.seq.size();
        }
    }
    if (n < 2)
        return 0;
    if (p[1] == '[')
        return decode_csi(p, n, out);
    if (p[1] == 'O') {
        if (n < 3)
            return 0;
        if (uint16_t vk = LetterKey(p[2]))
            out.push_back(VKey(vk));
        else if (p[2] == 'M')
            out.push_back(Key(KC_VIRTUALKEY | KC_CHAR, '\r', VK_NEWLINE)); // keypad Enter
        return 3;
    }
    if (p[1] == kEsc) {
        out.push_back(VKey(VK_ESC));
        return 1;
    }
    // Esc before a key is how terminals send Alt with it.
    InputEvent ev;
    bool have = false;
    size_t used = decode_plain(p + 1, n - 1, ev, have);
    if (used == 0)
        return 0;
    if (have) {
        ev.fs |= KC_ALT;
        out.push_back(ev);
    }
    return 1 + used;
}

size_t InputDecoder::decode_csi(const unsigned char* p, size_t n, std::vector<InputEvent>& out) noexcept
{
    if (n < 3)
        return 0;
    if (p[2] == '<')
        return decode_sgr_mouse(p, n, out);
    if (p[2] == 'M') { // X10 mouse: three bytes, each offset by 32
        if (n < 6)
            return 0;
        int b = p[3] - 32;
        InputEvent ev;
        ev.kind = InputEvent::Kind::Mouse;
        ev.col = p[4] - 33;
        ev.row = p[5] - 33;
        ev.fs = static_cast<uint16_t>(((b & 4) ? KC_SHIFT : 0) | ((b & 8) ? KC_ALT : 0) | ((b & 16) ? KC_CTRL : 0));
        int base = b & 3;
        static constexpr uint8_t kButton[3] = {1, 3, 2};
        if (b & 64) {
            if (base > 1)
                return 6;
            ev.action = base == 0 ? InputEvent::Mouse::WheelUp : InputEvent::Mouse::WheelDown;
        } else if (b & 32) {
            if (base == 3)
                return 6;
            ev.action = InputEvent::Mouse::Move;
            ev.button = kButton[base];
        } else if (base == 3) {
            if (x10_button_ == 0)
                return 6;
            ev.action = InputEvent::Mouse::Release;
            ev.button = x10_button_;
            x10_button_ = 0;
        } else {
            ev.action = InputEvent::Mouse::Press;
            ev.button = x10_button_ = kButton[base];
        }
        if (ev.col >= 0 && ev.row >= 0)
            out.push_back(ev);
        return 6;
    }
    if (p[2] == '[') { // linux console F1 to F5: ESC [ [ A..E
        if (n < 4)
            return 0;
        if (p[3] >= 'A' && p[3] <= 'E')
            out.push_back(VKey(static_cast<uint16_t>(VK_F1 + (p[3] - 'A'))));
        return 4;
    }
    // Parameters (digits and ';'), then the final byte.
    int params[4] = {0, 0, 0, 0};
    int count = 0;
    size_t i = 2;
    for (; i < n; ++i) {
        unsigned char c = p[i];
        if (c >= '0' && c <= '9') {
            if (count < 4 && params[count] < 100000)
                params[count] = params[count] * 10 + (c - '0');
        } else if (c == ';') {
            ++count;
        } else if (c >= 0x20 && c <= 0x3F) {
            // private markers and intermediates: kept out of the parameters
        } else {
            break;
        }
    }
    if (i == n)
        return n > kMaxSequence ? n : 0; // a runaway is dropped whole
    unsigned char final = p[i];
    size_t used = i + 1;
    if (final < 0x40 || final > 0x7E)
        return i; // a control byte inside: drop what came before it
    uint16_t mods = Modifiers(params[1]);
    if (final == '~') {
        if (uint16_t vk = TildeKey(params[0]))
            out.push_back(VKey(vk, mods));
    } else if (final == 'Z') {
        out.push_back(VKey(VK_BACKTAB, KC_SHIFT));
    } else if (uint16_t vk = LetterKey(final)) {
        out.push_back(VKey(vk, mods));
    }
    return used;
}

// ESC [ < b ; x ; y M (press, motion) or m (release); x and y count from 1.
size_t InputDecoder::decode_sgr_mouse(const unsigned char* p, size_t n, std::vector<InputEvent>& out) noexcept
{
    int v[3] = {0, 0, 0};
    int count = 0;
    size_t i = 3;
    for (; i < n; ++i) {
        unsigned char c = p[i];
        if (c >= '0' && c <= '9') {
            if (count < 3 && v[count] < 100000)
                v[count] = v[count] * 10 + (c - '0');
        } else if (c == ';') {
            ++count;
        } else {
            break;
        }
    }
    if (i == n)
        return n > kMaxSequence ? n : 0;
    if ((p[i] != 'M' && p[i] != 'm') || count != 2)
        return i + (p[i] >= 0x40 && p[i] <= 0x7E ? 1 : 0);
    bool release = p[i] == 'm';
    int b = v[0];
    InputEvent ev;
    ev.kind = InputEvent::Kind::Mouse;
    ev.col = v[1] - 1;
    ev.row = v[2] - 1;
    ev.fs = static_cast<uint16_t>(((b & 4) ? KC_SHIFT : 0) | ((b & 8) ? KC_ALT : 0) | ((b & 16) ? KC_CTRL : 0));
    int base = b & 3;
    static constexpr uint8_t kButton[3] = {1, 3, 2};
    if (b & 64) {
        if (release || base > 1)
            return i + 1;
        ev.action = base == 0 ? InputEvent::Mouse::WheelUp : InputEvent::Mouse::WheelDown;
    } else if (base == 3) {
        return i + 1; // motion with no button held
    } else if (b & 32) {
        ev.action = InputEvent::Mouse::Move;
        ev.button = kButton[base];
    } else {
        ev.action = release ? InputEvent::Mouse::Release : InputEvent::Mouse::Press;
        ev.button = kButton[base];
    }
    if (ev.col >= 0 && ev.row >= 0)
        out.push_back(ev);
    return i + 1;
}

} // namespace qelm::term
