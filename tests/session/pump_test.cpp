// The media pump: RTP clocks (pure), and against the scripted server the transport
// arguments per media, timestamps on the wire, sequence numbers, absent streams, the
// source-lost report and a failing send.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "session/session_internal.h"
#include "tovanta/options.h"
#include "tovanta/stats.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::Reply;
using tvtest::RtpPacket;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {


TEST(PumpClock, RtpTimestampTable) {
    struct Row {
        uint64_t us;
        int32_t rate;  // 0: video
        uint32_t ts;
    } rows[] = {
        {1'000'000, 0, 90000},
        {16'777'215'000, 0, 1'509'949'350u},
        {16'777'216'000, 0, 1'509'949'440u},  // no jump back past 2^24 ms
        {47'721'858'000, 0, 4'294'967'220u},
        {47'721'859'000, 0, 14},  // 4,294,967,310 mod 2^32
        {1'000'500, 0, 90045},    // between whole milliseconds
        {1'000'005, 0, 90000},    // 90000.45 rounds down
        {1'000'006, 0, 90001},    // 90000.54 rounds up
        {1'000'000, 44100, 44100},
        {1'000'000, 8000, 8000},
        {1'000'000, 48000, 48000},
        {3'600'000'000, 44100, 158'760'000u},  // one hour of 44.1 kHz, no drift
        {1'001'000, 44100, 44144},             // 44144.1
        {1'000'011, 44100, 44100},             // 44100.49
        {1'000'012, 44100, 44101},             // 44100.53
        {1'999'999, 8000, 16000},              // 15999.992, across the second boundary
        {1'000'000, 500, 500},
        {16'777'216'000, 8000, 134'217'728u},
        {4'294'967'295'999'999ull, 96000, static_cast<uint32_t>(4'294'967'295ull * 96000 + 96000)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.us);
        SCOPED_TRACE(r.rate);
        uint32_t got = r.rate == 0 ? tv::video_rtp_timestamp(r.us) : tv::audio_rtp_timestamp(r.us, r.rate);
        EXPECT_EQ(got, r.ts);
    }
    EXPECT_EQ(tv::audio_rtp_timestamp(1'000'000, -8000), 0u);
    EXPECT_EQ(tv::frame_capture_us(16777, 216999), 16'777'216'999u);
    EXPECT_EQ(tv::frame_capture_us(4'294'967'295u, 999'999), 4'294'967'295'999'999ull);
    EXPECT_EQ(tv::frame_base_ms(16777, 216999), 16'777'216u);
    // Both fields 0: the time of day, in whole milliseconds.
    uint64_t now = static_cast<uint64_t>(time(nullptr)) * 1'000'000;
    uint64_t tod = tv::frame_capture_us(0, 0);
    EXPECT_EQ(tod % 1000, 0u);
    EXPECT_GE(tod + 2'000'000, now);
    EXPECT_LE(tod, now + 2'000'000);
}

// Frames whose capture times are n * samples / rate apart (in whole microseconds, rounded as
// a caller does) step by exactly `samples` on the RTP clock: across second boundaries, across
// the 2^32 wrap of the RTP clock, and from odd starting points.
TEST(PumpClock, ExactStepsFromMicrosecondCaptureTimes) {
    struct Case {
        int32_t rate;  // 0: video on 90 kHz
        uint32_t num, den;  // frame duration num/den seconds
        uint32_t step;      // expected RTP step
    } cases[] = {
        {44100, 1024, 44100, 1024}, {48000, 1024, 48000, 1024}, {48000, 960, 48000, 960},
        {8000, 160, 8000, 160},     {8000, 1024, 8000, 1024},   {0, 1, 25, 3600},
        {0, 1001, 30000, 3003},     {0, 1, 60, 1500},
    };
    for (const Case &c : cases) {
        const uint64_t clock = c.rate ? static_cast<uint64_t>(c.rate) : 90000u;
        // Start points in µs: a wall-clock-like time just before a second, and just before the
        // RTP clock wraps at 2^32 ticks.
        const uint64_t wrapUs = ((1ull << 32) * 1'000'000ull) / clock;
        const uint64_t starts[] = {1'700'000'000'999'000ull, 999'999, wrapUs - 200'000, 7 * wrapUs - 333'333};
        for (uint64_t t0 : starts) {
            SCOPED_TRACE(testing::Message() << "rate " << c.rate << " frame " << c.num << "/" << c.den
                                            << " start " << t0);
            auto stamp = [&](uint64_t n) {
                // The caller's capture time of frame n, rounded to the microsecond.
                const uint64_t us = t0 + (n * c.num * 1'000'000ull * 2 + c.den) / (2ull * c.den);
                return c.rate ? tv::audio_rtp_timestamp(us, c.rate) : tv::video_rtp_timestamp(us);
            };
            int off = 0;
            bool wrapped = false;
            uint32_t prev = stamp(0);
            for (uint64_t n = 1; n <= 400; ++n) {
                const uint32_t ts = stamp(n);
                if (ts < prev) wrapped = true;
                if (static_cast<uint32_t>(ts - prev) != c.step) ++off;
                prev = ts;
            }
            EXPECT_EQ(off, 0);
            if (t0 != 1'700'000'000'999'000ull && t0 != 999'999) {
                EXPECT_TRUE(wrapped);
            }
        }
    }
}

uint8_t kIdr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x40};
uint8_t kAudio[] = {0x21, 0x10, 0x05, 0x00, 0xa0, 0x1b};

int push(TOVANTA_HANDLE h, uint32_t type, uint32_t ms) {
    MEDIA_FRAME_T f{};
    f.mediaType = type;
    f.frameType = type == MEDIA_TYPE_VIDEO ? FRAME_TYPE_KEY : 0;
    f.data = type == MEDIA_TYPE_VIDEO ? kIdr : kAudio;
    f.u32AVFrameLen = type == MEDIA_TYPE_VIDEO ? sizeof kIdr : sizeof kAudio;
    f.timestampSec = ms / 1000;
    f.timestampUsec = (ms % 1000) * 1000;
    return ZarnStreamPusher_PushFrame(h, &f);
}

std::vector<RtpPacket> on_channel(const std::vector<RtpPacket> &all, int channel) {
    std::vector<RtpPacket> out;
    for (const RtpPacket &p : all)
        if (p.channel == channel) out.push_back(p);
    return out;
}

TEST(PumpTcp, BothMediaInterleavedWithTimestampsAndSequences) {
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 44100)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));

    // One capture clock for both streams, across the 2^32 wrap of the video clock.
    const uint32_t videoMs[] = {47'721'857, 47'721'858, 47'721'859, 47'721'860};
    for (uint32_t ms : videoMs) ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, ms), 0);
    ASSERT_EQ(push(p.h, MEDIA_TYPE_AUDIO, 47'721'858), 0);
    ASSERT_EQ(push(p.h, MEDIA_TYPE_AUDIO, 47'721'859), 0);
    ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 6; }, 3000));

    auto video = on_channel(server.rtp(), 0);
    auto audio = on_channel(server.rtp(), 2);
    ASSERT_EQ(video.size(), 4u);
    ASSERT_EQ(audio.size(), 2u);
    const uint32_t videoTs[] = {4'294'967'130u, 4'294'967'220u, 14, 104};
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(video[i].conn, 0);
        EXPECT_EQ(video[i].payload_type(), 96);
        EXPECT_EQ(video[i].seq(), i);  // the sequence copy was written back
        EXPECT_EQ(video[i].timestamp(), videoTs[i]);
    }
    EXPECT_EQ(audio[0].payload_type(), 97);
    EXPECT_EQ(audio[0].timestamp(), 2'104'533'938u);  // 2,104,533,937.8
    EXPECT_EQ(audio[1].timestamp(), 2'104'533'982u);  // 2,104,533,981.9
    EXPECT_EQ(audio[0].seq(), 0);
    EXPECT_EQ(audio[1].seq(), 1);

    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 6, 1000));
    std::vector<Event> sent;
    for (const Event &e : p.ev.events())
        if (e.code == PUSH_EVENT_FRAME_SENT) sent.push_back(e);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0].frame.mediaType, static_cast<uint32_t>(MEDIA_TYPE_VIDEO));
    EXPECT_EQ(sent[0].frame.u32AVFrameLen, sizeof kIdr);
    EXPECT_EQ(sent[0].frame.frameType, static_cast<uint32_t>(FRAME_TYPE_KEY));
    EXPECT_EQ(sent[0].firstByte, 0);  // data points at the frame's start code
    EXPECT_EQ(sent[0].frame.timestampSec, 0u);
    EXPECT_EQ(sent[0].frame.timestampUsec, 0u);
    EXPECT_EQ(sent[4].frame.mediaType, static_cast<uint32_t>(MEDIA_TYPE_AUDIO));
    EXPECT_EQ(sent[4].frame.u32AVFrameLen, sizeof kAudio);
    EXPECT_EQ(sent[4].firstByte, kAudio[0]);
}

