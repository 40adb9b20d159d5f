// The connection's stepping form, as a shared loop drives it: sends that never block keep what
// the kernel does not take and deliver the stream whole, however the kernel cuts it; a connect
// started without waiting ends connected or with its reason; and the datagrams of several
// frames leave in one sendmmsg, in order, a refused one failing only its own frame.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "net/conn.h"
#include "net/connect_error.h"
#include "net/socket_util.h"
#include "support/loopback.h"
#include "support/rtsp_server.h"
#include "tovanta/codes.h"

namespace {

using tv::net::Conn;
using tv::net::Slots;
using tv::net::Want;
using tv::net::WirePacket;

// A packet whose head and body bytes carry its number, so a reader can check the order.
struct Frame {
    std::vector<uint8_t> body;
    std::vector<WirePacket> packets;
};

Frame make_frame(uint8_t tag, int packets, int bodyLen) {
    Frame f;
    f.body.assign(static_cast<size_t>(packets * bodyLen), tag);
    for (int i = 0; i < packets; ++i) {
        WirePacket p{};
        const int len = 12 + bodyLen;
        p.bytes[0] = '$';
        p.bytes[1] = 0;
        p.bytes[2] = static_cast<uint8_t>(len >> 8);
        p.bytes[3] = static_cast<uint8_t>(len);
        p.headLen = 12;
        memset(p.bytes + tv::net::kWirePrefix, tag, 12);
        p.bytes[tv::net::kWirePrefix + 1] = static_cast<uint8_t>(i);
        p.body = f.body.data() + static_cast<size_t>(i * bodyLen);
        p.bodyLen = bodyLen;
        f.packets.push_back(p);
    }
    return f;
}

std::vector<uint8_t> wire_of(const Frame &f) {
    std::vector<uint8_t> out;
    for (const WirePacket &p : f.packets) {
        out.insert(out.end(), p.bytes, p.bytes + tv::net::kWirePrefix + p.headLen);
        out.insert(out.end(), p.body, p.body + p.bodyLen);
    }
    return out;
}

// A connected loopback TCP pair: the client end in a slot, the server end to read from.
struct TcpPair {
    int32_t slot = -1;
    int peer = -1;
    TcpPair() {
        const int l = tvtest::loopback_listener(1);
        slot = tv::net::open_socket(SOCK_STREAM);
        sockaddr_in a = tvtest::loopback_addr(tvtest::local_port(l));
        if (connect(slot, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) peer = accept(l, nullptr, nullptr);
        close(l);
    }
    ~TcpPair() {
        if (peer >= 0) close(peer);
    }
};

// The kernel as a loop may meet it: every other write refused with EAGAIN, the others taking
// at most g_cut bytes.
std::atomic<size_t> g_cut{1};
std::atomic<int> g_calls{0};
ssize_t cutting_sendmsg(int fd, const msghdr *m, int flags) {
    EXPECT_NE(flags & MSG_DONTWAIT, 0) << "a stepping send must never block";
    if (g_calls.fetch_add(1) % 2 == 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t left = g_cut.load();
    std::vector<iovec> iov;
    for (size_t i = 0; i < m->msg_iovlen && left > 0; ++i) {
        const size_t n = m->msg_iov[i].iov_len < left ? m->msg_iov[i].iov_len : left;
        iov.push_back({m->msg_iov[i].iov_base, n});
        left -= n;
    }
    msghdr cut = *m;
    cut.msg_iov = iov.data();
    cut.msg_iovlen = iov.size();
    return sendmsg(fd, &cut, flags);
}

void read_available(int fd, std::vector<uint8_t> *out) {
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        out->insert(out->end(), buf, buf + n);
    }
}

TEST(ConnStep, SendsCutAtEveryByteAndRefusedLeaveTheStreamWhole) {
    const Frame frames[] = {make_frame(0x11, 3, 40), make_frame(0x22, 1, 7), make_frame(0x33, 4, 25)};
    const char request[] = "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 5\r\n\r\n";
    std::vector<uint8_t> want;
    for (const Frame &f : frames) {
        const std::vector<uint8_t> w = wire_of(f);
        want.insert(want.end(), w.begin(), w.end());
    }
    want.insert(want.end(), request, request + sizeof request - 1);

    for (size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{16}, size_t{61}, size_t{1000}}) {
        SCOPED_TRACE(cut);
        TcpPair pair;
        ASSERT_GE(pair.peer, 0);
        Conn conn(Slots{&pair.slot, {nullptr, nullptr}, {nullptr, nullptr}, nullptr});
        g_cut.store(cut);
        g_calls.store(0);
        tv::net::set_stream_sendmsg(&cutting_sendmsg);
        std::vector<uint8_t> got;
        bool pendingSeen = false;
        for (const Frame &f : frames) {
            const int rc = conn.queue_packets(f.packets.data(), f.packets.size());
            ASSERT_TRUE(rc == TOVANTA_OK || rc == tv::net::kSendPending) << rc;
            pendingSeen = pendingSeen || rc == tv::net::kSendPending;
        }
        const int rc = conn.queue_bytes(request, static_cast<int>(sizeof request - 1));
        ASSERT_TRUE(rc == TOVANTA_OK || rc == tv::net::kSendPending) << rc;
        for (int turn = 0; turn < 100000 && conn.wants_write(); ++turn) {
            ASSERT_NE(conn.on_writable(), TOVANTA_ERR_CONNECTION);
            read_available(pair.peer, &got);
        }
        tv::net::set_stream_sendmsg(nullptr);
        EXPECT_TRUE(pendingSeen);
        EXPECT_FALSE(conn.wants_write());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{pair.peer, POLLIN, 0};
            poll(&p, 1, 100);
            read_available(pair.peer, &got);
        }
        EXPECT_EQ(got, want);
    }
}

