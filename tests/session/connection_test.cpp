// The connection's frame send: the bytes on the wire are those of the per-packet sends it
// replaced (golden lines in tests/data/wire_golden.txt, made by tests/rtp/wire_golden_gen before
// the change), over TCP and UDP, with and without UDP segmentation; a stream send that the
// kernel takes in pieces delivers every byte in order; the send buffer grows to hold the biggest
// frame; and datagrams the kernel refuses make no sent frame.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rtp/wire_capture.h"
#include "rtp/wire_cases.h"
#include "session/connection.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"
#include "tovanta/codes.h"
#include "tovanta/options.h"
#include "tovanta/stats.h"

namespace {

using rtptest::Bytes;
using rtptest::WireCapture;
using rtptest::WireCase;

struct Golden {
    size_t bytes = 0;
    size_t datagrams = 0;
    uint64_t digest = 0;
};

std::map<std::string, Golden> load_golden() {
    std::map<std::string, Golden> g;
    std::ifstream in(std::string(TOVANTA_TEST_DATA) + "/wire_golden.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string name, transport, bytes, datagrams, digest;
        if (!std::getline(f, name, '\t') || !std::getline(f, transport, '\t') || !std::getline(f, bytes, '\t') ||
            !std::getline(f, datagrams, '\t') || !std::getline(f, digest))
            continue;
        g[name + "/" + transport] = {std::stoul(bytes), std::stoul(datagrams), std::stoull(digest, nullptr, 16)};
    }
    return g;
}

// The frame's packets, as the pump gathers them.
int packetize(const WireCase &w, tv::FrameBatch &b) {
    b.clear();
    uint32_t seq = w.seq;
    const int len = static_cast<int>(w.frame.size());
    if (w.video) return tv::rtp::packetize_video(b, &seq, w.frame.data(), len, w.timestamp, w.h265, nullptr);
    const RTSP_CTX_T ctx = rtptest::wire_audio_ctx(w);
    return tv::rtp::packetize_audio(b, &seq, ctx, false, w.frame.data(), len);
}

// The interleaved bytes of a frame, laid out packet by packet without the connection.
Bytes interleaved_bytes(const WireCase &w) {
    rtptest::RecordingSink sink;
    uint32_t seq = w.seq;
    const int len = static_cast<int>(w.frame.size());
    if (w.video) {
        tv::rtp::packetize_video(sink, &seq, w.frame.data(), len, w.timestamp, w.h265, nullptr);
    } else {
        const RTSP_CTX_T ctx = rtptest::wire_audio_ctx(w);
        tv::rtp::packetize_audio(sink, &seq, ctx, false, w.frame.data(), len);
    }
    Bytes out;
    for (const rtptest::Packet &p : sink.packets) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

sockaddr_in udp_dest(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

TEST(ConnectionWire, FramesLeaveAsBeforeOverTcpAndUdp) {
    const std::map<std::string, Golden> golden = load_golden();
    ASSERT_EQ(golden.size(), rtptest::wire_cases().size() * 2) << "tests/data/wire_golden.txt";
    struct Mode {
        const char *name;
        bool tcp;
        bool segment;
    } modes[] = {{"tcp", true, true}, {"udp", false, true}, {"udp without segmentation", false, false}};
    for (const Mode &m : modes) {
        tv::set_udp_segmentation(m.segment);
        for (const WireCase &w : rtptest::wire_cases()) {
            SCOPED_TRACE(std::string(w.name) + " / " + m.name);
            tv::FrameBatch &b = tv::frame_batch();
            ASSERT_EQ(packetize(w, b), TOVANTA_OK);
            WireCapture cap;
            if (m.tcp) {
                EXPECT_EQ(tv::send_batch_stream(cap.tcpSend, b), TOVANTA_OK);
            } else {
                const sockaddr_in dst = udp_dest(cap.udpPort);
                EXPECT_EQ(tv::send_batch_datagrams(cap.udpSend, reinterpret_cast<const sockaddr *>(&dst), sizeof dst, b),
                          TOVANTA_OK);
            }
            cap.finish();
            ASSERT_FALSE(cap.timedOut);
            const Bytes got = m.tcp ? cap.tcpBytes : rtptest::datagram_file(cap.datagrams);
            const Golden &want = golden.at(std::string(w.name) + (m.tcp ? "/tcp" : "/udp"));
            EXPECT_EQ(got.size(), want.bytes);
            EXPECT_EQ(cap.datagrams.size(), want.datagrams);
            EXPECT_EQ(rtptest::fnv64(got), want.digest);
        }
        // Loopback takes segmented datagrams: the send did not fall back behind the test's back.
        EXPECT_EQ(tv::udp_segmentation(), m.segment);
    }
    tv::set_udp_segmentation(true);
}

// Writes at most a varying few bytes of what it is given (cutting iovecs anywhere), and now and
// then fails once, as a send interrupted by a signal does.
std::atomic<uint32_t> g_calls{0};
ssize_t short_sendmsg(int fd, const msghdr *m, int flags) {
    const uint32_t call = g_calls.fetch_add(1);
    if (call % 97 == 96) {
        errno = EINTR;
        return -1;
    }
    size_t cap = 1 + (call * 2654435761u >> 8) % 3000;
    iovec cut[8];
    size_t n = 0;
    for (size_t i = 0; i < m->msg_iovlen && n < 8 && cap > 0; ++i) {
        const size_t take = std::min(cap, m->msg_iov[i].iov_len);
        cut[n++] = {m->msg_iov[i].iov_base, take};
        cap -= take;
    }
    msghdr h{};
    h.msg_iov = cut;
    h.msg_iovlen = n;
    return sendmsg(fd, &h, flags);
}

// A small send buffer, a reader that takes a packet's worth now and then, and sends that end
// short: every byte of every frame arrives, in order.
TEST(ConnectionWire, PartialWritesDeliverEveryByteInOrder) {
    for (bool shortWrites : {false, true}) {
        SCOPED_TRACE(shortWrites ? "short writes" : "kernel only");
        WireCapture cap(4096, 50, 1400);
        tv::set_stream_sendmsg(shortWrites ? &short_sendmsg : nullptr);
        g_calls.store(0);
        Bytes want;
        for (const WireCase &w : rtptest::wire_cases()) {
            tv::FrameBatch &b = tv::frame_batch();
            ASSERT_EQ(packetize(w, b), TOVANTA_OK);
            EXPECT_EQ(tv::send_batch_stream(cap.tcpSend, b), TOVANTA_OK) << w.name;
            const Bytes f = interleaved_bytes(w);
            want.insert(want.end(), f.begin(), f.end());
        }
        tv::set_stream_sendmsg(nullptr);
        // Hundreds of pieces per large frame: the resume path ran, not just whole writes.
        if (shortWrites) {
            EXPECT_GT(g_calls.load(), 400u);
        }
        cap.finish();
        ASSERT_FALSE(cap.timedOut);
        ASSERT_EQ(cap.tcpBytes.size(), want.size());
        EXPECT_TRUE(cap.tcpBytes == want);
    }
}

// A seam that cuts the first send of a batch after g_cutAt bytes and takes the rest whole;
// with g_againAt it also refuses that send once with EAGAIN, as a full non-blocking buffer does.
std::atomic<size_t> g_cutAt{0};
std::atomic<bool> g_againOnce{false};
ssize_t cutting_sendmsg(int fd, const msghdr *m, int flags) {
    if (g_againOnce.exchange(false)) {
        errno = EAGAIN;
        return -1;
    }
    const size_t cap = g_cutAt.exchange(0);
    if (cap == 0) return sendmsg(fd, m, flags);
    std::vector<iovec> cut;
    size_t left = cap;
    for (size_t i = 0; i < m->msg_iovlen && left > 0; ++i) {
        const size_t take = std::min(left, m->msg_iov[i].iov_len);
        cut.push_back({m->msg_iov[i].iov_base, take});
        left -= take;
    }
    msghdr h{};
    h.msg_iov = cut.data();
    h.msg_iovlen = cut.size();
    return sendmsg(fd, &h, flags);
}

// Several frames of one turn leave together: the first ones wait in the outbox (copied), the
// last goes with them in one send, or a flush sends what waits. Cut at every byte boundary of
// that send, and refused once with EAGAIN, the wire holds every frame's packets in order.
TEST(ConnectionWire, TurnBatchCutAtEveryByteStaysIntact) {
    const std::vector<WireCase> cases = rtptest::wire_cases();
    std::vector<const WireCase *> small;
    for (const WireCase &w : cases)
        if (interleaved_bytes(w).size() < 1500 && small.size() < 3) small.push_back(&w);
    ASSERT_EQ(small.size(), 3u);
    Bytes want;
    for (const WireCase *w : small) {
        const Bytes f = interleaved_bytes(*w);
        want.insert(want.end(), f.begin(), f.end());
    }
    tv::set_stream_sendmsg(&cutting_sendmsg);
    for (bool flushed : {false, true}) {
        for (size_t cut = 1; cut < want.size(); ++cut) {
            SCOPED_TRACE((flushed ? "flush, cut at " : "last frame, cut at ") + std::to_string(cut));
            WireCapture cap;
            for (size_t i = 0; i < small.size(); ++i) {
                tv::FrameBatch &b = tv::frame_batch();
                ASSERT_EQ(packetize(*small[i], b), TOVANTA_OK);
                const bool defer = flushed || i + 1 < small.size();
                if (!defer) {
                    g_cutAt.store(cut);
                    g_againOnce.store(cut % 2 == 0);
                }
                ASSERT_EQ(tv::send_batch_stream(cap.tcpSend, b, defer), TOVANTA_OK);
            }
            if (flushed) {
                g_cutAt.store(cut);
                g_againOnce.store(cut % 2 == 0);
                ASSERT_EQ(tv::flush_stream(cap.tcpSend), TOVANTA_OK);
            }
            EXPECT_EQ(tv::flush_stream(cap.tcpSend), TOVANTA_OK);  // nothing left: no bytes twice
            cap.finish();
            ASSERT_FALSE(cap.timedOut);
            ASSERT_TRUE(cap.tcpBytes == want) << cap.tcpBytes.size() << " of " << want.size() << " bytes";
        }
    }
    tv::set_stream_sendmsg(nullptr);
    // What waits for a socket that is gone never reaches the next one.
    WireCapture a, b;
    tv::FrameBatch &f = tv::frame_batch();
    ASSERT_EQ(packetize(*small[0], f), TOVANTA_OK);
    ASSERT_EQ(tv::send_batch_stream(a.tcpSend, f, true), TOVANTA_OK);
    tv::drop_pending_stream();
    EXPECT_EQ(tv::flush_stream(b.tcpSend), TOVANTA_OK);
    a.finish();
    b.finish();
    EXPECT_TRUE(a.tcpBytes.empty());
    EXPECT_TRUE(b.tcpBytes.empty());
}

// Two failures in a row end the connection, as for every stream send.
ssize_t failing_sendmsg(int, const msghdr *, int) {
    errno = EPIPE;
    return -1;
}

TEST(ConnectionWire, StreamThatKeepsFailingIsUnusable) {
    WireCapture cap;
    tv::FrameBatch &b = tv::frame_batch();
    ASSERT_EQ(packetize(rtptest::wire_cases()[0], b), TOVANTA_OK);
    tv::set_stream_sendmsg(&failing_sendmsg);
    EXPECT_EQ(tv::send_batch_stream(cap.tcpSend, b), TOVANTA_ERR_CONNECTION);
    tv::set_stream_sendmsg(nullptr);
    EXPECT_EQ(tv::send_batch_stream(-1, b), TOVANTA_ERR_INVALID);
}

// The send buffer follows the biggest frame so far from the 32 kB set at connect: a key frame
// the buffer cannot take whole leaves one loopback segment per delayed ACK, 40 ms apart.
TEST(ConnectionWire, SendBufferGrowsToHoldTheBiggestFrame) {
    int wmemMax = tv::kMaxSendBuffer;
    if (FILE *f = fopen("/proc/sys/net/core/wmem_max", "r")) {
        if (fscanf(f, "%d", &wmemMax) != 1) wmemMax = tv::kMaxSendBuffer;
        fclose(f);
    }
    WireCapture cap(32768);
    auto buffer = [&] {
        int v = 0;
        socklen_t len = sizeof v;
        getsockopt(cap.tcpSend, SOL_SOCKET, SO_SNDBUF, &v, &len);
        return v / 2;  // the kernel reports twice what was set
    };
    struct Row {
        size_t frame;
        int want;  // the buffer afterwards, before the system's cap
    } rows[] = {
        {1000, 32768},    {32768, 32768},         {40000, 65536},      {680000, 1 << 20},
        {1000, 1 << 20},  {0, 1 << 20},           {900000, 1 << 20},   {16u << 20, tv::kMaxSendBuffer},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.frame);
        tv::fit_send_buffer(cap.tcpSend, r.frame);
        EXPECT_EQ(buffer(), std::min(r.want, std::max(wmemMax, 32768)));
    }
    tv::fit_send_buffer(-1, 1000);  // no socket: nothing to do, nothing breaks
}

// sendmmsg as the kernel answers when a firewall or a route refuses: scripted per call.
struct MmsgScript {
    int failFrom;      // calls from this one on fail (-1: none)
    int failUntil;     // ...up to before this one (-1: all later calls)
    int err;
    unsigned firstTake;  // calls before failFrom send at most this many messages (0: all)
};
std::atomic<int> g_mmsgCalls{0};
MmsgScript g_mmsg{};

int scripted_sendmmsg(int fd, mmsghdr *msgs, unsigned n, int flags) {
    const int call = g_mmsgCalls.fetch_add(1);
    if (call >= g_mmsg.failFrom && g_mmsg.failFrom >= 0 && (g_mmsg.failUntil < 0 || call < g_mmsg.failUntil)) {
        errno = g_mmsg.err;
        return -1;
    }
    if (g_mmsg.firstTake > 0 && n > g_mmsg.firstTake) n = g_mmsg.firstTake;
    return sendmmsg(fd, msgs, n, flags);
}

// Five datagrams, one message each: a refusal at any call is seen; an ICMP report for an earlier
// datagram (ECONNREFUSED) and an interrupted call cost the datagram in hand one more try.
TEST(ConnectionUdp, RefusedDatagramsAreSeen) {
    const WireCase w = rtptest::wire_cases()[1];  // H.264 FU-A, 5 packets
    struct Case {
        const char *name;
        MmsgScript script;
        int rc;
        int err;
        size_t arrived;
    } cases[] = {
        {"EPERM", {0, -1, EPERM, 0}, tv::kSendRefused, EPERM, 0},
        {"one message out, then ENETUNREACH", {1, -1, ENETUNREACH, 1}, tv::kSendRefused, ENETUNREACH, 1},
        {"EHOSTUNREACH at the third", {2, -1, EHOSTUNREACH, 1}, tv::kSendRefused, EHOSTUNREACH, 2},
        {"ECONNREFUSED once", {0, 1, ECONNREFUSED, 0}, TOVANTA_OK, 0, 5},
        {"ECONNREFUSED again and again", {0, -1, ECONNREFUSED, 0}, tv::kSendRefused, ECONNREFUSED, 0},
        {"EINTR twice", {0, 2, EINTR, 0}, TOVANTA_OK, 0, 5},
    };
    tv::set_udp_segmentation(false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tv::FrameBatch &b = tv::frame_batch();
        ASSERT_EQ(packetize(w, b), TOVANTA_OK);
        ASSERT_EQ(b.entries().size(), 5u);
        WireCapture cap;
        g_mmsg = c.script;
        g_mmsgCalls.store(0);
        tv::set_datagram_sendmmsg(&scripted_sendmmsg);
        const sockaddr_in dst = udp_dest(cap.udpPort);
        int err = 0;
        EXPECT_EQ(tv::send_batch_datagrams(cap.udpSend, reinterpret_cast<const sockaddr *>(&dst), sizeof dst, b, &err),
                  c.rc);
        tv::set_datagram_sendmmsg(nullptr);
        if (c.rc != TOVANTA_OK) {
            EXPECT_EQ(err, c.err);
        }
        cap.finish();
        ASSERT_FALSE(cap.timedOut);
        EXPECT_EQ(cap.datagrams.size(), c.arrived);
    }
    tv::set_udp_segmentation(true);
}

int eperm_sendmmsg(int, mmsghdr *, unsigned, int) {
    errno = EPERM;
    return -1;
}

TOVANTA_STATS_T stats_of(TOVANTA_HANDLE h) {
    TOVANTA_STATS_T st;
    memset(&st, 0, sizeof st);
    st.size = sizeof st;
    EXPECT_EQ(Tovanta_GetStats(h, &st), 0);
    return st;
}

// A session over UDP (kept there by TOVANTA_OPT_UDP_STRICT) whose datagrams a firewall refuses:
// no FRAME_SENT, nothing counted as sent,
// the frames counted as refused, one log line for the whole run and one when sends pass again;
// a refusal that lasts rebuilds the connection.
TEST(ConnectionUdp, RefusedFramesAreNotSentAndALastingRefusalReconnects) {
    using namespace sessiontest;
    const char *kRefused = "UDP video send refused: Operation not permitted (errno 1); frames are dropped while it lasts\n";
    FakeClock clock;
    tvtest::RtspServer server;
    tvtest::LogCapture logs;
    Pusher p;
    // Refused from the first datagram on would otherwise move the session to TCP.
    ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_UDP_STRICT, 1), 0);
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264), TRANSPORT_UDP), 0);
    ASSERT_TRUE(tvtest::wait_for([&] { return logs.contains(kReady); }, 3000));
    // Sending long enough that a broken connection is rebuilt at once.
    ASSERT_TRUE(advance_settled(p.s(), clock, 5));

    std::vector<uint8_t> f(3000, 0x5A);
    const uint8_t head[] = {0, 0, 0, 1, 0x65};
    memcpy(f.data(), head, sizeof head);
    uint32_t ms = 1000;
    auto push = [&] {
        MEDIA_FRAME_T m{};
        m.mediaType = MEDIA_TYPE_VIDEO;
        m.frameType = FRAME_TYPE_KEY;
        m.data = f.data();
        m.u32AVFrameLen = static_cast<uint32_t>(f.size());
        m.timestampSec = ms / 1000;
        m.timestampUsec = ms % 1000 * 1000;
        ms += 40;
        return ZarnStreamPusher_PushFrame(p.h, &m);
    };

    tv::set_datagram_sendmmsg(&eperm_sendmmsg);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(push(), 0);
    ASSERT_TRUE(tvtest::wait_for([&] { return stats_of(p.h).video.droppedRefused == 3; }, 3000));
    TOVANTA_STATS_T st = stats_of(p.h);
    EXPECT_EQ(st.video.framesSent, 0u);
    EXPECT_EQ(st.video.packetsSent, 0u);
    EXPECT_EQ(st.video.bytesSent, 0u);
    EXPECT_EQ(p.ev.count(PUSH_EVENT_FRAME_SENT), 0);
    EXPECT_EQ(logs.count(kRefused), 1);
    EXPECT_FALSE(logs.any_contains("send error"));

    tv::set_datagram_sendmmsg(nullptr);
    ASSERT_EQ(push(), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 3000));
    ASSERT_TRUE(tvtest::wait_for([&] { return server.rtp_count() == 3; }, 3000));
    st = stats_of(p.h);
    EXPECT_EQ(st.video.framesSent, 1u);
    EXPECT_EQ(st.video.packetsSent, 3u);
    EXPECT_TRUE(logs.contains("UDP video sends go through again, 3 frames dropped\n"));
    // The refused frames' sequence numbers were used: the receiver sees the loss.
    EXPECT_EQ(server.rtp()[0].seq(), 9);

    // Refused for kRefusedRebuildMs: the frame after that ends the connection, which is rebuilt.
    tv::set_datagram_sendmmsg(&eperm_sendmmsg);
    ASSERT_EQ(push(), 0);
    ASSERT_TRUE(tvtest::wait_for([&] { return stats_of(p.h).video.droppedRefused == 4; }, 3000));
    ASSERT_TRUE(advance_settled(p.s(), clock, static_cast<uint32_t>(tv::kRefusedRebuildMs / 1000)));
    EXPECT_EQ(p.ev.count(PUSH_EVENT_CONNECTING), 1);
    ASSERT_EQ(push(), 0);
    ASSERT_TRUE(tvtest::wait_for([&] { return logs.any_contains("UDP video sends refused for 3000 ms (2 frames), reconnecting"); }, 3000));
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_CONNECTED, 2, 3000));
    tv::set_datagram_sendmmsg(nullptr);
    EXPECT_EQ(logs.count(kRefused), 2);
    EXPECT_EQ(p.ev.count(PUSH_EVENT_FRAME_SENT), 1);
    EXPECT_EQ(stats_of(p.h).video.framesSent, 1u);
}

}  // namespace