// Opus runs on a 48 kHz RTP clock whatever sample rate the caller announced; the packet is the
// frame as given.
TEST(PumpTcp, OpusOnA48kHzClock) {
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_OPUS, 16000)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    MEDIA_FRAME_T f{};
    f.mediaType = MEDIA_TYPE_AUDIO;
    f.data = kAudio;
    f.u32AVFrameLen = sizeof kAudio;
    const uint32_t us[] = {1'000'000, 1'020'000, 1'040'000};  // 20 ms packets
    for (uint32_t u : us) {
        f.timestampSec = u / 1'000'000;
        f.timestampUsec = u % 1'000'000;
        ASSERT_EQ(ZarnStreamPusher_PushFrame(p.h, &f), 0);
    }
    ASSERT_TRUE(wait_for([&] { return on_channel(server.rtp(), 2).size() == 3; }, 3000));
    auto audio = on_channel(server.rtp(), 2);
    for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_EQ(audio[i].timestamp(), 48000u + 960u * i);
        EXPECT_EQ(audio[i].payload_type(), 97);
        EXPECT_EQ(std::vector<uint8_t>(audio[i].bytes.begin() + 12, audio[i].bytes.end()),
                  std::vector<uint8_t>(kAudio, kAudio + sizeof kAudio));
    }
}

