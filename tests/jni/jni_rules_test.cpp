// The binding's decisions that need no JVM, and the event bridge of a context without a VM.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "jni/jni_rules.h"
#include "support/log_capture.h"
#include "tovanta/tovanta_jni.h"

namespace {

// The classifier sees only the codec and the first NAL header byte. H.264 keeps the type in the
// low five bits, so 0x67 and 0x27 both give 7 (SPS) and are key, while 0x65 gives 5 and is not.
// H.265 keeps it in the six bits above the lowest one: 0x40 gives 32 and 0x26 gives 19. The rows
// with codec 0 show that an unset codec is read the H.265 way, which makes 0x40 key and 0x67 (type
// 51) delta.
TEST(JniRules, KeyFrameClassificationByFirstNalHeader) {
    struct Case {
        uint32_t codec;
        uint8_t nal;
        uint32_t expected;
    } cases[] = {
        {VIDEO_CODEC_H264, 0x67, FRAME_TYPE_KEY},    // SPS
        {VIDEO_CODEC_H264, 0x27, FRAME_TYPE_KEY},    // SPS, other nal_ref_idc
        {VIDEO_CODEC_H264, 0x65, FRAME_TYPE_DELTA},  // IDR slice without parameter sets
        {VIDEO_CODEC_H264, 0x41, FRAME_TYPE_DELTA},
        {VIDEO_CODEC_H264, 0x68, FRAME_TYPE_DELTA},  // PPS
        {VIDEO_CODEC_H265, 0x40, FRAME_TYPE_KEY},    // VPS
        {VIDEO_CODEC_H265, 0x42, FRAME_TYPE_KEY},    // SPS
        {VIDEO_CODEC_H265, 0x44, FRAME_TYPE_KEY},    // PPS
        {VIDEO_CODEC_H265, 0x26, FRAME_TYPE_KEY},    // IDR_W_RADL
        {VIDEO_CODEC_H265, 0x28, FRAME_TYPE_DELTA},  // IDR_N_LP
        {VIDEO_CODEC_H265, 0x2A, FRAME_TYPE_DELTA},  // CRA
        {VIDEO_CODEC_H265, 0x02, FRAME_TYPE_DELTA},  // TRAIL_R
        {VIDEO_CODEC_H265, 0x4E, FRAME_TYPE_DELTA},  // prefix SEI
        {0, 0x40, FRAME_TYPE_KEY},                   // only H.264 has its own rule
        {0, 0x67, FRAME_TYPE_DELTA},
    };
    for (const Case &c : cases) {
        // The NAL byte is cast to int because a uint8_t would be streamed as a character; std::hex
        // then prints it in the notation the table uses.
        EXPECT_EQ(tv::jni_frame_type(c.codec, c.nal), c.expected)
            << std::hex << "codec 0x" << c.codec << " nal 0x" << int(c.nal);
    }
}

// Builds an Annex B stream in two passes: the first adds up the size, the second writes each NAL
// behind its own four-byte start code. One IDR {0x65, 0x88} becomes 00 00 00 01 65 88, six bytes;
// the SPS and PPS used below give 4 + 4 + 4 + 3 = 15. An empty list gives an empty vector.
std::vector<uint8_t> annexb(std::initializer_list<std::vector<uint8_t>> nals) {
    size_t total = 0;
    for (const auto &n : nals) total += 4 + n.size();
    // The zero fill supplies the three leading zeros of every start code, so the loop has to write
    // only the closing 1.
    std::vector<uint8_t> out(total, 0);
    size_t at = 0;
    for (const auto &n : nals) {
        out[at + 3] = 1;  // start code 00 00 00 01
        std::copy(n.begin(), n.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 4));
        at += 4 + n.size();
    }
    return out;
}

