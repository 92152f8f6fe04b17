/*
 * The logger client's state and its inner operations.  client.cpp owns the
 * one LoggerClient of the process; qelmclient.h is what users' programs see.
 * The platform's pipe streams (platform/doscalls.h) carry the records.
 */
#ifndef QELM_CLIENT_CLIENT_H
#define QELM_CLIENT_CLIENT_H

#include "client/qelmclient.h"
#include "platform/doscalls.h"

#define CLIENT_PIPE_NAME "\\PIPE\\QELM\\SERVER\\LOGGER"
#define CLIENT_NAME_SIZE 260     /* bytes of each pipe-name buffer */
#define CLIENT_RECORD_SIZE 512   /* bytes of the buffer a record is built in */
#define CLIENT_WHY_SIZE 256      /* bytes of a kept TLS reason */

/* Who sends: taken anew by every open of the client. */
struct ClientIdentity {
    USHORT processId;    /* low 16 bits of the opener's process id */
    USHORT threadId;     /* id of the thread that opened the client */
    const CHAR *userName; /* $TALVUSER as the environment holds it, or "USER" */
};

/* Which stream ClientDrop closes. */
#define CLIENT_LOCAL 0
#define CLIENT_REMOTE 1

struct LoggerClient {
    /* State */
    USHORT initialized;       /* 1 once opened; 0 after close or the last drop */
    USHORT opening;           /* 1 while an open sends its description records */

    /* Streams: a handle of 0 means the stream is not in use */
    PIPESTREAM *localStream;  /* write stream on this machine's logger pipe */
    PIPESTREAM *remoteStream; /* write stream on the server's logger pipe */
    USHORT localHandle;       /* handle number of localStream, or 0 */
    USHORT remoteHandle;      /* handle number of remoteStream, or 0 */

    /* Names */
    CHAR localPipeName[CLIENT_NAME_SIZE];  /* CLIENT_PIPE_NAME, never changed */
    CHAR remotePipeName[CLIENT_NAME_SIZE]; /* built by the last open, or "NULL" */
    CHAR serverName[CLIENT_NAME_SIZE];     /* the server as the last open named it, or "" */

    /* The remote is this machine's own logger: its records go once, by the
     * local stream, which counts for both in ClientStreams */
    USHORT remoteSame;

    /* Why the last open of each stream failed (STREAM_*), 0 when it opened
     * or was not asked for; the remote's TLS reason beside it */
    USHORT localFailure;
    USHORT remoteFailure;
    CHAR remoteWhy[CLIENT_WHY_SIZE];

    /* Identity carried by every record */
    struct ClientIdentity ClientIdentity;
};

/* The process's one client.  Guarded by the client lock inside client.cpp;
 * read it from outside only while no other thread uses the client. */
extern struct LoggerClient loggerClient;

/* Inner operations: the caller holds the client lock. */
void ClientSend(const CHAR *record, USHORT length);
void ClientDrop(int which);

/* ClientOpenQuiet for the server's logger alone: this machine's logger is
 * not opened (qelm-send -r).  Takes the lock. */
void ClientOpenRemoteOnly(const char *serverName);

#endif
