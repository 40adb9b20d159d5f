// Network layer on loopback: resolving, binding, connecting and the TCP send rule.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/connect_error.h"
#include "net/socket_util.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "session/connection.h"
#include "session/session_state.h"
#include "tovanta/session.h"
#include "tovanta/net.h"

namespace {

// A listening TCP socket on 127.0.0.1 with an OS-chosen port.
struct Listener {
    // The constructor overwrites both defaults in order, because the port can only be read from
    // the socket once fd exists.
    int fd = -1;
    int port = 0;
    Listener() {
        fd = tvtest::loopback_listener(8);
        port = tvtest::local_port(fd);
    }
    ~Listener() { close(fd); }
};

// A port on which nothing listens (bound, then released).
int closed_port() {
    // The port value is copied into the result before the destructor of l closes the socket, so
    // nothing listens there once the caller has the number. The number is not reserved afterwards,
    // so use it soon.
    Listener l;
    return l.port;
}

// calloc zeroes the whole session and runs no constructor, so every socket slot starts at 0 and
// not at -1. Tests below read 0 as "never opened" and -1 as "closed". The mutex needs its own
// initialisation, and free_session is the matching end.
tv::Session *new_session(const char *addr, int port, uint32_t transport) {
    auto *s = static_cast<tv::Session *>(calloc(1, sizeof(tv::Session)));
    pthread_mutex_init(&s->sockLock, nullptr);
    snprintf(s->serverAddr, sizeof s->serverAddr, "%s", addr);
    s->port = port;
    s->rtsp.transport = transport;
    return s;
}

// Takes apart what new_session made. The memory goes last because each earlier step still reads s,
// and the mutex is destroyed only after the sockets and the connection are done with. It must be
// free and not delete, to match calloc.
void free_session(tv::Session *s) {
    __CLOSE_SOCKET(&s->sockets.rtspSock);
    __CLOSE_SOCKET(&s->sockets.videoSock);
    __CLOSE_SOCKET(&s->sockets.audioSock);
    __CLOSE_SOCKET(&s->videoRtcpSock);
    __CLOSE_SOCKET(&s->audioRtcpSock);
    tv::conn_release(s);
    pthread_mutex_destroy(&s->sockLock);
    free(s);
}

// Counts directory entries, which include ".", ".." and the descriptor opendir itself uses, so the
// number means something only when compared with another call's. It is 0 if the directory cannot
// be opened.
int open_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Asks the kernel which port the socket really has, in host byte order. For IPv4 sockets only,
// since the buffer is a sockaddr_in.
int bound_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

}  // namespace

TEST(NetResolve, Cases) {
    struct Case {
        const char *text;
        int result;
        const char *ip;
    } cases[] = {
        {"abc", -1, nullptr},           // three characters: refused without a lookup
        {"localhost", 0, "127.0.0.1"},  // looked up
        {"127.0.0.1", 0, "127.0.0.1"},  // digit first: used unchanged
        {"1.2.3.4x", 0, "1.2.3.4x"},    // not converted, only passed on
        {"1234567890123456", -1, nullptr},  // digit first and longer than 15: refused
        {"no-such-host.invalid", -1, nullptr},
    };
    for (const auto &c : cases) {
        tvtest::LogCapture log;
        // 16 bytes hold the longest dotted address, 15 characters, and its terminator. The
        // starting text is a marker: if it is still there after a refusal, the call left the
        // buffer alone.
        char out[16] = "untouched";
        EXPECT_EQ(ConvertDomain2IP(c.text, out), c.result) << c.text;
        if (c.ip) {
            EXPECT_STREQ(out, c.ip) << c.text;
            EXPECT_TRUE(log.contains(std::string("IP address: ") + c.ip + "\n")) << c.text;
        } else {
            EXPECT_STREQ(out, "untouched") << c.text;
        }
        // Only "abc" gets here. Its refusal must be silent, unlike a failed lookup, which logs.
        if (strlen(c.text) <= 3) {
            EXPECT_TRUE(log.lines().empty());
        }
    }
    EXPECT_EQ(ConvertDomain2IP(nullptr, nullptr), -1);
    EXPECT_EQ(ConvertDomain2IP("127.0.0.1", nullptr), 0);  // no output buffer is fine
}

