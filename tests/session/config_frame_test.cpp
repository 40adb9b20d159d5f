// Configuration frames (FRAME_TYPE_CONFIG) and the sets in front of key frames: what the scan
// takes, what a session keeps and announces, and the first ANNOUNCE's wait for the sets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "session/config_frame.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "tovanta/stats.h"

namespace {

using sessiontest::Clock;
using sessiontest::desc;
using sessiontest::Pusher;
using sessiontest::start;
using Bytes = std::vector<uint8_t>;

// Annex B from NAL units (each behind a 4-byte start code).
Bytes annexb(std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const Bytes &n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// A 16x16 H.264 picture's sets (the README's example) and H.265 sets of the session tests.
const Bytes kSps = {0x67, 0x42, 0xc0, 0x0a, 0xd9, 0x1e, 0xc0, 0x44, 0x00, 0x00, 0x03,
                    0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x48, 0x99, 0x20};
const Bytes kPps = {0x68, 0xcb, 0x83, 0xcb, 0x20};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x0a, 0xf2, 0x62, 0x80, 0x01, 0x7c};
const Bytes kSei = {0x06, 0x05, 0x01, 0x80};
const Bytes kAud = {0x09, 0xf0};
const Bytes kVps5 = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff};
const Bytes kSps5 = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03};
const Bytes kPps5 = {0x44, 0x01, 0xc1, 0x72};
const Bytes kCra5 = {0x2a, 0x01, 0xaf, 0x09};

Bytes span_bytes(const Bytes &data, const tv::NalSpan &s) {
    if (!s.found) return {};
    return Bytes(data.begin() + s.start, data.begin() + s.start + s.len);
}

TEST(ConfigScan, LeadingSetsAndWhatFollowsThem) {
    Bytes three = {0, 0, 1, 0x67, 0x42, 0x00, 0x00, 0x01, 0x68, 0xce};  // 3-byte start codes
    Bytes longSet(300, 0x11);
    longSet[0] = 0x67;
    struct Case {
        const char *name;
        bool h265;
        Bytes data;
        bool onlySets, complete, picture;
        int pictureType;
        Bytes sps, pps;
    } cases[] = {
        {"H.264 config", false, annexb({kSps, kPps}), true, true, false, -1, kSps, kPps},
        {"H.264 config with AUD and SEI", false, annexb({kAud, kSps, kSei, kPps}), true, true, false, -1, kSps, kPps},
        {"3-byte start codes", false, three, true, true, false, -1, {0x67, 0x42}, {0x68, 0xce}},
        {"SPS alone", false, annexb({kSps}), true, false, false, -1, kSps, {}},
        {"sets and an IDR", false, annexb({kSps, kPps, kIdr}), false, true, true, 5, kSps, kPps},
        {"bare IDR", false, annexb({kIdr}), false, false, true, 5, {}, {}},
        {"SEI then IDR", false, annexb({kSei, kIdr}), false, false, true, 5, {}, {}},
        {"junk before the first start code", false, [] { Bytes b = annexb({kSps, kPps}); b.insert(b.begin(), 0x55); return b; }(),
         false, true, false, -1, kSps, kPps},
        {"a set too long to keep", false, annexb({longSet, kPps}), false, false, false, -1, {}, kPps},
        {"no start code", false, kSps, false, false, false, -1, {}, {}},
        {"H.265 config", true, annexb({kVps5, kSps5, kPps5}), true, true, false, -1, kSps5, kPps5},
        {"H.265 sets and CRA", true, annexb({kVps5, kSps5, kPps5, kCra5}), false, true, true, 21, kSps5, kPps5},
        {"H.265 without VPS", true, annexb({kSps5, kPps5}), true, false, false, -1, kSps5, kPps5},
    };
    for (const Case &c : cases) {
        tv::LeadingSets ls;
        tv::scan_leading_sets(c.data.data(), static_cast<uint32_t>(c.data.size()), c.h265, &ls);
        EXPECT_EQ(ls.onlySets, c.onlySets) << c.name;
        EXPECT_EQ(tv::sets_complete(ls, c.h265), c.complete) << c.name;
        EXPECT_EQ(ls.picture, c.picture) << c.name;
        EXPECT_EQ(ls.pictureType, c.pictureType) << c.name;
        EXPECT_EQ(span_bytes(c.data, ls.sps), c.sps) << c.name;
        EXPECT_EQ(span_bytes(c.data, ls.pps), c.pps) << c.name;
    }
    // Every cut of a config buffer is read inside its bounds (ASan watches).
    const Bytes cfg = annexb({kVps5, kSps5, kPps5});
    for (size_t n = 0; n <= cfg.size(); ++n) {
        Bytes cut(cfg.begin(), cfg.begin() + n);
        tv::LeadingSets ls;
        tv::scan_leading_sets(cut.data(), static_cast<uint32_t>(cut.size()), true, &ls);
    }
}

