/*
 * The logger client: opens the pipe of the logger on this machine and, when
 * given a server name, the pipe of the logger on that server, and sends every
 * record to both, one pipe message per record.  A record is the user name and
 * its zero byte, the process id and the thread id (16-bit little-endian), and
 * the text with its zero byte; the pipe stream turns each line feed into
 * carriage return and line feed on the way.  A stream whose write fails has
 * lost its logger (a restart, say): it is opened again at once, by the same
 * name and without describing itself, and the record goes on the fresh
 * connection; a stream that cannot be opened again is dropped for good.
 * When the last one goes, the next record reopens the local pipe alone.
 * A remote that is this machine's own logger is not kept open beside the
 * local pipe, which would give that logger every record twice.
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
    0, 0, NULL, NULL, 0, 0, CLIENT_PIPE_NAME, "", "", 0, 0, 0, "", {0, 0, NULL},
};

/* The public causes are the platform's. */
static_assert(QELM_WHY_NO_LOGGER == STREAM_NO_LOGGER && QELM_WHY_NO_ANSWER == STREAM_NO_ANSWER &&
              QELM_WHY_FULL == STREAM_FULL && QELM_WHY_REFUSED == STREAM_REFUSED &&
              QELM_WHY_NAME_UNKNOWN == STREAM_NAME_UNKNOWN && QELM_WHY_PEER_TLS == STREAM_PEER_TLS &&
              QELM_WHY_PEER_PLAIN == STREAM_PEER_PLAIN && QELM_WHY_TLS == STREAM_TLS_FAILED &&
              QELM_WHY_CLOSED == STREAM_CLOSED && QELM_WHY_BAD_NAME == STREAM_BAD_NAME,
              "QELM_WHY_* follow STREAM_*");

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

static void ClientOpenLocked(PCSZ serverName, BOOL describe, BOOL local);

/* Starts a record in record: opens the client first when it is closed, then
 * writes the header.  Returns where the text begins. */
