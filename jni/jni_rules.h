// The decisions of the Java binding that need no JVM: frame slicing and classification,
// time stamps, transport and port text, the push-enabled flag and the default description.
#pragma once

#include <cstdint>

#include "tovanta/stats.h"
#include "tovanta/tovanta.h"

namespace tv {

// Key or delta from the NAL header byte that follows a frame's 4-byte start code.
uint32_t jni_frame_type(uint32_t videoCodec, uint8_t nalHeader);

// MediaCodec's buffer flags, and the binding's own bit for an audio buffer.
constexpr int32_t kJniFlagKeyFrame = 1;
constexpr int32_t kJniFlagCodecConfig = 2;
constexpr int32_t kJniFlagEndOfStream = 4;
constexpr int32_t kJniFlagAudio = 0x10000;

// Key or delta for a video frame: a key frame by jni_frame_type; or one whose first picture is
// a key picture (H.264 IDR, H.265 IRAP 16-21), or that the encoder flagged, when the stream's
// parameter sets are known (setsKnown) or lead the frame. *leadsWithSets: the frame carries
// all of them before its picture.
uint32_t jni_classify(uint32_t videoCodec, const uint8_t *frame, uint32_t length, bool flaggedKey,
                      bool setsKnown, bool *leadsWithSets);

// A video buffer that holds all of the codec's parameter sets (SPS and PPS, for H.265 also the
// VPS) and nothing else: codec configuration, whether flagged or not.
bool jni_is_video_config(uint32_t videoCodec, const uint8_t *frame, uint32_t length);

enum class JniSlice {
    kOk,
    kOutOfRange,  // offset or length outside the array, or an empty frame
    kShortVideo,  // a video frame without a byte after its start code
};

// Whether [offset, offset + length) of an array of arrayLength bytes is a frame worth queueing.
JniSlice jni_check_slice(int32_t arrayLength, int32_t offset, int32_t length, int32_t type);

// The frame record for a slice already accepted by jni_check_slice. type 0 is audio.
MEDIA_FRAME_T jni_make_frame(uint32_t videoCodec, unsigned char *frame, uint32_t length,
                             int64_t timestampMs, int32_t type);

// The frame record of a buffer stamped in microseconds (MediaCodec's presentationTimeUs),
// split exactly into seconds and microseconds; a negative time leaves the frame unstamped.
MEDIA_FRAME_T jni_make_frame_us(unsigned char *frame, uint32_t length, int64_t timeUs, uint32_t mediaType,
                                uint32_t frameType);

// Whether [offset, offset + size) lies inside a buffer of capacity bytes and is not empty.
bool jni_range_ok(int64_t capacity, int32_t offset, int32_t size);

// 1 (TCP) and 2 (UDP) stay; everything else is TCP.
uint32_t jni_transport(int32_t transport);

// Leading decimal digits of the port text (after blanks and a sign, like atoi);
// 0, which the session refuses, when there are none or the value is no TCP port.
int32_t jni_port(const char *text);

// The flag after an event: CONNECTED enables, CONNECT_FAILED, PEER_CLOSED and STOPPED disable.
uint32_t jni_push_enabled_after(uint32_t current, int event);

void jni_set_media_info(MEDIA_DESC_T *desc, int32_t videoCodec, int32_t videoFps, int32_t audioCodec,
                        int32_t channels, int32_t samplerate, int32_t bitsPerSample);

// The statistics as the flat list of values TovantaStats reads, in its order, with the frames
// the binding dropped while not connected (video, audio) after each stream's own; returns how
// many it wrote (at most cap).
int jni_stats_values(const TOVANTA_STATS_T &st, const uint32_t droppedNotConnected[2], int64_t *out, int cap);
constexpr int kJniStatsValues = 12 + 2 * 15 + 4;

// A description with neither codec becomes H.264 at 25 fps with AAC at 8000 Hz, mono.
void jni_apply_default_desc(MEDIA_DESC_T *desc);

}  // namespace tv
