/*
 * The syslog input's sockets and its one thread.  Every socket is
 * non-blocking and waited on in one epoll set, with an eventfd to stop.
 * Each datagram socket has a receiving thread of its own, which only takes
 * datagrams from the kernel, in batches (recvmmsg), and packs them into
 * blocks that the input thread takes a queue at a time: receiving and
 * handing out run side by side, and the queue's bound (kMaxQueued) is where
 * a slow consumer makes the kernel drop (and count).  A stream's bytes go through its own
 * framer, which holds at most one message, so a connection costs at most
 * kMaxMessage and a few kilobytes whatever its sender does.  TLS streams
 * take their handshake step by step between the waits, like the pipes'
 * listener does.  The time rules (a handshake not finished, a message
 * begun and stopped) are looked at by a sweep at most a few times a
 * second, not on every wake: under a flood a wake comes every few
 * microseconds and the streams may be a thousand.
 */
#include "platform/net/syslog_input.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <mutex>
#include <condition_variable>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "platform/kernel/tcp_connect.h"
#include "platform/kernel/tcp_listener.h"
#include "platform/kernel/quiet_pipe.h"
#include "platform/kernel/tcp_peer.h"
#include "platform/kernel/tcp_plan.h"
#include "platform/kernel/tls_server.h"
#include "platform/net/syslog_parse.h"

namespace qelm::net {

using kernel::PeerAddr;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kBatch = 16;
constexpr size_t kBlockSize = 256 * 1024;     // datagrams packed for the input thread
constexpr size_t kMaxQueued = 32;             // blocks waiting for it, for every datagram socket together

// One datagram in a block: this head, the sender's address, the message.
struct PackedHead {
    uint32_t length;
    uint16_t addressLength;
    uint16_t listener;    // its socket's index in listeners
    uint8_t cut;
};
constexpr auto kSweepAtMost = std::chrono::milliseconds(1000); // the time rules' sweep, at the longest

bool HasControlByte(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

bool RegularFile(const std::string& path, std::string& why)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        why = path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = path + ": not a regular file";
        return false;
    }
    return true;
}

bool ParseQuery(std::string_view query, SyslogListenUrl& out, std::string& err)
{
    bool seen[4] = {};
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view opt = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        size_t eq = opt.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == opt.size()) {
            err = out.url + ": an option is NAME=VALUE";
            return false;
        }
        std::string_view name = opt.substr(0, eq);
        std::string value(opt.substr(eq + 1));
        const bool tls = out.transport == SyslogTransport::Tls;
        int which = name == "cert" && tls ? 0 : name == "key" && tls ? 1 : name == "ca" && tls ? 2
                  : name == "mode" && out.transport == SyslogTransport::Unix ? 3 : -1;
        if (which < 0) {
            err = out.url + ": no option " + std::string(name) + " here";
            return false;
        }
        if (seen[which]) {
            err = out.url + ": " + std::string(name) + " is given twice";
            return false;
        }
        seen[which] = true;
        if (which == 3) {
            char* end = nullptr;
            unsigned long m = strtoul(value.c_str(), &end, 8);
            if (*end != '\0' || m > 0777) {
                err = out.url + ": mode is an octal file mode such as 0600";
                return false;
            }
            out.mode = (unsigned)m;
            continue;
        }
        std::string why;
        if (!RegularFile(value, why)) {
            err = out.url + ": " + why;
            return false;
        }
        (which == 0 ? out.certFile : which == 1 ? out.keyFile : out.caFile) = value;
    }
    if (out.transport == SyslogTransport::Tls && (out.certFile.empty() || out.keyFile.empty())) {
        err = out.url + ": tls needs cert=FILE and key=FILE";
        return false;
    }
    return true;
}

std::string AddressText(const sockaddr* sa)
{
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &((const sockaddr_in*)sa)->sin_addr, buf, sizeof buf);
    } else if (sa->sa_family == AF_INET6) {
        const in6_addr& a = ((const sockaddr_in6*)sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, a.s6_addr + 12, buf, sizeof buf);
        else
            inet_ntop(AF_INET6, &a, buf, sizeof buf);
    }
    return buf;
}

