// AAC facts the payload format and the session description share.
#pragma once

#include <cstdint>

namespace tv {

// Sampling frequency index (ISO/IEC 14496-3 1.6.3.4) of a rate. Index 12 holds 0 rather than
// 7350, so a rate of 0 maps to 12 and 7350 to 13, "no entry".
inline int aac_rate_index(int32_t samplerate) {
    static constexpr int32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  0};
    for (int i = 0; i < static_cast<int>(sizeof kRates / sizeof kRates[0]); ++i)
        if (kRates[i] == samplerate) return i;
    return 13;
}

}  // namespace tv
