// AV1 packetizer (AOM "RTP Payload Format for AV1", sections 4 and 5).
//
// The payload of every packet begins with the aggregation header:
//
//    0 1 2 3 4 5 6 7
//   +-+-+-+-+-+-+-+-+
//   |Z|Y| W |N|-|-|-|
//   +-+-+-+-+-+-+-+-+
//   Z  the first OBU element continues an OBU fragment of the previous packet
//   Y  the last OBU element continues in the next packet
//   W  number of OBU elements, 1 to 3; 0: any number, each with a length field
//   N  first packet of a coded video sequence (never together with Z)
//
// then the OBU elements. With W = 0 each one has a LEB128 length field in front; with W = 1..3
// all but the last have one and the last reaches to the end of the payload:
//
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |Z|Y|W=2|N|-|-|-| length of element 1 (LEB128) | OBU element 1 |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   | ... element 1                | OBU element 2 (to the end)   |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// An OBU element is the OBU header (and extension) with obu_has_size_field cleared, then the
// payload: the size is the element's length. Temporal delimiters and tile lists are not sent.
// Elements are packed in order; one that does not fit the packet is cut, its rest continuing
// in the next packet (Y there, Z here). All packets of a temporal unit share its timestamp;
// the last one carries the marker.
#include "rtp/av1.h"

#include <algorithm>
#include <cstring>

#include "platform/log.h"
#include "tovanta/codes.h"

namespace tv::rtp::av1 {

int read_leb128(const uint8_t *p, size_t avail, uint32_t *value) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        if (static_cast<size_t>(i) >= avail) return 0;
        v |= static_cast<uint64_t>(p[i] & 0x7F) << (7 * i);
        if ((p[i] & 0x80) == 0) {
            if (v > 0xFFFFFFFFu) return 0;
            *value = static_cast<uint32_t>(v);
            return i + 1;
        }
    }
    return 0;
}

int leb128_size(uint32_t v) {
    int n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

int write_leb128(uint8_t *out, uint32_t v) {
    int n = 0;
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        if (v != 0) b |= 0x80;
        out[n++] = b;
    } while (v != 0);
    return n;
}

ObuParse parse_obu(const uint8_t *data, size_t len, Obu *out) {
    *out = Obu{};
    if (len < 1) return ObuParse::kTruncated;
    const uint8_t h = data[0];
    if (h & 0x80) return ObuParse::kForbiddenBit;
    out->start = data;
    out->type = (h >> 3) & 0x0F;
    const bool ext = (h & 0x04) != 0;
    out->hasSize = (h & 0x02) != 0;
    out->headerLen = ext ? 2 : 1;
    if (len < static_cast<size_t>(out->headerLen)) return ObuParse::kTruncated;
    out->header[0] = h;
    if (ext) out->header[1] = data[1];
    size_t pos = static_cast<size_t>(out->headerLen);
    uint32_t size = 0;
    if (out->hasSize) {
        const int n = read_leb128(data + pos, len - pos, &size);
        if (n == 0) return pos + 8 <= len ? ObuParse::kBadSize : ObuParse::kTruncated;
        pos += static_cast<size_t>(n);
        if (size > len - pos) return ObuParse::kTruncated;
    } else {
        size = static_cast<uint32_t>(len - pos);
    }
    out->payload = data + pos;
    out->payloadLen = size;
    out->totalLen = static_cast<uint32_t>(pos + size);
    return ObuParse::kOk;
}

namespace {

// Reads bits most significant first; reading past the end sets over and gives zeros.
class Bits {
public:
    Bits(const uint8_t *p, size_t len) : p_(p), len_(len) {}
    uint32_t f(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (bit_ >= len_ * 8) {
                over_ = true;
                v <<= 1;
                continue;
            }
            v = (v << 1) | ((p_[bit_ / 8] >> (7 - bit_ % 8)) & 1u);
            ++bit_;
        }
        return v;
    }
    // uvlc() of AV1 section 4.10.3.
    uint32_t uvlc() {
        int zeros = 0;
        while (!over_ && f(1) == 0) {
            if (++zeros >= 32) return 0xFFFFFFFFu;
        }
        if (zeros >= 32) return 0xFFFFFFFFu;
        return f(zeros) + ((1u << zeros) - 1);
    }
    bool over() const { return over_; }

private:
    const uint8_t *p_;
    size_t len_;
    size_t bit_ = 0;
    bool over_ = false;
};

}  // namespace

