/*
 * Kernel services: files, named pipes, semaphores, threads, process exit,
 * and the pipe streams that a client writes its records into.
 *
 * Every operation keeps the name, the arguments and the result values of the
 * old system (0 is success, other values are the old error numbers below), so
 * that the system code reads as it was designed.  How each one is carried out
 * on Linux is told in docs/platform.md; the wire that the pipes speak is in
 * docs/wire.md.  Nothing here throws.
 */
#ifndef QELM_PLATFORM_DOSCALLS_H
#define QELM_PLATFORM_DOSCALLS_H

#include "platform/os2types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error numbers of the old system. */
#define NO_ERROR 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_SHARING_VIOLATION 32
#define ERROR_INVALID_PARAMETER 87
#define ERROR_OPEN_FAILED 110
#define ERROR_DISK_FULL 112
#define ERROR_SEM_TIMEOUT 121
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_ALREADY_EXISTS 183
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_BAD_PIPE 230
#define ERROR_PIPE_BUSY 231
#define ERROR_NO_DATA 232
#define ERROR_PIPE_NOT_CONNECTED 233
#define ERROR_MORE_DATA 234
#define ERROR_INTERRUPT 95
#define ERROR_BROKEN_PIPE 109
#define ERROR_SEM_NOT_FOUND 187
#define ERROR_TOO_MANY_SEMAPHORES 100

/* ---- Files ------------------------------------------------------------ */

/* Attributes. */
#define FILE_NORMAL 0x0000

/* Open flags: what to do when the file exists / does not exist. */
#define OPEN_ACTION_FAIL_IF_EXISTS 0x0000
#define OPEN_ACTION_OPEN_IF_EXISTS 0x0001
#define OPEN_ACTION_REPLACE_IF_EXISTS 0x0002
#define OPEN_ACTION_FAIL_IF_NEW 0x0000
#define OPEN_ACTION_CREATE_IF_NEW 0x0010

/* Open mode. */
#define OPEN_ACCESS_READONLY 0x0000
#define OPEN_ACCESS_WRITEONLY 0x0001
#define OPEN_ACCESS_READWRITE 0x0002
#define OPEN_SHARE_DENYREADWRITE 0x0010
#define OPEN_SHARE_DENYWRITE 0x0020
#define OPEN_SHARE_DENYREAD 0x0030
#define OPEN_SHARE_DENYNONE 0x0040
/* Every write goes to the file's end, wherever the position is: a file that
 * someone else cuts (a log rotated by copying and truncating) is written
 * on at its new end, never behind a hole. */
#define OPEN_FLAGS_APPEND 0x0100

/* Action taken, written by DosOpen. */
#define FILE_EXISTED 0x0001
#define FILE_CREATED 0x0002
#define FILE_TRUNCATED 0x0003

/*
 * DosOpen resolves the name without regard to case, component by component:
 * an exact match wins, otherwise the directory entry equal to it ignoring
 * ASCII case (the first in byte order).  A file that has to be created keeps
 * the name as given.  A file created here is empty: ulFileSize is accepted
 * and ignored, so that a short log never carries NUL bytes behind its lines;
 * it is its owner's alone (0600).  An open that may write, in a directory
 * group or others may write, is refused (5) for a symbolic link, a file of
 * another owner or one with a second name.
 */
USHORT DosOpen(PCSZ pszFileName, PHFILE phf, PUSHORT pusAction, ULONG ulFileSize,
               USHORT usAttribute, USHORT fsOpenFlags, USHORT fsOpenMode,
               ULONG ulReserved);
USHORT DosRead(HFILE hf, PVOID pvBuf, USHORT cbBuf, PUSHORT pcbBytesRead);
USHORT DosWrite(HFILE hf, const VOID *pvBuf, USHORT cbBuf, PUSHORT pcbBytesWritten);
/* Not of the old system: DosWrite with a 32-bit count, so that a large
 * gathered buffer leaves a file in one write (other handles take it in
 * pieces of 65535, as DosWrite would). */
USHORT DosWriteLong(HFILE hf, const VOID *pvBuf, ULONG cbBuf, PULONG pcbBytesWritten);
USHORT DosBufReset(HFILE hf);
USHORT DosClose(HFILE hf);
/* Sets the file's size; a write position beyond the new end moves to the
 * new end, so that no later write leaves a hole of NUL bytes. */
USHORT DosNewSize(HFILE hf, ULONG ulNewSize);

/* Move methods of DosChgFilePtr. */
#define FILE_BEGIN 0x0000
#define FILE_CURRENT 0x0001
#define FILE_END 0x0002

