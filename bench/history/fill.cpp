/*
 * Fills a history with N records of 100-byte texts through the writer, as
 * the logger appends them, and writes the same texts, one a line, to a
 * plain file: the bytes grep reads beside qelm-log.
 *
 *   history_fill DIR PLAIN N [EVERY]
 *
 * One text in EVERY (default 1000) holds the word "needle".
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kernel/history_writer.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: history_fill DIR PLAIN N [EVERY]\n");
        return 2;
    }
    unsigned long n = strtoul(argv[3], nullptr, 10);
    unsigned long every = argc > 4 ? strtoul(argv[4], nullptr, 10) : 1000;
    qelm::kernel::HistoryWriter w;
    qelm::kernel::HistoryEntry e;
    e.user = "qelm";
    e.text = "qelm bench started, pid 0";
    std::string why, say;
    if (!w.Open(argv[1], 1ull << 40, e, why, say)) {
        fprintf(stderr, "history_fill: %s\n", why.c_str());
        return 1;
    }
    FILE* plain = fopen(argv[2], "w");
    if (plain == nullptr) return 1;
    char text[128];
    e.pid = 4711;
    e.tid = 1;
    for (unsigned long i = 0; i < n; i++) {
        int len = snprintf(text, sizeof text, "c%03lu r%09lu %s ", i % 200, i, i % every == 7 ? "needle" : "hay");
        memset(text + len, 'a' + static_cast<int>(i % 26), static_cast<size_t>(100 - len));
        e.text = std::string_view(text, 100);
        e.user = i % 2 ? "alice" : "bob";
        e.slot = static_cast<uint16_t>(i % 200);
        e.timeNs = qelm::kernel::HistoryNowNs();
        if (!w.Append(e, say)) {
            fprintf(stderr, "history_fill: %s\n", say.c_str());
            return 1;
        }
        fwrite(text, 1, 100, plain);
        fputc('\n', plain);
    }
    fclose(plain);
    return 0;
}
