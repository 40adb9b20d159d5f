// VP8 (RFC 7741) and VP9 (RFC 9628) packetizers and frame classification.
#include <gtest/gtest.h>

#include <functional>

#include "rtp/vp8.h"
#include "rtp/vp9.h"
#include "rtp_test_util.h"
#include "tovanta/codes.h"
#include "tovanta/rtp.h"

namespace {

using rtptest::Bytes;
using rtptest::RecordingSink;
using tv::rtp::VpxKind;

// Selects the packetizer and the descriptor layout to expect, so that both codecs can share the
// same test bodies.
enum class Codec { kVp8, kVp9 };

// Repeatable filler from a linear congruential generator; the unsigned product wraps by design.
// The byte is taken from bits 16 to 23 because the lowest bits of such a generator repeat after a
// few steps. With seed 7 the first byte is 0x6C.
Bytes frame_of(int len, uint32_t seed = 7) {
    Bytes b(static_cast<size_t>(len));
    uint32_t x = seed;
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// Both counters are passed by pointer and read back after the call, so a test can see whether the
// packetizer stored them.
struct VpxRun {
    RecordingSink sink;
    int ret = 0;
    uint32_t seq = 0;
    uint16_t pictureId = 0;
};

// Runs one frame through the chosen packetizer. The predicted argument reaches VP9 only, as the
// VP8 call has no such parameter. A payloadMax of 0 selects the default size.
VpxRun packetize(Codec codec, const Bytes &frame, int payloadMax, uint16_t pictureId = 0x1234, bool predicted = true,
              const TV_ATOMIC_U32 *flag = nullptr, std::function<int(size_t)> onSend = nullptr) {
    VpxRun r;
    r.seq = 65534;  // the wire's 16 bits wrap inside a frame
    r.pictureId = pictureId;
    r.sink.onSend = std::move(onSend);
    const int len = static_cast<int>(frame.size());
    r.ret = codec == Codec::kVp8
                ? tv::rtp::packetize_vp8(r.sink, &r.seq, &r.pictureId, frame.data(), len, 0xA0B0C0D0, flag, payloadMax)
                : tv::rtp::packetize_vp9(r.sink, &r.seq, &r.pictureId, frame.data(), len, predicted, 0xA0B0C0D0, flag,
                                         payloadMax);
    return r;
}

// Every packet rule of one frame; the frame rebuilt from the chunks.
::testing::AssertionResult frame_ok(Codec codec, const VpxRun &r, const Bytes &frame, int payloadMax, uint16_t id,
                                    bool predicted) {
    // The VP8 descriptor is two flag bytes and a two-byte picture ID, the VP9 one a single flag
    // byte and the same ID. The function returns at the first broken rule, so the message names
    // the earliest bad packet.
    const int descLen = codec == Codec::kVp8 ? 4 : 3;
    const int limit = payloadMax > 0 ? payloadMax : RTP_FRAGMENT_SIZE;
    Bytes rebuilt;
    const size_t n = r.sink.packets.size();
    if (n == 0) return ::testing::AssertionFailure() << "no packets";
    for (size_t i = 0; i < n; ++i) {
        const auto &p = r.sink.packets[i];
        // A frame that fits one packet is first and last at once. For a predicted VP9 frame the
        // flag byte is then 0x80 | 0x40 | 0x08 | 0x04 = 0xCC.
        const bool first = i == 0, last = i + 1 == n;
        const Bytes pl = p.payload();
        if (p.bytes[0] != 0x24 || p.bytes[1] != 0) return ::testing::AssertionFailure() << "prefix of packet " << i;
        if (p.pt() != RTP_PT_VIDEO || p.ts() != 0xA0B0C0D0) return ::testing::AssertionFailure() << "header " << i;
        // The cast follows the wire: packets read 65534, 65535, 0, 1, while the counter compared
        // at the end goes on to 65534 + n.
        if (p.seq() != static_cast<uint16_t>(65534 + i)) return ::testing::AssertionFailure() << "seq " << i;
        if (p.marker() != last) return ::testing::AssertionFailure() << "marker on packet " << i;
        // Each packet must carry at least one frame byte behind its descriptor. This check has to
        // come before the descriptor is compared and cut off below, since both steps read descLen
        // bytes without looking at the size.
        if (static_cast<int>(pl.size()) > limit || static_cast<int>(pl.size()) <= descLen)
            return ::testing::AssertionFailure() << "payload of " << pl.size() << " bytes in packet " << i;
        Bytes want;
        if (codec == Codec::kVp8) {
            // 0x80 announces the extension byte and 0x10 marks the start of the partition, on the
            // first packet only. The ID is sent in its 15-bit form with the top bit set: 0x1234
            // becomes 0x92, 0x34.
            want = {static_cast<uint8_t>(0x80 | (first ? 0x10 : 0)), 0x80, static_cast<uint8_t>(0x80 | (id >> 8)),
                    static_cast<uint8_t>(id & 0xFF)};
        } else {
            // From the top: picture ID present, predicted, start of frame (0x08) and end of frame
            // (0x04). The first packet of several in a key frame has 0x88, the last 0x84.
            want = {static_cast<uint8_t>(0x80 | (predicted ? 0x40 : 0) | (first ? 0x08 : 0) | (last ? 0x04 : 0)),
                    static_cast<uint8_t>(0x80 | (id >> 8)), static_cast<uint8_t>(id & 0xFF)};
        }
        if (!std::equal(want.begin(), want.end(), pl.begin()))
            return ::testing::AssertionFailure() << "descriptor of packet " << i;
        // Full packets but the last: the frame is cut by the payload size.
        if (!last && static_cast<int>(pl.size()) != limit) return ::testing::AssertionFailure() << "short packet " << i;
        rebuilt.insert(rebuilt.end(), pl.begin() + descLen, pl.end());
    }
    if (rebuilt != frame) return ::testing::AssertionFailure() << "frame bytes differ";
    if (r.seq != 65534 + n) return ::testing::AssertionFailure() << "counter " << r.seq;
    // The next ID is taken modulo 2^15, so 0x7FFF is followed by 0.
    if (r.pictureId != ((id + 1) & 0x7FFF)) return ::testing::AssertionFailure() << "picture id " << r.pictureId;
    return ::testing::AssertionSuccess();
}

// Sizes around each cut: the room of a packet is the payload size less the descriptor.
TEST(VpxPacketizer, SizesAroundEachFragmentBoundary) {
    // With the default payload of 1002 bytes the room is 998 for VP8 and 999 for VP9, so 1996 and
    // 1998 bytes fill two packets and one byte more needs a third. For the large frames: 1400 - 4
    // = 1396 and 100000 / 1396 rounds up to 72; 1472 - 3 = 1469 and 65536 / 1469 rounds up to 45.
    struct Case {
        Codec codec;
        int payloadMax;
        int len;
        size_t packets;
    } cases[] = {
        {Codec::kVp8, 0, 1, 1},     {Codec::kVp8, 0, 998, 1},    {Codec::kVp8, 0, 999, 2},
        {Codec::kVp8, 0, 1996, 2},  {Codec::kVp8, 0, 1997, 3},   {Codec::kVp8, 200, 196, 1},
        {Codec::kVp8, 200, 197, 2}, {Codec::kVp8, 1400, 100000, 72},
        {Codec::kVp9, 0, 1, 1},     {Codec::kVp9, 0, 999, 1},    {Codec::kVp9, 0, 1000, 2},
        {Codec::kVp9, 0, 1998, 2},  {Codec::kVp9, 0, 1999, 3},   {Codec::kVp9, 200, 197, 1},
        {Codec::kVp9, 200, 198, 2}, {Codec::kVp9, 1472, 65536, 45},
    };
    for (const Case &c : cases) {
        // Matters to VP9 alone, where it switches the P bit. The cuts must be the same either way,
        // so both passes expect one packet count.
        for (bool predicted : {false, true}) {
            SCOPED_TRACE(testing::Message() << (c.codec == Codec::kVp8 ? "VP8" : "VP9") << " payload " << c.payloadMax
                                            << " len " << c.len << " P " << predicted);
            const Bytes f = frame_of(c.len, static_cast<uint32_t>(c.len));
            const VpxRun r = packetize(c.codec, f, c.payloadMax, 0x1234, predicted);
            ASSERT_EQ(r.ret, TOVANTA_OK);
            EXPECT_EQ(r.sink.packets.size(), c.packets);
            EXPECT_TRUE(frame_ok(c.codec, r, f, c.payloadMax, 0x1234, predicted));
        }
    }
}

TEST(VpxPacketizer, PictureIdIs15BitsAndWraps) {
    const Bytes f = frame_of(50);
    for (Codec codec : {Codec::kVp8, Codec::kVp9}) {
        // The values sit at the edges of the ID: 0x7F would fit a one-byte form but must still go
        // out as 0x80, 0x7F; 0x100 has an empty low byte; 0x7FFE and 0x7FFF lie just before and at
        // the wrap.
        for (uint16_t id : {uint16_t{0}, uint16_t{0x7F}, uint16_t{0x100}, uint16_t{0x7FFE}, uint16_t{0x7FFF}}) {
            SCOPED_TRACE(id);
            const VpxRun r = packetize(codec, f, 0, id);
            ASSERT_EQ(r.ret, TOVANTA_OK);
            EXPECT_TRUE(frame_ok(codec, r, f, 0, id, true));
        }
        // The high bit of a caller's value is not the picture ID's: M stays the only flag.
        const VpxRun r = packetize(codec, f, 0, 0xFFFF);
        // Uses at() so that a run without packets throws and fails the test instead of reading
        // past the end.
        const Bytes pl = r.sink.packets.at(0).payload();
        // The ID follows two flag bytes in VP8 and one in VP9. For 0xFFFF its lower 15 bits are
        // 0x7FFF, which with the M bit reads 0xFF, 0xFF, and the ID after it is 0.
        const size_t at = codec == Codec::kVp8 ? 2 : 1;
        EXPECT_EQ(pl[at], 0xFF);
        EXPECT_EQ(pl[at + 1], 0xFF);
        EXPECT_EQ(r.pictureId, 0);
    }
    EXPECT_EQ(tv::rtp::next_picture_id(0x7FFF), 0);
}

// A stop request or a broken connection leaves both counters where they were; a refused
// send (closed slot) is logged and the frame goes on.
TEST(VpxPacketizer, StopAndBrokenConnectionStoreNothing) {
    // 3000 bytes need four packets in both codecs (three full ones leave 6 bytes in VP8 and 3 in
    // VP9), so the stops and failures below fall inside the frame.
    const Bytes f = frame_of(3000);
    for (Codec codec : {Codec::kVp8, Codec::kVp9}) {
        TV_ATOMIC_U32 flag{THREAD_STOP};
        // The flag is tested ahead of the first packet too, so a stop that is already set lets
        // nothing out. The result is still OK, as a stop is not an error.
        VpxRun r = packetize(codec, f, 0, 5, true, &flag);
        EXPECT_EQ(r.ret, TOVANTA_OK);
        EXPECT_TRUE(r.sink.packets.empty());
        EXPECT_EQ(r.seq, 65534u);
        EXPECT_EQ(r.pictureId, 5);

        TV_ATOMIC_U32 running{THREAD_RUNNING};
        // The flag turns during the first send and is seen before the second. One packet is out,
        // but neither counter moves.
        r = packetize(codec, f, 0, 5, true, &running, [&](size_t i) {
            if (i == 0) running.store(THREAD_STOP);
            return 0;
        });
        EXPECT_EQ(r.ret, TOVANTA_OK);
        EXPECT_EQ(r.sink.packets.size(), 1u);
        EXPECT_EQ(r.seq, 65534u);
        EXPECT_EQ(r.pictureId, 5);

        // The sink records the packet whose send fails, so an error at index 1 leaves two packets.
        r = packetize(codec, f, 0, 5, true, nullptr, [](size_t i) { return i == 1 ? TOVANTA_ERR_CONNECTION : 0; });
        EXPECT_EQ(r.ret, TOVANTA_ERR_CONNECTION);
        EXPECT_EQ(r.sink.packets.size(), 2u);
        EXPECT_EQ(r.seq, 65534u);
        EXPECT_EQ(r.pictureId, 5);

        // The sink keeps the refused first packet, so the complete check applies: all bytes, both
        // counters advanced, the picture ID from 5 to 6.
        r = packetize(codec, f, 0, 5, true, nullptr, [](size_t i) { return i == 0 ? TOVANTA_ERR_INVALID : 0; });
        EXPECT_EQ(r.ret, TOVANTA_OK);
        EXPECT_TRUE(frame_ok(codec, r, f, 0, 5, true));

        // An empty frame is refused before anything is sent, and it does not use up a picture ID.
        r = packetize(codec, Bytes{}, 0, 5);
        EXPECT_EQ(r.ret, TOVANTA_ERR_INVALID);
        EXPECT_TRUE(r.sink.packets.empty());
        EXPECT_EQ(r.pictureId, 5);
    }
}

TEST(Vp8Frame, KindFromTheFrameTag) {
    // Frame tag: bit 0 P (0 key), bits 1-3 version, bit 4 show_frame, 19 bits first partition size.
    struct Case {
        const char *name;
        Bytes frame;
        VpxKind kind;
    } cases[] = {
        {"key frame", {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, 0x40, 0x01, 0xF0, 0x00}, VpxKind::kKey},
        {"key frame, version 3", {0x16, 0x02, 0x00, 0x9D, 0x01, 0x2A, 0x40, 0x01, 0xF0, 0x00, 0x11}, VpxKind::kKey},
        {"inter frame", {0x31, 0x02, 0x00}, VpxKind::kDelta},
        {"inter frame, not shown", {0x21, 0x22, 0x00, 0x55, 0x66}, VpxKind::kDelta},
        {"key frame without start code", {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2B, 0x40, 0x01, 0xF0, 0x00}, VpxKind::kBad},
        {"key frame cut before its size", {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, 0x40, 0x01, 0xF0}, VpxKind::kBad},
        {"version 4", {0x19, 0x02, 0x00}, VpxKind::kBad},
        {"shorter than a tag", {0x31, 0x02}, VpxKind::kBad},
        {"empty", {}, VpxKind::kBad},
    };
    // A key frame needs 10 bytes: 3 of tag, the start code 9D 01 2A and 4 of dimensions, so the
    // row with 9 is bad. An inter frame needs the tag alone. The version is bits 1 to 3: 0x16
    // gives 3, still accepted, and 0x19 gives 4, which is not.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tv::rtp::vp8_frame_kind(c.frame.data(), static_cast<int>(c.frame.size())), c.kind);
    }
    // A null pointer is refused even when the length claims there is data.
    EXPECT_EQ(tv::rtp::vp8_frame_kind(nullptr, 10), VpxKind::kBad);
}

// Bits written MSB first, for uncompressed headers.
class BitWriter {
public:
    // Appends the low n bits of v and ignores the bits above them. Returns the writer itself so
    // that fields can be chained in header order: put(2, 2).put(6, 2) gives 10 000010, which is
    // 0x82.
    BitWriter &put(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; --i) {
            // A zero byte is opened just before its first bit, so the last byte exists when the
            // bit is set into it and an unfinished byte is already filled with zeros.
            if (bits_ % 8 == 0) out_.push_back(0);
            if ((v >> i) & 1) out_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
            ++bits_;
        }
        return *this;
    }
    // The padding takes the place of the frame data behind the header. 0x55 does not begin with
    // the bits 110, so the end of a padded frame is not mistaken for a superframe marker.
    Bytes bytes(int pad = 8) const {
        Bytes b = out_;
        for (int i = 0; i < pad; ++i) b.push_back(0x55);
        return b;
    }

private:
    Bytes out_;
    // Counts bits, not bytes; its remainder by 8 is the place of the next bit within the last
    // byte.
    int bits_ = 0;
};