bool parse_sequence_header(const uint8_t *payload, size_t len, SequenceInfo *out) {
    *out = SequenceInfo{};
    Bits b(payload, len);
    out->profile = static_cast<int>(b.f(3));
    b.f(1);  // still_picture
    out->reducedStill = b.f(1) != 0;
    if (out->reducedStill) {
        out->levelIdx = static_cast<int>(b.f(5));
        return !b.over();
    }
    if (b.f(1)) {  // timing_info_present_flag
        b.f(32);   // num_units_in_display_tick
        b.f(32);   // time_scale
        if (b.f(1)) b.uvlc();  // equal_picture_interval, num_ticks_per_picture_minus_1
        if (b.f(1)) {          // decoder_model_info_present_flag
            b.f(5);   // buffer_delay_length_minus_1
            b.f(32);  // num_units_in_decoding_tick
            b.f(5);   // buffer_removal_time_length_minus_1
            b.f(5);   // frame_presentation_time_length_minus_1
        }
    }
    b.f(1);  // initial_display_delay_present_flag
    b.f(5);  // operating_points_cnt_minus_1; the first operating point is the one announced
    b.f(12); // operating_point_idc[0]
    out->levelIdx = static_cast<int>(b.f(5));
    out->tier = out->levelIdx > 7 ? static_cast<int>(b.f(1)) : 0;
    return !b.over();
}

namespace {

// Whether a frame header (of a frame header OBU or a frame OBU) starts a shown key frame
// (AV1 section 5.9.2): show_existing_frame 0, frame_type KEY_FRAME (0), show_frame 1.
bool shown_key_frame(const uint8_t *payload, size_t len, bool reducedStill) {
    if (reducedStill) return true;  // every frame is a shown key frame
    if (len < 1) return false;
    Bits b(payload, len);
    if (b.f(1)) return false;  // show_existing_frame
    const uint32_t frameType = b.f(2);
    const uint32_t showFrame = b.f(1);
    return frameType == 0 && showFrame == 1;
}

}  // namespace

TemporalUnit scan_temporal_unit(const uint8_t *data, size_t len, bool reducedStill) {
    TemporalUnit tu;
    size_t pos = 0;
    bool still = reducedStill;
    while (pos < len) {
        Obu o;
        if (parse_obu(data + pos, len - pos, &o) != ObuParse::kOk) return tu;
        ++tu.obus;
        if (o.type == kObuSequenceHeader && !tu.sequenceHeader) {
            tu.sequenceHeader = true;
            tu.seq = o;
            SequenceInfo info;
            if (parse_sequence_header(o.payload, o.payloadLen, &info)) still = info.reducedStill;
        } else if ((o.type == kObuFrameHeader || o.type == kObuFrame) &&
                   shown_key_frame(o.payload, o.payloadLen, still)) {
            tu.keyFrame = true;
        }
        pos += o.totalLen;
    }
    tu.valid = true;
    return tu;
}

int normalize_sequence_header(const uint8_t *data, size_t len, uint8_t *out, size_t cap) {
    Obu o;
    if (parse_obu(data, len, &o) != ObuParse::kOk || o.type != kObuSequenceHeader || o.totalLen != len) return 0;
    const size_t n = static_cast<size_t>(o.headerLen) + o.payloadLen;
    if (n > cap) return 0;
    out[0] = static_cast<uint8_t>(o.header[0] & ~0x02);
    if (o.headerLen == 2) out[1] = o.header[1];
    memcpy(out + o.headerLen, o.payload, o.payloadLen);
    return static_cast<int>(n);
}

