// Caller input at the edges: ports, addresses, parameter sets, frame sizes around the ring
// and the packet buffer, H.265 key frames with oversized or truncated NAL units.
#include <algorithm>
#include <cstring>
#include <string>

#include "harden_util.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"
#include "tovanta/rtsp.h"

using namespace hardentest;
using sessiontest::desc;
using tvtest::LogCapture;
using tvtest::RtpPacket;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

std::vector<uint8_t> nal265(uint8_t type, size_t len) {
    std::vector<uint8_t> v = {0, 0, 0, 1, static_cast<uint8_t>(type << 1), 0x01};
    for (size_t i = 2; i < len; ++i) v.push_back(static_cast<uint8_t>(i % 251 + 1));
    return v;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(HardenInput, PortsThroughBothEntryPoints) {
    struct Case {
        int port;
        int zarn;                // result of ZarnStreamPusher_StartStream
        int tovanta;             // result of Tovanta_StartStream (low 16 bits)
        int tovantaPort;         // the port the session then uses
    } cases[] = {
        {0, -10, -10, 0},      {-1, -10, 0, 65535},   {65535, 0, 0, 65535},
        {65536, -10, -10, 0},  {70000, -10, 0, 4464},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        LogCapture logs;
        {
            Pusher p;
            MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
            EXPECT_EQ(ZarnStreamPusher_StartStream(p.h, "127.0.0.1", c.port, "live", 1, "", "", &d, 1024, 0), c.zarn);
            EXPECT_EQ(p.s()->port, c.zarn == 0 ? c.port : 0);
        }
        {
            Pusher p;
            MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
            EXPECT_EQ(Tovanta_StartStream(p.h, "127.0.0.1", static_cast<uint16_t>(c.port), "live", 1, "", "", &d,
                                          1024, 0),
                      c.tovanta);
            if (c.tovanta == 0) {
                EXPECT_EQ(p.s()->port, c.tovantaPort);
                EXPECT_EQ(std::string(p.s()->serverURL),
                          "rtsp://127.0.0.1:" + std::to_string(c.tovantaPort) + "/live");
            }
        }
    }
}

// Text that does not begin with a letter is taken as a dotted address, which has at most 15
// characters: a longer one fails every connection attempt, and the session keeps trying.
TEST(HardenInput, DigitFirstAddressOverFifteenCharacters) {
    LogCapture logs;
    Pusher p;
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    ASSERT_EQ(ZarnStreamPusher_StartStream(p.h, "1270000000000001", 554, "live", 1, "", "", &d, 1024, 0), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_CONNECT_FAILED, 1, 2000));
    EXPECT_TRUE(logs.contains("DNS failure. 1270000000000001\n"));
    EXPECT_FALSE(logs.any_contains("Connecting ["));
}

std::vector<uint8_t> set_of(size_t len, uint8_t first) {
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    if (len > 0) v[0] = first;
    return v;
}

