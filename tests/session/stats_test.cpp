// Tovanta_GetStats against the scripted server: counts equal what the server received,
// overflow drops with a server that stops reading, receiver reports, the size guard; the
// congestion signal, the latency cap and the back-off between attempts.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "rtp/rtcp.h"
#include "session/live.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rr_builder.h"
#include "support/rtsp_server.h"
#include "tovanta/options.h"
#include "tovanta/rtp.h"
#include "tovanta/stats.h"

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::RtpPacket;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

TOVANTA_STATS_T stats(TOVANTA_HANDLE h) {
    TOVANTA_STATS_T st;
    memset(&st, 0, sizeof st);
    st.size = sizeof st;
    EXPECT_EQ(Tovanta_GetStats(h, &st), 0);
    return st;
}

// An H.264 frame of len bytes: start code, NAL header, the capture time in the next 8 bytes
// (so the event callback can tell which frame it sees), filler.
std::vector<uint8_t> h264_frame(size_t len, bool key, uint64_t captureMs) {
    std::vector<uint8_t> f(len, 0x5A);
    const uint8_t head[] = {0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41)};
    memcpy(f.data(), head, sizeof head);
    memcpy(f.data() + 5, &captureMs, sizeof captureMs);
    return f;
}

int push_video(TOVANTA_HANDLE h, std::vector<uint8_t> &f, bool key, uint64_t captureMs) {
    MEDIA_FRAME_T m{};
    m.mediaType = MEDIA_TYPE_VIDEO;
    m.frameType = key ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA;
    m.data = f.data();
    m.u32AVFrameLen = static_cast<uint32_t>(f.size());
    m.timestampSec = static_cast<uint32_t>(captureMs / 1000);
    m.timestampUsec = static_cast<uint32_t>(captureMs % 1000 * 1000);
    return Tovanta_PushFrame(h, &m);
}

int push_audio(TOVANTA_HANDLE h, size_t len, uint64_t captureMs) {
    std::vector<uint8_t> a(len, 0x21);
    MEDIA_FRAME_T m{};
    m.mediaType = MEDIA_TYPE_AUDIO;
    m.data = a.data();
    m.u32AVFrameLen = static_cast<uint32_t>(len);
    m.timestampSec = static_cast<uint32_t>(captureMs / 1000);
    m.timestampUsec = static_cast<uint32_t>(captureMs % 1000 * 1000);
    return Tovanta_PushFrame(h, &m);
}

uint64_t wall_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

struct Received {
    size_t packets = 0, bytes = 0, frames = 0;
};

Received on_channel(const std::vector<RtpPacket> &all, int channel) {
    Received r;
    for (const RtpPacket &p : all) {
        if (p.channel != channel) continue;
        ++r.packets;
        r.bytes += p.bytes.size();
        r.frames += p.marker();
    }
    return r;
}

}  // namespace

