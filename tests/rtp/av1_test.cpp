// AV1: OBU syntax, the sequence header's fields, and the packetizer against an independent
// depacketizer (tests/rtp/av1_depay.h).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtp/av1.h"
#include "rtp_test_util.h"
#include "av1_depay.h"
#include "tovanta/codes.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace av1 = tv::rtp::av1;

// An OBU in low-overhead form: header (with S), optional extension, minimal LEB128 size.
Bytes obu(int type, const Bytes &payload, bool ext = false) {
    // For example, type 6 gives 0x32 without the extension and 0x36 with it. The size written next
    // counts the payload only, not the header or extension byte.
    Bytes o = {static_cast<uint8_t>((type << 3) | (ext ? 0x04 : 0) | 0x02)};
    if (ext) o.push_back(0x28);  // temporal_id 1, spatial_id 1
    av1test::put_leb(o, payload.size());
    o.insert(o.end(), payload.begin(), payload.end());
    return o;
}

// Reproducible noise: the same seed gives the same bytes, so an expected unit can be built by
// calling the helper again. Bits 16 to 23 of the state are used because the low bits of such a
// generator repeat after short periods.
Bytes filler(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 7u;
    for (auto &v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// Frame payloads whose first byte says: show_existing_frame 0, frame_type, show_frame 1.
Bytes key_frame(size_t n, uint32_t seed = 1) {
    // A length of 0 is raised to 1, since the next line writes the first byte.
    Bytes b = filler(n < 1 ? 1 : n, seed);
    b[0] = 0x10 | (b[0] & 0x0F);  // 0 00 1 ....: KEY_FRAME, shown
    return b;
}
Bytes inter_frame(size_t n, uint32_t seed = 2) {
    Bytes b = filler(n < 1 ? 1 : n, seed);
    b[0] = 0x30 | (b[0] & 0x0F);  // 0 01 1 ....: INTER_FRAME, shown
    return b;
}

const Bytes kSeqPayload = {0x00, 0x00, 0x00, 0x04, 0x3c, 0xfe, 0xcc, 0xda, 0xf9, 0x00, 0x40};  // tests/data/clip.obu
// Type 2 with the size bit set (2 << 3 | 0x02), then a size of zero.
const Bytes kTd = {0x12, 0x00};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What one packetize call left behind. The payloads start after the 12-byte RTP header, so their
// first byte is the aggregation header; seq is the caller's counter after the call, which shows
// whether it was advanced or kept.
struct Sent {
    std::vector<rtptest::Packet> packets;
    std::vector<Bytes> payloads;
    int rc;
    uint32_t seq;
};

// Sink, scratch and counter are fresh on each call, so nothing carries over between runs in one
// test. Tests that expect an untouched counter rely on the default start of 100.
Sent run(const Bytes &tu, av1::Av1Args a = {}, uint32_t seq0 = 100) {
    rtptest::RecordingSink sink;
    av1::Scratch scratch;
    uint32_t seq = seq0;
    Sent s;
    s.rc = av1::packetize(sink, &seq, tu.data(), static_cast<int>(tu.size()), a, scratch);
    s.seq = seq;
    s.packets = sink.packets;
    for (const auto &p : sink.packets) s.payloads.push_back(p.payload());
    return s;
}

// Each byte carries seven bits, lowest group first, and its top bit says that another byte
// follows. E5 8E 26 is 0x65 + (0x0E << 7) + (0x26 << 14) = 101 + 1792 + 622592 = 624485. A return
// of 0 means refused; otherwise it is the number of bytes read.
TEST(Av1Obu, Leb128Cases) {
    struct Case {
        Bytes in;
        int len;  // 0: refused
        uint32_t value;
    } cases[] = {
        {{0x00}, 1, 0},
        {{0x7F}, 1, 127},
        {{0x80, 0x01}, 2, 128},
        {{0xE5, 0x8E, 0x26}, 3, 624485},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 5, 0xFFFFFFFFu},
        {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 8, 1},  // padded to 8 bytes
        {{0x80, 0x80, 0x80, 0x80, 0x10}, 0, 0},                    // 2^32
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, 0},  // 9 bytes
        {{0x80}, 0, 0},                                             // truncated
        {{0xFF, 0xFF}, 0, 0},
        {{}, 0, 0},
    };
    for (const Case &c : cases) {
        // Starts at a value no case expects, so a reader that returns a length without storing the
        // result fails even where the result should be 0.
        uint32_t v = 12345;
        const int n = av1::read_leb128(c.in.data(), c.in.size(), &v);
        EXPECT_EQ(n, c.len) << "case of " << c.in.size() << " bytes";
        if (c.len > 0) {
            EXPECT_EQ(v, c.value);
        }
    }
    // The values sit on both sides of each step in encoded length: 127 takes one byte and 128 two,
    // 16383 two and 16384 three, 2097151 three and 2097152 four. The largest 32-bit value takes
    // five.
    for (uint32_t v : {0u, 1u, 127u, 128u, 16383u, 16384u, 2097151u, 2097152u, 0xFFFFFFFFu}) {
        uint8_t buf[8];
        const int n = av1::write_leb128(buf, v);
        EXPECT_EQ(n, av1::leb128_size(v));
        uint32_t back = 0;
        EXPECT_EQ(av1::read_leb128(buf, static_cast<size_t>(n), &back), n);
        EXPECT_EQ(back, v);
    }
}