TEST(NetResolve, FailedLookupLogsBothLines) {
    tvtest::LogCapture log;
    EXPECT_EQ(ConvertDomain2IP("no-such-host.invalid", nullptr), -1);
    auto m = log.messages();
    // ASSERT and not EXPECT, because the lines below index m and would read past its end if a
    // message were absent.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], "Cannot get ip address\n");
    EXPECT_EQ(m[1], "Can't parse the domain name\n");
}

TEST(NetBind, ArgumentOrder) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(socket_bind(fd, nullptr, 0), -1);   // port tested first
    // Descriptor 0 counts as no socket here, although the system itself could hand it out.
    EXPECT_EQ(socket_bind(0, nullptr, 40000), -1);
    EXPECT_EQ(socket_bind(-1, nullptr, 0), -1);
    // A plain bind would take port 0 as "choose one for me"; socket_bind refuses it as a bad
    // argument.
    EXPECT_EQ(socket_bind(fd, "127.0.0.1", 0), -1);
    // A port taken by another socket: bind fails with -2.
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    int taken = -1;
    // Tries 42000 to 42099, so a port already in use on the machine does not fail the test. The
    // condition on taken ends the loop at the first success.
    for (int p = 42000; p < 42100 && taken < 0; ++p)
        if (socket_bind(other, "127.0.0.1", p) == 0) taken = p;
    ASSERT_GT(taken, 0);
    // fd is still unbound because the four calls above were refused, so the failure can only come
    // from the port. -2 tells a failed bind from the -1 of bad arguments.
    EXPECT_EQ(socket_bind(fd, "127.0.0.1", taken), -2);
    close(other);
    close(fd);
}

TEST(NetBind, RandomEvenPorts) {
    for (int i = 0; i < 20; ++i) {
        // The slot goes in by address and is read again afterwards, so the checks below apply to
        // whatever descriptor it then holds.
        int32_t slot = socket(AF_INET, SOCK_DGRAM, 0);
        int p = socket_rand_port(&slot);
        ASSERT_GT(p, 0);
        EXPECT_EQ(p % 2, 0);
        EXPECT_GE(p, 1024);
        // 65534 is the highest even port, which leaves 65535 for an odd partner.
        EXPECT_LE(p, 65534);
        EXPECT_EQ(bound_port(slot), p);
        close(slot);
    }
    int32_t closed = -1;
    EXPECT_EQ(socket_rand_port(&closed), -1);
    int32_t zero = 0;
    EXPECT_EQ(socket_rand_port(&zero), -1);
    EXPECT_EQ(socket_rand_port(nullptr), -1);
}

TEST(NetConnect, RefusedClosesAllSlots) {
    int port = closed_port();
    tv::Session *s = new_session("127.0.0.1", port, TRANSPORT_UDP);
    tvtest::LogCapture log;
    EXPECT_EQ(initsock2ConnectServer(s), -1);
    // -1 shows that this slot was opened and closed again, while the two below keep the 0 from
    // calloc.
    EXPECT_EQ(s->sockets.rtspSock, -1);
    EXPECT_EQ(s->sockets.videoSock, 0);  // never opened
    EXPECT_EQ(s->sockets.audioSock, 0);
    std::string where = "[127.0.0.1:" + std::to_string(port) + "]\n";
    EXPECT_TRUE(log.contains("Connecting " + where));
    EXPECT_TRUE(log.contains("Connect server failed." + where));
    EXPECT_EQ(initsock2ConnectServer(nullptr), -1);
    free_session(s);
}

TEST(NetConnect, DnsFailureKeepsNoStrayDescriptor) {
    // A three-character name is refused without a lookup, so the test does not depend on a DNS
    // server.
    tv::Session *s = new_session("abc", 554, TRANSPORT_TCP);
    tvtest::LogCapture log;
    EXPECT_EQ(initsock2ConnectServer(s), -1);
    EXPECT_TRUE(log.contains("DNS failure. abc\n"));
    // The name is resolved before any socket is made: nothing is left open.
    EXPECT_LE(s->sockets.rtspSock, 0);
    // Counted after the first failure, so that anything opened once and kept is already included.
    // The second failure must then leave the count exactly as it was.
    int before = open_fds();
    EXPECT_EQ(initsock2ConnectServer(s), -1);
    EXPECT_EQ(open_fds(), before);
    free_session(s);
}