TEST(StatsCounts, EqualWhatTheServerReceived) {
    for (uint32_t transport : {TRANSPORT_TCP, TRANSPORT_UDP}) {
        SCOPED_TRACE(transport);
        RtspServer server;
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, 8000), transport), 0);
        ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));

        // Over UDP a burst larger than the server's receive buffer could be lost on the way.
        const size_t sizes[] = {40, 1000, 1007, 3000, 12000, transport == TRANSPORT_TCP ? 64000u : 5000u};
        uint64_t ms = 1000;
        for (size_t i = 0; i < 12; ++i) {
            auto f = h264_frame(sizes[i % 6], i % 6 == 0, ms);
            ASSERT_EQ(push_video(p.h, f, i % 6 == 0, ms), 0);
            ASSERT_EQ(push_audio(p.h, 160, ms), 0);
            ms += 40;
        }
        ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 24, 5000));
        TOVANTA_STATS_T st = stats(p.h);
        const uint64_t packets = st.video.packetsSent + st.audio.packetsSent;
        ASSERT_TRUE(wait_for([&] { return server.rtp_count() >= packets; }, 3000));
        const auto rtp = server.rtp();
        const Received v = on_channel(rtp, 0), a = on_channel(rtp, 2);

        EXPECT_EQ(st.state, static_cast<uint32_t>(TOVANTA_STATE_SENDING));
        EXPECT_EQ(st.connectAttempts, 1u);
        EXPECT_EQ(st.connectsEstablished, 1u);
        EXPECT_EQ(st.recordsStarted, 1u);
        EXPECT_EQ(st.video.framesPushed, 12u);
        EXPECT_EQ(st.video.framesSent, 12u);
        EXPECT_EQ(st.video.framesSent, v.frames);
        EXPECT_EQ(st.video.packetsSent, v.packets);
        EXPECT_EQ(st.video.bytesSent, v.bytes);
        EXPECT_EQ(st.audio.framesPushed, 12u);
        EXPECT_EQ(st.audio.framesSent, a.frames);
        EXPECT_EQ(st.audio.packetsSent, a.packets);
        EXPECT_EQ(st.audio.bytesSent, a.bytes);
        EXPECT_EQ(st.audio.bytesSent, 12u * (160 + 12));
        for (const TOVANTA_STREAM_STATS_T *s : {&st.video, &st.audio}) {
            EXPECT_EQ(s->droppedOverflow + s->droppedLatency + s->droppedRefused + s->droppedResume, 0u);
            EXPECT_EQ(s->reportsReceived, 0u);
            EXPECT_EQ(s->rttMs, -1);
        }
        EXPECT_EQ(st.queueFrames, 0u);
        EXPECT_EQ(st.queueBytes, 0u);
        EXPECT_EQ(st.queueCapacity, 1024u * 1024u);
        // Sent within the last second: the rate shows it (the window samples every 100 ms).
        ASSERT_TRUE(wait_for([&] { return stats(p.h).video.sendRateBps > 0; }, 1000));
        // Stop: idle, the counts stay readable.
        ZarnStreamPusher_StopStream(p.h);
        st = stats(p.h);
        EXPECT_EQ(st.state, static_cast<uint32_t>(TOVANTA_STATE_IDLE));
        EXPECT_EQ(st.video.framesSent, 12u);
        EXPECT_EQ(st.queueCapacity, 0u);
    }
}

TEST(StatsCounts, RefusedFramesAreCounted) {
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_AAC_RAW_AU, 1), 0);
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 8000)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    // A delta frame before the connection's first key frame is skipped. No start code: the
    // packetizer refuses it. Audio whose ADTS header gives another length: refused too.
    auto delta = h264_frame(100, false, 960);
    ASSERT_EQ(push_video(p.h, delta, false, 960), 0);
    std::vector<uint8_t> bad(100, 0x11);
    ASSERT_EQ(push_video(p.h, bad, true, 1000), 0);
    std::vector<uint8_t> lying(400, 0x21);
    lying[0] = 0xFF, lying[1] = 0xF1;
    MEDIA_FRAME_T a{};
    a.mediaType = MEDIA_TYPE_AUDIO;
    a.data = lying.data();
    a.u32AVFrameLen = static_cast<uint32_t>(lying.size());
    a.timestampSec = 1;
    ASSERT_EQ(Tovanta_PushFrame(p.h, &a), 0);
    auto good = h264_frame(100, true, 1040);
    ASSERT_EQ(push_video(p.h, good, true, 1040), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 3000));
    ASSERT_TRUE(wait_for([&] { return stats(p.h).queueFrames == 0; }, 1000));
    const TOVANTA_STATS_T st = stats(p.h);
    EXPECT_EQ(st.video.framesPushed, 3u);
    EXPECT_EQ(st.video.framesSent, 1u);
    EXPECT_EQ(st.video.droppedResume, 1u);
    EXPECT_EQ(st.video.droppedRefused, 1u);
    EXPECT_EQ(st.audio.framesPushed, 1u);
    EXPECT_EQ(st.audio.droppedRefused, 1u);
}

