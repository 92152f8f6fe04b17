/*
 * The logger client: opens the pipe of the logger on this machine and, when
 * given a server name, the pipe of the logger on that server, and sends every
 * record to both, one pipe message per record.  A record is the user name and
 * its zero byte, the process id and the thread id (16-bit little-endian), and
 * the text with its zero byte; the pipe stream turns each line feed into
 * carriage return and line feed on the way.  A stream whose write fails is
 * dropped for good; when the last one goes, the next record reopens the local
 * pipe alone.
 *
 * One mutex serialises the operations, so several threads may log at once.
 * The public operations take it; everything behind them (ClientSend,
 * ClientDrop, the open and the record builder) runs with it held, which is
 * why an open can send its description records without locking again.
 *
 * A fork waits for the record in flight (the lock is taken around it), and
 * the child's client starts closed: the parent's connections are closed in
 * the child, so the child's next record opens one of its own with the
 * child's ids instead of writing into the parent's.
 */
#include "client/client.h"

#include <mutex>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct LoggerClient loggerClient = {
    0, 0, NULL, NULL, 0, 0, CLIENT_PIPE_NAME, "", {0, 0, NULL},
};

static std::mutex clientLock; /* guards loggerClient */

/* Bytes in front of the text: the shortest name's zero byte, four id bytes. */
#define CLIENT_HEADER_MIN 5

/* Handle number of a freshly opened stream; a stream whose number does not
 * fit the 16-bit handle field is closed, since it could never be used. */
static USHORT ClientHandleOf(PIPESTREAM **stream) {
    if (*stream == NULL)
        return 0;
    int handle = StreamHandle(*stream);
    if (handle > 0 && handle <= 0xFFFF)
        return (USHORT)handle;
    StreamClose(*stream);
    *stream = NULL;
    return 0;
}

/* Writes the user name and the identity to the start of record and returns
 * where the text begins.  A name so long that not even an empty text would
 * fit is cut. */
static unsigned ClientHeader(CHAR *record) {
    const struct ClientIdentity *id = &loggerClient.ClientIdentity;
    const CHAR *name = id->userName != NULL ? id->userName : "USER";
    size_t nameLength = strnlen(name, CLIENT_RECORD_SIZE - CLIENT_HEADER_MIN - 1);
    memcpy(record, name, nameLength);
    unsigned at = (unsigned)nameLength;
    record[at++] = 0;
    record[at++] = (CHAR)(id->processId & 0xFF);
    record[at++] = (CHAR)(id->processId >> 8);
    record[at++] = (CHAR)(id->threadId & 0xFF);
    record[at++] = (CHAR)(id->threadId >> 8);
    return at;
}

static void ClientOpenLocked(PCSZ serverName, BOOL describe);

/* Starts a record in record: opens the client first when it is closed, then
 * writes the header.  Returns where the text begins. */
static unsigned ClientBegin(CHAR *record) {
    /* No reopen while an open is still describing itself: the drops that
     * closed the client there must not start the open over and over. */
    if (!loggerClient.initialized && !loggerClient.opening)
        ClientOpenLocked(NULL, TRUE);
    return ClientHeader(record);
}

/* Sends the record whose text of produced bytes and its zero byte stand at
 * at; returns the record's length. */
static SHORT ClientFinish(const CHAR *record, unsigned at, size_t produced) {
    USHORT length = (USHORT)(at + produced + 1);
    ClientSend(record, length);
    return (SHORT)length;
}

/* A record whose text comes from a format.  A text that does not fit is cut
 * so that the record fills the buffer exactly. */
static SHORT ClientRecord(PCSZ format, va_list args) {
    CHAR record[CLIENT_RECORD_SIZE];
    unsigned at = ClientBegin(record);
    size_t room = CLIENT_RECORD_SIZE - at; /* text bytes with the zero byte */
    int wanted = vsnprintf(record + at, room, format, args);
    if (wanted < 0) { /* a conversion failed: send an empty text */
        wanted = 0;
        record[at] = 0;
    }
    size_t produced = (size_t)wanted < room - 1 ? (size_t)wanted : room - 1;
    return ClientFinish(record, at, produced);
}

static SHORT ClientDescribe(PCSZ format, ...) __attribute__((format(printf, 1, 2)));
static SHORT ClientDescribe(PCSZ format, ...) {
    va_list args;
    va_start(args, format);
    SHORT length = ClientRecord(format, args);
    va_end(args);
    return length;
}

static void ClientForkPrepare(void) { clientLock.lock(); }
static void ClientForkParent(void) { clientLock.unlock(); }

static void ClientCloseLocked(void);

/* In the child, the only thread is the one that forked and holds the lock. */
static void ClientForkChild(void) {
    ClientCloseLocked();
    loggerClient.opening = 0;
    clientLock.unlock();
}

/* The fork handlers go in at the first open, after the stream layer's own
 * (registered when the program started), so that in a child the streams
 * are ready for ClientForkChild's closes. */
static void ClientWatchForks(void) {
    static BOOL watching = FALSE; /* guarded by clientLock */
    if (watching)
        return;
    watching = pthread_atfork(ClientForkPrepare, ClientForkParent, ClientForkChild) == 0;
}

