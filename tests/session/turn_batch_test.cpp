// Frames queued together leave together: the frames that wait when the loop comes round go out
// in one stream send, in queue order, and with TOVANTA_OPT_AAC_PER_PACKET consecutive AAC frames
// share packets, each packet stamped with its first frame's timestamp. The frames are queued
// while the server holds its RECORD answer, so they are all there when sending begins. Over UDP
// the frames of a turn leave in one sendmmsg per stream socket, each judged as its own send.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "session/connection.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"
#include "tovanta/stats.h"

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::Reply;
using tvtest::RtspRequest;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

std::atomic<int> g_mediaSends{0};
ssize_t counting_sendmsg(int fd, const msghdr *m, int flags) {
    g_mediaSends.fetch_add(1);
    return sendmsg(fd, m, flags);
}

struct Sent {
    std::vector<tvtest::RtpPacket> packets;
    int sends = 0;
    size_t reports = 0;  // RTCP packets the server had by the end
    int events = 0;
};

// Seven AAC frames (and a video frame after the fourth when withVideo) queued before RECORD is
// answered, then sent.
Sent run(int perPacket, bool withVideo, size_t packets) {
    Sent out;
    RtspServer server;
    std::atomic<bool> queued{false};
    server.set_responder([&](const RtspRequest &r) {
        if (r.method == "RECORD") wait_for([&] { return queued.load(); }, 5000);
        return Reply::ok();
    });
    LogCapture logs;
    Pusher p;
    EXPECT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_AAC_PER_PACKET, perPacket), 0);
    MEDIA_DESC_T d = desc(withVideo ? VIDEO_CODEC_H264 : 0, AUDIO_CODEC_AAC, 44100);
    EXPECT_EQ(start(p.h, server.port(), d), 0);
    EXPECT_TRUE(wait_for([&] { return methods(server.requests()).size() >= 2; }, 3000));
    std::vector<uint8_t> au(100, 0x21);
    const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
    int frames = 0;
    for (int i = 0; i < 7; ++i) {
        au[1] = static_cast<uint8_t>(i);
        MEDIA_FRAME_T f{MEDIA_TYPE_AUDIO, static_cast<uint32_t>(au.size()), 0, 0, au.data(), 10,
                        static_cast<uint32_t>(i * 23220)};
        EXPECT_EQ(ZarnStreamPusher_PushFrame(p.h, &f), 0);
        ++frames;
        if (withVideo && i == 3) {
            MEDIA_FRAME_T v{MEDIA_TYPE_VIDEO, sizeof idr, FRAME_TYPE_KEY, 0, const_cast<uint8_t *>(idr), 10, 80000};
            EXPECT_EQ(ZarnStreamPusher_PushFrame(p.h, &v), 0);
            ++frames;
        }
    }
    g_mediaSends.store(0);
    tv::set_stream_sendmsg(&counting_sendmsg);
    queued.store(true);
    EXPECT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, frames, 5000)) << p.ev.count(PUSH_EVENT_FRAME_SENT);
    EXPECT_TRUE(wait_for([&] { return server.rtp_count() >= packets; }, 3000));
    out.sends = g_mediaSends.load();
    out.reports = server.rtcp().size();
    tv::set_stream_sendmsg(nullptr);
    out.packets = server.rtp();
    out.events = p.ev.count(PUSH_EVENT_FRAME_SENT);
    return out;
}

uint16_t be16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

TEST(TurnBatch, QueuedFramesLeaveInOneSendInQueueOrder) {
    const Sent one = run(1, true, 8);
    ASSERT_EQ(one.packets.size(), 8u);
    // Eight frames queued together; the first frame of each stream brings its first sender
    // report, which leaves at its place: the audio report, four audio frames in one send, the
    // video report, the video frame and three audio frames in one send. (Frame by frame: 10.)
    EXPECT_EQ(one.reports, 2u);
    EXPECT_EQ(one.sends, 4);
    // Queue order: four audio packets, the video frame, three audio packets.
    for (size_t i = 0; i < one.packets.size(); ++i) EXPECT_EQ(one.packets[i].channel, i == 4 ? 0 : 2) << i;
    for (size_t i = 1; i < 7; ++i) {
        const size_t a = i < 4 ? i : i + 1, b = i - 1 < 4 ? i - 1 : i;
        EXPECT_EQ(static_cast<uint16_t>(one.packets[a].seq() - one.packets[b].seq()), 1) << i;
    }
}

