#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtp_test_util.h"
#include "support/log_capture.h"
#include "tovanta/codes.h"
#include "tovanta/rtp.h"

namespace {

using rtptest::Bytes;
using rtptest::RecordingSink;

RTSP_CTX_T ctx_for(uint32_t codec, int32_t samplerate, uint32_t channels) {
    RTSP_CTX_T c;
    std::memset(&c, 0, sizeof c);
    c.audioCodec = codec;
    c.samplerate = samplerate;
    c.channels = channels;
    c.audioTimestamp = 0xA1B2C3D4;
    return c;
}

Bytes frame_of(int len, std::initializer_list<uint8_t> start = {0x21, 0x10}) {
    Bytes f = rtptest::make_nal(len < 2 ? 2 : len, start);
    f.resize(size_t(len));
    return f;
}

struct AudioCase {
    const char *name;
    uint32_t codec;
    int32_t samplerate;
    uint32_t channels;
    Bytes frame;
    Bytes before;  // payload bytes ahead of the frame
    int rtpLen;
};

// AU header = 13-bit size, 3-bit index 0 (RFC 3640); ADTS bytes worked out from the field
// layout of ISO/IEC 14496-3 with profile 1 (AAC LC, as the SDP's config), F = frame + 7,
// fullness 0x7FF.
TEST(RtpAudio, ByteExactCases) {
    const Bytes adts44k2 = {0xFF, 0xF1, 0x50, 0x80, 0x19, 0xFF, 0xFC};
    auto aac = [](Bytes au, Bytes adts) {
        Bytes b;
        b.reserve(2 + au.size() + adts.size());
        b.push_back(0x00);
        b.push_back(0x10);
        b.insert(b.end(), au.begin(), au.end());
        b.insert(b.end(), adts.begin(), adts.end());
        return b;
    };
    const AudioCase cases[] = {
        {"aac 200 raw 44100/2", AUDIO_CODEC_AAC, 44100, 2, frame_of(200), aac({0x06, 0x78}, adts44k2), 223},
        {"aac 200 raw 48000/1", AUDIO_CODEC_AAC, 48000, 1, frame_of(200),
         aac({0x06, 0x78}, {0xFF, 0xF1, 0x4C, 0x40, 0x19, 0xFF, 0xFC}), 223},
        {"aac 300 with its own ADTS", AUDIO_CODEC_AAC, 44100, 2, frame_of(300, {0xFF, 0xF1}),
         aac({0x09, 0x60}, {}), 316},
        {"FF E0 is not ADTS", AUDIO_CODEC_AAC, 44100, 2, frame_of(200, {0xFF, 0xE0}),
         aac({0x06, 0x78}, adts44k2), 223},
        {"7350 Hz: index 13", AUDIO_CODEC_AAC, 7350, 2, frame_of(200),
         aac({0x06, 0x78}, {0xFF, 0xF1, 0x74, 0x80, 0x19, 0xFF, 0xFC}), 223},
        {"0 Hz: index 12", AUDIO_CODEC_AAC, 0, 2, frame_of(200),
         aac({0x06, 0x78}, {0xFF, 0xF1, 0x70, 0x80, 0x19, 0xFF, 0xFC}), 223},
        {"8000 Hz, 7 channels", AUDIO_CODEC_AAC, 8000, 7, frame_of(10),
         aac({0x00, 0x88}, {0xFF, 0xF1, 0x6D, 0xC0, 0x02, 0x3F, 0xFC}), 33},
        {"channels: low 3 bits", AUDIO_CODEC_AAC, 96000, 9, frame_of(10),
         aac({0x00, 0x88}, {0xFF, 0xF1, 0x40, 0x40, 0x02, 0x3F, 0xFC}), 33},
        {"one byte FF is not ADTS", AUDIO_CODEC_AAC, 16000, 1, frame_of(1, {0xFF, 0xF1}),
         aac({0x00, 0x40}, {0xFF, 0xF1, 0x60, 0x40, 0x01, 0x1F, 0xFC}), 24},
        {"g711u 160", AUDIO_CODEC_G711U, 8000, 1, frame_of(160), {}, 172},
        {"g711a 160 starting FF F1", AUDIO_CODEC_G711A, 8000, 1, frame_of(160, {0xFF, 0xF1}), {}, 172},
        {"g726 40", AUDIO_CODEC_G726, 8000, 1, frame_of(40), {}, 52},
        {"unknown codec", 0x1234, 8000, 1, frame_of(33), {}, 45},
    };
    for (const AudioCase &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        uint32_t seq = 0x10005;
        const RTSP_CTX_T ctx = ctx_for(c.codec, c.samplerate, c.channels);
        ASSERT_EQ(tv::rtp::packetize_audio(sink, &seq, ctx, false, c.frame.data(), int(c.frame.size())), 0);
        ASSERT_EQ(sink.packets.size(), 1u);
        const rtptest::Packet &p = sink.packets[0];
        const Bytes head = {0x24, 0x02, uint8_t(c.rtpLen >> 8), uint8_t(c.rtpLen), 0x80, 0xE1,
                            0x00, 0x05, 0xA1, 0xB2, 0xC3, 0xD4, 0x05, 0x5A, 0xAF, 0x60};
        EXPECT_EQ(Bytes(p.bytes.begin(), p.bytes.begin() + 16), head);
        Bytes payload = c.before;
        payload.insert(payload.end(), c.frame.begin(), c.frame.end());
        EXPECT_EQ(p.payload(), payload);
        EXPECT_EQ(p.rtp_len(), c.rtpLen);
        EXPECT_EQ(seq, 0x10006u);
    }
}

// ADTS header of a frame of frameLen bytes (header included), 44.1 kHz stereo AAC LC.
Bytes adts_of(int frameLen, bool crc = false, int blocks = 1) {
    return {0xFF, uint8_t(crc ? 0xF0 : 0xF1), 0x50, uint8_t(0x80 | ((frameLen >> 11) & 3)), uint8_t(frameLen >> 3),
            uint8_t(((frameLen & 7) << 5) | 0x1F), uint8_t(0xFC | (blocks - 1))};
}

// Raw access units (RFC 3640 section 3.3.6, AAC-hbr): AU-headers-length 16, one AU header
// whose 13-bit size is the raw size, then the access unit without any ADTS header. Frames
// given with an ADTS header (with or without CRC) lose it; raw frames go as given; a header
// that does not describe the frame is refused with a log line, nothing sent.
TEST(RtpAudio, RawAccessUnits) {
    const Bytes raw200 = frame_of(200);
    struct Case {
        const char *name;
        Bytes frame;
        Bytes au;  // expected access unit
    };
    auto with = [](Bytes head, const Bytes &body) {
        head.insert(head.end(), body.begin(), body.end());
        return head;
    };
    Bytes crc = adts_of(209, true);
    crc.push_back(0x12);
    crc.push_back(0x34);  // the CRC word
    const Bytes rawMax = frame_of(1480);
    const Case cases[] = {
        {"raw frame", raw200, raw200},
        {"ADTS frame", with(adts_of(207), raw200), raw200},
        {"ADTS frame with CRC", with(crc, raw200), raw200},
        {"largest raw frame", rawMax, rawMax},
        {"largest raw frame behind ADTS", with(adts_of(1487), rawMax), rawMax},
        {"FF E0 is not ADTS", frame_of(200, {0xFF, 0xE0}), frame_of(200, {0xFF, 0xE0})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RTSP_CTX_T ctx = ctx_for(AUDIO_CODEC_AAC, 44100, 2);
        const bool rawAu = true;
        RecordingSink sink;
        uint32_t seq = 7;
        ASSERT_EQ(tv::rtp::packetize_audio(sink, &seq, ctx, rawAu, c.frame.data(), int(c.frame.size())), 0);
        ASSERT_EQ(sink.packets.size(), 1u);
        const int size = int(c.au.size());
        Bytes want = {0x00, 0x10, uint8_t(size >> 5), uint8_t((size << 3) & 0xF8)};
        want.insert(want.end(), c.au.begin(), c.au.end());
        EXPECT_EQ(sink.packets[0].payload(), want);
        EXPECT_EQ(sink.packets[0].rtp_len(), 12 + 4 + size);
        EXPECT_TRUE(sink.packets[0].marker());
        EXPECT_EQ(seq, 8u);
    }
    struct Bad {
        const char *name;
        Bytes frame;
        const char *log;
    } bad[] = {
        {"length one short", with(adts_of(206), raw200), "AAC frame refused: ADTS length 206, frame 207 bytes\n"},
        {"length one long", with(adts_of(208), raw200), "AAC frame refused: ADTS length 208, frame 207 bytes\n"},
        {"header only, cut", {0xFF, 0xF1, 0x50, 0x80}, "AAC frame refused: 4 bytes, shorter than its ADTS header\n"},
        {"CRC header cut", Bytes(adts_of(8, true)), "AAC frame refused: 7 bytes, shorter than its ADTS header\n"},
        {"two raw blocks", with(adts_of(207, false, 2), raw200), "AAC frame refused: ADTS frame of 2 raw data blocks\n"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        RTSP_CTX_T ctx = ctx_for(AUDIO_CODEC_AAC, 44100, 2);
        bool rawAu = true;
        tvtest::LogCapture log;
        RecordingSink sink;
        uint32_t seq = 7;
        EXPECT_EQ(tv::rtp::packetize_audio(sink, &seq, ctx, rawAu, b.frame.data(), int(b.frame.size())),
                  TOVANTA_ERR_INVALID);
        EXPECT_TRUE(sink.packets.empty());
        EXPECT_EQ(seq, 7u);
        EXPECT_TRUE(log.contains(b.log));
        // The default form sends the same frame as given.
        rawAu = false;
        EXPECT_EQ(tv::rtp::packetize_audio(sink, &seq, ctx, rawAu, b.frame.data(), int(b.frame.size())), 0);
        EXPECT_EQ(sink.packets.size(), 1u);
    }
}

// Frames one below, at and one above the largest packet of each kind, and far beyond. A frame
// that fits goes as one packet; a longer AAC access unit is fragmented (RFC 3640 section
// 3.2.3), a longer G.711/G.726 frame is cut between samples; Opus and codecs of unknown
// layout are refused unsent, as is an AU beyond the 13-bit AU-size. Every accepted frame is
// put back together from its packets and checked byte for byte.
TEST(RtpAudio, FramesAroundOnePacket) {
    struct Case {
        const char *name;
        uint32_t codec;
        uint32_t channels;
        uint32_t bitsPerSample;  // G.726: the announced kbit/s
        uint32_t rawAu;
        std::initializer_list<uint8_t> start;
        int len;
        int packets;   // 0: refused
        int max;       // refused: the limit logged
        int runBytes;  // G.711/G.726: bytes of whole samples a packet holds a multiple of
        uint32_t runSamples;
    };
    const std::initializer_list<uint8_t> plain = {0x55, 0x55}, adts = {0xFF, 0xF1};
    const Case cases[] = {
        {"opus below", AUDIO_CODEC_OPUS, 2, 0, 0, plain, 1483, 1, 0, 0, 0},
        {"opus at", AUDIO_CODEC_OPUS, 2, 0, 0, plain, 1484, 1, 0, 0, 0},
        {"opus above", AUDIO_CODEC_OPUS, 2, 0, 0, plain, 1485, 0, 1484, 0, 0},
        {"unknown codec above", 0x1234, 1, 0, 0, plain, 1485, 0, 1484, 0, 0},
        {"g711a below", AUDIO_CODEC_G711A, 1, 16, 0, plain, 1483, 1, 0, 1, 1},
        {"g711a at", AUDIO_CODEC_G711A, 1, 16, 0, plain, 1484, 1, 0, 1, 1},
        {"g711a above", AUDIO_CODEC_G711A, 1, 16, 0, plain, 1485, 2, 0, 1, 1},
        {"g711a 5000", AUDIO_CODEC_G711A, 1, 16, 0, plain, 5000, 4, 0, 1, 1},
        {"g711a largest frame", AUDIO_CODEC_G711A, 1, 16, 0, plain, 0x100000, 707, 0, 1, 1},
        {"g711u stereo above", AUDIO_CODEC_G711U, 2, 16, 0, plain, 1486, 2, 0, 2, 1},
        {"g711u 3 channels above", AUDIO_CODEC_G711U, 3, 16, 0, plain, 1483, 2, 0, 3, 1},
        {"g726-16 above", AUDIO_CODEC_G726, 1, 16, 0, plain, 1485, 2, 0, 2, 8},
        {"g726 rate 0 is 16", AUDIO_CODEC_G726, 1, 0, 0, plain, 1485, 2, 0, 2, 8},
        {"g726-24 at", AUDIO_CODEC_G726, 1, 24, 0, plain, 1482, 1, 0, 3, 8},
        {"g726-24 above", AUDIO_CODEC_G726, 1, 24, 0, plain, 1483, 2, 0, 3, 8},
        {"g726-40 above", AUDIO_CODEC_G726, 1, 40, 0, plain, 1481, 2, 0, 5, 8},
        {"g726 of no known rate", AUDIO_CODEC_G726, 1, 20, 0, plain, 1485, 0, 1484, 0, 0},
        {"aac below", AUDIO_CODEC_AAC, 2, 16, 0, plain, 1472, 1, 0, 0, 0},
        {"aac at", AUDIO_CODEC_AAC, 2, 16, 0, plain, 1473, 1, 0, 0, 0},
        {"aac above", AUDIO_CODEC_AAC, 2, 16, 0, plain, 1474, 2, 0, 0, 0},
        {"aac largest AU", AUDIO_CODEC_AAC, 2, 16, 0, plain, 8184, 6, 0, 0, 0},
        {"aac AU too long", AUDIO_CODEC_AAC, 2, 16, 0, plain, 8185, 0, 8184, 0, 0},
        {"aac ADTS at", AUDIO_CODEC_AAC, 2, 16, 0, adts, 1480, 1, 0, 0, 0},
        {"aac ADTS above", AUDIO_CODEC_AAC, 2, 16, 0, adts, 1481, 2, 0, 0, 0},
        {"aac ADTS largest AU", AUDIO_CODEC_AAC, 2, 16, 0, adts, 8191, 6, 0, 0, 0},
        {"aac ADTS AU too long", AUDIO_CODEC_AAC, 2, 16, 0, adts, 8192, 0, 8191, 0, 0},
        {"aac raw at", AUDIO_CODEC_AAC, 2, 16, 1, plain, 1480, 1, 0, 0, 0},
        {"aac raw above", AUDIO_CODEC_AAC, 2, 16, 1, plain, 1481, 2, 0, 0, 0},
        {"aac raw largest AU", AUDIO_CODEC_AAC, 2, 16, 1, plain, 8191, 6, 0, 0, 0},
        {"aac raw AU too long", AUDIO_CODEC_AAC, 2, 16, 1, plain, 8192, 0, 8191, 0, 0},
    };
    constexpr uint32_t kBase = 0xFFFFFF00u;  // the timestamps of a cut frame wrap
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RTSP_CTX_T ctx = ctx_for(c.codec, 8000, c.channels);
        ctx.bitsPerSample = c.bitsPerSample;
        const bool rawAu = c.rawAu != 0;
        ctx.audioTimestamp = kBase;
        const Bytes f = frame_of(c.len, c.start);
        tvtest::LogCapture log;
        RecordingSink sink;
        uint32_t seq = 0xFFFE;
        const int rc = tv::rtp::packetize_audio(sink, &seq, ctx, rawAu, f.data(), c.len);
        if (c.packets == 0) {
            EXPECT_EQ(rc, TOVANTA_ERR_INVALID);
            EXPECT_TRUE(sink.packets.empty());
            EXPECT_EQ(seq, 0xFFFEu);
            EXPECT_TRUE(log.contains("audio frame too long[len:" + std::to_string(c.len) +
                                     " max:" + std::to_string(c.max) + "]\n"));
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(int(sink.packets.size()), c.packets);
        EXPECT_EQ(seq, 0xFFFEu + uint32_t(c.packets));
        EXPECT_TRUE(log.lines().empty());
        const bool aac = c.codec == AUDIO_CODEC_AAC;
        const bool madeUp = aac && c.rawAu == 0 && c.start.begin()[0] != 0xFF;
        const int auSize = c.len + (madeUp ? 7 : 0);
        Bytes whole;
        for (size_t i = 0; i < sink.packets.size(); ++i) {
            SCOPED_TRACE(i);
            const rtptest::Packet &p = sink.packets[i];
            const bool last = i + 1 == sink.packets.size();
            ASSERT_LE(p.bytes.size(), size_t(RTP_PACKET_BUFFER_SIZE));
            EXPECT_EQ(p.seq(), uint16_t(0xFFFE + i));
            EXPECT_EQ(p.pt(), RTP_PT_AUDIO);
            Bytes pl = p.payload();
            if (aac) {
                // Every fragment: 16 bits of AU headers, the whole AU's size, index 0; one
                // timestamp; the marker on the last only.
                ASSERT_GE(pl.size(), 4u);
                EXPECT_EQ(Bytes(pl.begin(), pl.begin() + 4),
                          (Bytes{0x00, 0x10, uint8_t(auSize >> 5), uint8_t((auSize << 3) & 0xF8)}));
                EXPECT_EQ(p.ts(), kBase);
                EXPECT_EQ(p.marker(), last);
                if (!last) {
                    EXPECT_EQ(p.bytes.size(), size_t(RTP_PACKET_BUFFER_SIZE));
                }
                whole.insert(whole.end(), pl.begin() + 4, pl.end());
            } else {
                // Runs of whole samples, each stamped with the samples before it; every
                // packet marked as every audio packet is.
                const uint32_t before = c.runBytes ? uint32_t(whole.size() / c.runBytes) * c.runSamples : 0;
                if (!last) {
                    EXPECT_EQ(int(pl.size()), 1484 / c.runBytes * c.runBytes);
                }
                EXPECT_EQ(p.ts(), kBase + before);
                EXPECT_TRUE(p.marker());
                whole.insert(whole.end(), pl.begin(), pl.end());
            }
        }
        if (madeUp) {
            ASSERT_EQ(int(whole.size()), auSize);
            EXPECT_EQ(whole[0], 0xFF);
            EXPECT_EQ(((whole[3] & 3) << 11) | (whole[4] << 3) | (whole[5] >> 5), auSize);  // ADTS frame_length
            whole.erase(whole.begin(), whole.begin() + 7);
        }
        EXPECT_TRUE(whole == f);
    }
}

// Raw access units cut from their ADTS header are fragmented by the raw size.
// L16: runs of whole sample frames (2 bytes a channel), 1484 payload bytes at most on the
// TCP connection and 1460 over UDP (a 1472-byte datagram), each packet stamped with the
// frame's time plus the sample frames before it; the bytes exactly as handed in.
TEST(RtpAudio, L16CutBetweenSampleFrames) {
    struct Case {
        uint32_t channels;
        uint32_t transport;
        int len;
        std::vector<int> payloads;  // empty: refused
    } cases[] = {
        {1, TRANSPORT_TCP, 320, {320}},
        {1, TRANSPORT_TCP, 1484, {1484}},
        {1, TRANSPORT_TCP, 1486, {1484, 2}},
        {2, TRANSPORT_TCP, 1484, {1484}},
        {2, TRANSPORT_TCP, 1488, {1484, 4}},
        {2, TRANSPORT_TCP, 3840, {1484, 1484, 872}},  // 20 ms at 48 kHz stereo
        {1, TRANSPORT_UDP, 1460, {1460}},
        {1, TRANSPORT_UDP, 1462, {1460, 2}},
        {2, TRANSPORT_UDP, 1464, {1460, 4}},
        {2, TRANSPORT_UDP, 3528, {1460, 1460, 608}},  // 20 ms at 44.1 kHz stereo
        {1, TRANSPORT_TCP, 321, {}},                  // half a sample
        {2, TRANSPORT_UDP, 1462, {}},                 // half a sample frame
        {3, TRANSPORT_TCP, 6, {}},                    // no such layout
    };
    constexpr uint32_t kBase = 0xFFFFFF00u;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch " + (c.transport == TRANSPORT_UDP ? "udp " : "tcp ") +
                     std::to_string(c.len));
        RTSP_CTX_T ctx = ctx_for(AUDIO_CODEC_L16, 44100, c.channels);
        ctx.transport = c.transport;
        ctx.audioTimestamp = kBase;
        const Bytes frame = frame_of(c.len);
        RecordingSink sink;
        uint32_t seq = 10;
        const int rc = tv::rtp::packetize_audio(sink, &seq, ctx, false, frame.data(), c.len);
        if (c.payloads.empty()) {
            EXPECT_EQ(rc, TOVANTA_ERR_INVALID);
            EXPECT_TRUE(sink.packets.empty());
            EXPECT_EQ(seq, 10u);
            EXPECT_FALSE(tv::rtp::audio_frame_whole(ctx, c.len));
            continue;
        }
        ASSERT_EQ(rc, TOVANTA_OK);
        ASSERT_EQ(sink.packets.size(), c.payloads.size());
        EXPECT_EQ(seq, 10u + c.payloads.size());
        Bytes joined;
        uint32_t frames = 0;
        for (size_t i = 0; i < sink.packets.size(); ++i) {
            const auto &p = sink.packets[i];
            EXPECT_EQ(p.rtp_len() - 12, c.payloads[i]);
            EXPECT_EQ(p.ts(), kBase + frames);
            EXPECT_TRUE(p.marker());
            EXPECT_EQ(p.pt(), 97);
            EXPECT_EQ(p.bytes[1], 2);
            const Bytes pl = p.payload();
            joined.insert(joined.end(), pl.begin(), pl.end());
            frames += static_cast<uint32_t>(pl.size()) / (2 * c.channels);
        }
        EXPECT_EQ(joined, frame);
    }
}

TEST(RtpAudio, RawAccessUnitBehindAdtsFragmented) {
    RTSP_CTX_T ctx = ctx_for(AUDIO_CODEC_AAC, 44100, 2);
    const bool rawAu = true;
    for (int raw : {1480, 1481, 8184}) {
        SCOPED_TRACE(raw);
        const Bytes body = frame_of(raw);
        Bytes f = adts_of(raw + 7);
        f.insert(f.end(), body.begin(), body.end());
        RecordingSink sink;
        uint32_t seq = 1;
        ASSERT_EQ(tv::rtp::packetize_audio(sink, &seq, ctx, rawAu, f.data(), int(f.size())), 0);
        ASSERT_EQ(sink.packets.size(), size_t((raw + 1479) / 1480));
        Bytes whole;
        for (const rtptest::Packet &p : sink.packets) {
            const Bytes pl = p.payload();
            EXPECT_EQ(Bytes(pl.begin(), pl.begin() + 4), (Bytes{0x00, 0x10, uint8_t(raw >> 5), uint8_t(raw << 3)}));
            EXPECT_EQ(p.marker(), &p == &sink.packets.back());
            whole.insert(whole.end(), pl.begin() + 4, pl.end());
        }
        EXPECT_TRUE(whole == body);
    }
}

TEST(RtpAudio, CounterRules) {
    const RTSP_CTX_T ctx = ctx_for(AUDIO_CODEC_G711U, 8000, 1);
    const Bytes f = frame_of(160);
    tvtest::LogCapture log;
    RecordingSink sink;
    int next = 0;
    sink.onSend = [&next](size_t) { return next; };
    uint32_t seq = 65535;
    ASSERT_EQ(tv::rtp::packetize_audio(sink, &seq, ctx, false, f.data(), 160), 0);
    EXPECT_EQ(seq, 65536u);
    next = -1;  // a closed slot: swallowed, counter still advances
    ASSERT_EQ(tv::rtp::packetize_audio(sink, &seq, ctx, false, f.data(), 160), 0);
    EXPECT_EQ(seq, 65537u);
    next = TOVANTA_ERR_CONNECTION;
    EXPECT_EQ(tv::rtp::packetize_audio(sink, &seq, ctx, false, f.data(), 160), TOVANTA_ERR_CONNECTION);
    EXPECT_EQ(seq, 65537u);
    ASSERT_EQ(sink.packets.size(), 3u);
    EXPECT_EQ(sink.packets[0].seq(), 0xFFFF);
    EXPECT_EQ(sink.packets[1].seq(), 0x0000);
    EXPECT_EQ(sink.packets[2].seq(), 0x0001);
    EXPECT_TRUE(log.lines().empty());
}

TEST(RtpAudio, InvalidArguments) {
    tvtest::LogCapture log;
    RTSP_CTX_T ctx = ctx_for(AUDIO_CODEC_AAC, 44100, 2);
    int32_t slot = -1;
    uint32_t seq = 9;
    const uint8_t frame[4] = {1, 2, 3, 4};
    EXPECT_EQ(RTSP_SEND_RTP_AUDIO_PACKET(nullptr, 1, nullptr, 0, &ctx, &seq, frame, 4), -1);
    EXPECT_EQ(RTSP_SEND_RTP_AUDIO_PACKET(&slot, 1, nullptr, 0, nullptr, &seq, frame, 4), -1);
    EXPECT_EQ(RTSP_SEND_RTP_AUDIO_PACKET(&slot, 1, nullptr, 0, &ctx, nullptr, frame, 4), -1);
    EXPECT_EQ(RTSP_SEND_RTP_AUDIO_PACKET(&slot, 1, nullptr, 0, &ctx, &seq, nullptr, 4), -1);
    EXPECT_EQ(RTSP_SEND_RTP_AUDIO_PACKET(&slot, 1, nullptr, 0, &ctx, &seq, frame, -1), -1);
    EXPECT_EQ(seq, 9u);
    EXPECT_EQ(log.count("RTSP_SEND_RTP_AUDIO_PACKET: invalid argument\n"), 5);
}

}  // namespace