namespace {

constexpr uint8_t kZ = 0x80;
constexpr uint8_t kY = 0x40;
constexpr uint8_t kN = 0x08;
constexpr int kAggregationLen = 1;
constexpr int kMaxW = 3;
constexpr int kMinPayload = 200;
// Room below which a packet is closed rather than given a fragment of a few bytes.
constexpr int kMinFragmentRoom = 4;

static_assert(kAggregationLen <= kMaxPayloadHead, "the aggregation header fits the packet head");

class Packer {
public:
    Packer(Sink &sink, uint32_t seq, const Av1Args &args, Scratch &scratch, uint8_t *out)
        : s_{sink, seq, args.timestamp, RTP_PT_VIDEO, kVideoChannel},
          payload_(args.payloadMax > 0 ? std::max(args.payloadMax, kMinPayload) : kDefaultPayload),
          flag_(args.threadFlag),
          scratch_(scratch),
          out_(out) {}

    // Returns 0, 1 (stopped) or -1000.
    int run(bool newSequence) {
        n_ = newSequence;
        begin_packet();
        const auto &els = scratch_.elements;
        for (size_t i = 0; i < els.size(); ++i) {
            const Scratch::Element &e = els[i];
            uint32_t off = 0;  // bytes of the element already placed
            while (off < e.len()) {
                const uint32_t left = e.len() - off;
                const int room = payload_ - kAggregationLen - used_;
                if (static_cast<int64_t>(leb128_size(left)) + left <= room) {
                    put(e, off, left, true);
                    off += left;
                    break;
                }
                // Whole without a length field, as the last element of this packet.
                if (count_ < kMaxW && static_cast<int64_t>(left) <= room) {
                    put(e, off, left, false);
                    off += left;
                    if (int rc = close_packet(false, i + 1 == els.size())) return rc;
                    break;
                }
                if (room < kMinFragmentRoom) {
                    if (int rc = close_packet(false, false)) return rc;
                    continue;
                }
                // A fragment ends the packet: last element, no length field while W can count it.
                uint32_t take;
                bool lengthField = count_ >= kMaxW;
                if (lengthField) {
                    take = static_cast<uint32_t>(room - leb128_size(static_cast<uint32_t>(room)));
                    while (static_cast<int64_t>(leb128_size(take)) + take > room) --take;
                } else {
                    take = static_cast<uint32_t>(room);
                }
                put(e, off, take, lengthField);
                off += take;
                if (int rc = close_packet(true, false)) return rc;
                z_ = true;
            }
        }
        if (count_ > 0) return close_packet(false, true);
        return 0;
    }

    uint32_t seq() const { return s_.seq; }

private:
    struct Placed {
        size_t lengthAt;  // offset in out_ of its length field
        int lengthLen;    // 0: none
    };

    void begin_packet() {
        start_ = pos_;
        used_ = 0;
        count_ = 0;
        last_ = Placed{0, 0};
    }

    // Copies bytes [off, off + n) of element e; a length field in front when asked.
    void put(const Scratch::Element &e, uint32_t off, uint32_t n, bool lengthField) {
        last_ = Placed{pos_, 0};
        if (lengthField) {
            last_.lengthLen = write_leb128(out_ + pos_, n);
            pos_ += static_cast<size_t>(last_.lengthLen);
        }
        uint32_t k = off;
        const uint32_t end = off + n;
        for (; k < end && k < static_cast<uint32_t>(e.headerLen); ++k) out_[pos_++] = e.header[k];
        if (k < end) {
            memcpy(out_ + pos_, e.payload + (k - e.headerLen), end - k);
            pos_ += end - k;
        }
        used_ = static_cast<int>(pos_ - start_);
        ++count_;
    }

    int close_packet(bool continues, bool lastOfUnit) {
        if (count_ == 0) return 0;
        uint8_t w = 0;
        if (count_ <= kMaxW) {
            w = static_cast<uint8_t>(count_);
            if (last_.lengthLen > 0) {
                // The last element needs no length field under W: close the gap.
                const size_t from = last_.lengthAt + static_cast<size_t>(last_.lengthLen);
                memmove(out_ + last_.lengthAt, out_ + from, pos_ - from);
                pos_ -= static_cast<size_t>(last_.lengthLen);
            }
        }
        if (flag_ && flag_->load(std::memory_order_acquire) == THREAD_STOP) return 1;
        Packet p;
        p.head[kHeaderLen] = static_cast<uint8_t>((z_ ? kZ : 0) | (continues ? kY : 0) | (w << 4) | (n_ ? kN : 0));
        p.headLen = kHeaderLen + kAggregationLen;
        p.body = out_ + start_;
        p.bodyLen = static_cast<int>(pos_ - start_);
        const int ret = send_packet(s_, p, lastOfUnit);
        if (ret == TOVANTA_ERR_CONNECTION) return TOVANTA_ERR_CONNECTION;
        if (ret != TOVANTA_OK) TV_LOGW("send error[ret:%d]\n", ret);
        z_ = false;
        n_ = false;
        begin_packet();
        return 0;
    }