TEST(TurnBatch, ConsecutiveAacFramesSharePackets) {
    const Sent one = run(1, false, 7);
    ASSERT_EQ(one.packets.size(), 7u);
    const Sent three = run(3, false, 3);
    ASSERT_EQ(three.packets.size(), 3u);
    EXPECT_EQ(three.events, 7);
    const int units[] = {3, 3, 1};
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const std::vector<uint8_t> &b = three.packets[k].bytes;
        EXPECT_EQ(three.packets[k].timestamp(), one.packets[k * 3].timestamp());
        EXPECT_TRUE(three.packets[k].marker());
        ASSERT_GE(b.size(), 14u);
        EXPECT_EQ(be16(b, 12), 16 * units[k]);
        // Each unit: an AU header of its size, then its raw bytes in order (no ADTS header).
        size_t at = 14 + 2 * static_cast<size_t>(units[k]);
        for (int u = 0; u < units[k]; ++u) {
            EXPECT_EQ(be16(b, 14 + 2 * static_cast<size_t>(u)), 100 << 3);
            ASSERT_GE(b.size(), at + 100);
            EXPECT_EQ(b[at + 1], static_cast<uint8_t>(k * 3 + static_cast<size_t>(u)));  // frame number
            at += 100;
        }
        EXPECT_EQ(at, b.size());
        EXPECT_EQ(static_cast<uint16_t>(three.packets[k].seq() - three.packets[0].seq()), k);
    }
    // The single-unit packets of the same frames: the same bytes, one AU header each.
    EXPECT_EQ(be16(one.packets[0].bytes, 12), 16);
}

TEST(TurnBatch, AVideoFrameEndsTheAacRun) {
    const Sent s = run(8, true, 3);
    // Four audio frames, the video frame, three audio frames: two audio packets around it.
    ASSERT_EQ(s.packets.size(), 3u);
    EXPECT_EQ(s.packets[0].channel, 2);
    EXPECT_EQ(be16(s.packets[0].bytes, 12), 16 * 4);
    EXPECT_EQ(s.packets[1].channel, 0);
    EXPECT_EQ(s.packets[2].channel, 2);
    EXPECT_EQ(be16(s.packets[2].bytes, 12), 16 * 3);
    EXPECT_EQ(s.events, 8);
}

}  // namespace

