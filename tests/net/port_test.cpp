// UDP client ports: every process draws its own numbers, a search that the draws cannot end
// looks at every pair, and a session beside another process that holds 200 pairs (as one with
// 200 UDP sessions does) still streams over UDP.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <vector>

#include "net/socket_util.h"
#include "session/session_fixture.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/rtsp_server.h"
#include "tovanta/codes.h"

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

constexpr int kDraws = 8;

// Reads exactly len bytes from fd within timeout_ms; false otherwise.
bool read_all(int fd, void *buf, size_t len, int timeout_ms) {
    auto *p = static_cast<uint8_t *>(buf);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    while (got < len) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = read(fd, p + got, len - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// A child process of the test: runs `body` with the write end of a pipe, then waits until it is
// ended. The test ends it by its PID when the object goes.
class Child {
public:
    template <class Body>
    explicit Child(Body body) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            body(fds[1]);
            for (;;) pause();
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return pid_ > 0 && out_ >= 0; }
    int out() const { return out_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// The first draws of a forked child, which starts from the parent's state as it was.
std::vector<uint32_t> draws_of_a_child() {
    Child c([](int out) {
        uint32_t d[kDraws];
        for (uint32_t &x : d) x = tv::net::port_draw();
        ssize_t n = write(out, d, sizeof d);
        (void)n;
    });
    std::vector<uint32_t> d(kDraws);
    if (!c.started() || !read_all(c.out(), d.data(), d.size() * sizeof d[0], 5000)) d.clear();
    return d;
}

int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

TEST(UdpPorts, EveryProcessDrawsItsOwnNumbers) {
    const std::vector<uint32_t> a = draws_of_a_child();
    const std::vector<uint32_t> b = draws_of_a_child();
    ASSERT_EQ(a.size(), static_cast<size_t>(kDraws));
    ASSERT_EQ(b.size(), static_cast<size_t>(kDraws));
    EXPECT_NE(a, b);
    for (int i = 0; i < 200; ++i) {
        const int p = tv::net::draw_even_port();
        if (p == 0) continue;
        EXPECT_EQ(p % 2, 0);
        EXPECT_GE(p, 1024);
        EXPECT_LE(p, 65534);
    }
}

// Every draw names the one pair the test holds (its RTP port, or its RTCP port): the draws
// alone never find a pair, the search over all pairs does.
uint32_t g_heldPair = 0;
uint32_t held_pair_draw() { return g_heldPair; }

TEST(UdpPorts, SearchGoesOnWhereTheDrawsFindNoFreePair) {
    for (int side : {0, 1}) {
        SCOPED_TRACE(side == 0 ? "RTP port held" : "RTCP port held");
        int held = -1;
        for (int i = 0; i < 100 && held < 0; ++i) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any);
            const int port = bound_port(fd);
            if (port >= 1024 && port % 2 == side) {
                held = fd;
                g_heldPair = static_cast<uint32_t>(port - side);
            } else {
                close(fd);
            }
        }
        ASSERT_GE(held, 0);
        tv::net::set_port_draw(&held_pair_draw);
        int rtp = -1, rtcp = -1;
        const int p = tv::net::open_udp_pair(AF_INET, &rtp, &rtcp);
        tv::net::set_port_draw(nullptr);
        ASSERT_GT(p, 0);
        EXPECT_NE(static_cast<uint32_t>(p), g_heldPair);
        EXPECT_EQ(p % 2, 0);
        EXPECT_EQ(bound_port(rtp), p);
        EXPECT_EQ(bound_port(rtcp), p + 1);
        close(rtp);
        close(rtcp);
        close(held);
    }
}

TEST(UdpPorts, PairsOfARange) {
    const struct {
        int lo, hi, pairs;
    } rows[] = {
        {1024, 65535, (65534 - 1024) / 2 + 1}, {5000, 5001, 1}, {5000, 5000, 0}, {5001, 5002, 0}, {5001, 5004, 1},
        {5000, 5003, 2}, {5000, 5004, 2}, {5001, 5005, 2}, {6000, 5000, 0}, {65534, 65535, 1}, {0, 10, 0},
        {5000, 65536, 0},
    };
    for (const auto &r : rows) EXPECT_EQ(tv::net::udp_pairs_in(r.lo, r.hi), r.pairs) << r.lo << "-" << r.hi;
}

// Within a range every draw lands on a pair of it, whatever the random number; once the range
// is full, the search fails and leaves nothing open.
uint32_t g_draw = 0;
uint32_t next_draw() { return g_draw += 0x9E3779B9u; }

TEST(UdpPorts, DrawsStayWithinTheRange) {
    int base = 0;
    for (int i = 0; i < 64 && base == 0; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any);
        const int port = bound_port(fd);
        close(fd);
        // An odd low bound: the first pair starts one above it. The four ports of its two
        // pairs must be free just now.
        if (port < 1024 || port % 2 == 0 || port + 6 > 65535) continue;
        int freePorts = 0;
        std::vector<int> probe;
        for (int k = 1; k <= 4; ++k) {
            int q = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(static_cast<uint16_t>(port + k));
            freePorts += bind(q, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
            probe.push_back(q);
        }
        for (int q : probe) close(q);
        if (freePorts == 4) base = port;
    }
    ASSERT_NE(base, 0);
    tv::net::set_port_draw(&next_draw);
    std::vector<int> fds;
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) {
        int rtp = -1, rtcp = -1;
        const int p = tv::net::open_udp_pair(AF_INET, &rtp, &rtcp, base, base + 5);
        if (p < 0) {
            EXPECT_EQ(rtp, -1);
            EXPECT_EQ(rtcp, -1);
            continue;
        }
        got.push_back(p);
        EXPECT_EQ(bound_port(rtp), p);
        EXPECT_EQ(bound_port(rtcp), p + 1);
        fds.push_back(rtp);
        fds.push_back(rtcp);
    }
    tv::net::set_port_draw(nullptr);
    std::sort(got.begin(), got.end());
    // base + 1 .. base + 4 hold two pairs; base + 5 has no partner inside.
    EXPECT_EQ(got, (std::vector<int>{base + 1, base + 3}));
    for (int fd : fds) close(fd);
}

