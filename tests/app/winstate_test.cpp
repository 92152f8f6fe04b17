/*
 * The saved window state's file: what is read back, what is refused (every
 * refusal is one reason, never a crash), and where the file lives.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>

#include "app/app.h"

namespace {

// Checks the window state's text format in three ways: a table of texts goes through the parser,
// states are formatted and parsed again, and the file's path is asked for under several
// environments. kGood ties the first two together, being both a text that must parse and the exact
// text that formatting the same state must give. The path test works on the process's environment,
// so it copies both variables before its loop changes them.
const char kGood[] = "qelm-window 1\nx 20\ny 10\ncx 500\ncy 125\nstate normal\n";

struct StateCase {
    const char *what;
    std::string text;
    bool good;
    // Filled in the order x, y, cx, cy, show; refused rows leave it as {} and it is not compared.
    AppWindowState want; // when good
};

// Positions may be negative (y -45 is read back), while a size of 0 or -1 is refused. The binary
// row needs its explicit length of 11: built from the literal alone, the string would end at the
// leading zero byte.
const StateCase kCases[] = {
    {"the default", kGood, true, {20, 10, 500, 125, APP_SHOW_NORMAL}},
    {"maximized, any order", "qelm-window 1\nstate maximized\ncy 7\ncx 9\ny -45\nx 0\n", true,
     {0, -45, 9, 7, APP_SHOW_MAXIMIZED}},
    {"minimized", "qelm-window 1\nx 1\ny 2\ncx 3\ncy 4\nstate minimized\n", true, {1, 2, 3, 4, APP_SHOW_MINIMIZED}},
    {"empty", "", false, {}},
    {"binary", std::string("\x00\xff\x01garbage\n", 11), false, {}},
    {"no header", "x 20\ny 10\ncx 500\ncy 125\nstate normal\n", false, {}},
    {"another version", "qelm-window 2\nx 20\ny 10\ncx 500\ncy 125\nstate normal\n", false, {}},
    {"a setting missing", "qelm-window 1\nx 20\ny 10\ncx 500\nstate normal\n", false, {}},
    {"a setting twice", "qelm-window 1\nx 20\nx 20\ny 10\ncx 500\ncy 125\nstate normal\n", false, {}},
    {"an unknown setting", "qelm-window 1\nx 20\ny 10\ncx 500\ncy 125\nstate normal\nz 1\n", false, {}},
    {"not a number", "qelm-window 1\nx twenty\ny 10\ncx 500\ncy 125\nstate normal\n", false, {}},
    {"a number and more", "qelm-window 1\nx 20px\ny 10\ncx 500\ncy 125\nstate normal\n", false, {}},
    {"an empty value", "qelm-window 1\nx \ny 10\ncx 500\ncy 125\nstate normal\n", false, {}},
    {"out of range", "qelm-window 1\nx 99999\ny 10\ncx 500\ncy 125\nstate normal\n", false, {}},
    {"a zero size", "qelm-window 1\nx 20\ny 10\ncx 0\ncy 125\nstate normal\n", false, {}},
    {"a negative size", "qelm-window 1\nx 20\ny 10\ncx 500\ncy -1\nstate normal\n", false, {}},
    {"an unknown state", "qelm-window 1\nx 20\ny 10\ncx 500\ncy 125\nstate huge\n", false, {}},
    {"the last line cut", "qelm-window 1\nx 20\ny 10\ncx 500\ncy 125\nstate normal", false, {}},
    {"a line too long", "qelm-window 1\nx " + std::string(200, '1') + "\ny 10\ncx 500\ncy 125\nstate normal\n",
     false, {}},
    {"carriage returns", "qelm-window 1\r\nx 20\r\ny 10\r\ncx 500\r\ncy 125\r\nstate normal\r\n", false, {}},
};

TEST(WindowState, ReadBackOrRefusedWithAReason) {
    for (const StateCase &c : kCases) {
        SCOPED_TRACE(c.what);
        struct AppWindowState ws;
        // Starts empty so that a refusal that writes no reason fails the check below instead of
        // reading leftover bytes.
        CHAR why[96] = "";
        // The parser reads a C string: text after a zero byte is not there.
        BOOL good = AppParseWindowState(c.text.c_str(), &ws, why, sizeof why);
        // BOOL is an integer, so it is compared with FALSE first and any nonzero result counts as
        // success.
        ASSERT_EQ(good != FALSE, c.good) << why;
        if (!c.good) {
            EXPECT_NE(why[0], '\0') << "refused without a reason";
            continue;
        }
        EXPECT_EQ(ws.x, c.want.x);
        EXPECT_EQ(ws.y, c.want.y);
        EXPECT_EQ(ws.cx, c.want.cx);
        EXPECT_EQ(ws.cy, c.want.cy);
        EXPECT_EQ(ws.show, c.want.show);
    }
}

TEST(WindowState, WhatIsWrittenReadsBack) {
    // The middle state sits on the limits: -32768 and 32767 for the position, 1 and 32767 for the
    // size.
    const struct AppWindowState states[] = {
        {20, 10, 500, 125, APP_SHOW_NORMAL},
        {-32768, 32767, 1, 32767, APP_SHOW_MAXIMIZED},
        {0, -45, 640, 384, APP_SHOW_MINIMIZED},
    };
    for (const AppWindowState &ws : states) {
        CHAR text[200];
        int len = AppFormatWindowState(&ws, text, sizeof text);
        ASSERT_GT(len, 0);
        // Strictly less, so at most 199 characters, which leaves room for the zero byte the parser
        // stops at.
        ASSERT_LT((size_t)len, sizeof text);
        struct AppWindowState back;
        CHAR why[96] = "";
        ASSERT_TRUE(AppParseWindowState(text, &back, why, sizeof why)) << why << "\n" << text;
        EXPECT_EQ(back.x, ws.x);
        EXPECT_EQ(back.y, ws.y);
        EXPECT_EQ(back.cx, ws.cx);
        EXPECT_EQ(back.cy, ws.cy);
        EXPECT_EQ(back.show, ws.show);
    }
    // A round trip would still pass if writer and reader changed together; this pins the exact
    // bytes, with the order of settings that the reader itself does not insist on.
    CHAR text[200];
    AppFormatWindowState(&states[0], text, sizeof text);
    EXPECT_STREQ(text, kGood);
}

// XDG_STATE_HOME when it is an absolute path, else under HOME.
TEST(WindowState, FileLivesInTheUsersStateDirectory) {
    struct PathCase {
        const char *xdg, *home, *want;
    } cases[] = {
        {"/tmp/st", "/home/u", "/tmp/st/qelm/window"},
        {nullptr, "/home/u", "/home/u/.local/state/qelm/window"},
        {"", "/home/u", "/home/u/.local/state/qelm/window"},
        {"relative/dir", "/home/u", "/home/u/.local/state/qelm/window"},
        {nullptr, nullptr, nullptr},
    };
    // Copied into a string because a later setenv may invalidate the pointer from getenv.
    std::string savedXdg = getenv("XDG_STATE_HOME") ? getenv("XDG_STATE_HOME") : "";
    std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
    for (const PathCase &c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + ", " + (c.home ? c.home : "(unset)"));
        // A null entry removes the variable, while "" sets it to nothing; both must fall back to
        // HOME. The final 1 overwrites what the previous row left.
        if (c.xdg) setenv("XDG_STATE_HOME", c.xdg, 1); else unsetenv("XDG_STATE_HOME");
        if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
        CHAR path[4096];
        BOOL got = AppWindowStatePath(path, sizeof path);
        // With neither variable set there is no base directory, so the call must return FALSE and
        // path is not looked at.
        ASSERT_EQ(got != FALSE, c.want != nullptr);
        if (c.want) {
            EXPECT_STREQ(path, c.want);
        }
    }
    setenv("XDG_STATE_HOME", savedXdg.c_str(), 1);
    setenv("HOME", savedHome.c_str(), 1);
}

} // namespace