// totalLen covers header, extension, size field and payload, and it is what a caller steps by to
// reach the next OBU. In the extension case that is 1 + 1 + 1 + 2 = 5, so the sixth byte, 0xCC,
// belongs to whatever follows. A size field that runs out of input is kTruncated, while one that
// is present but too long is kBadSize.
TEST(Av1Obu, ParseCases) {
    struct Case {
        const char *name;
        Bytes in;
        av1::ObuParse result;
        int type;
        uint32_t payloadLen, totalLen;
    } cases[] = {
        {"temporal delimiter", {0x12, 0x00}, av1::ObuParse::kOk, 2, 0, 2},
        {"frame with extension", {0x36, 0x28, 0x02, 0xAA, 0xBB, 0xCC}, av1::ObuParse::kOk, 6, 2, 5},
        {"no size field: to the end", {0x30, 1, 2, 3}, av1::ObuParse::kOk, 6, 3, 4},
        {"forbidden bit", {0x92, 0x00}, av1::ObuParse::kForbiddenBit, 0, 0, 0},
        {"extension byte missing", {0x36}, av1::ObuParse::kTruncated, 0, 0, 0},
        {"size field missing", {0x32}, av1::ObuParse::kTruncated, 0, 0, 0},
        {"size beyond the buffer", {0x32, 0x05, 1, 2, 3, 4}, av1::ObuParse::kTruncated, 0, 0, 0},
        {"size field cut", {0x32, 0x80}, av1::ObuParse::kTruncated, 0, 0, 0},
        {"size over 32 bits", {0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0}, av1::ObuParse::kBadSize, 0,
         0, 0},
        {"empty", {}, av1::ObuParse::kTruncated, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        av1::Obu o;
        ASSERT_EQ(av1::parse_obu(c.in.data(), c.in.size(), &o), c.result);
        // The fields of the OBU are compared only after a successful parse; a refusal promises
        // nothing about them here.
        if (c.result != av1::ObuParse::kOk) continue;
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.payloadLen, c.payloadLen);
        EXPECT_EQ(o.totalLen, c.totalLen);
        // The payload pointer refers into the input buffer, so its end must not pass the end of
        // that buffer.
        EXPECT_LE(o.payload + o.payloadLen, c.in.data() + c.in.size());
    }
}

// Bits, most significant first, for sequence headers made up in the test.
struct BitWriter {
    Bytes out;
    int bit = 0;
    // Appends the low n bits of v. A zero byte is added whenever the previous one is full, so
    // unused bits at the end stay zero. Putting 2 in 3 bits, 1 in 1, 1 in 1 and 3 in 5 gives
    // 01011000 11000000, or 0x58 0xC0.
    void put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (bit % 8 == 0) out.push_back(0);
            if ((v >> i) & 1) out.back() |= static_cast<uint8_t>(0x80 >> (bit % 8));
            ++bit;
        }
    }
};

