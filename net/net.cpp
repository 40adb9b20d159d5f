#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "net/connect_error.h"
#include "net/socket_util.h"
#include "net/stream.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "tovanta/net.h"
#include "tovanta/session.h"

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
    if (Stream *st = stream_of(fd)) return st->send_all(data, len, more);
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    const char *p = static_cast<const char *>(data);
    int sent = 0;
    while (sent < len) {
        ssize_t n = send(fd, p + sent, static_cast<size_t>(len - sent), flags);
        if (n <= 0) {
            TV_LOGD("send data fail: %d  / %d    errno: %d\n", static_cast<int>(n), len, errno);
            n = send(fd, p + sent, static_cast<size_t>(len - sent), flags);
            if (n <= 0) {
                TV_LOGD("send data fail: %d / %d    sock[%d]\n", static_cast<int>(n), len - sent, fd);
                break;
            }
        }
        sent += static_cast<int>(n);
    }
    if (sent >= len) return TOVANTA_OK;
    TV_LOGD("send data fail....\n");
    return TOVANTA_ERR_CONNECTION;
}

int resolve_all(const char *host, int port, ResolvedAddr *out, int max, int *gaiError) {
    *gaiError = 0;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = resolve(host, &hints, &res);
    if (rc != 0 || res == nullptr) {
        if (res) freeaddrinfo(res);
        *gaiError = rc != 0 ? rc : EAI_NONAME;
        return 0;
    }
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
    freeaddrinfo(res);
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
constexpr size_t kMaxNameLen = 127;
constexpr size_t kMaxDottedLen = 15;
constexpr int kMaxAddrs = 16;

void fill_addr(sockaddr_in *sa, const char *dotted, int port) {
    memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = dotted ? inet_addr(dotted) : htonl(INADDR_ANY);
    sa->sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
}

// Closes the three slots under the session's socket lock, so stop never shuts down a
// descriptor number that was already given back to the system.
void close_all(PUSH_SESSION_T *s) {
    pthread_mutex_lock(&s->sockLock);
    __CLOSE_SOCKET(&s->sockets.rtspSock);
    __CLOSE_SOCKET(&s->sockets.videoSock);
    __CLOSE_SOCKET(&s->sockets.audioSock);
    __CLOSE_SOCKET(&s->videoRtcpSock);
    __CLOSE_SOCKET(&s->audioRtcpSock);
    pthread_mutex_unlock(&s->sockLock);
}

// Binds fd to port on any local address of its family.
int bind_any(int fd, int family, int port) {
    if (family != AF_INET6) return socket_bind(fd, nullptr, port);
    if (port <= 0 || fd <= 0) return TOVANTA_ERR_INVALID;
    sockaddr_in6 sa;
    memset(&sa, 0, sizeof sa);
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return TOVANTA_ERR_BIND;
    return TOVANTA_OK;
}

void close_locked(PUSH_SESSION_T *s, int32_t *slot) {
    pthread_mutex_lock(&s->sockLock);
    __CLOSE_SOCKET(slot);
    pthread_mutex_unlock(&s->sockLock);
}

// One draw of a client port: an even number from 1024 to 65534, or 0 when the draw misses
// that range (it counts as a try).
int draw_even_port() {
    int candidate = rand() & 0xFFFF;
    if (candidate < 1024 || candidate == 65535) return 0;
    return (candidate & 1) != 0 ? candidate + 1 : candidate;
}

// Opens the UDP sockets of one stream: RTP on a random even port p, RTCP on p + 1. Returns
// p, or -1 when no such pair could be bound in kPortTries draws.
int open_udp_pair(PUSH_SESSION_T *s, int family, int32_t *rtpSlot, int32_t *rtcpSlot) {
    for (int i = 0; i < kPortTries; ++i) {
        const int candidate = draw_even_port();
        if (candidate == 0) continue;
        // A socket whose bind failed is still unbound and serves the next draw.
        if (load_slot(rtpSlot) <= 0) store_slot(rtpSlot, open_socket(SOCK_DGRAM, family));
        if (load_slot(rtcpSlot) <= 0) store_slot(rtcpSlot, open_socket(SOCK_DGRAM, family));
        if (bind_any(load_slot(rtpSlot), family, candidate) != TOVANTA_OK) continue;
        if (bind_any(load_slot(rtcpSlot), family, candidate + 1) == TOVANTA_OK) return candidate;
        // p is taken by this socket now; the next draw needs a fresh one.
        close_locked(s, rtpSlot);
    }
    return TOVANTA_ERR_INVALID;
}

}  // namespace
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
        addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        int rc = resolve(name, &hints, &res);
        _TRACE("HOSTNAME: %s\n", name);
        if (rc != 0 || res == nullptr) {
            if (res) freeaddrinfo(res);
            *gaiError = rc != 0 ? rc : EAI_NONAME;
            TV_LOGD("Cannot get ip address\n");
            TV_LOGD("Can't parse the domain name\n");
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
    return tv::guard("socket_bind", TOVANTA_ERR_INVALID, [&] {
        sockaddr_in sa;
        fill_addr(&sa, localAddr, port);
        if (port <= 0) return TOVANTA_ERR_INVALID;
        if (fd <= 0) return TOVANTA_ERR_INVALID;
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return TOVANTA_ERR_BIND;
        return TOVANTA_OK;
    });
}

