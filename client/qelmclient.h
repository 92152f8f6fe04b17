/*
 * Qelm Logger client: send log records from a C or C++ program to the logger
 * on this machine and, optionally, to the logger on another one.
 *
 *     #include <qelmclient.h>
 *     ClientOpen(NULL);                    // or "HOST", "HOST:PORT", "tls:HOST[:PORT]"
 *     ClientPrintf("started, %d items\n", n);
 *     ClientClose();
 *
 * Each call sends one record: the user name ($TALVUSER, else "USER"), the
 * process id and the id of the thread that opened the client, and the text.
 * Nothing is reported when no logger runs: the records then go nowhere
 * (ClientWhy says why an open failed).  A logger that restarts gets the
 * record that found it gone on a fresh connection; one logger named two
 * ways (this machine's, locally and as "127.0.0.1") gets each record once.
 * The calls may be made from several threads; they are serialised inside.
 * A record holds at most 512 bytes (user name and text together 506
 * characters); a longer text is cut to fit.
 */
#ifndef QELM_CLIENT_QELMCLIENT_H
#define QELM_CLIENT_QELMCLIENT_H

#include <stddef.h> /* NULL, for ClientOpen(NULL) */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QELM_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define QELM_PRINTF_LIKE(f, a)
#endif

/* Opens the local logger's pipe and, when serverName is not NULL, the pipe
 * of the logger on that server, then sends six records that describe the
 * connection (pipe names, handles, user, ids).  Does nothing while a pipe is
 * already open.  Calling it is optional: the first record opens the local
 * pipe alone. */
void ClientOpen(const char *serverName);

/* Like ClientOpen, but sends no description records. */
void ClientOpenQuiet(const char *serverName);

/* Sends one record with the printf-style text.  Returns the record's length
 * in bytes (name + 1 + 4 + text + 1), whether or not a logger took it. */
short ClientPrintf(const char *format, ...) QELM_PRINTF_LIKE(1, 2);

/* Sends one record with the text as it is (a % is sent unchanged). */
void ClientPuts(const char *text);

/* Closes the pipes.  The next record opens the local pipe again. */
void ClientClose(void);

/* Which pipes are open now: QELM_CLIENT_LOCAL | QELM_CLIENT_REMOTE, or 0.
 * A pipe whose logger went away is closed by the first write that fails, so
 * a bit that is still set after a record means that pipe took the record. */
#define QELM_CLIENT_LOCAL 1
#define QELM_CLIENT_REMOTE 2
int ClientStreams(void);

/* Why the last open of a pipe (QELM_CLIENT_LOCAL or QELM_CLIENT_REMOTE)
 * failed: one of QELM_WHY_*, or 0 when it opened or was not asked for.
 * When why is not NULL it gets the reason in words, cut to size bytes: the
 * local pipe's reads on from "no logger took the records: " ("none runs on
 * this machine"), the server's from "cannot reach the logger on SERVER: "
 * ("it is full (all 200 clients are taken)", or what TLS said). */
#define QELM_WHY_NO_LOGGER 1    /* nothing listens there */
#define QELM_WHY_NO_ANSWER 2    /* no answer within the open's 2 s */
#define QELM_WHY_FULL 3         /* the logger has all of its 200 clients */
#define QELM_WHY_REFUSED 4      /* the logger does not allow this machine */
#define QELM_WHY_NAME_UNKNOWN 5 /* the server's name is not found */
#define QELM_WHY_PEER_TLS 6     /* the logger speaks TLS: name it tls:HOST */
#define QELM_WHY_PEER_PLAIN 7   /* a tls: server whose logger does not speak TLS */
#define QELM_WHY_TLS 8          /* handshake, certificate or name check */
#define QELM_WHY_CLOSED 9       /* closed without taking the client */
#define QELM_WHY_BAD_NAME 10    /* a name no logger can have, or an unsafe runtime directory */
int ClientWhy(int which, char *why, size_t size);

#ifdef __cplusplus
}
#endif

#endif