TEST(Av1Obu, SequenceHeaderFields) {
    struct Case {
        const char *name;
        Bytes payload;
        bool ok;
        int profile, level, tier;
        bool still;
    };
    std::vector<Case> cases;
    cases.push_back({"tests/data/clip.obu", kSeqPayload, true, 0, 0, 0, false});
    {
        BitWriter w;  // reduced still picture header: profile 2, level 3
        // Profile, still_picture, reduced_still_picture_header, then the level at once: the
        // reduced form has no timing information or operating point list, and no tier bit.
        w.put(2, 3), w.put(1, 1), w.put(1, 1), w.put(3, 5);
        cases.push_back({"reduced still picture", w.out, true, 2, 3, 0, true});
    }
    {
        BitWriter w;  // timing info with equal_picture_interval and a decoder model, level 12, tier 1
        w.put(0, 3), w.put(0, 1), w.put(0, 1);
        // The interval is coded as uvlc: two leading zeros, a one, then two more bits, giving (1
        // << 2) - 1 + 0 = 3. The parser must walk this variable-length field correctly, or each
        // later field is read from the wrong bits.
        w.put(1, 1), w.put(1001, 32), w.put(60000, 32), w.put(1, 1), w.put(0b00100, 5);  // uvlc 3
        w.put(1, 1), w.put(9, 5), w.put(90000, 32), w.put(4, 5), w.put(4, 5);
        // No initial display delay, one operating point with idc 0, level 12 and tier 1. The tier
        // bit is present because the level is above 7. The last seven zero bits leave the parser
        // some input after the tier.
        w.put(0, 1), w.put(0, 5), w.put(0, 12), w.put(12, 5), w.put(1, 1), w.put(0, 7);
        cases.push_back({"timing info and decoder model", w.out, true, 0, 12, 1, false});
    }
    {
        BitWriter w;  // level 7: no tier bit is read
        w.put(1, 3), w.put(0, 2), w.put(0, 2), w.put(0, 5), w.put(0, 12), w.put(7, 5);
        cases.push_back({"level 7 has no tier", w.out, true, 1, 7, 0, false});
    }
    // In this non-reduced form without timing info the level starts after 3 + 1 + 1 + 1 + 1 + 5 +
    // 12 = 24 bits, and two bytes hold only 16.
    cases.push_back({"cut before the level", {0x00, 0x00}, false, 0, 0, 0, false});
    cases.push_back({"empty", {}, false, 0, 0, 0, false});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        av1::SequenceInfo info;
        ASSERT_EQ(av1::parse_sequence_header(c.payload.data(), c.payload.size(), &info), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(info.profile, c.profile);
        EXPECT_EQ(info.levelIdx, c.level);
        EXPECT_EQ(info.tier, c.tier);
        EXPECT_EQ(info.reducedStill, c.still);
    }
}