namespace {

TOVANTA_STATS_T stats(TOVANTA_HANDLE h) {
    TOVANTA_STATS_T st;
    memset(&st, 0, sizeof st);
    st.size = sizeof st;
    Tovanta_GetStats(h, &st);
    return st;
}

std::vector<tvtest::RtpPacket> on_channel(const std::vector<tvtest::RtpPacket> &all, int channel) {
    std::vector<tvtest::RtpPacket> out;
    for (const tvtest::RtpPacket &p : all)
        if (p.channel == channel) out.push_back(p);
    return out;
}

// Over UDP: what each sendmmsg carried (the socket, and each datagram's size; every frame of
// these tests is one datagram), and when it returned. A frame of the refused size is refused.
struct MmsgCall {
    int fd;
    std::vector<size_t> datagrams;
    sessiontest::Clock::time_point done;
};
std::mutex g_callsLock;
std::vector<MmsgCall> g_calls;
std::atomic<size_t> g_refuseSize{0};

int recording_sendmmsg(int fd, mmsghdr *msgs, unsigned n, int flags) {
    unsigned take = 0;
    bool refuse = false;
    for (; take < n; ++take) {
        size_t bytes = 0;
        for (size_t k = 0; k < msgs[take].msg_hdr.msg_iovlen; ++k) bytes += msgs[take].msg_hdr.msg_iov[k].iov_len;
        if (bytes == g_refuseSize.load()) {
            refuse = true;
            break;
        }
    }
    int rc = 0;
    if (take > 0) rc = sendmmsg(fd, msgs, take, flags);
    MmsgCall c{fd, {}, {}};
    for (int i = 0; i < rc; ++i) {
        size_t bytes = 0;
        for (size_t k = 0; k < msgs[i].msg_hdr.msg_iovlen; ++k) bytes += msgs[i].msg_hdr.msg_iov[k].iov_len;
        c.datagrams.push_back(bytes);
    }
    c.done = sessiontest::Clock::now();
    {
        std::lock_guard<std::mutex> g(g_callsLock);
        g_calls.push_back(c);
    }
    if (take == 0 && refuse) {
        errno = EPERM;
        return -1;
    }
    return rc;
}

struct UdpTurn {
    std::vector<MmsgCall> calls;
    std::vector<sessiontest::Event> sent;  // FRAME_SENT events
    std::vector<tvtest::RtpPacket> packets;
    TOVANTA_STATS_T stats;
    int videoFd = -1, audioFd = -1;
    bool refusedLogged = false, throughLogged = false;
};

// Frame i of the turn: audio when even (G.711, 100 + i bytes), else video (H.264, one NAL
// unit, the first a key frame), all queued while RECORD waits for its answer. Its datagram:
// 12 + 100 + i bytes (the start code does not go).
constexpr int kTurnFrames = 8;
size_t datagram_of(int i) { return static_cast<size_t>(12 + 100 + i - (i % 2 ? 4 : 0)); }

// A frame too big for the turn's buffer is `bigFrame` (video, 300 kB).
constexpr size_t kBigFrame = 300 * 1024;

UdpTurn run_udp_turn(int refusedFrame, int bigFrame = -1) {
    UdpTurn out;
    RtspServer server;
    std::atomic<bool> queued{false};
    server.set_responder([&](const RtspRequest &r) {
        if (r.method == "RECORD") wait_for([&] { return queued.load(); }, 5000);
        return Reply::ok();
    });
    LogCapture logs;
    Pusher p;
    EXPECT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, 8000), TRANSPORT_UDP), 0);
    EXPECT_TRUE(wait_for([&] { return methods(server.requests()).size() >= 4; }, 3000));
    for (int i = 0; i < kTurnFrames; ++i) {
        std::vector<uint8_t> f(i == bigFrame ? kBigFrame : static_cast<size_t>(100 + i), static_cast<uint8_t>(i));
        MEDIA_FRAME_T m{};
        if (i % 2) {
            f[0] = f[1] = f[2] = 0;
            f[3] = 1;
            f[4] = i == 1 ? 0x65 : 0x41;
            m.frameType = i == 1 ? FRAME_TYPE_KEY : 0;
        }
        m.mediaType = i % 2 ? MEDIA_TYPE_VIDEO : MEDIA_TYPE_AUDIO;
        m.data = f.data();
        m.u32AVFrameLen = static_cast<uint32_t>(f.size());
        m.timestampSec = 10;
        m.timestampUsec = static_cast<uint32_t>(i / 2 * 40000);
        EXPECT_EQ(ZarnStreamPusher_PushFrame(p.h, &m), 0);
    }
    {
        std::lock_guard<std::mutex> g(g_callsLock);
        g_calls.clear();
    }
    g_refuseSize.store(refusedFrame >= 0 ? datagram_of(refusedFrame) : 0);
    tv::set_datagram_sendmmsg(&recording_sendmmsg);
    queued.store(true);
    const int want = refusedFrame >= 0 ? kTurnFrames - 1 : kTurnFrames;
    EXPECT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, want, 5000)) << p.ev.count(PUSH_EVENT_FRAME_SENT);
    EXPECT_TRUE(wait_for([&] { return server.rtp_count() >= static_cast<size_t>(want); }, 3000));
    EXPECT_TRUE(wait_for([&] {
        return stats(p.h).video.framesSent + stats(p.h).audio.framesSent + stats(p.h).video.droppedRefused ==
               static_cast<uint64_t>(kTurnFrames);
    }, 3000));
    tv::set_datagram_sendmmsg(nullptr);
    out.videoFd = tv::net::load_slot(&p.s()->sockets.videoSock);
    out.audioFd = tv::net::load_slot(&p.s()->sockets.audioSock);
    {
        std::lock_guard<std::mutex> g(g_callsLock);
        out.calls = g_calls;
    }
    for (const sessiontest::Event &e : p.ev.events())
        if (e.code == PUSH_EVENT_FRAME_SENT) out.sent.push_back(e);
    out.packets = server.rtp();
    out.stats = stats(p.h);
    out.refusedLogged =
        logs.count("UDP video send refused: Operation not permitted (errno 1); frames are dropped while it lasts\n") ==
        1;
    out.throughLogged = logs.contains("UDP video sends go through again, 1 frames dropped\n");
    return out;
}