std::string b64(const std::vector<uint8_t> &v) {
    std::string out(4 * ((v.size() + 2) / 3) + 1, '\0');
    int n = base64_encode(&out[0], v.data(), static_cast<uint32_t>(v.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Parameter sets from the description travel whole in the ANNOUNCE; a description whose SDP
// cannot hold them is refused at start instead of leaving every cycle without an ANNOUNCE.
// A stream name cannot add lines to the requests: control characters are refused (a NUL
// ends the C string before the name could carry it), and what a URL path may not hold is
// percent-encoded in every request line.
TEST(HardenInput, StreamNames) {
    for (const char *bad : {"live\r\nX-Evil: 1", "live\n", "li\rve", "\x1f", "live\x7f", "\tlive"}) {
        SCOPED_TRACE(bad);
        LogCapture logs;
        Pusher p;
        MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
        EXPECT_EQ(ZarnStreamPusher_StartStream(p.h, "127.0.0.1", 554, bad, 1, "", "", &d, 1024, 0), -10);
        EXPECT_TRUE(logs.contains("ZarnStreamPusher_StartStream: stream name with a control character\n"));
        EXPECT_EQ(p.s()->pushThreadFlag.load(), THREAD_IDLE);
    }
    struct Case {
        const char *name;
        const char *path;  // in the request URLs
    } cases[] = {
        {"my live", "my%20live"},
        {"100%", "100%25"},
        {"cam/1 hd", "cam/1%20hd"},
        {"a?b#c", "a%3Fb%23c"},
        {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
        {"live-1_x.~!$&'()*+,;=:@", "live-1_x.~!$&'()*+,;=:@"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RtspServer server;
        LogCapture logs;
        Pusher p;
        MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
        ASSERT_EQ(ZarnStreamPusher_StartStream(p.h, "127.0.0.1", server.port(), c.name, 1, "", "", &d, 1024, 0), 0);
        ASSERT_TRUE(wait_for([&] { return server.requests().size() == 3; }, 3000));
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/" + c.path;
        const std::vector<std::string> lines = {"ANNOUNCE " + url + " RTSP/1.0\r\n",
                                                "SETUP " + url + "/streamid=0 RTSP/1.0\r\n",
                                                "RECORD " + url + " RTSP/1.0\r\n"};
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string text = server.requests()[i].text;
            EXPECT_EQ(text.substr(0, text.find("\r\n") + 2), lines[i]);
        }
        EXPECT_STREQ(p.s()->serverURL, url.c_str());
    }
}

TEST(HardenInput, ParameterSetSizesInTheAnnounce) {
    struct Case {
        const char *what;
        uint32_t codec;
        size_t vps, sps, pps;
        uint8_t first;  // first byte of the SPS
        int result;
        bool listed;    // the sets appear in the fmtp line
    } cases[] = {
        {"SPS of 0 bytes", VIDEO_CODEC_H264, 0, 0, 4, 0x67, 0, false},
        {"SPS starting with 0", VIDEO_CODEC_H264, 0, 20, 4, 0x00, 0, false},
        {"SPS of 189 bytes", VIDEO_CODEC_H264, 0, 189, 4, 0x67, 0, true},
        {"SPS of 190 bytes", VIDEO_CODEC_H264, 0, 190, 4, 0x67, 0, true},
        {"SPS of 255 bytes", VIDEO_CODEC_H264, 0, 255, 4, 0x67, 0, true},
        {"SPS and PPS of 255 bytes", VIDEO_CODEC_H264, 0, 255, 255, 0x67, 0, true},
        {"H.265 sets of 24, 190 and 40 bytes", VIDEO_CODEC_H265, 24, 190, 40, 0x42, 0, true},
        {"H.265 sets of 255 bytes each", VIDEO_CODEC_H265, 255, 255, 255, 0x42, -10, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RtspServer server;
        server.script(tvtest::Reply::silence());
        LogCapture logs;
        Pusher p;
        MEDIA_DESC_T d = desc(c.codec);
        const std::vector<uint8_t> vps = set_of(c.vps, 0x40), sps = set_of(c.sps, c.first), pps = set_of(c.pps, 0x44);
        std::copy(vps.begin(), vps.end(), d.vps);
        std::copy(sps.begin(), sps.end(), d.sps);
        std::copy(pps.begin(), pps.end(), d.pps);
        d.vpsLen = static_cast<uint32_t>(c.vps);
        d.spsLen = static_cast<uint32_t>(c.sps);
        d.ppsLen = static_cast<uint32_t>(c.pps);
        ASSERT_EQ(ZarnStreamPusher_StartStream(p.h, "127.0.0.1", server.port(), "live", 1, "", "", &d, 1024, 0),
                  c.result);
        if (c.result != 0) {
            EXPECT_EQ(p.s()->pushThreadFlag.load(), THREAD_IDLE);
            EXPECT_TRUE(logs.any_contains("do not fit the session description"));
            continue;
        }
        ASSERT_TRUE(wait_for([&] { return server.requests().size() == 1; }, 3000));
        const std::string announce = server.requests()[0].text;
        const std::string body = announce.substr(announce.find("\r\n\r\n") + 4);
        EXPECT_EQ(header_of(announce, "Content-Length"), std::to_string(body.size()));
        std::string fmtp = c.codec == VIDEO_CODEC_H265
                               ? "sprop-vps=" + b64(vps) + "; sprop-sps=" + b64(sps) + "; sprop-pps=" + b64(pps) + ";"
                               : "sprop-parameter-sets=" + b64(sps) + "," + b64(pps) + "\r\n";
        if (!c.listed) fmtp = "sprop-parameter-sets=\r\n";
        EXPECT_NE(body.find(fmtp), std::string::npos) << body;
    }
}

// H.265 parameter sets taken from the stream that make the description too long: nothing can
// be announced, so the cycle ends instead of waiting for an answer; sets that fit, pushed
// later, are announced by the next cycle.
TEST(HardenInput, StreamParameterSetsTooLongForTheAnnounce) {
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start_at(p.h, server.port(), desc(VIDEO_CODEC_H265)), 0);
    std::vector<uint8_t> big = cat({nal265(32, 255), nal265(33, 255), nal265(34, 255), nal265(19, 100)});
    ASSERT_EQ(push(p.h, big), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains("RTSP_SEND_COMMAND fail.\n"); }, 3000));
    EXPECT_TRUE(wait_for([&] { return logs.contains("close socket..\n"); }, 1000));
    EXPECT_TRUE(server.requests().empty());
    std::vector<uint8_t> small = cat({nal265(32, 20), nal265(33, 40), nal265(34, 8), nal265(19, 100)});
    ASSERT_EQ(push(p.h, small), 0);
    ASSERT_TRUE(wait_for([&] { return !server.requests().empty(); }, 6000));
    EXPECT_EQ(server.requests()[0].method, "ANNOUNCE");
    EXPECT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
}

// Video packets (interleaved channel 0) only: RTCP may share the connection.
std::vector<RtpPacket> video_packets(const RtspServer &server) {
    std::vector<RtpPacket> out;
    for (const RtpPacket &p : server.rtp())
        if (p.channel == 0) out.push_back(p);
    return out;
}

bool last_video_has_marker(const RtspServer &server) {
    auto v = video_packets(server);
    return !v.empty() && v.back().marker();
}

// FU-A payloads of one connection put back together as NAL units.
std::vector<std::vector<uint8_t>> h264_nals(const std::vector<RtpPacket> &pkts) {
    std::vector<std::vector<uint8_t>> out;
    for (const RtpPacket &p : pkts) {
        if (p.channel != 0 || p.bytes.size() < 14) continue;
        const uint8_t ind = p.bytes[12], hdr = p.bytes[13];
        if (hdr & 0x80) out.push_back({static_cast<uint8_t>((ind & 0xE0) | (hdr & 0x1F))});
        if (out.empty()) continue;
        out.back().insert(out.back().end(), p.bytes.begin() + 14, p.bytes.end());
    }
    return out;
}

// Frames around the ring size (the ring holds a frame with its 52-byte header) and over the
// frame buffer: what is taken arrives byte for byte, what is not is refused with -1.
TEST(HardenInput, FramesAroundTheRingAndTheFrameBuffer) {
    struct Case {
        int queueKB;
        uint32_t len;
        int result;
        uint32_t sentLen;  // bytes that arrive (start code included)
    };
    const uint32_t ring = 512u << 10;
    const Case cases[] = {
        {512, ring - 53, 0, ring - 53},  {512, ring - 52, 0, ring - 52},     {512, ring - 51, -1, 0},
        {512, ring - 1, -1, 0},          {512, ring, -1, 0},                 {512, ring + 1, -1, 0},
        {512, 0x100001, -1, 0},          {2048, 0x100001, -1, 0},            {2048, 0x100000, 0, 0x100000},
    };
    int lastQueue = 0;
    std::unique_ptr<RtspServer> server;
    std::unique_ptr<Pusher> p;
    std::unique_ptr<LogCapture> logs;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.queueKB) + " KiB ring, frame of " + std::to_string(c.len));
        if (c.queueKB != lastQueue) {
            p.reset();
            logs.reset();  // a capture's end removes the sink, so the old one goes first
            server = std::make_unique<RtspServer>();
            logs = std::make_unique<LogCapture>();
            p = std::make_unique<Pusher>();
            ASSERT_EQ(start_at(p->h, server->port(), desc(VIDEO_CODEC_H264), TRANSPORT_TCP, c.queueKB), 0);
            ASSERT_TRUE(wait_for([&] { return logs->contains(kReady); }, 3000));
            lastQueue = c.queueKB;
        }
        server->clear_rtp();
        std::vector<uint8_t> f = video_frame(c.len);
        const int sentBefore = p->ev.count(PUSH_EVENT_FRAME_SENT);
        ASSERT_EQ(push(p->h, f), c.result);
        if (c.result != 0) continue;
        ASSERT_TRUE(p->ev.wait_count(PUSH_EVENT_FRAME_SENT, sentBefore + 1, 5000));
        // The server may still be reading the last packets.
        wait_for([&] { return last_video_has_marker(*server); }, 3000);
        const auto nals = h264_nals(server->rtp());
        ASSERT_EQ(nals.size(), 1u);
        ASSERT_EQ(nals[0].size(), c.sentLen - 4);
        EXPECT_TRUE(std::equal(nals[0].begin(), nals[0].end(), f.begin() + 4));
    }
    p.reset();
}

