// The frames of the wire test: every packet shape the packetizers make (single NAL unit
// packets, H.264 FU-A, H.265 FU, AAC with and without an ADTS header, plain audio), sequence
// numbers across the 16-bit wrap, and a frame large enough for several system calls.
#pragma once

#include <cstdint>
#include <vector>

#include "rtp_test_util.h"
#include "tovanta/records.h"
#include "tovanta/tovanta.h"

namespace rtptest {

struct WireCase {
    const char *name;
    bool video;
    bool h265;
    uint32_t audioCodec;  // audio cases
    Bytes frame;
    uint32_t seq;
    uint32_t timestamp;
};

inline std::vector<WireCase> wire_cases() {
    std::vector<WireCase> c;
    c.push_back({"h264 single NAL units", true, false, 0,
                 annexb({make_nal(12, {0x67}, 1), make_nal(4, {0x68}, 2), make_nal(600, {0x65}, 3)}), 65533,
                 0x01020304});
    c.push_back({"h264 FU-A", true, false, 0, annexb({make_nal(5000, {0x41}, 4)}, 3), 10, 0xFFFFFFF0});
    c.push_back({"h265 FU", true, true, 0, annexb({make_nal(24, {0x42, 0x01}, 5), make_nal(3500, {0x26, 0x01}, 6)}),
                 700, 90000});
    std::vector<Bytes> big;
    for (uint32_t i = 0; i < 16; ++i) big.push_back(make_nal(36000 + static_cast<int>(i) * 977, {0x65}, 10 + i));
    c.push_back({"h264 large frame", true, false, 0, annexb(big), 40000, 123456});
    Bytes adts = make_nal(200, {0xFF, 0xF1, 0x50, 0x80, 0x19, 0x1F, 0xFC}, 7);
    c.push_back({"aac with ADTS", false, false, AUDIO_CODEC_AAC, adts, 65535, 44100});
    c.push_back({"aac raw", false, false, AUDIO_CODEC_AAC, make_nal(371, {0x21}, 8), 5, 1024});
    c.push_back({"g711", false, false, AUDIO_CODEC_G711A, make_nal(160, {0xD5}, 9), 300, 8000});
    return c;
}

// The context the audio cases are packetized with.
inline RTSP_CTX_T wire_audio_ctx(const WireCase &w) {
    RTSP_CTX_T ctx{};
    ctx.audioCodec = w.audioCodec;
    ctx.samplerate = w.audioCodec == AUDIO_CODEC_AAC ? 44100 : 8000;
    ctx.channels = w.audioCodec == AUDIO_CODEC_AAC ? 2 : 1;
    ctx.audioTimestamp = w.timestamp;
    return ctx;
}

// FNV-1a, 64 bits: the golden file names each case's bytes by it.
inline uint64_t fnv64(const Bytes &b) {
    uint64_t h = 14695981039346656037ull;
    for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace rtptest