// A peer gone: the stepping send says so and keeps nothing.
TEST(ConnStep, SendToAClosedPeerFails) {
    TcpPair pair;
    ASSERT_GE(pair.peer, 0);
    Conn conn(Slots{&pair.slot, {nullptr, nullptr}, {nullptr, nullptr}, nullptr});
    close(pair.peer);
    pair.peer = -1;
    const Frame f = make_frame(0x44, 8, 1000);
    int rc = TOVANTA_OK;
    // The first writes may still be taken; the reset of the peer fails a later one.
    for (int i = 0; i < 200 && rc != TOVANTA_ERR_CONNECTION; ++i) {
        rc = conn.queue_packets(f.packets.data(), f.packets.size());
        if (rc == tv::net::kSendPending) {
            pollfd p{pair.slot, POLLOUT, 0};
            poll(&p, 1, 100);
            rc = conn.on_writable();
        }
    }
    EXPECT_EQ(rc, TOVANTA_ERR_CONNECTION);
    EXPECT_FALSE(conn.wants_write());
}

// Drives a stepping connect, waiting for the readiness each step names.
Want drive_connect(Conn &conn, const tv::net::ConnectParams &p, tv::net::Connected *out) {
    Want w = conn.start_connect(p, out);
    for (int i = 0; i < 20 && w == Want::kWrite; ++i) {
        pollfd pf{conn.rtsp_fd(), POLLOUT, 0};
        poll(&pf, 1, 1000);
        w = conn.connect_step(out);
    }
    return w;
}

TEST(ConnStep, ConnectWithoutWaitingEndsConnectedOrWithItsReason) {
    int32_t rtsp = -1, rtp[2] = {-1, -1}, rtcp[2] = {-1, -1};
    Conn conn(Slots{&rtsp, {&rtp[0], &rtp[1]}, {&rtcp[0], &rtcp[1]}, nullptr});
    const int l = tvtest::loopback_listener(4);
    ASSERT_GE(l, 0);
    const int port = tvtest::local_port(l);

    struct Case {
        const char *name;
        bool listening;
        bool udp;
        Want want;
    } cases[] = {
        {"TCP", true, false, Want::kDone},
        {"UDP opens both streams' sockets", true, true, Want::kDone},
        {"nothing listens", false, false, Want::kFailed},
    };
    int refusedPort = 0;
    {
        const int gone = tvtest::loopback_listener(1);
        refusedPort = tvtest::local_port(gone);
        close(gone);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tv::net::ConnectParams p{"127.0.0.1", c.listening ? port : refusedPort, c.udp, 1024, 65535, nullptr};
        tv::net::Connected out{};
        EXPECT_EQ(drive_connect(conn, p, &out), c.want);
        if (c.want == Want::kDone) {
            EXPECT_EQ(out.family, AF_INET);
            EXPECT_STREQ(out.ip, "127.0.0.1");
            EXPECT_GT(rtsp, 0);
            int err = -1;
            socklen_t len = sizeof err;
            getsockopt(rtsp, SOL_SOCKET, SO_ERROR, &err, &len);
            EXPECT_EQ(err, 0);
            for (int st = 0; st < 2; ++st) {
                EXPECT_EQ(rtp[st] > 0, c.udp) << st;
                EXPECT_EQ(rtcp[st] > 0, c.udp) << st;
                if (c.udp) {
                    EXPECT_EQ(tvtest::local_port(rtp[st]), out.clientPort[st]);
                }
            }
        } else {
            EXPECT_EQ(out.error.reason, TOVANTA_CONNECT_REFUSED);
            EXPECT_EQ(out.error.sysError, ECONNREFUSED);
            EXPECT_LE(rtsp, 0);
        }
        conn.close_all();
        EXPECT_EQ(rtsp, -1);
    }
    close(l);
}

