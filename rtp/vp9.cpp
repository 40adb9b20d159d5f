// VP9 packetizer (RFC 9628), non-flexible mode without layers. Every packet begins with the
// payload descriptor of section 4.2 and a 15-bit picture ID:
//
//        0 1 2 3 4 5 6 7
//       +-+-+-+-+-+-+-+-+
//       |I|P|L|F|B|E|V|Z|   I=1; P: inter-picture predicted; L=0, F=0: no layer indices,
//       +-+-+-+-+-+-+-+-+   non-flexible; B on the first packet of the picture, E on the
//       |M| PICTURE ID  |   last; V=0: no scalability structure; Z=0
//       +-+-+-+-+-+-+-+-+   M=1: 15 bits, the high 7 here
//       | EXTENDED PID  |   the low 8
//       +-+-+-+-+-+-+-+-+
//
// A superframe goes out as one picture: its frames share the capture time, and a receiver
// hands the decoder the same buffer the encoder made. The RTP marker is set with E.
#include "rtp/vp9.h"

#include "platform/log.h"
#include "rtp/vpx_fragment.h"
#include "tovanta/codes.h"

namespace tv::rtp {
namespace {

constexpr int kDescLen = 3;
constexpr uint8_t kI = 0x80;
constexpr uint8_t kP = 0x40;
constexpr uint8_t kB = 0x08;
constexpr uint8_t kE = 0x04;
constexpr uint8_t kM = 0x80;
static_assert(kDescLen <= kMaxPayloadHead, "the descriptor fits the packet head");

class Bits {
public:
    Bits(const uint8_t *p, int len) : p_(p), len_(len) {}
    // -1 past the end.
    int bit() {
        if (pos_ >= len_ * 8) return -1;
        const int b = (p_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
        ++pos_;
        return b;
    }
    int bits(int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) {
            const int b = bit();
            if (b < 0) return -1;
            v = (v << 1) | b;
        }
        return v;
    }

private:
    const uint8_t *p_;
    int len_;
    int pos_ = 0;
};

// One frame's uncompressed header, as far as key frame and prediction go (VP9 Bitstream
// and Decoding Process, section 6.2):
//   frame_marker(2) profile_low_bit(1) profile_high_bit(1) [reserved_zero(1) if profile 3]
//   show_existing_frame(1) [frame_to_show_map_idx(3): done]
//   frame_type(1) show_frame(1) error_resilient_mode(1)
//   key frame: frame_sync_code(24) = 49 83 42; else intra_only(1) when show_frame is 0,
//   an intra-only frame again beginning with the sync code.
bool frame_header(const uint8_t *p, int len, bool *key, bool *predicted) {
    Bits b(p, len);
    if (b.bits(2) != 2) return false;
    const int low = b.bit(), high = b.bit();
    if (low < 0 || high < 0) return false;
    if (((high << 1) | low) == 3 && b.bit() != 0) return false;
    const int showExisting = b.bit();
    if (showExisting < 0) return false;
    if (showExisting == 1) {
        if (b.bits(3) < 0) return false;
        *key = false;
        *predicted = true;  // shows a frame decoded before
        return true;
    }
    const int frameType = b.bit(), showFrame = b.bit(), errorRes = b.bit();
    if (frameType < 0 || showFrame < 0 || errorRes < 0) return false;
    int intraOnly = 0;
    if (frameType != 0 && showFrame == 0) intraOnly = b.bit();
    if (intraOnly < 0) return false;
    if (frameType == 0 || intraOnly == 1) {
        if (b.bits(8) != 0x49 || b.bits(8) != 0x83 || b.bits(8) != 0x42) return false;
    }
    *key = frameType == 0;
    *predicted = frameType != 0 && intraOnly == 0;
    return true;
}

// Superframe index (VP9 Bitstream and Decoding Process, Annex B), at the end of the buffer:
//   marker byte 110 S(2) F(3) | F + 1 frame sizes of S + 1 bytes, little-endian | marker byte
// Fills sizes and returns the frame count, or 0 when the buffer ends in no valid index.
int superframe_index(const uint8_t *p, int len, uint32_t (&sizes)[8]) {
    const uint8_t last = p[len - 1];
    if ((last & 0xE0) != 0xC0) return 0;
    const int bytes = ((last >> 3) & 3) + 1;
    const int frames = (last & 7) + 1;
    const int indexLen = 2 + bytes * frames;
    if (len < indexLen || p[len - indexLen] != last) return 0;
    const uint8_t *at = p + len - indexLen + 1;
    uint64_t total = 0;
    for (int i = 0; i < frames; ++i) {
        uint32_t v = 0;
        for (int k = 0; k < bytes; ++k) v |= static_cast<uint32_t>(at[k]) << (8 * k);
        at += bytes;
        sizes[i] = v;
        total += v;
    }
    return total <= static_cast<uint64_t>(len - indexLen) ? frames : -1;
}

}  // namespace

Vp9Info vp9_frame_info(const uint8_t *frame, int len) {
    Vp9Info info;
    if (frame == nullptr || len <= 0) return info;
    uint32_t sizes[8] = {};
    const int frames = superframe_index(frame, len, sizes);
    if (frames < 0) return info;
    if (frames == 0) {
        bool key = false, predicted = false;
        if (!frame_header(frame, len, &key, &predicted)) return info;
        info.kind = key ? VpxKind::kKey : VpxKind::kDelta;
        info.predicted = predicted;
        info.frames = 1;
        return info;
    }
    const uint8_t *p = frame;
    bool anyPredicted = false, firstKey = false;
    for (int i = 0; i < frames; ++i) {
        bool key = false, predicted = false;
        // A frame of size 0 holds no header.
        if (sizes[i] == 0 || !frame_header(p, static_cast<int>(sizes[i]), &key, &predicted)) return info;
        if (i == 0) firstKey = key;
        anyPredicted = anyPredicted || predicted;
        p += sizes[i];
    }
    info.kind = firstKey ? VpxKind::kKey : VpxKind::kDelta;
    // Frames after a key frame can refer to nothing before it: the picture as a whole is not
    // predicted from earlier pictures, and a receiver may start there.
    info.predicted = !firstKey && anyPredicted;
    info.frames = frames;
    return info;
}

int packetize_vp9(Sink &sink, uint32_t *seq, uint16_t *pictureId, const uint8_t *frame, int len, bool predicted,
                  uint32_t timestamp, const TV_ATOMIC_U32 *threadFlag, int payloadMax) {
    if (frame == nullptr || len <= 0) {
        TV_LOGW("VP9 frame without data[len:%d]\n", len);
        return TOVANTA_ERR_INVALID;
    }
    const uint16_t id = static_cast<uint16_t>(*pictureId & 0x7FFF);
    uint32_t next = *seq;
    auto desc = [id, predicted](uint8_t *out, bool first, bool last) {
        out[0] = static_cast<uint8_t>(kI | (predicted ? kP : 0) | (first ? kB : 0) | (last ? kE : 0));
        out[1] = static_cast<uint8_t>(kM | (id >> 8));
        out[2] = static_cast<uint8_t>(id & 0xFF);
    };
    const int rc = send_vpx_fragments(sink, &next, frame, len, timestamp, threadFlag, payloadMax, kDescLen, desc);
    if (rc != TOVANTA_OK || next == *seq) return rc;
    *seq = next;
    *pictureId = next_picture_id(id);
    return TOVANTA_OK;
}

}  // namespace tv::rtp
