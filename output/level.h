/*
 * The level of a record's text, as programs on Linux write it: a level word
 * at the start of the text (after spaces, an optional '[' and an optional
 * timestamp), or a syslog priority <N>; SGR colour sequences do not count.  A small pure function over the
 * text's bytes, for any thread: the formatter, forwarding and the view all
 * read the same answer from it.  docs/usage.md has the rule and examples.
 */
#ifndef QELM_OUTPUT_LEVEL_H
#define QELM_OUTPUT_LEVEL_H

#include "platform/os2types.h"

/* Syslog's severities: smaller is worse. */
#define LEVEL_EMERG 0
#define LEVEL_ALERT 1
#define LEVEL_CRIT 2
#define LEVEL_ERR 3
#define LEVEL_WARNING 4
#define LEVEL_NOTICE 5
#define LEVEL_INFO 6
#define LEVEL_DEBUG 7
#define LEVEL_NONE 8       /* the text names no level */

#define LEVEL_SCAN_BYTES 64 /* only the text's first bytes are looked at */

/* The level of the text [text, end); LEVEL_NONE when it has none. */
USHORT TextLevel(const CHAR *text, const CHAR *end);

#endif