// Encoders mark key frames as bare IDR / IRAP pictures once the sets went out as configuration;
// such a frame is a key frame when the sets are known or lead it, and the old first-NAL rule
// still holds.
TEST(JniRules, KeyFramesAsEncodersMarkThem) {
    // Only the first byte of each unit gives its type. For H.264 the low five bits are 7, 8, 5, 1
    // and 6 in the order listed; for H.265 the byte shifted right by one gives 32, 33, 34, 1 and
    // 39.
    const std::vector<uint8_t> sps = {0x67, 0x42, 0x00, 0x1f}, pps = {0x68, 0xce, 0x3c}, idr = {0x65, 0x88},
                               p = {0x41, 0x9a}, sei = {0x06, 0x05}, vps5 = {0x40, 0x01}, sps5 = {0x42, 0x01},
                               pps5 = {0x44, 0x01}, trail5 = {0x02, 0x01}, sei5 = {0x4e, 0x01};
    // The H.265 type sits one bit up in the first header byte, hence the shift: type 19 becomes
    // 0x26 and type 21 becomes 0x2A. The 0x01 completes the two-byte header with layer 0 and the
    // lowest temporal id.
    auto nal5 = [](int type) { return std::vector<uint8_t>{static_cast<uint8_t>(type << 1), 0x01, 0xaf}; };
    const uint32_t h264 = VIDEO_CODEC_H264, h265 = VIDEO_CODEC_H265;
    // The last column is the function's second result: whether a complete group of parameter sets
    // leads a picture in the same frame. It is true for SPS, PPS, IDR and for VPS, SPS, PPS, CRA,
    // but false for a lone SPS, although that frame still counts as key.
    struct Case {
        const char *name;
        uint32_t codec;
        std::vector<uint8_t> frame;
        // For H.264 the caller's key flag does not replace the parameter sets: a flagged IDR with
        // unknown sets stays a delta frame, while a flagged P slice with known sets becomes key.
        // For VP8, VP9 and AV1 the flag alone decides, and the known sets play no part in these
        // rows.
        bool flagged, known;
        uint32_t expected;
        bool leads;
    } cases[] = {
        {"bare IDR, sets known", h264, annexb({idr}), false, true, FRAME_TYPE_KEY, false},
        {"bare IDR, sets unknown", h264, annexb({idr}), false, false, FRAME_TYPE_DELTA, false},
        {"SEI and IDR, sets known", h264, annexb({sei, idr}), false, true, FRAME_TYPE_KEY, false},
        {"sets and IDR", h264, annexb({sps, pps, idr}), false, false, FRAME_TYPE_KEY, true},
        {"PPS and IDR, sets unknown", h264, annexb({pps, idr}), false, false, FRAME_TYPE_DELTA, false},
        {"P slice, sets known", h264, annexb({p}), false, true, FRAME_TYPE_DELTA, false},
        {"P slice flagged key, sets known", h264, annexb({p}), true, true, FRAME_TYPE_KEY, false},
        {"IDR flagged key, sets unknown", h264, annexb({idr}), true, false, FRAME_TYPE_DELTA, false},
        {"lone SPS: the old rule", h264, annexb({sps}), false, false, FRAME_TYPE_KEY, false},
        {"IDR_W_RADL: the old rule", h265, annexb({nal5(19)}), false, false, FRAME_TYPE_KEY, false},
        {"CRA, sets known", h265, annexb({nal5(21)}), false, true, FRAME_TYPE_KEY, false},
        {"CRA, sets unknown", h265, annexb({nal5(21)}), false, false, FRAME_TYPE_DELTA, false},
        {"IDR_N_LP, sets known", h265, annexb({nal5(20)}), false, true, FRAME_TYPE_KEY, false},
        {"BLA, sets known", h265, annexb({nal5(16)}), false, true, FRAME_TYPE_KEY, false},
        {"RSV_IRAP_22 is no key picture", h265, annexb({nal5(22)}), false, true, FRAME_TYPE_DELTA, false},
        {"prefix SEI and CRA, sets known", h265, annexb({sei5, nal5(21)}), false, true, FRAME_TYPE_KEY, false},
        {"sets and CRA", h265, annexb({vps5, sps5, pps5, nal5(21)}), false, false, FRAME_TYPE_KEY, true},
        {"TRAIL, sets known", h265, annexb({trail5}), false, true, FRAME_TYPE_DELTA, false},
        // VP8/VP9 as flagged: whatever start-code-like bytes they hold, the library reads the frame.
        {"VP8 flagged key", VIDEO_CODEC_VP8, annexb({idr}), true, false, FRAME_TYPE_KEY, false},
        {"VP8 unflagged", VIDEO_CODEC_VP8, annexb({sps, pps, idr}), false, false, FRAME_TYPE_DELTA, false},
        {"VP9 flagged key", VIDEO_CODEC_VP9, {0x82, 0x49, 0x83, 0x42, 0x00}, true, false, FRAME_TYPE_KEY, false},
        // AV1 likewise: a temporal unit holding bytes that look like an H.265 VPS is no key frame
        // unless flagged; the library types it from its OBUs.
        {"AV1 unflagged", VIDEO_CODEC_AV1, annexb({vps5, sps5, pps5, nal5(19)}), false, false, FRAME_TYPE_DELTA, false},
        {"AV1 flagged key", VIDEO_CODEC_AV1, {0x12, 0x00, 0x0A, 0x0B, 0x00}, true, false, FRAME_TYPE_KEY, false},
    };
    for (const Case &c : cases) {
        // Starts as the opposite of the expected value, so a call that leaves the output unwritten
        // fails the check instead of passing by luck.
        bool leads = !c.leads;
        EXPECT_EQ(tv::jni_classify(c.codec, c.frame.data(), static_cast<uint32_t>(c.frame.size()), c.flagged, c.known,
                                   &leads),
                  c.expected)
            << c.name;
        EXPECT_EQ(leads, c.leads) << c.name;
    }

    // Configuration: all of the codec's sets and nothing else.
    EXPECT_TRUE(tv::jni_is_video_config(h264, annexb({sps, pps}).data(), 4 + 4 + 4 + 3));
    // Each of these fails for its own reason: the first lacks the PPS, the second has a picture
    // after the sets, and the third has no sets at all.
    const std::vector<uint8_t> notConfig[] = {annexb({sps}), annexb({sps, pps, idr}), annexb({idr})};
    for (const auto &f : notConfig) EXPECT_FALSE(tv::jni_is_video_config(h264, f.data(), static_cast<uint32_t>(f.size())));
    // H.265 needs all three sets. The stream is kept in a variable so that the pointer and the
    // length come from the same live vector.
    const auto cfg5 = annexb({vps5, sps5, pps5});
    EXPECT_TRUE(tv::jni_is_video_config(h265, cfg5.data(), static_cast<uint32_t>(cfg5.size())));
    // SPS and PPS together would be enough for H.264, but without the VPS they are not a complete
    // H.265 configuration.
    const auto noVps = annexb({sps5, pps5});
    EXPECT_FALSE(tv::jni_is_video_config(h265, noVps.data(), static_cast<uint32_t>(noVps.size())));
    const auto sets = annexb({sps, pps});
    // These are the same bytes that passed as H.264 configuration above, so here the codec alone
    // causes the refusal; the AV1 line does the same with the H.265 sets.
    EXPECT_FALSE(tv::jni_is_video_config(VIDEO_CODEC_VP8, sets.data(), static_cast<uint32_t>(sets.size())));
    EXPECT_FALSE(tv::jni_is_video_config(VIDEO_CODEC_AV1, cfg5.data(), static_cast<uint32_t>(cfg5.size())));
}