// TOVANTA_OPT_INBAND_PARAMS: an IDR without sets is preceded on the wire by the session's
// (single NAL unit packets, same timestamp); one that carries them goes as it is; sets a frame
// brings become the session's from then on; and by default nothing is added.
TEST(PumpInband, ParameterSetsBeforeKeyFramesThatLackThem) {
    const std::vector<uint8_t> sps = {0x67, 0x42, 0x00, 0x1F, 0xE9}, pps = {0x68, 0xCE, 0x3C, 0x80};
    const std::vector<uint8_t> sps2 = {0x67, 0x4D, 0x00, 0x28, 0xAA, 0xBB}, pps2 = {0x68, 0xEE, 0x06, 0xF2};
    const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x21, 0x40}, pic = {0x41, 0x9A, 0x02, 0x03};
    auto annexb = [](std::initializer_list<std::vector<uint8_t>> nals) {
        std::vector<uint8_t> f;
        for (const auto &n : nals) {
            f.insert(f.end(), {0, 0, 0, 1});
            f.insert(f.end(), n.begin(), n.end());
        }
        return f;
    };
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "option on" : "default");
        RtspServer server;
        LogCapture logs;
        Pusher p;
        if (on) {
            ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_INBAND_PARAMS, 1), 0);
        }
        MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
        memcpy(d.sps, sps.data(), sps.size());
        d.spsLen = static_cast<uint32_t>(sps.size());
        memcpy(d.pps, pps.data(), pps.size());
        d.ppsLen = static_cast<uint32_t>(pps.size());
        ASSERT_EQ(start(p.h, server.port(), d), 0);
        ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
        const std::vector<std::vector<uint8_t>> frames = {
            annexb({idr}),             // 1 s: the session's sets go first
            annexb({pic}),             // 2 s: not a key frame
            annexb({sps, pps, idr}),   // 3 s: brings its own
            annexb({sps2, pps2, idr}), // 4 s: a new resolution
            annexb({idr}),             // 5 s: the new sets go first
        };
        uint32_t sec = 1;
        for (auto f : frames) {
            MEDIA_FRAME_T m{};
            m.mediaType = MEDIA_TYPE_VIDEO;
            m.frameType = FRAME_TYPE_KEY;
            m.data = f.data();
            m.u32AVFrameLen = static_cast<uint32_t>(f.size());
            m.timestampSec = sec++;
            ASSERT_EQ(ZarnStreamPusher_PushFrame(p.h, &m), 0);
        }
        ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 5, 3000));
        using Row = std::pair<uint32_t, std::vector<uint8_t>>;  // timestamp, payload
        std::vector<Row> want;
        if (on) {
            want.push_back({90000, sps});
            want.push_back({90000, pps});
        }
        want.push_back({90000, idr});
        want.push_back({180000, pic});
        for (const auto &n : {sps, pps, idr}) want.push_back({270000, n});
        for (const auto &n : {sps2, pps2, idr}) want.push_back({360000, n});
        if (on) {
            want.push_back({450000, sps2});
            want.push_back({450000, pps2});
        }
        want.push_back({450000, idr});
        ASSERT_TRUE(wait_for([&] { return on_channel(server.rtp(), 0).size() >= want.size(); }, 3000));
        const auto video = on_channel(server.rtp(), 0);
        ASSERT_EQ(video.size(), want.size());
        for (size_t i = 0; i < video.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(video[i].seq(), i);
            EXPECT_EQ(video[i].timestamp(), want[i].first);
            EXPECT_EQ(std::vector<uint8_t>(video[i].bytes.begin() + 12, video[i].bytes.end()), want[i].second);
            const bool last = i + 1 == video.size() || video[i + 1].timestamp() != video[i].timestamp();
            EXPECT_EQ(video[i].marker(), last);
        }
    }
}

