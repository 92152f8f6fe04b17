/*
 * The writer's own cost a record, beside the floor under it: the same
 * bytes written with one pwrite a batch into a segment-sized file
 * reserved the same way, which is what no change to the writer can go
 * below.  Records are built as the logger's queue holds them and handed
 * over with AppendBuilt, a flush a batch, as its writer thread does.
 *
 *   history_append DIR [RUNS] [RECORDS] [TEXT-BYTES]
 *
 * Prints the median CPU time (this thread's) a record of each, and the
 * ratio, over RUNS alternated runs.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/kernel/history_writer.h"

namespace {

using namespace qelm::kernel;

constexpr size_t kBatch = 256 * 1024;  // the writer's batch

double ThreadCpu() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Batches of records, as the queue hands them over.
std::vector<std::vector<uint8_t>> Batches(unsigned long records, size_t textBytes) {
    std::string text(textBytes, 'x');
    HistoryEntry e;
    e.user = "alice";
    e.pid = 4711;
    e.tid = 1;
    std::vector<std::vector<uint8_t>> out;
    for (unsigned long i = 0; i < records; i++) {
        text[i % textBytes] = static_cast<char>('a' + i % 26);
        e.text = text;
        e.timeNs = HistoryNowNs();
        size_t size = HistoryRecordSize(e);
        if (out.empty() || out.back().size() + size > kBatch) {
            out.emplace_back();
            out.back().reserve(kBatch);
        }
        std::vector<uint8_t>& b = out.back();
        b.resize(b.size() + size);
        HistoryBuildRecord(b.data() + b.size() - size, e);
    }
    return out;
}

double Writer(const std::string& dir, std::vector<std::vector<uint8_t>>& batches) {
    (void)!system(("rm -rf '" + dir + "'").c_str());
    mkdir(dir.c_str(), 0700);
    HistoryWriter w;
    HistoryEntry start;
    start.user = "qelm";
    start.text = "bench";
    std::string why, say;
    if (!w.Open(dir, 64ull << 30, start, why, say)) {
        fprintf(stderr, "history_append: %s\n", why.c_str());
        exit(1);
    }
    double t0 = ThreadCpu();
    for (std::vector<uint8_t>& b : batches) {
        for (size_t at = 0; at < b.size();) {
            uint32_t length;
            memcpy(&length, b.data() + at + 8, 4);
            w.AppendBuilt(b.data() + at, say);
            at += HistoryPadded(length);
        }
        w.Flush();
    }
    double t = ThreadCpu() - t0;
    w.Close();
    return t;
}

double Floor(const std::string& dir, const std::vector<std::vector<uint8_t>>& batches, uint64_t capacity) {
    (void)!system(("rm -rf '" + dir + "'").c_str());
    mkdir(dir.c_str(), 0700);
    int fd = -1;
    uint64_t at = capacity;
    int files = 0;
    double t0 = ThreadCpu();
    for (const std::vector<uint8_t>& b : batches) {
        if (at + b.size() > capacity) {
            if (fd >= 0) close(fd);
            fd = open((dir + "/" + std::to_string(files++)).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || posix_fallocate(fd, 0, static_cast<off_t>(capacity)) != 0) exit(1);
            at = 4096;
        }
        if (pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(b.size())) exit(1);
        at += b.size();
    }
    double t = ThreadCpu() - t0;
    close(fd);
    return t;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: history_append DIR [RUNS] [RECORDS] [TEXT-BYTES]\n");
        return 2;
    }
    std::string dir = argv[1];
    int runs = argc > 2 ? atoi(argv[2]) : 5;
    size_t textBytes = argc > 4 ? strtoul(argv[4], nullptr, 10) : 3000;
    unsigned long records = argc > 3 ? strtoul(argv[3], nullptr, 10) : 300000;
    if (runs < 1 || textBytes < 1 || records < 1) return 2;
    mkdir(dir.c_str(), 0700);
    std::vector<double> writer, floor;
    for (int r = 0; r < runs; r++) {
        std::vector<std::vector<uint8_t>> batches = Batches(records, textBytes);
        writer.push_back(Writer(dir + "/history", batches));
        floor.push_back(Floor(dir + "/plain", batches, HistorySegmentCapacity(64ull << 30)));
    }
    double w = Median(writer) * 1e6 / static_cast<double>(records);
    double f = Median(floor) * 1e6 / static_cast<double>(records);
    printf("%lu records of %zu bytes, median of %d: writer %.3f us a record, pwrite floor %.3f us, %.2f x\n", records,
           textBytes, runs, w, f, w / f);
    (void)!system(("rm -rf '" + dir + "/history' '" + dir + "/plain'").c_str());
    return 0;
}