using AddrList = std::vector<std::pair<sockaddr_storage, socklen_t>>;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() noexcept
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// The addresses an inet URL names; false with one line in err when they
// cannot be found, or lie beyond loopback with nobody saying who may send.
bool ListenAddresses(const SyslogListenUrl& u, bool allowGiven, AddrList& addrs, std::string& err)
{
    const bool stream = u.transport != SyslogTransport::Udp;
    bool beyond = false;
    if (u.host.empty()) {
        for (const char* h : {"127.0.0.1", "::1"}) {
            addrinfo hints = {}, *res = nullptr;
            hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
            hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
            if (getaddrinfo(h, u.port.c_str(), &hints, &res) == 0) {
                sockaddr_storage ss = {};
                memcpy(&ss, res->ai_addr, res->ai_addrlen);
                addrs.emplace_back(ss, res->ai_addrlen);
                freeaddrinfo(res);
            }
        }
    } else {
        addrinfo hints = {}, *res = nullptr;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
        int r = getaddrinfo(u.host == "*" ? nullptr : u.host.c_str(), u.port.c_str(), &hints, &res);
        if (r != 0) {
            err = u.url + ": " + gai_strerror(r);
            return false;
        }
        for (addrinfo* a = res; a; a = a->ai_next) {
            sockaddr_storage ss = {};
            memcpy(&ss, a->ai_addr, a->ai_addrlen);
            addrs.emplace_back(ss, a->ai_addrlen);
            PeerAddr p;
            if (kernel::PeerAddrOf(a->ai_addr, &p) && !kernel::PeerIsLoopback(p))
                beyond = true;
        }
        freeaddrinfo(res);
    }
    const bool certDecides = u.transport == SyslogTransport::Tls && !u.caFile.empty();
    if (beyond && !allowGiven && !certDecides) {
        err = u.url + ": listens beyond loopback, so QELM_ALLOW (or, for tls, ca=FILE) must say "
                      "who may send";
        return false;
    }
    return true;
}

} // namespace

bool ParseSyslogUrl(std::string_view url, SyslogListenUrl& out, std::string& err)
{
    out = SyslogListenUrl();
    out.url = std::string(url);
    if (HasControlByte(url)) {
        err = "--syslog: a URL holds a control character";
        return false;
    }
    std::string_view rest;
    if (url.rfind("unix:", 0) == 0) {
        out.transport = SyslogTransport::Unix;
        rest = url.substr(5);
    } else {
        static const struct {
            std::string_view prefix;
            SyslogTransport t;
        } kSchemes[] = {{"udp://", SyslogTransport::Udp},
                        {"tcp://", SyslogTransport::Tcp},
                        {"tls://", SyslogTransport::Tls}};
        bool known = false;
        for (const auto& s : kSchemes)
            if (url.rfind(s.prefix, 0) == 0) {
                out.transport = s.t;
                rest = url.substr(s.prefix.size());
                known = true;
            }
        if (!known) {
            err = out.url + ": not udp://, tcp://, tls:// or unix:";
            return false;
        }
    }
    size_t q = rest.find('?');
    std::string_view where = rest.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
    if (out.transport == SyslogTransport::Unix) {
        if (where.empty()) {
            err = out.url + ": unix: needs a path";
            return false;
        }
        out.path = std::string(where);
        return ParseQuery(query, out, err);
    }
    if (where.find('@') != std::string_view::npos || where.find('/') != std::string_view::npos) {
        err = out.url + ": a listening URL is ADDR:PORT, without a user or a path";
        return false;
    }
    if (!where.empty() && where.find_first_not_of("0123456789") == std::string_view::npos) {
        out.port = std::string(where); // a bare port: loopback
    } else {
        std::string text(where);
        if (!text.empty() && text[0] == ':')
            text.erase(0, 1), out.port = text;
        else {
            kernel::HostPort hp;
            const char* why = "";
            if (!kernel::SplitHostPort(text, &hp, &why) || hp.port.empty()) {
                err = out.url + (hp.badPort ? ": the port is a number from 0 to 65535"
                                            : ": expected ADDR:PORT ([ADDR]:PORT for IPv6)");
                return false;
            }
            out.host = hp.host;
            out.port = hp.port;
        }
    }
    char* end = nullptr;
    unsigned long p = strtoul(out.port.c_str(), &end, 10);
    if (out.port.empty() || *end != '\0' || p > 65535) {
        err = out.url + ": the port is a number from 0 to 65535";
        return false;
    }
    return ParseQuery(query, out, err);
}

bool SyslogCheckUrls(const std::vector<SyslogListenUrl>& urls,
                     const std::vector<kernel::AllowRange>& allow, std::string& err)
{
    AddrList addrs;
    for (const SyslogListenUrl& u : urls)
        if (u.transport != SyslogTransport::Unix && !ListenAddresses(u, !allow.empty(), addrs, err))
            return false;
    return true;
}