// A small ring and a server that stops reading: the writer's overflow rule deletes frames,
// and every frame pushed is accounted for as sent or dropped once the server reads again.
TEST(StatsOverflow, ServerThatStopsReading) {
    RtspServer server;
    server.receive_buffer(32768);
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264), TRANSPORT_TCP, 512), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    server.pause_reading(true);
    uint64_t ms = 1000;
    int refused = 0;
    for (int i = 0; i < 120; ++i, ms += 40) {
        auto f = h264_frame(20000, i % 10 == 0, ms);
        refused += push_video(p.h, f, i % 10 == 0, ms) != 0;
    }
    TOVANTA_STATS_T st = stats(p.h);
    EXPECT_GT(st.video.droppedOverflow, 0u);
    EXPECT_LE(st.queueBytes, st.queueCapacity);
    EXPECT_GT(st.queueOldestMs + 1, 0u);
    server.pause_reading(false);
    ASSERT_TRUE(wait_for([&] { return stats(p.h).queueFrames == 0; }, 10000));
    // The last frame leaves the queue's count when the pump takes it, before it is sent and
    // counted: wait until every frame is accounted for and the server has read what was sent.
    auto accounted = [](const TOVANTA_STATS_T &s) {
        return s.video.framesSent + s.video.droppedOverflow + s.video.droppedRefused + s.video.droppedLatency +
               s.video.droppedResume;
    };
    ASSERT_TRUE(wait_for([&] {
        const TOVANTA_STATS_T s = stats(p.h);
        const Received r = on_channel(server.rtp(), 0);
        return accounted(s) == 120u && r.frames == s.video.framesSent && r.packets == s.video.packetsSent;
    }, 5000));
    st = stats(p.h);
    EXPECT_EQ(st.video.framesPushed, 120u);
    EXPECT_GE(st.video.droppedOverflow, static_cast<uint64_t>(refused));
    EXPECT_EQ(st.video.framesSent + st.video.droppedOverflow + st.video.droppedRefused + st.video.droppedLatency +
                  st.video.droppedResume,
              120u);
    const Received v = on_channel(server.rtp(), 0);
    EXPECT_EQ(v.packets, st.video.packetsSent);
    EXPECT_EQ(v.bytes, st.video.bytesSent);
}

TEST(StatsReports, ReceiverReportsGiveLossJitterAndRoundTrip) {
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, 8000)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));

    // A video frame brings out the stream's first SR; the server answers it once it is 200 ms
    // old and says it held it 50 ms: RTT about 150 ms.
    std::vector<uint8_t> key = h264_frame(400, true, wall_ms());
    ASSERT_EQ(push_video(p.h, key, true, wall_ms()), 0);
    uint32_t lsr = 0;
    ASSERT_TRUE(wait_for([&] {
        for (const RtpPacket &r : server.rtcp())
            if (r.channel == 1 && r.bytes.size() >= 28 && r.bytes[1] == 200)
                lsr = uint32_t(r.bytes[10]) << 24 | uint32_t(r.bytes[11]) << 16 | uint32_t(r.bytes[12]) << 8 | r.bytes[13];
        return lsr != 0;
    }, 3000));
    auto now32 = [] {
        const uint64_t us = tv::wall_us();
        return tv::rtcp::ntp_middle32(tv::rtcp::ntp_from_unix(us / 1000000, us % 1000000));
    };
    ASSERT_TRUE(wait_for([&] { return static_cast<int32_t>(now32() - lsr) >= 200 * 65536 / 1000; }, 3000));
    const uint32_t dlsr = 50 * 65536 / 1000;
    tvtest::RrBlock video{RTP_SSRC_VIDEO, 64, 1000, 77, 450, lsr, dlsr};
    auto rr = tvtest::interleaved(1, tvtest::receiver_report(0x1234, {video}));
    server.send_to_clients(std::string(rr.begin(), rr.end()));
    ASSERT_TRUE(wait_for([&] { return stats(p.h).video.reportsReceived == 1; }, 3000));
    TOVANTA_STATS_T st = stats(p.h);
    EXPECT_EQ(st.video.fractionLost, 64u);
    EXPECT_EQ(st.video.cumulativeLost, 1000);
    EXPECT_EQ(st.video.jitter, 450u);
    EXPECT_GE(st.video.rttMs, 149);
    EXPECT_LT(st.video.rttMs, 1000);
    EXPECT_EQ(st.audio.reportsReceived, 0u);

    // A malformed report (block count past its length) and one about a stranger's SSRC are
    // ignored; the audio block after them in the same read is taken.
    auto bad = tvtest::receiver_report(0x1234, {video});
    bad[0] = 0x83;
    tvtest::RrBlock stranger{0x01020304u, 1, 2, 3, 4, 0, 0};
    tvtest::RrBlock audio{RTP_SSRC_AUDIO, 255, -2, 9, 80, 0, 0};
    std::vector<uint8_t> all = tvtest::interleaved(1, bad);
    auto s2 = tvtest::interleaved(1, tvtest::receiver_report(0x1234, {stranger}));
    auto s3 = tvtest::interleaved(3, tvtest::receiver_report(0x1234, {audio}));
    all.insert(all.end(), s2.begin(), s2.end());
    all.insert(all.end(), s3.begin(), s3.end());
    server.send_to_clients(std::string(all.begin(), all.end()));
    ASSERT_TRUE(wait_for([&] { return stats(p.h).audio.reportsReceived == 1; }, 3000));
    st = stats(p.h);
    EXPECT_EQ(st.video.reportsReceived, 1u);
    EXPECT_EQ(st.video.fractionLost, 64u);
    EXPECT_EQ(st.audio.fractionLost, 255u);
    EXPECT_EQ(st.audio.cumulativeLost, -2);
    EXPECT_EQ(st.audio.jitter, 80u);
    EXPECT_EQ(st.audio.rttMs, -1);  // no LSR: no round trip
    EXPECT_TRUE(logs.contains("RTCP from the server ignored: malformed (32 bytes)\n"));

    // An LSR we never sent and a DLSR longer than the time since ours count their loss
    // figures but leave the round trip as it was.
    const int32_t rtt = st.video.rttMs;
    tvtest::RrBlock unknown{RTP_SSRC_VIDEO, 1, 1, 77, 451, lsr - 65536, 0};
    tvtest::RrBlock wrapped{RTP_SSRC_VIDEO, 2, 2, 78, 452, lsr, 0xF0000000u};
    auto rr2 = tvtest::interleaved(1, tvtest::receiver_report(0x1234, {unknown, wrapped}));
    server.send_to_clients(std::string(rr2.begin(), rr2.end()));
    ASSERT_TRUE(wait_for([&] { return stats(p.h).video.reportsReceived == 3; }, 3000));
    st = stats(p.h);
    EXPECT_EQ(st.video.fractionLost, 2u);
    EXPECT_EQ(st.video.rttMs, rtt);
}

