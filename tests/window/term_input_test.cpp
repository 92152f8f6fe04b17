// Input decoding: terminal bytes to key and mouse events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/term/input_decoder.h"
#include "platform/winsys.h"

using namespace qelm::term;
using Mouse = InputEvent::Mouse;

namespace {

struct Key {
    uint16_t fs, ch, vk;
    friend bool operator==(const Key&, const Key&) = default;
};

// Lets gtest print a mismatch as hex fields instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Key& k)
{
    return os << "{fs 0x" << std::hex << k.fs << ", ch 0x" << k.ch << ", vk 0x" << k.vk << "}";
}

// Other kinds of event are left out silently, so a test that must notice a stray mouse event has
// to look at the event list itself.
std::vector<Key> Keys(const std::vector<InputEvent>& evs)
{
    std::vector<Key> keys;
    for (const InputEvent& e : evs)
        if (e.kind == InputEvent::Kind::Key)
            keys.push_back(Key{e.fs, e.ch, e.vk});
    return keys;
}

// Feeds the bytes in one piece and then flushes, as if no more input were coming. The flush
// settles what is still ambiguous: a lone "\x1b" becomes Esc and "\x1b[" becomes Alt+[. Without it
// both would stay pending and yield nothing.
std::vector<InputEvent> Decode(const std::string& bytes)
{
    InputDecoder dec;
    std::vector<InputEvent> out;
    dec.feed(bytes.data(), bytes.size(), out);
    dec.flush(out);
    return out;
}

constexpr uint16_t VK = KC_VIRTUALKEY;

} // namespace

