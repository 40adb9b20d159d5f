// The fragment loop the VP8 and VP9 packetizers share: a frame cut into packets of at most
// payloadMax bytes, each one the payload descriptor the codec writes and a chunk of the frame.
#pragma once

#include <algorithm>
#include <cstring>

#include "platform/log.h"
#include "rtp/rtp_packet.h"
#include "tovanta/codes.h"

namespace tv::rtp {

// Default room when no payload size is set: the same packet size as the H.26x path.
constexpr int kVpxDefaultPayload = RTP_FRAGMENT_SIZE;

// writeDesc(uint8_t *out, bool first, bool last) writes the descriptor (descLen bytes).
// Returns 0 with *seq stored, 0 without when *threadFlag turned to THREAD_STOP before a
// packet, or -1000 (counter not stored). Other send results are logged and sending goes on.
template <typename WriteDesc>
int send_vpx_fragments(Sink &sink, uint32_t *seq, const uint8_t *frame, int len, uint32_t timestamp,
                       const TV_ATOMIC_U32 *threadFlag, int payloadMax, int descLen, WriteDesc writeDesc) {
    const int payload = payloadMax > 0 ? payloadMax : kVpxDefaultPayload;
    const int room = std::max(1, payload - descLen);
    Stream s{sink, *seq, timestamp, RTP_PT_VIDEO, kVideoChannel};
    int at = 0;
    while (at < len) {
        if (threadFlag && threadFlag->load(std::memory_order_acquire) == THREAD_STOP) return TOVANTA_OK;
        const int chunk = std::min(room, len - at);
        const bool last = at + chunk == len;
        Packet p;
        writeDesc(p.head + kHeaderLen, at == 0, last);
        p.headLen = kHeaderLen + descLen;
        p.body = frame + at;
        p.bodyLen = chunk;
        const int ret = send_packet(s, p, last);
        if (ret == TOVANTA_ERR_CONNECTION) return TOVANTA_ERR_CONNECTION;
        if (ret != TOVANTA_OK) TV_LOGW("send error[ret:%d]\n", ret);
        at += chunk;
    }
    *seq = s.seq;
    return TOVANTA_OK;
}

}  // namespace tv::rtp
