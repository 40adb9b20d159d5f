/*
 * Stateless helpers that take no lock; what the stream has already shown, such as known parameter
 * sets, comes in as an argument. A pushed buffer is range-checked, tested for being pure
 * configuration, classified as key or delta if it is video, and packed into a record that points
 * at the caller's bytes without copying them. Other helpers prepare the start arguments and the
 * description, and derive the push flag from events. The statistics become a flat list whose order
 * the Java reader depends on.
 */
#include "jni/jni_rules.h"

#include <cctype>
#include <cstring>
#include <initializer_list>

#include "rtp/nal_types.h"
#include "session/config_frame.h"

namespace tv {

namespace {

constexpr int32_t kStartCodeLen = 4;
constexpr int32_t kMaxPort = 65535;

}  // namespace

// H.264 keeps the type in the low five bits: 0x67 gives 7, an SPS. H.265 keeps it in the six bits
// below the top one: 0x40 gives 32, a VPS. A bare H.264 IDR (0x65, type 5) is a delta here;
// jni_classify can still raise it to a key frame.
uint32_t jni_frame_type(uint32_t videoCodec, uint8_t nalHeader) {
    bool key;
    if (videoCodec == VIDEO_CODEC_H264) {
        // An access unit that leads with its SPS is where a decoder can start.
        key = (nalHeader & 0x1Fu) == nal::kH264Sps;
    } else {
        uint32_t t = (nalHeader >> 1) & 0x3Fu;
        key = t == nal::kH265Vps || t == nal::kH265Sps || t == nal::kH265Pps || t == nal::kH265IdrWRadl;
    }
    return key ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA;
}

uint32_t jni_classify(uint32_t videoCodec, const uint8_t *frame, uint32_t length, bool flaggedKey,
                      bool setsKnown, bool *leadsWithSets) {
    *leadsWithSets = false;
    // The library reads VP8/VP9/AV1 key frames from the frame itself.
    if (videoCodec == VIDEO_CODEC_VP8 || videoCodec == VIDEO_CODEC_VP9 || videoCodec == VIDEO_CODEC_AV1)
        return flaggedKey ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA;
    // The header byte at index 4 is read below, so at least five bytes are needed.
    if (frame == nullptr || length <= static_cast<uint32_t>(kStartCodeLen)) return FRAME_TYPE_DELTA;
    // Any codec that gets this far and is not H.264 is scanned by the H.265 rules.
    const bool h265 = videoCodec != VIDEO_CODEC_H264;
    LeadingSets ls;
    scan_leading_sets(frame, length, h265, &ls);
    *leadsWithSets = sets_complete(ls, h265);
    // A frame that opens with such a header is a key frame even if its sets are incomplete and
    // setsKnown is false.
    if (jni_frame_type(videoCodec, frame[kStartCodeLen]) == FRAME_TYPE_KEY) return FRAME_TYPE_KEY;
    // A bare key picture starts a decoder only with the sets it was encoded against.
    const bool decodable = setsKnown || *leadsWithSets;
    const bool keyPicture = ls.picture && key_picture_type(ls.pictureType, h265);
    // For an H.264 frame holding just an IDR picture, this yields key once the sets are known and
    // delta before that. The encoder's key flag alone is not enough either.
    return decodable && (keyPicture || flaggedKey) ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA;
}

bool jni_is_video_config(uint32_t videoCodec, const uint8_t *frame, uint32_t length) {
    // VP8/VP9 have no parameter sets; an AV1 configuration comes flagged.
    if (videoCodec == VIDEO_CODEC_VP8 || videoCodec == VIDEO_CODEC_VP9 || videoCodec == VIDEO_CODEC_AV1) return false;
    const bool h265 = videoCodec != VIDEO_CODEC_H264;
    LeadingSets ls;
    scan_leading_sets(frame, length, h265, &ls);
    // A lone SPS is no configuration yet; an encoder hands out all of its sets at once.
    return ls.onlySets && sets_complete(ls, h265);
}

MEDIA_FRAME_T jni_make_frame_us(unsigned char *frame, uint32_t length, int64_t timeUs, uint32_t mediaType,
                                uint32_t frameType) {
    MEDIA_FRAME_T f;
    memset(&f, 0, sizeof f);
    f.mediaType = mediaType;
    f.frameType = frameType;
    f.u32AVFrameLen = length;
    f.data = frame;
    // 2345678 us becomes 2 s and 345678 us. Zero passes the test but leaves the same zero fields
    // as a negative time.
    if (timeUs >= 0) {
        f.timestampSec = static_cast<uint32_t>(timeUs / 1000000);
        f.timestampUsec = static_cast<uint32_t>(timeUs % 1000000);
    }
    return f;
}

bool jni_range_ok(int64_t capacity, int32_t offset, int32_t size) {
    // The sum is made in 64 bits, since offset 2147483647 plus size 1 would overflow int32_t. The
    // capacity of -1 that push_direct passes for a buffer without an address fails the first test.
    return capacity >= 0 && offset >= 0 && size > 0 && static_cast<int64_t>(offset) + size <= capacity;
}

JniSlice jni_check_slice(int32_t arrayLength, int32_t offset, int32_t length, int32_t type) {
    if (arrayLength < 0 || offset < 0 || length <= 0) return JniSlice::kOutOfRange;
    if (static_cast<int64_t>(offset) + length > arrayLength) return JniSlice::kOutOfRange;
    // Four bytes of video are refused and five accepted, because jni_make_frame reads the byte at
    // index 4. Audio needs just one byte.
    if (type != 0 && length <= kStartCodeLen) return JniSlice::kShortVideo;
    return JniSlice::kOk;
}

MEDIA_FRAME_T jni_make_frame(uint32_t videoCodec, unsigned char *frame, uint32_t length,
                             int64_t timestampMs, int32_t type) {
    MEDIA_FRAME_T f;
    memset(&f, 0, sizeof f);
    f.u32AVFrameLen = length;
    f.data = frame;
    // A time before the epoch has no valid split; the session stamps such frames itself.
    if (timestampMs > 0) {
        // 1234 ms becomes 1 s and 234000 us.
        f.timestampSec = static_cast<uint32_t>(timestampMs / 1000);
        f.timestampUsec = static_cast<uint32_t>((timestampMs % 1000) * 1000);
    }
    if (type == 0) {
        // frameType keeps the zero from memset for audio; key and delta are decided for video
        // alone.
        f.mediaType = MEDIA_TYPE_AUDIO;
    } else {
        f.mediaType = MEDIA_TYPE_VIDEO;
        f.frameType = jni_frame_type(videoCodec, frame[kStartCodeLen]);
    }
    return f;
}

uint32_t jni_transport(int32_t transport) {
    return transport == TRANSPORT_UDP ? TRANSPORT_UDP : TRANSPORT_TCP;
}

// Parsing stops at the first character that is no digit, so "554/live" gives 554, while "-554",
// "abc" and "70000" give 0.
int32_t jni_port(const char *text) {
    if (text == nullptr) return 0;
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t v = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + (*p - '0');
        // Testing inside the loop keeps v small however long the digit string is: it is at most
        // 65535 before a step, so at most 655359 after it.
        if (v > kMaxPort) return 0;
    }
    if (negative) return 0;
    return static_cast<int32_t>(v);
}

