/*
 * Decodes IVF headers and frames, either from a buffer in memory or from a FILE read in sequence.
 * Both paths share the little-endian helpers, the header parser and the frame size check, so they
 * accept the same frame sizes. In memory, a caller parses the header, moves its position past
 * headerLen and asks for frames until the result is 0 or -1. From a file, open() must succeed
 * before next() is called, since it leaves the stream at the first frame header.
 */
#include "ivf.h"

#include <cstring>

#include "tovanta/tovanta.h"

namespace tvpush {
namespace {

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before the shift: a top byte of 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// The frame header's checks, shared by the memory and the file reader.
const char *frame_size_ok(uint32_t size) {
    if (size == 0) return "a frame of 0 bytes";
    // Checked before IvfReader::next() sizes its buffer from this field, which could otherwise ask
    // for almost 4 GiB.
    if (size > kIvfMaxFrame) return "a frame larger than 8 MiB (a damaged frame header?)";
    return nullptr;
}

}  // namespace

bool is_ivf(const uint8_t *p, size_t len) { return len >= 4 && memcmp(p, "DKIF", 4) == 0; }

uint32_t ivf_codec(const uint8_t fourcc[4]) {
    if (memcmp(fourcc, "VP80", 4) == 0) return VIDEO_CODEC_VP8;
    if (memcmp(fourcc, "VP90", 4) == 0) return VIDEO_CODEC_VP9;
    if (memcmp(fourcc, "AV01", 4) == 0) return VIDEO_CODEC_AV1;
    return 0;
}

const char *parse_ivf_header(const uint8_t *p, size_t len, IvfHeader &h) {
    h = IvfHeader{};
    if (len < kIvfHeaderLen) return "shorter than an IVF file header (32 bytes)";
    if (!is_ivf(p, len)) return "no IVF signature (DKIF)";
    if (le16(p + 4) != 0) return "IVF version other than 0";
    h.headerLen = le16(p + 6);
    if (h.headerLen < kIvfHeaderLen) return "IVF header size below 32 bytes";
    for (int i = 0; i < 4; ++i) {
        const uint8_t c = p[8 + i];
        // Unprintable bytes become '?' so the text can be shown; the codec is taken from the raw
        // bytes.
        h.fourcc[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    h.codec = ivf_codec(p + 8);
    h.width = le16(p + 12);
    h.height = le16(p + 14);
    h.rate = le32(p + 16);
    h.scale = le32(p + 20);
    h.frameCount = le32(p + 24);
    if (h.codec == 0) return "IVF codec other than VP80, VP90 or AV01";
    if (h.rate == 0 || h.scale == 0) return "IVF time base with a zero term";
    return nullptr;
}

int ivf_next_frame(const uint8_t *p, size_t len, size_t *pos, IvfFrame &f, std::string &why) {
    if (*pos >= len) return 0;
    // Cannot wrap, as a position at or past the end has returned above.
    const size_t left = len - *pos;
    if (left < kIvfFrameHeaderLen) {
        why = "the file ends inside a frame header";
        return -1;
    }
    const uint8_t *h = p + *pos;
    const uint32_t size = le32(h);
    if (const char *bad = frame_size_ok(size)) {
        why = bad;
        return -1;
    }
    // Comparing with what is left avoids a sum that could overflow: with 100 bytes left, 88 is the
    // largest frame that fits.
    if (size > left - kIvfFrameHeaderLen) {
        why = "the file ends inside a frame (" + std::to_string(left - kIvfFrameHeaderLen) + " of " +
              std::to_string(size) + " bytes)";
        return -1;
    }
    f.pts = le64(h + 4);
    f.data.assign(h + kIvfFrameHeaderLen, h + kIvfFrameHeaderLen + size);
    *pos += kIvfFrameHeaderLen + size;
    return 1;
}

bool ivf_frame_is_key(uint32_t codec, const uint8_t *p, size_t len) {
    if (len == 0) return false;
    if (codec == VIDEO_CODEC_VP8) return (p[0] & 1) == 0;
    if (codec == VIDEO_CODEC_VP9) {
        // frame_marker(2) profile(2) [reserved(1) in profile 3] show_existing_frame(1) frame_type(1)
        if ((p[0] >> 6) != 2) return false;
        // The low profile bit comes first in the stream. 0x80 is profile 0 with both later bits 0,
        // a key frame; 0x84 has frame_type 1 and is not.
        const int profile = ((p[0] >> 4) & 1) << 1 | ((p[0] >> 5) & 1);
        const int at = profile == 3 ? 5 : 4;  // bit of show_existing_frame, counted from the top
        return ((p[0] >> (7 - at)) & 1) == 0 && ((p[0] >> (6 - at)) & 1) == 0;
    }
    return false;
}

bool IvfReader::open() {
    uint8_t h[kIvfHeaderLen];
    const size_t n = fread(h, 1, sizeof h, in_);
    if (const char *why = parse_ivf_header(h, n, header_)) {
        error_ = why;
        return false;
    }
    // A longer header holds fields this reader does not know.
    for (size_t skip = header_.headerLen - kIvfHeaderLen; skip > 0; --skip) {
        // A header length of 40 means 8 bytes to pass. Reading them instead of seeking also works
        // on a pipe.
        if (fgetc(in_) == EOF) {
            error_ = "the file ends inside its IVF header";
            return false;
        }
    }
    return true;
}

int IvfReader::next(IvfFrame &f) {
    uint8_t h[kIvfFrameHeaderLen];
    const size_t n = fread(h, 1, sizeof h, in_);
    if (n == 0) return 0;
    // frames_ counts finished frames, so the one being read has the next number, from 1.
    const std::string which = "frame " + std::to_string(frames_ + 1) + ": ";
    if (n < sizeof h) {
        error_ = which + "the file ends inside its frame header";
        return -1;
    }
    const uint32_t size = le32(h);
    if (const char *bad = frame_size_ok(size)) {
        error_ = which + bad;
        return -1;
    }
    f.pts = le64(h + 4);
    f.data.resize(size);
    const size_t got = fread(f.data.data(), 1, size, in_);
    if (got < size) {
        error_ = which + "the file ends inside the frame (" + std::to_string(got) + " of " + std::to_string(size) +
                 " bytes)";
        return -1;
    }
    ++frames_;
    return 1;
}

}  // namespace tvpush