// UDP to a server given by name: packets go to the address resolved at connect, each
// medium to the RTP port the server gave in its SETUP answer.
TEST(PumpUdp, EachMediumToItsServerPort) {
    RtspServer server;
    LogCapture logs;
    Pusher p;
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, 8000);
    ASSERT_EQ(ZarnStreamPusher_StartStream(p.h, "localhost", server.port(), "live", TRANSPORT_UDP, "", "", &d, 1024, 0),
              0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, 1000), 0);
    ASSERT_EQ(push(p.h, MEDIA_TYPE_AUDIO, 1000), 0);
    ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 2; }, 3000));
    auto video = on_channel(server.rtp(), 0);
    auto audio = on_channel(server.rtp(), 2);
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(video[0].conn, -1);  // a datagram on the video port
    EXPECT_EQ(video[0].timestamp(), 90000u);
    EXPECT_EQ(audio[0].conn, -1);
    EXPECT_EQ(audio[0].timestamp(), 8000u);
    EXPECT_EQ(audio[0].payload_type(), 97);
}

TEST(PumpDispatch, FrameOfAbsentStreamIsSkippedAndReported) {
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(0, AUDIO_CODEC_G711A, 8000)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, 1000), 0);
    ASSERT_EQ(push(p.h, MEDIA_TYPE_AUDIO, 1000), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 2, 3000));
    ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 1; }, 1000));
    EXPECT_TRUE(logs.contains("Unknown Media Type.  1\n"));
    EXPECT_TRUE(on_channel(server.rtp(), 0).empty());
    for (const Event &e : p.ev.events()) {
        if (e.code != PUSH_EVENT_FRAME_SENT) continue;
        EXPECT_EQ(e.frame.mediaType, static_cast<uint32_t>(MEDIA_TYPE_VIDEO));
        break;
    }
}