// The first payload byte of a frame or frame header decides the key flag. 0x1. is a shown key
// frame, 0x00 a key frame with show_frame clear, and 0x80 shows an existing frame; only the first
// of these counts as a key frame. The flag does not depend on a sequence header in the same unit.
TEST(Av1Obu, TemporalUnitKeyFrames) {
    struct Case {
        const char *name;
        Bytes tu;
        bool valid, seq, key;
    } cases[] = {
        {"key frame with sequence header", cat({kTd, obu(1, kSeqPayload), obu(6, key_frame(50))}), true, true, true},
        {"key frame header then tile group", cat({kTd, obu(3, key_frame(5)), obu(4, filler(40, 3))}), true, false,
         true},
        {"inter frame", cat({kTd, obu(6, inter_frame(50))}), true, false, false},
        {"hidden key frame", cat({kTd, obu(6, Bytes{0x00, 1, 2})}), true, false, false},
        {"show existing frame", cat({kTd, obu(3, Bytes{0x80})}), true, false, false},
        {"sequence header alone", cat({obu(1, kSeqPayload)}), true, true, false},
        {"truncated last OBU", cat({kTd, Bytes{0x32, 0x10, 1, 2}}), false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument tells the scan whether a reduced still picture header is in force. It
        // is passed in because a unit need not carry its sequence header.
        const av1::TemporalUnit t = av1::scan_temporal_unit(c.tu.data(), c.tu.size(), false);
        EXPECT_EQ(t.valid, c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(t.sequenceHeader, c.seq);
        EXPECT_EQ(t.keyFrame, c.key);
    }
    // Under a reduced still picture header every frame is a shown key frame.
    const Bytes still = cat({obu(6, Bytes{0x00, 1})});
    // The same first byte, 0x00, counted as a hidden key frame above; only the argument changes
    // the answer.
    EXPECT_TRUE(av1::scan_temporal_unit(still.data(), still.size(), true).keyFrame);
}

// Header bits from the top: Z (first element continues one from the previous packet), Y (last
// element continues in the next), two bits of W (element count, 0 when each element has a length),
// N (a coded video sequence starts). So 0x68 is Y, W=2 and N. Temporal delimiters are not sent and
// do not count towards W.
TEST(Av1Packetizer, AggregationHeaderCases) {
    const Bytes tg = obu(4, filler(30, 9));
    const Bytes md = obu(5, filler(10, 8));
    struct Case {
        const char *name;
        Bytes tu;
        std::vector<uint8_t> headers;  // aggregation header of each packet
        int payloadMax;
    } cases[] = {
        {"one inter frame: W=1", cat({kTd, obu(6, inter_frame(20))}), {0x10}, 0},
        {"key frame with sequence header: W=2, N", cat({kTd, obu(1, kSeqPayload), obu(6, key_frame(20))}), {0x28}, 0},
        {"three elements: W=3", cat({kTd, obu(3, inter_frame(5)), tg, md}), {0x30}, 0},
        {"four elements: W=0, all with lengths", cat({kTd, obu(3, inter_frame(5)), tg, md, tg}), {0x00}, 0},
        {"fragmented in three: Y, then Z and Y, then Z", cat({kTd, obu(6, inter_frame(500))}), {0x50, 0xD0, 0x90}, 200},
        {"key frame fragmented: N on the first only",
         cat({kTd, obu(1, kSeqPayload), obu(6, key_frame(300))}),
         {0x68, 0x90},
         200},
        {"tile list dropped", cat({kTd, obu(8, filler(20, 4)), obu(6, inter_frame(20))}), {0x10}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        av1::Av1Args a;
        a.timestamp = 9000;
        // Zero selects the default bound, kDefaultPayload. With 200, the 500-byte frame makes an
        // element of 501 bytes with its OBU header; at most 199 fit behind each aggregation
        // header, so three packets are needed.
        a.payloadMax = c.payloadMax;
        const Sent s = run(c.tu, a);
        ASSERT_EQ(s.rc, TOVANTA_OK);
        // Must stop the test on a mismatch, because the loop below indexes payloads by the number
        // of expected headers.
        ASSERT_EQ(s.payloads.size(), c.headers.size());
        for (size_t i = 0; i < c.headers.size(); ++i) EXPECT_EQ(s.payloads[i][0], c.headers[i]) << "packet " << i;
        const av1test::Unit u = av1test::depacketize(s.payloads);
        EXPECT_EQ(u.error, "");
        Bytes expect;  // the unit as the depacketizer rebuilds it: delimiter, then the OBUs sent
        av1::Obu o;
        // o is declared outside the loop because the step uses its totalLen. The ASSERT leaves the
        // test on a parse failure, so the walk never steps by a stale length.
        for (size_t pos = 0; pos < c.tu.size(); pos += o.totalLen) {
            ASSERT_EQ(av1::parse_obu(c.tu.data() + pos, c.tu.size() - pos, &o), av1::ObuParse::kOk);
            // Tile lists (type 8) are left out of the expected unit because the packetizer drops
            // them.
            if (o.type != 8) expect.insert(expect.end(), c.tu.begin() + static_cast<long>(pos),
                                           c.tu.begin() + static_cast<long>(pos + o.totalLen));
        }
        EXPECT_EQ(u.obus, expect);
    }
}

// Every size around the fragment boundaries of a few payload bounds, a key unit and an inter
// unit of several OBUs: every payload within the bound, sequence numbers in a row, one
// timestamp, the marker on the last packet only, and the unit rebuilt byte for byte.
TEST(Av1Packetizer, SizesAroundFragmentBoundaries) {
    for (int bound : {0, 200, 1200, 1472}) {
        const int p = bound == 0 ? av1::kDefaultPayload : bound;
        std::vector<size_t> sizes;
        // For a bound of 200 this gives 192 to 208, 392 to 408 and 592 to 608. The 8 bytes either
        // way leave room for the aggregation header, OBU headers and element lengths, which shift
        // the real boundary away from an exact multiple.
        for (int k = 1; k <= 3; ++k)
            for (int d = -8; d <= 8; ++d) sizes.push_back(static_cast<size_t>(k * p + d));
        // 127 to 129 and 16383 to 16384 lie where a LEB128 length grows by a byte, which can
        // change how much fits in a packet. 70000 takes many packets at any of the bounds.
        for (size_t n : {1u, 2u, 127u, 128u, 129u, 16383u, 16384u, 70000u}) sizes.push_back(n);
        for (size_t n : sizes) {
            for (bool key : {true, false}) {
                SCOPED_TRACE("bound " + std::to_string(bound) + " size " + std::to_string(n) + (key ? " key" : ""));
                // The varied OBU comes last in the key unit. In the inter unit it sits in the
                // middle with an extension byte, so another element must start after its final
                // fragment; n / 3 + 1 keeps that one from being empty.
                const Bytes tu = key ? cat({kTd, obu(1, kSeqPayload), obu(5, filler(3, 5)), obu(6, key_frame(n, 7))})
                                     : cat({kTd, obu(3, inter_frame(6)), obu(4, filler(n, 6), true),
                                            obu(4, filler(n / 3 + 1, 4))});
                av1::Av1Args a;
                a.timestamp = 0xFFFFFF00u;
                a.payloadMax = bound;
                // Starting at 65534 makes the 16-bit field wrap at the third packet, where 65536
                // is sent as 0.
                const Sent s = run(tu, a, 65534);
                ASSERT_EQ(s.rc, TOVANTA_OK);
                ASSERT_FALSE(s.packets.empty());
                // The caller's counter is 32 bits wide and does not wrap with the header field.
                EXPECT_EQ(s.seq, 65534u + s.packets.size());
                for (size_t i = 0; i < s.packets.size(); ++i) {
                    const auto &pk = s.packets[i];
                    // rtp_len counts the 12-byte RTP header, while the bound applies to the
                    // payload alone.
                    EXPECT_LE(pk.rtp_len() - 12, p);
                    EXPECT_EQ(pk.seq(), static_cast<uint16_t>(65534 + i));
                    EXPECT_EQ(pk.ts(), 0xFFFFFF00u);
                    EXPECT_EQ(pk.pt(), 96);
                    EXPECT_EQ(pk.marker(), i + 1 == s.packets.size());
                }
                const av1test::Unit u = av1test::depacketize(s.payloads);
                ASSERT_EQ(u.error, "");
                EXPECT_EQ(u.newSequence, key);
                // Byte equality holds because the input already uses minimal size fields, the form
                // in which the depacketizer writes OBUs back.
                EXPECT_EQ(u.obus, tu);
            }
        }
    }
}

TEST(Av1Packetizer, SequenceHeaderRepeatedBeforeKeyFramesThatLackIt) {
    Bytes kept(kSeqPayload.size() + 1);
    kept[0] = 0x08;  // normalized: no size field
    memcpy(kept.data() + 1, kSeqPayload.data(), kSeqPayload.size());
    av1::Av1Args a;
    // The arguments hold a bare pointer, so kept must outlive each run that uses them.
    a.sequenceHeader = kept.data();
    a.sequenceHeaderLen = static_cast<int>(kept.size());

    const Bytes bareKey = cat({kTd, obu(6, key_frame(40))});
    Sent s = run(bareKey, a);
    ASSERT_EQ(s.rc, TOVANTA_OK);
    av1test::Unit u = av1test::depacketize(s.payloads);
    ASSERT_EQ(u.error, "");
    EXPECT_TRUE(u.newSequence);
    // The repeated header goes after the delimiter and before the frame, and comes back with a
    // size field although it was supplied without one.
    EXPECT_EQ(u.obus, cat({kTd, obu(1, kSeqPayload), obu(6, key_frame(40))}));

    // Not before an inter frame, nor a second time before a key frame that brings its own.
    for (const Bytes &tu : {cat({kTd, obu(6, inter_frame(40))}), cat({kTd, obu(1, kSeqPayload), obu(6, key_frame(40))})}) {
        s = run(tu, a);
        u = av1test::depacketize(s.payloads);
        ASSERT_EQ(u.error, "");
        EXPECT_EQ(u.obus, tu);
    }
    // Without one to repeat, a bare key frame starts no coded video sequence.
    s = run(bareKey);
    u = av1test::depacketize(s.payloads);
    EXPECT_FALSE(u.newSequence);
    EXPECT_EQ(u.obus, bareKey);
}

TEST(Av1Packetizer, InputWithoutSizeFieldOnTheLastOrAFieldLongerThanNeeded) {
    // The last OBU without a size field; the frame header's size in 8 padded bytes.
    const Bytes f = inter_frame(30);
    // 0x1A is type 3 with a size field. 0x85, six times 0x80 and a final 0x00 encode 5 in eight
    // bytes.
    Bytes tu = {0x12, 0x00, 0x1A, 0x85, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
    const Bytes fh = inter_frame(5);
    tu.insert(tu.end(), fh.begin(), fh.end());
    tu.push_back(0x20);  // tile group, no size field
    tu.insert(tu.end(), f.begin(), f.end());
    const Sent s = run(tu);
    ASSERT_EQ(s.rc, TOVANTA_OK);
    const av1test::Unit u = av1test::depacketize(s.payloads);
    ASSERT_EQ(u.error, "");
    // Both input forms come out alike: the padded size shrinks to one byte, and the tile group
    // gains the size its input left out.
    EXPECT_EQ(u.obus, cat({kTd, obu(3, fh), obu(4, f)}));
}

TEST(Av1Packetizer, RefusalsAndOutcomes) {
    // OBUs that do not parse: nothing sent, counter kept.
    for (const Bytes &tu : {Bytes{0x12, 0x00, 0x32, 0x40, 1, 2}, Bytes{0x92, 0x00}, Bytes{0x36}}) {
        const Sent s = run(tu);
        EXPECT_EQ(s.rc, TOVANTA_ERR_INVALID);
        EXPECT_TRUE(s.packets.empty());
        EXPECT_EQ(s.seq, 100u);
    }
    // Nothing but delimiters: nothing to send.
    Sent s = run(cat({kTd, kTd}));
    EXPECT_EQ(s.rc, TOVANTA_OK);
    EXPECT_TRUE(s.packets.empty());
    EXPECT_EQ(s.seq, 100u);

    const Bytes big = cat({kTd, obu(6, inter_frame(5000))});
    // A broken connection: -1000 at once, counter kept.
    {
        rtptest::RecordingSink sink;
        // Index 1 is the second packet; the first one succeeds.
        sink.onSend = [](size_t i) { return i == 1 ? TOVANTA_ERR_CONNECTION : 0; };
        av1::Scratch scratch;
        uint32_t seq = 7;
        EXPECT_EQ(av1::packetize(sink, &seq, big.data(), static_cast<int>(big.size()), {}, scratch),
                  TOVANTA_ERR_CONNECTION);
        // The sink records a packet before asking for the result, so the failed one is counted
        // too. There is no third: sending ends at the first connection error.
        EXPECT_EQ(sink.packets.size(), 2u);
        EXPECT_EQ(seq, 7u);
    }
    // Stop between packets: 0, counter kept.
    {
        TV_ATOMIC_U32 flag{THREAD_RUNNING};
        rtptest::RecordingSink sink;
        sink.onSend = [&](size_t) {
            // The flag changes during the first send, so the packetizer has to look at it again
            // before the second. A stop is not an error, hence the OK result with the unit
            // unfinished.
            flag.store(THREAD_STOP);
            return 0;
        };
        av1::Scratch scratch;
        av1::Av1Args a;
        a.threadFlag = &flag;
        uint32_t seq = 7;
        EXPECT_EQ(av1::packetize(sink, &seq, big.data(), static_cast<int>(big.size()), a, scratch), TOVANTA_OK);
        EXPECT_EQ(sink.packets.size(), 1u);
        EXPECT_EQ(seq, 7u);
    }
}

// The normalized form is the OBU header with its size bit cleared, then the payload: 13 bytes in,
// 12 out. A result of 0 refuses the input, here for another OBU type, an output buffer of 4 bytes,
// and two OBUs instead of one.
TEST(Av1Obu, NormalizedSequenceHeader) {
    uint8_t out[64];
    const Bytes withSize = obu(1, kSeqPayload);
    ASSERT_EQ(av1::normalize_sequence_header(withSize.data(), withSize.size(), out, sizeof out),
              static_cast<int>(kSeqPayload.size() + 1));
    EXPECT_EQ(out[0], 0x08);
    EXPECT_EQ(Bytes(out + 1, out + 1 + kSeqPayload.size()), kSeqPayload);
    const Bytes frame = obu(6, key_frame(4));
    EXPECT_EQ(av1::normalize_sequence_header(frame.data(), frame.size(), out, sizeof out), 0);
    EXPECT_EQ(av1::normalize_sequence_header(withSize.data(), withSize.size(), out, 4), 0);
    const Bytes two = cat({withSize, withSize});
    EXPECT_EQ(av1::normalize_sequence_header(two.data(), two.size(), out, sizeof out), 0);
}

}  // namespace
