// The decisions of the Java binding that need no JVM: frame slicing and classification,
// time stamps, transport and port text, the push-enabled flag and the default description.
#pragma once

#include <cstdint>

#include "tovanta/stats.h"
#include "tovanta/tovanta.h"

namespace tv {

// Key or delta from the NAL header byte that follows a frame's 4-byte start code.
uint32_t jni_frame_type(uint32_t videoCodec, uint8_t nalHeader);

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

// 1 (TCP) and 2 (UDP) stay; everything else is TCP.
uint32_t jni_transport(int32_t transport);

// Leading decimal digits of the port text (after blanks and a sign, like atoi);
// 0, which the session refuses, when there are none or the value is no TCP port.
int32_t jni_port(const char *text);

// The flag after an event: CONNECTED enables, CONNECT_FAILED, PEER_CLOSED and STOPPED disable.
uint32_t jni_push_enabled_after(uint32_t current, int event);

void jni_set_media_info(MEDIA_DESC_T *desc, int32_t videoCodec, int32_t videoFps, int32_t audioCodec,
                        int32_t channels, int32_t samplerate, int32_t bitsPerSample);

// The statistics as the flat list of values TovantaStats reads, in its order; returns how
// many it wrote (at most cap).
int jni_stats_values(const TOVANTA_STATS_T &st, int64_t *out, int cap);
constexpr int kJniStatsValues = 12 + 2 * 14;

// A description with neither codec becomes H.264 at 25 fps with AAC at 8000 Hz, mono.
void jni_apply_default_desc(MEDIA_DESC_T *desc);

}  // namespace tv
