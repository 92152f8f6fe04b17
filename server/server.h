/*
 * The pipe server: the connection table and server state its three threads
 * share, the listener with the server's start and
 * shutdown, the reader with the record handler, and the connected-users
 * report.
 *
 * Threads: the main thread starts the server, runs the report and shuts the
 * server down; the listener keeps one pipe instance waiting for the next
 * client; the reader reads every instance and hands records to the handler.
 * ServerState.tableLock guards the table between the three; it is never held
 * while a thread blocks (connecting, waiting on a semaphore) or emits lines.
 */
#ifndef QELM_SERVER_SERVER_H
#define QELM_SERVER_SERVER_H

#include <mutex>

#include "platform/doscalls.h"
#include "record/record.h"

/* ---- table.cpp ---------------------------------------------------------- */

#define MAX_CLIENTS 200          /* pipe instances, one slot each */
#define PIPE_STATE_BUFFER_SIZE 1200 /* 200 six-byte state records */
#define SERVER_NAME_SIZE 260     /* pipe and semaphore names, the zero byte included */
#define MAX_MESSAGE_LENGTH 0xFFFF /* longer messages are dropped whole */

enum class SlotState : USHORT {
    Free = 0,   /* never used, or returned by the shutdown */
    InUse = 1,  /* connected, or the instance the listener waits on */
    Closed = 2, /* the client left; the instance waits to be reused */
};

struct ClientSlot {
    SlotState state;       /* see SlotState */
    HPIPE pipeHandle;      /* the slot's instance, once it left Free */
    PSZ userName;          /* heap copy of the connection's first record's name, or none */
    USHORT processId;      /* the process id of that record; read only with userName set */
    PBYTE pendingBuffer;   /* bytes of a message read so far (PendingPartial), or none */
    ULONG pendingLength;   /* count of those bytes */
    BOOL pendingDiscard;   /* the message grew past MAX_MESSAGE_LENGTH: drop its rest */
};

typedef VOID (*RECORDHANDLER)(ClientSlot *slot, PBYTE record, USHORT length);

/* Called for each connected user by WalkConnectedUsers, with the table lock
 * held: it must not block or emit lines.  FALSE ends the walk. */
typedef BOOL (*CONNECTEDUSERPROC)(PCSZ userName, PVOID context);
/* The same with the process id of the connection's first record. */
typedef BOOL (*CONNECTEDSENDERPROC)(PCSZ userName, USHORT processId, PVOID context);

/* The server state, one record for the process, all zero at load. */
struct ServerStateRecord {
    /* Names and handler, set by StartPipeServer. */
    CHAR semaphoreName[SERVER_NAME_SIZE]; /* the pipe semaphore's name */
    CHAR pipeName[SERVER_NAME_SIZE];      /* the pipe's name */
    RECORDHANDLER recordHandler;          /* called by the reader for every record */
    /* Set by start-up before the server starts, NULL for none; both run on
     * the listener thread. */
    VOID (*servingHook)(VOID);  /* once, when the first instance is made: the logger serves */
    VOID (*otherLoggerHook)(VOID); /* another logger holds the semaphore: just before this copy ends */

    /* Semaphores. */
    HSYSSEM PipeSemaphore;   /* made by the listener; 0 until then */
    ULONG FreeSlotSemaphore; /* RAM semaphore: cleared by the reader at every close */
    ULONG retrySemaphore;    /* RAM semaphore, kept set: the listener's pause after a failed make */

    /* The table and who guards it. */
    std::mutex tableLock;                      /* guards everything below and the slots */
    ClientSlot ConnectionTable[MAX_CLIENTS];   /* one slot per pipe instance */
    BOOL shuttingDown;                         /* set by ShutdownPipeServer: make nothing new */
    BOOL listenerRunning;                      /* the listener has not ended yet */
    BOOL readerRunning;                        /* the reader has not ended yet */

    /* Reader-only storage. */
    BYTE PipeStateBuffer[PIPE_STATE_BUFFER_SIZE]; /* filled by the state query */
    USHORT readLimit;                          /* 0, or a cap on each read request */
    /* No thread stacks: the platform sizes the listener's and the reader's. */
};
extern ServerStateRecord ServerState;

/* A connected user is a slot in use whose connection has sent a record, and
 * so has a name; the waiting instance and a silent connection are not.
 * Calls visit (unless NULL) for each in slot order, under the table lock,
 * until it returns FALSE; returns how many it was called for (with visit
 * NULL, how many there are).  The report, the status line and the filter
 * dialog all count users this way. */
