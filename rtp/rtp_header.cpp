// The RTP fixed header and the one place that finishes a packet and advances a sequence number.
#include "rtp/rtp_packet.h"

#include "platform/guard.h"
#include "platform/log.h"
#include "tovanta/codes.h"

namespace tv::rtp {
namespace {

void put_be16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

int write_header(uint8_t *out, uint32_t seq, int payloadType, uint32_t timestamp, int marker) {
    const int pt = payloadType & 0x7F;
    out[0] = 0x80;  // V=2, P=0, X=0, CC=0
    out[1] = static_cast<uint8_t>(((marker & 1) << 7) | pt);
    put_be16(out + 2, seq & 0xFFFF);
    put_be32(out + 4, timestamp);
    if (pt == RTP_PT_VIDEO || pt == RTP_PT_AUDIO) {
        put_be32(out + 8, pt == RTP_PT_VIDEO ? RTP_SSRC_VIDEO : RTP_SSRC_AUDIO);
        return 12;
    }
    return 8;
}

int send_packet(Stream &s, Packet &p, bool marker) {
    // Our streams use payload types 96 and 97: the header is always the 12 bytes the head
    // leaves room for.
    write_header(p.head, s.seq, s.payloadType, s.timestamp, marker ? 1 : 0);
    p.channel = s.channel;
    const int ret = s.sink.send(p);
    s.seq++;
    return ret;
}

}  // namespace tv::rtp

extern "C" int MakeRtpHeader(uint32_t seq, uint8_t *out, int *headerLen, int payloadType,
                             uint32_t timestamp, int marker) {
    return tv::guard("MakeRtpHeader", TOVANTA_ERR_INVALID, [&] {
        if (!out) {
            TV_LOGW("MakeRtpHeader: null output\n");
            return TOVANTA_ERR_INVALID;
        }
        const int len = tv::rtp::write_header(out, seq, payloadType, timestamp, marker);
        if (headerLen) *headerLen = len;
        return TOVANTA_OK;
    });
}
