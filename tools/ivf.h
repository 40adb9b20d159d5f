// IVF files: a 32-byte file header, then frames, each behind a 12-byte frame header. All
// fields little-endian:
//
//   file header                          frame header
//   0  "DKIF"                            0  frame size in bytes (4)
//   4  version (2), 0                    4  presentation time (8), in time base units
//   6  header size (2), 32 or more
//   8  FourCC: "VP80", "VP90", "AV01"
//   12 width (2), height (2)
//   16 time base denominator (4)
//   20 time base numerator (4)
//   24 frame count (4; writers that cannot seek leave 0)
//   28 unused (4)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tvpush {

constexpr size_t kIvfHeaderLen = 32;
constexpr size_t kIvfFrameHeaderLen = 12;
// Larger frames are taken for damage (the library takes at most ZARN_MAX_FRAME_LEN).
constexpr uint32_t kIvfMaxFrame = 8u << 20;

struct IvfHeader {
    char fourcc[5] = {};
    uint32_t codec = 0;       // VIDEO_CODEC_VP8/VP9/AV1; 0 for another FourCC
    uint16_t headerLen = 0;
    uint16_t width = 0, height = 0;
    uint32_t rate = 0;        // time base denominator
    uint32_t scale = 0;       // time base numerator
    uint32_t frameCount = 0;  // as the file says; not trusted
};

// True when the bytes begin with the IVF signature "DKIF".
bool is_ivf(const uint8_t *p, size_t len);

// The codec id of a FourCC, 0 when it is none of VP80, VP90, AV01.
uint32_t ivf_codec(const uint8_t fourcc[4]);

// Parses the file header from p[0, len). nullptr when it is a usable one, else why not (a
// text for the user): wrong signature, version, header size, an unknown FourCC or a time
// base with a zero term.
const char *parse_ivf_header(const uint8_t *p, size_t len, IvfHeader &h);

struct IvfFrame {
    std::vector<uint8_t> data;
    uint64_t pts = 0;  // time base units
};

// The next frame of an IVF file held in memory, from *pos (the file header already passed).
// 1 frame, moving *pos past it; 0 at the end; -1 for a damaged frame (why says what),
// *pos unchanged. Reads nothing outside p[0, len).
int ivf_next_frame(const uint8_t *p, size_t len, size_t *pos, IvfFrame &f, std::string &why);

// Whether a frame of the codec is a key frame, from its first bytes: VP8's P bit, VP9's
// frame_type (of the first frame of a superframe), AV1 never (the library decides).
bool ivf_frame_is_key(uint32_t codec, const uint8_t *p, size_t len);

// Reads an IVF file frame by frame, without holding the file.
class IvfReader {
public:
    explicit IvfReader(FILE *in) : in_(in) {}  // does not own `in`; reads from its position
    // Reads the file header: true when usable, else error() says why.
    bool open();
    int next(IvfFrame &f);  // 1 frame, 0 end, -1 bad input
    const IvfHeader &header() const { return header_; }
    const std::string &error() const { return error_; }
    // Seconds of a pts in the file's time base.
    double seconds(uint64_t pts) const { return double(pts) * header_.scale / header_.rate; }

private:
    FILE *in_;
    IvfHeader header_;
    std::string error_;
    uint64_t frames_ = 0;
};

}  // namespace tvpush