std::vector<uint8_t> key_frame() {
    std::vector<uint8_t> f(3000, 0x5A);
    const uint8_t head[] = {0, 0, 0, 1, 0x65};
    memcpy(f.data(), head, sizeof head);
    return f;
}

// Another process of this program holds 200 pairs, drawn as this one would draw them if every
// process drew the same numbers; a session here still finds its pairs at once and streams.
TEST(UdpPorts, SessionBesideAProcessHolding200Pairs) {
    constexpr int kHeld = 200;
    Child holder([](int out) {
        int held = 0;
        for (int i = 0; i < kHeld; ++i) {
            int rtp = -1, rtcp = -1;
            held += tv::net::open_udp_pair(AF_INET, &rtp, &rtcp) > 0;
        }
        ssize_t n = write(out, &held, sizeof held);
        (void)n;
    });
    ASSERT_TRUE(holder.started());
    int held = 0;
    ASSERT_TRUE(read_all(holder.out(), &held, sizeof held, 10000));
    ASSERT_EQ(held, kHeld);

    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264), TRANSPORT_UDP), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 5000)) << "no free UDP port pair?";
    EXPECT_EQ(p.ev.count(PUSH_EVENT_CONNECT_FAILED), 0);
    std::vector<uint8_t> f = key_frame();
    constexpr int kFrames = 10;
    for (int i = 0; i < kFrames; ++i) {
        MEDIA_FRAME_T m{};
        m.mediaType = MEDIA_TYPE_VIDEO;
        m.frameType = FRAME_TYPE_KEY;
        m.data = f.data();
        m.u32AVFrameLen = static_cast<uint32_t>(f.size());
        m.timestampSec = 1;
        m.timestampUsec = static_cast<uint32_t>(i * 40000);
        ASSERT_EQ(ZarnStreamPusher_PushFrame(p.h, &m), 0);
    }
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, kFrames, 5000));
    ASSERT_TRUE(wait_for([&] { return server.rtp_count() >= kFrames * 3; }, 3000));
    for (const tvtest::RtpPacket &pk : server.rtp()) EXPECT_EQ(pk.conn, -1);  // datagrams, not interleaved
}

}  // namespace
