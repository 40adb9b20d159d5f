// VP8 packetizer (RFC 7741). The frame is cut into chunks in order; every packet begins with
// a payload descriptor (section 4.2) with the extension byte and a 15-bit picture ID:
//
//        0 1 2 3 4 5 6 7
//       +-+-+-+-+-+-+-+-+
//       |X|R|N|S|R| PID |   X=1; N=0; S=1 on the frame's first packet only; PID=0
//       +-+-+-+-+-+-+-+-+
//       |I|L|T|K| RSV   |   I=1: a picture ID follows; no TL0PICIDX, TID or KEYIDX
//       +-+-+-+-+-+-+-+-+
//       |M| PictureID   |   M=1: 15 bits, the high 7 here
//       +-+-+-+-+-+-+-+-+
//       |   PictureID   |   the low 8
//       +-+-+-+-+-+-+-+-+
//
// The picture ID grows by one per frame (modulo 2^15) and is the same in all packets of a
// frame; the RTP marker is set on the frame's last packet (section 4.1).
#include "rtp/vp8.h"

#include "platform/log.h"
#include "rtp/vpx_fragment.h"
#include "tovanta/codes.h"

namespace tv::rtp {
namespace {

constexpr int kDescLen = 4;
constexpr uint8_t kX = 0x80;
constexpr uint8_t kS = 0x10;
constexpr uint8_t kI = 0x80;
constexpr uint8_t kM = 0x80;
constexpr int kTagLen = 3;
constexpr int kKeyHeaderLen = 10;  // frame tag, start code, 16-bit width and height
static_assert(kDescLen <= kMaxPayloadHead, "the descriptor fits the packet head");

}  // namespace

VpxKind vp8_frame_kind(const uint8_t *frame, int len) {
    if (frame == nullptr || len < kTagLen) return VpxKind::kBad;
    const int version = (frame[0] >> 1) & 7;
    if (version > 3) return VpxKind::kBad;
    if ((frame[0] & 1) != 0) return VpxKind::kDelta;
    if (len < kKeyHeaderLen || frame[3] != 0x9D || frame[4] != 0x01 || frame[5] != 0x2A) return VpxKind::kBad;
    return VpxKind::kKey;
}

int packetize_vp8(Sink &sink, uint32_t *seq, uint16_t *pictureId, const uint8_t *frame, int len,
                  uint32_t timestamp, const TV_ATOMIC_U32 *threadFlag, int payloadMax) {
    if (frame == nullptr || len <= 0) {
        TV_LOGW("VP8 frame without data[len:%d]\n", len);
        return TOVANTA_ERR_INVALID;
    }
    const uint16_t id = static_cast<uint16_t>(*pictureId & 0x7FFF);
    uint32_t next = *seq;
    auto desc = [id](uint8_t *out, bool first, bool) {
        out[0] = static_cast<uint8_t>(kX | (first ? kS : 0));
        out[1] = kI;
        out[2] = static_cast<uint8_t>(kM | (id >> 8));
        out[3] = static_cast<uint8_t>(id & 0xFF);
    };
    const int rc = send_vpx_fragments(sink, &next, frame, len, timestamp, threadFlag, payloadMax, kDescLen, desc);
    if (rc != TOVANTA_OK || next == *seq) return rc;
    *seq = next;
    *pictureId = next_picture_id(id);
    return TOVANTA_OK;
}

}  // namespace tv::rtp