// The lookup of "held.test" held by the resolver seam until the gate opens (at most 5 s).
std::mutex g_gateLock;
std::condition_variable g_gateCv;
bool g_gateOpen = false;
std::atomic<int> g_lookupsDone{0};
void set_gate(bool open) {
    std::lock_guard<std::mutex> g(g_gateLock);
    g_gateOpen = open;
    g_gateCv.notify_all();
}
int gated_resolver(const char *name, const addrinfo *hints, addrinfo **res) {
    addrinfo h = *hints;
    h.ai_flags |= AI_NUMERICHOST;
    if (strcmp(name, "held.test") != 0) return getaddrinfo(name, nullptr, &h, res);
    {
        std::unique_lock<std::mutex> g(g_gateLock);
        g_gateCv.wait_for(g, std::chrono::seconds(5), [] { return g_gateOpen; });
    }
    const int rc = getaddrinfo("127.0.0.1", nullptr, &h, res);
    g_lookupsDone.fetch_add(1);
    return rc;
}

// Steps taken before their readiness wait on (a pending connect reads SO_ERROR 0 too, and is
// not taken for connected); stop's abandon then ends each with the reason its blocking form
// gives, every socket closed, and a looked-up name's helper frees what it finds.
TEST(ConnStep, StepsBeforeTheirReadinessWaitOnAndAbandonEndsThemWithTheirReason) {
    // A full accept queue: the SYN of one more client gets no answer.
    const int l = tvtest::loopback_listener(0);
    const int port = tvtest::local_port(l);
    sockaddr_in sa = tvtest::loopback_addr(port);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(fillers.back(), reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    pollfd first{fillers[0], POLLOUT, 0};
    poll(&first, 1, 2000);

    struct Case {
        const char *name;
        const char *host;
        Want want;
        int reason;
        int sysError;
    } cases[] = {
        {"name lookup", "held.test", Want::kRead, TOVANTA_CONNECT_NO_SUCH_HOST, EAI_AGAIN},
        {"TCP connect", "127.0.0.1", Want::kWrite, TOVANTA_CONNECT_OTHER, ECONNRESET},
    };
    set_gate(false);
    tv::net::set_resolver(&gated_resolver);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t rtsp = -1;
        Conn conn(Slots{&rtsp, {nullptr, nullptr}, {nullptr, nullptr}, nullptr});
        tv::net::ConnectParams p{c.host, port, false, 1024, 65535, nullptr};
        tv::net::Connected out{};
        ASSERT_EQ(conn.start_connect(p, &out), c.want);
        const int fd = conn.connect_wait_fd();
        ASSERT_GT(fd, 0);
        pollfd pf{fd, static_cast<short>(c.want == Want::kRead ? POLLIN : POLLOUT), 0};
        EXPECT_EQ(poll(&pf, 1, 20), 0);
        EXPECT_EQ(conn.connect_step(&out), c.want);
        EXPECT_EQ(out.family, 0);
        // The connect's time-out is a deadline; the lookup has none of its own.
        EXPECT_EQ(conn.step_due_ms() != 0, c.want == Want::kWrite);
        conn.abandon_connect(&out);
        EXPECT_EQ(out.error.reason, c.reason);
        EXPECT_EQ(out.error.sysError, c.sysError);
        EXPECT_EQ(rtsp, -1);
    }
    set_gate(true);
    EXPECT_TRUE(tvtest::wait_for([] { return g_lookupsDone.load() >= 1; }, 3000));
    tv::net::set_resolver(nullptr);
    for (int f : fillers) close(f);
    close(l);
}