struct SyslogInput::Impl {
    struct Listener {
        size_t url;
        SyslogTransport transport;
        Fd fd;
        bool stream;                 // accepts connections
        bool certDecides;            // tls with a client CA and no allow-list
        bool clientCa;               // tls that asks every peer for a certificate
        kernel::TlsCtx tls;
        uint32_t drops = 0;          // the kernel's drop counter as last seen
        std::string unixPath;        // to remove at Stop
        ino_t unixIno = 0;
    };
    struct Stream {
        Fd fd;
        size_t url;
        SyslogTransport transport;
        std::string address;
        SyslogFramer framer{SyslogInput::kMaxMessage};
        kernel::TlsSsl ssl;
        bool shaken = false;
        bool spoke = false;          // a byte of a message came
        uint64_t cutSeen = 0;        // framer.cut() already counted
        Clock::time_point opened;
        Clock::time_point heard;     // the last bytes (opened until then)
    };

    std::vector<SyslogListenUrl> urls;
    std::vector<kernel::AllowRange> allow;
    std::vector<Listener> listeners;
    std::unordered_map<int, Stream> streams;
    std::unordered_map<std::string, size_t> perAddress; // open streams of each address
    SyslogInputLimits limits;
    Clock::time_point nextSweep;
    Deliver deliver;
    std::function<void()> idle;      // after each wake's messages; may be empty
    // The datagram sockets' receiving threads and what they hand over.
    std::vector<std::thread> receivers;
    std::mutex queueLock;
    std::condition_variable queueRoom;   // a receiver waits here while kMaxQueued are queued
    std::vector<std::vector<char>> queued, spare; // under queueLock
    bool stopping = false;               // under queueLock
    Fd queueReady;                       // an eventfd: blocks are queued
    Fd epoll, wake;
    std::thread thread;

    std::atomic<uint64_t> messages{0}, cut{0}, notAllowed{0}, otherUser{0}, overCap{0}, stalled{0},
        kernelDropped{0}, tlsFailed{0};

    bool Open(std::string& err);
    bool OpenInet(size_t i, std::string& err);
    bool OpenUnix(size_t i, std::string& err);
    bool Allowed(const Listener& l, const sockaddr* sa) const;
    bool LocalPeerLetIn(const Listener& l, int fd, const sockaddr* sa) const;
    void MakeRoom(const std::string* address);
    void Sweep(Clock::time_point now);
    void Run();
    void Receive(size_t index);
    bool Hand(std::vector<char>& block);
    void TakeQueued();
    void Accept(Listener& l);
    void ReadStream(Stream& s, bool& closeIt);
    void Emit(std::string_view m, SyslogTransport t, size_t url, std::string_view address, bool wasCut)
    {
        messages.fetch_add(1, std::memory_order_relaxed);
        deliver(m, SyslogOrigin{t, url, address, wasCut});
    }
    // A stream's message: the framer counts a cut before it hands the
    // message out, so a count that moved since the last one is this one's.
    void EmitFramed(Stream& s, std::string_view m)
    {
        const bool wasCut = s.framer.cut() != s.cutSeen;
        if (wasCut)
            cut.fetch_add(s.framer.cut() - s.cutSeen, std::memory_order_relaxed);
        s.cutSeen = s.framer.cut();
        Emit(m, s.transport, s.url, s.address, wasCut);
    }
    void Watch(int fd, uint32_t events)
    {
        epoll_event ev = {};
        ev.events = events;
        ev.data.fd = fd;
        epoll_ctl(epoll.fd, EPOLL_CTL_ADD, fd, &ev);
    }
    void Feed(Stream& s, std::string_view bytes)
    {
        if (bytes.empty())
            return;
        s.spoke = true;
        s.heard = Clock::now();
        s.framer.Feed(bytes, [&](std::string_view m) { EmitFramed(s, m); });
    }
    // The end of a stream: a last line without its LF is still a message.
    void CloseStream(int fd)
    {
        auto it = streams.find(fd);
        if (it == streams.end())
            return;
        Stream& s = it->second;
        s.framer.Finish([&](std::string_view m) { EmitFramed(s, m); });
        epoll_ctl(epoll.fd, EPOLL_CTL_DEL, fd, nullptr);
        auto a = perAddress.find(s.address);
        if (a != perAddress.end() && --a->second == 0)
            perAddress.erase(a);
        streams.erase(it);
    }
};