TEST(NetConnect, TcpLeavesUdpSlotsAlone) {
    // Nobody calls accept: the kernel completes the handshake for a listening socket, which is
    // enough for connect to succeed.
    Listener l;
    tv::Session *s = new_session("localhost", l.port, TRANSPORT_TCP);
    // A marker value. Over TCP no UDP ports are chosen, so the 7 must survive the connect.
    s->sockets.videoClientPort[0] = 7;
    ASSERT_EQ(initsock2ConnectServer(s), 0);
    EXPECT_GT(s->sockets.rtspSock, 0);
    EXPECT_EQ(s->sockets.videoSock, 0);
    EXPECT_EQ(s->sockets.audioSock, 0);
    EXPECT_EQ(s->sockets.videoClientPort[0], 7);
    EXPECT_STREQ(s->udpDestAddr, "127.0.0.1");
    free_session(s);
}

// A resolver seam: the name gives ::1 and 127.0.0.1, in the order of the test's choosing.
std::vector<std::string> g_order;

// Chains the numeric lookups of the addresses in g_order; freeaddrinfo frees the chain.
int two_family_resolver(const char *, const addrinfo *hints, addrinfo **res) {
    *res = nullptr;
    // tail points at the place where the next result belongs: first *res, later the ai_next of the
    // last entry. Appending this way keeps the order of g_order.
    addrinfo **tail = res;
    for (const std::string &ip : g_order) {
        // The caller's hints are kept, apart from the flag that makes getaddrinfo parse the text
        // as an address and never look it up. An address that does not suit the hints is skipped
        // below.
        addrinfo h = *hints;
        h.ai_flags |= AI_NUMERICHOST;
        addrinfo *one = nullptr;
        if (getaddrinfo(ip.c_str(), nullptr, &h, &one) != 0) continue;
        *tail = one;
        while (*tail != nullptr) tail = &(*tail)->ai_next;
    }
    return *res != nullptr ? 0 : EAI_NONAME;
}

// Listens on ::1 only, at the given port (0: any).
struct Listener6 {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    int port = 0;
    explicit Listener6(int want = 0) {
        int one = 1;
        // Without this an IPv6 socket may also cover IPv4 on some set-ups; here the port must stay
        // an IPv6 one.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        sa.sin6_port = htons(static_cast<uint16_t>(want));
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) listen(fd, 8);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin6_port);
    }
    ~Listener6() { close(fd); }
};

// Works for both families, since sockaddr_storage is large enough for either address.
int family_of(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    return ss.ss_family;
}

// The connect of a shared loop: each step waits for the readiness it names, bounded.
int open_in_steps(tv::Session *s) {
    tv::Connection c(s);
    tv::net::Connected out{};
    tv::net::Want w = c.start_open(&out);
    // At most 50 rounds of up to one second each. A poll that times out is not treated as an
    // error: the next step is simply run and says again what it needs.
    for (int i = 0; i < 50 && (w == tv::net::Want::kRead || w == tv::net::Want::kWrite); ++i) {
        // The descriptor is asked for in each round, because a connect that moves on to the next
        // address may be waiting on a different socket.
        pollfd p{tv::conn_of(s).connect_wait_fd(), static_cast<short>(w == tv::net::Want::kRead ? POLLIN : POLLOUT), 0};
        poll(&p, 1, 1000);
        w = c.open_step(&out);
    }
    // Failure and running out of rounds both end as -1, the result initsock2ConnectServer gives,
    // so the test can treat both paths alike.
    return w == tv::net::Want::kDone ? 0 : -1;
}