// Audio frames at and one byte over the largest packet of each kind: the first goes out as
// one full 1500-byte packet; the second as that packet and one more (AAC fragments, G.711 and
// G.726 samples), or for Opus is refused at push; the stream goes on. AAC in both forms: raw
// access units (the default), and with TOVANTA_OPT_AAC_RAW_AU 0 an ADTS header made for each
// bare frame (7 bytes more on the wire).
TEST(HardenInput, AudioFramesAtEachPacketSizeBoundary) {
    struct Frame {
        size_t len;
        bool adts;
        std::vector<size_t> rtpLen;  // of its packets
        int rc = 0;                  // of the push
    };
    struct Case {
        const char *what;
        uint32_t codec;
        std::vector<Frame> frames;
        int aacRaw = 1;
    } cases[] = {
        {"AAC with ADTS", AUDIO_CODEC_AAC, {{1473, false, {1496}}, {1474, false, {1496, 12 + 4 + 1}},
                                            {1480, true, {1496}}, {1481, true, {1496, 12 + 4 + 1}},
                                            {10, false, {12 + 4 + 7 + 10}}}, 0},
        {"AAC raw", AUDIO_CODEC_AAC, {{1480, false, {1496}}, {1481, false, {1496, 12 + 4 + 1}}, {10, false, {12 + 4 + 10}}}},
        {"G.711 A-law", AUDIO_CODEC_G711A, {{1484, false, {1496}}, {1485, false, {1496, 13}}, {10, false, {22}}}},
        {"G.726", AUDIO_CODEC_G726, {{1484, false, {1496}}, {1485, false, {1496, 13}}, {10, false, {22}}}},
        {"Opus", AUDIO_CODEC_OPUS, {{1484, false, {1496}}, {1485, false, {}, -1}, {10, false, {22}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RtspServer server;
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_AAC_RAW_AU, c.aacRaw), 0);
        ASSERT_EQ(start_at(p.h, server.port(), desc(VIDEO_CODEC_H264, c.codec, 8000)), 0);
        ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
        std::vector<size_t> expected;
        for (const Frame &fr : c.frames) {
            std::vector<uint8_t> a(fr.len, 0x21);
            if (fr.adts) a[0] = 0xFF, a[1] = 0xF1;
            ASSERT_EQ(push(p.h, a, MEDIA_TYPE_AUDIO, 0), fr.rc);
            expected.insert(expected.end(), fr.rtpLen.begin(), fr.rtpLen.end());
        }
        ASSERT_TRUE(wait_for(
            [&] {
                size_t n = 0;
                for (const RtpPacket &pk : server.rtp()) n += pk.channel == 2;
                return n == expected.size();
            },
            3000));
        std::vector<size_t> got;
        for (const RtpPacket &pk : server.rtp())
            if (pk.channel == 2) got.push_back(pk.bytes.size());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(p.ev.count(PUSH_EVENT_PEER_CLOSED), 0);
    }
}

// H.265 key frames with parameter sets too long for the context, a truncated NAL unit, and a
// start code as the last bytes: no set is taken, nothing is read or sent past the frame, the
// stream goes on.
TEST(HardenInput, H265KeyFramesWithOversizedAndTruncatedUnits) {
    RtspServer server;
    LogCapture logs;
    Pusher p;
    const MEDIA_DESC_T d = sessiontest::h265_desc();
    ASSERT_EQ(start_at(p.h, server.port(), d), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));

    std::vector<std::vector<uint8_t>> frames = {
        cat({nal265(32, 300), nal265(33, 4000), nal265(34, 257), nal265(19, 200)}),
        cat({nal265(32, 257), nal265(33, 1000), nal265(34, 3999)}),  // sets only, the last one open
        {0, 0, 0, 1, 0x26},                                          // one byte of a NAL unit
        cat({nal265(19, 100), {0, 0, 0, 1}}),                        // start code as the last bytes
        cat({nal265(19, 100), {0, 0, 1}}),
        {0, 0, 1},
        nal265(19, 1500),
    };
    for (auto &f : frames) ASSERT_EQ(push(p.h, f), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, static_cast<int>(frames.size()), 3000));
    // The last frame arrives whole: its two FU packets carry all NAL bytes after the header.
    auto last_frame_bytes = [&] {
        size_t n = 0;
        auto pkts = video_packets(server);
        if (pkts.empty() || !pkts.back().marker()) return n;
        for (size_t i = pkts.size(); i-- > 0;) {
            n += pkts[i].bytes.size() - 15;
            if (pkts[i].bytes[14] & 0x80) break;
        }
        return n;
    };
    EXPECT_TRUE(wait_for([&] { return last_frame_bytes() == 1500u - 2; }, 2000)) << last_frame_bytes();
    EXPECT_TRUE(logs.any_contains("longer than 255"));
    EXPECT_EQ(server.connections(), 1);
    ASSERT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
    EXPECT_EQ(p.s()->rtsp.vpsLen, static_cast<int32_t>(d.vpsLen));
    EXPECT_EQ(p.s()->rtsp.spsLen, static_cast<int32_t>(d.spsLen));
    EXPECT_EQ(p.s()->rtsp.ppsLen, static_cast<int32_t>(d.ppsLen));
    EXPECT_EQ(0, memcmp(p.s()->rtsp.sps, d.sps, d.spsLen));
}

}  // namespace
