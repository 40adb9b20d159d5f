// AV1 low-overhead bitstream (an encoder's output, ffmpeg's "-f obu") cut into temporal
// units at its temporal delimiters, for tovanta-push.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tvpush {

// One OBU's header fields and the bytes it takes (AV1 section 5.3).
struct ObuHead {
    int type = 0;
    size_t headerLen = 0;  // header, extension and size field
    size_t total = 0;      // headerLen + payload
};

// The OBU at data[0..avail): 1 parsed; 0 more bytes are needed; -1 not an OBU of a
// low-overhead stream (forbidden bit, no size field, a size field over 8 bytes or 32 bits).
int obu_head(const uint8_t *data, size_t avail, ObuHead *out);

struct TemporalUnitData {
    std::vector<uint8_t> data;  // the OBUs from its temporal delimiter on
    bool key = false;           // a sequence header and a shown key frame
};

class ObuReader {
public:
    static constexpr size_t kMaxTemporalUnit = 8u << 20;
    explicit ObuReader(FILE *in) : in_(in) {}  // does not own `in`

    // 1: unit filled; 0: end of stream; -1: bad input (see error()).
    int next(TemporalUnitData &tu);
    const std::string &error() const { return error_; }
    // The first sequence header OBU met, as in the file.
    const std::vector<uint8_t> &sequence_header() const { return seq_; }

private:
    bool want(size_t n);  // until n bytes are buffered past head_ or the file ends

    FILE *in_;
    std::vector<uint8_t> buf_;
    size_t head_ = 0;
    bool eof_ = false;
    std::string error_;
    std::vector<uint8_t> seq_;
};

}  // namespace tvpush