namespace {

// Several AAC access units in one packet: AU-headers-length 16 bits per unit, one AU header per
// unit (13-bit size, index and index-delta 0), the units one after the other; the timestamp of
// the first, the marker, one sequence number. Expected bytes worked out from RFC 3640 section
// 3.2.1 and 3.3.6; the ADTS header as in ByteExactCases.
TEST(RtpAudio, SeveralAacUnitsInOnePacket) {
    const Bytes adts207 = {0xFF, 0xF1, 0x50, 0x80, 0x19, 0xFF, 0xFC};  // 44100/2, frame_length 207
    Bytes ownAdts = frame_of(207, {0xFF, 0xF1});
    std::memcpy(ownAdts.data(), adts207.data(), adts207.size());
    struct Case {
        const char *name;
        uint32_t rawAu;
        std::vector<Bytes> frames;
        Bytes headers;  // AU-headers-length and the AU headers
        std::vector<Bytes> units;  // the units' bytes as they follow
    } cases[] = {
        {"two raw units", 1, {frame_of(200), frame_of(300)}, {0x00, 0x20, 0x06, 0x40, 0x09, 0x60},
         {frame_of(200), frame_of(300)}},
        {"raw: each ADTS header taken off", 1, {ownAdts, ownAdts},
         {0x00, 0x20, 0x06, 0x40, 0x06, 0x40}, {Bytes(ownAdts.begin() + 7, ownAdts.end()),
                                                Bytes(ownAdts.begin() + 7, ownAdts.end())}},
        {"default: an ADTS header made up for each", 0, {frame_of(200), frame_of(200), frame_of(200)},
         {0x00, 0x30, 0x06, 0x78, 0x06, 0x78, 0x06, 0x78}, {}},
        {"eight units of one byte", 1, std::vector<Bytes>(8, Bytes{0x5A}),
         {0x00, 0x80, 0, 8, 0, 8, 0, 8, 0, 8, 0, 8, 0, 8, 0, 8, 0, 8}, std::vector<Bytes>(8, Bytes{0x5A})},
    };
    cases[2].units.clear();
    for (int i = 0; i < 3; ++i) {
        Bytes u = adts207;
        const Bytes f = frame_of(200);
        u.insert(u.end(), f.begin(), f.end());
        cases[2].units.push_back(u);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RTSP_CTX_T ctx = ctx_for(AUDIO_CODEC_AAC, 44100, 2);
        const bool rawAu = c.rawAu != 0;
        std::vector<tv::rtp::AacFrame> in;
        for (const Bytes &f : c.frames) in.push_back({f.data(), static_cast<int>(f.size())});
        const int n = static_cast<int>(in.size());
        ASSERT_EQ(tv::rtp::aac_units_fitting(rawAu, in.data(), n), n);
        RecordingSink sink;
        uint8_t scratch[RTP_PACKET_BUFFER_SIZE];
        uint32_t seq = 0xFFFF;
        ASSERT_EQ(tv::rtp::packetize_aac_units(sink, &seq, ctx, rawAu, in.data(), n, scratch, sizeof scratch),
                  TOVANTA_OK);
        EXPECT_EQ(seq, 0x10000u);
        ASSERT_EQ(sink.packets.size(), 1u);
        const Bytes &p = sink.packets[0].bytes;
        Bytes payload = c.headers;
        for (const Bytes &u : c.units) payload.insert(payload.end(), u.begin(), u.end());
        ASSERT_EQ(p.size(), 4 + 12 + payload.size());
        EXPECT_EQ(p[4], 0x80);         // V=2
        EXPECT_EQ(p[5], 0x80 | 97);    // marker, payload type 97
        EXPECT_EQ(p[6], 0xFF);
        EXPECT_EQ(p[7], 0xFF);         // the low 16 bits of the counter before
        EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 12), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));  // the first's
        EXPECT_TRUE(Bytes(p.begin() + 16, p.end()) == payload);
    }
}