TEST(PumpSource, LostReportedOncePerSilence) {
    const char *kLost = "Video source is lost.   times:5\n";
    FakeClock clock;
    const uint32_t t0 = clock.get();
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));

    clock.set(t0 + 4);
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_FALSE(logs.any_contains("Video source is lost."));
    clock.set(t0 + 5);
    ASSERT_TRUE(wait_for([&] { return logs.count(kLost) == 1; }, 1000));
    clock.set(t0 + 10);
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_EQ(logs.count(kLost), 1);
    EXPECT_FALSE(logs.any_contains("times:10"));

    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, 1000), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 2000));
    EXPECT_TRUE(logs.contains("Send data.  Ret: 0\n"));
    clock.set(t0 + 15);
    ASSERT_TRUE(wait_for([&] { return logs.count(kLost) == 2; }, 1000));
}

// A send that fails ends the cycle silently; sending reconnects at once, the frame is not
// retried and the new connection's sequence numbers start at 0.
TEST(PumpSend, FailureEndsCycleWithoutEvent) {
    FakeClock clock;
    RtspServer server;
    server.keep_open_on_eof(true);  // so the pusher sees no end of stream, only the failed send
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, 1000), 0);
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, 1040), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 2, 3000));

    ASSERT_TRUE(advance_settled(p.s(), clock, 5));  // sending long enough to count as an outage; reports sent
    shutdown(tv::net::load_slot(&p.s()->sockets.rtspSock), SHUT_WR);
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, 1080), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains("Sending data fails, disconnect...\n"); }, 3000));
    // Under the test clock a pause would not end: the reconnection comes without one.
    ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 2; }, 3000));
    EXPECT_EQ(p.ev.codes(), (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECTED, PUSH_EVENT_RECORDING,
                                              PUSH_EVENT_FRAME_SENT, PUSH_EVENT_FRAME_SENT, PUSH_EVENT_CONNECTING,
                                              PUSH_EVENT_CONNECTED, PUSH_EVENT_RECORDING}));

    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, 1120), 0);
    std::vector<RtpPacket> second;
    ASSERT_TRUE(wait_for(
        [&] {
            second.clear();
            for (const RtpPacket &pk : server.rtp())
                if (pk.conn == 1) second.push_back(pk);
            return !second.empty();
        },
        3000));
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_EQ(server.rtp().size(), 3u);  // the failed frame was not sent again
    EXPECT_EQ(second[0].seq(), 0);
    EXPECT_EQ(second[0].timestamp(), 1120u * 90);
}

// A capture clock that starts at 0 and frames that wait for RECORD: every frame goes out with
// its own stamp (the first, at 0/0, is time 0), and the first report maps them to the wall
// clock at their push, not at the later send. Pushed at once, the last of them (360 ms) is
// the least delayed: it was captured when it was pushed.
TEST(PumpTimeline, FramesThatWaitKeepTheirStampsAndTheReportTheirPushTime) {
    RtspServer server;
    Reply record;
    record.delay_ms = 400;
    server.script(Reply::ok(), Reply::ok(), record);
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return server.requests().size() >= 3; }, 3000));  // RECORD is on its way
    const auto pushed = std::chrono::system_clock::now();
    for (uint32_t k = 0; k < 10; ++k) ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, 40 * k), 0);
    ASSERT_TRUE(wait_for([&] { return on_channel(server.rtp(), 0).size() == 10; }, 3000));
    const auto video = on_channel(server.rtp(), 0);
    for (size_t k = 0; k < video.size(); ++k) EXPECT_EQ(video[k].timestamp(), 3600u * k) << k;

    const auto rtcp = on_channel(server.rtcp(), 1);
    ASSERT_FALSE(rtcp.empty());
    const std::vector<uint8_t> &b = rtcp[0].bytes;
    ASSERT_GE(b.size(), 20u);
    auto be32 = [&](size_t at) { return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3]; };
    const double ntpMs = (static_cast<double>(be32(8)) - 2208988800.0) * 1000.0 + be32(12) * 1000.0 / 4294967296.0;
    // The wall time the report gives media time 0.
    const double zeroMs = ntpMs - static_cast<int32_t>(be32(16)) / 90.0;
    const double pushMs =
        std::chrono::duration<double, std::milli>(pushed.time_since_epoch()).count();
    EXPECT_NEAR(zeroMs + 360.0, pushMs, 50.0) << "media time 360 ms is mapped " << zeroMs + 360.0 - pushMs
                                              << " ms after its push";
    EXPECT_FALSE(logs.any_contains("capture clock jumped"));
}

