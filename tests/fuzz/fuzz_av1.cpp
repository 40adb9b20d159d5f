// AV1 OBU parsing and the packetizer on any bytes: every read stays inside the unit, every
// payload within its bound, and a unit that packetizes rebuilds to its own OBUs.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/log.h"
#include "rtp/av1.h"
#include "rtp/av1_depay.h"
#include "tovanta/codes.h"

namespace {

namespace av1 = tv::rtp::av1;

void quiet(int, const char *, const char *, void *) {}

void check(bool ok) {
    if (!ok) abort();
}

// Type and payload of every OBU but temporal delimiters and tile lists.
std::vector<std::vector<uint8_t>> obus_of(const uint8_t *p, size_t len) {
    std::vector<std::vector<uint8_t>> out;
    av1::Obu o;
    for (size_t pos = 0; pos < len; pos += o.totalLen) {
        check(av1::parse_obu(p + pos, len - pos, &o) == av1::ObuParse::kOk);
        if (o.type == av1::kObuTemporalDelimiter || o.type == av1::kObuTileList) continue;
        std::vector<uint8_t> e = {static_cast<uint8_t>(o.header[0] & ~0x02), o.header[1]};
        e.insert(e.end(), o.payload, o.payload + o.payloadLen);
        out.push_back(e);
    }
    return out;
}

class Collect : public tv::rtp::Sink {
public:
    int bound = 0;
    std::vector<std::vector<uint8_t>> payloads;
    int send(const tv::rtp::Packet &p) override {
        std::vector<uint8_t> b(p.head + tv::rtp::kHeaderLen, p.head + p.headLen);
        if (p.bodyLen > 0) b.insert(b.end(), p.body, p.body + p.bodyLen);
        check(static_cast<int>(b.size()) <= bound);
        payloads.push_back(b);
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        tv::log_set_sink(quiet, nullptr);
        return true;
    }();
    (void)once;
    if (size < 2) return 0;
    // First byte: the payload bound (0 the default, else 200 and up); the rest: the unit.
    const int bound = data[0] == 0 ? av1::kDefaultPayload : 200 + data[0] * 4;
    const uint8_t *tu = data + 1;
    const size_t len = size - 1;

    const av1::TemporalUnit scan = av1::scan_temporal_unit(tu, len, (data[0] & 1) != 0);
    if (scan.sequenceHeader) {
        check(scan.seq.start >= tu && scan.seq.start + scan.seq.totalLen <= tu + len);
        uint8_t out[256];
        av1::normalize_sequence_header(scan.seq.start, scan.seq.totalLen, out, sizeof out);
    }

    Collect sink;
    sink.bound = bound;
    av1::Scratch scratch;
    av1::Av1Args a;
    a.payloadMax = data[0] == 0 ? 0 : bound;
    uint32_t seq = 0;
    const int rc = av1::packetize(sink, &seq, tu, static_cast<int>(len), a, scratch);
    check(rc == TOVANTA_OK || rc == TOVANTA_ERR_INVALID);
    check(rc == TOVANTA_OK || sink.payloads.empty());
    check(rc != TOVANTA_OK || scan.valid);
    if (rc != TOVANTA_OK || sink.payloads.empty()) return 0;
    check(seq == sink.payloads.size());

    const av1test::Unit u = av1test::depacketize(sink.payloads);
    check(u.error.empty());
    // The rebuilt OBUs are the unit's, delimiters and tile lists left out.
    check(obus_of(tu, len) == obus_of(u.obus.data(), u.obus.size()));
    return 0;
}