TEST(StatsReports, ReceiverReportOverUdpReachesTheStream) {
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, 8000), TRANSPORT_UDP), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    // The audio stream's client ports, from the second SETUP: RTCP is the second of the pair.
    int rtcpPort = 0;
    for (const auto &r : server.requests()) {
        const std::string t = r.header("Transport");
        const size_t at = t.find("client_port=");
        if (r.method == "SETUP" && at != std::string::npos) rtcpPort = atoi(t.c_str() + t.find('-', at) + 1);
    }
    ASSERT_GT(rtcpPort, 0);
    tvtest::RrBlock audio{RTP_SSRC_AUDIO, 12, 34, 56, 78, 0, 0};
    const auto rr = tvtest::receiver_report(0x1234, {audio});
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(rtcpPort));
    ASSERT_EQ(sendto(fd, rr.data(), rr.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(rr.size()));
    close(fd);
    ASSERT_TRUE(wait_for([&] { return stats(p.h).audio.reportsReceived == 1; }, 3000));
    const TOVANTA_STATS_T st = stats(p.h);
    EXPECT_EQ(st.audio.fractionLost, 12u);
    EXPECT_EQ(st.audio.cumulativeLost, 34);
    EXPECT_EQ(st.audio.jitter, 78u);
    EXPECT_EQ(st.video.reportsReceived, 0u);
}

