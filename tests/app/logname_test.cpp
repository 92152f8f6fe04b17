/*
 * The log file name rules of start-up: default, VUXLOGFILE, the first
 * argument, upper-casing, and the refusal of names that do not fit.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "app/app.h"
#include "output/output.h"

namespace {

struct NameCase {
    const char *what;
    const char *env;                 // VUXLOGFILE, or null when unset
    std::vector<std::string> args;   // after the program name
    std::string expected;
    USHORT refused;
};

const std::string k259(259, 'a');
const std::string k260(260, 'b');

const NameCase kCases[] = {
    {"default", nullptr, {}, "QELM.LOG", 0},
    {"environment", "env.log", {}, "ENV.LOG", 0},
    {"argument wins over environment", "env.log", {"arg.log"}, "ARG.LOG", 0},
    {"second argument ignored", nullptr, {"first.log", "second.log"}, "FIRST.LOG", 0},
    {"only a to z change case", nullptr, {"dir/Mixed-\x81\xe4z.log"}, "DIR/MIXED-\x81\xe4Z.LOG", 0},
    {"259 characters fit", nullptr, {k259}, std::string(259, 'A'), 0},
    {"too long environment keeps default", k260.c_str(), {}, "QELM.LOG", APP_NAME_ENV_REFUSED},
    {"too long argument keeps environment", "env.log", {k260}, "ENV.LOG", APP_NAME_ARG_REFUSED},
    {"both too long", k260.c_str(), {k260}, "QELM.LOG", APP_NAME_ENV_REFUSED | APP_NAME_ARG_REFUSED},
    {"too long environment, good argument", k260.c_str(), {"arg.log"}, "ARG.LOG", APP_NAME_ENV_REFUSED},
};

TEST(LogFileName, SourcesCaseAndLength) {
    for (const NameCase &c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<char *> argv{const_cast<char *>("qelm")};
        for (const std::string &a : c.args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // Bytes past the default show whether a refused copy wrote anything.
        CHAR name[LOG_FILE_NAME_SIZE];
        memset(name, '#', sizeof name);
        strcpy(name, "QELM.LOG");

        USHORT refused = AppTakeLogFileName(c.env, (int)argv.size() - 1, argv.data(), name);

        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(std::string(name), c.expected);
        if (c.expected == "QELM.LOG") {
            EXPECT_EQ(name[sizeof name - 1], '#') << "a refused name was copied";
        }
    }
}

} // namespace