/* Moves the file's read/write position by lDistance from the start, the
 * current position or the end, and gives the new position from the start. */
USHORT DosChgFilePtr(HFILE hf, LONG lDistance, USHORT usMoveType, PULONG pulNewPointer);

/* Not of the old system: a file written anew, whole or not at all.
 * DosOpenReplace resolves the name as DosOpen does and opens an empty
 * temporary file in the same directory (with the old file's permissions,
 * else 0600); DosCommitReplace syncs it and renames it over the name (the
 * old file is as it was until then), and DosAbandonReplace removes it;
 * either closes hf.  Both refuse (5) a name that is not a regular file, a
 * symbolic link in a directory group or others may write, or there another
 * user's file; and (32) the file that hfKeep (0: none) has open, by device
 * and inode.  pszOnDisk (cbOnDisk bytes) gets the path as it is on disk. */
USHORT DosOpenReplace(PCSZ pszFileName, HFILE hfKeep, PHFILE phf, PSZ pszOnDisk, USHORT cbOnDisk);
USHORT DosCommitReplace(HFILE hf, HFILE hfKeep);
USHORT DosAbandonReplace(HFILE hf);

/* ---- Notices ---------------------------------------------------------- */

/* Says one line to the user on standard error where it stays visible after
 * the program ends: at once, or, while the window system has the terminal,
 * right after it hands the terminal back, on whatever way out. */
VOID DosNotice(PCSZ pszLine);
/* TRUE once any notice was said (or waits) in this process: the platform
 * says why it refused a runtime directory, so a caller need not add its
 * own line for the same failure. */
BOOL DosNoticeGiven(VOID);

/* ---- The status socket and the service manager ----------------------- */

/* Answers one request line (pszRequest, line end removed) with text in
 * pszAnswer (cb bytes, each line ending in a line feed); called with
 * pszRequest NULL every tick, on the status thread, for sampling. */
typedef VOID (*PFNSTATUSPROC)(PCSZ pszRequest, CHAR *pszAnswer, ULONG cb);
/* Serves the status socket R/STATUS (docs/wire.md) on a thread of its own,
 * calling pfn for each request of this user and every ulTickMs.  For the
 * one logger: the caller holds the logger's semaphore.  NO_ERROR, or an
 * error with one line in pszWhy. */
USHORT DosStatusServe(PFNSTATUSPROC pfn, ULONG ulTickMs, CHAR *pszWhy, ULONG cb);
/* Ends the status thread and removes the socket. */
VOID DosStatusStop(VOID);
/* Asks the running logger (at most 2 s): NO_ERROR with its answer in
 * pszAnswer, ERROR_FILE_NOT_FOUND when no logger answers. */
USHORT DosStatusAsk(PCSZ pszRequest, CHAR *pszAnswer, ULONG cb);
/* Sends a readiness datagram ("READY=1", "STATUS=...", "STOPPING=1",
 * "WATCHDOG=1") to $NOTIFY_SOCKET; FALSE when there is none. */
BOOL DosServiceNotify(PCSZ pszState);
/* The service manager's watchdog interval in ms (WATCHDOG_USEC for this
 * process), 0 when none is asked for. */
ULONG DosServiceWatchdogMs(VOID);

/* ---- Semaphores ------------------------------------------------------- */

#define CSEM_PRIVATE 0
#define CSEM_PUBLIC 1
#define SEM_INDEFINITE_WAIT (-1L)
#define SEM_IMMEDIATE_RETURN 0L

/* System semaphore "\SEM\..."; fails with ERROR_ALREADY_EXISTS while another
 * process (or this one) holds the name. */
USHORT DosCreateSem(USHORT fNoExclusive, PHSYSSEM phsem, PCSZ pszSemName);
/* Waits until the semaphore is clear, then sets it.  For a RAM semaphore hsem
 * is the address of its ULONG.  For a pipe semaphore "clear" also holds while
 * an attached instance has unread data or an unreported close. */
USHORT DosSemRequest(HSEM hsem, LONG lTimeOut);
USHORT DosSemClear(HSEM hsem);
USHORT DosSemSet(HSEM hsem);
USHORT DosCloseSem(HSEM hsem);

/* ---- Named pipes ------------------------------------------------------ */

#define NP_ACCESS_INBOUND 0x0000
#define NP_ACCESS_OUTBOUND 0x0001
#define NP_ACCESS_DUPLEX 0x0002
#define NP_INHERIT 0x0000
#define NP_NOINHERIT 0x0080
#define NP_WRITEBEHIND 0x0000
#define NP_NOWRITEBEHIND 0x4000

