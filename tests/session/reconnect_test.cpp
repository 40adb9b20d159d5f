// Reconnecting: a server that drops the connection right after RECORD gets one connection per
// pause, a real outage is reconnected at once, every connection's video starts at a key
// frame, and the log lines of failing cycles are rate-limited.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/log_limit.h"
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

TEST(Reconnect, ServerDroppingAfterRecordGetsOneConnectionPerPause) {
    FakeClock clock;
    RtspServer server;
    server.script(Reply::ok(), Reply::ok(), Reply::answer_then_close());
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_PEER_CLOSED, 1, 3000));
    ASSERT_TRUE(settle(p.s(), clock));
    ASSERT_TRUE(advance_settled(p.s(), clock, 3));
    EXPECT_EQ(server.connections(), 1) << "3 s into the pause";
    clock.advance(1);
    ASSERT_TRUE(wait_for([&] { return server.connections() >= 2; }, 3000));
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_PEER_CLOSED, 2, 3000));
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(logs.count("Connect success\n"), 2);
}

TEST(Reconnect, AfterFiveSecondsOfSendingAtOnce) {
    FakeClock clock;
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 1; }, 3000));
    ASSERT_TRUE(advance_settled(p.s(), clock, 4));
    server.close_clients();
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_PEER_CLOSED, 1, 3000));
    ASSERT_TRUE(settle(p.s(), clock));
    ASSERT_TRUE(advance_settled(p.s(), clock, 3));
    EXPECT_EQ(logs.count(kReady), 1) << "4 s of sending: the pause";
    clock.advance(1);
    ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 2; }, 3000));

    // Under the test clock a pause would not end: the reconnection comes without one.
    ASSERT_TRUE(advance_settled(p.s(), clock, 5));
    server.close_clients();
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_PEER_CLOSED, 2, 3000));
    ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 3; }, 3000)) << "5 s of sending: at once";
}

// NAL unit type of the frame an RTP packet starts, or -1 when it continues one.
int starts_nal(const tvtest::RtpPacket &r) {
    if (r.bytes.size() < 14) return -1;
    const uint8_t *pl = r.bytes.data() + 12;
    int type = pl[0] & 0x1F;
    if (type != 28) return type;
    return (pl[1] & 0x80) != 0 ? pl[1] & 0x1F : -1;
}

TEST(Reconnect, EveryConnectionsVideoStartsAtAKeyFrameAndAudioFlows) {
    FakeClock clock;
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, 8000)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 1; }, 3000));

    // GOPs of 25 frames of 30 KB, an audio frame after each; the server is reset in the middle
    // of the stream three times, a GOP's worth of frames queued each time.
    std::vector<uint8_t> v(30000, 0x11), a(160, 0x22);
    v[0] = v[1] = v[2] = 0;
    v[3] = 1;
    uint32_t n = 0;
    auto push_frames = [&](int count) {
        for (int i = 0; i < count; ++i, ++n) {
            const bool key = n % 25 == 0;
            v[4] = key ? 0x65 : 0x41;
            MEDIA_FRAME_T f{MEDIA_TYPE_VIDEO, static_cast<uint32_t>(v.size()),
                            key ? uint32_t{FRAME_TYPE_KEY} : uint32_t{FRAME_TYPE_DELTA}, 0, v.data(), 100 + n, 0};
            ASSERT_EQ(ZarnStreamPusher_PushFrame(p.h, &f), 0);
            MEDIA_FRAME_T g{MEDIA_TYPE_AUDIO, static_cast<uint32_t>(a.size()), FRAME_TYPE_KEY, 0, a.data(), 100 + n, 0};
            ASSERT_EQ(ZarnStreamPusher_PushFrame(p.h, &g), 0);
        }
    };
    auto key_on = [&](int conn) {
        return wait_for([&] {
            for (const auto &r : server.rtp())
                if (r.conn == conn && r.channel == 0 && starts_nal(r) == 5) return true;
            return false;
        }, 5000);
    };
    push_frames(10);
    ASSERT_TRUE(key_on(0));
    for (int reset = 1; reset <= 3; ++reset) {
        server.pause_reading(true);  // the next frames back up behind a busy server
        push_frames(12);
        clock.advance(5);
        server.close_clients();
        server.pause_reading(false);
        ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == reset + 1; }, 3000));
        push_frames(25 - n % 25 + 2);  // past the next key frame
        ASSERT_TRUE(key_on(reset));
    }

    std::map<int, int> firstVideo;   // connection: NAL type of its first video frame
    std::map<int, int> audioBefore;  // connection: audio packets before its first video packet
    for (const auto &r : server.rtp()) {
        if (r.channel == 0 && firstVideo.count(r.conn) == 0) firstVideo[r.conn] = starts_nal(r);
        if (r.channel == 2 && firstVideo.count(r.conn) == 0) ++audioBefore[r.conn];
    }
    ASSERT_EQ(firstVideo.size(), 4u);
    for (const auto &[conn, type] : firstVideo) EXPECT_EQ(type, 5) << "connection " << conn;
    EXPECT_GT(p.s()->videoSkipped, 0u);
    int audioWhileSkipping = 0;
    for (int conn = 1; conn <= 3; ++conn) audioWhileSkipping += audioBefore[conn];
    EXPECT_GT(audioWhileSkipping, 0) << "audio is not held back while video waits";
}

TEST(ReconnectLog, BurstThenAFewLinesASecondWithTheCountLeftOut) {
    tv::LogLimit lim;
    struct Step {
        uint64_t atMs;
        int lines;
        int passed;
        std::vector<uint32_t> reports;  // counts reported with the lines that passed
    } steps[] = {
        {1000, 25, 20, {}},   // the burst
        {1100, 5, 0, {}},     // 0.4 of a line earned
        {1250, 1, 1, {10}},   // a whole line: it reports the 10 left out
        {1500, 2, 1, {}},
        {3500, 20, 8, {1}},   // 2 s earn 8 lines
        {60000, 30, 20, {12}}, // a quiet minute refills the burst, never more
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.atMs);
        int passed = 0;
        std::vector<uint32_t> reports;
        for (int i = 0; i < st.lines; ++i) {
            uint32_t report = 0;
            if (tv::log_limit_admit(&lim, st.atMs, &report)) ++passed;
            if (report != 0) reports.push_back(report);
        }
        EXPECT_EQ(passed, st.passed);
        EXPECT_EQ(reports, st.reports);
    }
}

TEST(ReconnectLog, FailingHandshakesAreRateLimited) {
    FakeClock clock;
    RtspServer server;
    server.script(Reply::error(503));
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.count("close socket..\n") == 1; }, 3000));
    ASSERT_TRUE(settle(p.s(), clock));
    clock.advance(4);
    ASSERT_TRUE(wait_for([&] { return logs.count("close socket..\n") == 2; }, 3000));
    const int perCycle = static_cast<int>(logs.messages().size()) / 2;
    EXPECT_LE(perCycle, static_cast<int>(tv::kLogBurst));
}

}  // namespace