TEST(NetConnect, NameWithIpv6AndIpv4AddressesConnectsToTheOneThatListens) {
    struct Case {
        const char *name;
        std::vector<std::string> order;
        bool listen6;  // else only 127.0.0.1 listens
        int family;
        const char *ip;
    };
    const Case cases[] = {
        {"v6 refused, then v4", {"::1", "127.0.0.1"}, false, AF_INET, "127.0.0.1"},
        {"v6 first and listening", {"::1", "127.0.0.1"}, true, AF_INET6, "::1"},
        {"v4 refused, then v6", {"127.0.0.1", "::1"}, true, AF_INET6, "::1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Listener l4;
        // With -1 the cast in Listener6 gives 65535, so this socket sits away from l4.port and a
        // connect to ::1 at l4.port is refused.
        Listener6 l6(c.listen6 ? 0 : -1);
        const int port = c.listen6 ? l6.port : l4.port;
        // Leaves only ::1 listening. Setting fd to -1 keeps the destructor from closing the same
        // number again after another socket may have received it.
        if (c.listen6) close(l4.fd), l4.fd = -1;
        g_order = c.order;
        tv::net::set_resolver(two_family_resolver);
        tvtest::LogCapture logs;
        for (bool steps : {false, true})
        for (uint32_t transport : {TRANSPORT_TCP, TRANSPORT_UDP}) {
            SCOPED_TRACE(steps ? "in steps" : "blocking");
            // The resolver ignores the name, so any text that needs a lookup would do.
            tv::Session *s = new_session("both.example", port, transport);
            ASSERT_EQ(steps ? open_in_steps(s) : initsock2ConnectServer(s), 0);
            EXPECT_EQ(s->serverFamily, c.family);
            EXPECT_STREQ(s->serverIp, c.ip);
            EXPECT_EQ(family_of(s->sockets.rtspSock), c.family);
            // Whichever way the connection was opened, the socket must be handed over in blocking
            // mode.
            EXPECT_EQ(fcntl(s->sockets.rtspSock, F_GETFL) & O_NONBLOCK, 0);
            if (transport == TRANSPORT_UDP) {
                EXPECT_EQ(family_of(s->sockets.videoSock), c.family);
                EXPECT_EQ(family_of(s->sockets.audioSock), c.family);
            }
            free_session(s);
        }
        // The resolver is shared by the whole program, so it is put back before later tests
        // resolve names.
        tv::net::set_resolver(nullptr);
        // Only where the first address was refused. In the second case ::1 is both first and
        // connected, so there is no failure to look for.
        if (c.order[0] != c.ip) {
            EXPECT_TRUE(logs.any_contains("Connect server failed.[" + c.order[0] + ":"));
        }
    }
}

TEST(NetSend, UdpToAnIpv6Destination) {
    int rx = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(rx, reinterpret_cast<sockaddr *>(&sa), &len);
    int tx = socket(AF_INET6, SOCK_DGRAM, 0);
    const char msg[] = "rtp";
    // sin6_port is in network order, as getsockname filled it in. The 3 bytes go without a
    // terminator; the zeroed buffer below supplies it for the string comparison.
    EXPECT_EQ(Zarn_Socket_Send(tx, msg, 3, 0, "::1", ntohs(sa.sin6_port)), 0);
    char got[8] = {0};
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(recv(rx, got, sizeof got, 0), 3);
    EXPECT_STREQ(got, "rtp");
    // The colons mark this as IPv6 text, but z is no hexadecimal digit, so there is no address to
    // send to.
    EXPECT_EQ(Zarn_Socket_Send(tx, msg, 3, 0, "::zz", 5000), TOVANTA_ERR_INVALID);
    close(tx);
    close(rx);
}

TEST(NetConnect, UdpOpensTwoEvenPortPairs) {
    Listener l;
    tv::Session *s = new_session("127.0.0.1", l.port, TRANSPORT_UDP);
    ASSERT_EQ(initsock2ConnectServer(s), 0);
    // A reference, so k would show the new values after the second set-up. That is why oldVideo is
    // a separate copy.
    const auto &k = s->sockets;
    EXPECT_GT(k.videoSock, 0);
    EXPECT_GT(k.audioSock, 0);
    EXPECT_EQ(k.videoClientPort[0] % 2, 0);
    EXPECT_EQ(k.videoClientPort[1], k.videoClientPort[0] + 1);
    EXPECT_EQ(k.audioClientPort[0] % 2, 0);
    EXPECT_EQ(k.audioClientPort[1], k.audioClientPort[0] + 1);
    EXPECT_NE(k.videoClientPort[0], k.audioClientPort[0]);
    EXPECT_EQ(bound_port(k.videoSock), k.videoClientPort[0]);
    // A second set-up closes the first sockets before opening new ones.
    int oldVideo = k.videoSock;
    ASSERT_EQ(initsock2ConnectServer(s), 0);
    // The kernel gives out the lowest free descriptor number, so the new socket may carry the old
    // one. If it does not, F_GETFD must fail, which proves the old one closed.
    EXPECT_TRUE(s->sockets.videoSock == oldVideo || fcntl(oldVideo, F_GETFD) == -1);
    free_session(s);
}

TEST(NetSend, ArgumentTestsInOrder) {
    char b[4] = {1, 2, 3, 4};
    // Each call mends one more argument than the last, so the result names the first bad one:
    // socket, then buffer, then length. The 5 need not be an open descriptor, as the refusal comes
    // before any use of it.
    EXPECT_EQ(Zarn_Socket_Send(0, nullptr, 0, 1, nullptr, 0), -1);
    EXPECT_EQ(Zarn_Socket_Send(5, nullptr, 0, 1, nullptr, 0), -2);
    EXPECT_EQ(Zarn_Socket_Send(5, b, 0, 1, nullptr, 0), -3);
    EXPECT_EQ(Zarn_Socket_Recv(0, nullptr, 0), -1);
    EXPECT_EQ(Zarn_Socket_Recv(5, nullptr, 0), -2);
    EXPECT_EQ(Zarn_Socket_Recv(5, b, 0), -3);
}

TEST(NetSend, UdpDatagramAndUnusableDestinations) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    int port = bound_port(rx);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    const char msg[] = "datagram";
    EXPECT_EQ(Zarn_Socket_Send(tx, msg, 8, 0, "127.0.0.1", port), 0);
    char got[16] = {0};
    timeval tv{2, 0};
    // Bounds the recv below to two seconds, should the datagram not arrive.
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(recv(rx, got, sizeof got, 0), 8);
    EXPECT_STREQ(got, "datagram");
    // Nobody listening: still 0.
    EXPECT_EQ(Zarn_Socket_Send(tx, msg, 8, 0, "127.0.0.1", closed_port()), 0);
    // Never sent to: no address, a host name, ports outside 1..65535.
    EXPECT_EQ(Zarn_Socket_Send(tx, msg, 8, 0, nullptr, port), -1);
    EXPECT_EQ(Zarn_Socket_Send(tx, msg, 8, 0, "localhost", port), -1);
    EXPECT_EQ(Zarn_Socket_Send(tx, msg, 8, 0, "127.0.0.1", 0), -1);
    // Cut to 16 bits, 70000 would become 4464, a valid port, so the range has to be tested before
    // the conversion.
    EXPECT_EQ(Zarn_Socket_Send(tx, msg, 8, 0, "127.0.0.1", 70000), -1);
    close(tx);
    close(rx);
}