// The payload bound: 2 + 2 n header bytes and the units fill at most one packet's payload; one
// byte more leaves the last unit for the next packet; a first unit that does not fit gives 0,
// and at most eight go in one packet.
TEST(RtpAudio, SeveralAacUnitsStopAtThePayloadBound) {
    constexpr int kPayload = RTP_PACKET_BUFFER_SIZE - 16;
    RTSP_CTX_T ctx = ctx_for(AUDIO_CODEC_AAC, 44100, 2);
    const bool rawAu = true;
    struct Row {
        int first, second, third;
        int fit;
    } rows[] = {
        {500, 500, kPayload - 8 - 1000, 3},
        {500, 500, kPayload - 8 - 1000 + 1, 2},
        {kPayload - 4, 1, 1, 1},
        {kPayload - 3, 1, 1, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.first) + "/" + std::to_string(r.second) + "/" + std::to_string(r.third));
        const Bytes a = frame_of(r.first), b = frame_of(r.second), c = frame_of(r.third);
        const tv::rtp::AacFrame in[] = {{a.data(), r.first}, {b.data(), r.second}, {c.data(), r.third}};
        EXPECT_EQ(tv::rtp::aac_units_fitting(rawAu, in, 3), r.fit);
        RecordingSink sink;
        uint8_t scratch[RTP_PACKET_BUFFER_SIZE];
        uint32_t seq = 7;
        if (r.fit > 0) {
            ASSERT_EQ(tv::rtp::packetize_aac_units(sink, &seq, ctx, rawAu, in, r.fit, scratch, sizeof scratch),
                      TOVANTA_OK);
            ASSERT_EQ(sink.packets.size(), 1u);
            EXPECT_LE(static_cast<int>(sink.packets[0].bytes.size()) - 16, kPayload);
        }
        if (r.fit < 3) {
            EXPECT_EQ(tv::rtp::packetize_aac_units(sink, &seq, ctx, rawAu, in, r.fit + 1, scratch, sizeof scratch),
                      TOVANTA_ERR_INVALID);
        }
        EXPECT_EQ(seq, r.fit > 0 ? 8u : 7u);
    }
    const Bytes one = {0x11};
    std::vector<tv::rtp::AacFrame> nine(9, tv::rtp::AacFrame{one.data(), 1});
    EXPECT_EQ(tv::rtp::aac_units_fitting(rawAu, nine.data(), 9), 8);
}

}  // namespace