/* The open behind ClientOpen and ClientOpenQuiet. */
static void ClientOpenLocked(PCSZ serverName, BOOL describe) {
    struct LoggerClient *c = &loggerClient;
    if (c->localHandle != 0 || c->remoteHandle != 0)
        return;
    ClientWatchForks();
    c->initialized = 1;

    SEL selGlobal = 0, selLocal = 0;
    PLINFOSEG info = NULL;
    if (DosGetInfoSeg(&selGlobal, &selLocal) == NO_ERROR)
        info = MAKEPLINFOSEG(selLocal);
    c->ClientIdentity.processId = info != NULL ? info->pidCurrent : 0;
    c->ClientIdentity.threadId = info != NULL ? info->tidCurrent : 0;
    const CHAR *user = getenv("TALVUSER");
    c->ClientIdentity.userName = user != NULL ? user : "USER";

    if (serverName != NULL) {
        int n = snprintf(c->remotePipeName, sizeof c->remotePipeName, "\\\\%s%s",
                         serverName, c->localPipeName);
        /* A name cut to fit the buffer would name some other pipe: it is
         * shown in the description records but never opened. */
        if (n > 0 && (size_t)n < sizeof c->remotePipeName)
            c->remoteStream = StreamOpen(c->remotePipeName, "w");
    } else {
        strcpy(c->remotePipeName, "NULL");
    }
    c->localStream = StreamOpen(c->localPipeName, "w");
    c->localHandle = ClientHandleOf(&c->localStream);
    c->remoteHandle = ClientHandleOf(&c->remoteStream);

    if (!describe)
        return;
    c->opening = 1;
    ClientDescribe("Local pipe name is %s\n", c->localPipeName);
    ClientDescribe("Local pipe handle is %x\n", (unsigned)c->localHandle);
    ClientDescribe("Remote pipe name is %s\n", c->remotePipeName);
    ClientDescribe("Remote pipe handle is %x\n", (unsigned)c->remoteHandle);
    ClientDescribe("User is %s\n", c->ClientIdentity.userName);
    ClientDescribe("Process id is %u, thread id is %u\n",
                   (unsigned)c->ClientIdentity.processId,
                   (unsigned)c->ClientIdentity.threadId);
    c->opening = 0;
}

void ClientSend(const CHAR *record, USHORT length) {
    /* The stream's count leaves out the carriage returns it adds. */
    if (loggerClient.localHandle != 0 &&
        StreamWrite(loggerClient.localHandle, record, length) != (int)length)
        ClientDrop(CLIENT_LOCAL);
    if (loggerClient.remoteHandle != 0 &&
        StreamWrite(loggerClient.remoteHandle, record, length) != (int)length)
        ClientDrop(CLIENT_REMOTE);
}

void ClientDrop(int which) {
    struct LoggerClient *c = &loggerClient;
    PIPESTREAM **stream = which == CLIENT_LOCAL ? &c->localStream : &c->remoteStream;
    if (*stream != NULL)
        StreamClose(*stream);
    if (which == CLIENT_LOCAL)
        c->localHandle = 0;
    else
        c->remoteHandle = 0;
    *stream = NULL;
    if (c->localHandle == 0 && c->remoteHandle == 0)
        c->initialized = 0;
}

extern "C" void ClientOpen(const char *serverName) {
    std::lock_guard<std::mutex> hold(clientLock);
    ClientOpenLocked(serverName, TRUE);
}

extern "C" void ClientOpenQuiet(const char *serverName) {
    std::lock_guard<std::mutex> hold(clientLock);
    ClientOpenLocked(serverName, FALSE);
}

extern "C" short ClientPrintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    SHORT length;
    {
        std::lock_guard<std::mutex> hold(clientLock);
        length = ClientRecord(format, args);
    }
    va_end(args);
    return length;
}

extern "C" void ClientPuts(const char *text) {
    if (text == NULL)
        text = "";
    std::lock_guard<std::mutex> hold(clientLock);
    CHAR record[CLIENT_RECORD_SIZE];
    unsigned at = ClientBegin(record);
    size_t produced = strnlen(text, CLIENT_RECORD_SIZE - at - 1);
    memcpy(record + at, text, produced);
    record[at + produced] = 0;
    ClientFinish(record, at, produced);
}

static void ClientCloseLocked(void) {
    struct LoggerClient *c = &loggerClient;
    if (c->localStream != NULL)
        StreamClose(c->localStream);
    if (c->remoteStream != NULL)
        StreamClose(c->remoteStream);
    c->localStream = NULL;
    c->remoteStream = NULL;
    c->localHandle = 0;
    c->remoteHandle = 0;
    c->initialized = 0;
}

extern "C" void ClientClose(void) {
    std::lock_guard<std::mutex> hold(clientLock);
    ClientCloseLocked();
}

extern "C" int ClientStreams(void) {
    std::lock_guard<std::mutex> hold(clientLock);
    return (loggerClient.localHandle != 0 ? QELM_CLIENT_LOCAL : 0) |
           (loggerClient.remoteHandle != 0 ? QELM_CLIENT_REMOTE : 0);
}