// Two small rules of the direct-buffer path. A microsecond stamp is split by a million, so
// 1234567891 gives 1234 s and 567891 us, and a negative stamp becomes 0/0 instead of wrapping into
// a huge unsigned second. A range must have a non-negative offset and a positive size, and must
// end within the capacity.
TEST(JniRules, MicrosecondStampsAndBufferRanges) {
    unsigned char b[8] = {0};
    struct {
        int64_t us;
        uint32_t sec, usec;
    } stamps[] = {{0, 0, 0}, {1, 0, 1}, {999999, 0, 999999}, {1000000, 1, 0}, {1234567891, 1234, 567891},
                  {-1, 0, 0}, {-5000000, 0, 0}};
    for (const auto &c : stamps) {
        MEDIA_FRAME_T f = tv::jni_make_frame_us(b, sizeof b, c.us, MEDIA_TYPE_AUDIO, 0);
        EXPECT_EQ(f.timestampSec, c.sec) << c.us;
        EXPECT_EQ(f.timestampUsec, c.usec) << c.us;
        EXPECT_EQ(f.mediaType, uint32_t(MEDIA_TYPE_AUDIO));
        // The record points at the caller's buffer and holds no copy, so the buffer has to outlive
        // every use of the frame.
        EXPECT_EQ(f.data, b);
    }
    struct {
        // The capacity is 64 bits wide while offset and size are 32, and the edge rows depend on
        // that. Offset 3 with size 7 ends exactly at 10 and passes; size 8 ends at 11 and fails.
        // Offset 1 with size INT_MAX must not wrap into a small or negative end. In the last row a
        // capacity of 2^40 would become 0 if cut to 32 bits, and a valid range would be refused.
        int64_t capacity;
        int32_t offset, size;
        bool ok;
    } ranges[] = {{10, 0, 10, true},  {10, 3, 7, true},        {10, 3, 8, false}, {10, -1, 2, false},
                  {10, 0, 0, false},  {10, 0, -1, false},      {10, 10, 1, false}, {-1, 0, 1, false},
                  {10, 1, INT_MAX, false}, {int64_t{1} << 40, INT_MAX - 1, 1, true}};
    for (const auto &r : ranges)
        EXPECT_EQ(tv::jni_range_ok(r.capacity, r.offset, r.size), r.ok) << r.capacity << " " << r.offset << " " << r.size;
}

