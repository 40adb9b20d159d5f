// H.264 (RFC 6184) and H.265 (RFC 7798) packetizer: one code path, the header sizes as
// parameters.
//
// Each NAL unit of the frame goes out on its own. One that fits in RTP_FRAGMENT_SIZE bytes of
// payload is a single NAL unit packet (RFC 6184 section 5.6, RFC 7798 section 4.4.1): the NAL
// unit itself, header included. A larger one is cut into fragmentation units whose chunks
// hold RTP_FRAGMENT_SIZE NAL bytes each (the first one counting the NAL header it replaces)
// and whatever is left in the last.
//
// H.264 FU-A (RFC 6184 section 5.8), 2 bytes before the chunk:
//
//   FU indicator      FU header
//   +-+-+-+-+-+-+-+-+ +-+-+-+-+-+-+-+-+
//   |F|NRI|  Type   | |S|E|R|  Type   |
//   +-+-+-+-+-+-+-+-+ +-+-+-+-+-+-+-+-+
//    F, NRI of the     S first, E last,
//    NAL; Type 28      Type of the NAL
//
// H.265 FU (RFC 7798 section 4.4.3), 3 bytes before the chunk:
//
//   payload header                      FU header
//   +---------------+---------------+  +-+-+-+-+-+-+-+-+
//   |0|1|2|3|4|5|6|7|0|1|2|3|4|5|6|7|  |S|E|  FuType   |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+  +-+-+-+-+-+-+-+-+
//   |F|   Type    |  LayerId  | TID |   S first, E last,
//   +-------------+-----------------+   FuType of the NAL
//    Type 49; F, LayerId, TID of the NAL
//
// The RTP marker is set on the last packet of the frame only (end of the access unit).
#include <algorithm>
#include <cstring>

#include "platform/guard.h"
#include "platform/log.h"
#include "rtp/annexb.h"
#include "rtp/rtp_packet.h"
#include "tovanta/codes.h"

namespace tv::rtp {
namespace {

static_assert(kPayloadOffset + 3 + RTP_FRAGMENT_SIZE <= RTP_PACKET_BUFFER_SIZE,
              "a fragment fits the packet buffer");
static_assert(3 <= kMaxPayloadHead, "an FU header fits the packet head");

constexpr int kFuA = 28;
constexpr int kFuH265 = 49;
constexpr uint8_t kStart = 0x80;
constexpr uint8_t kEnd = 0x40;
constexpr int kMinNal = 3;  // shorter NAL units are not sent

enum class Outcome { kGoOn, kStopped, kBroken };

struct Codec {
    int nalHeaderLen;  // 1 for H.264, 2 for H.265
    int fuLen;         // bytes before the chunk in a fragmentation unit
};
constexpr Codec kH264{1, 2};
constexpr Codec kH265{2, 3};

class VideoPacketizer {
public:
    VideoPacketizer(Stream &s, bool h265, const TV_ATOMIC_U32 *threadFlag, int payloadMax)
        : s_(s), h265_(h265), codec_(h265 ? kH265 : kH264), threadFlag_(threadFlag) {
        if (payloadMax > 0) {
            single_ = payloadMax;
            firstRoom_ = payloadMax - codec_.fuLen;
            room_ = payloadMax - codec_.fuLen;
        } else {
            firstRoom_ = RTP_FRAGMENT_SIZE - codec_.nalHeaderLen;
        }
    }

    Outcome nal_unit(const NalUnit &nal, bool lastOfFrame) {
        if (nal.len <= single_) {
            Packet p;
            p.body = nal.data;
            p.bodyLen = nal.len;
            return send(p, lastOfFrame);
        }
        return fragments(nal, lastOfFrame);
    }

private:
    Outcome fragments(const NalUnit &nal, bool lastOfFrame) {
        uint8_t fu[3];
        uint8_t type;
        if (h265_) {
            fu[0] = static_cast<uint8_t>((nal.data[0] & 0x81) | (kFuH265 << 1));
            fu[1] = nal.data[1];
            type = (nal.data[0] >> 1) & 0x3F;
        } else {
            fu[0] = static_cast<uint8_t>((nal.data[0] & 0xE0) | kFuA);
            type = nal.data[0] & 0x1F;
        }
        uint8_t *fuHeader = fu + codec_.fuLen - 1;
        const uint8_t *p = nal.data + codec_.nalHeaderLen;
        int left = nal.len - codec_.nalHeaderLen;
        // By default the first chunk's share of RTP_FRAGMENT_SIZE includes the NAL header it
        // drops; with a payload limit every chunk is the limit less the FU header. Either way a
        // NAL unit too long for one packet leaves bytes for a second one.
        int room = firstRoom_;
        uint8_t start = kStart;
        while (left > 0) {
            if (threadFlag_ && threadFlag_->load(std::memory_order_acquire) == THREAD_STOP)
                return Outcome::kStopped;
            const int chunk = std::min(room, left);
            const bool end = chunk == left;
            *fuHeader = static_cast<uint8_t>(start | (end ? kEnd : 0) | type);
            Packet pkt;
            std::memcpy(pkt.head + kHeaderLen, fu, static_cast<size_t>(codec_.fuLen));
            pkt.headLen = kHeaderLen + codec_.fuLen;
            pkt.body = p;
            pkt.bodyLen = chunk;
            const Outcome o = send(pkt, end && lastOfFrame);
            if (o != Outcome::kGoOn) return o;
            p += chunk;
            left -= chunk;
            room = room_;
            start = 0;
        }
        return Outcome::kGoOn;
    }

