#include "obu.h"

#include <cstring>

namespace tvpush {
namespace {

constexpr int kSequenceHeader = 1;
constexpr int kTemporalDelimiter = 2;
constexpr int kFrameHeader = 3;
constexpr int kFrame = 6;
constexpr size_t kReadChunk = 64 * 1024;

// show_existing_frame 0, frame_type KEY_FRAME, show_frame 1: the first bits of the header.
bool shown_key(const uint8_t *payload, size_t len, bool reducedStill) {
    if (reducedStill) return true;
    return len > 0 && (payload[0] & 0xF0) == 0x10;
}

}  // namespace

int obu_head(const uint8_t *data, size_t avail, ObuHead *out) {
    if (avail < 1) return 0;
    const uint8_t h = data[0];
    if ((h & 0x80) || !(h & 0x02)) return -1;
    out->type = (h >> 3) & 0x0F;
    size_t pos = (h & 0x04) ? 2 : 1;
    uint64_t size = 0;
    for (int i = 0;; ++i) {
        if (i == 8) return -1;
        if (pos >= avail) return 0;
        const uint8_t b = data[pos++];
        size |= uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) break;
    }
    if (size > 0xFFFFFFFFu) return -1;
    out->headerLen = pos;
    out->total = pos + static_cast<size_t>(size);
    return 1;
}

bool ObuReader::want(size_t n) {
    while (buf_.size() - head_ < n && !eof_) {
        if (head_ > 0 && head_ == buf_.size()) {
            buf_.clear();
            head_ = 0;
        }
        const size_t old = buf_.size();
        buf_.resize(old + kReadChunk);
        const size_t got = fread(buf_.data() + old, 1, kReadChunk, in_);
        buf_.resize(old + got);
        if (got == 0) eof_ = true;
    }
    return buf_.size() - head_ >= n;
}

int ObuReader::next(TemporalUnitData &tu) {
    tu.data.clear();
    tu.key = false;
    bool seq = false, key = false, still = false;
    for (;;) {
        if (!want(1)) break;
        ObuHead o;
        int r;
        size_t need = 2;
        while ((r = obu_head(buf_.data() + head_, buf_.size() - head_, &o)) == 0) {
            if (!want(need)) break;
            ++need;
        }
        if (r == 0) {
            error_ = "OBU header cut by the end of the file";
            return -1;
        }
        if (r < 0) {
            error_ = "not an AV1 low-overhead OBU stream (an OBU without size field, or a bad one)";
            return -1;
        }
        if (o.type == kTemporalDelimiter && !tu.data.empty()) break;  // the next unit begins
        if (tu.data.empty() && o.type != kTemporalDelimiter) {
            error_ = "the stream does not begin with a temporal delimiter";
            return -1;
        }
        if (tu.data.size() + o.total > kMaxTemporalUnit) {
            error_ = "temporal unit longer than " + std::to_string(kMaxTemporalUnit) + " bytes";
            return -1;
        }
        if (!want(o.total)) {
            error_ = "OBU cut by the end of the file";
            return -1;
        }
        const uint8_t *p = buf_.data() + head_;
        if (o.type == kSequenceHeader) {
            seq = true;
            // reduced_still_picture_header: the fifth bit of the payload.
            if (o.total > o.headerLen) still = (p[o.headerLen] & 0x08) != 0;
            if (seq_.empty()) seq_.assign(p, p + o.total);
        } else if ((o.type == kFrameHeader || o.type == kFrame) && shown_key(p + o.headerLen, o.total - o.headerLen, still)) {
            key = true;
        }
        tu.data.insert(tu.data.end(), p, p + o.total);
        head_ += o.total;
    }
    if (tu.data.empty()) return 0;
    tu.key = seq && key;
    return 1;
}

}  // namespace tvpush