// The slice path takes milliseconds, not microseconds: 1234567 ms gives 1234 s, and the remaining
// 567 ms become 567000 us.
TEST(JniRules, FrameRecordFromSlice) {
    // A four-byte start code and then 0x67, an H.264 SPS, so each video row comes out as key. The
    // audio rows get the very same bytes and still expect frame type 0, which shows that the media
    // type is decided before the content is looked at.
    unsigned char bytes[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1F};
    struct Case {
        int32_t type;
        // The last row's stamp is 4294968296 s and 1 ms. The seconds are 2^32 + 1000, so the
        // 32-bit field keeps 1000, and the 1 ms becomes 1000 us.
        int64_t ms;
        uint32_t mediaType, frameType, sec, usec;
    } cases[] = {
        {1, 1234567, MEDIA_TYPE_VIDEO, FRAME_TYPE_KEY, 1234, 567000},
        {7, 999, MEDIA_TYPE_VIDEO, FRAME_TYPE_KEY, 0, 999000},  // any non-zero type is video
        {0, 1234567, MEDIA_TYPE_AUDIO, 0, 1234, 567000},         // audio is not classified
        {1, 0, MEDIA_TYPE_VIDEO, FRAME_TYPE_KEY, 0, 0},
        {1, -1, MEDIA_TYPE_VIDEO, FRAME_TYPE_KEY, 0, 0},         // before the epoch: unstamped
        {0, 4294968296001LL, MEDIA_TYPE_AUDIO, 0, 1000, 1000},  // seconds keep their low 32 bits
    };
    for (const Case &c : cases) {
        MEDIA_FRAME_T f = tv::jni_make_frame(VIDEO_CODEC_H264, bytes, sizeof bytes, c.ms, c.type);
        EXPECT_EQ(f.mediaType, c.mediaType) << c.ms;
        EXPECT_EQ(f.frameType, c.frameType) << c.ms;
        EXPECT_EQ(f.timestampSec, c.sec) << c.ms;
        EXPECT_EQ(f.timestampUsec, c.usec) << c.ms;
        EXPECT_EQ(f.data, bytes);
        EXPECT_EQ(f.u32AVFrameLen, sizeof bytes);
        EXPECT_EQ(f.reserved, 0u);
    }
}

// Video needs at least five bytes, because the classifier reads the NAL header right after a
// four-byte start code; four bytes of audio are fine. The row {10, 6, 4, 2} lies fully inside the
// array and is refused only for its length, and its type 2 counts as video like any other non-zero
// type.
TEST(JniRules, SliceMustLieInsideTheArray) {
    using tv::JniSlice;
    struct Case {
        // These are Java ints, so the bounds check has to hold without a 32-bit sum. With offset 2
        // and length INT_MAX such a sum would wrap to -2147483647, which looks smaller than the
        // array length of 10.
        int32_t arrayLen, offset, length, type;
        JniSlice expected;
    } cases[] = {
        {10, 0, 10, 1, JniSlice::kOk},
        {10, 5, 5, 1, JniSlice::kOk},
        {10, 9, 1, 0, JniSlice::kOk},         // one byte of audio
        {10, 0, 11, 1, JniSlice::kOutOfRange},
        {10, 6, 5, 1, JniSlice::kOutOfRange},
        {10, -1, 5, 1, JniSlice::kOutOfRange},
        {10, 0, -1, 0, JniSlice::kOutOfRange},
        {10, 0, 0, 0, JniSlice::kOutOfRange},
        {10, 10, 1, 0, JniSlice::kOutOfRange},
        {10, 2, INT_MAX, 1, JniSlice::kOutOfRange},  // offset + length overflows 32 bits
        {INT_MAX, INT_MAX, INT_MAX, 0, JniSlice::kOutOfRange},
        {0, 0, 1, 0, JniSlice::kOutOfRange},
        {10, 0, 4, 1, JniSlice::kShortVideo},  // a start code and nothing after it
        {10, 6, 4, 2, JniSlice::kShortVideo},
        {10, 0, 4, 0, JniSlice::kOk},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tv::jni_check_slice(c.arrayLen, c.offset, c.length, c.type), c.expected)
            << c.arrayLen << " " << c.offset << " " << c.length << " " << c.type;
    }
}