TEST(InputDecoder, Keys)
{
    // Three rules run through the table. A control byte gives its letter: 0x03 becomes 'c' with
    // KC_CTRL. The second CSI parameter is 1 plus modifier bits, shift 1, alt 2 and ctrl 4, so
    // "1;5C" is Ctrl+Right and "1;3S" is Alt+F4. Characters arrive as code page 437 bytes, not as
    // Unicode: C3 A9 becomes 0x82. Enter and space carry both a virtual key and a character, while
    // tab and backspace carry only the virtual key, with ch 0.
    struct Case {
        const char* name;
        std::string bytes;
        Key key;
    } cases[] = {
        {"letter", "a", {KC_CHAR, 'a', 0}},
        {"enter", "\r", {VK | KC_CHAR, '\r', VK_NEWLINE}},
        {"space", " ", {VK | KC_CHAR, ' ', VK_SPACE}},
        {"tab", "\t", {VK, 0, VK_TAB}},
        {"backtab", "\x1b[Z", {VK | KC_SHIFT, 0, VK_BACKTAB}},
        {"backspace del", "\x7f", {VK, 0, VK_BACKSPACE}},
        {"backspace bs", "\x08", {VK, 0, VK_BACKSPACE}},
        {"esc alone", "\x1b", {VK, 0, VK_ESC}},
        {"ctrl+c", "\x03", {KC_CHAR | KC_CTRL, 'c', 0}},
        {"ctrl+a", "\x01", {KC_CHAR | KC_CTRL, 'a', 0}},
        {"ctrl+z", "\x1a", {KC_CHAR | KC_CTRL, 'z', 0}},
        {"alt+x", "\x1bx", {KC_CHAR | KC_ALT, 'x', 0}},
        {"alt+enter", "\x1b\r", {VK | KC_CHAR | KC_ALT, '\r', VK_NEWLINE}},
        {"alt+[ alone", "\x1b[", {KC_CHAR | KC_ALT, '[', 0}},
        {"up csi", "\x1b[A", {VK, 0, VK_UP}},
        {"up ss3", "\x1bOA", {VK, 0, VK_UP}},
        {"left", "\x1b[D", {VK, 0, VK_LEFT}},
        {"ctrl+right", "\x1b[1;5C", {VK | KC_CTRL, 0, VK_RIGHT}},
        {"shift+up", "\x1b[1;2A", {VK | KC_SHIFT, 0, VK_UP}},
        {"home H", "\x1b[H", {VK, 0, VK_HOME}},
        {"home 1~", "\x1b[1~", {VK, 0, VK_HOME}},
        {"end F", "\x1b[F", {VK, 0, VK_END}},
        {"end 4~", "\x1b[4~", {VK, 0, VK_END}},
        {"insert", "\x1b[2~", {VK, 0, VK_INSERT}},
        {"delete", "\x1b[3~", {VK, 0, VK_DELETE}},
        {"pgup", "\x1b[5~", {VK, 0, VK_PAGEUP}},
        {"pgdn", "\x1b[6~", {VK, 0, VK_PAGEDOWN}},
        {"f1 ss3", "\x1bOP", {VK, 0, VK_F1}},
        {"f3 ss3", "\x1bOR", {VK, 0, VK_F3}},
        {"f1 linux", "\x1b[[A", {VK, 0, VK_F1}},
        {"f5", "\x1b[15~", {VK, 0, VK_F5}},
        {"f6", "\x1b[17~", {VK, 0, VK_F6}},
        {"f10", "\x1b[21~", {VK, 0, VK_F10}},
        {"f12", "\x1b[24~", {VK, 0, VK_F12}},
        {"alt+f4", "\x1b[1;3S", {VK | KC_ALT, 0, VK_F4}},
        {"ctrl+f5", "\x1b[15;5~", {VK | KC_CTRL, 0, VK_F5}},
        {"e acute", "\xc3\xa9", {KC_CHAR, 0x82, 0}},
        {"box", "\xe2\x95\x94", {KC_CHAR, 0xC9, 0}},
        {"alt+e acute", "\x1b\xc3\xa9", {KC_CHAR | KC_ALT, 0x82, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Keys(Decode(c.bytes)), std::vector<Key>{c.key}) << c.name;
}

TEST(InputDecoder, WhatIsNotAKeyIsDropped)
{
    // Each input must yield no event even after the flush. That sets "\x1b[12;" apart from a bare
    // "\x1b[", which the test above expects as Alt+[: once parameters have begun, an unfinished
    // sequence is dropped whole. The nul case is built with a length because a plain literal would
    // end at the nul and give an empty string.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"euro has no glyph", "\xe2\x82\xac"},
        {"c1 control in utf-8", "\xc2\x9b"},
        {"stray continuation", "\x80"},
        {"overlong lead", "\xc0\xaf"},
        {"focus report", "\x1b[I"},
        {"unknown tilde", "\x1b[99~"},
        {"unfinished csi", "\x1b[12;"},
        {"nul", std::string(1, '\0')},
        {"runaway csi", "\x1b[" + std::string(200, '1')},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(Decode(c.bytes).empty()) << c.name;
    // After garbage the next key still comes through.
    EXPECT_EQ(Keys(Decode("\xc2q")), (std::vector<Key>{{KC_CHAR, 'q', 0}}));
}

TEST(InputDecoder, SequencesSplitAcrossReadsWaitForTheRest)
{
    const std::string seqs[] = {"\x1b[1;5C", "\x1b[21~", "\xe2\x95\x94", "\x1b[<0;3;4M", "\x1bOP"};
    for (const std::string& s : seqs) {
        // Tries each split that leaves both pieces non-empty, with a new decoder every time so
        // that no state leaks from one cut to the next.
        for (size_t cut = 1; cut < s.size(); ++cut) {
            InputDecoder dec;
            std::vector<InputEvent> out;
            // No flush here: after a cut at 1 the decoder holds only "\x1b", and a flush would
            // turn that into an Esc key.
            dec.feed(s.data(), cut, out);
            EXPECT_TRUE(out.empty()) << "cut " << cut;
            // pending tells the caller that bytes are held back, so it can wait for the rest or
            // flush.
            EXPECT_TRUE(dec.pending());
            dec.feed(s.data() + cut, s.size() - cut, out);
            // One event in total shows that the first piece was kept and joined, not decoded again
            // as separate keys.
            EXPECT_EQ(out.size(), 1u) << "cut " << cut;
            EXPECT_FALSE(dec.pending());
        }
    }
}

TEST(InputDecoder, BurstOfKeysKeepsOrder)
{
    // The burst mixes plain, CSI, Alt and Ctrl keys with nothing between them, so each sequence
    // must end exactly where the next begins. The last Esc has nothing after it and comes out only
    // through the flush in Decode.
    auto keys = Keys(Decode("ab\x1b[A\r\x1bx\x03\x1b"));
    std::vector<Key> want = {
        {KC_CHAR, 'a', 0},       {KC_CHAR, 'b', 0},          {VK, 0, VK_UP},
        {VK | KC_CHAR, '\r', VK_NEWLINE}, {KC_CHAR | KC_ALT, 'x', 0}, {KC_CHAR | KC_CTRL, 'c', 0},
        {VK, 0, VK_ESC},
    };
    EXPECT_EQ(keys, want);
    // Two Escs are two Esc keys, not Alt+Esc.
    EXPECT_EQ(Keys(Decode("\x1b\x1b")), (std::vector<Key>{{VK, 0, VK_ESC}, {VK, 0, VK_ESC}}));
}

TEST(InputDecoder, TerminalKeysComeFirst)
{
    InputDecoder dec;
    dec.add_key("\x1b[11~", VK_F1, 0); // the terminal's own F1
    dec.add_key("x", VK_F2, 0);         // not an escape sequence: ignored
    std::vector<InputEvent> out;
    // Six bytes: five for the added sequence and one for 'x'. The 'x' must still come out as a
    // plain character, which shows that its add_key had no effect. Both keys are complete, so no
    // flush is needed.
    dec.feed("\x1b[11~x", 6, out);
    EXPECT_EQ(Keys(out), (std::vector<Key>{{VK, 0, VK_F1}, {KC_CHAR, 'x', 0}}));
}

TEST(InputDecoder, Mouse)
{
    // Buttons are numbered 1 left, 2 right, 3 middle and 0 for the wheel, unlike the protocol's 0
    // left, 1 middle, 2 right. Columns and rows count from 0.
    struct Want {
        Mouse action;
        uint8_t button;
        int col, row;
        uint16_t fs;
    };
    // In the "\x1b[<" form the first number is the button plus 16 for ctrl, 32 for motion and 64
    // for the wheel; 'M' presses and 'm' releases. Positions are 1-based, so "10;5" becomes column
    // 9, row 4. The older "\x1b[M" form sends three bytes, each 32 too high: space, '!' and '"'
    // are 0, 1 and 2, a left press at column 0, row 1.
    struct Case {
        const char* name;
        std::string bytes;
        Want want;
    } cases[] = {
        {"left press", "\x1b[<0;1;1M", {Mouse::Press, 1, 0, 0, 0}},
        {"left release", "\x1b[<0;10;5m", {Mouse::Release, 1, 9, 4, 0}},
        {"right press", "\x1b[<2;3;4M", {Mouse::Press, 2, 2, 3, 0}},
        {"middle press", "\x1b[<1;3;4M", {Mouse::Press, 3, 2, 3, 0}},
        {"drag left", "\x1b[<32;7;8M", {Mouse::Move, 1, 6, 7, 0}},
        {"wheel up", "\x1b[<64;5;5M", {Mouse::WheelUp, 0, 4, 4, 0}},
        {"wheel down", "\x1b[<65;5;5M", {Mouse::WheelDown, 0, 4, 4, 0}},
        {"ctrl click", "\x1b[<16;2;2M", {Mouse::Press, 1, 1, 1, KC_CTRL}},
        {"beyond 223 columns", "\x1b[<0;300;2M", {Mouse::Press, 1, 299, 1, 0}},
        {"x10 press", "\x1b[M !\"", {Mouse::Press, 1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        auto out = Decode(c.bytes);
        // Checked before out[0] is read, and it also catches a sequence that decodes to an event
        // plus stray keys.
        ASSERT_EQ(out.size(), 1u) << c.name;
        const InputEvent& e = out[0];
        EXPECT_EQ(e.kind, InputEvent::Kind::Mouse) << c.name;
        EXPECT_EQ(e.action, c.want.action) << c.name;
        EXPECT_EQ(e.button, c.want.button) << c.name;
        EXPECT_EQ(e.col, c.want.col) << c.name;
        EXPECT_EQ(e.row, c.want.row) << c.name;
        EXPECT_EQ(e.fs, c.want.fs) << c.name;
    }
    // Motion with no button held and horizontal wheels are not reported.
    EXPECT_TRUE(Decode("\x1b[<35;5;5M").empty());
    EXPECT_TRUE(Decode("\x1b[<66;5;5M").empty());
    // An X10 release names no button; the decoder remembers the pressed one.
    auto x10 = Decode("\x1b[M\"!!\x1b[M#!!");
    ASSERT_EQ(x10.size(), 2u);
    EXPECT_EQ(x10[1].action, Mouse::Release);
    // The first report's '"' is 34 - 32 = 2, the right button, which events number 2. The second
    // report's '#' is 3, a release without a button, so the 2 can only come from the press before
    // it.
    EXPECT_EQ(x10[1].button, 2);
}
