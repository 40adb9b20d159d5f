#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "net/connect_error.h"
#include "net/socket_util.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "tovanta/net.h"
#include "tovanta/codes.h"
#include "trace/trace.h"

namespace tv {
namespace net {

int open_socket(int type, int family) {
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd == 0) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
        close(fd);
        fd = moved;
    }
    return fd;
}

int send_stream(int fd, const void *data, int len, bool more) {
    // MSG_NOSIGNAL: a peer that went away must not end the process, whatever the
    // caller did with SIGPIPE.
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    if (data == nullptr) return TOVANTA_ERR_ARG2;
    if (len <= 0) return TOVANTA_ERR_ARG3;
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    const char *p = static_cast<const char *>(data);
    int sent = 0;
    while (sent < len) {
        ssize_t n = send(fd, p + sent, static_cast<size_t>(len - sent), flags);
        if (n <= 0) {
            TV_LOGW("send data fail: %d  / %d    errno: %d\n", static_cast<int>(n), len, errno);
            n = send(fd, p + sent, static_cast<size_t>(len - sent), flags);
            if (n <= 0) {
                TV_LOGW("send data fail: %d / %d    sock[%d]\n", static_cast<int>(n), len - sent, fd);
                break;
            }
        }
        sent += static_cast<int>(n);
    }
    if (sent >= len) return TOVANTA_OK;
    TV_LOGW("send data fail....\n");
    return TOVANTA_ERR_CONNECTION;
}

namespace {

// Stream addresses of name in family (AF_INET, or AF_UNSPEC for both); null, with the
// lookup's code in *gaiError, when there are none.
addrinfo *lookup(const char *name, int family, int *gaiError) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = resolve(name, &hints, &res);
    if (rc == 0 && res != nullptr) return res;
    if (res) freeaddrinfo(res);
    *gaiError = rc != 0 ? rc : EAI_NONAME;
    return nullptr;
}

}  // namespace

addrinfo stream_hints() {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    return hints;
}

int resolve_all(const char *host, int port, ResolvedAddr *out, int max, int *gaiError) {
    *gaiError = 0;
    addrinfo *res = lookup(host, AF_UNSPEC, gaiError);
    if (res == nullptr) return 0;
    return addresses_of(res, port, out, max, gaiError);
}

int addresses_of(addrinfo *res, int port, ResolvedAddr *out, int max, int *gaiError) {
    int n = 0;
    for (addrinfo *a = res; a != nullptr && n < max; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof out[n].addr) continue;
        memcpy(&out[n].addr, a->ai_addr, a->ai_addrlen);
        out[n].len = a->ai_addrlen;
        // The lookup runs without a service; the port goes in here.
        if (a->ai_family == AF_INET6)
            reinterpret_cast<sockaddr_in6 *>(&out[n].addr)->sin6_port = htons(static_cast<uint16_t>(port & 0xFFFF));
        else
            reinterpret_cast<sockaddr_in *>(&out[n].addr)->sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
        ++n;
    }
    if (res != nullptr) freeaddrinfo(res);
    if (n == 0) *gaiError = EAI_FAMILY;
    return n;
}

void address_text(const ResolvedAddr &a, char *out, size_t size) {
    const void *bin = a.addr.ss_family == AF_INET6
                          ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(&a.addr)->sin6_addr)
                          : static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(&a.addr)->sin_addr);
    if (inet_ntop(a.addr.ss_family, bin, out, static_cast<socklen_t>(size)) == nullptr && size > 0) out[0] = '\0';
}

namespace {

constexpr int kIoTimeoutSec = 4;
constexpr int kSendBufferBytes = 32768;
constexpr int kPortTries = 100;

void fill_addr(sockaddr_in *sa, const char *dotted, int port) {
    memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = dotted ? inet_addr(dotted) : htonl(INADDR_ANY);
    sa->sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
}

// Binds fd to port on any local address of its family.
int bind_any(int fd, int family, int port) {
    if (family != AF_INET6) return bind_ipv4(fd, nullptr, port);
    if (port <= 0 || fd <= 0) return TOVANTA_ERR_INVALID;
    sockaddr_in6 sa;
    memset(&sa, 0, sizeof sa);
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return TOVANTA_ERR_BIND;
    return TOVANTA_OK;
}

}  // namespace