    Stream s_;
    const int payload_;
    const TV_ATOMIC_U32 *flag_;
    Scratch &scratch_;
    uint8_t *out_;
    size_t pos_ = 0;
    size_t start_ = 0;
    int used_ = 0;
    int count_ = 0;
    bool z_ = false;
    bool n_ = false;
    Placed last_{0, 0};
};

}  // namespace

int packetize(Sink &sink, uint32_t *seq, const uint8_t *tu, int len, const Av1Args &args, Scratch &scratch) {
    if (len < 0 || (len > 0 && tu == nullptr)) return TOVANTA_ERR_INVALID;
    auto &els = scratch.elements;
    els.clear();
    bool haveSeq = false, key = false;
    bool still = args.reducedStill;
    size_t pos = 0;
    const size_t n = static_cast<size_t>(len);
    uint64_t bytes = 0;
    while (pos < n) {
        Obu o;
        const ObuParse r = parse_obu(tu + pos, n - pos, &o);
        if (r != ObuParse::kOk) {
            TV_LOGW("AV1 temporal unit refused: OBU at byte %zu does not parse (%d)\n", pos, static_cast<int>(r));
            return TOVANTA_ERR_INVALID;
        }
        pos += o.totalLen;
        if (o.type == kObuTemporalDelimiter || o.type == kObuTileList) continue;
        if (o.type == kObuSequenceHeader) {
            haveSeq = true;
            SequenceInfo info;
            if (parse_sequence_header(o.payload, o.payloadLen, &info)) still = info.reducedStill;
        }
        if ((o.type == kObuFrameHeader || o.type == kObuFrame) && shown_key_frame(o.payload, o.payloadLen, still))
            key = true;
        Scratch::Element e{{static_cast<uint8_t>(o.header[0] & ~0x02), o.header[1]}, o.headerLen, o.payload,
                           o.payloadLen};
        els.push_back(e);
        bytes += e.len();
    }
    if (els.empty()) return TOVANTA_OK;
    if (key && !haveSeq && args.sequenceHeader != nullptr && args.sequenceHeaderLen > 0) {
        Obu o;
        // Kept normalized: the header without S, then the payload to the end.
        if (parse_obu(args.sequenceHeader, static_cast<size_t>(args.sequenceHeaderLen), &o) == ObuParse::kOk &&
            o.type == kObuSequenceHeader) {
            els.insert(els.begin(), Scratch::Element{{static_cast<uint8_t>(o.header[0] & ~0x02), o.header[1]},
                                                     o.headerLen, o.payload, o.payloadLen});
            bytes += els.front().len();
            haveSeq = true;
        }
    }
    // Each element or fragment adds at most a 5-byte length field; every packet but the last
    // is filled to within kMinFragmentRoom of its bound, so fragments are at most one a packet.
    const int payload = args.payloadMax > 0 ? std::max(args.payloadMax, kMinPayload) : kDefaultPayload;
    const uint64_t packets = bytes / static_cast<uint64_t>(payload - kAggregationLen - kMinFragmentRoom - 5) + 2;
    const uint64_t need = bytes + 5u * (els.size() + packets);
    if (scratch.bytes.size() < need) scratch.bytes.resize(static_cast<size_t>(need));
    Packer pk(sink, *seq, args, scratch, scratch.bytes.data());
    const int rc = pk.run(key && haveSeq);
    if (rc == 1) return TOVANTA_OK;
    if (rc == TOVANTA_ERR_CONNECTION) return rc;
    *seq = pk.seq();
    return TOVANTA_OK;
}

}  // namespace tv::rtp::av1