// Sessions connecting by name all at once: a lookup that finds every helper busy waits for
// one (a deadline, no descriptor) instead of failing, and then connects.
TEST(ConnStep, ALookupWaitsForAFreeHelperRatherThanFailing) {
    const int l = tvtest::loopback_listener(4);
    const int port = tvtest::local_port(l);
    set_gate(false);
    tv::net::set_resolver(&gated_resolver);
    const int done0 = g_lookupsDone.load();
    // Helpers are taken until the next start is refused for want of one.
    std::vector<std::unique_ptr<tv::net::PendingLookup>> held;
    const addrinfo hints = tv::net::stream_hints();
    bool busy = false;
    for (int i = 0; i < 64 && !busy; ++i) {
        std::unique_ptr<tv::net::PendingLookup> one = tv::net::PendingLookup::start("held.test", &hints, &busy);
        if (one != nullptr) held.push_back(std::move(one));
    }
    ASSERT_TRUE(busy);
    ASSERT_FALSE(held.empty());

    int32_t rtsp = -1;
    Conn conn(Slots{&rtsp, {nullptr, nullptr}, {nullptr, nullptr}, nullptr});
    tv::net::ConnectParams p{"held.test", port, false, 1024, 65535, nullptr};
    tv::net::Connected out{};
    Want w = conn.start_connect(p, &out);
    EXPECT_EQ(w, Want::kRead);
    EXPECT_EQ(conn.connect_wait_fd(), -1);
    EXPECT_NE(conn.step_due_ms(), 0u);
    set_gate(true);
    held.clear();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int i = 0; i < 1000 && (w == Want::kRead || w == Want::kWrite) && std::chrono::steady_clock::now() < until;
         ++i) {
        // With no descriptor the step waits for its deadline (steady ms).
        const int fd = conn.connect_wait_fd();
        const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now().time_since_epoch())
                                                   .count());
        const uint64_t due = conn.step_due_ms();
        const int wait = fd >= 0 ? 1000 : due > now ? static_cast<int>(due - now) : 0;
        pollfd pf{fd, static_cast<short>(w == Want::kRead ? POLLIN : POLLOUT), 0};
        poll(&pf, fd >= 0 ? 1 : 0, wait);
        w = conn.connect_step(&out);
    }
    EXPECT_EQ(w, Want::kDone) << out.error.text;
    EXPECT_STREQ(out.ip, "127.0.0.1");
    EXPECT_GT(rtsp, 0);
    conn.close_all();
    EXPECT_TRUE(tvtest::wait_for([&] { return g_lookupsDone.load() > done0; }, 3000));
    tv::net::set_resolver(nullptr);
    close(l);
}

// sendmmsg as counted by the tests; refuses the message that carries a head tagged g_refuseTag.
std::atomic<int> g_mmsgCalls{0};
std::atomic<int> g_refuseTag{-1};
int counting_sendmmsg(int fd, mmsghdr *msgs, unsigned n, int flags) {
    g_mmsgCalls.fetch_add(1);
    for (unsigned i = 0; i < n; ++i) {
        const auto *head = static_cast<const uint8_t *>(msgs[i].msg_hdr.msg_iov[0].iov_base);
        if (head[0] == g_refuseTag.load()) {
            if (i > 0) return sendmmsg(fd, msgs, i, flags);
            errno = EPERM;
            return -1;
        }
    }
    return sendmmsg(fd, msgs, n, flags);
}

std::vector<std::vector<uint8_t>> receive_datagrams(int fd, size_t want) {
    std::vector<std::vector<uint8_t>> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buf[2048];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.emplace_back(buf, buf + n);
    }
    return got;
}