#define NP_WAIT 0x0000
#define NP_NOWAIT 0x8000
#define NP_READMODE_BYTE 0x0000
#define NP_READMODE_MESSAGE 0x0100
#define NP_TYPE_BYTE 0x0000
#define NP_TYPE_MESSAGE 0x0400
#define NP_UNLIMITED_INSTANCES 0x00FF
#define NP_ICOUNT 0x00FF

/* Status values of a PIPESEMSTATE record. */
#define NPSS_EOI 0
#define NPSS_RDATA 1
#define NPSS_WSPACE 2
#define NPSS_CLOSE 3

/* One record of the pipe-state query: 6 bytes, words little-endian. */
#pragma pack(push, 1)
typedef struct _PIPESEMSTATE {
    BYTE fStatus;
    BYTE fFlag;
    USHORT usKey;
    USHORT usAvail;
} PIPESEMSTATE;
#pragma pack(pop)
typedef PIPESEMSTATE *PPIPESEMSTATE;

USHORT DosMakeNmPipe(PCSZ pszName, PHPIPE php, USHORT fsOpenMode, USHORT fsPipeMode,
                     USHORT cbOutBuf, USHORT cbInBuf, ULONG ulTimeOut);
USHORT DosConnectNmPipe(HPIPE hp);
USHORT DosDisConnectNmPipe(HPIPE hp);
USHORT DosSetNmPHandState(HPIPE hp, USHORT fsState);
USHORT DosSetNmPipeSem(HPIPE hp, HSEM hsem, USHORT usKeyVal);
USHORT DosQNmPipeSemState(HSEM hsem, PPIPESEMSTATE pnpss, USHORT cbBuf);

/* Not of the old system: every message a pipe instance holds, taken in one
 * call, so that a reader pays one lock and no copy for all of them.  The
 * instance's buffer is handed over whole and the batch's emptied store goes
 * back in its place; messages come in order, whole (the unread rest of one
 * that a DosRead began, first).  With nothing buffered it receives first,
 * as DosRead does; still nothing: ERROR_NO_DATA, or NO_ERROR and no
 * message once the client has gone.  pvStore is the layer's: zero before
 * the first take, given back with DosFreeNmPipeBatch. */
typedef struct _PIPEBATCH {
    PVOID pvStore;
    ULONG cMessages; /* taken and not yet walked by DosNextNmPipeMessage */
} PIPEBATCH;
typedef PIPEBATCH *PPIPEBATCH;

USHORT DosReadNmPipeBatch(HPIPE hp, PPIPEBATCH pbatch);
/* The next message of a batch; FALSE when none is left.  *ppb stays valid
 * until the next call on the batch. */
BOOL DosNextNmPipeMessage(PPIPEBATCH pbatch, const BYTE **ppb, PUSHORT pcb);
VOID DosFreeNmPipeBatch(PPIPEBATCH pbatch);
/* Not of the old system: the address of the client that has the instance,
 * for a TCP or TLS client ("192.0.2.7", "2001:db8::1"), or "" for a local
 * one, cut to fit cbPeer bytes with its zero.  ERROR_INVALID_HANDLE when hp
 * is no instance; "" and NO_ERROR when no client has it. */
USHORT DosQNmPipePeer(HPIPE hp, PSZ pszPeer, USHORT cbPeer);

/* ---- Threads and processes -------------------------------------------- */

typedef VOID (*PFNTHREAD)(VOID);

/* The stack argument is ignored (callers pass NULL); the thread runs on a
 * stack that the layer sizes (at least 256 KiB), since a few kilobytes are
 * below what the C library needs here. */
USHORT DosCreateThread(PFNTHREAD pfnFun, PTID ptidThreadID, PBYTE pbThrdStack);

#define EXIT_THREAD 0
#define EXIT_PROCESS 1
/* EXIT_PROCESS restores the terminal (if the window layer holds it) and ends
 * the process with the code at once; EXIT_THREAD ends the calling thread. */
VOID DosExit(USHORT fTerminate, USHORT usExitCode);

typedef struct _GINFOSEG {
    ULONG time;        /* seconds since 1970 */
    ULONG msecs;       /* milliseconds of a monotonic clock */
    USHORT cusecTimerInterval;
} GINFOSEG;
typedef GINFOSEG *PGINFOSEG;

typedef struct _LINFOSEG {
    PID pidCurrent;    /* low 16 bits of the process's id */
    PID pidParent;
    USHORT prtyCurrent;
    TID tidCurrent;    /* this thread's 16-bit id, 1 for the first thread */
    USHORT sgCurrent;
} LINFOSEG;
typedef LINFOSEG *PLINFOSEG;

