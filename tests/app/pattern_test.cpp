/*
 * The pattern rule of search and filter (app/pattern.h): plain text without
 * regard to ASCII case, regular expressions with a bound on what they may
 * take, refused with a line that says why.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/pattern.h"

namespace {

struct Found {
    const char *pattern;
    const char *text;
    int from;
    int start; // -1: no match
    int length;
};

const Found kFound[] = {
    {"needle", "a NeEdLe here", 0, 2, 6},
    {"needle", "a NeEdLe here", 3, -1, 0},
    {"\xc9t\xe9", "\xe9T\xe9 \xc9T\xe9", 0, 4, 3},      // only ASCII letters fold
    {"re:NEEDLE", "a needle, a NEEDLE", 0, 12, 6},    // case counts
    {"re:^item [0-9]+", "item 42 x", 0, 0, 7},
    {"re:^item", "item item", 1, -1, 0},              // ^ is the line's start, not from's
    {"re:a.c", "a\xff" "c", 0, 0, 3},                 // any byte is a character
    {"re:(ab)+", "xxababab", 0, 2, 6},
    {"re:x*", "abc", 0, 0, 0},                        // an empty match is a match of length 0
};

TEST(Pattern, FindsWhereEachRuleSays) {
    for (const Found &f : kFound) {
        SCOPED_TRACE(std::string(f.pattern) + " in " + f.text);
        TextPattern p = {};
        char why[128] = "";
        ASSERT_TRUE(PatternSet(&p, f.pattern, why, sizeof why)) << why;
        USHORT start = 0, len = 0;
        std::string text(f.text);
        BOOL found = PatternFind(&p, text.data(), (USHORT)text.size(), (USHORT)f.from, &start, &len);
        EXPECT_EQ(found != FALSE, f.start >= 0);
        if (f.start >= 0 && found) {
            EXPECT_EQ(start, f.start);
            EXPECT_EQ(len, f.length);
        }
        if (f.from == 0) {
            EXPECT_EQ(PatternMatches(&p, text.data(), (USHORT)text.size()) != FALSE, f.start >= 0);
        }
        PatternClear(&p);
    }
}

// Patterns that took seconds and gigabytes with the old matcher are
// refused at once, each with a line that says why; a pattern that fits is
// taken, and a refused one leaves nothing set.
TEST(Pattern, RefusesWhatWouldTakeTooMuchWithAClearLine) {
    std::string huge;
    while (huge.size() + 9 < PATTERN_TEXT_SIZE)
        huge += "(.?){999}";
    const struct {
        std::string pattern;
        const char *says;
    } cases[] = {
        {"re:((a{1,100}){1,100}){1,100}x", "bad regular expression: invalid repetition size"},
        {"re:(.{1,1000}){1,1000}", "bad regular expression: invalid repetition size"},
        {"re:" + huge, "regular expression too large"},
        {"re:item (", "bad regular expression: missing )"},
        {"re:(a)\\1", "bad regular expression: invalid escape"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        TextPattern p = {};
        ASSERT_TRUE(PatternSet(&p, "re:fits", nullptr, 0));
        char why[128] = "";
        EXPECT_FALSE(PatternSet(&p, c.pattern.c_str(), why, sizeof why));
        EXPECT_EQ(std::string(why).rfind(c.says, 0), 0u) << why;
        EXPECT_FALSE(p.on);
        EXPECT_EQ(p.compiled, nullptr);
        PatternClear(&p);
    }
    TextPattern p = {};
    char why[128] = "";
    EXPECT_TRUE(PatternSet(&p, "re:(.{0,100}a){10}z", why, sizeof why)) << why;
    std::string line(255, 'a');
    EXPECT_FALSE(PatternMatches(&p, line.data(), (USHORT)line.size()));
    PatternClear(&p);
}

} // namespace