USHORT WalkConnectedUsers(CONNECTEDUSERPROC visit, PVOID context);
/* The same walk, the visitor told each connection's process id too. */
USHORT WalkConnectedSenders(CONNECTEDSENDERPROC visit, PVOID context);

/* ---- listener.cpp ------------------------------------------------------- */

#define LOGGER_SEMAPHORE_NAME "\\SEM\\QELM\\SERVER\\LOGGER"
#define LOGGER_PIPE_NAME "\\PIPE\\QELM\\SERVER\\LOGGER"

/* Starts the logger's pipe server under its well-known names; always 0. */
USHORT StartLoggerServer(VOID);
/* Stores the names and the handler and starts the listener.  Returns the
 * thread's creation result, or ERROR_FILENAME_EXCED_RANGE for a name of
 * more than 259 characters (nothing is started then). */
USHORT StartPipeServer(PCSZ semaphoreName, PCSZ pipeName, RECORDHANDLER handler);
VOID ListenerThread(VOID);
/* Closes every pipe instance and the pipe semaphore and frees every name; the
 * threads make nothing new afterwards and stop when they next wake. */
VOID ShutdownPipeServer(VOID);
/* The "Connected Users" lines, through EmitLine. */
VOID ConnectedUsersReport(VOID);

/* ---- startfail.cpp ------------------------------------------------------ */

/* The listener's DosCreateSem failed with rc: ends the process, with 0 and
 * no word when another logger holds the name, else with exit code 1 and a
 * line that stays visible after the exit. */
[[noreturn]] VOID ServerSemaphoreNotMade(USHORT rc);
/* A DosMakeNmPipe failed with rc: before the first instance was made that
 * ends the process as a start-up failure (exit code 1, one line); later it
 * is told in the message area once for each run of failures. */
VOID ServerPipeNotMade(USHORT rc);
/* An instance was made: start-up is over, and a run of failures ends. */
VOID ServerPipeMade(VOID);

/* ---- syslogin.cpp ------------------------------------------------------- */

/* Takes one --syslog URL (main thread, before the start); FALSE with one
 * line in err for a URL that is not one. */
BOOL SyslogInAddUrl(PCSZ url, CHAR *err, ULONG errSize);
/* Takes every URL of list (QELM_SYSLOG: URLs separated by commas). */
BOOL SyslogInAddUrls(PCSZ list, CHAR *err, ULONG errSize);
/* Before the terminal is taken: FALSE, with one line in why, when
 * QELM_ALLOW is not an allow-list, or a URL cannot be resolved or would
 * listen beyond loopback with nobody saying who may send.  TRUE (nothing
 * done) without URLs. */
BOOL SyslogInCheckSettings(CHAR *why, ULONG whySize);
/* Opens every socket and starts the input (the listener, at its first
 * instance); FALSE, with one line in why, when a socket cannot be had.
 * TRUE without URLs. */
BOOL SyslogInStart(CHAR *why, ULONG whySize);
/* Stops the input and closes its sockets (main thread, at the end). */
VOID SyslogInShutdown(VOID);
/* The status line's segment ("syslog: 12 dropped, 3 cut, 1 unparsed,
 * 2 refused": datagrams the kernel dropped, messages cut at 64 KiB,
 * messages of neither form, peers closed at accept, for room, for a
 * stalled message or failing TLS, and datagrams from outside the
 * allow-list); FALSE when all are 0. */
BOOL SyslogInStatusText(CHAR *buf, ULONG size);
/* For `qelm --status`: the URLs listened on and the messages taken, with
 * the same counts ("udp://:514 unix:/dev/log (1,204 messages, 2 cut)");
 * FALSE without URLs.  Any thread. */
BOOL SyslogInDescribe(CHAR *buf, ULONG size);
/* Forwarding's loop check against every URL (ForwardNoteInput): at start,
 * before any socket is open, FALSE with one line in why when a forwarding
 * URL leads back into one of them; once the input runs, with the ports
 * its sockets have (a URL's port 0), so that such a URL gets none of that
 * input's records. */
BOOL SyslogInCheckForwarding(CHAR *why, ULONG whySize);

/* ---- reader.cpp --------------------------------------------------------- */

VOID ReaderThread(VOID);
/* The step after each read: joins the read's bytes with the slot's pending
 * part and keeps, drops or hands on the message (see reader.cpp).  Exposed
 * so that the bytes a client can send are driven through it directly. */
USHORT ReaderTakeRead(std::unique_lock<std::mutex> &lock, ClientSlot *slot, PBYTE buf, USHORT got,
                      USHORT rc);
/* Keeps the connection's user name and formats the record; owns the record. */
VOID RecordHandler(ClientSlot *slot, PBYTE record, USHORT length);

#endif