TEST(NetSend, StreamPartialSendsComplete) {
    // A stream socket pair with a small buffer and a send time-out: a blocking send returns
    // what it got out so far, so the buffer leaves in many partial sends.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    timeval tmo{0, 100000};
    setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &tmo, sizeof tmo);

    std::vector<char> data(300 * 1024);
    // 7 and 256 share no factor, so the pattern passes through all 256 byte values before it
    // repeats, and misplaced pieces show up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::vector<char> got;
    // The thread fills got by reference, so the test must not read it before the join. At 4 KB a
    // read, 300 KB take at least 75 rounds, far slower than the sender can fill the buffer.
    std::thread reader([&] {  // slow reader: 4 KB a millisecond
        char buf[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = recv(sv[1], buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    tvtest::LogCapture log;
    // 0 means the whole buffer went out, not a byte count. Time-outs with partial progress must
    // not surface as errors.
    EXPECT_EQ(Zarn_Socket_Send(sv[0], data.data(), static_cast<int>(data.size()), 1, nullptr, 0), 0);
    reader.join();
    EXPECT_EQ(got, data);
    EXPECT_FALSE(log.any_contains("send data fail"));
    close(sv[0]);
    close(sv[1]);
}

TEST(NetSend, TcpFailingTwiceGivesConnectionError) {
    Listener l;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(l.port));
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    int srv = accept(l.fd, nullptr, nullptr);
    // With linger on and a time of zero, close sends a reset instead of the usual orderly end, so
    // sends from the other side fail.
    linger lg{1, 0};  // reset on close
    setsockopt(srv, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(srv);
    // Gives the reset time to reach c, so that already the first send fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    tvtest::LogCapture log;
    char b[100] = {0};
    // -1000 stands apart from the -1, -2 and -3 of bad arguments: the caller learns that the
    // connection is gone.
    EXPECT_EQ(Zarn_Socket_Send(c, b, sizeof b, 1, nullptr, 0), -1000);
    auto m = log.messages();
    ASSERT_EQ(m.size(), 3u);
    // rfind with position 0 only matches at the start, so this is a prefix test. The errno that
    // follows is left open.
    EXPECT_EQ(m[0].rfind("send data fail: -1  / 100    errno: ", 0), 0u) << m[0];
    EXPECT_EQ(m[1], "send data fail: -1 / 100    sock[" + std::to_string(c) + "]\n");
    EXPECT_EQ(m[2], "send data fail....\n");
    close(c);
}