TEST(StatsRecord, CallerSizeBoundsWhatIsWritten) {
    Pusher p;
    const size_t sizes[] = {8, 12, 20, 72, 100, 248, 264, sizeof(TOVANTA_STATS_T)};  // 248, 264: older records
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        uint8_t buf[sizeof(TOVANTA_STATS_T) + 32];
        memset(buf, 0xA5, sizeof buf);
        auto *st = reinterpret_cast<TOVANTA_STATS_T *>(buf);
        st->size = static_cast<uint32_t>(size);
        ASSERT_EQ(Tovanta_GetStats(p.h, st), 0);
        EXPECT_EQ(st->size, size);
        EXPECT_EQ(st->state, static_cast<uint32_t>(TOVANTA_STATE_IDLE));
        for (size_t i = size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xA5) << "byte " << i;
        if (size == sizeof(TOVANTA_STATS_T)) {
            EXPECT_EQ(st->video.rttMs, -1);
        }
    }
    // A larger record of a newer header: only today's bytes are written, size says so.
    uint8_t big[sizeof(TOVANTA_STATS_T) + 64];
    memset(big, 0xA5, sizeof big);
    reinterpret_cast<TOVANTA_STATS_T *>(big)->size = sizeof big;
    ASSERT_EQ(Tovanta_GetStats(p.h, reinterpret_cast<TOVANTA_STATS_T *>(big)), 0);
    EXPECT_EQ(reinterpret_cast<TOVANTA_STATS_T *>(big)->size, sizeof(TOVANTA_STATS_T));
    for (size_t i = sizeof(TOVANTA_STATS_T); i < sizeof big; ++i) ASSERT_EQ(big[i], 0xA5);

    TOVANTA_STATS_T small;
    small.size = 7;
    EXPECT_EQ(Tovanta_GetStats(p.h, &small), TOVANTA_ERR_HANDLE);
    EXPECT_EQ(Tovanta_GetStats(nullptr, &small), TOVANTA_ERR_HANDLE);
    EXPECT_EQ(Tovanta_GetStats(p.h, nullptr), TOVANTA_ERR_HANDLE);
}

namespace {

// Congestion events with their payload and time, and the capture times of the video frames
// the session reported sent together with the newest capture time pushed then.
struct Recorder {
    struct Congestion {
        int code;
        Clock::time_point at;
        TOVANTA_CONGESTION_T c;
    };
    std::mutex lock;
    std::vector<Congestion> congestion;
    std::vector<std::pair<uint64_t, uint64_t>> sentVideo;  // capture ms, newest pushed ms
    std::atomic<uint64_t> newestPushed{0};

    static int callback(int, int code, void *payload, void *user) {
        auto *r = static_cast<Recorder *>(user);
        std::lock_guard<std::mutex> g(r->lock);
        if (code == PUSH_EVENT_CONGESTION || code == PUSH_EVENT_CONGESTION_CLEARED)
            r->congestion.push_back({code, Clock::now(), *static_cast<TOVANTA_CONGESTION_T *>(payload)});
        if (code == PUSH_EVENT_FRAME_SENT) {
            auto *f = static_cast<MEDIA_FRAME_T *>(payload);
            if (f->mediaType == MEDIA_TYPE_VIDEO && f->u32AVFrameLen >= 13) {
                uint64_t ms;
                memcpy(&ms, f->data + 5, sizeof ms);
                r->sentVideo.push_back({ms, r->newestPushed.load()});
            }
        }
        return 0;
    }
    size_t count(int code) {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (const auto &c : congestion) n += c.code == code;
        return n;
    }
};

// Pushes video at 25 fps in real time, a key frame every second, until stopped; bounded to
// 20 s. Capture times are the schedule's, as a camera's are: a push that comes late on a
// busy machine still carries its frame's time.
class Feeder {
public:
    Feeder(TOVANTA_HANDLE h, Recorder &r, size_t frameLen) : thread_([this, h, &r, frameLen] {
        const auto begin = Clock::now();
        const uint64_t beginMs = wall_ms();
        for (int i = 0; !stop_.load() && i < 500; ++i) {
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(40 * i));
            const uint64_t ms = beginMs + 40 * static_cast<uint64_t>(i);
            auto f = h264_frame(frameLen, i % 25 == 0, ms);
            r.newestPushed.store(ms);
            push_video(h, f, i % 25 == 0, ms);
        }
    }) {}
    ~Feeder() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A video session recording to a server with a small receive buffer, its events going to
// a Recorder.
struct StallRig {
    RtspServer server;
    LogCapture logs;
    Recorder rec;  // outlives the session, whose thread calls into it until stopped
    Pusher p;

    bool start_with(int option, int64_t value) {
        server.receive_buffer(32768);
        ZarnStreamPusher_SetEventCallback(p.h, &Recorder::callback, 0, &rec);
        return Tovanta_SetOption(p.h, option, value) == 0 &&
               start(p.h, server.port(), desc(VIDEO_CODEC_H264)) == 0 &&
               wait_for([&] { return logs.contains(kReady); }, 3000);
    }
};

}  // namespace