static unsigned ClientBegin(CHAR *record) {
    /* No reopen while an open is still describing itself: the drops that
     * closed the client there must not start the open over and over. */
    if (!loggerClient.initialized && !loggerClient.opening)
        ClientOpenLocked(NULL, TRUE, TRUE);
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

/* Opens name; on a failure keeps why in *failure (and the TLS reason in
 * why, when given). */
static PIPESTREAM *ClientOpenStream(PCSZ name, USHORT *failure, CHAR *why) {
    PIPESTREAM *stream = StreamOpen(name, "w");
    *failure = stream != NULL ? 0 : StreamOpenFailure();
    if (why != NULL && (stream != NULL || !StreamOpenError(why, CLIENT_WHY_SIZE)))
        why[0] = 0;
    return stream;
}

/* The open behind ClientOpen, ClientOpenQuiet and ClientOpenRemoteOnly. */
static void ClientOpenLocked(PCSZ serverName, BOOL describe, BOOL local) {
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

    c->remoteSame = 0;
    c->localFailure = c->remoteFailure = 0;
    c->remoteWhy[0] = 0;
    snprintf(c->serverName, sizeof c->serverName, "%s", serverName != NULL ? serverName : "");
    if (serverName != NULL) {
        int n = snprintf(c->remotePipeName, sizeof c->remotePipeName, "\\\\%s%s",
                         serverName, c->localPipeName);
        /* A name cut to fit the buffer would name some other pipe: it is
         * shown in the description records but never opened. */
        if (n > 0 && (size_t)n < sizeof c->remotePipeName)
            c->remoteStream = ClientOpenStream(c->remotePipeName, &c->remoteFailure, c->remoteWhy);
        else
            c->remoteFailure = STREAM_BAD_NAME;
    } else {
        strcpy(c->remotePipeName, "NULL");
    }
    if (local)
        c->localStream = ClientOpenStream(c->localPipeName, &c->localFailure, NULL);
    c->localHandle = ClientHandleOf(&c->localStream);
    c->remoteHandle = ClientHandleOf(&c->remoteStream);
    /* "-s 127.0.0.1" on the logger's own machine: one logger, sent to once. */
    if (c->localHandle != 0 && c->remoteHandle != 0 && StreamSameServer(c->localHandle, c->remoteHandle)) {
        StreamClose(c->remoteStream);
        c->remoteStream = NULL;
        c->remoteHandle = 0;
        c->remoteSame = 1;
    }

    if (!describe)
        return;
    c->opening = 1;
    ClientDescribe("Local pipe name is %s\n", c->localPipeName);
    ClientDescribe("Local pipe handle is %x\n", (unsigned)c->localHandle);
    ClientDescribe("Remote pipe name is %s\n", c->remotePipeName);
    ClientDescribe("Remote pipe handle is %x\n",
                   (unsigned)(c->remoteSame ? c->localHandle : c->remoteHandle));
    ClientDescribe("User is %s\n", c->ClientIdentity.userName);
    ClientDescribe("Process id is %u, thread id is %u\n",
                   (unsigned)c->ClientIdentity.processId,
                   (unsigned)c->ClientIdentity.threadId);
    c->opening = 0;
}

/* Writes the record on one stream; a stream whose logger has gone is opened
 * again by its name and the record goes on the fresh connection, once.
 * Not while an open describes itself: a logger that drops each client as
 * it takes it would be called on again and again. */
static void ClientSendOn(int which, const CHAR *record, USHORT length) {
    struct LoggerClient *c = &loggerClient;
    PIPESTREAM **stream = which == CLIENT_LOCAL ? &c->localStream : &c->remoteStream;
    USHORT *handle = which == CLIENT_LOCAL ? &c->localHandle : &c->remoteHandle;
    /* The stream's count leaves out the carriage returns it adds. */
    if (*handle == 0 || StreamWrite(*handle, record, length) == (int)length)
        return;
    if (!c->opening) {
        StreamClose(*stream);
        USHORT *failure = which == CLIENT_LOCAL ? &c->localFailure : &c->remoteFailure;
        *stream = ClientOpenStream(which == CLIENT_LOCAL ? c->localPipeName : c->remotePipeName, failure,
                                   which == CLIENT_LOCAL ? NULL : c->remoteWhy);
        *handle = ClientHandleOf(stream);
        if (*handle != 0 && StreamWrite(*handle, record, length) == (int)length)
            return;
    }
    ClientDrop(which);
}

void ClientSend(const CHAR *record, USHORT length) {
    ClientSendOn(CLIENT_LOCAL, record, length);
    ClientSendOn(CLIENT_REMOTE, record, length);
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
    if (which == CLIENT_LOCAL)
        c->remoteSame = 0; /* the stream it went by is gone */
    if (c->localHandle == 0 && c->remoteHandle == 0)
        c->initialized = 0;
}

extern "C" void ClientOpen(const char *serverName) {
    std::lock_guard<std::mutex> hold(clientLock);
    ClientOpenLocked(serverName, TRUE, TRUE);
}

extern "C" void ClientOpenQuiet(const char *serverName) {
    std::lock_guard<std::mutex> hold(clientLock);
    ClientOpenLocked(serverName, FALSE, TRUE);
}

void ClientOpenRemoteOnly(const char *serverName) {
    std::lock_guard<std::mutex> hold(clientLock);
    ClientOpenLocked(serverName, FALSE, FALSE);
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
    c->remoteSame = 0;
    c->initialized = 0;
}

extern "C" void ClientClose(void) {
    std::lock_guard<std::mutex> hold(clientLock);
    ClientCloseLocked();
}

extern "C" int ClientStreams(void) {
    std::lock_guard<std::mutex> hold(clientLock);
    BOOL remote = loggerClient.remoteHandle != 0 || (loggerClient.remoteSame && loggerClient.localHandle != 0);
    return (loggerClient.localHandle != 0 ? QELM_CLIENT_LOCAL : 0) | (remote ? QELM_CLIENT_REMOTE : 0);
}

/* The line for a failed open.  The local pipe's reads on from "no logger
 * took the records: "; the server's from "cannot reach the logger on
 * SERVER: ". */
static void ClientWhyText(int which, USHORT failure, const CHAR *server, char *why, size_t size) {
    BOOL local = which == QELM_CLIENT_LOCAL;
    const char *text;
    switch (failure) {
    case STREAM_NO_LOGGER:
        text = local ? "none runs on this machine" : "nothing listens there";
        break;
    case STREAM_NO_ANSWER:
        text = local ? "the one on this machine did not answer within 2 s" : "no answer within 2 s";
        break;
    case STREAM_FULL:
        text = local ? "the one on this machine is full (all 200 clients are taken)"
                     : "it is full (all 200 clients are taken)";
        break;
    case STREAM_REFUSED:
        text = "it refused this machine (not on its allow-list)";
        break;
    case STREAM_NAME_UNKNOWN:
        text = "the name is not found";
        break;
    case STREAM_PEER_TLS:
        snprintf(why, size, "it speaks TLS: name it tls:%s", server);
        return;
    case STREAM_PEER_PLAIN:
        text = "it does not speak TLS";
        break;
    case STREAM_CLOSED:
        text = local ? "the one on this machine closed the connection without taking this client"
                     : "it closed the connection without taking this client";
        break;
    case STREAM_BAD_NAME:
        text = local ? "the runtime directory cannot be used" : "not a name a logger can have";
        break;
    default:
        text = "the TLS session failed";
        break;
    }
    snprintf(why, size, "%s", text);
}

extern "C" int ClientWhy(int which, char *why, size_t size) {
    std::lock_guard<std::mutex> hold(clientLock);
    const struct LoggerClient *c = &loggerClient;
    USHORT failure = which == QELM_CLIENT_LOCAL ? c->localFailure : which == QELM_CLIENT_REMOTE ? c->remoteFailure : 0;
    if (why != NULL && size > 0) {
        if (failure == 0)
            why[0] = 0;
        else if (which == QELM_CLIENT_REMOTE && failure == STREAM_TLS_FAILED && c->remoteWhy[0])
            snprintf(why, size, "%s", c->remoteWhy);
        else
            ClientWhyText(which, failure, c->serverName, why, size);
    }
    return failure;
}
