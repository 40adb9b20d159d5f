/*
 * Drives the H.264 and H.265 RTP packetizer into a recording sink and checks what comes out. A
 * test builds NAL units, joins them behind start codes, runs the local packetize helper and then
 * inspects the returned VideoRun: the packets, the result and the sequence counter. Cut positions
 * are checked twice, once against hand-written bytes and once by putting the NAL units together
 * again with depacketize. The send hook and the stop flag steer failures and stops into the middle
 * of a frame. The parameter set test works in two steps, since the findings of find_param_sets are
 * an input of send_param_sets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "rtp_test_util.h"
#include "support/log_capture.h"
#include "tovanta/codes.h"
#include "tovanta/rtp.h"

namespace {

using rtptest::annexb;
using rtptest::Bytes;
using rtptest::depacketize;
using rtptest::make_nal;
using rtptest::RecordingSink;

// Outcome of one packetize call. The counter goes in with the caller's start value and comes back
// as the packetizer left it, so a stored counter can be told from an untouched one.
struct VideoRun {
    RecordingSink sink;
    int ret = 0;
    uint32_t seq = 0;
};

// The hook receives the index of the packet being sent, and its return value acts as the result of
// that send. Without a hook or a flag nothing interrupts the frame.
VideoRun packetize(const Bytes &frame, bool h265, uint32_t seq = 100, const TV_ATOMIC_U32 *flag = nullptr,
              std::function<int(size_t)> onSend = nullptr) {
    VideoRun r;
    r.seq = seq;
    // The hook has to be in place before the call below, because the whole frame is sent inside
    // that one call.
    r.sink.onSend = std::move(onSend);
    r.ret = tv::rtp::packetize_video(r.sink, &r.seq, frame.data(), int(frame.size()), 0x11223344,
                                     h265, flag);
    return r;
}

// One expected packet: payload = head + nal[from, from + count).
struct Want {
    // Empty for a single NAL unit packet, 2 bytes for FU-A, 3 bytes for an H.265 FU.
    Bytes head;
    // Offset into the NAL unit without its start code. First fragments begin at 1 (H.264) or 2
    // (H.265), because the NAL header is not sent as such but carried by the fields in head.
    int from;
    int count;
};

struct VideoCase {
    const char *name;
    bool h265;
    int nalLen;
    // The list does not own its bytes. They live as long as the array of cases that is
    // brace-initialised in the test, so a VideoCase copied out of that array must not outlive it.
    std::initializer_list<uint8_t> nalHeader;
    std::vector<Want> packets;
};

// Single NAL unit packets up to 1002 bytes; above that FU-A (indicator F|NRI|28, header S|E|type)
// and H.265 FU (payload header type 49 with the NAL's F/LayerId/TID, header S|E|type), in
// chunks of 1002 NAL bytes, the first counting the NAL header.
TEST(RtpVideo, ByteExactCases) {
    // Worked head bytes: NAL header 0x65 has NRI 0x60 and type 5, so the indicator is 0x60 | 28 =
    // 0x7C and the header is 0x85 at the start, 0x05 in the middle, 0x45 at the end. For H.265,
    // 0x26 is type 19, giving 49 << 1 = 0x62 and then 0x80 | 19 = 0x93 or 0x40 | 19 = 0x53. In
    // {0x03, 0x0B} the low bit of the first byte is the top bit of the layer (32 + 1 = 33), hence
    // 0x63. A NAL unit of 3000 bytes is cut as 1002 + 1002 + 996.
    const VideoCase cases[] = {
        {"h264 3 bytes: single", false, 3, {0x41}, {{{}, 0, 3}}},
        {"h264 1000: single", false, 1000, {0x65}, {{{}, 0, 1000}}},
        {"h264 1002: single", false, 1002, {0x65}, {{{}, 0, 1002}}},
        {"h264 1003", false, 1003, {0x65}, {{{0x7C, 0x85}, 1, 1001}, {{0x7C, 0x45}, 1002, 1}}},
        {"h264 1005", false, 1005, {0x65}, {{{0x7C, 0x85}, 1, 1001}, {{0x7C, 0x45}, 1002, 3}}},
        {"h264 3000", false, 3000, {0x65},
         {{{0x7C, 0x85}, 1, 1001}, {{0x7C, 0x05}, 1002, 1002}, {{0x7C, 0x45}, 2004, 996}}},
        {"h264 2003: last chunk 1001", false, 2003, {0x65},
         {{{0x7C, 0x85}, 1, 1001}, {{0x7C, 0x45}, 1002, 1001}}},
        {"h264 2004: last chunk 1002", false, 2004, {0x65},
         {{{0x7C, 0x85}, 1, 1001}, {{0x7C, 0x45}, 1002, 1002}}},
        {"h264 2006: last chunk 2", false, 2006, {0x65},
         {{{0x7C, 0x85}, 1, 1001}, {{0x7C, 0x05}, 1002, 1002}, {{0x7C, 0x45}, 2004, 2}}},
        {"h264 F and NRI copied", false, 1005, {0x81},
         {{{0x9C, 0x81}, 1, 1001}, {{0x9C, 0x41}, 1002, 3}}},
        {"h265 999: single", true, 999, {0x26, 0x01}, {{{}, 0, 999}}},
        {"h265 1002: single", true, 1002, {0x26, 0x01}, {{{}, 0, 1002}}},
        {"h265 1005", true, 1005, {0x26, 0x01},
         {{{0x62, 0x01, 0x93}, 2, 1000}, {{0x62, 0x01, 0x53}, 1002, 3}}},
        {"h265 2002: last chunk 1000", true, 2002, {0x26, 0x01},
         {{{0x62, 0x01, 0x93}, 2, 1000}, {{0x62, 0x01, 0x53}, 1002, 1000}}},
        {"h265 2004: last chunk 1002", true, 2004, {0x26, 0x01},
         {{{0x62, 0x01, 0x93}, 2, 1000}, {{0x62, 0x01, 0x53}, 1002, 1002}}},
        {"h265 3006: middle chunk", true, 3006, {0x02, 0x01},
         {{{0x62, 0x01, 0x81}, 2, 1000}, {{0x62, 0x01, 0x01}, 1002, 1002},
          {{0x62, 0x01, 0x41}, 2004, 1002}}},
        {"h265 TID 3 and layer 33 kept", true, 1005, {0x03, 0x0B},
         {{{0x63, 0x0B, 0x81}, 2, 1000}, {{0x63, 0x0B, 0x41}, 1002, 3}}},
    };
    for (const VideoCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes nal = make_nal(c.nalLen, c.nalHeader);
        const VideoRun r = packetize(annexb({nal}), c.h265);
        EXPECT_EQ(r.ret, 0);
        // Must be an ASSERT: the loop below indexes both lists by the same i. A mismatch leaves
        // the whole test, so later cases do not run.
        ASSERT_EQ(r.sink.packets.size(), c.packets.size());
        EXPECT_EQ(r.seq, 100 + c.packets.size());
        for (size_t i = 0; i < c.packets.size(); ++i) {
            const rtptest::Packet &p = r.sink.packets[i];
            const Want &w = c.packets[i];
            Bytes want = w.head;
            // The expected bytes come from the source NAL unit, so a fragment shifted by one byte
            // fails even when its length is right.
            want.insert(want.end(), nal.begin() + w.from, nal.begin() + w.from + w.count);
            EXPECT_EQ(p.payload(), want) << "packet " << i;
            EXPECT_EQ(p.seq(), 100 + i);
            EXPECT_EQ(p.ts(), 0x11223344u);
            EXPECT_EQ(p.marker(), i + 1 == c.packets.size());
            // Bytes 2 and 3 are the big-endian length of the interleaved prefix. It counts the
            // 12-byte RTP header and the payload but not the 4 prefix bytes themselves.
            EXPECT_EQ(p.bytes[2] << 8 | p.bytes[3], 12 + int(want.size()));
        }
    }
}

// NAL units of 2 bytes or fewer are skipped (result 0); a frame without any start code holds
// no NAL unit at all and is refused.
TEST(RtpVideo, TinyOrMissingNalUnitsSendNothing) {
    struct Case {
        Bytes frame;
        int ret;
    };
    // The third and fourth rows hold 1 and 2 bytes behind the start code, and the fifth has two
    // NAL units of 2 and 1 bytes, so the size rule applies to each NAL unit and not to the frame.
    // Four zero bytes have no closing 1 and are no start code. An empty frame counts as nothing to
    // send, not as an error.
    const Case cases[] = {{{}, 0},
                          {{0, 0, 0, 1}, 0},
                          {{0, 0, 0, 1, 0x65}, 0},
                          {{0, 0, 0, 1, 0x65, 0x11}, 0},
                          {{0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x0C}, 0},
                          {{0x65, 0x11, 0x22, 0x33, 0x44, 0x55}, -1},
                          {{0, 0, 0, 0}, -1}};
    for (const Case &c : cases) {
        // A fresh capture per case, so that a line logged by one case cannot satisfy the check of
        // the next.
        tvtest::LogCapture log;
        const VideoRun r = packetize(c.frame, false, 42);
        EXPECT_EQ(r.ret, c.ret) << c.frame.size();
        EXPECT_TRUE(r.sink.packets.empty()) << c.frame.size();
        EXPECT_EQ(r.seq, 42u);
        // The comparison works both ways: the line with the frame's length must appear when the
        // frame is refused and must be absent when the result is 0.
        EXPECT_EQ(log.contains("video frame without start code[len:" +
                               std::to_string(c.frame.size()) + "]\n"),
                  c.ret != 0);
    }
}

TEST(RtpVideo, EveryNalSizeReassembles) {
    for (bool h265 : {false, true}) {
        // 6100 bytes take seven fragments (6 * 1002 = 6012), so the range passes over six cut
        // points for either codec. The length also seeds the filler, which gives neighbouring
        // sizes different bytes.
        for (int n = 1; n <= 6100; ++n) {
            const Bytes nal = make_nal(n, h265 ? std::initializer_list<uint8_t>{0x26, 0x01}
                                               : std::initializer_list<uint8_t>{0x65},
                                       uint32_t(n));
            // Counters around the 16-bit wrap now and then.
            const uint32_t seq0 = (n % 97 == 0) ? 65534u : uint32_t(n) * 7u;
            // With a start of 65534 the third packet is the first past the wrap: n = 2037 gives
            // three fragments numbered 65534, 65535 and 0, while the counter ends at 65537.
            const VideoRun r = packetize(annexb({nal}), h265, seq0);
            ASSERT_EQ(r.ret, 0);
            if (n <= 2) {
                ASSERT_TRUE(r.sink.packets.empty()) << n;
                continue;
            }
            // The start number is cut to the 16 bits a packet carries, whereas the stored counter
            // is compared below in its full 32 bits.
            const rtptest::Depacketized d =
                depacketize(r.sink.packets, h265, uint16_t(seq0), 0x11223344);
            ASSERT_EQ(d.error, "") << (h265 ? "h265 " : "h264 ") << n;
            ASSERT_EQ(d.nals, std::vector<Bytes>{nal}) << n;
            ASSERT_EQ(r.seq, seq0 + r.sink.packets.size()) << n;
        }
    }
}

// Frames of several NAL units behind 3- and 4-byte start codes, with trailing zero bytes and
// NAL units too short to send; each goes out on its own, marker on the frame's last packet.
TEST(RtpVideo, FramesOfSeveralNalUnits) {
    // The fixed seed makes each run draw the same frames, so a failing round can be repeated by
    // its number. Adding or moving a draw changes all the frames after it.
    std::mt19937 rng(20240415);
    for (int round = 0; round < 400; ++round) {
        const bool h265 = round % 2;
        Bytes frame;
        std::vector<Bytes> sent;
        const int count = 1 + int(rng() % 6);
        for (int k = 0; k < count; ++k) {
            const int sizes[] = {0, 1, 2, 3, 20, 1002, 1003, 2004, 4000};
            // About two draws in three come from the list of edges: 1002 is the largest single
            // packet, 1003 the first to be fragmented, 2004 fills two chunks exactly.
            const int len = rng() % 3 ? sizes[rng() % 9] : int(rng() % 5000);
            const Bytes nal = make_nal(len, h265 ? std::initializer_list<uint8_t>{0x40, 0x01}
                                                 : std::initializer_list<uint8_t>{0x67},
                                       rng());
            const Bytes piece = annexb({nal}, rng() % 2 ? 3 : 4);
            frame.insert(frame.end(), piece.begin(), piece.end());
            // The zeros belong to the byte stream, not to the NAL unit, and have to be dropped
            // before its size is judged. A NAL unit of 2 bytes with two zeros behind it would
            // otherwise count as 4 and be sent.
            frame.insert(frame.end(), rng() % 4 == 0 ? 2 : 0, 0);  // trailing_zero_8bits
            // Same threshold as the packetizer's. If all lengths of a round are below 3, this list
            // stays empty and the frame must still return 0 without a packet.
            if (len >= 3) sent.push_back(nal);
        }
        const VideoRun r = packetize(frame, h265, 65000);
        ASSERT_EQ(r.ret, 0);
        const rtptest::Depacketized d = depacketize(r.sink.packets, h265, 65000, 0x11223344);
        ASSERT_EQ(d.error, "") << "round " << round;
        ASSERT_EQ(d.nals, sent) << "round " << round;
        ASSERT_EQ(r.seq, 65000 + r.sink.packets.size());
    }
}

TEST(RtpVideo, KeyFrameWithParameterSets) {
    // The PPS is 4 bytes long, close to the 3-byte minimum for sending. With the IDR cut in three
    // this makes 1 + 1 + 3 = 5 packets, numbered 0 to 4.
    const Bytes sps = make_nal(12, {0x67, 0x42, 0x00, 0x1F}), pps = make_nal(4, {0x68, 0xCE});
    const Bytes idr = make_nal(3000, {0x65});
    const VideoRun r = packetize(annexb({sps, pps, idr}), false, 0);
    ASSERT_EQ(r.ret, 0);
    ASSERT_EQ(r.sink.packets.size(), 5u);
    EXPECT_EQ(r.sink.packets[0].payload(), sps);
    EXPECT_EQ(r.sink.packets[1].payload(), pps);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r.sink.packets[i].marker(), i == 4) << i;
    const rtptest::Depacketized d = depacketize(r.sink.packets, false, 0, 0x11223344);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.nals, (std::vector<Bytes>{sps, pps, idr}));
    EXPECT_EQ(r.seq, 5u);
}

TEST(RtpVideo, SequenceNumberWraps) {
    // 1005 bytes give two packets. The sequence number sits at bytes 6 and 7, behind the 4-byte
    // prefix and the first two RTP header bytes. Only the wire value wraps to 0; the caller's
    // counter runs on to 65537.
    const VideoRun r = packetize(annexb({make_nal(1005, {0x65})}), false, 65535);
    ASSERT_EQ(r.sink.packets.size(), 2u);
    EXPECT_EQ(r.sink.packets[0].bytes[6], 0xFF);
    EXPECT_EQ(r.sink.packets[0].bytes[7], 0xFF);
    EXPECT_EQ(r.sink.packets[1].bytes[6], 0x00);
    EXPECT_EQ(r.sink.packets[1].bytes[7], 0x00);
    EXPECT_EQ(r.seq, 65537u);
}

// The stop test runs before every fragment of a fragmented NAL unit; single NAL unit packets
// go without one. A stopped frame returns 0 and leaves the counter as it was.
TEST(RtpVideo, StopRequested) {
    const Bytes big = make_nal(3000, {0x65}), small = make_nal(50, {0x67});
    struct Case {
        const char *name;
        Bytes frame;
        int stopAfter;  // packets sent before the flag turns to stop; -1: set from the start
        size_t wantSent;
        // The counter starts at 7 and is stored only once the whole frame is out. In the last case
        // two packets have left, yet it still reads 7; the frame of one small NAL unit completes
        // and gives 8.
        uint32_t wantSeq;
    };
    const Case cases[] = {
        {"before a fragmented NAL unit", annexb({big}), -1, 0, 7},
        {"between fragments", annexb({big}), 1, 1, 7},
        {"before the last fragment", annexb({big}), 2, 2, 7},
        {"single packet goes regardless", annexb({small}), -1, 1, 8},
        {"parameter sets out, IDR stopped", annexb({small, small, big}), -1, 2, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TV_ATOMIC_U32 flag(c.stopAfter < 0 ? THREAD_STOP : THREAD_RUNNING);
        const VideoRun r = packetize(c.frame, false, 7, &flag, [&](size_t i) {
            // The flag turns while packet i is being sent, so the test ahead of the next fragment
            // is the first to see it. With stopAfter at -1 the condition cannot hold, as the left
            // side is at least 1.
            if (int(i) + 1 == c.stopAfter) flag.store(THREAD_STOP);
            return 0;
        });
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.sink.packets.size(), c.wantSent);
        EXPECT_EQ(r.seq, c.wantSeq);
    }
}

TEST(RtpVideo, SendResults) {
    const Bytes frame = annexb({make_nal(3000, {0x65})});  // three packets
    {
        tvtest::LogCapture log;
        // A lost connection on the second send ends the frame with that error. The sink has
        // recorded the failed packet too, hence two packets and not one.
        const VideoRun r = packetize(frame, false, 10, nullptr,
                                [](size_t i) { return i == 1 ? TOVANTA_ERR_CONNECTION : 0; });
        EXPECT_EQ(r.ret, TOVANTA_ERR_CONNECTION);
        EXPECT_EQ(r.sink.packets.size(), 2u);  // nothing after the broken send
        EXPECT_EQ(r.seq, 10u);                 // counter not stored
        EXPECT_FALSE(log.any_contains("send error"));
    }
    {
        tvtest::LogCapture log;
        // Other negative results are logged and the frame goes on. Refused packets still use up
        // their sequence numbers: 10 + 3 = 13.
        const VideoRun r = packetize(frame, false, 10, nullptr, [](size_t i) { return i == 0 ? -3 : -1; });
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.sink.packets.size(), 3u);
        EXPECT_EQ(r.seq, 13u);
        EXPECT_EQ(log.count("send error[ret:-3]\n"), 1);
        EXPECT_EQ(log.count("send error[ret:-1]\n"), 2);
    }
}

// Each of the four calls spoils one argument: the slot pointer, the counter pointer, the frame
// pointer or the length. Each refusal logs one line and leaves the counter alone.
TEST(RtpVideo, InvalidArguments) {
    tvtest::LogCapture log;
    int32_t slot = -1;
    uint32_t seq = 5;
    const uint8_t frame[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    EXPECT_EQ(RTSP_SEND_RTP_VIDEO_PACKET(nullptr, 1, nullptr, 0, &seq, frame, 8, 0, nullptr, 0x1C), -1);
    EXPECT_EQ(RTSP_SEND_RTP_VIDEO_PACKET(&slot, 1, nullptr, 0, nullptr, frame, 8, 0, nullptr, 0x1C), -1);
    EXPECT_EQ(RTSP_SEND_RTP_VIDEO_PACKET(&slot, 1, nullptr, 0, &seq, nullptr, 8, 0, nullptr, 0x1C), -1);
    EXPECT_EQ(RTSP_SEND_RTP_VIDEO_PACKET(&slot, 1, nullptr, 0, &seq, frame, -4, 0, nullptr, 0x1C), -1);
    EXPECT_EQ(seq, 5u);
    EXPECT_EQ(log.count("RTSP_SEND_RTP_VIDEO_PACKET: invalid argument\n"), 4);
}

}  // namespace

namespace {

// Parameter sets as a session holds them (without start codes).
struct SetsCtx {
    RTSP_CTX_T ctx{};
    // Copies without a bounds check, so each set must fit its array in the session; the longest
    // used here has 30 bytes. The lengths must be set along with the bytes, since a session left
    // at zero counts as having no sets.
    SetsCtx(const Bytes &vps, const Bytes &sps, const Bytes &pps) {
        std::memcpy(ctx.vps, vps.data(), vps.size());
        std::memcpy(ctx.sps, sps.data(), sps.size());
        std::memcpy(ctx.pps, pps.data(), pps.size());
        ctx.vpsLen = int32_t(vps.size());
        ctx.spsLen = int32_t(sps.size());
        ctx.ppsLen = int32_t(pps.size());
    }
};

}  // namespace

// Which sets a frame carries and whether it is a key picture, by NAL type; the session's sets
// that a key frame lacks go out first as single NAL unit packets (RFC 6184 section 5.6, RFC
// 7798 section 4.4.1): VPS, SPS, PPS, the frame's timestamp, no marker, sequence numbers in a
// row; H.264 never sends a VPS.
TEST(RtpVideo, ParameterSetsBeforeKeyFrames) {
    // The first byte decides the type. For H.264 it is the low five bits: 0x67 is 7, 0x68 is 8,
    // 0x65 is 5. For H.265 it is the byte shifted right by one, below the forbidden bit: 0x40 is
    // 32, 0x42 is 33, 0x44 is 34, 0x26 is 19, 0x2A is 21.
    const Bytes sps264 = make_nal(12, {0x67, 0x42}), pps264 = make_nal(5, {0x68, 0xCE});
    const Bytes idr264 = make_nal(40, {0x65, 0x88}), p264 = make_nal(30, {0x41, 0x9A});
    const Bytes vps265 = make_nal(20, {0x40, 0x01}), sps265 = make_nal(30, {0x42, 0x01});
    const Bytes pps265 = make_nal(7, {0x44, 0x01}), idr265 = make_nal(50, {0x26, 0x01});
    const Bytes cra265 = make_nal(50, {0x2A, 0x01}), trail265 = make_nal(50, {0x02, 0x01});
    const Bytes aud264 = {0x09, 0xF0, 0x10};
    struct Case {
        const char *name;
        bool h265;
        Bytes frame;
        bool key;
        std::vector<Bytes> sent;  // packets ahead of the frame
    } cases[] = {
        {"h264 IDR alone", false, annexb({idr264}), true, {sps264, pps264}},
        {"h264 IDR behind an AUD", false, annexb({aud264, idr264}), true, {sps264, pps264}},
        {"h264 IDR with both sets", false, annexb({sps264, pps264, idr264}), true, {}},
        {"h264 IDR with its SPS only", false, annexb({sps264, idr264}), true, {pps264}},
        {"h264 P frame", false, annexb({p264}), false, {}},
        {"h265 IDR alone", true, annexb({idr265}), true, {vps265, sps265, pps265}},
        {"h265 CRA with a VPS", true, annexb({vps265, cra265}), true, {sps265, pps265}},
        {"h265 IDR with all three", true, annexb({vps265, sps265, pps265, idr265}), true, {}},
        {"h265 trailing picture", true, annexb({trail265}, 3), false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const tv::rtp::FrameParamSets have = tv::rtp::find_param_sets(c.frame.data(), int(c.frame.size()), c.h265);
        EXPECT_EQ(have.key, c.key);
        // Sets are only wanted ahead of key pictures, so for other frames the classification is
        // all there is to check.
        if (!have.key) continue;
        // The H.264 session is given a VPS as well, so the test would notice if one were sent.
        const SetsCtx sets = c.h265 ? SetsCtx(vps265, sps265, pps265) : SetsCtx(vps265, sps264, pps264);
        RecordingSink sink;
        // Starts at the last 16-bit value, so the second set is already past the wrap: the packets
        // read 65535, 0, 1, while the counter ends at 65538 after three sets.
        uint32_t seq = 0xFFFF;
        ASSERT_EQ(tv::rtp::send_param_sets(sink, &seq, 0x01020304, c.h265, sets.ctx, have), 0);
        ASSERT_EQ(sink.packets.size(), c.sent.size());
        for (size_t i = 0; i < c.sent.size(); ++i) {
            const rtptest::Packet &p = sink.packets[i];
            EXPECT_EQ(p.payload(), c.sent[i]);
            EXPECT_EQ(p.ts(), 0x01020304u);
            // The marker closes a picture, and the frame these sets belong to is still to follow.
            EXPECT_FALSE(p.marker());
            EXPECT_EQ(p.pt(), 96);
            EXPECT_EQ(p.seq(), uint16_t(0xFFFF + i));
        }
        EXPECT_EQ(seq, 0xFFFFu + c.sent.size());
    }
    // A session without sets has nothing to send; a failing send stops at once.
    {
        RTSP_CTX_T empty{};
        RecordingSink sink;
        uint32_t seq = 5;
        const Bytes f = annexb({idr264});
        ASSERT_EQ(tv::rtp::send_param_sets(sink, &seq, 0, false, empty,
                                           tv::rtp::find_param_sets(f.data(), int(f.size()), false)),
                  0);
        EXPECT_TRUE(sink.packets.empty());
        EXPECT_EQ(seq, 5u);
        const SetsCtx sets(vps265, sps264, pps264);
        // The sink and the counter are reused, which works because the session without sets has
        // left both untouched.
        sink.onSend = [](size_t) { return TOVANTA_ERR_CONNECTION; };
        EXPECT_EQ(tv::rtp::send_param_sets(sink, &seq, 0, false, sets.ctx,
                                           tv::rtp::find_param_sets(f.data(), int(f.size()), false)),
                  TOVANTA_ERR_CONNECTION);
        // SPS and PPS are both due here. One recorded packet shows that the PPS was not tried
        // after the failed SPS, and the counter stays at 5.
        EXPECT_EQ(sink.packets.size(), 1u);
        EXPECT_EQ(seq, 5u);
    }
}
