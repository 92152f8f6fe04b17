// A client in a process of its own, for tests that kill it: opens the pipe
// named by argv[1] and sends records "TAG s000000", "TAG s000001", ... as
// fast as it can until it is killed.  Exit 1: no instance took it; 2: a
// send failed.
#include <stdio.h>

#include "platform/doscalls.h"
#include "server/server.h"

int main(int argc, char **argv)
{
    if (argc < 3)
        return 3;
    PIPESTREAM *ps = StreamOpen(argv[1], "w");
    if (ps == NULL)
        return 1;
    BYTE record[RECORD_BUFFER_SIZE];
    for (unsigned long seq = 0;; seq++) {
        char text[64];
        snprintf(text, sizeof text, "%s s%06lu", argv[2], seq);
        USHORT n = EncodeRecord(record, sizeof record, "killed", 1, 1, text);
        if (StreamWrite(StreamHandle(ps), record, n) < 0)
            return 2;
    }
}
