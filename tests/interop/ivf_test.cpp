// The IVF reader of tovanta-push: header fields, frames, time base, and damaged files, from
// memory and from a file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ivf.h"
#include "tovanta/tovanta.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low n bytes of v, lowest first: 30000 is 0x7530, so with n = 4 it appends 30 75 00 00
// in hex. Bits of v above those n bytes are dropped without notice.
void put_le(Bytes &b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds the header field by field, so the offsets are fixed: version at 4, header length at 6,
// FourCC at 8, width at 12, height at 14, rate at 16, scale at 20, frame count at 24. The damage
// tests patch bytes by these offsets, so a field added or moved here breaks them.
Bytes ivf_header(const char *fourcc = "VP80", uint32_t rate = 30000, uint32_t scale = 1001, uint16_t headerLen = 32) {
    Bytes b = {'D', 'K', 'I', 'F'};
    put_le(b, 0, 2);
    put_le(b, headerLen, 2);
    // Copies exactly four characters and no terminator, so fourcc must have at least four.
    b.insert(b.end(), fourcc, fourcc + 4);
    put_le(b, 640, 2);
    put_le(b, 360, 2);
    put_le(b, rate, 4);
    put_le(b, scale, 4);
    put_le(b, 3, 4);
    put_le(b, 0, 4);
    // A header length above the 32 bytes written so far is filled up with zeros, so the field at
    // offset 6 and the real header size agree.
    b.resize(headerLen, 0);
    return b;
}

// Appends the 12-byte frame header, size then pts, and the payload. sizeDelta falsifies only the
// size field: 100 bytes with a delta of -100 announce 0 bytes, yet the 100 bytes still follow.
void add_frame(Bytes &b, const Bytes &data, uint64_t pts, int64_t sizeDelta = 0) {
    put_le(b, static_cast<uint32_t>(static_cast<int64_t>(data.size()) + sizeDelta), 4);
    put_le(b, pts, 8);
    b.insert(b.end(), data.begin(), data.end());
}

TEST(IvfReader, HeaderFieldsAndCodecs) {
    struct Case {
        const char *fourcc;
        uint32_t codec;
    } cases[] = {{"VP80", VIDEO_CODEC_VP8}, {"VP90", VIDEO_CODEC_VP9}, {"AV01", VIDEO_CODEC_AV1}};
    for (const Case &c : cases) {
        const Bytes h = ivf_header(c.fourcc);
        tvpush::IvfHeader hd;
        EXPECT_EQ(tvpush::parse_ivf_header(h.data(), h.size(), hd), nullptr) << c.fourcc;
        EXPECT_EQ(hd.codec, c.codec);
        EXPECT_STREQ(hd.fourcc, c.fourcc);
        EXPECT_EQ(hd.width, 640);
        EXPECT_EQ(hd.height, 360);
        EXPECT_EQ(hd.rate, 30000u);
        EXPECT_EQ(hd.scale, 1001u);
        EXPECT_EQ(hd.frameCount, 3u);
    }
}

TEST(IvfReader, DamagedHeadersSayWhy) {
    struct Case {
        const char *name;
        Bytes bytes;
        const char *why;
    };
    Bytes version = ivf_header();
    version[4] = 1;
    Bytes cut = ivf_header();
    cut.resize(31);
    Bytes shortHeader = ivf_header();
    // Changes only the length field; the buffer keeps its 32 bytes, so the refusal must come from
    // the field and not from missing data.
    shortHeader[6] = 16;
    std::vector<Case> cases = {
        {"empty", {}, "shorter than an IVF file header"},
        {"cut", cut, "shorter than an IVF file header"},
        {"no signature", [] { Bytes b = ivf_header(); b[0] = 'd'; return b; }(), "no IVF signature"},
        {"version 1", version, "IVF version other than 0"},
        {"header size 16", shortHeader, "IVF header size below 32 bytes"},
        {"unknown FourCC", ivf_header("H264"), "IVF codec other than VP80, VP90 or AV01"},
        {"rate 0", ivf_header("VP90", 0, 1), "zero term"},
        {"scale 0", ivf_header("VP90", 25, 0), "zero term"},
    };
    for (const Case &c : cases) {
        tvpush::IvfHeader hd;
        const char *why = tvpush::parse_ivf_header(c.bytes.data(), c.bytes.size(), hd);
        // Has to be an ASSERT: the next line builds a std::string from why, which must not be
        // null.
        ASSERT_NE(why, nullptr) << c.name;
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.name << ": " << why;
    }
}

// Frames from memory: every byte of each, its pts, and a clean end; damage is named and
// nothing past the buffer is read (ASan watches the exact-size copies).
TEST(IvfReader, FramesFromMemoryAndDamagedFrames) {
    Bytes file = ivf_header();
    add_frame(file, {1, 2, 3}, 0);
    add_frame(file, Bytes(5000, 7), 1001);
    // A pts of 2^32 has its only set bit in the upper half of the 8-byte field, so reading just
    // four bytes would give 0.
    add_frame(file, {9}, 0x100000000ull);
    // The caller owns the read position. It starts behind the 32-byte header and each successful
    // call moves it to the next frame: 47, 5059, then 5072, the end of the file.
    size_t pos = 32;
    tvpush::IvfFrame f;
    std::string why;
    ASSERT_EQ(tvpush::ivf_next_frame(file.data(), file.size(), &pos, f, why), 1);
    EXPECT_EQ(f.data, (Bytes{1, 2, 3}));
    EXPECT_EQ(f.pts, 0u);
    ASSERT_EQ(tvpush::ivf_next_frame(file.data(), file.size(), &pos, f, why), 1);
    EXPECT_EQ(f.data.size(), 5000u);
    EXPECT_EQ(f.pts, 1001u);
    ASSERT_EQ(tvpush::ivf_next_frame(file.data(), file.size(), &pos, f, why), 1);
    EXPECT_EQ(f.pts, 0x100000000ull);
    EXPECT_EQ(tvpush::ivf_next_frame(file.data(), file.size(), &pos, f, why), 0);

    struct Case {
        const char *name;
        // Counted from the start of the frame header, so 12 + 50 keeps the whole frame header and
        // half of the 100 payload bytes.
        size_t cut;         // bytes of the frame part kept
        int64_t sizeDelta;  // added to the frame size field
        const char *why;
    } cases[] = {
        {"cut in the frame header", 7, 0, "inside a frame header"},
        {"cut in the frame", 12 + 50, 0, "inside a frame (50 of 100 bytes)"},
        {"size one past the end", 12 + 100, 1, "inside a frame (100 of 101 bytes)"},
        {"size 0", 12 + 100, -100, "a frame of 0 bytes"},
        {"size 4 GiB - 1", 12 + 100, 0xFFFFFFFFll - 100, "larger than 8 MiB"},
    };
    for (const Case &c : cases) {
        Bytes d = ivf_header();
        add_frame(d, Bytes(100, 1), 0, c.sizeDelta);
        d.resize(32 + c.cut);
        // An exact-size heap copy, so a read past the end is caught.
        std::vector<uint8_t> exact(d);
        size_t at = 32;
        std::string w;
        EXPECT_EQ(tvpush::ivf_next_frame(exact.data(), exact.size(), &at, f, w), -1) << c.name;
        // A failed read leaves the position at the start of the damaged frame.
        EXPECT_EQ(at, 32u) << c.name;
        EXPECT_NE(w.find(c.why), std::string::npos) << c.name << ": " << w;
    }
}

TEST(IvfReader, FileReaderSkipsALongerHeaderAndNamesTheDamagedFrame) {
    // The header is 40 bytes long, so the first frame starts at 40. A reader that assumed 32 would
    // take the zero filling for a frame size of 0.
    Bytes file = ivf_header("VP90", 90000, 1, 40);
    add_frame(file, {0x82, 0x49, 0x83, 0x42}, 0);
    add_frame(file, {0x86, 0x00}, 3600);
    add_frame(file, Bytes(100, 1), 7200);
    file.resize(file.size() - 40);  // the third frame cut
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(file.data(), 1, file.size(), f);
    // Writing left the position at the end, and C requires a repositioning call between writing
    // and reading the same stream.
    rewind(f);
    tvpush::IvfReader r(f);
    ASSERT_TRUE(r.open()) << r.error();
    EXPECT_EQ(r.header().codec, static_cast<uint32_t>(VIDEO_CODEC_VP9));
    tvpush::IvfFrame fr;
    ASSERT_EQ(r.next(fr), 1);
    EXPECT_EQ(fr.data, (Bytes{0x82, 0x49, 0x83, 0x42}));
    EXPECT_TRUE(tvpush::ivf_frame_is_key(VIDEO_CODEC_VP9, fr.data.data(), fr.data.size()));
    ASSERT_EQ(r.next(fr), 1);
    // With rate 90000 and scale 1, pts 3600 is 3600 * 1 / 90000 = 0.04 seconds.
    EXPECT_DOUBLE_EQ(r.seconds(fr.pts), 0.04);
    EXPECT_FALSE(tvpush::ivf_frame_is_key(VIDEO_CODEC_VP9, fr.data.data(), fr.data.size()));
    EXPECT_EQ(r.next(fr), -1);
    EXPECT_EQ(r.error(), "frame 3: the file ends inside the frame (60 of 100 bytes)");
    fclose(f);
}

// In VP8 the lowest bit of the first byte is 0 for a key frame. VP9 is read from the top bit down:
// two marker bits (10), two profile bits with the low one first, a reserved bit for profile 3
// only, show_existing_frame, then the frame type, 0 for key. So 0xB1 is 1011 0001, key, and 0xB5
// is 1011 0101, not key.
TEST(IvfReader, KeyFramesOfTheToolsCodecs) {
    struct Case {
        uint32_t codec;
        Bytes frame;
        bool key;
    } cases[] = {
        {VIDEO_CODEC_VP8, {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A}, true},
        {VIDEO_CODEC_VP8, {0x31, 0x02, 0x00}, false},
        {VIDEO_CODEC_VP9, {0x82, 0x49, 0x83, 0x42}, true},  // profile 0
        {VIDEO_CODEC_VP9, {0xA2, 0x49}, true},              // profile 1
        {VIDEO_CODEC_VP9, {0x92, 0x49}, true},              // profile 2
        {VIDEO_CODEC_VP9, {0xB1, 0x24}, true},              // profile 3, reserved bit before
        {VIDEO_CODEC_VP9, {0xB5, 0x24}, false},             // profile 3 inter frame
        {VIDEO_CODEC_VP9, {0x88}, false},                   // show_existing_frame
        {VIDEO_CODEC_VP9, {0x02}, false},                   // frame marker 0
        {VIDEO_CODEC_VP9, {}, false},
    };
    // The empty frame has no first byte to print, so the message shows -1 in its place.
    for (const Case &c : cases)
        EXPECT_EQ(tvpush::ivf_frame_is_key(c.codec, c.frame.data(), c.frame.size()), c.key)
            << std::hex << c.codec << " " << (c.frame.empty() ? -1 : c.frame[0]);
}

}  // namespace
