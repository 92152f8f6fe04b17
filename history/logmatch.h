/*
 * qelm-log's selection: which records a command line asks for (sender,
 * level, time, run, text), and the text pattern: plain text with ASCII case
 * ignored, as the view's search, or "re:" and an RE2 expression.
 */
#ifndef QELM_HISTORY_LOGMATCH_H
#define QELM_HISTORY_LOGMATCH_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/history_cursor.h"
#include "platform/kernel/history_segment.h"
#include "platform/os2types.h"

namespace re2 {
class RE2;
}

struct LogPattern {
    BOOL on;                      /* a pattern was given */
    std::string lower;            /* plain: the text in ASCII lower case */
    std::shared_ptr<re2::RE2> re; /* re: the compiled expression, else none */
};

struct LogSelection {
    std::vector<std::string> users; /* -u: any of them; none: every user */
    long pid = -1;                  /* --pid, -1: any */
    uint8_t level = 0;              /* --level as stored (severity + 1), 0: any */
    int64_t since = 0;              /* ns, 0: from the oldest */
    int64_t until = 0;              /* ns, 0: to the newest */
    uint64_t runFirst = 0;          /* --run's start record, 0: any run */
    LogPattern pattern{};
};

/* Takes -g's value; FALSE with why for an expression RE2 refuses. */
BOOL LogPatternSet(LogPattern *p, const char *text, std::string &why);
/* A search for the pattern over a segment's bytes (HistoryCursor::
 * NextCandidate, with the pattern as its ctx) that passes over no record
 * whose text holds it; FALSE for no pattern, an empty one, or an expression
 * whose matches depend on the bytes around them. */
BOOL LogPatternFinder(const LogPattern *p, qelm::kernel::HistoryFinder *find);
/* Whether text holds the pattern. */
BOOL LogPatternMatch(const LogPattern *p, std::string_view text);
/* The stored level (severity + 1) for a level's name or number, 0: none. */
uint8_t LogLevelByName(const char *name);
/* A stored level's name, NULL for 0. */
const char *LogLevelName(uint8_t level);
/* Whether the record (of the run that starts at runFirst) is selected;
 * the time bounds are the caller's, which stops at --until. */
BOOL LogSelected(const LogSelection *s, uint64_t runFirst, const qelm::kernel::HistoryRecord &r);

#endif
