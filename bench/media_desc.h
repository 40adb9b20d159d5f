// The description of an H.264 (+ AAC) clip read by tovanta-push's readers, for the
// end-to-end benchmarks.
#pragma once

#include <cstring>

#include "media_reader.h"
#include "tovanta/tovanta.h"

namespace benchrx {

// 25 fps H.264 with the clip's parameter sets; AAC at rate with channels when rate is not 0.
inline void fill_desc(MEDIA_DESC_T &d, const tvpush::ParamSets &ps, uint32_t rate, uint32_t channels) {
    memset(&d, 0, sizeof d);
    d.videoCodec = VIDEO_CODEC_H264;
    d.videoFps = 25;
    if (ps.sps.size() <= sizeof d.sps && ps.pps.size() <= sizeof d.pps) {
        memcpy(d.sps, ps.sps.data(), ps.sps.size());
        d.spsLen = static_cast<uint32_t>(ps.sps.size());
        memcpy(d.pps, ps.pps.data(), ps.pps.size());
        d.ppsLen = static_cast<uint32_t>(ps.pps.size());
    }
    if (rate) {
        d.audioCodec = AUDIO_CODEC_AAC;
        d.samplerate = rate;
        d.channels = channels;
        d.bitsPerSample = 16;
    }
}

}  // namespace benchrx
