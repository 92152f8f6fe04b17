// A record's level from its text: the rule's cases, one table (the same
// examples as docs/usage.md).
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "output/level.h"

namespace {

USHORT Level(const std::string &s) { return TextLevel(s.data(), s.data() + s.size()); }

TEST(TextLevel, TheRulesExamples)
{
    struct {
        const char *text;
        USHORT level;
    } cases[] = {
        // Level words, any case, and what may close them.
        {"ERROR: disk full", LEVEL_ERR},
        {"error disk full", LEVEL_ERR},
        {"Err|disk", LEVEL_ERR},
        {"[WARN] low space", LEVEL_WARNING},
        {"warning: low space", LEVEL_WARNING},
        {"CRITICAL: gone", LEVEL_CRIT},
        {"FATAL: gone", LEVEL_CRIT},
        {"crit: gone", LEVEL_CRIT},
        {"EMERG: x", LEVEL_EMERG},
        {"ALERT: x", LEVEL_ALERT},
        {"NOTICE: x", LEVEL_NOTICE},
        {"INFO: started", LEVEL_INFO},
        {"DEBUG: x=1", LEVEL_DEBUG},
        {"trace: enter", LEVEL_DEBUG},
        {"   ERROR: after spaces", LEVEL_ERR},
        {"\tWARN: after a tab", LEVEL_WARNING},
        // Timestamps before the word.
        {"2027-01-03 20:34:46,123 ERROR x", LEVEL_ERR},
        {"2027-01-03T20:34:46.123456Z WARNING x", LEVEL_WARNING},
        {"2027-01-03T20:34:46+01:00 [DEBUG] x", LEVEL_DEBUG},
        {"[2027-01-03 20:34:46] ERROR: x", LEVEL_ERR},
        {"20:34:46.123 INFO x", LEVEL_INFO},
        {"[20:34:46] [WARN] x", LEVEL_WARNING},
        {"Jan  3 20:34:46 ERROR x", LEVEL_ERR},
        // A program's colours around the word.
        {"\x1b[1;31mERROR\x1b[0m: boom", LEVEL_ERR},
        {"\x1b[33m[WARN]\x1b[m low", LEVEL_WARNING},
        {"\x1b[2JERROR: not a colour", LEVEL_NONE},
        // Syslog priorities.
        {"<11>disk", LEVEL_ERR},
        {"<4>x", LEVEL_WARNING},
        {"<191>x", LEVEL_DEBUG},
        {"<192>x", LEVEL_NONE},
        {"<>x", LEVEL_NONE},
        // No level.
        {"", LEVEL_NONE},
        {"Errors found: 3", LEVEL_NONE},
        {"ERROR", LEVEL_NONE},
        {"ERROR-x", LEVEL_NONE},
        {"the ERROR: later", LEVEL_NONE},
        {"INFORMATION: x", LEVEL_NONE},
        {"2027-01-03 20:34:46 host ERROR x", LEVEL_NONE},
        {"[x] ERROR: x", LEVEL_NONE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Level(c.text), c.level) << c.text;
}

TEST(TextLevel, ReadsNoFurtherThanItsBytes)
{
    // The word runs into the end: no closing byte is read past it.
    const char text[] = "WARN:";
    EXPECT_EQ(TextLevel(text, text + 4), LEVEL_NONE);
    EXPECT_EQ(TextLevel(text, text + 5), LEVEL_WARNING);
    // Only the first bytes are looked at.
    std::string late = std::string(LEVEL_SCAN_BYTES, ' ') + "ERROR: x";
    EXPECT_EQ(Level(late), LEVEL_NONE);
}

} // namespace