TEST(ConnDatagrams, FramesOfATurnLeaveInOneSendmmsgInOrder) {
    const int rx = tvtest::loopback_socket(SOCK_DGRAM);
    const int tx = tv::net::open_socket(SOCK_DGRAM);
    ASSERT_GE(rx, 0);
    ASSERT_GT(tx, 0);
    sockaddr_in dst = tvtest::loopback_addr(tvtest::local_port(rx));
    const auto *to = reinterpret_cast<const sockaddr *>(&dst);
    // Unequal sizes: each datagram is a message of its own, with or without segmentation.
    const Frame frames[] = {make_frame(0x51, 3, 300), make_frame(0x52, 1, 20), make_frame(0x53, 2, 500)};

    struct Case {
        const char *name;
        int refuse;               // tag of the frame whose datagrams the kernel refuses, or -1
        bool sent[3];
        int calls;                // sendmmsg calls
    } cases[] = {
        {"all taken", -1, {true, true, true}, 1},
        // The call stops at the refused message; the next one reports its error; the frame after
        // it is still tried.
        {"second frame refused", 0x52, {true, false, true}, 3},
    };
    const bool segmented = tv::net::udp_segmentation();
    tv::net::set_udp_segmentation(false);
    tv::net::set_datagram_sendmmsg(&counting_sendmmsg);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tv::net::DatagramRun runs[3];
        for (int i = 0; i < 3; ++i) runs[i] = {to, sizeof dst, frames[i].packets.data(), frames[i].packets.size()};
        g_mmsgCalls.store(0);
        g_refuseTag.store(c.refuse);
        bool sent[3] = {};
        int err = 0;
        const int refused = tv::net::send_datagram_runs(tx, runs, 3, sent, &err);
        EXPECT_EQ(g_mmsgCalls.load(), c.calls);
        size_t want = 0;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(sent[i], c.sent[i]) << i;
            if (c.sent[i]) want += frames[i].packets.size();
        }
        EXPECT_EQ(refused, c.refuse < 0 ? 0 : 1);
        EXPECT_EQ(err, c.refuse < 0 ? 0 : EPERM);
        // In order: frame by frame, packet by packet.
        const auto got = receive_datagrams(rx, want);
        ASSERT_EQ(got.size(), want);
        size_t k = 0;
        for (int i = 0; i < 3; ++i) {
            if (!c.sent[i]) continue;
            for (size_t j = 0; j < frames[i].packets.size(); ++j, ++k) {
                ASSERT_GE(got[k].size(), 2u);
                EXPECT_EQ(got[k][0], 0x51 + i) << k;
                EXPECT_EQ(got[k][1], j) << k;
            }
        }
    }
    tv::net::set_datagram_sendmmsg(nullptr);
    tv::net::set_udp_segmentation(segmented);
    close(rx);
    close(tx);
}

}  // namespace

namespace {

int send_buffer(int fd) {
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len);
    return v / 2;  // the kernel reports twice what was set
}

// The send buffer is fitted to a turn's bytes once per socket, and a socket of a new connection
// is fitted anew, also under the number of the closed one.
TEST(ConnSend, SendBufferFittedAgainOnEachNewSocket) {
    const Frame f = make_frame(0x51, 60, 1000);  // 61 kB: more than the 32 kB set below
    const size_t wire = wire_of(f).size();
    int32_t slot = -1;
    Conn conn(Slots{&slot, {nullptr, nullptr}, {nullptr, nullptr}, nullptr});
    int number = -1;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TcpPair pair;
        ASSERT_GE(pair.peer, 0);
        int fd = pair.slot;
        pair.slot = -1;
        if (number >= 0 && fd != number) {
            ASSERT_EQ(dup2(fd, number), number);
            close(fd);
            fd = number;
        }
        number = fd;
        const int small = 32768;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        tv::net::store_slot(&slot, fd);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(conn.send_packets(f.packets.data(), f.packets.size(), false), TOVANTA_OK);
            std::vector<uint8_t> got;
            for (int polls = 0; polls < 100 && got.size() < wire; ++polls) {
                pollfd p{pair.peer, POLLIN, 0};
                poll(&p, 1, 100);
                read_available(pair.peer, &got);
            }
            EXPECT_EQ(got, wire_of(f));
            EXPECT_GE(static_cast<size_t>(send_buffer(fd)), wire);
        }
        conn.close_rtsp();
        EXPECT_EQ(tv::net::load_slot(&slot), -1);
    }
}

}  // namespace