TEST(StatsCongestion, RaisedWhileTheServerStallsClearedAfterItDrains) {
    StallRig rig;
    ASSERT_TRUE(rig.start_with(TOVANTA_OPT_CONGESTION_MS, 500));
    auto &[server, logs, rec, p] = rig;
    {
        Feeder feed(p.h, rec, 6000);
        ASSERT_TRUE(wait_for([&] { return stats(p.h).video.framesSent >= 10; }, 3000));
        EXPECT_EQ(rec.count(PUSH_EVENT_CONGESTION), 0u);
        server.pause_reading(true);
        const auto paused = Clock::now();
        // The stall itself: the server reads nothing for 3 s.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        server.pause_reading(false);
        const auto resumed = Clock::now();
        ASSERT_TRUE(wait_for([&] { return rec.count(PUSH_EVENT_CONGESTION) > 0; }, 2000));
        ASSERT_TRUE(wait_for([&] { return rec.count(PUSH_EVENT_CONGESTION_CLEARED) > 0; }, 6000));
        std::lock_guard<std::mutex> g(rec.lock);
        ASSERT_GE(rec.congestion.size(), 2u);
        const auto &raised = rec.congestion[0];
        EXPECT_EQ(raised.code, PUSH_EVENT_CONGESTION);
        EXPECT_GT(raised.c.queueAgeMs, 500u);
        EXPECT_GT(raised.c.queueBytes, 0u);
        // Not before the oldest frame passed the threshold; and while the push thread is held
        // in a blocked send it sees the queue when the send returns: within the threshold and
        // one pump period of the resume at the latest.
        EXPECT_GE(std::chrono::duration<double>(raised.at - paused).count(), 0.5 - 0.05);
        EXPECT_LT(std::chrono::duration<double>(raised.at - resumed).count(), 0.5 + 0.1 + 0.2);
        const auto &cleared = rec.congestion[1];
        EXPECT_EQ(cleared.code, PUSH_EVENT_CONGESTION_CLEARED);
        EXPECT_LT(cleared.c.queueAgeMs, 250u);
        // The times are taken in the callback, a little after the push thread's decision, so
        // they may come up to a scheduling delay short of the spacing the thread kept.
        constexpr double kCallbackSlack = 0.05;
        EXPECT_GE(std::chrono::duration<double>(cleared.at - raised.at).count(), 2.0 - kCallbackSlack);
        for (size_t i = 1; i < rec.congestion.size(); ++i)
            EXPECT_GE(std::chrono::duration<double>(rec.congestion[i].at - rec.congestion[i - 1].at).count(),
                      1.0 - kCallbackSlack);
    }
    EXPECT_EQ(stats(p.h).congested, 0u);
}

TEST(StatsLatencyCap, StallThenResumeRestartsAtAKeyFrameWithinTheCap) {
    StallRig rig;
    ASSERT_TRUE(rig.start_with(TOVANTA_OPT_MAX_LATENCY_MS, 300));
    auto &[server, logs, rec, p] = rig;
    {
        Feeder feed(p.h, rec, 6000);
        ASSERT_TRUE(wait_for([&] { return stats(p.h).video.framesSent >= 10; }, 3000));
        server.pause_reading(true);
        ASSERT_FALSE(wait_for([&] { return stats(p.h).video.droppedOverflow > 0; }, 2500));
        server.pause_reading(false);
        ASSERT_TRUE(wait_for([&] { return stats(p.h).video.droppedLatency > 0; }, 3000));
        // Until the feed has gone on for two more key frames.
        const uint64_t sent = stats(p.h).video.framesSent;
        ASSERT_TRUE(wait_for([&] { return stats(p.h).video.framesSent >= sent + 50; }, 4000));
    }
    const TOVANTA_STATS_T st = stats(p.h);
    EXPECT_GT(st.video.droppedLatency, 10u);
    EXPECT_EQ(st.video.droppedOverflow, 0u);

    // On the wire: the frames, by RTP timestamp; the first after the gap is a key frame.
    const auto rtp = server.rtp();
    struct Frame {
        uint32_t ts;
        uint8_t nal;
    };
    std::vector<Frame> frames;
    for (const RtpPacket &pk : rtp) {
        if (pk.channel != 0 || pk.bytes.size() < 14) continue;
        if (!frames.empty() && frames.back().ts == pk.timestamp()) continue;
        const uint8_t ind = pk.bytes[12];
        const uint8_t nal = (ind & 0x1F) == 28 ? (pk.bytes[13] & 0x1F) : (ind & 0x1F);
        frames.push_back({pk.timestamp(), nal});
    }
    size_t gaps = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        const uint32_t step = frames[i].ts - frames[i - 1].ts;
        if (step <= 90 * 60) continue;  // consecutive frames lie 40 ms apart
        ++gaps;
        EXPECT_EQ(frames[i].nal, 5) << "frame " << i << " after a gap of " << step / 90 << " ms";
    }
    EXPECT_GE(gaps, 1u);
    // No frame decided after the stall lies more than the cap behind: only the one whose send
    // was blocked by the stall reaches the event late.
    std::lock_guard<std::mutex> g(rec.lock);
    size_t late = 0;
    for (const auto &[capture, newest] : rec.sentVideo) late += newest > capture + 300 + 200;
    EXPECT_LE(late, 1u);
}

