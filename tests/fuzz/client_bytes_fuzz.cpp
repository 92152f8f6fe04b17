// What a client can send, fed to the code that takes it in: the reader's
// step after each read (joining parts of one connection's message), the
// record handler, the decoder and the formatter, and the TCP frame decoder.
// Each input picks one of three modes by its first byte (0xF0 and above: a
// fourth, the syslog framer and parser).  Beyond the
// sanitizers, every mode checks its result against a plain model of what
// should come out, so that a wrong join or a lost character fails as hard
// as a crash.
//
// The lines go to a real list control on this thread and to a real log
// file in a private temporary directory, read back after each input.
//
// Found and kept in regressions/: a user name holding line ends split the
// identity line in the log file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "output/output.h"
#include "output/testing.h"
#include "platform/kernel/tcp_frame.h"
#include "platform/net/syslog_parse.h"
#include "platform/term/utf8.h"
#include "platform/winsys.h"
#include "server/server.h"

namespace {

#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__);  \
            abort();                                                           \
        }                                                                      \
    } while (0)

HWND gList;
std::string gLogPath;

// The message the model says the next handler call must receive.
std::vector<std::string> gExpected;
size_t gDelivered;

std::string ReadLog()
{
    std::string s;
    FILE *f = fopen(gLogPath.c_str(), "rb");
    if (f == NULL)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// The file's lines; each must end in CR LF.
std::vector<std::string> LogLines()
{
    CloseLogFile();
    std::string s = ReadLog();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t p = s.find("\r\n"); p != std::string::npos; p = s.find("\r\n", start)) {
        lines.push_back(s.substr(start, p - start));
        start = p + 2;
    }
    CHECK(start == s.size());
    return lines;
}

void ClearList()
{
    WinSendMsg(gList, LM_DELETEALL, MPVOID, MPVOID);
}

LONG ListCount()
{
    return SLONGFROMMR(WinSendMsg(gList, LM_QUERYITEMCOUNT, MPVOID, MPVOID));
}

// The characters of a text that wrapping must keep: all but the breaks.
std::string Kept(const char *p, const char *end)
{
    std::string s;
    for (; p < end; p++)
        if (*p != ' ' && *p != '\r' && *p != '\n')
            s.push_back(*p);
    return s;
}

// Whether [p, end) is UTF-8 throughout.
bool WellFormedUtf8(const char *p, const char *end)
{
    const unsigned char *u = (const unsigned char *)p, *e = (const unsigned char *)end;
    while (u < e) {
        int n = *u < 0x80 ? 1 : qelm::term::Utf8Sequence(u, e);
        if (n == 0)
            return false;
        u += n;
    }
    return true;
}

// The lines of one record, checked: none longer than 255 characters or
// holding a line end, every later line indented, the text's characters
// all there, in order, none added, and a text that is UTF-8 throughout cut
// into lines that are UTF-8 throughout.
void CheckLines(const std::vector<std::string> &lines, size_t from, const std::string &record, bool id)
{
    LogRecordFields f;
    USHORT rc = DecodeRecord((const BYTE *)record.data(), (USHORT)record.size(), &f);
    if (rc == RECORD_NO_NAME_END || rc == RECORD_NO_IDENTITY) {
        CHECK(lines.size() == from);
        return;
    }
    size_t i = from;
    if (id) {
        CHECK(i < lines.size());
        CHECK(lines[i].compare(0, 9, "*** User ") == 0 && lines[i].size() <= 255);
        i++;
    }
    CHECK(i < lines.size());
    std::string kept;
    const bool utf8 = WellFormedUtf8(f.text, f.textEnd);
    for (size_t k = i; k < lines.size(); k++) {
        const std::string &l = lines[k];
        CHECK(l.size() <= 255);
        CHECK(!utf8 || WellFormedUtf8(l.data(), l.data() + l.size()));
        CHECK(l.find('\r') == std::string::npos && l.find('\n') == std::string::npos);
        if (k > i)
            CHECK(l.compare(0, 10, std::string(10, ' ')) == 0);
        kept += Kept(l.data(), l.data() + l.size());
    }
    CHECK(kept == Kept(f.text, f.textEnd));
}

// The handler of mode 0: the message must be the model's, whole; then it
// goes on through the real handler.
VOID CheckingHandler(ClientSlot *slot, PBYTE record, USHORT length)
{
    CHECK(gDelivered < gExpected.size());
    CHECK(gExpected[gDelivered] == std::string((const char *)record, length));
    gDelivered++;
    RecordHandler(slot, record, length);
}