// frame_marker, profile bits, the reserved bit of profile 3.
BitWriter vp9_start(int profile) {
    BitWriter w;
    // The low profile bit is written first, so profile 1 is 1, 0 and profile 2 is 0, 1. The extra
    // bit of profile 3 moves all later fields by one, which is why the tests go through all four
    // profiles.
    w.put(2, 2).put(1, profile & 1).put(1, profile >> 1);
    if (profile == 3) w.put(1, 0);
    return w;
}

// show_existing_frame 0, frame_type 0, show_frame 1, error_resilient_mode 0, the sync code.
Bytes vp9_key(int profile) {
    // For profile 0 the eight header bits make 0x82, and the sync code follows on a byte boundary
    // as 49 83 42. The cut-off cases in the test below use these same bytes.
    return vp9_start(profile).put(1, 0).put(1, 0).put(1, 1).put(1, 0).put(24, 0x498342).bytes();
}
Bytes vp9_inter(int profile, bool shown = true) {
    BitWriter w = vp9_start(profile).put(1, 0).put(1, 1).put(1, shown ? 1 : 0).put(1, 0);
    // The header has this bit only when show_frame is 0. A shown inter frame goes on without it,
    // so writing it there would shift what follows.
    if (!shown) w.put(1, 0);  // intra_only
    return w.bytes();
}