int push(TOVANTA_HANDLE h, uint32_t media, uint32_t type, Bytes &data) {
    MEDIA_FRAME_T f{};
    f.mediaType = media;
    f.frameType = type;
    f.data = data.data();
    f.u32AVFrameLen = static_cast<uint32_t>(data.size());
    return Tovanta_PushFrame(h, &f);
}

std::string b64(const Bytes &b) {
    static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < b.size(); i += 3) {
        uint32_t v = b[i] << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += i + 1 < b.size() ? t[(v >> 6) & 63] : '=';
        out += i + 2 < b.size() ? t[v & 63] : '=';
    }
    return out;
}

std::string announce_of(const tvtest::RtspServer &server, int timeout_ms) {
    std::string text;
    tvtest::wait_for([&] {
        for (const tvtest::RtspRequest &r : server.requests())
            if (r.method == "ANNOUNCE") text = r.text;
        return !text.empty();
    }, timeout_ms);
    return text;
}

// An encoder's shape: the sets once, as configuration, just after the connection is up; the
// description has none. The ANNOUNCE waits for them, and the configuration is not sent as a
// frame: the first video packet is the IDR.
TEST(ConfigSession, AnnounceWaitsForTheSetsAndCarriesThem) {
    tvtest::RtspServer server;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 44100)), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_CONNECTED, 1, 5000));
    Bytes cfg = annexb({kSps, kPps});
    Bytes asc = {0x2b, 0x92, 0x08, 0x00};  // HE-AAC (SBR), 22.05 kHz core, stereo
    EXPECT_EQ(push(p.h, MEDIA_TYPE_AUDIO, FRAME_TYPE_CONFIG, asc), 0);
    EXPECT_EQ(push(p.h, MEDIA_TYPE_VIDEO, FRAME_TYPE_CONFIG, cfg), 0);
    const std::string announce = announce_of(server, 5000);
    EXPECT_NE(announce.find("sprop-parameter-sets=" + b64(kSps) + "," + b64(kPps) + "\r\n"), std::string::npos)
        << announce;
    EXPECT_NE(announce.find(";config=2b920800\r\n"), std::string::npos) << announce;

    ASSERT_TRUE(tvtest::wait_for([&] {
        for (const tvtest::RtspRequest &r : server.requests())
            if (r.method == "RECORD") return true;
        return false;
    }, 5000));
    Bytes idr = annexb({kIdr});
    Bytes au = {0x21, 0x10, 0x05, 0x00, 0x07};  // a raw access unit, no ADTS header
    EXPECT_EQ(push(p.h, MEDIA_TYPE_VIDEO, FRAME_TYPE_KEY, idr), 0);
    EXPECT_EQ(push(p.h, MEDIA_TYPE_AUDIO, 0, au), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 2, 5000));
    // Sent is not yet received: the server's thread records the packets a moment later.
    std::vector<tvtest::RtpPacket> video, audio;
    ASSERT_TRUE(tvtest::wait_for([&] {
        video.clear();
        audio.clear();
        for (const tvtest::RtpPacket &r : server.rtp()) {
            if (r.channel == 0) video.push_back(r);
            if (r.channel == 2) audio.push_back(r);
        }
        return !video.empty() && !audio.empty();
    }, 5000));
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(Bytes(video[0].bytes.begin() + 12, video[0].bytes.end()), kIdr);
    // With the encoder's AudioSpecificConfig the access unit goes as it is (RFC 3640 AU header
    // of 13 bits size, 3 bits index); no ADTS header is made up.
    ASSERT_EQ(audio.size(), 1u);
    Bytes want = {0x00, 0x10, 0x00, static_cast<uint8_t>(au.size() << 3)};
    want.insert(want.end(), au.begin(), au.end());
    EXPECT_EQ(Bytes(audio[0].bytes.begin() + 12, audio[0].bytes.end()), want);
    EXPECT_EQ(p.ev.count(PUSH_EVENT_FRAME_SENT), 2);
}

