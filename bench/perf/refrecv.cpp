/*
 * The reference receiver: the least work any logger on this machine must do.
 * One thread, level-triggered epoll over SEQPACKET connections on the
 * logger's socket path; each record's text becomes a line with CR LF; the
 * lines of one epoll batch are gathered and written with one write.
 *
 *   perf_refrecv SOCKET OUTFILE [--mmsg N]
 *
 * With --mmsg N it reads up to N records per recvmmsg call instead of one per
 * recv, to show what batching the reads is worth.  Like the logger it sends
 * the byte 0x01 to each connection it accepts.  Ends on SIGTERM or SIGINT.
 *
 *   perf_refrecv SOCKET OUTFILE --discard THREADS --expect N
 *
 * The ceiling: THREADS threads, each with an epoll set of its own (a new
 * connection goes to the set with fewest), read 64 records per recvmmsg and
 * throw the bytes away; nothing is formatted or written.  Once N records
 * came in, one line "received=N last_ns=T" (T on CLOCK_MONOTONIC) goes to
 * OUTFILE for the load generator, which then has its end time.
 */
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

static volatile sig_atomic_t g_stop = 0;
static void OnSignal(int) { g_stop = 1; }

static void MakeParents(const std::string& path) {
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
}

// Appends the text of one record (behind name NUL and 4 identity bytes) as a line.
static void AppendLine(std::string& out, const char* rec, size_t n) {
    const char* name_end = static_cast<const char*>(memchr(rec, 0, n));
    if (!name_end || size_t(name_end - rec) + 5 > n) return;
    const char* text = name_end + 5;
    size_t left = n - size_t(text - rec);
    const char* text_end = static_cast<const char*>(memchr(text, 0, left));
    size_t len = text_end ? size_t(text_end - text) : left;
    out.append(text, len);
    out.append("\r\n", 2);
}

namespace discard {

constexpr unsigned kBatch = 64;
constexpr size_t kMax = 65536;
std::atomic<long> g_received{0};
std::atomic<bool> g_reported{false};

long long NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void Report(int out) {
    bool no = false;
    if (!g_reported.compare_exchange_strong(no, true)) return;
    char line[96];
    int n = snprintf(line, sizeof line, "received=%ld last_ns=%lld\n", g_received.load(), NowNs());
    (void)!write(out, line, size_t(n));
}

// One receiving thread: its own epoll set, every ready socket drained with
// recvmmsg, the records counted and dropped.
void Receive(int ep, int out, long expect) {
    std::vector<std::vector<char>> bufs(kBatch, std::vector<char>(kMax));
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    epoll_event events[256];
    while (!g_stop) {
        int n = epoll_wait(ep, events, 256, 200);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            for (int rounds = 0; rounds < 64; ++rounds) {
                for (unsigned k = 0; k < kBatch; ++k) {
                    iov[k] = {bufs[k].data(), kMax};
                    msgs[k] = {};
                    msgs[k].msg_hdr.msg_iov = &iov[k];
                    msgs[k].msg_hdr.msg_iovlen = 1;
                }
                int got = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
                bool eof = got == 0;
                int records = 0;
                for (int k = 0; k < got; ++k) {
                    if (msgs[k].msg_len == 0) eof = true;
                    else ++records;
                }
                if (records && g_received.fetch_add(records) + records >= expect) Report(out);
                if (eof) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                    close(fd);
                }
                if (got != int(kBatch) || eof) break;
            }
        }
    }
}

int Run(int ls, int out, unsigned threads, long expect) {
    std::vector<int> eps(threads);
    std::vector<int> held(threads, 0);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        eps[t] = epoll_create1(EPOLL_CLOEXEC);
        workers.emplace_back(Receive, eps[t], out, expect);
    }
    while (!g_stop) {
        pollfd p{ls, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        for (;;) {
            int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            char one = 1;
            (void)!send(c, &one, 1, MSG_NOSIGNAL);
            unsigned t = unsigned(std::min_element(held.begin(), held.end()) - held.begin());
            ++held[t];
            epoll_event cev{};
            cev.events = EPOLLIN;
            cev.data.fd = c;
            epoll_ctl(eps[t], EPOLL_CTL_ADD, c, &cev);
        }
    }
    for (auto& w : workers) w.join();
    return 0;
}

} // namespace discard

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: perf_refrecv SOCKET OUTFILE [--mmsg N | --discard THREADS --expect N]\n");
        return 2;
    }
    unsigned mmsg = 1;
    unsigned discard_threads = 0;
    long expect = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--mmsg") == 0) mmsg = unsigned(atoi(argv[i + 1]));
        else if (strcmp(argv[i], "--discard") == 0) discard_threads = unsigned(atoi(argv[i + 1]));
        else if (strcmp(argv[i], "--expect") == 0) expect = atol(argv[i + 1]);
    }
    if (mmsg < 1) mmsg = 1;
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    signal(SIGPIPE, SIG_IGN);

    std::string path = argv[1];
    MakeParents(path);
    unlink(path.c_str());
    int ls = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 512) != 0) {
        perror("perf_refrecv: bind");
        return 1;
    }
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        perror("perf_refrecv: open");
        return 1;
    }
    if (discard_threads > 0) {
        int rc = discard::Run(ls, out, discard_threads, expect);
        unlink(path.c_str());
        return rc;
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = ls;
    epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);

    const size_t kMax = 65536;
    std::vector<std::vector<char>> bufs(mmsg, std::vector<char>(kMax));
    std::vector<iovec> iov(mmsg);
    std::vector<mmsghdr> msgs(mmsg);
    std::string lines;
    lines.reserve(1 << 20);
    epoll_event events[256];
    while (!g_stop) {
        int n = epoll_wait(ep, events, 256, 200);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == ls) {
                for (;;) {
                    int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c < 0) break;
                    char one = 1;
                    (void)!send(c, &one, 1, MSG_NOSIGNAL);
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                }
                continue;
            }
            // Drain what this connection has, a bounded amount per batch.
            for (int rounds = 0; rounds < 64; ++rounds) {
                int got;
                if (mmsg == 1) {
                    ssize_t r = recv(fd, bufs[0].data(), kMax, 0);
                    if (r > 0) {
                        AppendLine(lines, bufs[0].data(), size_t(r));
                        continue;
                    }
                    got = r == 0 ? -2 : -1;
                } else {
                    for (unsigned k = 0; k < mmsg; ++k) {
                        iov[k] = {bufs[k].data(), kMax};
                        msgs[k] = {};
                        msgs[k].msg_hdr.msg_iov = &iov[k];
                        msgs[k].msg_hdr.msg_iovlen = 1;
                    }
                    got = recvmmsg(fd, msgs.data(), mmsg, MSG_DONTWAIT, nullptr);
                    if (got > 0) {
                        bool eof = false;
                        for (int k = 0; k < got; ++k) {
                            if (msgs[k].msg_len == 0) eof = true;
                            else AppendLine(lines, bufs[size_t(k)].data(), msgs[k].msg_len);
                        }
                        if (eof) got = -2;
                        else if (unsigned(got) == mmsg) continue;
                        else break;
                    } else {
                        got = got == 0 ? -2 : -1;
                    }
                }
                if (got == -2) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                    close(fd);
                }
                break;
            }
        }
        if (!lines.empty()) {
            size_t off = 0;
            while (off < lines.size()) {
                ssize_t w = write(out, lines.data() + off, lines.size() - off);
                if (w <= 0) break;
                off += size_t(w);
            }
            lines.clear();
        }
    }
    unlink(path.c_str());
    return 0;
}
