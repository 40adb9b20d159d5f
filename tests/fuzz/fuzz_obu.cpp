// tovanta-push's OBU stream reader on any bytes, read from memory: units begin with a
// temporal delimiter, hold whole OBUs, and never more bytes than the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "obu.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!f) return 0;
    tvpush::ObuReader r(f);
    tvpush::TemporalUnitData tu;
    size_t total = 0;
    for (int n = 0; n < 100000; ++n) {
        const int rc = r.next(tu);
        if (rc <= 0) break;
        total += tu.data.size();
        check(total <= size);
        check(tu.data.size() >= 2 && ((tu.data[0] >> 3) & 0x0F) == 2);
        size_t pos = 0;
        while (pos < tu.data.size()) {
            tvpush::ObuHead o;
            check(tvpush::obu_head(tu.data.data() + pos, tu.data.size() - pos, &o) == 1);
            pos += o.total;
        }
        check(pos == tu.data.size());
    }
    check(r.sequence_header().size() <= size);
    fclose(f);
    return 0;
}