void configure_stream_socket(int fd) {
    timeval tv{kIoTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int sndbuf = kSendBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
}

namespace {

uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// From the kernel's random source; where that is not to be had, a mix of the process id, the
// time and a counter. Each process, also a forked one, draws its own numbers, and no state is
// shared between threads but an atomic counter.
uint32_t system_draw() {
    uint32_t v = 0;
#ifdef SYS_getrandom
    if (syscall(SYS_getrandom, &v, sizeof v, GRND_NONBLOCK) == static_cast<long>(sizeof v)) return v;
#endif
    static std::atomic<uint64_t> counter{0};
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t x = (static_cast<uint64_t>(getpid()) << 40) ^ static_cast<uint64_t>(ts.tv_sec) * 1000000000ull ^
                       static_cast<uint64_t>(ts.tv_nsec) ^ counter.fetch_add(0x9E3779B97F4A7C15ull);
    return static_cast<uint32_t>(mix64(x));
}

std::atomic<PortDrawFn> g_portDraw{nullptr};

// Client port pairs: p even from 1024 to 65534, its RTCP port p + 1 beside it.
constexpr int kFirstPort = 1024;
constexpr int kPairs = (65534 - kFirstPort) / 2 + 1;

}  // namespace

void set_port_draw(PortDrawFn fn) { g_portDraw.store(fn); }

uint32_t port_draw() {
    const PortDrawFn fn = g_portDraw.load(std::memory_order_relaxed);
    return fn != nullptr ? fn() : system_draw();
}

// One draw of a client port: an even number from 1024 to 65534, or 0 when the draw misses
// that range (it counts as a try).
int draw_even_port() {
    int candidate = static_cast<int>(port_draw() & 0xFFFF);
    if (candidate < kFirstPort || candidate == 65535) return 0;
    return (candidate & 1) != 0 ? candidate + 1 : candidate;
}

namespace {

enum class PairTry { kBound, kTaken, kHopeless };

// Binds *rtp to p and *rtcp to p + 1, opening the sockets as needed. kHopeless when no port
// can be bound at all (no socket to be had, or a bind that fails for another reason than a
// port in use).
PairTry try_pair(int family, int p, int *rtp, int *rtcp) {
    // A socket whose bind failed is still unbound and serves the next port.
    if (*rtp <= 0) *rtp = open_socket(SOCK_DGRAM, family);
    if (*rtcp <= 0) *rtcp = open_socket(SOCK_DGRAM, family);
    if (*rtp <= 0 || *rtcp <= 0) return PairTry::kHopeless;
    if (bind_any(*rtp, family, p) != TOVANTA_OK) return errno == EADDRINUSE ? PairTry::kTaken : PairTry::kHopeless;
    if (bind_any(*rtcp, family, p + 1) == TOVANTA_OK) return PairTry::kBound;
    const int err = errno;
    // p is taken by this socket now; the next port needs a fresh one.
    close(*rtp);
    *rtp = -1;
    return err == EADDRINUSE ? PairTry::kTaken : PairTry::kHopeless;
}

}  // namespace

namespace {
int first_pair_port(int lo) { return lo + (lo & 1); }
}  // namespace

int udp_pairs_in(int lo, int hi) {
    if (lo < 1 || hi > 65535 || lo > hi) return 0;
    const int first = first_pair_port(lo);
    int last = hi - 1;
    last -= last & 1;
    return last >= first ? (last - first) / 2 + 1 : 0;
}

int open_udp_pair(int family, int *rtpFd, int *rtcpFd, int lo, int hi) {
    const int pairs = udp_pairs_in(lo, hi);
    if (pairs == 0) return TOVANTA_ERR_INVALID;
    const int first = first_pair_port(lo);
    const bool whole = first == kFirstPort && pairs == kPairs;
    int rtp = -1, rtcp = -1;
    PairTry t = PairTry::kTaken;
    int p = 0;
    for (int i = 0; i < kPortTries && t == PairTry::kTaken; ++i) {
        p = whole ? draw_even_port() : first + 2 * static_cast<int>(port_draw() % static_cast<uint32_t>(pairs));
        if (p != 0) t = try_pair(family, p, &rtp, &rtcp);
    }
    // Random draws can miss the few pairs left on a busy host: then every pair is looked at
    // once, from a random one on, so a free pair is found whenever there is one.
    if (t == PairTry::kTaken) {
        const int start = static_cast<int>(port_draw() % static_cast<uint32_t>(pairs));
        for (int i = 0; i < pairs && t == PairTry::kTaken; ++i) {
            p = first + 2 * ((start + i) % pairs);
            t = try_pair(family, p, &rtp, &rtcp);
        }
    }
    if (t == PairTry::kBound) {
        *rtpFd = rtp;
        *rtcpFd = rtcp;
        return p;
    }
    if (rtp > 0) close(rtp);
    if (rtcp > 0) close(rtcp);
    return TOVANTA_ERR_INVALID;
}

bool datagram_address(const char *addr, int port, sockaddr_storage *out, socklen_t *len) {
    if (addr == nullptr || port <= 0 || port > 65535) return false;
    memset(out, 0, sizeof *out);
    if (strchr(addr, ':') != nullptr) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(out);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, addr, &a6->sin6_addr) != 1) return false;
        *len = sizeof *a6;
        return true;
    }
    auto *a4 = reinterpret_cast<sockaddr_in *>(out);
    fill_addr(a4, addr, port);
    if (a4->sin_addr.s_addr == INADDR_NONE) return false;
    *len = sizeof *a4;
    return true;
}

}  // namespace net
}  // namespace tv

