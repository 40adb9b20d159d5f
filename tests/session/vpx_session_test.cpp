// VP8 and VP9 sessions: the announcement, frames classified by their own header for the
// key-frame rules whatever the caller called them, and picture IDs that go on over a
// reconnect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

using Bytes = std::vector<uint8_t>;

struct Codec {
    uint32_t id;
    const char *rtpmap;
    Bytes key, delta, bad;  // frame headers; a body follows
    int descLen;
};

const Codec kCodecs[] = {
    {VIDEO_CODEC_VP8, "a=rtpmap:96 VP8/90000\r\n", {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, 0x40, 0x01, 0xF0, 0x00},
     {0x31, 0x02, 0x00}, {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2B, 0x40, 0x01, 0xF0, 0x00}, 4},
    {VIDEO_CODEC_VP9, "a=rtpmap:96 VP9/90000\r\n", {0x82, 0x49, 0x83, 0x42}, {0x86, 0x00}, {0x02, 0x49, 0x83, 0x42}, 3},
};

Bytes frame(const Bytes &head, size_t len, uint8_t fill) {
    Bytes f = head;
    f.resize(len, fill);
    return f;
}

int push(TOVANTA_HANDLE h, Bytes &f, uint32_t type, uint32_t sec) {
    MEDIA_FRAME_T m{MEDIA_TYPE_VIDEO, static_cast<uint32_t>(f.size()), type, 0, f.data(), sec, 0};
    return ZarnStreamPusher_PushFrame(h, &m);
}

// The video frames the server got, in order: first payload byte after the descriptor and the
// picture ID of each, from the packets that start a frame.
struct Seen {
    int conn;
    uint8_t first;
    uint16_t pictureId;
};
std::vector<Seen> frames_seen(const RtspServer &server, const Codec &c) {
    std::vector<Seen> out;
    for (const auto &r : server.rtp()) {
        if (r.channel != 0 || r.bytes.size() < 12u + c.descLen + 1) continue;
        const uint8_t *d = r.bytes.data() + 12;
        const bool starts = c.id == VIDEO_CODEC_VP8 ? (d[0] & 0x10) != 0 : (d[0] & 0x08) != 0;
        if (!starts) continue;
        const uint8_t *pid = d + (c.id == VIDEO_CODEC_VP8 ? 2 : 1);
        out.push_back({r.conn, d[c.descLen], static_cast<uint16_t>((pid[0] & 0x7F) << 8 | pid[1])});
    }
    return out;
}

TEST(VpxSession, FramesGoByTheirOwnHeader) {
    for (const Codec &c : kCodecs) {
        SCOPED_TRACE(c.rtpmap);
        RtspServer server;
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(start(p.h, server.port(), desc(c.id)), 0);
        ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 1; }, 3000));
        const auto reqs = server.requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_NE(reqs[0].text.find("m=video 0 RTP/AVP 96\r\n" + std::string(c.rtpmap) + "a=control:streamid=0\r\n"),
                  std::string::npos)
            << reqs[0].text;

        Bytes deltaAsKey = frame(c.delta, 300, 0x31), keyAsDelta = frame(c.key, 2500, 0x41);
        Bytes delta = frame(c.delta, 400, 0x51), delta2 = frame(c.delta, 400, 0x61), bad = frame(c.bad, 50, 1);
        // Pushed as a key frame, it is none: the connection still waits for a key frame.
        EXPECT_EQ(push(p.h, deltaAsKey, FRAME_TYPE_KEY, 100), 0);
        EXPECT_EQ(push(p.h, keyAsDelta, FRAME_TYPE_DELTA, 101), 0);
        EXPECT_EQ(push(p.h, delta, FRAME_TYPE_KEY, 102), 0);
        EXPECT_EQ(push(p.h, bad, FRAME_TYPE_KEY, 103), TOVANTA_ERR_INVALID);
        EXPECT_EQ(push(p.h, delta2, FRAME_TYPE_DELTA, 104), 0);
        Bytes config = frame(c.key, 20, 0);
        MEDIA_FRAME_T cf{MEDIA_TYPE_VIDEO, 20, FRAME_TYPE_CONFIG, 0, config.data(), 0, 0};
        EXPECT_EQ(ZarnStreamPusher_PushFrame(p.h, &cf), TOVANTA_ERR_INVALID);

        ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 3, 3000));
        // Sent is not yet read by the server: wait for its side too.
        ASSERT_TRUE(wait_for([&] { return frames_seen(server, c).size() >= 3; }, 3000));
        const std::vector<Seen> seen = frames_seen(server, c);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].first, c.key[0]) << "the key frame pushed as a delta frame goes first";
        EXPECT_EQ(seen[1].first, c.delta[0]);
        EXPECT_EQ(seen[1].pictureId, (seen[0].pictureId + 1) & 0x7FFF);
        EXPECT_EQ(seen[2].pictureId, (seen[0].pictureId + 2) & 0x7FFF);
        EXPECT_EQ(p.s()->videoSkipped, 1u);
        EXPECT_TRUE(logs.any_contains("frame of 50 bytes refused, its header is no valid one"));
        EXPECT_TRUE(logs.any_contains("has no parameter sets; configuration frame of 20 bytes refused"));
        // Told once per start, not at every frame.
        int told = 0;
        for (const char *what : {"pushed as a key frame is a delta frame", "pushed as a delta frame is a key frame"})
            told += logs.any_contains(what) ? 1 : 0;
        EXPECT_EQ(told, 1);
    }
}

TEST(VpxSession, PictureIdGoesOnOverAReconnect) {
    for (const Codec &c : kCodecs) {
        SCOPED_TRACE(c.rtpmap);
        FakeClock clock;
        RtspServer server;
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(start(p.h, server.port(), desc(c.id), TRANSPORT_UDP), 0);
        ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 1; }, 3000));
        Bytes key = frame(c.key, 1800, 0x41), delta = frame(c.delta, 200, 0x51);
        ASSERT_EQ(push(p.h, key, FRAME_TYPE_KEY, 100), 0);
        ASSERT_EQ(push(p.h, delta, FRAME_TYPE_DELTA, 101), 0);
        ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 2, 3000));
        // Five seconds of sending: the reconnection comes at once.
        ASSERT_TRUE(advance_settled(p.s(), clock, 5));
        server.close_clients();
        ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 2; }, 3000));
        ASSERT_EQ(push(p.h, key, FRAME_TYPE_KEY, 102), 0);
        ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 3, 3000));
        ASSERT_TRUE(wait_for([&] { return frames_seen(server, c).size() == 3; }, 3000));
        const std::vector<Seen> seen = frames_seen(server, c);
        EXPECT_EQ(seen[1].pictureId, (seen[0].pictureId + 1) & 0x7FFF);
        EXPECT_EQ(seen[2].pictureId, (seen[0].pictureId + 2) & 0x7FFF) << "the next connection goes on";
        EXPECT_EQ(seen[2].first, c.key[0]);
    }
}

}  // namespace
