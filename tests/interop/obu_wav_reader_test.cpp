// tovanta-push's AV1 OBU stream reader and its WAV/PCM reader, fed from memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "obu.h"
#include "wav.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The stream reads straight from the storage of b, so b must outlive it and must not be resized
// before fclose.
FILE *mem(Bytes &b) { return fmemopen(b.data(), b.size(), "rb"); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The OBU type sits in bits 3 to 6 of the first byte, and bit 1 says that a size field follows.
// 0x12 is therefore type 2 with a size of 0, a complete temporal delimiter in two bytes.
const Bytes kTd = {0x12, 0x00};
// 0x0a is type 1, a sequence header, and the size byte 0x0b announces the 11 bytes behind it.
const Bytes kSeq = {0x0a, 0x0b, 0x00, 0x00, 0x00, 0x04, 0x3c, 0xfe, 0xcc, 0xda, 0xf9, 0x00, 0x40};
// Type 6, a frame OBU with three payload bytes. kKey and kInter differ only in the first of them:
// the two bits after the top one are the frame type, 00 in 0x10 for a key frame and 01 in 0x30 for
// an inter frame.
const Bytes kKey = {0x32, 0x03, 0x10, 0xAA, 0xBB};
const Bytes kInter = {0x32, 0x03, 0x30, 0xAA, 0xBB};

TEST(ObuReader, ObuHeadCases) {
    struct Case {
        Bytes in;
        // 1 means the head is complete, 0 that more bytes are needed, and -1 that the bytes cannot
        // be a valid head.
        int rc;
        int type;
        // headerLen counts the size field and total adds the payload. For 32 80 01 the size is 0 +
        // (1 << 7) = 128, the head takes 3 bytes, and the total is 131.
        size_t headerLen, total;
    } cases[] = {
        {{0x12, 0x00}, 1, 2, 2, 2},
        {{0x36, 0x28, 0x02, 1, 2}, 1, 6, 3, 5},           // extension byte
        {{0x32, 0x80, 0x01}, 1, 6, 3, 131},              // two-byte size; the payload may follow later
        {{0x32}, 0, 0, 0, 0},                            // size field still to come
        {{0x32, 0x80}, 0, 0, 0, 0},
        {{0x30, 0x01}, -1, 0, 0, 0},                     // no size field
        {{0x92, 0x00}, -1, 0, 0, 0},                     // forbidden bit
        {{0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, -1, 0, 0, 0},  // 9-byte size
        {{0x32, 0x80, 0x80, 0x80, 0x80, 0x10}, -1, 0, 0, 0},                    // 2^32
        {{}, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        tvpush::ObuHead o;
        ASSERT_EQ(tvpush::obu_head(c.in.data(), c.in.size(), &o), c.rc) << "case of " << c.in.size() << " bytes";
        // The remaining fields are compared only for a complete head; the zeros in the other rows
        // are fillers.
        if (c.rc != 1) continue;
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.headerLen, c.headerLen);
        EXPECT_EQ(o.total, c.total);
    }
}

// A unit runs from one temporal delimiter up to the next, or to the end of the file for the last
// one. It counts as key only if it holds both a sequence header and a key frame.
TEST(ObuReader, SplitsAtTemporalDelimitersAndTellsKeyUnits) {
    Bytes stream = cat({kTd, kSeq, kKey, kTd, kInter, kTd, kKey});
    FILE *f = mem(stream);
    ASSERT_NE(f, nullptr);
    tvpush::ObuReader r(f);
    tvpush::TemporalUnitData tu;
    ASSERT_EQ(r.next(tu), 1);
    EXPECT_EQ(tu.data, cat({kTd, kSeq, kKey}));
    EXPECT_TRUE(tu.key);
    // The stored sequence header is the whole OBU, with its header and size bytes.
    EXPECT_EQ(r.sequence_header(), kSeq);
    ASSERT_EQ(r.next(tu), 1);
    EXPECT_EQ(tu.data, cat({kTd, kInter}));
    EXPECT_FALSE(tu.key);
    ASSERT_EQ(r.next(tu), 1);
    EXPECT_EQ(tu.data, cat({kTd, kKey}));
    EXPECT_FALSE(tu.key) << "a key frame without a sequence header opens no sequence";
    EXPECT_EQ(r.next(tu), 0);
    fclose(f);
}

// The failing call is the first one: a unit whose last OBU is cut is refused as a whole, although
// its delimiter was read intact. The H.264 bytes begin with 0x00, which lacks the size bit this
// stream format needs.
TEST(ObuReader, BadStreamsGiveAReason) {
    struct Case {
        const char *name;
        Bytes stream;
        const char *error;
    } cases[] = {
        {"no delimiter first", cat({kSeq, kTd}), "does not begin with a temporal delimiter"},
        {"OBU cut", cat({kTd, Bytes{0x32, 0x10, 1, 2}}), "cut by the end of the file"},
        {"size field cut", cat({kTd, Bytes{0x32, 0x80}}), "cut by the end of the file"},
        {"Annex B H.264", Bytes{0, 0, 0, 1, 0x67, 0x42}, "not an AV1 low-overhead OBU stream"},
    };
    // The loop variable is not const because mem() takes a non-const reference to the bytes it
    // opens.
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        FILE *f = mem(c.stream);
        ASSERT_NE(f, nullptr);
        tvpush::ObuReader r(f);
        tvpush::TemporalUnitData tu;
        EXPECT_EQ(r.next(tu), -1);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        fclose(f);
    }
}

// A RIFF/WAVE header: fmt chunk (format, channels, rate, bits, then ext), then the given chunks.
Bytes wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, const Bytes &chunks, const Bytes &ext = {}) {
    // Plain PCM has a 16-byte fmt body. The extensible case adds 10 + 14 = 24 bytes, so its chunk
    // is 40 bytes long and the data offset moves from 44 to 68.
    const uint32_t fmtSize = 16 + static_cast<uint32_t>(ext.size());
    auto le16 = [](Bytes &b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    auto le32 = [](Bytes &b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
    // The RIFF size field stays 0 in these files, so the parser passes only if it does not depend
    // on that field.
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    le32(b, fmtSize);
    le16(b, format);
    le16(b, channels);
    le32(b, rate);
    // Bytes per second, then bytes per sample frame: 48000 Hz stereo at 16 bits gives 192000 and
    // 4.
    le32(b, rate * channels * bits / 8);
    le16(b, channels * bits / 8);
    le16(b, bits);
    b.insert(b.end(), ext.begin(), ext.end());
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

// The size field holds the length of the body without padding, while an odd body is followed by
// one zero byte. A LIST body of 5 therefore takes 8 + 5 + 1 = 14 bytes, which moves the data from
// offset 44 to 58.
Bytes chunk(const char *id, const Bytes &body) {
    Bytes b(id, id + 4);
    const uint32_t n = static_cast<uint32_t>(body.size());
    b.insert(b.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
    b.insert(b.end(), body.begin(), body.end());
    if (n & 1) b.push_back(0);
    return b;
}

// The usual offset of 44 is 12 bytes of RIFF head, 8 + 16 of fmt chunk and 8 of data chunk head. A
// stereo 16-bit sample frame has 4 bytes, so 7 bytes of data are reported as 4.
TEST(WavReader, HeaderCases) {
    const Bytes pcm = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char *name;
        Bytes file;
        int rc;
        uint32_t rate, channels;
        uint64_t offset, len;
        const char *error;
    } cases[] = {
        {"mono 8 kHz", wav(1, 1, 8000, 16, chunk("data", pcm)), 1, 8000, 1, 44, 8, ""},
        {"stereo behind an odd LIST chunk", wav(1, 2, 48000, 16, cat({chunk("LIST", Bytes(5, 'x')), chunk("data", pcm)})), 1,
         48000, 2, 58, 8, ""},
        // cbSize 22, 16 valid bits, channel mask 3, the PCM subformat GUID
        {"extensible PCM", wav(0xFFFE, 2, 44100, 16, chunk("data", pcm), cat({Bytes{22, 0, 16, 0, 3, 0, 0, 0, 1, 0}, Bytes(14, 0)})),
         1, 44100, 2, 68, 8, ""},
        {"data cut to whole sample frames", wav(1, 2, 16000, 16, chunk("data", Bytes(7, 1))), 1, 16000, 2, 44, 4, ""},
        {"8-bit", wav(1, 1, 8000, 8, chunk("data", pcm)), -1, 0, 0, 0, 0, "8-bit"},
        {"float", wav(3, 1, 8000, 32, chunk("data", pcm)), -1, 0, 0, 0, 0, "not PCM"},
        {"6 channels", wav(1, 6, 48000, 16, chunk("data", pcm)), -1, 0, 0, 0, 0, "6 channels"},
        {"no RIFF", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, -1, 0, 0, 0, 0, "not a RIFF/WAVE"},
        {"data before fmt", cat({Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, chunk("data", pcm)}), -1, 0, 0, 0,
         0, "before the fmt"},
        {"no data chunk yet", wav(1, 1, 8000, 16, {}), 0, 0, 0, 0, 0, "no data chunk"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tvpush::WavFormat w;
        std::string err;
        ASSERT_EQ(tvpush::parse_wav_header(c.file.data(), c.file.size(), &w, &err), c.rc) << err;
        // Not only failures carry a text: a result of 0, when the data chunk has not been reached,
        // is also checked for its message.
        if (c.rc != 1) {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(w.rate, c.rate);
        EXPECT_EQ(w.channels, c.channels);
        EXPECT_EQ(w.dataOffset, c.offset);
        EXPECT_EQ(w.dataLen, c.len);
    }
}

// 20 ms frames of whole sample frames, the samples swapped from little- to big-endian (raw
// big-endian input left as it is), the last frame what is left.
TEST(WavReader, PcmFramesSwappedToBigEndian) {
    for (bool little : {true, false}) {
        Bytes raw(2 * 2 * 900);  // 900 stereo sample frames at 16 kHz: 320 + 320 + 260
        // Neighbouring bytes always differ, so a missing or doubled swap shows up in the
        // comparison below.
        for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
        FILE *f = mem(raw);
        ASSERT_NE(f, nullptr);
        // With UINT64_MAX as the last argument, it is the end of the stream that finishes the
        // reading. A full frame is 320 sample frames of 4 bytes, 1280 in all, and the last one
        // holds the remaining 1040.
        tvpush::PcmReader r(f, 16000, 2, little, UINT64_MAX);
        std::vector<uint8_t> frame;
        uint32_t samples = 0;
        Bytes joined;
        std::vector<uint32_t> counts;
        // The cap of 10 makes a reader that does not stop fail the count check instead of hanging
        // the test.
        while (counts.size() < 10 && r.next(frame, samples) > 0) {
            counts.push_back(samples);
            joined.insert(joined.end(), frame.begin(), frame.end());
        }
        fclose(f);
        EXPECT_EQ(counts, (std::vector<uint32_t>{320, 320, 260}));
        // Must stop the test on a mismatch, since the loop below indexes joined by the size of
        // raw.
        ASSERT_EQ(joined.size(), raw.size());
        for (size_t i = 0; i < raw.size(); i += 2) {
            EXPECT_EQ(joined[i], little ? raw[i + 1] : raw[i]);
            EXPECT_EQ(joined[i + 1], little ? raw[i] : raw[i + 1]);
        }
    }
}

}  // namespace