// Mode 0: a sequence of reads on one connection.  Each op: a control byte
// (bits 0-1 the result: no error, more data, broken pipe, no data; bit 2 a
// read of nothing; bit 3 the piece is the following bytes repeated up to a
// 16-bit length, to reach the longest message), a 16-bit length, bytes.
void Reassembly(const uint8_t *p, size_t n)
{
    static const USHORT kResults[4] = {NO_ERROR, ERROR_MORE_DATA, ERROR_BROKEN_PIPE, ERROR_NO_DATA};
    ServerState.recordHandler = CheckingHandler;
    ClientSlot *slot = &ServerState.ConnectionTable[7];
    *slot = ClientSlot{};
    slot->state = SlotState::InUse;

    // The model of one connection's join.
    std::string pending;
    bool discard = false;
    gExpected.clear();
    gDelivered = 0;

    std::unique_lock<std::mutex> lock(ServerState.tableLock);
    while (n >= 3) {
        uint8_t op = p[0];
        size_t want = (size_t)(p[1] | (p[2] << 8));
        p += 3;
        n -= 3;
        std::string piece;
        if (op & 8) {
            size_t unit = n < 16 ? n : 16;
            if (unit == 0) {
                piece.assign(want, 'r');
            } else {
                // Doubling keeps this cheap under the coverage hooks.
                piece.assign((const char *)p, unit < want ? unit : want);
                while (piece.size() < want)
                    piece.append(piece, 0, want - piece.size());
            }
            p += unit;
            n -= unit;
        } else {
            size_t take = want < n ? want : n;
            piece.assign((const char *)p, take);
            p += take;
            n -= take;
        }
        USHORT rc = kResults[op & 3];
        USHORT got = (op & 4) ? 0 : (USHORT)piece.size();

        ULONG pend = slot->pendingLength;
        CHECK(pend == pending.size());

        // What the reader must do with it.
        if (got != 0) {
            if (rc == ERROR_MORE_DATA) {
                if (discard || pending.size() + got > MAX_MESSAGE_LENGTH) {
                    pending.clear();
                    discard = true;
                } else {
                    pending += piece;
                }
            } else if (rc == NO_ERROR) {
                std::string whole = pending + piece;
                pending.clear();
                if (discard || whole.size() > MAX_MESSAGE_LENGTH)
                    discard = false;
                else
                    gExpected.push_back(whole);
            } else {
                pending.clear();
            }
        }

        PBYTE buf = (PBYTE)malloc(pend + piece.size() + 1);
        memcpy(buf + pend, piece.data(), piece.size());
        USHORT back = ReaderTakeRead(lock, slot, buf, got, rc);
        CHECK(back == ((rc == NO_ERROR) ? got : 0));
        CHECK(gDelivered == gExpected.size());
        CHECK(slot->pendingLength == pending.size());
        CHECK((slot->pendingBuffer != NULL) == !pending.empty());
        CHECK((bool)slot->pendingDiscard == discard);
        if (!pending.empty())
            CHECK(memcmp(slot->pendingBuffer, pending.data(), pending.size()) == 0);
        // The first record that has a name names the connection.
        if (slot->userName != NULL)
            CHECK(strlen(slot->userName) < MAX_MESSAGE_LENGTH);
    }
    free(slot->pendingBuffer);
    free(slot->userName);
    *slot = ClientSlot{};
}

// Mode 1: one record through the formatter, settings from the second byte.
void Format(const uint8_t *p, size_t n)
{
    if (n < 1)
        return;
    uint8_t flags = p[0];
    std::string record((const char *)p + 1, n - 1 > MAX_MESSAGE_LENGTH ? MAX_MESSAGE_LENGTH : n - 1);
    bool id = flags & 1;
    OutputSettings.idLogging = id;
    OutputSettings.screenScroll = (flags & 2) ? 1 : 0;
    OutputSettings.logToFile = 1;

    CloseLogFile();
    (void)truncate(gLogPath.c_str(), 0);
    PBYTE buf = (PBYTE)malloc(record.size() + 1);
    memcpy(buf, record.data(), record.size());
    FormatRecord(buf, (USHORT)record.size());
    CheckLines(LogLines(), 0, record, id);
    CHECK(ListCount() <= MAX_LINES);
    OutputSettings.screenScroll = 1;
}