// The port is the leading number of the text: blanks and a plus sign before it are accepted, and
// whatever follows it is ignored, so "8554/x" gives 8554. A result outside 1 to 65535, text
// without a number, and a null pointer all give 0, so 0 is the one value a caller has to test for.
TEST(JniRules, PortTextAndTransport) {
    struct Case {
        const char *text;
        int32_t port;
    } ports[] = {
        {"554", 554}, {"abc", 0},   {"", 0},       {" 8554", 8554}, {"8554/x", 8554}, {"+80", 80},
        {"-1", 0},    {"0", 0},     {"65535", 65535}, {"65536", 0},  {"99999999999999999999", 0},
        {nullptr, 0},
    };
    for (const Case &c : ports) EXPECT_EQ(tv::jni_port(c.text), c.port) << (c.text ? c.text : "null");

    // Only 2 selects UDP. The other values tried, including the out-of-range 3 and -2, fall back
    // to TCP rather than being reported as errors.
    struct {
        int32_t in;
        uint32_t out;
    } transports[] = {{0, TRANSPORT_TCP}, {1, TRANSPORT_TCP}, {2, TRANSPORT_UDP}, {3, TRANSPORT_TCP},
                      {-2, TRANSPORT_TCP}};
    for (const auto &t : transports) EXPECT_EQ(tv::jni_transport(t.in), t.out) << t.in;
}

// In the setter the channel count comes before the sample rate. Both are plain numbers, so a
// swapped call would still compile; the distinct values 2 and 44100 make such a mix-up visible.
TEST(JniRules, MediaDescriptionAndDefault) {
    MEDIA_DESC_T d;
    // Fills the record with a non-zero pattern first. The checks on spsLen, sps and reserved2 then
    // prove that the setter clears fields it takes no argument for, and not just that they
    // happened to be zero.
    memset(&d, 0xAB, sizeof d);
    tv::jni_set_media_info(&d, VIDEO_CODEC_H265, 30, AUDIO_CODEC_AAC, 2, 44100, 16);
    EXPECT_EQ(d.videoCodec, uint32_t(VIDEO_CODEC_H265));
    EXPECT_EQ(d.videoFps, 30u);
    EXPECT_EQ(d.audioCodec, uint32_t(AUDIO_CODEC_AAC));
    EXPECT_EQ(d.channels, 2u);
    EXPECT_EQ(d.samplerate, 44100u);
    EXPECT_EQ(d.bitsPerSample, 16u);
    EXPECT_EQ(d.spsLen, 0u);
    EXPECT_EQ(d.sps[0], 0);
    EXPECT_EQ(d.reserved2[2], 0);

    MEDIA_DESC_T kept = d;
    tv::jni_apply_default_desc(&d);
    // Compares the whole record, so a default that leaked into any field of a complete description
    // would show, not only one in the fields checked above.
    EXPECT_EQ(memcmp(&d, &kept, sizeof d), 0);

    tv::jni_set_media_info(&d, VIDEO_CODEC_H264, 15, 0, 0, 0, 0);  // video only stays video only
    tv::jni_apply_default_desc(&d);
    EXPECT_EQ(d.audioCodec, 0u);
    EXPECT_EQ(d.videoFps, 15u);

    // With no codec named at all the default applies: H.264 at 25 fps, and AAC at 8000 Hz with one
    // channel. The bits per sample stay 0.
    tv::jni_set_media_info(&d, 0, 0, 0, 0, 0, 0);
    tv::jni_apply_default_desc(&d);
    EXPECT_EQ(d.videoCodec, uint32_t(VIDEO_CODEC_H264));
    EXPECT_EQ(d.videoFps, 25u);
    EXPECT_EQ(d.audioCodec, uint32_t(AUDIO_CODEC_AAC));
    EXPECT_EQ(d.samplerate, 8000u);
    EXPECT_EQ(d.channels, 1u);
    EXPECT_EQ(d.bitsPerSample, 0u);
}

