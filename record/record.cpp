/*
 * The log record's layout: user name and its zero byte, process id and
 * thread id (16-bit little-endian each), text and its zero byte, one record
 * per pipe message.  Decoding finds the fields by their zero bytes and never
 * reads past the bytes received, since a message comes from any program that
 * opened the pipe.  The client's own assembly lives in client/; the encoder
 * here builds records for the tests and benchmarks.
 */
#include <string.h>

#include "record/record.h"

USHORT DecodeRecord(const BYTE *record, USHORT length, LogRecordFields *fields)
{
    const BYTE *end = record + length;
    const BYTE *nameEnd = (const BYTE *)memchr(record, 0, length);

    fields->userName = (PCSZ)record;
    fields->processId = 0;
    fields->threadId = 0;
    fields->text = (PCH)end;
    fields->textEnd = (PCH)end;
    if (nameEnd == NULL)
        return RECORD_NO_NAME_END;
    if (end - nameEnd < 5)
        return RECORD_NO_IDENTITY;

    fields->processId = (USHORT)(nameEnd[1] | (nameEnd[2] << 8));
    fields->threadId = (USHORT)(nameEnd[3] | (nameEnd[4] << 8));
    const BYTE *text = nameEnd + 5;
    const BYTE *textEnd = (const BYTE *)memchr(text, 0, (size_t)(end - text));
    fields->text = (PCH)text;
    if (textEnd == NULL)
        return RECORD_NO_TEXT_END;
    fields->textEnd = (PCH)textEnd;
    return RECORD_OK;
}

USHORT EncodeRecord(PBYTE buf, USHORT cbBuf, PCSZ userName, USHORT processId,
                    USHORT threadId, PCSZ text)
{
    size_t nameLength = strlen(userName);
    size_t textLength = strlen(text);
    size_t total = nameLength + 1 + 4 + textLength + 1;

    if (total > cbBuf)
        return 0;
    memcpy(buf, userName, nameLength + 1);
    PBYTE p = buf + nameLength + 1;
    p[0] = (BYTE)(processId & 0xFF);
    p[1] = (BYTE)(processId >> 8);
    p[2] = (BYTE)(threadId & 0xFF);
    p[3] = (BYTE)(threadId >> 8);
    memcpy(p + 4, text, textLength + 1);
    return (USHORT)total;
}
