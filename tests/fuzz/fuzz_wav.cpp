// tovanta-push's WAV header parser and PCM reader on any bytes: the data chunk lies inside
// the input, and the frames handed out are whole sample frames of at most 20 ms.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wav.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tvpush::WavFormat w;
    std::string err;
    const int rc = tvpush::parse_wav_header(data, size, &w, &err);
    check(rc >= -1 && rc <= 1);
    check(rc == 1 || !err.empty());
    if (rc != 1) return 0;
    check(w.dataOffset <= size);
    check(w.channels >= 1 && w.channels <= 2);
    check(w.dataLen % (2 * w.channels) == 0);
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!f) return 0;
    fseek(f, static_cast<long>(w.dataOffset), SEEK_SET);
    const uint32_t rate = w.rate % 200000;
    tvpush::PcmReader r(f, rate, w.channels, true, w.dataLen);
    std::vector<uint8_t> frame;
    uint32_t samples = 0;
    size_t total = 0;
    for (int n = 0; n < 100000 && r.next(frame, samples) > 0; ++n) {
        check(frame.size() == size_t{samples} * 2 * w.channels);
        check(samples >= 1 && samples <= (rate / 50 == 0 ? 1 : rate / 50));
        total += frame.size();
    }
    check(total <= w.dataLen && total <= size - w.dataOffset);
    fclose(f);
    return 0;
}
