/*
 * Locates the sample data in a WAV header, then reads 16-bit PCM from a stream in frames of about
 * 20 ms. The parser walks the RIFF chunks in a byte buffer and yields the rate, channel count, and
 * offset and length of the samples. The reader counts down the bytes left and swaps byte order on
 * request. Both keep lengths to whole sample frames, so channels never slip out of step.
 */
#include "wav.h"

#include <cstring>

namespace tvpush {
namespace {

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

// Returns 1 once the data chunk is found, -1 when the input is unusable, and 0 when the buffer
// ends too soon to tell.
int parse_wav_header(const uint8_t *data, size_t len, WavFormat *out, std::string *err) {
    *out = WavFormat{};
    if (len < 12) {
        *err = "shorter than a RIFF header";
        return len >= 4 && memcmp(data, "RIFF", 4) != 0 ? -1 : 0;
    }
    if (memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0) {
        *err = "not a RIFF/WAVE file";
        return -1;
    }
    bool fmt = false;
    size_t pos = 12;
    while (pos + 8 <= len) {
        const uint8_t *c = data + pos;
        const uint32_t size = le32(c + 4);
        if (memcmp(c, "fmt ", 4) == 0) {
            if (size < 16 || pos + 8 + 16 > len) {
                *err = size < 16 ? "fmt chunk shorter than 16 bytes" : "fmt chunk cut";
                return size < 16 ? -1 : 0;
            }
            uint16_t format = le16(c + 8);
            const uint16_t channels = le16(c + 10);
            const uint32_t rate = le32(c + 12);
            const uint16_t bits = le16(c + 22);
            // Extensible files carry the real format code in the first two bytes of the sub-format
            // field, 24 bytes into the chunk body.
            if (format == kFormatExtensible && size >= 40 && pos + 8 + 26 <= len) format = le16(c + 8 + 24);
            if (format != kFormatPcm) {
                *err = "not PCM (format " + std::to_string(format) + ")";
                return -1;
            }
            if (bits != 16) {
                *err = std::to_string(bits) + "-bit samples; L16 takes 16-bit";
                return -1;
            }
            if (channels < 1 || channels > 2) {
                *err = std::to_string(channels) + " channels; L16 takes 1 or 2";
                return -1;
            }
            out->rate = rate;
            out->channels = channels;
            fmt = true;
        } else if (memcmp(c, "data", 4) == 0) {
            // The frame size below depends on the channel count, so fmt has to come first.
            if (!fmt) {
                *err = "data chunk before the fmt chunk";
                return -1;
            }
            out->dataOffset = pos + 8;
            const uint64_t frame = 2u * out->channels;
            // Rounds down to whole frames: 10 bytes of stereo become 8.
            out->dataLen = uint64_t{size} / frame * frame;
            return 1;
        }
        // Chunks are padded to an even length.
        pos += 8 + size_t{size} + (size & 1);
    }
    *err = "no data chunk in the header";
    return 0;
}

void swap16(uint8_t *p, size_t len) {
    for (size_t i = 0; i + 1 < len; i += 2) {
        const uint8_t t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

int PcmReader::next(std::vector<uint8_t> &frame, uint32_t &samples) {
    const size_t frameBytes = 2u * channels_;
    // One fiftieth of a second, but at least one sample per channel: 44100 Hz stereo gives 882 * 4
    // = 3528 bytes.
    const size_t want = (rate_ / 50 == 0 ? 1 : rate_ / 50) * frameBytes;
    size_t n = left_ < want ? static_cast<size_t>(left_) : want;
    n = n / frameBytes * frameBytes;
    if (n == 0) return 0;
    frame.resize(n);
    const size_t got = fread(frame.data(), 1, n, in_);
    // A short read without a stream error is end of file, and its whole frames are still
    // delivered.
    if (got < n && ferror(in_)) return -1;
    const size_t whole = got / frameBytes * frameBytes;
    if (whole == 0) return 0;
    frame.resize(whole);
    left_ -= whole;
    if (whole < n) left_ = 0;  // the file ended early
    if (little_) swap16(frame.data(), whole);
    samples = static_cast<uint32_t>(whole / frameBytes);
    return 1;
}

}  // namespace tvpush