bool SyslogInput::Impl::Allowed(const Listener& l, const sockaddr* sa) const
{
    PeerAddr a;
    if (!kernel::PeerAddrOf(sa, &a))
        return false;
    if (!allow.empty())
        return kernel::AllowMatch(allow, a);
    return l.certDecides || kernel::PeerIsLoopback(a);
}

// A loopback peer is a process of this machine: let in when its socket is
// this user's, when the allow-list names loopback, or when every peer must
// show a certificate.  (Datagrams carry no socket to ask about.)
bool SyslogInput::Impl::LocalPeerLetIn(const Listener& l, int fd, const sockaddr* sa) const
{
    PeerAddr a;
    if (!kernel::PeerAddrOf(sa, &a) || !kernel::PeerIsLoopback(a) || l.clientCa)
        return true;
    if (!allow.empty() && kernel::AllowNamesLoopback(allow, a))
        return true;
    uid_t uid = 0;
    return kernel::TcpPeerUid(fd, &uid) && uid == geteuid();
}

// Closes one stream, of address when given, else of all: the oldest that
// has sent nothing, else the one quiet for longest.  A good sender speaks
// at once, so a flood of silent connections makes room among its own.
void SyslogInput::Impl::MakeRoom(const std::string* address)
{
    int victim = -1;
    const Stream* v = nullptr;
    for (const auto& [fd, s] : streams) {
        if (address && s.address != *address)
            continue;
        bool better = !v || (!s.spoke && v->spoke) ||
                      (s.spoke == v->spoke && (s.spoke ? s.heard < v->heard : s.opened < v->opened));
        if (better) {
            victim = fd;
            v = &s;
        }
    }
    if (victim >= 0) {
        overCap.fetch_add(1, std::memory_order_relaxed);
        CloseStream(victim);
    }
}

// The time rules, over every stream: a TLS handshake not finished in
// time, a message begun and then not a byte more.
void SyslogInput::Impl::Sweep(Clock::time_point now)
{
    std::vector<int> late, stuck;
    for (auto& [fd, s] : streams) {
        if (s.ssl && !s.shaken && now - s.opened > limits.handshake)
            late.push_back(fd);
        else if (s.framer.midFrame() && now - s.heard > limits.stalled)
            stuck.push_back(fd);
    }
    for (int fd : late) {
        tlsFailed.fetch_add(1, std::memory_order_relaxed);
        CloseStream(fd);
    }
    for (int fd : stuck) {
        stalled.fetch_add(1, std::memory_order_relaxed);
        CloseStream(fd);
    }
    auto every = std::min<Clock::duration>({kSweepAtMost, limits.handshake / 4, limits.stalled / 4});
    nextSweep = now + every;
}