// No sets ever: the wait is bounded, and only the first ANNOUNCE of a start waits.
TEST(ConfigSession, WaitForSetsIsBounded) {
    tvtest::RtspServer server;
    server.set_responder([](const tvtest::RtspRequest &r) {
        return r.method == "ANNOUNCE" ? tvtest::Reply::error(503) : tvtest::Reply::ok();
    });
    Pusher p;
    ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_BACKOFF, 1), 0);  // a 0.5 s pause after the refusal
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_CONNECTED, 2, 8000));
    const std::string announce = announce_of(server, 5000);
    EXPECT_NE(announce.find("sprop-parameter-sets=\r\n"), std::string::npos) << announce;
    std::vector<Clock::time_point> connected, refused;
    for (const sessiontest::Event &e : p.ev.events()) {
        if (e.code == PUSH_EVENT_CONNECTED) connected.push_back(e.at);
        if (e.code == PUSH_EVENT_RTSP_STATUS) refused.push_back(e.at);
    }
    ASSERT_GE(refused.size(), 1u);
    auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    EXPECT_GE(secs(refused[0] - connected[0]), tv::kSetsWaitMs / 1000.0 - 0.05);
    EXPECT_LT(secs(refused[0] - connected[0]), tv::kSetsWaitMs / 1000.0 + 1.0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_RTSP_STATUS, 2, 5000));
    refused.clear();
    for (const sessiontest::Event &e : p.ev.events())
        if (e.code == PUSH_EVENT_RTSP_STATUS) refused.push_back(e.at);
    EXPECT_LT(secs(refused[1] - connected[1]), tv::kSetsWaitMs / 1000.0 * 0.8) << "the second ANNOUNCE did not wait";
}

// A key frame without sets shows the stream brings none ahead: no wait. One with its SPS
// and PPS in front gives them to the description.
TEST(ConfigSession, KeyFramesEndTheWaitAndLendTheirSets) {
    for (bool withSets : {false, true}) {
        tvtest::RtspServer server;
        Pusher p;
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
        ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_CONNECTED, 1, 5000));
        const auto t0 = Clock::now();
        Bytes key = withSets ? annexb({kSps, kPps, kIdr}) : annexb({kIdr});
        EXPECT_EQ(push(p.h, MEDIA_TYPE_VIDEO, FRAME_TYPE_KEY, key), 0);
        const std::string announce = announce_of(server, 5000);
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), tv::kSetsWaitMs / 1000.0 - 0.2)
            << withSets;
        const std::string sets = withSets ? b64(kSps) + "," + b64(kPps) : "";
        EXPECT_NE(announce.find("sprop-parameter-sets=" + sets + "\r\n"), std::string::npos) << announce;
    }
}

TEST(ConfigSession, WhatIsNoConfigurationIsRefused) {
    tvtest::RtspServer server;
    Pusher p;
    Bytes cfg = annexb({kSps, kPps});
    EXPECT_EQ(push(p.h, MEDIA_TYPE_VIDEO, FRAME_TYPE_CONFIG, cfg), TOVANTA_ERR_INVALID);  // not started
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 44100)), 0);
    tvtest::LogCapture log;
    Bytes withPicture = annexb({kSps, kPps, kIdr});
    Bytes tooLong(40, 0x12);
    Bytes oneByte = {0x12};
    struct Case {
        uint32_t media;
        Bytes *data;
    } refused[] = {{MEDIA_TYPE_VIDEO, &withPicture}, {MEDIA_TYPE_AUDIO, &tooLong}, {MEDIA_TYPE_AUDIO, &oneByte},
                   {0, &cfg}};
    for (const Case &c : refused) EXPECT_EQ(push(p.h, c.media, FRAME_TYPE_CONFIG, *c.data), TOVANTA_ERR_INVALID);
    EXPECT_TRUE(log.any_contains("holds more than parameter sets"));
    EXPECT_TRUE(log.any_contains("no AAC AudioSpecificConfig"));
    TOVANTA_STATS_T st{};
    st.size = sizeof st;
    ASSERT_EQ(Tovanta_GetStats(p.h, &st), 0);
    EXPECT_EQ(st.queueFrames, 0);  // nothing was queued
}

}  // namespace