/* The selectors name per-process and per-thread information; MAKEPGINFOSEG
 * and MAKEPLINFOSEG turn them into pointers valid on the calling thread. */
USHORT DosGetInfoSeg(PSEL pselGlobal, PSEL pselLocal);
PGINFOSEG DosMakePGInfoSeg(SEL sel);
PLINFOSEG DosMakePLInfoSeg(SEL sel);
#define MAKEPGINFOSEG(sel) DosMakePGInfoSeg(sel)
#define MAKEPLINFOSEG(sel) DosMakePLInfoSeg(sel)

/* ---- Pipe streams (client side) --------------------------------------- */

/*
 * A pipe stream is the client's end of a message pipe, opened by name like a
 * file: "\PIPE\..." on this machine, "\\HOST\PIPE\..." (HOST may carry
 * ":PORT") on another, "\\tls:HOST\PIPE\..." there over TLS.  Opening succeeds only when a server instance has
 * taken the connection (at most 2 s).  StreamWrite sends the bytes as one
 * message in text mode (each 0x0A goes as 0x0D 0x0A), without buffering, and
 * returns the count of the caller's bytes written (added CRs not counted), or
 * -1 on failure.
 */
typedef struct _PIPESTREAM PIPESTREAM;
PIPESTREAM *StreamOpen(PCSZ pszName, PCSZ pszMode);
int StreamHandle(PIPESTREAM *ps);          /* small positive number */
int StreamWrite(int handle, const VOID *pv, unsigned cb);
int StreamClose(PIPESTREAM *ps);
/* TRUE, with the reason in pszWhy, when this thread's last open failed in
 * TLS ("\\tls:HOST\PIPE\..." or QELM_TLS=1): a handshake, certificate or
 * name that did not pass.  FALSE for any other outcome; every open starts
 * afresh, so a reason never outlives the open it belongs to. */
BOOL StreamOpenError(CHAR *pszWhy, ULONG cb);

/* Why this thread's last StreamOpen failed, or STREAM_OPENED after one that
 * did not.  The logger says full and refused with the byte that would have
 * taken the client; the rest the client sees for itself. */
#define STREAM_OPENED 0
#define STREAM_NO_LOGGER 1    /* nothing listens there: no socket, connect refused */
#define STREAM_NO_ANSWER 2    /* no answer within the open's 2 s */
#define STREAM_FULL 3         /* the logger is full: every instance has a client */
#define STREAM_REFUSED 4      /* the logger does not allow this peer (QELM_ALLOW) */
#define STREAM_NAME_UNKNOWN 5 /* the host name is not found */
#define STREAM_PEER_TLS 6     /* a plain open met a logger that speaks TLS only */
#define STREAM_PEER_PLAIN 7   /* a TLS open met a logger that speaks plain text */
#define STREAM_TLS_FAILED 8   /* handshake, certificate or name: StreamOpenError */
#define STREAM_CLOSED 9       /* closed without taking the client (no such pipe, ending) */
#define STREAM_BAD_NAME 10    /* a name that cannot be opened, or a refused runtime directory */
USHORT StreamOpenFailure(VOID);

/* TRUE when the TCP stream remoteHandle reaches the very logger process that
 * the local stream localHandle reaches (a name of this machine, for its own
 * logger).  FALSE when it does not, or when that cannot be told (a logger
 * of another user). */
BOOL StreamSameServer(int localHandle, int remoteHandle);

/* ---- The network listener (QELM_LISTEN) ------------------------------- */

/* FALSE, with one line in pszWhy, when QELM_LISTEN, QELM_ALLOW and the
 * QELM_TLS_* settings ask for a listener that will not be opened: malformed,
 * unreadable certificates, or open beyond loopback to anyone.  TRUE when
 * they are fine or no listener is asked for.  For the program's start-up. */
BOOL ListenCheckSettings(CHAR *pszWhy, ULONG cb);
/* TRUE, with one line in pszWhy, when the first pipe instance made asked
 * for a listener that could not be opened (an address taken or not on this
 * machine): for the start-up to fail on, as for the pipe itself. */
BOOL ListenStartFailed(CHAR *pszWhy, ULONG cb);
/* Where the listener listens ("listen 127.0.0.1:7415 [::1]:7415 tls"), or
 * FALSE when it does not. */
BOOL ListenStatusText(CHAR *buf, ULONG size);

#ifdef __cplusplus
}
#endif

#endif