// Without a VM (no JNI_OnLoad in this process) no thread gets an environment, so the bridge
// only logs; the flag still follows the events.
// The order TovantaStats reads: every field once, where the Java class expects it.
TEST(JniRules, StatsValuesInTheJavaOrder) {
    TOVANTA_STATS_T st;
    memset(&st, 0, sizeof st);
    // Each head field gets a different number, so two fields swapped in the output array cannot
    // pass unnoticed.
    st.state = 3;
    st.timeInStateMs = 4;
    st.connectAttempts = 5;
    st.connectsEstablished = 6;
    st.recordsStarted = 7;
    st.lastRtspStatus = 454;
    st.lastConnectReason = 111;
    st.queueBytes = 8;
    st.queueCapacity = 9;
    st.queueFrames = 10;
    st.queueOldestMs = 11;
    st.congested = 1;
    TOVANTA_STREAM_STATS_T *m[] = {&st.video, &st.audio};
    for (int k = 0; k < 2; ++k) {
        // Video counts from 100 and audio from 200, so a value that lands in the wrong stream's
        // block is recognisable at once.
        const int64_t b = 100 * (k + 1);
        m[k]->framesPushed = b;
        m[k]->framesSent = b + 1;
        m[k]->droppedOverflow = b + 2;
        m[k]->droppedLatency = b + 3;
        m[k]->droppedRefused = b + 4;
        m[k]->droppedResume = b + 5;
        m[k]->bytesSent = b + 6;
        m[k]->packetsSent = b + 7;
        m[k]->sendRateBps = b + 8;
        m[k]->reportsReceived = b + 9;
        m[k]->fractionLost = b + 10;
        // Negative on purpose: the 32-bit count must keep its sign when widened to 64 bits. Going
        // through an unsigned type would turn video's -111 into 4294967185.
        m[k]->cumulativeLost = -static_cast<int32_t>(b + 11);
        m[k]->jitter = b + 12;
        m[k]->rttMs = -1;
    }
    st.videoReanchors = 51;
    st.audioReanchors = 52;
    st.videoBacklogSkipped = 53;
    st.audioBacklogSkipped = 54;
    // These two counters belong to the binding and not to the library's statistics, so they are
    // passed separately and come out as the last value of each stream's block.
    const uint32_t notConnected[2] = {41, 42};
    int64_t v[tv::kJniStatsValues + 1];
    v[tv::kJniStatsValues] = 77;
    // An ASSERT, because the checks below read the array and would look at uninitialised elements
    // if fewer values had been written.
    ASSERT_EQ(tv::jni_stats_values(st, notConnected, v, tv::kJniStatsValues), tv::kJniStatsValues);
    const int64_t head[] = {3, 4, 5, 6, 7, 454, 111, 8, 9, 10, 11, 1};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(v[i], head[i]) << i;
    for (int k = 0; k < 2; ++k) {
        // The layout is 12 head values, 15 for video, 15 for audio and 4 trailing ones. Video
        // therefore starts at index 12, audio at 27 and the trailing counters at 42, 46 values in
        // all. Adding a field shifts everything behind it, here and in the Java class alike.
        const int64_t *s = v + 12 + 15 * k;
        const int64_t b = 100 * (k + 1);
        for (int i = 0; i < 11; ++i) EXPECT_EQ(s[i], b + i) << k << " " << i;
        EXPECT_EQ(s[11], -(b + 11));
        EXPECT_EQ(s[12], b + 12);
        EXPECT_EQ(s[13], -1);
        EXPECT_EQ(s[14], 41 + k);  // dropped by the binding while not connected
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v[12 + 2 * 15 + i], 51 + i) << "after the streams, " << i;
    EXPECT_EQ(v[tv::kJniStatsValues], 77);  // never past the count asked for
    // A smaller count limits the result, and the return value is the number asked for. This call
    // comes last because it writes into the array that was just checked.
    EXPECT_EQ(tv::jni_stats_values(st, notConnected, v, 5), 5);
}