    int single_ = RTP_FRAGMENT_SIZE;  // longest NAL unit sent whole
    int firstRoom_;                   // NAL bytes in the first fragment
    int room_ = RTP_FRAGMENT_SIZE;    // and in each later one

    Outcome send(Packet &p, bool marker) {
        const int ret = send_packet(s_, p, marker);
        if (ret == TOVANTA_ERR_CONNECTION) return Outcome::kBroken;
        if (ret != TOVANTA_OK) TV_LOGW("send error[ret:%d]\n", ret);
        return Outcome::kGoOn;
    }

    Stream &s_;
    const bool h265_;
    const Codec codec_;
    const TV_ATOMIC_U32 *threadFlag_;
};

// The next NAL unit that is long enough to be sent.
bool next_sendable(const uint8_t *frame, int len, int *pos, NalUnit *out) {
    while (next_nal(frame, len, pos, out))
        if (out->len >= kMinNal) return true;
    return false;
}

}  // namespace

bool next_nal(const uint8_t *frame, int len, int *pos, NalUnit *out) {
    auto find_start = [frame, len](int from) -> int {
        const size_t at = annexb_find_start(frame, static_cast<size_t>(len), static_cast<size_t>(from));
        return at == static_cast<size_t>(len) ? -1 : static_cast<int>(at);
    };
    if (*pos < 0 || *pos >= len) return false;
    const int sc = find_start(*pos);
    if (sc < 0) {
        *pos = len;
        return false;
    }
    const int begin = sc + 3;
    const int next = find_start(begin);
    const int stop = next < 0 ? len : next;
    int end = stop;
    // A NAL unit never ends in a zero byte: these are trailing_zero_8bits or the first byte of
    // a 4-byte start code.
    while (end > begin && frame[end - 1] == 0) --end;
    out->data = frame + begin;
    out->len = end - begin;
    *pos = stop;
    return true;
}

int packetize_video(Sink &sink, uint32_t *seq, const uint8_t *frame, int len, uint32_t timestamp,
                    bool h265, const TV_ATOMIC_U32 *threadFlag) {
    return packetize_video(sink, seq, frame, len, timestamp, h265, threadFlag, 0);
}

int packetize_video(Sink &sink, uint32_t *seq, const uint8_t *frame, int len, uint32_t timestamp,
                    bool h265, const TV_ATOMIC_U32 *threadFlag, int payloadMax) {
    Stream s{sink, *seq, timestamp, RTP_PT_VIDEO, kVideoChannel};
    VideoPacketizer pk(s, h265, threadFlag, payloadMax < 0 ? 0 : payloadMax);
    int pos = 0;
    NalUnit cur;
    if (!next_nal(frame, len, &pos, &cur)) {
        if (len == 0) return TOVANTA_OK;
        TV_LOGW("video frame without start code[len:%d]\n", len);
        return TOVANTA_ERR_INVALID;
    }
    bool have = cur.len >= kMinNal || next_sendable(frame, len, &pos, &cur);
    while (have) {
        NalUnit nxt;
        have = next_sendable(frame, len, &pos, &nxt);
        const Outcome o = pk.nal_unit(cur, !have);
        if (o == Outcome::kStopped) return TOVANTA_OK;
        if (o == Outcome::kBroken) return TOVANTA_ERR_CONNECTION;
        cur = nxt;
    }
    *seq = s.seq;
    return TOVANTA_OK;
}

FrameParamSets find_param_sets(const uint8_t *frame, int len, bool h265) {
    FrameParamSets f;
    int pos = 0;
    NalUnit n;
    while (next_nal(frame, len, &pos, &n)) {
        if (n.len < kMinNal) continue;
        const int type = h265 ? (n.data[0] >> 1) & 0x3F : n.data[0] & 0x1F;
        if (h265) {
            if (type == 32) f.vps = n;
            if (type == 33) f.sps = n;
            if (type == 34) f.pps = n;
            if (type >= 16 && type <= 21) f.key = true;  // BLA, IDR, CRA
        } else {
            if (type == 7) f.sps = n;
            if (type == 8) f.pps = n;
            if (type == 5) f.key = true;
        }
    }
    return f;
}

int send_param_sets(Sink &sink, uint32_t *seq, uint32_t timestamp, bool h265, const RTSP_CTX_T &ctx,
                    const FrameParamSets &have) {
    struct Set {
        const uint8_t *data;
        int32_t len;
        bool present;
    } sets[] = {{ctx.vps, h265 ? ctx.vpsLen : 0, have.vps.len > 0},
                {ctx.sps, ctx.spsLen, have.sps.len > 0},
                {ctx.pps, ctx.ppsLen, have.pps.len > 0}};
    Stream s{sink, *seq, timestamp, RTP_PT_VIDEO, kVideoChannel};
    for (const Set &set : sets) {
        if (set.present || set.len < kMinNal || set.len > static_cast<int32_t>(sizeof ctx.sps)) continue;
        Packet p;
        p.body = set.data;
        p.bodyLen = set.len;
        const int ret = send_packet(s, p, false);
        if (ret == TOVANTA_ERR_CONNECTION) return TOVANTA_ERR_CONNECTION;
        if (ret != TOVANTA_OK) TV_LOGW("send error[ret:%d]\n", ret);
    }
    *seq = s.seq;
    return TOVANTA_OK;
}

}  // namespace tv::rtp