// Frames queued while the server takes its time to answer RECORD, the oldest pushed more than
// the bound before the newest: no burst goes out. Video starts at the newest queued key frame
// when no video frame follows it, else at the first key frame pushed after the decision; audio
// at that key frame's media time; each frame with its own stamp; the rest is counted and said
// once. Bound 0 sends the whole backlog.
TEST(PumpTimeline, BacklogAtConnectNeverGoesAsABurst) {
    uint8_t delta[] = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x03};
    auto push_delta = [&](TOVANTA_HANDLE h, uint32_t ms) {
        MEDIA_FRAME_T f{};
        f.mediaType = MEDIA_TYPE_VIDEO;
        f.frameType = FRAME_TYPE_DELTA;
        f.data = delta;
        f.u32AVFrameLen = sizeof delta;
        f.timestampSec = ms / 1000;
        f.timestampUsec = (ms % 1000) * 1000;
        return ZarnStreamPusher_PushFrame(h, &f);
    };
    // 'K' key frame, 'D' delta, 'A' audio at a media time (ms).
    auto push_all = [&](TOVANTA_HANDLE h, const std::vector<std::pair<char, uint32_t>> &frames) {
        for (const auto &f : frames) {
            const int rc = f.first == 'D' ? push_delta(h, f.second)
                                          : push(h, f.first == 'K' ? MEDIA_TYPE_VIDEO : MEDIA_TYPE_AUDIO, f.second);
            if (rc != 0) return rc;
        }
        return 0;
    };
    const struct {
        const char *name;
        int64_t boundMs;
        std::vector<std::pair<char, uint32_t>> newest, after;  // queued last; pushed after the decision
        std::vector<uint32_t> video, audio;                    // media ms of the frames sent
        uint64_t skippedVideo, skippedAudio;
    } rows[] = {
        {"the key frame is the newest video queued", 300, {{'K', 1000}, {'A', 1000}, {'A', 1020}}, {}, {1000},
         {1000, 1020}, 2, 2},
        {"a delta follows it: the next key frame pushed",
         300,
         {{'K', 1000}, {'A', 1000}, {'D', 1040}, {'A', 1020}},
         {{'A', 1060}, {'K', 1080}, {'D', 1120}, {'A', 1080}},
         {1080, 1120},
         {1080},
         4,
         5},
        {"bound 0", 0, {{'K', 1000}, {'A', 1000}, {'D', 1040}, {'A', 1020}}, {}, {0, 40, 1000, 1040},
         {0, 20, 1000, 1020}, 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        RtspServer server;
        Reply record;
        record.delay_ms = 1500;
        server.script(Reply::ok(), Reply::ok(), record);
        LogCapture logs;
        Pusher p;
        auto stats = [&] {
            TOVANTA_STATS_T st{};
            st.size = sizeof st;
            EXPECT_EQ(Tovanta_GetStats(p.h, &st), 0);
            return st;
        };
        ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_CONNECT_BACKLOG_MS, row.boundMs), 0);
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, 8000)), 0);
        ASSERT_TRUE(wait_for([&] { return server.requests().size() >= 4; }, 3000));  // RECORD is on its way
        const auto first = std::chrono::steady_clock::now();
        ASSERT_EQ(push_all(p.h, {{'K', 0}, {'A', 0}, {'D', 40}, {'A', 20}}), 0);
        // The newest frames are pushed more than the bound after the oldest.
        ASSERT_TRUE(wait_for([&] { return std::chrono::steady_clock::now() - first > std::chrono::milliseconds(330); },
                             1000));
        ASSERT_EQ(push_all(p.h, row.newest), 0);
        if (!row.after.empty()) {
            // The whole queue is skipped before anything goes.
            const uint64_t queued = 2 + row.newest.size() / 2;
            ASSERT_TRUE(wait_for(
                [&] {
                    const TOVANTA_STATS_T st = stats();
                    return st.videoBacklogSkipped == queued && st.audioBacklogSkipped == queued;
                },
                5000));
            EXPECT_TRUE(server.rtp().empty());
            ASSERT_EQ(push_all(p.h, row.after), 0);
        }
        const size_t frames = row.video.size() + row.audio.size();
        ASSERT_TRUE(wait_for(
            [&] {
                return on_channel(server.rtp(), 0).size() + on_channel(server.rtp(), 2).size() >= frames &&
                       p.ev.count(PUSH_EVENT_FRAME_SENT) >= static_cast<int>(frames);
            },
            5000));
        std::vector<uint32_t> video, audio;
        for (const RtpPacket &pk : on_channel(server.rtp(), 0)) video.push_back(pk.timestamp());
        for (const RtpPacket &pk : on_channel(server.rtp(), 2)) audio.push_back(pk.timestamp());
        std::vector<uint32_t> wantVideo, wantAudio;
        for (uint32_t ms : row.video) wantVideo.push_back(ms * 90);
        for (uint32_t ms : row.audio) wantAudio.push_back(ms * 8);
        EXPECT_EQ(video, wantVideo);
        EXPECT_EQ(audio, wantAudio);
        const TOVANTA_STATS_T st = stats();
        EXPECT_EQ(st.videoBacklogSkipped, row.skippedVideo);
        EXPECT_EQ(st.audioBacklogSkipped, row.skippedAudio);
        EXPECT_EQ(st.video.droppedResume, 0u);  // video started at a key frame: nothing waited for one
        if (row.boundMs > 0) {
            const std::string line = "ms at connect: skipped " + std::to_string(row.skippedVideo) + " video and " +
                                     std::to_string(row.skippedAudio) + " audio frames to start near now\n";
            EXPECT_TRUE(logs.any_contains(line)) << line;
        }
        int said = 0;
        for (const std::string &m : logs.messages()) said += m.rfind("Backlog of ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(said, row.boundMs > 0 ? 1 : 0);
    }
}

