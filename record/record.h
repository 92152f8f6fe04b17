/*
 * The log record's layout, on its own: what the writer (the client and the
 * tests' encoder) and both readers (the server, and the formatter in
 * output/) follow.  It knows nothing of the server or the sinks, so that the
 * formatter decodes records without seeing the server's state.
 */
#ifndef QELM_RECORD_RECORD_H
#define QELM_RECORD_RECORD_H

#include "platform/os2types.h"

#define RECORD_BUFFER_SIZE 512 /* a client assembles a record in this much */

/* What DecodeRecord found. */
#define RECORD_OK 0            /* name, identity and text all lie within the bytes */
#define RECORD_NO_NAME_END 1   /* no zero byte ends the user name */
#define RECORD_NO_IDENTITY 2   /* the four identity bytes are cut short */
#define RECORD_NO_TEXT_END 3   /* the text runs to the end without its zero byte */

/* The fields of a record, pointing into its bytes. */
struct LogRecordFields {
    PCSZ userName;      /* zero-terminated; valid when the result is not NO_NAME_END */
    USHORT processId;   /* little-endian on the wire */
    USHORT threadId;
    PCH text;           /* first text byte */
    PCH textEnd;        /* the text's zero byte, or the end of the bytes received */
};

/* Finds the fields by their zero bytes, never reading past length bytes. */
USHORT DecodeRecord(const BYTE *record, USHORT length, LogRecordFields *fields);
/* Assembles name, ids and text into buf (cbBuf bytes).  Returns the length,
 * or 0 when it would not fit.  No line-feed translation. */
USHORT EncodeRecord(PBYTE buf, USHORT cbBuf, PCSZ userName, USHORT processId,
                    USHORT threadId, PCSZ text);

#endif