TEST(StatsBackoff, AttemptTimesFollowTheScheduleAndStopEndsALongPause) {
    Pusher p;
    ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_BACKOFF, 1), 0);
    ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_BACKOFF_MAX_MS, 8000), 0);
    ASSERT_EQ(start(p.h, closed_port(), desc(VIDEO_CODEC_H264)), 0);
    // Pauses of 0.5, 1 and 2 s (each up to a quarter more), then one of 4 s.
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_CONNECTING, 4, 6000));
    std::vector<Clock::time_point> at;
    for (const Event &e : p.ev.events())
        if (e.code == PUSH_EVENT_CONNECTING) at.push_back(e.at);
    const double nominal[] = {0.5, 1.0, 2.0};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const double gap = std::chrono::duration<double>(at[i + 1] - at[i]).count();
        EXPECT_GE(gap, nominal[i] - 0.03);  // event times carry the callback's scheduling delay
        EXPECT_LE(gap, nominal[i] * 1.25 + 0.15);
    }
    ASSERT_TRUE(wait_for([&] { return stats(p.h).state == TOVANTA_STATE_PAUSED && stats(p.h).timeInStateMs >= 1000; },
                         2000));
    const TOVANTA_STATS_T st = stats(p.h);
    EXPECT_EQ(st.connectAttempts, 4u);
    EXPECT_EQ(st.connectsEstablished, 0u);
    EXPECT_EQ(st.lastConnectReason, ECONNREFUSED);
    EXPECT_EQ(st.lastRtspStatus, 0);
    const auto t0 = Clock::now();
    ASSERT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
    EXPECT_LT(secs_since(t0), 0.25);
    EXPECT_EQ(p.ev.count(PUSH_EVENT_STOPPED), 1);
}

TEST(StatsBackoff, ResetAfterAConnectionThatReachedSending) {
    RtspServer server;
    std::atomic<bool> refuse{true};
    server.set_responder([&](const tvtest::RtspRequest &r) {
        if (r.method == "ANNOUNCE" && refuse.load()) return tvtest::Reply::error(503);
        return tvtest::Reply::ok();
    });
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_BACKOFF, 1), 0);
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return server.connections() >= 3; }, 4000));  // pauses 0.5 and 1 s
    refuse.store(false);
    ASSERT_TRUE(wait_for([&] { return stats(p.h).recordsStarted == 1; }, 5000));
    EXPECT_EQ(stats(p.h).lastRtspStatus, 503);  // the refusals before
    EXPECT_EQ(stats(p.h).lastConnectReason, 0);
    refuse.store(true);
    const int before = server.connections();
    server.close_clients();
    // Reconnected at once, refused, and then the first step of the schedule again.
    ASSERT_TRUE(wait_for([&] { return server.connections() >= before + 2; }, 3000));
    std::vector<Clock::time_point> at;
    for (const Event &e : p.ev.events())
        if (e.code == PUSH_EVENT_CONNECTING) at.push_back(e.at);
    ASSERT_GE(at.size(), 2u);
    const double gap = std::chrono::duration<double>(at.back() - at[at.size() - 2]).count();
    EXPECT_GE(gap, 0.47);
    EXPECT_LE(gap, 0.625 + 0.15);
}