int socket_rand_port(int32_t *slot) {
    return tv::guard("socket_rand_port", TOVANTA_ERR_INVALID, [&] {
        if (slot == nullptr) return TOVANTA_ERR_INVALID;
        for (int i = 0; i < kPortTries; ++i) {
            const int candidate = draw_even_port();
            if (candidate == 0) continue;
            if (socket_bind(load_slot(slot), nullptr, candidate) == TOVANTA_OK) return candidate;
        }
        return TOVANTA_ERR_INVALID;
    });
}

int initsock2ConnectServer(PUSH_SESSION_T *s) {
    return tv::guard("initsock2ConnectServer", TOVANTA_ERR_INVALID, [&] {
        if (s == nullptr) return TOVANTA_ERR_INVALID;
        close_all(s);

        // Names resolve to IPv6 and IPv4 addresses; each is tried in turn, the next one when a
        // connect fails.
        ResolvedAddr addrs[kMaxAddrs];
        int count = 0;
        int gaiError = 0;
        const size_t nameLen = strnlen(s->serverAddr, kMaxNameLen + 1);
        if (nameLen > 0 && nameLen <= kMaxNameLen) {
            count = resolve_all(s->serverAddr, s->port, addrs, kMaxAddrs, &gaiError);
            if (isalpha(static_cast<unsigned char>(s->serverAddr[0]))) _TRACE("HOSTNAME: %s\n", s->serverAddr);
        }
        if (count == 0) {
            TV_LOGD("Cannot get ip address\n");
            TV_LOGD("DNS failure. %s\n", s->serverAddr);
            s->connectError = gaiError != 0 ? connect_error(resolve_reason(gaiError), gaiError, gai_strerror(gaiError))
                                            : connect_error(TOVANTA_CONNECT_NO_SUCH_HOST, 0, "not a usable address");
            return TOVANTA_ERR_INVALID;
        }

        int connectedFamily = 0;
        char ip[INET6_ADDRSTRLEN] = {0};
        for (int i = 0; i < count && connectedFamily == 0; ++i) {
            if (s->pushThreadFlag.load() == THREAD_STOP) break;
            const int family = addrs[i].addr.ss_family;
            close_all(s);
            int fd = open_socket(SOCK_STREAM, family);
            store_slot(&s->sockets.rtspSock, fd);
            if (fd <= 0) {
                s->connectError = connect_error(TOVANTA_CONNECT_OTHER, errno, strerror(errno));
                continue;
            }

            timeval tv{kIoTimeoutSec, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            int sndbuf = kSendBufferBytes;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

            address_text(addrs[i], ip, sizeof ip);
            TV_LOGD("IP address: %s\n", ip);
            TV_LOGD("Connecting [%s:%d]\n", ip, s->port);
            if (connect(fd, reinterpret_cast<sockaddr *>(&addrs[i].addr), addrs[i].len) != 0) {
                const int err = errno;
                TV_LOGD("Connect server failed.[%s:%d]\n", ip, s->port);
                // EINPROGRESS here is the send time-out expiring, not a connect still under way.
                s->connectError = connect_error(connect_reason(err), err,
                                                err == EINPROGRESS ? "Connection timed out" : strerror(err));
                continue;
            }
            connectedFamily = family;
        }
        if (connectedFamily == 0) {
            close_all(s);
            return TOVANTA_ERR_INVALID;
        }
        // UDP packets go to the address this connection reached, also when the server was named.
        s->serverFamily = connectedFamily;
        memcpy(s->serverIp, ip, sizeof ip < sizeof s->serverIp ? sizeof ip : sizeof s->serverIp);
        s->serverIp[sizeof s->serverIp - 1] = '\0';
        memset(s->udpDestAddr, 0, sizeof s->udpDestAddr);
        if (connectedFamily == AF_INET) memcpy(s->udpDestAddr, ip, strnlen(ip, kMaxDottedLen));

        if (s->rtsp.transport != TRANSPORT_UDP) return TOVANTA_OK;

        int p = open_udp_pair(s, connectedFamily, &s->sockets.videoSock, &s->videoRtcpSock);
        if (p < 0) {
            s->connectError = connect_error(TOVANTA_CONNECT_OTHER, 0, "no free UDP port pair");
            close_all(s);
            return TOVANTA_ERR_INVALID;
        }
        s->sockets.videoClientPort[0] = p;
        s->sockets.videoClientPort[1] = p + 1;
        int q = open_udp_pair(s, connectedFamily, &s->sockets.audioSock, &s->audioRtcpSock);
        if (q < 0) {
            s->connectError = connect_error(TOVANTA_CONNECT_OTHER, 0, "no free UDP port pair");
            close_all(s);
            return TOVANTA_ERR_INVALID;
        }
        s->sockets.audioClientPort[0] = q;
        s->sockets.audioClientPort[1] = q + 1;
        return TOVANTA_OK;
    });
}

int Zarn_Socket_Send(int fd, const void *data, int len, int transport, const char *addr, int port) {
    return tv::guard("Zarn_Socket_Send", TOVANTA_ERR_INVALID, [&] {
        if (fd <= 0) return TOVANTA_ERR_INVALID;
        if (data == nullptr) return TOVANTA_ERR_ARG2;
        if (len <= 0) return TOVANTA_ERR_ARG3;

        if (transport == 0) {
            // A destination that is not a usable address or port is never sent to.
            if (addr == nullptr || port <= 0 || port > 65535) return TOVANTA_ERR_INVALID;
            if (strchr(addr, ':') != nullptr) {
                sockaddr_in6 dst6;
                memset(&dst6, 0, sizeof dst6);
                dst6.sin6_family = AF_INET6;
                dst6.sin6_port = htons(static_cast<uint16_t>(port));
                if (inet_pton(AF_INET6, addr, &dst6.sin6_addr) != 1) return TOVANTA_ERR_INVALID;
                sendto(fd, data, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr *>(&dst6), sizeof dst6);
                return TOVANTA_OK;
            }
            sockaddr_in dst;
            fill_addr(&dst, addr, port);
            if (dst.sin_addr.s_addr == INADDR_NONE) return TOVANTA_ERR_INVALID;
            sendto(fd, data, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst);
            return TOVANTA_OK;
        }

        return send_stream(fd, data, len, false);
    });
}

int Zarn_Socket_Recv(int fd, void *buf, int size) {
    return tv::guard("Zarn_Socket_Recv", TOVANTA_ERR_INVALID, [&] {
        if (fd <= 0) return TOVANTA_ERR_INVALID;
        if (buf == nullptr) return TOVANTA_ERR_ARG2;
        if (size <= 0) return TOVANTA_ERR_ARG3;
        if (Stream *st = stream_of(fd)) return st->receive(buf, size);
        return static_cast<int>(recv(fd, buf, static_cast<size_t>(size), 0));
    });
}

}  // extern "C"
