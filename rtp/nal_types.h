// NAL unit types the library looks at: H.264 (nal_unit_type, 5 bits) and H.265 (6 bits).
#pragma once

namespace tv {
namespace nal {

constexpr int kH264Idr = 5;
constexpr int kH264Sei = 6;
constexpr int kH264Sps = 7;
constexpr int kH264Pps = 8;
constexpr int kH264Aud = 9;

constexpr int kH265IrapFirst = 16;  // BLA_W_LP
constexpr int kH265IdrWRadl = 19;
constexpr int kH265IrapLast = 21;   // CRA_NUT
constexpr int kH265Vps = 32;
constexpr int kH265Sps = 33;
constexpr int kH265Pps = 34;
constexpr int kH265Aud = 35;
constexpr int kH265PrefixSei = 39;
constexpr int kH265SuffixSei = 40;

}  // namespace nal
}  // namespace tv