// The first frame of each stream goes alone (a path without a route moves the session to TCP at
// once); the rest of the turn leaves in one sendmmsg per stream socket, in queue order, and each
// frame's FRAME_SENT comes once, after the call that carried it.
TEST(TurnBatchUdp, QueuedFramesLeaveInOneSendmmsgPerStream) {
    const UdpTurn t = run_udp_turn(-1);
    ASSERT_EQ(t.calls.size(), 4u);
    std::map<int, std::vector<std::vector<size_t>>> byFd;
    for (const MmsgCall &c : t.calls) byFd[c.fd].push_back(c.datagrams);
    EXPECT_EQ(byFd[t.audioFd], (std::vector<std::vector<size_t>>{{datagram_of(0)},
                                                                 {datagram_of(2), datagram_of(4), datagram_of(6)}}));
    EXPECT_EQ(byFd[t.videoFd], (std::vector<std::vector<size_t>>{{datagram_of(1)},
                                                                 {datagram_of(3), datagram_of(5), datagram_of(7)}}));
    ASSERT_EQ(t.sent.size(), static_cast<size_t>(kTurnFrames));
    for (int i = 0; i < kTurnFrames; ++i) {
        SCOPED_TRACE(i);
        const sessiontest::Event &e = t.sent[static_cast<size_t>(i)];
        EXPECT_EQ(e.frame.u32AVFrameLen, static_cast<uint32_t>(100 + i));
        bool carried = false;
        for (const MmsgCall &c : t.calls)
            for (size_t d : c.datagrams)
                if (d == datagram_of(i)) {
                    carried = true;
                    EXPECT_GE(e.at, c.done);
                }
        EXPECT_TRUE(carried);
    }
    // Each stream's packets arrive in sequence.
    for (int ch : {0, 2}) {
        std::vector<tvtest::RtpPacket> s = on_channel(t.packets, ch);
        ASSERT_EQ(s.size(), 4u);
        for (size_t i = 1; i < s.size(); ++i) EXPECT_EQ(static_cast<uint16_t>(s[i].seq() - s[i - 1].seq()), 1);
    }
    EXPECT_EQ(t.stats.video.framesSent, 4u);
    EXPECT_EQ(t.stats.audio.framesSent, 4u);
    EXPECT_EQ(t.stats.video.packetsSent, 4u);
}

// One held frame refused in the middle of the turn: only it is not counted nor reported sent;
// those after it on its socket are tried and leave; the refusal run is logged once as it begins
// and once as it ends.
TEST(TurnBatchUdp, ARefusedFrameInTheTurnIsTheOnlyOneNotSent) {
    const UdpTurn t = run_udp_turn(5);
    ASSERT_EQ(t.sent.size(), static_cast<size_t>(kTurnFrames - 1));
    for (const sessiontest::Event &e : t.sent) EXPECT_NE(e.frame.u32AVFrameLen, 105u);
    EXPECT_EQ(t.stats.video.framesSent, 3u);
    EXPECT_EQ(t.stats.video.packetsSent, 3u);
    EXPECT_EQ(t.stats.video.droppedRefused, 1u);
    EXPECT_EQ(t.stats.audio.framesSent, 4u);
    EXPECT_TRUE(t.refusedLogged);
    EXPECT_TRUE(t.throughLogged);
    std::vector<tvtest::RtpPacket> video = on_channel(t.packets, 0);
    ASSERT_EQ(video.size(), 3u);
    // The refused frame's sequence number was used: the receiver sees the loss.
    EXPECT_EQ(static_cast<uint16_t>(video[2].seq() - video[1].seq()), 2);
}

// A frame too big for the turn's buffer leaves at once after what its stream holds, in the same
// call: still one call per socket for the held frames and it, then the rest of the turn.
TEST(TurnBatchUdp, AFrameTooBigToHoldLeavesWithWhatIsHeld) {
    const UdpTurn t = run_udp_turn(-1, 5);
    int videoCalls = 0, audioCalls = 0;
    for (const MmsgCall &c : t.calls) {
        videoCalls += c.fd == t.videoFd;
        audioCalls += c.fd == t.audioFd;
    }
    // Video: its first frame alone, frame 3 with the big one, frame 7 at the end of the turn.
    EXPECT_EQ(videoCalls, 3);
    EXPECT_EQ(audioCalls, 2);
    ASSERT_EQ(t.sent.size(), static_cast<size_t>(kTurnFrames));
    for (int i = 0; i < kTurnFrames; ++i)
        EXPECT_EQ(t.sent[static_cast<size_t>(i)].frame.u32AVFrameLen, i == 5 ? kBigFrame : static_cast<size_t>(100 + i))
            << i;
    EXPECT_EQ(t.stats.video.framesSent, 4u);
}

}  // namespace
