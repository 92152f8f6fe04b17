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
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: perf_refrecv SOCKET OUTFILE [--mmsg N]\n");
        return 2;
    }
    unsigned mmsg = 1;
    if (argc >= 5 && strcmp(argv[3], "--mmsg") == 0) mmsg = unsigned(atoi(argv[4]));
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
