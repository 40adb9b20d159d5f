// The session description: whole-text golden for the common case, line checks for the rest.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rtp/aac.h"
#include "rtsp/rtsp_internal.h"
#include "support/log_capture.h"
#include "tovanta/rtsp.h"

namespace {

const uint8_t kSps[] = {0x67, 0x42, 0x00, 0x1F};
const uint8_t kPps[] = {0x68, 0xCE, 0x3C, 0x80};
const uint8_t kVps[] = {0x40, 0x01, 0x0C, 0x01};

void set_param(uint8_t *field, int32_t &len, const uint8_t *src, size_t n) {
    memcpy(field, src, n);
    len = static_cast<int32_t>(n);
}

RTSP_CTX_T h264_aac_tcp() {
    RTSP_CTX_T c{};
    c.videoCodec = VIDEO_CODEC_H264;
    c.audioCodec = AUDIO_CODEC_AAC;
    c.samplerate = 44100;
    c.channels = 2;
    c.transport = TRANSPORT_TCP;
    set_param(c.sps, c.spsLen, kSps, sizeof kSps);
    set_param(c.pps, c.ppsLen, kPps, sizeof kPps);
    return c;
}

// The header lines every description starts with; the connection line varies.
std::string head(const std::string &conn) {
    return "v=0\r\n"
           "o=- 0 0 IN IP4 127.0.0.1\r\n"
           "s=Brisnel\r\n"
           "i=Brisnel\r\n"
           "c=IN IP4 " +
           conn +
           "\r\n"
           "t=0 0\r\n"
           "a=x-qt-text-nam:Brisnel\r\n"
           "a=x-qt-text-inf:Brisnel\r\n"
           "a=x-qt-text-cmt:source application::Brisnel\r\n"
           "a=x-qt-text-aut: \r\n"
           "a=x-qt-text-cpy: \r\n"
           "m=video 0 RTP/AVP 96\r\n";
}

std::string build(RTSP_CTX_T &c, const char *addr) {
    EXPECT_EQ(RTSP_CHECK_SDP(&c, addr), 0);
    EXPECT_EQ(c.sdpLen, strlen(c.sdp));
    return std::string(c.sdp, c.sdpLen);
}

TEST(Sdp, WorkedExampleH264AacTcp) {
    RTSP_CTX_T c = h264_aac_tcp();
    const std::string expected =
        head("127.0.0.1") +
        "a=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1;profile-level-id=42001F;sprop-parameter-sets=Z0IAHw==,aM48gA==\r\n"
        "a=control:streamid=0\r\n"
        "m=audio 0 RTP/AVP 97\r\n"
        "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
        "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
        "indexdeltalength=3;config=1210\r\n"
        "a=control:streamid=1\r\n";
    // Any server address: TCP always names the loopback address.
    EXPECT_EQ(build(c, "media.example.net"), expected);
    EXPECT_EQ(c.sdpLen, 570u);
    size_t lines = 0;
    for (size_t p = 0; (p = expected.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
    EXPECT_EQ(lines, 19u);
}

// Sets that fill the description leave no room for profile-level-id: the sets go, the
// profile (which receivers can read from them) is left out.
TEST(Sdp, ProfileLevelIdGivesWayToLongSets) {
    for (int32_t n : {200, 255}) {
        SCOPED_TRACE(n);
        RTSP_CTX_T c = h264_aac_tcp();
        c.audioCodec = 0;
        std::vector<uint8_t> sps(static_cast<size_t>(n), 0x5a), pps(static_cast<size_t>(n), 0x5b);
        sps[0] = 0x67;
        sps[1] = 0x64;
        sps[2] = 0x00;
        sps[3] = 0x28;
        pps[0] = 0x68;
        set_param(c.sps, c.spsLen, sps.data(), sps.size());
        set_param(c.pps, c.ppsLen, pps.data(), pps.size());
        const std::string sdp = build(c, "127.0.0.1");
        EXPECT_NE(sdp.find(";sprop-parameter-sets=Z2QAKFpa"), std::string::npos);
        EXPECT_EQ(sdp.find("profile-level-id=640028;") != std::string::npos, n == 200);
    }
}

struct SdpCase {
    const char *name;
    std::function<void(RTSP_CTX_T &)> setup;
    const char *addr;
    std::vector<std::string> present;  // whole lines without CR LF
    std::vector<std::string> absent;   // substrings
    const char *suffix;                // the text's end, or null
};

TEST(Sdp, LinesByCodecTransportAndParameterSets) {
    const std::vector<SdpCase> cases = {
        {"h264 vps never listed",
         [](RTSP_CTX_T &c) { set_param(c.vps, c.vpsLen, kVps, sizeof kVps); },
         "127.0.0.1",
         {"a=fmtp:96 packetization-mode=1;profile-level-id=42001F;sprop-parameter-sets=Z0IAHw==,aM48gA=="},
         {"QAEMAQ"},
         nullptr},
        {"h264 without pps encodes nothing",
         [](RTSP_CTX_T &c) { c.ppsLen = 0; },
         "127.0.0.1",
         {"a=fmtp:96 packetization-mode=1;profile-level-id=42001F;sprop-parameter-sets="},
         {"Z0IAHw"},
         nullptr},
        // The three bytes after the SPS's NAL header: profile_idc, constraint flags, level_idc.
        {"h264 high profile, level 4.1",
         [](RTSP_CTX_T &c) {
             const uint8_t high[] = {0x67, 0x64, 0x00, 0x29, 0xAC, 0x2B};
             set_param(c.sps, c.spsLen, high, sizeof high);
         },
         "127.0.0.1",
         {"a=fmtp:96 packetization-mode=1;profile-level-id=640029;sprop-parameter-sets=Z2QAKawr,aM48gA=="},
         {},
         nullptr},
        {"h264 constrained baseline flags, level 3.1",
         [](RTSP_CTX_T &c) {
             const uint8_t cb[] = {0x67, 0x42, 0xE0, 0x1F};
             set_param(c.sps, c.spsLen, cb, sizeof cb);
         },
         "127.0.0.1",
         {"a=fmtp:96 packetization-mode=1;profile-level-id=42E01F;sprop-parameter-sets=Z0LgHw==,aM48gA=="},
         {},
         nullptr},
        {"h264 sps too short for a profile",
         [](RTSP_CTX_T &c) {
             const uint8_t cut[] = {0x67, 0x42, 0x00};
             set_param(c.sps, c.spsLen, cut, sizeof cut);
         },
         "127.0.0.1",
         {"a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IA,aM48gA=="},
         {"profile-level-id=4"},
         nullptr},
        {"h264 without sps",
         [](RTSP_CTX_T &c) { c.spsLen = 0; },
         "127.0.0.1",
         {"a=fmtp:96 packetization-mode=1;sprop-parameter-sets="},
         {"profile-level-id=4"},
         nullptr},
        {"h265 has no profile-level-id",
         [](RTSP_CTX_T &c) { c.videoCodec = VIDEO_CODEC_H265; },
         "127.0.0.1",
         {},
         {"profile-level-id=4"},
         nullptr},
        {"h265 with vps",
         [](RTSP_CTX_T &c) {
             c.videoCodec = VIDEO_CODEC_H265;
             set_param(c.vps, c.vpsLen, kVps, sizeof kVps);
         },
         "127.0.0.1",
         {"a=rtpmap:96 H265/90000", "a=fmtp:96 sprop-vps=QAEMAQ==; sprop-sps=Z0IAHw==; sprop-pps=aM48gA==;"},
         {"H264", "packetization-mode"},
         nullptr},
        {"h265 without vps",
         [](RTSP_CTX_T &c) { c.videoCodec = VIDEO_CODEC_H265; },
         "127.0.0.1",
         {"a=fmtp:96 sprop-vps=; sprop-sps=Z0IAHw==; sprop-pps=aM48gA==;"},
         {},
         nullptr},
        {"h265 without any set",
         [](RTSP_CTX_T &c) {
             c.videoCodec = VIDEO_CODEC_H265;
             c.spsLen = 0;
             set_param(c.vps, c.vpsLen, kVps, sizeof kVps);
         },
         "127.0.0.1",
         {"a=fmtp:96 sprop-vps=; sprop-sps=; sprop-pps=;"},
         {},
         nullptr},
        // The context's sets (SPS and PPS here) are no VP8/VP9 parameters: nothing of them shows.
        {"vp8 has its rtpmap and no fmtp",
         [](RTSP_CTX_T &c) { c.videoCodec = VIDEO_CODEC_VP8; },
         "127.0.0.1",
         {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=control:streamid=0"},
         {"a=fmtp:96", "H264", "Z0IAHw"},
         nullptr},
        {"vp9 has its rtpmap and no fmtp",
         [](RTSP_CTX_T &c) { c.videoCodec = VIDEO_CODEC_VP9; },
         "127.0.0.1",
         {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP9/90000\r\na=control:streamid=0"},
         {"a=fmtp:96", "H264", "Z0IAHw"},
         nullptr},
        {"udp keeps a host name",
         [](RTSP_CTX_T &c) { c.transport = TRANSPORT_UDP; },
         "media.example.net",
         {"c=IN IP4 media.example.net"},
         {"c=IN IP4 127.0.0.1"},
         nullptr},
        {"no audio",
         [](RTSP_CTX_T &c) { c.audioCodec = 0; },
         "127.0.0.1",
         {},
         {"m=audio"},
         "a=control:streamid=0\r\n"},
        {"negative audio codec is no audio",
         [](RTSP_CTX_T &c) { c.audioCodec = 0x80000000u; },
         "127.0.0.1",
         {},
         {"m=audio"},
         "a=control:streamid=0\r\n"},
        {"pcma",
         [](RTSP_CTX_T &c) {
             c.audioCodec = AUDIO_CODEC_G711A;
             c.samplerate = 8000;
         },
         "127.0.0.1",
         {},
         {"a=fmtp:97"},
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMA/8000\r\na=control:streamid=1\r\n"},
        {"pcmu",
         [](RTSP_CTX_T &c) {
             c.audioCodec = AUDIO_CODEC_G711U;
             c.samplerate = 8000;
         },
         "127.0.0.1",
         {"a=rtpmap:97 PCMU/8000"},
         {"a=fmtp:97"},
         nullptr},
        {"g726 rate 0 is 16",
         [](RTSP_CTX_T &c) {
             c.audioCodec = AUDIO_CODEC_G726;
             c.samplerate = 8000;
             c.bitsPerSample = 0;
         },
         "127.0.0.1",
         {"a=rtpmap:97 G726-16/8000"},
         {"a=fmtp:97"},
         nullptr},
        {"g726 32",
         [](RTSP_CTX_T &c) {
             c.audioCodec = AUDIO_CODEC_G726;
             c.samplerate = 8000;
             c.bitsPerSample = 32;
         },
         "127.0.0.1",
         {"a=rtpmap:97 G726-32/8000"},
         {},
         nullptr},
        {"opus stereo, whatever the sample rate",
         [](RTSP_CTX_T &c) {
             c.audioCodec = AUDIO_CODEC_OPUS;
             c.samplerate = 16000;
             c.channels = 2;
         },
         "127.0.0.1",
         {},
         {"16000", "MPEG4"},
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\na=fmtp:97 sprop-stereo=1\r\na=control:streamid=1\r\n"},
        {"opus mono is still opus/48000/2",
         [](RTSP_CTX_T &c) {
             c.audioCodec = AUDIO_CODEC_OPUS;
             c.samplerate = 48000;
             c.channels = 1;
         },
         "127.0.0.1",
         {"a=rtpmap:97 opus/48000/2", "a=fmtp:97 sprop-stereo=0"},
         {},
         nullptr},
        {"l16 44.1 kHz stereo keeps the dynamic type",
         [](RTSP_CTX_T &c) {
             c.audioCodec = AUDIO_CODEC_L16;
             c.samplerate = 44100;
             c.channels = 2;
         },
         "127.0.0.1",
         {},
         {"a=fmtp:97", "RTP/AVP 10", "RTP/AVP 11"},
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/44100/2\r\na=control:streamid=1\r\n"},
        {"l16 8 kHz mono",
         [](RTSP_CTX_T &c) {
             c.audioCodec = AUDIO_CODEC_L16;
             c.samplerate = 8000;
             c.channels = 1;
         },
         "127.0.0.1",
         {"a=rtpmap:97 L16/8000/1"},
         {},
         nullptr},
        {"av1 without a sequence header: no fmtp",
         [](RTSP_CTX_T &c) {
             c.videoCodec = VIDEO_CODEC_AV1;
             c.spsLen = 0;
             c.ppsLen = 0;
         },
         "127.0.0.1",
         {"m=video 0 RTP/AVP 96", "a=rtpmap:96 AV1/90000", "a=control:streamid=0"},
         {"a=fmtp:96", "H264", "sprop"},
         nullptr},
        {"av1 with the sequence header of tests/data/clip.obu (profile 0, level 0)",
         [](RTSP_CTX_T &c) {
             // The clip's second OBU, as libaom wrote it: with its size field.
             const uint8_t seq[] = {0x0a, 0x0b, 0x00, 0x00, 0x00, 0x04, 0x3c, 0xfe, 0xcc, 0xda, 0xf9, 0x00, 0x40};
             c.videoCodec = VIDEO_CODEC_AV1;
             memcpy(c.sps, seq, sizeof seq);
             c.spsLen = sizeof seq;
             c.ppsLen = 0;
         },
         "127.0.0.1",
         {"a=rtpmap:96 AV1/90000\r\na=fmtp:96 profile=0;level-idx=0;tier=0"},
         {"sprop"},
         nullptr},
        {"av1 level 9, high tier, from a bare sequence header (no size field)",
         [](RTSP_CTX_T &c) {
             // seq_profile 1, no timing info, one operating point, idc 0, seq_level_idx 9,
             // seq_tier 1: 001 0 0 0 0 | 00000 | 000000000000 | 01001 | 1
             const uint8_t seq[] = {0x08, 0x20, 0x00, 0x00, 0x4c, 0x00};
             c.videoCodec = VIDEO_CODEC_AV1;
             memcpy(c.sps, seq, sizeof seq);
             c.spsLen = sizeof seq;
             c.ppsLen = 0;
         },
         "127.0.0.1",
         {"a=fmtp:96 profile=1;level-idx=9;tier=1"},
         {},
         nullptr},
        {"unknown audio codec",
         [](RTSP_CTX_T &c) { c.audioCodec = 0x1234; },
         "127.0.0.1",
         {},
         {"a=rtpmap:97"},
         "a=control:streamid=0\r\nm=audio 0 RTP/AVP 97\r\na=control:streamid=1\r\n"},
    };
    for (const SdpCase &k : cases) {
        SCOPED_TRACE(k.name);
        RTSP_CTX_T c = h264_aac_tcp();
        k.setup(c);
        std::string sdp = build(c, k.addr);
        EXPECT_EQ(sdp.rfind(head(c.transport == TRANSPORT_TCP ? "127.0.0.1" : k.addr), 0), 0u);
        for (const std::string &line : k.present) {
            EXPECT_NE(sdp.find("\r\n" + line + "\r\n"), std::string::npos) << line;
        }
        for (const std::string &part : k.absent) EXPECT_EQ(sdp.find(part), std::string::npos) << part;
        if (k.suffix != nullptr) {
            std::string suffix = k.suffix;
            ASSERT_GE(sdp.size(), suffix.size());
            EXPECT_EQ(sdp.substr(sdp.size() - suffix.size()), suffix);
        }
    }
}

TEST(Sdp, AacConfigAndRateIndex) {
    struct Case {
        int32_t rate;
        uint32_t channels;
        const char *config;
    } cases[] = {
        {8000, 1, "1588"},     {44100, 2, "1210"},
        {48000, 2, "1190"},    {7350, 1, "1688"},  // 7350: no entry, 13
        {0, 1, "1608"},                            // 0 sits at index 12
        {96000, 1, "1008"},    {12345, 2, "1690"},
        {44100, 0x20, "1300"},  // channels is not masked: it spills into the index bits
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.rate);
        RTSP_CTX_T c = h264_aac_tcp();
        c.samplerate = k.rate;
        c.channels = k.channels;
        std::string sdp = build(c, "127.0.0.1");
        EXPECT_NE(sdp.find(std::string("config=") + k.config + "\r\n"), std::string::npos) << sdp;
        EXPECT_NE(sdp.find("MPEG4-GENERIC/" + std::to_string(k.rate) + "/"), std::string::npos);
    }
    EXPECT_EQ(tv::aac_rate_index(7350), 13);
    EXPECT_EQ(tv::aac_rate_index(0), 12);
    EXPECT_EQ(tv::aac_rate_index(8000), 11);
}

TEST(Sdp, RebuildClearsTheEarlierText) {
    RTSP_CTX_T c = h264_aac_tcp();
    build(c, "127.0.0.1");
    c.audioCodec = 0;
    std::string sdp = build(c, "127.0.0.1");
    // Nothing of the longer earlier text may remain behind the NUL.
    for (size_t i = sdp.size(); i < sizeof c.sdp; ++i) ASSERT_EQ(c.sdp[i], 0) << i;
}

TEST(Sdp, OversizedInputIsRefusedWithoutWritingPastTheField) {
    tvtest::LogCapture log;
    // Three full H.265 sets need 1032 Base64 characters: the text cannot fit 1023.
    RTSP_CTX_T c = h264_aac_tcp();
    c.videoCodec = VIDEO_CODEC_H265;
    memset(c.vps, 0xAB, sizeof c.vps);
    memset(c.sps, 0xCD, sizeof c.sps);
    memset(c.pps, 0xEF, sizeof c.pps);
    c.vpsLen = c.spsLen = c.ppsLen = 255;
    EXPECT_NE(RTSP_CHECK_SDP(&c, "127.0.0.1"), 0);
    EXPECT_EQ(c.sdpLen, 0u);
    EXPECT_EQ(c.sdp[0], 0);
    EXPECT_TRUE(log.any_contains("RTSP_CHECK_SDP"));

    // One long set alone fits: sets over 189 bytes get room for their whole text.
    c.vpsLen = 0;
    c.ppsLen = 4;
    std::string sdp = build(c, "127.0.0.1");
    size_t at = sdp.find("sprop-sps=") + strlen("sprop-sps=");
    EXPECT_EQ(sdp.find(';', at) - at, 340u);

    // A length beyond the 256-byte field is refused rather than read past it.
    c.spsLen = 257;
    EXPECT_NE(RTSP_CHECK_SDP(&c, "127.0.0.1"), 0);
    c.spsLen = 4;
    EXPECT_NE(RTSP_CHECK_SDP(nullptr, "127.0.0.1"), 0);
    c.transport = TRANSPORT_UDP;
    EXPECT_NE(RTSP_CHECK_SDP(&c, nullptr), 0);
}

TEST(Sdp, AddressThatWouldAddLinesIsRefused) {
    RTSP_CTX_T c = h264_aac_tcp();
    c.transport = TRANSPORT_UDP;
    for (const char *addr : {"h\r\nm=video 0 RTP/AVP 96", "a b", "tab\there", "del\x7f"}) {
        EXPECT_NE(RTSP_CHECK_SDP(&c, addr), 0) << addr;
        EXPECT_EQ(c.sdpLen, 0u);
    }
    EXPECT_EQ(RTSP_CHECK_SDP(&c, "cam-1.example.net"), 0);
    // Over TCP the address is not part of the description.
    c.transport = TRANSPORT_TCP;
    EXPECT_EQ(RTSP_CHECK_SDP(&c, "a b"), 0);
}

}  // namespace

// An IPv6 server (its numeric address) gets IP6 in the origin and connection lines.
TEST(Sdp, Ipv6ServerLines) {
    RTSP_CTX_T c = h264_aac_tcp();
    std::string tcp = build(c, "2001:db8::7");
    EXPECT_EQ(tcp.rfind("v=0\r\no=- 0 0 IN IP6 ::1\r\ns=Brisnel\r\ni=Brisnel\r\nc=IN IP6 ::1\r\n", 0), 0u) << tcp;
    c.transport = TRANSPORT_UDP;
    std::string udp = build(c, "2001:db8::7");
    EXPECT_NE(udp.find("\r\nc=IN IP6 2001:db8::7\r\n"), std::string::npos) << udp;
    EXPECT_EQ(udp.find("IP4"), std::string::npos) << udp;
}
