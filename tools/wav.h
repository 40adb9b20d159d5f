// Linear PCM for tovanta-push: RIFF/WAVE files and raw 16-bit PCM, handed out in 20 ms frames
// of big-endian samples, as the library takes L16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tvpush {

struct WavFormat {
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint64_t dataOffset = 0;  // first sample byte
    uint64_t dataLen = 0;     // bytes of samples, cut to whole sample frames
};

// Reads the header of a RIFF/WAVE file from its first len bytes: "RIFF" size "WAVE", then
// chunks; a "fmt " chunk of PCM (format 1, or WAVE_FORMAT_EXTENSIBLE with the PCM subformat),
// 16 bits, 1 or 2 channels; the "data" chunk. Other chunks are passed over. 1 parsed; 0 the
// data chunk lies beyond len; -1 not such a file (err says why).
int parse_wav_header(const uint8_t *data, size_t len, WavFormat *out, std::string *err);

// Byte-swaps 16-bit samples in place (little-endian to big-endian and back).
void swap16(uint8_t *p, size_t len);

class PcmReader {
public:
    // Reads dataLen bytes (UINT64_MAX: to the end of the file) from the file's position;
    // littleEndian: the samples are swapped for the library.
    PcmReader(FILE *in, uint32_t rate, uint32_t channels, bool littleEndian, uint64_t dataLen)
        : in_(in), rate_(rate), channels_(channels), little_(littleEndian), left_(dataLen) {}
    // 1: frame filled (20 ms, the last may be shorter); 0: end; -1: read error.
    int next(std::vector<uint8_t> &frame, uint32_t &samples);

private:
    FILE *in_;
    uint32_t rate_, channels_;
    bool little_;
    uint64_t left_;
};

}  // namespace tvpush