// CONNECTED sets the flag; PEER_CLOSED, CONNECT_FAILED and STOPPED clear it. The other events
// leave it as it was, the unknown number 99 included.
TEST(JniBridge, PushEnabledFollowsEventsWithoutVm) {
    // Checks the precondition first: the whole test relies on no VM having been registered in this
    // process.
    EXPECT_EQ(libvlc_get_jvm(), nullptr);
    EXPECT_EQ(jni_get_env("libtovantajni"), nullptr);

    // The zero fill is what makes the flag read 0 before the first CONNECTED. No constructor or
    // destructor runs for this memory, so the lock is initialised and destroyed by hand around its
    // use.
    JNI_PUSHER_CTX_T *ctx = static_cast<JNI_PUSHER_CTX_T *>(calloc(1, sizeof(JNI_PUSHER_CTX_T)));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(pthread_mutex_init(&ctx->callbackLock, nullptr), 0);
    tvtest::LogCapture log;

    // The rows run in sequence on one context, so each expectation depends on the flag the row
    // before it left. CONNECTING expects 0 in the first row but 1 after a connection, and
    // reordering the rows would change their meaning.
    struct {
        int event;
        uint32_t enabled;
    } steps[] = {
        {PUSH_EVENT_CONNECTING, 0}, {PUSH_EVENT_CONNECTED, 1},    {PUSH_EVENT_FRAME_SENT, 1},
        {PUSH_EVENT_SELECT_ERROR, 1}, {PUSH_EVENT_CONNECTING, 1}, {PUSH_EVENT_CONNECTED, 1},
        {PUSH_EVENT_PEER_CLOSED, 0}, {PUSH_EVENT_CONNECTED, 1},   {PUSH_EVENT_CONNECT_FAILED, 0},
        {PUSH_EVENT_CONNECTED, 1},   {99, 1},                     {PUSH_EVENT_STOPPED, 0},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(__Tovanta_Callback(0, s.event, nullptr, ctx), 0);
        EXPECT_EQ(ctx->pushEnabled.load(), s.enabled) << "after event " << s.event;
    }
    // The log is still being captured here. A line with the bridge's tag from this call would
    // carry no context address and would also upset the count below, so a null context has to stay
    // silent.
    EXPECT_EQ(__Tovanta_Callback(0, PUSH_EVENT_CONNECTED, nullptr, nullptr), 0);

    char addr[32];
    snprintf(addr, sizeof addr, "%p", static_cast<void *>(ctx));
    int bridgeLines = 0;
    for (const auto &l : log.lines()) {
        if (l.tag != "tovanta_jni") continue;
        EXPECT_EQ(l.prio, 3);  // debug: one line per event must not flood the error log
        EXPECT_NE(l.msg.find(addr), std::string::npos) << l.msg;
        ++bridgeLines;
    }
    // Exactly one line per table row, twelve in all; lines with other tags were skipped above.
    EXPECT_EQ(bridgeLines, int(sizeof steps / sizeof steps[0]));
    pthread_mutex_destroy(&ctx->callbackLock);
    free(ctx);
}

// Zero is what handle_add returns when the table is full, and it names no context. Each entry
// point must therefore return before it touches env or its other arguments, which are null here as
// well. For the void calls, getting through without a crash is the whole check.
TEST(JniBridge, HandleZeroTouchesNothing) {
    // A null env proves that no JNI call is made.
    Java_org_brisnel_push_Tovanta_setMediaInfo(nullptr, nullptr, 0, VIDEO_CODEC_H264, 25, 0, 0, 0, 0);
    Java_org_brisnel_push_Tovanta_start(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 1);
    Java_org_brisnel_push_Tovanta_push(nullptr, nullptr, 0, nullptr, 0, 10, 0, 1);
    Java_org_brisnel_push_Tovanta_stopPush(nullptr, nullptr, 0);
    EXPECT_EQ(jni_callback(nullptr, PUSH_EVENT_CONNECTING), 0);
}

}  // namespace
