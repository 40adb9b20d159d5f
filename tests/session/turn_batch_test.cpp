// Frames queued together leave together: the frames that wait when the loop comes round go out
// in one stream send, in queue order, and with TOVANTA_OPT_AAC_PER_PACKET consecutive AAC frames
// share packets, each packet stamped with its first frame's timestamp. The frames are queued
// while the server holds its RECORD answer, so they are all there when sending begins.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <vector>

#include "session/connection.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"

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
