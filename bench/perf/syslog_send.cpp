/*
 * The syslog intake benchmark's sender (syslog_in.py): numbered RFC 5424
 * messages of a fixed length to a loopback port, as fast as the receiver
 * takes them, from several sender threads at once.
 *
 *   perf_syslog_send tcp|udp PORT COUNT SENDERS [LENGTH]
 *
 * Message i reads "<13>1 2027-01-03T00:00:00.000000Z bench app 4242 - -
 * n%08d " and is padded with 'x' to LENGTH bytes (default 100).  Sender k
 * of K sends messages k, k+K, k+2K... : over TCP down one connection of its
 * own, LF-framed, in writes of about 64 KiB; over UDP one datagram a
 * message, 64 at a time with sendmmsg.  A Python loop that sends one
 * datagram a call is slower than the receivers it measures.  Exits 0 when
 * every message was handed to the kernel.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned kDatagramBatch = 64;
constexpr size_t kStreamChunk = 64 * 1024;

std::string Message(unsigned long i, size_t length)
{
    static const char head[] = "<13>1 2027-01-03T00:00:00.000000Z bench app 4242 - - ";
    char num[32];
    snprintf(num, sizeof num, "n%08lu ", i);
    std::string m = std::string(head) + num;
    if (m.size() < length)
        m.append(length - m.size(), 'x');
    return m;
}

bool SendAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// A socket of type connected to to; -1 (said on stderr) when it cannot be.
int Connected(int type, const sockaddr_in& to)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, (const sockaddr*)&to, sizeof to) == 0)
        return fd;
    perror("perf_syslog_send: connect");
    if (fd >= 0)
        close(fd);
    return -1;
}

bool SendStream(const sockaddr_in& to, unsigned long first, unsigned long count, unsigned long step,
                size_t length)
{
    int fd = Connected(SOCK_STREAM, to);
    if (fd < 0)
        return false;
    std::string chunk;
    bool ok = true;
    for (unsigned long i = first; i < count && ok; i += step) {
        chunk += Message(i, length);
        chunk += '\n';
        if (chunk.size() >= kStreamChunk) {
            ok = SendAll(fd, chunk.data(), chunk.size());
            chunk.clear();
        }
    }
    ok = ok && SendAll(fd, chunk.data(), chunk.size());
    close(fd);
    return ok;
}

bool SendDatagrams(const sockaddr_in& to, unsigned long first, unsigned long count, unsigned long step,
                   size_t length)
{
    int fd = Connected(SOCK_DGRAM, to);
    if (fd < 0)
        return false;
    std::vector<std::string> texts(kDatagramBatch);
    mmsghdr msgs[kDatagramBatch];
    iovec iov[kDatagramBatch];
    unsigned long i = first;
    while (i < count) {
        unsigned n = 0;
        for (; n < kDatagramBatch && i < count; n++, i += step) {
            texts[n] = Message(i, length);
            iov[n] = {texts[n].data(), texts[n].size()};
            msgs[n] = {};
            msgs[n].msg_hdr.msg_iov = &iov[n];
            msgs[n].msg_hdr.msg_iovlen = 1;
        }
        for (unsigned sent = 0; sent < n;) {
            int r = sendmmsg(fd, msgs + sent, n - sent, 0);
            if (r < 0 && (errno == EINTR || errno == ENOBUFS))
                continue; // a full queue: sent again
            if (r < 0) {
                perror("perf_syslog_send: sendmmsg");
                close(fd);
                return false;
            }
            sent += (unsigned)r;
        }
    }
    close(fd);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || (strcmp(argv[1], "tcp") != 0 && strcmp(argv[1], "udp") != 0)) {
        fprintf(stderr, "usage: perf_syslog_send tcp|udp PORT COUNT SENDERS [LENGTH]\n");
        return 2;
    }
    const bool tcp = strcmp(argv[1], "tcp") == 0;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)atoi(argv[2]));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned long count = strtoul(argv[3], nullptr, 10);
    unsigned long senders = strtoul(argv[4], nullptr, 10);
    const size_t length = argc > 5 ? strtoul(argv[5], nullptr, 10) : 100;
    if (senders == 0)
        senders = 1;
    std::vector<std::thread> threads;
    std::vector<char> ok(senders, 0);
    for (unsigned long k = 0; k < senders; k++)
        threads.emplace_back([&, k] {
            ok[k] = tcp ? SendStream(to, k, count, senders, length) : SendDatagrams(to, k, count, senders, length);
        });
    for (std::thread& t : threads)
        t.join();
    for (char o : ok)
        if (!o)
            return 1;
    return 0;
}
