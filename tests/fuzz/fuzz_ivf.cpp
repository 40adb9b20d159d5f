// The IVF parser and the VP8/VP9 frame classification on any bytes: nothing is read outside
// the input, every frame handed out lies inside it, in order, and the walk always ends.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtp/vp8.h"
#include "rtp/vp9.h"
#include "tools/ivf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    tvpush::IvfHeader h;
    const bool usable = tvpush::parse_ivf_header(data, size, h) == nullptr;
    if (usable && (h.codec == 0 || h.rate == 0 || h.scale == 0 || h.headerLen < tvpush::kIvfHeaderLen)) abort();
    size_t pos = usable ? h.headerLen : tvpush::kIvfHeaderLen;
    tvpush::IvfFrame f;
    std::string why;
    for (int n = 0;; ++n) {
        const size_t before = pos;
        const int r = tvpush::ivf_next_frame(data, size, &pos, f, why);
        if (r == 0) break;
        if (r < 0) {
            if (pos != before || why.empty()) abort();
            break;
        }
        if (pos <= before || pos > size || f.data.empty() || f.data.size() > tvpush::kIvfMaxFrame) abort();
        if (f.data.size() != pos - before - tvpush::kIvfFrameHeaderLen) abort();
        const int len = static_cast<int>(f.data.size());
        tvpush::ivf_frame_is_key(h.codec, f.data.data(), f.data.size());
        tv::rtp::vp8_frame_kind(f.data.data(), len);
        const tv::rtp::Vp9Info i = tv::rtp::vp9_frame_info(f.data.data(), len);
        if (i.kind != tv::rtp::VpxKind::kBad && (i.frames < 1 || i.frames > 8)) abort();
        if (n > 1 << 20) abort();
    }
    // The frame classifiers on the raw input as well.
    tv::rtp::vp8_frame_kind(data, static_cast<int>(size));
    tv::rtp::vp9_frame_info(data, static_cast<int>(size));
    return 0;
}
