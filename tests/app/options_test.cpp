/*
 * The logger's command line: which arguments are options, which are plain
 * (the first plain one names the log file), what is answered and what is
 * refused, and the usage text made from the option table.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "app/app.h"
#include "output/output.h"

namespace {

// argv as main gets it: the program name, the arguments, a null pointer.
struct Argv {
    explicit Argv(const std::vector<std::string> &args) : store{"qelm"} {
        store.insert(store.end(), args.begin(), args.end());
        // Pointers are taken only once store is complete, because growing the vector can move the
        // strings and leave earlier pointers dangling. For the same reason a copied Argv would
        // still point into the strings of the one it was copied from.
        for (std::string &a : store)
            ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
    }
    // The closing null is not counted: one argument gives three pointers and an argc of 2.
    int argc() const { return (int)ptrs.size() - 1; }
    char **argv() { return ptrs.data(); }
    std::vector<std::string> store;
    std::vector<char *> ptrs;
};

struct OptionCase {
    const char *what;
    std::vector<std::string> args;   // after the program name
    USHORT result;
    USHORT answer;
    BOOL maximized;
    std::vector<std::string> plain;  // when result is APP_OPTIONS_RUN
    // Null means that the reason is not looked at.
    const char *why;                 // part of the reason, when refused
};

// Arguments are taken from left to right and the first refusal ends the parse, so --bogus before
// --help is refused and no help is answered. An unknown name after two dashes is refused, while an
// unmatched one after a single dash, such as -q or -x.log, stays a plain argument. After a bare --
// even -m is plain, so that row expects maximized to stay FALSE.
const OptionCase kCases[] = {
    {"nothing", {}, APP_OPTIONS_RUN, 0, FALSE, {}, nullptr},
    {"a file name", {"a.log"}, APP_OPTIONS_RUN, 0, FALSE, {"a.log"}, nullptr},
    {"two plain, in order", {"a.log", "b.log"}, APP_OPTIONS_RUN, 0, FALSE, {"a.log", "b.log"}, nullptr},
    {"--help", {"--help"}, APP_OPTIONS_ANSWERED, APP_ANSWER_HELP, FALSE, {}, nullptr},
    {"-h", {"-h"}, APP_OPTIONS_ANSWERED, APP_ANSWER_HELP, FALSE, {}, nullptr},
    {"--version", {"--version"}, APP_OPTIONS_ANSWERED, APP_ANSWER_VERSION, FALSE, {}, nullptr},
    {"--help after a name", {"a.log", "--help"}, APP_OPTIONS_ANSWERED, APP_ANSWER_HELP, FALSE, {}, nullptr},
    {"--maximized", {"--maximized"}, APP_OPTIONS_RUN, 0, TRUE, {}, nullptr},
    {"-m before the name", {"-m", "a.log"}, APP_OPTIONS_RUN, 0, TRUE, {"a.log"}, nullptr},
    {"-m after the name", {"a.log", "-m"}, APP_OPTIONS_RUN, 0, TRUE, {"a.log"}, nullptr},
    {"unknown long option", {"--bogus"}, APP_OPTIONS_BAD, 0, FALSE, {}, "unknown option '--bogus'"},
    {"unknown with a value", {"--bogus=1", "a.log"}, APP_OPTIONS_BAD, 0, FALSE, {}, "'--bogus=1'"},
    {"upper case is another name", {"--HELP"}, APP_OPTIONS_BAD, 0, FALSE, {}, "'--HELP'"},
    {"refused before --help", {"--bogus", "--help"}, APP_OPTIONS_BAD, 0, FALSE, {}, "'--bogus'"},
    {"a flag given a value", {"--maximized=yes"}, APP_OPTIONS_BAD, 0, FALSE, {}, "takes no value"},
    {"-- ends the options", {"--", "--odd.log", "-m"}, APP_OPTIONS_RUN, 0, FALSE, {"--odd.log", "-m"}, nullptr},
    {"one dash stays a name", {"-x.log"}, APP_OPTIONS_RUN, 0, FALSE, {"-x.log"}, nullptr},
    {"a lone dash stays a name", {"-"}, APP_OPTIONS_RUN, 0, FALSE, {"-"}, nullptr},
    {"an unknown letter stays a name", {"-q"}, APP_OPTIONS_RUN, 0, FALSE, {"-q"}, nullptr},
};

TEST(CommandLine, OptionsPlainArgumentsAndRefusals) {
    for (const OptionCase &c : kCases) {
        SCOPED_TRACE(c.what);
        Argv argv(c.args);
        struct AppOptions opts;
        CHAR why[512];

        USHORT result = AppParseOptions(argv.argc(), argv.argv(), &opts, why, sizeof why);

        ASSERT_EQ(result, c.result) << why;
        // Compared for refused rows too, where it has to be 0.
        EXPECT_EQ(opts.answer, c.answer);
        if (c.why) {
            EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
            EXPECT_EQ(std::string(why).find('\n'), std::string::npos) << "more than one line";
            EXPECT_EQ(std::string(why).rfind("qelm: ", 0), 0u) << why;
        }
        // The flags and plain arguments count only when the program goes on to run. The row with
        // a.log before --help therefore lists no plain arguments, although one was given.
        if (result != APP_OPTIONS_RUN)
            continue;
        EXPECT_EQ(opts.maximized, c.maximized);
        // The parser hands back an argument vector of the same shape as main's: the program name,
        // the plain arguments, then a null pointer. Two plain names give an argc of 3, with the
        // null at index 3.
        ASSERT_EQ(opts.argc, (int)c.plain.size() + 1);
        EXPECT_STREQ(opts.argv[0], "qelm");
        for (size_t i = 0; i < c.plain.size(); i++)
            EXPECT_EQ(std::string(opts.argv[i + 1]), c.plain[i]);
        EXPECT_EQ(opts.argv[opts.argc], nullptr);
    }
}

// The first plain argument is the log file name, whatever options precede it.
TEST(CommandLine, FirstPlainArgumentNamesTheLogFile) {
    Argv argv({"-m", "first.log", "second.log"});
    struct AppOptions opts;
    CHAR why[512];
    ASSERT_EQ(AppParseOptions(argv.argc(), argv.argv(), &opts, why, sizeof why), APP_OPTIONS_RUN);
    CHAR name[LOG_FILE_NAME_SIZE] = "QELM.LOG";

    // AppTakeLogFileName gets the parsed vector, not the original one. With -m taken out,
    // first.log is at index 1, where the name is looked for.
    EXPECT_EQ(AppTakeLogFileName(nullptr, opts.argc, opts.argv, name), 0);
    EXPECT_STREQ(name, "FIRST.LOG");
}

// An option that takes a value and may be given many times, as a table
// entry of its own: the values arrive in order, from every form.
std::vector<std::string> g_values;
// A handler refuses a value by writing the reason into why and returning FALSE, which the parser
// turns into APP_OPTIONS_BAD with that reason kept. Accepted values are copied into g_values, so
// the order of calls can be compared afterwards.
BOOL TakeValue(struct AppOptions *, const CHAR *value, CHAR *why, size_t whySize) {
    if (strcmp(value, "bad") == 0) {
        snprintf(why, whySize, "qelm: '--to' wants a good value");
        return FALSE;
    }
    g_values.push_back(value);
    return TRUE;
}
// This handler writes no reason, so the "takes no value" text expected for --flag=1 has to come
// from the parser itself.
BOOL TakeFlag(struct AppOptions *opts, const CHAR *, CHAR *, size_t) {
    opts->maximized = TRUE;
    return TRUE;
}
// A NULL value name marks an option as a flag, and a letter of 0 means it has no short form. The
// value name also appears in messages: leaving out the value of --to is reported as needing a URL.
const struct AppOptionDef kValueTable[] = {
    {"to", 't', "URL", TakeValue, "send to URL"},
    {"flag", 0, NULL, TakeFlag, "a flag"},
};

TEST(CommandLine, OptionsWithValues) {
    // An option with a value takes the next argument whatever it looks like, so --to --flag yields
    // the value "--flag" and the flag's handler is not run. --to= supplies an empty value and is
    // accepted, whereas --to as the last argument has no value and is refused.
    struct ValueCase {
        const char *what;
        std::vector<std::string> args;
        USHORT result;
        std::vector<std::string> values, plain;
        const char *why;
    } cases[] = {
        {"separate and joined", {"--to", "a", "--to=b", "-t", "c", "x.log"}, APP_OPTIONS_RUN, {"a", "b", "c"},
         {"x.log"}, nullptr},
        {"an empty joined value", {"--to="}, APP_OPTIONS_RUN, {""}, {}, nullptr},
        {"a value that looks like an option", {"--to", "--flag"}, APP_OPTIONS_RUN, {"--flag"}, {}, nullptr},
        {"the value missing", {"x.log", "--to"}, APP_OPTIONS_BAD, {}, {}, "'--to' needs a URL"},
        {"a refused value", {"--to", "bad"}, APP_OPTIONS_BAD, {}, {}, "wants a good value"},
        {"a flag with a value", {"--flag=1"}, APP_OPTIONS_BAD, {}, {}, "takes no value"},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The list is shared by all cases, so values from the previous one must go before parsing.
        g_values.clear();
        Argv argv(c.args);
        struct AppOptions opts;
        CHAR why[512];

        // The 2 is the number of entries in kValueTable and has to change along with the table.
        USHORT result = AppParseOptionTable(kValueTable, 2, argv.argc(), argv.argv(), &opts, why, sizeof why);

        ASSERT_EQ(result, c.result) << why;
        if (c.why) {
            EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
            continue;
        }
        EXPECT_EQ(g_values, c.values);
        ASSERT_EQ(opts.argc, (int)c.plain.size() + 1);
        for (size_t i = 0; i < c.plain.size(); i++)
            EXPECT_EQ(std::string(opts.argv[i + 1]), c.plain[i]);
    }
}

std::string Answer(USHORT answer) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    AppPrintAnswer(f, answer);
    // buf and len are sure to be up to date only after a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to the caller, who frees it after copying.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

TEST(CommandLine, UsageNamesEveryOptionAndVersionIsOneLine) {
    std::string usage = Answer(APP_ANSWER_HELP);
    EXPECT_EQ(usage.rfind("Usage: qelm [OPTION]... [LOG-FILE-NAME]\n", 0), 0u) << usage;
    for (const char *o : {"-h, --help", "--version", "-m, --maximized", "--log FILE", "--truncate",
                          "--id-logging", "--no-screen", "--service", "--status"})
        EXPECT_NE(usage.find(o), std::string::npos) << o << " missing in:\n" << usage;

    std::string version = Answer(APP_ANSWER_VERSION);
    EXPECT_EQ(version.rfind("qelm (Qelm Logger) ", 0), 0u) << version;
    // The first newline must also be the last character. Text without a newline gives npos and
    // fails; empty text would slip through, since size() - 1 wraps round to npos, but the check
    // above already rejects it.
    EXPECT_EQ(version.find('\n'), version.size() - 1) << version;
}

// The options of both modes: each sets its field and nothing else; --log
// wants a name that fits the log file name.
TEST(CommandLine, ModeAndOutputOptions) {
    // The size includes the terminating null, so a name with this many characters is one too long,
    // the shortest that must be refused.
    const std::string longName(LOG_FILE_NAME_SIZE, 'x');
    struct Case {
        const char *what;
        std::vector<std::string> args;
        USHORT result;
        const char *logFile;
        // The rows below are filled in by position, so the order of these fields decides which
        // option a TRUE stands for.
        BOOL truncate, idLogging, noScreen, service, status;
        std::vector<std::string> plain;
    } cases[] = {
        {"none", {}, APP_OPTIONS_RUN, nullptr, FALSE, FALSE, FALSE, FALSE, FALSE, {}},
        {"--log beside a plain name", {"--log", "svc.log", "a.log"}, APP_OPTIONS_RUN, "svc.log", FALSE, FALSE,
         FALSE, FALSE, FALSE, {"a.log"}},
        {"--log= and --truncate", {"--log=b.log", "--truncate"}, APP_OPTIONS_RUN, "b.log", TRUE, FALSE, FALSE,
         FALSE, FALSE, {}},
        {"the flags", {"--id-logging", "--no-screen", "--service"}, APP_OPTIONS_RUN, nullptr, FALSE, TRUE, TRUE,
         TRUE, FALSE, {}},
        {"--status", {"--status"}, APP_OPTIONS_RUN, nullptr, FALSE, FALSE, FALSE, FALSE, TRUE, {}},
        {"--log without a name", {"--log"}, APP_OPTIONS_BAD, nullptr, FALSE, FALSE, FALSE, FALSE, FALSE, {}},
        {"--log empty", {"--log="}, APP_OPTIONS_BAD, nullptr, FALSE, FALSE, FALSE, FALSE, FALSE, {}},
        {"--log too long", {"--log", longName}, APP_OPTIONS_BAD, nullptr, FALSE, FALSE, FALSE, FALSE, FALSE, {}},
        {"--service with a value", {"--service=1"}, APP_OPTIONS_BAD, nullptr, FALSE, FALSE, FALSE, FALSE, FALSE,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Argv argv(c.args);
        AppOptions opts;
        CHAR why[256];
        ASSERT_EQ(AppParseOptions(argv.argc(), argv.argv(), &opts, why, sizeof why), c.result) << why;
        // For refused rows only the program name prefix of the reason is compared; the fields of
        // opts are not.
        if (c.result != APP_OPTIONS_RUN) {
            EXPECT_EQ(strncmp(why, "qelm: ", 6), 0) << why;
            continue;
        }
        // EXPECT_STREQ treats two null pointers as equal but null and "" as different, so a row
        // without --log requires logFile to be null. A plain name leaves it alone: with --log
        // svc.log a.log, logFile is svc.log and a.log stays in the plain list.
        EXPECT_STREQ(opts.logFile, c.logFile);
        // All five flags are compared in each accepted row, so an option that also set a
        // neighbour's field would fail here.
        EXPECT_EQ(opts.truncate, c.truncate);
        EXPECT_EQ(opts.idLogging, c.idLogging);
        EXPECT_EQ(opts.noScreen, c.noScreen);
        EXPECT_EQ(opts.service, c.service);
        EXPECT_EQ(opts.status, c.status);
        // The range skips the program name at index 0 and stops before the closing null, which
        // could not be turned into a string.
        std::vector<std::string> plain(opts.argv + 1, opts.argv + opts.argc);
        EXPECT_EQ(plain, c.plain);
    }
}

} // namespace