bool SyslogInput::Impl::OpenInet(size_t i, std::string& err)
{
    const SyslogListenUrl& u = urls[i];
    const bool stream = u.transport != SyslogTransport::Udp;
    AddrList addrs;
    if (!ListenAddresses(u, !allow.empty(), addrs, err))
        return false;
    const bool certDecides = u.transport == SyslogTransport::Tls && !u.caFile.empty();
    kernel::TlsCtx tls;
    if (u.transport == SyslogTransport::Tls) {
        kernel::ListenPlan plan;
        plan.cert = u.certFile;
        plan.key = u.keyFile;
        plan.clientCa = u.caFile;
        std::string why;
        tls = kernel::TlsServerContext(plan, &why);
        if (!tls) {
            err = u.url + ": " + why;
            return false;
        }
    }
    size_t opened = 0;
    for (size_t k = 0; k < addrs.size(); k++) {
        const sockaddr* sa = (const sockaddr*)&addrs[k].first;
        Fd fd(socket(sa->sa_family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.fd < 0) {
            // ::1 on a machine without IPv6 is no reason to refuse the rest.
            if (u.host.empty() && sa->sa_family == AF_INET6)
                continue;
            err = u.url + ": " + strerror(errno);
            return false;
        }
        int one = 1;
        if (sa->sa_family == AF_INET6)
            setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (stream)
            setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        else {
            setsockopt(fd.fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
            int big = 4 << 20;
            setsockopt(fd.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        }
        // Port 0 asks the system for one: every address then shares the
        // first one's port.
        if (opened > 0 && u.port == "0") {
            int p = 0;
            for (const Listener& l : listeners)
                if (l.url == i) {
                    sockaddr_storage b = {};
                    socklen_t bl = sizeof b;
                    getsockname(l.fd.fd, (sockaddr*)&b, &bl);
                    p = b.ss_family == AF_INET ? ((sockaddr_in*)&b)->sin_port : ((sockaddr_in6*)&b)->sin6_port;
                    break;
                }
            if (sa->sa_family == AF_INET)
                ((sockaddr_in*)&addrs[k].first)->sin_port = (in_port_t)p;
            else
                ((sockaddr_in6*)&addrs[k].first)->sin6_port = (in_port_t)p;
        }
        if (bind(fd.fd, sa, addrs[k].second) != 0 || (stream && listen(fd.fd, 128) != 0)) {
            if (u.host.empty() && sa->sa_family == AF_INET6 && errno == EADDRNOTAVAIL)
                continue;
            err = u.url + ": cannot listen on " + kernel::ListenAddrText(sa) + ": " + strerror(errno);
            return false;
        }
        Listener l;
        l.url = i;
        l.transport = u.transport;
        l.fd = std::move(fd);
        l.stream = stream;
        l.certDecides = certDecides;
        l.clientCa = !u.caFile.empty();
        if (tls) {
            // Each address's listener has a context of its own, made from
            // the same files.
            kernel::ListenPlan plan;
            plan.cert = u.certFile;
            plan.key = u.keyFile;
            plan.clientCa = u.caFile;
            std::string why;
            l.tls = opened == 0 ? std::move(tls) : kernel::TlsServerContext(plan, &why);
            if (!l.tls) {
                err = u.url + ": " + why;
                return false;
            }
        }
        listeners.push_back(std::move(l));
        opened++;
    }
    if (opened == 0) {
        err = u.url + ": no address to listen on";
        return false;
    }
    return true;
}

bool SyslogInput::Impl::OpenUnix(size_t i, std::string& err)
{
    const SyslogListenUrl& u = urls[i];
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    if (u.path.size() >= sizeof sun.sun_path) {
        err = u.url + ": the path is too long for a socket";
        return false;
    }
    struct stat st;
    if (lstat(u.path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = u.url + ": " + u.path + " exists and is not a socket";
            return false;
        }
        // A socket left by a program that ended: nobody answers on it, so
        // the probe is refused.  A live socket of another type refuses it
        // by its type, and any other failure tells nothing: both stay.
        memcpy(sun.sun_path, u.path.c_str(), u.path.size() + 1);
        Fd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        int e = probe.fd < 0 ? errno : connect(probe.fd, (sockaddr*)&sun, sizeof sun) == 0 ? 0 : errno;
        if (e == 0 || e == EPROTOTYPE) {
            err = u.url + ": " + u.path + " is in use by another program";
            return false;
        }
        if (e != ECONNREFUSED) {
            err = u.url + ": " + u.path + ": " + strerror(e);
            return false;
        }
        unlink(u.path.c_str());
    }
    // Bound in a private directory beside it, given its mode there and only
    // then linked into place: nobody can send before the mode says who may.
    // A link, unlike a rename, refuses a name that is taken, so a file put
    // there since the look above stays as it is.
    std::string dir = u.path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash ? slash : 1);
    std::string tmpl = dir + "/.qelm-syslog-XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back('\0');
    if (!mkdtemp(t.data())) {
        err = u.url + ": " + dir + ": " + strerror(errno);
        return false;
    }
    std::string privateDir = t.data();
    std::string inner = privateDir + "/s";
    Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un in = {};
    in.sun_family = AF_UNIX;
    bool ok = fd.fd >= 0 && inner.size() < sizeof in.sun_path;
    if (ok) {
        memcpy(in.sun_path, inner.c_str(), inner.size() + 1);
        ok = bind(fd.fd, (sockaddr*)&in, sizeof in) == 0 && chmod(inner.c_str(), u.mode) == 0 &&
             link(inner.c_str(), u.path.c_str()) == 0;
    }
    int e = errno;
    unlink(inner.c_str());
    rmdir(privateDir.c_str());
    if (!ok) {
        err = u.url + ": " + strerror(e);
        return false;
    }
    int big = 4 << 20, one = 1;
    setsockopt(fd.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd.fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
    Listener l;
    l.url = i;
    l.transport = u.transport;
    l.fd = std::move(fd);
    l.stream = false;
    l.certDecides = false;
    l.clientCa = false;
    l.unixPath = u.path;
    if (lstat(u.path.c_str(), &st) == 0)
        l.unixIno = st.st_ino;
    listeners.push_back(std::move(l));
    return true;
}

bool SyslogInput::Impl::Open(std::string& err)
{
    for (size_t i = 0; i < urls.size(); i++) {
        bool ok = urls[i].transport == SyslogTransport::Unix ? OpenUnix(i, err) : OpenInet(i, err);
        if (!ok)
            return false;
    }
    epoll = Fd(epoll_create1(EPOLL_CLOEXEC));
    wake = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (epoll.fd < 0 || wake.fd < 0) {
        err = std::string("--syslog: ") + strerror(errno);
        return false;
    }
    queueReady = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (queueReady.fd < 0) {
        err = std::string("--syslog: ") + strerror(errno);
        return false;
    }
    Watch(wake.fd, EPOLLIN);
    Watch(queueReady.fd, EPOLLIN);
    for (const Listener& l : listeners)
        if (l.stream)
            Watch(l.fd.fd, EPOLLIN); // datagram sockets are their receivers'
    return true;
}

// A datagram socket's receiving thread, until the stop.
void SyslogInput::Impl::Receive(size_t index)
{
    Listener& l = listeners[index];
    std::vector<char> space((size_t)kBatch * (kMaxMessage + 1));
    std::vector<char> block;
    block.reserve(kBlockSize);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_storage from[kBatch];
    alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(uint32_t))];
    for (;;) {
        pollfd fds[2] = {{l.fd.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        for (;;) {
            for (unsigned k = 0; k < kBatch; k++) {
                iov[k] = {space.data() + k * (kMaxMessage + 1), kMaxMessage + 1};
                msgs[k] = {};
                msgs[k].msg_hdr.msg_iov = &iov[k];
                msgs[k].msg_hdr.msg_iovlen = 1;
                msgs[k].msg_hdr.msg_name = &from[k];
                msgs[k].msg_hdr.msg_namelen = sizeof from[k];
                msgs[k].msg_hdr.msg_control = control[k];
                msgs[k].msg_hdr.msg_controllen = sizeof control[k];
            }
            int n = recvmmsg(l.fd.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
            for (int k = 0; k < n; k++) {
                msghdr& h = msgs[k].msg_hdr;
                for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                        uint32_t drops;
                        memcpy(&drops, CMSG_DATA(c), sizeof drops);
                        kernelDropped.fetch_add((uint32_t)(drops - l.drops), std::memory_order_relaxed);
                        l.drops = drops;
                    }
                std::string address;
                if (l.transport != SyslogTransport::Unix) {
                    if (!Allowed(l, (const sockaddr*)&from[k])) {
                        notAllowed.fetch_add(1, std::memory_order_relaxed);
                        continue;
                    }
                    address = AddressText((const sockaddr*)&from[k]);
                }
                size_t len = msgs[k].msg_len;
                const bool wasCut = len > kMaxMessage || (h.msg_flags & MSG_TRUNC);
                if (wasCut) {
                    len = kMaxMessage;
                    cut.fetch_add(1, std::memory_order_relaxed);
                }
                std::string_view m(space.data() + k * (kMaxMessage + 1), len);
                // A datagram may end in a line end (or a NUL) of its sender's.
                while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == '\0'))
                    m.remove_suffix(1);
                if (m.empty())
                    continue;
                const size_t need = sizeof(PackedHead) + address.size() + m.size();
                if (!block.empty() && block.size() + need > kBlockSize && !Hand(block))
                    return;
                PackedHead head = {(uint32_t)m.size(), (uint16_t)address.size(), (uint16_t)index,
                                   (uint8_t)wasCut};
                const char* h8 = (const char*)&head;
                block.insert(block.end(), h8, h8 + sizeof head);
                block.insert(block.end(), address.begin(), address.end());
                block.insert(block.end(), m.begin(), m.end());
            }
            if (n < (int)kBatch)
                break; // the socket is empty: what came goes now
        }
        if (!block.empty() && !Hand(block))
            return;
    }
}

// A receiver's block to the input thread; false at the stop.  Waits while
// kMaxQueued blocks are queued: the kernel's buffer then takes the rest,
// and drops what it cannot.
bool SyslogInput::Impl::Hand(std::vector<char>& block)
{
    {
        std::unique_lock<std::mutex> hold(queueLock);
        queueRoom.wait(hold, [&] { return stopping || queued.size() < kMaxQueued; });
        if (stopping)
            return false;
        queued.push_back(std::move(block));
        if (!spare.empty()) {
            block = std::move(spare.back());
            spare.pop_back();
        } else {
            block = std::vector<char>();
            block.reserve(kBlockSize);
        }
        block.clear();
    }
    uint64_t one = 1;
    (void)!write(queueReady.fd, &one, sizeof one);
    return true;
}

// On the input thread: every queued datagram handed out, in order.
void SyslogInput::Impl::TakeQueued()
{
    uint64_t n;
    (void)!read(queueReady.fd, &n, sizeof n);
    std::vector<std::vector<char>> took;
    {
        std::lock_guard<std::mutex> hold(queueLock);
        took.swap(queued);
    }
    queueRoom.notify_all();
    for (std::vector<char>& b : took) {
        for (size_t at = 0; at < b.size();) {
            PackedHead head;
            memcpy(&head, b.data() + at, sizeof head);
            at += sizeof head;
            std::string_view address(b.data() + at, head.addressLength);
            at += head.addressLength;
            std::string_view m(b.data() + at, head.length);
            at += head.length;
            const Listener& l = listeners[head.listener];
            Emit(m, l.transport, l.url, address, head.cut != 0);
        }
    }
    std::lock_guard<std::mutex> hold(queueLock);
    for (std::vector<char>& b : took)
        if (spare.size() < kMaxQueued)
            spare.push_back(std::move(b));
}

void SyslogInput::Impl::Accept(Listener& l)
{
    for (;;) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        int fd = accept4(l.fd.fd, (sockaddr*)&ss, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        Fd owned(fd);
        if (!Allowed(l, (const sockaddr*)&ss)) {
            notAllowed.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (!LocalPeerLetIn(l, fd, (const sockaddr*)&ss)) {
            otherUser.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        Stream s;
        s.url = l.url;
        s.transport = l.transport;
        s.address = AddressText((const sockaddr*)&ss);
        s.opened = s.heard = Clock::now();
        auto same = perAddress.find(s.address);
        if (same != perAddress.end() && same->second >= limits.perAddress)
            MakeRoom(&s.address);
        else if (streams.size() >= SyslogInput::kMaxStreams)
            MakeRoom(nullptr);
        if (l.tls) {
            s.ssl = kernel::TlsServerSession(l.tls.get(), fd);
            if (!s.ssl) {
                tlsFailed.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
        }
        s.fd = std::move(owned);
        Watch(fd, EPOLLIN | EPOLLRDHUP);
        perAddress[s.address]++;
        streams.emplace(fd, std::move(s));
        // A TLS client speaks first; its hello may be here already.
        bool closeIt = false;
        ReadStream(streams.at(fd), closeIt);
        if (closeIt)
            CloseStream(fd);
    }
}

void SyslogInput::Impl::ReadStream(Stream& s, bool& closeIt)
{
    if (s.ssl && !s.shaken) {
        kernel::TlsStep step = kernel::TlsAcceptStep(s.ssl.get());
        if (step == kernel::TlsStep::Failed) {
            tlsFailed.fetch_add(1, std::memory_order_relaxed);
            closeIt = true;
            return;
        }
        epoll_event ev = {};
        ev.data.fd = s.fd.fd;
        ev.events = (step == kernel::TlsStep::WantWrite ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP;
        epoll_ctl(epoll.fd, EPOLL_CTL_MOD, s.fd.fd, &ev);
        if (step != kernel::TlsStep::Done)
            return;
        s.shaken = true;
    }
    constexpr size_t kTurn = 64 * 1024;
    if (s.ssl) {
        // The session may hold decrypted bytes past one turn's worth with
        // the socket already empty: no wake would come for them, so read
        // on until the session has none.
        std::vector<uint8_t> got;
        kernel::TlsStep step;
        do {
            got.clear();
            step = kernel::TlsReadSome(s.ssl.get(), got, kTurn);
            Feed(s, std::string_view((const char*)got.data(), got.size()));
        } while (step == kernel::TlsStep::Done && got.size() == kTurn);
        if (step == kernel::TlsStep::Failed)
            closeIt = true;
        return;
    }
    char buf[kTurn];
    ssize_t n = read(s.fd.fd, buf, sizeof buf);
    if (n > 0) {
        Feed(s, std::string_view(buf, (size_t)n));
        return;
    }
    // Only the end of the bytes ends a stream: a peer that wrote and closed
    // is read to the last byte first (the wait is level-triggered).
    if (n == 0 || (errno != EAGAIN && errno != EINTR))
        closeIt = true;
}

void SyslogInput::Impl::Run()
{
    epoll_event events[64];
    nextSweep = Clock::now();
    for (;;) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextSweep - Clock::now()).count();
        int n = epoll_wait(epoll.fd, events, 64, (int)std::max<long long>(0, wait));
        for (int k = 0; k < n; k++) {
            int fd = events[k].data.fd;
            if (fd == wake.fd) {
                while (!streams.empty())
                    CloseStream(streams.begin()->first);
                return;
            }
            if (fd == queueReady.fd) {
                TakeQueued();
                continue;
            }
            Listener* l = nullptr;
            for (Listener& c : listeners)
                if (c.fd.fd == fd)
                    l = &c;
            if (l) {
                Accept(*l);
                continue;
            }
            auto it = streams.find(fd);
            if (it == streams.end())
                continue;
            bool closeIt = false;
            ReadStream(it->second, closeIt);
            if (closeIt)
                CloseStream(fd);
        }
        const auto now = Clock::now();
        if (now >= nextSweep)
            Sweep(now); // before idle: a closed stream's last line goes with the rest
        if (idle)
            idle();
    }
}

SyslogInput::SyslogInput() = default;

SyslogInput::~SyslogInput()
{
    Stop();
}

bool SyslogInput::Start(const std::vector<SyslogListenUrl>& urls,
                        const std::vector<kernel::AllowRange>& allow, Deliver deliver,
                        std::string& err, std::function<void()> idle,
                        const SyslogInputLimits& limits)
{
    Stop();
    impl_ = std::make_unique<Impl>();
    impl_->urls = urls;
    impl_->allow = allow;
    impl_->deliver = std::move(deliver);
    impl_->idle = std::move(idle);
    impl_->limits = limits;
    if (!impl_->Open(err)) {
        impl_.reset();
        return false;
    }
    impl_->thread = std::thread([this] {
        // A TLS peer gone mid-handshake must fail a write, not end the process.
        kernel::SigpipeBlockThread();
        impl_->Run();
        if (impl_->idle)
            impl_->idle(); // what the last streams' ends made
    });
    for (size_t i = 0; i < impl_->listeners.size(); i++)
        if (!impl_->listeners[i].stream)
            impl_->receivers.emplace_back([this, i] { impl_->Receive(i); });
    return true;
}

void SyslogInput::Stop() noexcept
{
    if (!impl_)
        return;
    if (impl_->thread.joinable()) {
        uint64_t one = 1;
        (void)!write(impl_->wake.fd, &one, sizeof one);
        {
            std::lock_guard<std::mutex> hold(impl_->queueLock);
            impl_->stopping = true; // a receiver waiting for room ends too
        }
        impl_->queueRoom.notify_all();
        for (std::thread& r : impl_->receivers)
            r.join();
        impl_->thread.join();
    }
    for (const Impl::Listener& l : impl_->listeners) {
        struct stat st;
        // Only the socket this input made: not one a later program put there.
        if (!l.unixPath.empty() && lstat(l.unixPath.c_str(), &st) == 0 && st.st_ino == l.unixIno)
            unlink(l.unixPath.c_str());
    }
    impl_.reset();
}

int SyslogInput::Port(size_t i) const noexcept
{
    if (!impl_)
        return 0;
    for (const Impl::Listener& l : impl_->listeners)
        if (l.url == i && l.transport != SyslogTransport::Unix) {
            sockaddr_storage b = {};
            socklen_t bl = sizeof b;
            if (getsockname(l.fd.fd, (sockaddr*)&b, &bl) != 0)
                return 0;
            return ntohs(b.ss_family == AF_INET ? ((sockaddr_in*)&b)->sin_port
                                                : ((sockaddr_in6*)&b)->sin6_port);
        }
    return 0;
}

SyslogInputCounts SyslogInput::Counts() const noexcept
{
    SyslogInputCounts c;
    if (!impl_)
        return c;
    c.messages = impl_->messages.load(std::memory_order_relaxed);
    c.cut = impl_->cut.load(std::memory_order_relaxed);
    c.notAllowed = impl_->notAllowed.load(std::memory_order_relaxed);
    c.otherUser = impl_->otherUser.load(std::memory_order_relaxed);
    c.overCap = impl_->overCap.load(std::memory_order_relaxed);
    c.stalled = impl_->stalled.load(std::memory_order_relaxed);
    c.kernelDropped = impl_->kernelDropped.load(std::memory_order_relaxed);
    c.tlsFailed = impl_->tlsFailed.load(std::memory_order_relaxed);
    return c;
}

} // namespace qelm::net