// A clock that goes back and one that leaps ahead: the stream goes on one frame after its
// highest timestamp, with a warning and a count in the statistics for each.
TEST(PumpTimeline, JumpsReanchorWithAWarningAndACount) {
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, 8000)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    const uint32_t ms[] = {7000, 7040, 0, 40, 10'080, 10'120};
    for (uint32_t m : ms) ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, m), 0);
    ASSERT_TRUE(wait_for([&] { return on_channel(server.rtp(), 0).size() == 6; }, 3000));
    const auto video = on_channel(server.rtp(), 0);
    for (size_t k = 0; k < video.size(); ++k) EXPECT_EQ(video[k].timestamp(), 7000u * 90 + 3600u * k) << k;
    EXPECT_EQ(logs.count("Video capture clock jumped to 0.000000 s: timestamps go on from the last frame (re-anchor 1)\n"), 1);
    EXPECT_EQ(logs.count("Video capture clock jumped to 10.080000 s: timestamps go on from the last frame (re-anchor 2)\n"), 1);
    TOVANTA_STATS_T st{};
    st.size = sizeof st;
    ASSERT_EQ(Tovanta_GetStats(p.h, &st), 0);
    EXPECT_EQ(st.size, sizeof st);
    EXPECT_EQ(st.videoReanchors, 2u);
    EXPECT_EQ(st.audioReanchors, 0u);
    // A caller built against the record without the counters gets the first 248 bytes only.
    unsigned char old[264];
    memset(old, 0xAB, sizeof old);
    reinterpret_cast<TOVANTA_STATS_T *>(old)->size = 248;
    ASSERT_EQ(Tovanta_GetStats(p.h, reinterpret_cast<TOVANTA_STATS_T *>(old)), 0);
    EXPECT_EQ(old[248], 0xAB);
}

}  // namespace
