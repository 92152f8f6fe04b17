/*
 * What the listener says when it cannot serve.  At start, before the first
 * pipe instance exists, a semaphore or pipe that cannot be made ends the
 * process with exit code 1 and one line that stays on the terminal after
 * it (DosNotice): a logger that serves nobody must not look like one that
 * runs.  So is a QELM_LISTEN that cannot be opened when the first instance
 * is made, and so are the --syslog sockets (started there): a logger asked
 * to listen that does not would be half started.
 * Another logger holding the semaphore is not a failure: that copy
 * ends with 0 and no word.  Later, with clients served, a pipe instance
 * that cannot be made is told in the message area once for each run of
 * failures, and once more when making works again; the listener retries.
 */
#include <stdio.h>

#include "output/output.h"
#include "platform/doscalls.h"
#include "server/server.h"

#define START_FAILURE_EXIT_CODE 1
#define START_FAILURE_LINE_SIZE (SERVER_NAME_SIZE + 200)

/* Listener thread only. */
static struct {
    BOOL served;  /* a pipe instance was made: start-up is over */
    BOOL failing; /* the message area was told that instances cannot be made */
} StartState;

/* The platform answers 5 for each way a name of the runtime directory
 * cannot be made, so the line names what to look at rather than guess. */
#define START_FAILURE_CAUSE "something else stands at its path in the runtime directory, or the path is too long for a socket name"

/* unlessSaid: the platform may have said why already (a refused runtime
 * directory), and then this line would only repeat it less well. */
[[noreturn]] static VOID StartFailureSay(PCSZ line, BOOL unlessSaid)
{
    if (!unlessSaid || !DosNoticeGiven())
        DosNotice(line);
    DosExit(EXIT_PROCESS, START_FAILURE_EXIT_CODE);
    for (;;) {
    } /* DosExit(EXIT_PROCESS) does not return */
}

[[noreturn]] static VOID StartFailureExit(PCSZ what, PCSZ name, USHORT rc)
{
    CHAR line[START_FAILURE_LINE_SIZE];
    snprintf(line, sizeof line, "qelm: cannot start: the %s %s cannot be made (error %u): %s", what, name,
             (unsigned)rc, START_FAILURE_CAUSE);
    StartFailureSay(line, TRUE);
}

VOID ServerSemaphoreNotMade(USHORT rc)
{
    if (rc == ERROR_ALREADY_EXISTS) {
        if (ServerState.otherLoggerHook != NULL)
            ServerState.otherLoggerHook(); /* says so, where the copy's mode wants a word */
        DosExit(EXIT_PROCESS, 0); /* another logger runs: this copy ends at once */
    }
    StartFailureExit("semaphore", ServerState.semaphoreName, rc);
}

VOID ServerPipeNotMade(USHORT rc)
{
    if (!StartState.served)
        StartFailureExit("pipe", ServerState.pipeName, rc);
    if (StartState.failing)
        return;
    StartState.failing = TRUE;
    CHAR line[START_FAILURE_LINE_SIZE];
    snprintf(line, sizeof line, "The pipe %s cannot be made (error %u); new clients wait until it can.",
             ServerState.pipeName, (unsigned)rc);
    SayLine(SAY_ERROR, line);
}

VOID ServerPipeMade(VOID)
{
    if (!StartState.served) {
        CHAR why[START_FAILURE_LINE_SIZE - 40];
        CHAR line[START_FAILURE_LINE_SIZE];
        if (ListenStartFailed(why, sizeof why) || !SyslogInStart(why, sizeof why)) {
            snprintf(line, sizeof line, "qelm: cannot start: %s", why);
            StartFailureSay(line, FALSE);
        }
        if (ServerState.servingHook != NULL)
            ServerState.servingHook();
    }
    StartState.served = TRUE;
    if (!StartState.failing)
        return;
    StartState.failing = FALSE;
    CHAR line[START_FAILURE_LINE_SIZE];
    snprintf(line, sizeof line, "The pipe %s is made again; clients can connect.", ServerState.pipeName);
    SayLine(SAY_INFO, line);
}