// Events not listed, such as CONNECTING or RTSP_STATUS, leave the flag as it was.
// __Tovanta_Callback stores the result after Java has seen the event.
uint32_t jni_push_enabled_after(uint32_t current, int event) {
    switch (event) {
        case PUSH_EVENT_CONNECTED: return 1;
        case PUSH_EVENT_CONNECT_FAILED:
        case PUSH_EVENT_PEER_CLOSED:
        case PUSH_EVENT_STOPPED: return 0;
        default: return current;
    }
}

void jni_set_media_info(MEDIA_DESC_T *desc, int32_t videoCodec, int32_t videoFps, int32_t audioCodec,
                        int32_t channels, int32_t samplerate, int32_t bitsPerSample) {
    // Clears the parameter sets along with the numbers, so a later start can fill them again from
    // the stored configuration buffers.
    memset(desc, 0, sizeof *desc);
    desc->videoCodec = static_cast<uint32_t>(videoCodec);
    desc->videoFps = static_cast<uint32_t>(videoFps);
    desc->audioCodec = static_cast<uint32_t>(audioCodec);
    desc->channels = static_cast<uint32_t>(channels);
    desc->samplerate = static_cast<uint32_t>(samplerate);
    desc->bitsPerSample = static_cast<uint32_t>(bitsPerSample);
}

void jni_apply_default_desc(MEDIA_DESC_T *desc) {
    // One codec is enough to keep the description, so a video-only or audio-only stream does not
    // gain a second track.
    if (desc->videoCodec != 0 || desc->audioCodec != 0) return;
    memset(desc, 0, sizeof *desc);
    desc->videoCodec = VIDEO_CODEC_H264;
    desc->videoFps = 25;
    desc->audioCodec = AUDIO_CODEC_AAC;
    desc->samplerate = 8000;
    desc->channels = 1;
}

// With enough room it writes 46 values: 12 for the session, 15 each for video (from index 12) and
// audio (from index 27), and four totals from index 42. Inserting a value shifts those behind it,
// so kJniStatsValues and the Java reader must change with it.
int jni_stats_values(const TOVANTA_STATS_T &st, const uint32_t droppedNotConnected[2], int64_t *out, int cap) {
    const int64_t head[] = {st.state,          static_cast<int64_t>(st.timeInStateMs),
                            static_cast<int64_t>(st.connectAttempts),
                            static_cast<int64_t>(st.connectsEstablished),
                            static_cast<int64_t>(st.recordsStarted),
                            st.lastRtspStatus,  st.lastConnectReason,
                            st.queueBytes,      st.queueCapacity,
                            st.queueFrames,     st.queueOldestMs,
                            st.congested};
    int n = 0;
    auto put = [&](int64_t v) {
        // Values past cap are dropped silently, so n, the returned count, cannot exceed a
        // non-negative cap.
        if (n < cap) out[n++] = v;
    };
    for (int64_t v : head) put(v);
    int k = 0;
    for (const TOVANTA_STREAM_STATS_T *m : {&st.video, &st.audio}) {
        const int64_t values[] = {static_cast<int64_t>(m->framesPushed),    static_cast<int64_t>(m->framesSent),
                                  static_cast<int64_t>(m->droppedOverflow), static_cast<int64_t>(m->droppedLatency),
                                  static_cast<int64_t>(m->droppedRefused),  static_cast<int64_t>(m->droppedResume),
                                  static_cast<int64_t>(m->bytesSent),
                                  static_cast<int64_t>(m->packetsSent),     m->sendRateBps,
                                  m->reportsReceived,                       m->fractionLost,
                                  m->cumulativeLost,                        m->jitter,
                                  m->rttMs};
        for (int64_t v : values) put(v);
        // k follows the loop order, which must stay video then audio to match the indexes of
        // droppedNotConnected.
        put(droppedNotConnected[k++]);
    }
    for (uint64_t v : {st.videoReanchors, st.audioReanchors, st.videoBacklogSkipped, st.audioBacklogSkipped})
        put(static_cast<int64_t>(v));
    return n;
}

}  // namespace tv
