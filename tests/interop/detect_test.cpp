// Telling H.264 from H.265 by the NAL headers, as tovanta-push does before it trusts a name.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "media_reader.h"

using namespace tvpush;

namespace {

using Bytes = std::vector<uint8_t>;

// Puts a 4-byte start code before each unit, so the units passed in carry only their header and
// payload: {0x67, 0x42} becomes 0, 0, 0, 1, 0x67, 0x42.
Bytes nals(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const Bytes &u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Returns at most max bytes. The buffer is cut to what fread delivered, so a short file gets no
// trailing zeros, and a file that cannot be opened gives an empty vector.
Bytes head_of(const char *name, size_t max) {
    Bytes b(max);
    FILE *f = fopen((std::string(TOVANTA_TEST_DATA) + "/" + name).c_str(), "rb");
    if (!f) return {};
    b.resize(fread(b.data(), 1, b.size(), f));
    fclose(f);
    return b;
}

// H.264 keeps the unit type in the low five bits of the first byte: 0x67 gives 7 (SPS), 0x68 gives
// 8 (PPS), 0x65 gives 5 (IDR).
const Bytes kSps264 = {0x67, 0x42, 0xc0, 0x1e}, kPps264 = {0x68, 0xce, 0x3c, 0x80}, kIdr264 = {0x65, 0x88, 0x84};
// H.265 has a two-byte header with the type in bits 1 to 6 of the first byte: 0x40 gives 32 (VPS),
// 0x42 gives 33, 0x44 gives 34 and 0x26 gives 19. A second byte of 0x01 means layer 0; the 0x09
// used below means layer 1.
const Bytes kVps = {0x40, 0x01, 0x0c}, kSps265 = {0x42, 0x01, 0x01}, kPps265 = {0x44, 0x01, 0xc1},
            kIdr265 = {0x26, 0x01, 0xaf};

TEST(DetectVideoCodec, FromTheParameterSets) {
    struct Case {
        const char *what;
        Bytes data;
        bool found;
        VideoCodec codec;
    };
    const Case cases[] = {
        {"H.264 SPS PPS IDR", nals({kSps264, kPps264, kIdr264}), true, VideoCodec::H264},
        {"H.265 VPS SPS PPS IDR", nals({kVps, kSps265, kPps265, kIdr265}), true, VideoCodec::H265},
        {"3-byte start codes", {0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x44, 0x01, 0, 0, 1, 0x26, 0x01},
         true, VideoCodec::H265},
        {"H.264 without PPS", nals({kSps264, kIdr264}), false, VideoCodec::H264},
        {"H.265 without VPS", nals({kSps265, kPps265, kIdr265}), false, VideoCodec::H264},
        {"H.265 sets of layer 1", nals({{0x40, 0x09}, {0x42, 0x09}, {0x44, 0x09}}), false, VideoCodec::H264},
        {"SPS with nal_ref_idc 0", nals({{0x07, 1}, {0x08, 1}}), false, VideoCodec::H264},
        {"both", nals({kSps264, kPps264, kVps, kSps265, kPps265}), false, VideoCodec::H264},
        {"no start code", {0x67, 0x42, 0x68, 0xce}, false, VideoCodec::H264},
        {"empty", {}, false, VideoCodec::H264},
        {"start code at the very end", {0, 0, 0, 1, 0x67}, false, VideoCodec::H264},
        {"clip.h264", head_of("clip.h264", 1 << 16), true, VideoCodec::H264},
        {"clip.h265", head_of("clip.h265", 1 << 16), true, VideoCodec::H265},
        {"clip_low.h265", head_of("clip_low.h265", 1 << 16), true, VideoCodec::H265},
        {"clip.aac", head_of("clip.aac", 1 << 16), false, VideoCodec::H264},
        {"clip.opus", head_of("clip.opus", 1 << 16), false, VideoCodec::H264},
    };
    for (const Case &c : cases) {
        // Starts as H264, so an H.265 row passes only if the detector really writes its answer. In
        // rows that expect no detection the codec is a filler and is not compared.
        VideoCodec got = VideoCodec::H264;
        const bool found = detect_video_codec(c.data.data(), c.data.size(), got);
        EXPECT_EQ(found, c.found) << c.what;
        if (found && c.found) {
            EXPECT_EQ(got, c.codec) << c.what;
        }
    }
}

}  // namespace
