/*
 * Load generator and checker for the whole-system benchmark.
 *
 *   perf_loadgen --socket PATH --out FILE --clients K --records N [--len L]
 *                [--rate R] [--syslog] [--discard] [--timeout S] [--mixed]
 *
 * K client threads each open a connection and send their share of N records
 * (a text of L bytes naming client, sequence number and send time) as fast as
 * they can, or paced to R records/s in all.  Meanwhile a tailer follows FILE
 * with inotify and checks every line: each record must appear exactly once and
 * in order per client.  It prints one line of key=value figures: throughput
 * from the first send to the last line in the file, lost / duplicated /
 * mangled counts and the send-to-file latency (p50, p99).
 *
 * --mixed pads the texts with SGR colours and multi-byte UTF-8 characters
 * (wire.h, MixedRecordText) instead of 'x', to the same length.
 *
 * The default wire is the logger's (SEQPACKET, wait for the 0x01 byte, one
 * record per message); --syslog sends datagrams to a syslog socket instead.
 *
 * With --discard the receiver writes no lines, only one "received=N
 * last_ns=T" line once it has all N records (perf_refrecv --discard); the
 * end time is its T, and nothing can be checked but the count.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "wire.h"

namespace {

long long NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct Options {
    std::string socket;
    std::string out;
    int clients = 1;
    long records = 100000;
    size_t len = 100;
    double rate = 0; // records/s in all; 0: as fast as possible
    bool syslog = false;
    bool discard = false;
    bool mixed = false; // texts with UTF-8 and SGR colours (MixedRecordText)
    int timeout_s = 120;
};

int Connect(const Options& o) {
    int fd = socket(AF_UNIX, (o.syslog ? SOCK_DGRAM : SOCK_SEQPACKET) | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", o.socket.c_str());
    for (int tries = 0; tries < 200; ++tries) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
        if (tries == 199) {
            perror("perf_loadgen: connect");
            return -1;
        }
        usleep(10000);
    }
    if (!o.syslog) {
        pollfd p{fd, POLLIN, 0};
        char b = 0;
        if (poll(&p, 1, 5000) != 1 || recv(fd, &b, 1, 0) != 1 || b != 1) {
            fprintf(stderr, "perf_loadgen: no instance took the connection\n");
            return -1;
        }
    }
    return fd;
}

std::atomic<long long> g_first_send{0};

void Client(const Options& o, int id, int fd, long count, std::atomic<int>* failed) {
    std::string msg;
    const long long interval = o.rate > 0 ? (long long)(1e9 * o.clients / o.rate) : 0;
    long long next = NowNs();
    for (long seq = 0; seq < count; ++seq) {
        if (interval) {
            while (NowNs() < next) {
                long long d = next - NowNs();
                if (d > 200000) {
                    timespec ts{0, long(d - 100000)};
                    nanosleep(&ts, nullptr);
                }
            }
            next += interval;
        }
        long long t = NowNs();
        long long zero = 0;
        g_first_send.compare_exchange_strong(zero, t);
        std::string text = o.mixed ? perf::MixedRecordText(id, seq, t, o.len) : perf::RecordText(id, seq, t, o.len);
        msg.clear();
        if (o.syslog) {
            msg = "<14>qelmbench: " + text;
        } else {
            msg.append("USER", 5);
            uint16_t ids[2] = {uint16_t(getpid()), uint16_t(id)};
            msg.append(reinterpret_cast<const char*>(ids), 4);
            msg.append(text);
            msg.push_back('\0');
        }
        if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != ssize_t(msg.size())) {
            failed->fetch_add(1);
            break;
        }
    }
}

// The record being put together from a first line and its continuations.
struct Current {
    bool open = false;
    int client = 0;
    long seq = 0;
    size_t length = 0;
};

struct TailResult {
    long lines = 0, lost = 0, dup = 0, mangled = 0;
    long long last_ns = 0;
    std::vector<long long> latencies;
};

// Checks a finished record: its length, and its place in its client's order.
void Finish(const Options& o, Current& cur, std::vector<long>& next_seq, TailResult* r) {
    if (!cur.open) return;
    cur.open = false;
    if (cur.length != o.len) {
        ++r->mangled;
        return;
    }
    long& want = next_seq[size_t(cur.client)];
    if (cur.seq < want) ++r->dup;
    else {
        r->lost += cur.seq - want;
        want = cur.seq + 1;
    }
    ++r->lines;
}

// Waits for a discarding receiver's one line: its count and end time.
void AwaitCount(const Options& o, long expected, TailResult* r, std::atomic<bool>* senders_done) {
    long long deadline = 0;
    for (;;) {
        char line[128] = {};
        int fd = open(o.out.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!read(fd, line, sizeof line - 1);
            close(fd);
        }
        long got = 0;
        long long last = 0;
        if (sscanf(line, "received=%ld last_ns=%lld", &got, &last) == 2) {
            r->lines = got;
            r->last_ns = last;
            break;
        }
        if (senders_done->load() && !deadline) deadline = NowNs() + o.timeout_s * 1000000000LL;
        if (deadline && NowNs() > deadline) break;
        usleep(1000);
    }
    if (r->lines < expected) r->lost = expected - r->lines;
}

// Follows the output file until `expected` good lines arrived or nothing
// moved for the timeout.
void Tail(const Options& o, long expected, TailResult* r, std::atomic<bool>* senders_done) {
    std::vector<long> next_seq(size_t(o.clients), 0);
    Current cur;
    int in = inotify_init1(IN_CLOEXEC);
    std::string dir = o.out.substr(0, o.out.rfind('/'));
    inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MODIFY);
    int fd = -1;
    std::string pending;
    char buf[1 << 16];
    long long last_progress = NowNs();
    off_t pos = 0;
    r->latencies.reserve(size_t(expected));
    for (;;) {
        // The last record is whole once its length is reached: no next line
        // will come to finish it.
        if (cur.open && r->lines + 1 >= expected && cur.length >= o.len) Finish(o, cur, next_seq, r);
        if (r->lines >= expected) break;
        if (fd < 0) fd = open(o.out.c_str(), O_RDONLY | O_CLOEXEC);
        bool progressed = false;
        if (fd >= 0) {
            for (;;) {
                ssize_t n = pread(fd, buf, sizeof buf, pos);
                if (n <= 0) break;
                pos += n;
                progressed = true;
                long long now = NowNs();
                pending.append(buf, size_t(n));
                size_t start = 0;
                for (;;) {
                    size_t nl = pending.find('\n', start);
                    if (nl == std::string::npos) break;
                    std::string line = pending.substr(start, nl - start);
                    start = nl + 1;
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    // A logger that wraps long texts continues them on lines
                    // indented by ten spaces.
                    if (line.size() > 10 && line.compare(0, 10, std::string(10, ' ')) == 0 &&
                        line[10] != ' ' && line[10] != 'c') {
                        if (cur.open) {
                            cur.length += line.size() - 10;
                            r->last_ns = now;
                        } else {
                            ++r->mangled;
                        }
                        continue;
                    }
                    Finish(o, cur, next_seq, r);
                    size_t b = line.find_first_not_of(' ');
                    int c = -1;
                    long s = -1;
                    long long t = 0;
                    if (b == std::string::npos ||
                        sscanf(line.c_str() + b, "c%d_s%ld_t%lld", &c, &s, &t) != 3 || c < 0 ||
                        c >= o.clients) {
                        if (!line.empty()) ++r->mangled;
                        continue;
                    }
                    cur = {true, c, s, line.size() - b};
                    r->latencies.push_back(now - t);
                    r->last_ns = now;
                }
                pending.erase(0, start);
            }
        }
        if (progressed) last_progress = NowNs();
        else if (NowNs() - last_progress > o.timeout_s * 1000000000LL && senders_done->load()) break;
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char ev[4096];
            (void)!read(in, ev, sizeof ev);
        }
    }
    Finish(o, cur, next_seq, r);
    for (size_t c = 0; c < next_seq.size(); ++c) {
        long share = expected / o.clients + (long(c) < expected % o.clients ? 1 : 0);
        if (next_seq[c] < share) r->lost += share - next_seq[c];
    }
    if (fd >= 0) close(fd);
    close(in);
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&](void) -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--socket") o.socket = val();
        else if (a == "--out") o.out = val();
        else if (a == "--clients") o.clients = atoi(val());
        else if (a == "--records") o.records = atol(val());
        else if (a == "--len") o.len = size_t(atol(val()));
        else if (a == "--rate") o.rate = atof(val());
        else if (a == "--timeout") o.timeout_s = atoi(val());
        else if (a == "--syslog") o.syslog = true;
        else if (a == "--discard") o.discard = true;
        else if (a == "--mixed") o.mixed = true;
        else return false;
    }
    return !o.socket.empty() && !o.out.empty() && o.clients > 0 && o.records > 0 && o.len >= 40 &&
           o.out.find('/') != std::string::npos;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        fprintf(stderr, "usage: perf_loadgen --socket PATH --out /abs/FILE --clients K --records N "
                        "[--len L>=40] [--rate R] [--syslog] [--discard] [--timeout S] [--mixed]\n");
        return 2;
    }
    std::vector<int> fds;
    for (int c = 0; c < o.clients; ++c) {
        int fd = Connect(o);
        if (fd < 0) return 1;
        fds.push_back(fd);
    }
    TailResult tail;
    std::atomic<bool> done{false};
    std::thread tailer(o.discard ? AwaitCount : Tail, std::cref(o), o.records, &tail, &done);
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int c = 0; c < o.clients; ++c) {
        long share = o.records / o.clients + (c < o.records % o.clients ? 1 : 0);
        senders.emplace_back(Client, std::cref(o), c, fds[size_t(c)], share, &failed);
    }
    for (auto& t : senders) t.join();
    done = true;
    tailer.join();
    for (int fd : fds) close(fd);

    double secs = (tail.last_ns - g_first_send.load()) / 1e9;
    std::sort(tail.latencies.begin(), tail.latencies.end());
    auto pct = [&](double p) -> double {
        if (tail.latencies.empty()) return 0;
        size_t i = std::min(tail.latencies.size() - 1, size_t(p * double(tail.latencies.size())));
        return tail.latencies[i] / 1000.0;
    };
    printf("records=%ld lines=%ld seconds=%.4f rate=%.0f lost=%ld dup=%ld mangled=%ld "
           "send_fail=%d p50_us=%.1f p99_us=%.1f\n",
           o.records, tail.lines, secs, secs > 0 ? tail.lines / secs : 0.0, tail.lost, tail.dup,
           tail.mangled, failed.load(), pct(0.50), pct(0.99));
    return tail.lines == o.records && !tail.lost && !tail.dup && !tail.mangled ? 0 : 1;
}