// Mode 2: a TCP byte stream cut into chunks; the frames must be the model's.
void Frames(const uint8_t *p, size_t n)
{
    if (n < 1)
        return;
    size_t chunk = (size_t)p[0] % 13 + 1;
    p++;
    n--;
    std::vector<std::string> model;
    bool modelFails = false;
    for (size_t at = 0;;) {
        if (n - at < 4)
            break;
        uint32_t len = (uint32_t)p[at] | (uint32_t)p[at + 1] << 8 | (uint32_t)p[at + 2] << 16 |
                       (uint32_t)p[at + 3] << 24;
        if (len > qelm::kernel::kMaxMessage) {
            modelFails = true;
            break;
        }
        if (n - at - 4 < len)
            break;
        if (len != 0)
            model.emplace_back((const char *)p + at + 4, len);
        at += 4 + len;
    }

    qelm::kernel::FrameDecoder dec(qelm::kernel::kMaxMessage);
    std::vector<std::string> got;
    bool ok = true;
    for (size_t at = 0; at < n && ok; at += chunk) {
        size_t take = n - at < chunk ? n - at : chunk;
        ok = dec.feed(p + at, take, [&](const uint8_t *f, size_t len) {
            if (len != 0)
                got.emplace_back((const char *)f, len);
        });
    }
    CHECK(ok == !modelFails);
    CHECK(got == model);
}

// A syslog stream: the same messages whether it comes whole or a byte at a
// time, none longer than the bound, and every field of each parsed message
// a piece of that message.
void Syslog(const uint8_t *data, size_t size)
{
    const size_t kMax = 256;
    std::string_view in((const char *)data, size);
    std::vector<std::string> whole, bytewise;
    qelm::net::SyslogFramer a(kMax), b(kMax);
    a.Feed(in, [&](std::string_view m) { whole.emplace_back(m); });
    a.Finish([&](std::string_view m) { whole.emplace_back(m); });
    for (size_t i = 0; i < size; i++) {
        b.Feed(in.substr(i, 1), [&](std::string_view m) { bytewise.emplace_back(m); });
        CHECK(b.held() <= kMax + 10);
    }
    b.Finish([&](std::string_view m) { bytewise.emplace_back(m); });
    CHECK(whole == bytewise);
    CHECK(a.cut() == b.cut());
    qelm::net::SyslogParseContext ctx;
    ctx.nowSeconds = 1799002931;
    for (const std::string &m : whole) {
        CHECK(m.size() <= kMax);
        qelm::net::SyslogParsed p;
        bool ok = qelm::net::ParseSyslog(m, ctx, p);
        CHECK(p.facility >= 0 && p.facility <= 23 && p.severity >= 0 && p.severity <= 7);
        CHECK(ok == (p.form != qelm::net::SyslogForm::Raw));
        for (std::string_view f : {p.hostname, p.appName, p.procId, p.msgId, p.structuredData, p.msg})
            CHECK(f.empty() || (f.data() >= m.data() && f.data() + f.size() <= m.data() + m.size()));
        CHECK(p.msg.data() + p.msg.size() == m.data() + m.size() || p.msg.empty());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // In memory where it can be: every close of the log file flushes it.
    static char shm[] = "/dev/shm/qelm-fuzz-XXXXXX";
    static char tmp[] = "/tmp/qelm-fuzz-XXXXXX";
    char *dir = mkdtemp(shm);
    if (dir == NULL)
        dir = mkdtemp(tmp);
    CHECK(dir != NULL);
    setenv("QELM_HEADLESS", "1", 1);
    setenv("QELM_MSGBOX_AUTO", "1", 1);
    setenv("QELM_RUNTIME_DIR", dir, 1);
    HAB hab = WinInitialize(0);
    CHECK(hab != NULLHANDLE);
    CHECK(WinCreateMsgQueue(hab, 0) != NULLHANDLE);
    gList = WinCreateWindow(HWND_DESKTOP, WC_LISTBOX, "", 0, 0, 0, 60, 20, NULLHANDLE, HWND_TOP, 3,
                            nullptr, nullptr);
    CHECK(gList != NULLHANDLE);
    OutputResetForTest();
    OutputWindows.hwndList = gList;
    OutputWindows.hwndFrame = gList;
    gLogPath = std::string(dir) + "/FUZZ.LOG";
    static std::string gDir = dir;
    atexit([] {
        CloseLogFile();
        unlink(gLogPath.c_str());
        rmdir(gDir.c_str());
    });
    SetLogFileName(gLogPath.c_str());
    OutputSettings.logToFile = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] >= 0xF0) {
        Syslog(data + 1, size - 1);
        return 0;
    }
    ClearList();
    CloseLogFile(); // the next line cuts the file: it never grows past one input
    switch (data[0] % 3) {
    case 0:
        Reassembly(data + 1, size - 1);
        break;
    case 1:
        Format(data + 1, size - 1);
        break;
    default:
        Frames(data + 1, size - 1);
        break;
    }
    return 0;
}