using namespace tv::net;

extern "C" {

int ConvertDomain2IP(const char *addr, char *out16) {
    return tv::guard("ConvertDomain2IP", TOVANTA_ERR_INVALID, [&] {
        int gaiError = 0;
        return tv::net::resolve_ipv4(addr, out16, &gaiError);
    });
}

}  // extern "C"

namespace tv {
namespace net {

int bind_ipv4(int fd, const char *localAddr, int port) {
    sockaddr_in sa;
    fill_addr(&sa, localAddr, port);
    if (port <= 0) return TOVANTA_ERR_INVALID;
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return TOVANTA_ERR_BIND;
    return TOVANTA_OK;
}

int bind_random_port(const int32_t *slot) {
    if (slot == nullptr) return TOVANTA_ERR_INVALID;
    for (int i = 0; i < kPortTries; ++i) {
        const int candidate = draw_even_port();
        if (candidate == 0) continue;
        if (bind_ipv4(load_slot(slot), nullptr, candidate) == TOVANTA_OK) return candidate;
    }
    return TOVANTA_ERR_INVALID;
}

int socket_send(int fd, const void *data, int len, int transport, const char *addr, int port) {
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    if (data == nullptr) return TOVANTA_ERR_ARG2;
    if (len <= 0) return TOVANTA_ERR_ARG3;
    if (transport == kSendDatagram) {
        // A destination that is not a usable address or port is never sent to.
        sockaddr_storage dst;
        socklen_t dstLen = 0;
        if (!datagram_address(addr, port, &dst, &dstLen)) return TOVANTA_ERR_INVALID;
        sendto(fd, data, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr *>(&dst), dstLen);
        return TOVANTA_OK;
    }
    return send_stream(fd, data, len, false);
}

int socket_recv(int fd, void *buf, int size) {
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    if (buf == nullptr) return TOVANTA_ERR_ARG2;
    if (size <= 0) return TOVANTA_ERR_ARG3;
    return static_cast<int>(recv(fd, buf, static_cast<size_t>(size), 0));
}

int resolve_ipv4(const char *addr, char *out16, int *gaiError) {
    *gaiError = 0;
    if (addr == nullptr) return TOVANTA_ERR_INVALID;
    size_t len = strnlen(addr, kMaxNameLen + 1);
    if (len <= 3 || len > kMaxNameLen) return TOVANTA_ERR_INVALID;
    char name[kMaxNameLen + 1];
    memcpy(name, addr, len + 1);

    char result[INET_ADDRSTRLEN] = {0};
    if (isalpha(static_cast<unsigned char>(name[0]))) {
        // getaddrinfo instead of gethostbyname: several sessions may resolve at once.
        addrinfo *res = lookup(name, AF_INET, gaiError);
        trace_line("HOSTNAME: %s\n", name);
        if (res == nullptr) {
            TV_LOGW("Cannot get ip address\n");
            TV_LOGW("Can't parse the domain name\n");
            return TOVANTA_ERR_INVALID;
        }
        const auto *sin = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
        inet_ntop(AF_INET, &sin->sin_addr, result, sizeof result);
        freeaddrinfo(res);
    } else {
        // Taken as dotted IPv4 text; it must fit the 16-byte result.
        if (len > kMaxDottedLen) return TOVANTA_ERR_INVALID;
        memcpy(result, name, len + 1);
    }
    if (out16 != nullptr) memcpy(out16, result, strlen(result) + 1);
    TV_LOGD("IP address: %s\n", result);
    return TOVANTA_OK;
}

}  // namespace net
}  // namespace tv

extern "C" {

int socket_bind(int fd, const char *localAddr, int port) {
    return tv::guard("socket_bind", TOVANTA_ERR_INVALID, [&] { return tv::net::bind_ipv4(fd, localAddr, port); });
}

int socket_rand_port(int32_t *slot) {
    return tv::guard("socket_rand_port", TOVANTA_ERR_INVALID, [&] { return tv::net::bind_random_port(slot); });
}

int Zarn_Socket_Send(int fd, const void *data, int len, int transport, const char *addr, int port) {
    return tv::guard("Zarn_Socket_Send", TOVANTA_ERR_INVALID,
                     [&] { return tv::net::socket_send(fd, data, len, transport, addr, port); });
}

int Zarn_Socket_Recv(int fd, void *buf, int size) {
    return tv::guard("Zarn_Socket_Recv", TOVANTA_ERR_INVALID, [&] { return tv::net::socket_recv(fd, buf, size); });
}

}  // extern "C"
