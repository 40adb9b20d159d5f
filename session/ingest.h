// Frame ingest internals: the H.265 key-frame scan, kept pure for tests and the fuzzer.
#pragma once

#include <cstdint>

#include "rtp/vp8.h"
#include "tovanta/tovanta.h"

namespace tv {

// One parameter set found in a frame: its bytes (NAL header included, start code not).
struct NalSpan {
    bool found = false;
    uint32_t start = 0;
    uint32_t len = 0;
};

struct H265KeyScan {
    uint32_t skip = 0;  // offset of the IDR or prefix-SEI start code; 0: queue the frame whole
    NalSpan vps, sps, pps;
};

// Scans the first len bytes of an Annex B H.265 key frame for VPS/SPS/PPS (types 32-34) up
// to the first IDR_W_RADL (19) or prefix SEI (39). Reads nothing outside data[0, len).
void scan_h265_key_frame(const uint8_t *data, uint32_t len, H265KeyScan *out);

// What a pushed VP8 or VP9 frame is, from its own header (kBad also for one longer than
// ZARN_MAX_FRAME_LEN).
rtp::VpxKind vpx_frame_kind(uint32_t videoCodec, const uint8_t *data, uint32_t len);

// Tovanta_PushFrame for a caller whose stamps are only precisionUs precise (the Java
// binding's milliseconds): a stamp within that of the stream's pace is taken as exact.
int push_frame_coarse(TOVANTA_HANDLE handle, MEDIA_FRAME_T *frame, uint32_t precisionUs);

// Longest parameter set the session takes, from the description at start or from a frame:
// what the description's arrays hold.
constexpr uint32_t kMaxParamSetLen = sizeof(MEDIA_DESC_T::sps);

}  // namespace tv