// Frames behind one another and the superframe index with sizes of `bytes` bytes.
Bytes superframe(const std::vector<Bytes> &frames, int bytes = 2) {
    Bytes out;
    for (const Bytes &f : frames) out.insert(out.end(), f.begin(), f.end());
    // Top bits 110, then the size width less one, then the frame count less one: two frames with
    // 2-byte sizes give 0xC9. The fields hold 1 to 8 frames and 1 to 4 bytes, so the caller has to
    // stay within that, and a frame's size must fit the chosen width.
    const uint8_t marker = static_cast<uint8_t>(0xC0 | ((bytes - 1) << 3) | (frames.size() - 1));
    out.push_back(marker);
    // Sizes are little-endian, in frame order. The marker stands on both sides of them, so a
    // reader can start from the last byte, work out the length of the index and confirm it at the
    // front.
    for (const Bytes &f : frames)
        for (int k = 0; k < bytes; ++k) out.push_back(static_cast<uint8_t>(f.size() >> (8 * k)));
    out.push_back(marker);
    return out;
}

TEST(Vp9Frame, KindAndPredictionFromTheUncompressedHeader) {
    struct Case {
        std::string name;
        Bytes frame;
        VpxKind kind;
        bool predicted;
        int frames;
    };
    std::vector<Case> cases;
    for (int profile = 0; profile <= 3; ++profile) {
        const std::string p = " profile " + std::to_string(profile);
        cases.push_back({"key frame" + p, vp9_key(profile), VpxKind::kKey, false, 1});
        cases.push_back({"inter frame" + p, vp9_inter(profile), VpxKind::kDelta, true, 1});
        cases.push_back({"hidden inter frame" + p, vp9_inter(profile, false), VpxKind::kDelta, true, 1});
        // Hidden with intra_only set: not a key frame, so its kind is delta, yet it is not
        // predicted. This is why the two results are kept apart.
        cases.push_back({"intra-only frame" + p,
                         vp9_start(profile).put(1, 0).put(1, 1).put(1, 0).put(1, 0).put(1, 1).put(24, 0x498342).bytes(),
                         VpxKind::kDelta, false, 1});
        // The header ends after the flag and a 3-bit frame number, so no padding is added; in
        // profile 0 the whole frame is the one byte 0x8D. It repeats an earlier picture and
        // therefore counts as predicted.
        cases.push_back({"show existing frame" + p, vp9_start(profile).put(1, 1).put(3, 5).bytes(0), VpxKind::kDelta,
                         true, 1});
        cases.push_back({"key frame with a bad sync code" + p,
                         vp9_start(profile).put(1, 0).put(1, 0).put(1, 1).put(1, 0).put(24, 0x498343).bytes(),
                         VpxKind::kBad, false, 0});
    }
    cases.push_back({"profile 3 with its reserved bit set", BitWriter().put(2, 2).put(2, 3).put(1, 1).put(4, 0).bytes(),
                     VpxKind::kBad, false, 0});
    cases.push_back({"frame marker 3", BitWriter().put(2, 3).put(6, 2).bytes(), VpxKind::kBad, false, 0});
    cases.push_back({"frame marker 0", Bytes{0x02, 0x49, 0x83, 0x42}, VpxKind::kBad, false, 0});
    cases.push_back({"key frame cut in its sync code", Bytes{0x82, 0x49, 0x83}, VpxKind::kBad, false, 0});
    cases.push_back({"key frame cut after one byte", Bytes{0x82}, VpxKind::kBad, false, 0});
    cases.push_back({"empty", Bytes{}, VpxKind::kBad, false, 0});
    // The usual superframe: a hidden alt-ref frame, then the shown one.
    cases.push_back({"superframe hidden + shown", superframe({vp9_inter(0, false), vp9_inter(0)}), VpxKind::kDelta,
                     true, 2});
    // The hidden frame after the key frame refers to the key frame only.
    cases.push_back({"superframe led by a key frame", superframe({vp9_key(1), vp9_inter(1, false)}, 1),
                     VpxKind::kKey, false, 2});
    // The index also holds for a single frame. The marker is 0xC0 | 3 << 3 | 0 = 0xD8.
    cases.push_back({"superframe of one key frame, 4-byte sizes", superframe({vp9_key(2)}, 4), VpxKind::kKey, false,
                     1});
    {
        // The index ends in the low and high size bytes of the last frame and the marker, so
        // size() - 3 is the low byte. The size becomes 127, while the two frames have only 19
        // bytes together.
        Bytes s = superframe({vp9_inter(0, false), vp9_inter(0)});
        s[s.size() - 3] = 0x7F;  // the last frame's size, larger than the buffer
        cases.push_back({"superframe whose sizes overrun the buffer", s, VpxKind::kBad, false, 0});
    }
    {
        Bytes s = superframe({Bytes{}, vp9_inter(0)});
        cases.push_back({"superframe with an empty frame", s, VpxKind::kBad, false, 0});
    }
    {
        // Ends in a byte that looks like a marker, but no index: a frame like any other.
        Bytes f = vp9_inter(0);
        // 0xC1 would mean two frames with 1-byte sizes, an index of 4 bytes. The byte at its front
        // is padding and not a second 0xC1, so the buffer is read as a plain frame.
        f.push_back(0xC1);
        cases.push_back({"marker-like last byte without an index", f, VpxKind::kDelta, true, 1});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const tv::rtp::Vp9Info i = tv::rtp::vp9_frame_info(c.frame.data(), static_cast<int>(c.frame.size()));
        EXPECT_EQ(i.kind, c.kind);
        // For a bad frame only the kind is checked; the other two values in its row carry no
        // expectation.
        if (c.kind == VpxKind::kBad) continue;
        EXPECT_EQ(i.predicted, c.predicted);
        EXPECT_EQ(i.frames, c.frames);
    }
}

// A superframe is one picture: one timestamp, one picture ID, B on its first packet and E
// with the marker on its last, the index included.
TEST(Vp9Frame, SuperframeGoesOutAsOnePicture) {
    Bytes big = vp9_inter(0, false);
    const Bytes filler = frame_of(1500);
    big.insert(big.end(), filler.begin(), filler.end());
    // The hidden frame has 10 + 1500 bytes, the shown one 9 and the index 6, in all 1525. With 999
    // bytes of room that makes two packets, and the second begins inside the hidden frame: cuts
    // ignore frame borders.
    const Bytes sf = superframe({big, vp9_inter(0)});
    const tv::rtp::Vp9Info info = tv::rtp::vp9_frame_info(sf.data(), static_cast<int>(sf.size()));
    ASSERT_EQ(info.frames, 2);
    // The classifier's prediction result feeds the packetizer, which takes it as an argument here
    // and puts it into the P bit.
    const VpxRun r = packetize(Codec::kVp9, sf, 0, 77, info.predicted);
    ASSERT_EQ(r.ret, TOVANTA_OK);
    EXPECT_EQ(r.sink.packets.size(), 2u);
    EXPECT_TRUE(frame_ok(Codec::kVp9, r, sf, 0, 77, true));
}

}  // namespace
