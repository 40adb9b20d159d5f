// Audio packetizer. A frame that fits one packet goes as one packet. AAC goes as AAC-hbr
// (RFC 3640) with one AU header; every other codec (G.711 A-law/µ-law, G.726, one Opus packet
// as RFC 7587 has it, ...) as plain payload. Longer frames:
//
// - AAC: the access unit is fragmented (RFC 3640 section 3.2.3). Every fragment carries the
//   AU header section with the size of the whole AU, all share the frame's timestamp, and
//   only the last has the marker. An AU is at most 8191 bytes (13-bit AU-size).
// - G.711 and G.726: the frame is cut between samples, each packet a run of whole samples
//   with its own timestamp, the frame's advanced by the samples before it, and the marker as
//   every audio packet has it.
// - L16 (RFC 3551 section 4.5.11): cut between sample frames (one 16-bit sample of every
//   channel), as G.711 is; over UDP a packet holds at most kL16UdpPayload bytes so its
//   datagram fits a 1500-byte path. The caller hands in big-endian samples; a frame that is no
//   whole number of sample frames is refused.
// - Opus (RFC 7587 forbids splitting an Opus packet) and codecs of unknown layout: refused.
//
// AAC payload (RFC 3640 sections 3.2.1 and 3.3.6):
//
//   +-------------------+----------------------+-------------+------------------+
//   | AU-headers-length | AU-header            | ADTS header | frame as given   |
//   | 16 bits = 0x0010  | AU-size 13 | index 3 | 7 bytes, if |                  |
//   |                   |            |   = 0   | not present |                  |
//   +-------------------+----------------------+-------------+------------------+
//
// AU-size counts the ADTS header, whether the frame brought its own or one is made up.
// With raw access units (rawAu) the payload is what RFC 3640 receivers expect:
//
//   +-------------------+----------------------+--------------------------------+
//   | AU-headers-length | AU-header            | raw access unit: the frame     |
//   | 16 bits = 0x0010  | AU-size 13 | index 3 | without its ADTS header, if it |
//   |                   | = raw size |   = 0   | had one; none is made up       |
//   +-------------------+----------------------+--------------------------------+
//
// ADTS header (ISO/IEC 14496-3, adts_fixed_header and adts_variable_header), 56 bits, as made
// up for a raw frame:
//
//   syncword         12  0xFFF
//   ID                1  0 (MPEG-4)
//   layer             2  0
//   protection_absent 1  1 (no CRC; 0 on input: a 16-bit CRC follows, 9 bytes in all)
//   profile           2  1 (object type 2, AAC LC, minus one), as the SDP's config says
//   sf_index          4  from the sample rate
//   private_bit       1  0
//   channel_config    3  low 3 bits of `channels`
//   original/copy, home, copyright_id_bit, copyright_id_start  1+1+1+1  0
//   frame_length     13  frame + 7 header bytes
//   buffer_fullness  11  0x7FF (variable rate)
//   raw_data_blocks   2  0 (one block)
//
// Several whole AUs in one packet (TOVANTA_OPT_AAC_PER_PACKET), each in the form above, with
// the timestamp of the first (RFC 3640 section 3.2.1; consecutive AUs, AU-index-delta 0):
//
//   | AU-headers-length = 16 * n | AU-size 1 | 0 | ... | AU-size n | 0 | AU 1 | ... | AU n |
//
// A fragmented AU: the AU header section in every packet, the ADTS header (if made up) in
// the first, the AU's bytes cut after it:
//
//   | 00 10 | AU-size = whole AU | ADTS | bytes 0..a  |  marker 0
//   | 00 10 | AU-size = whole AU | bytes a+1..b       |  marker 0
//   | 00 10 | AU-size = whole AU | bytes b+1..end     |  marker 1
#include <climits>
#include <cstring>

#include "platform/guard.h"
#include "platform/log.h"
#include "rtp/aac.h"
#include "rtp/rtp_packet.h"
#include "tovanta/codes.h"

namespace tv::rtp {
namespace {

constexpr int kAuSection = 4;  // AU-headers-length + one AU header
constexpr int kAdtsLen = 7;
constexpr int kMaxAuSize = (1 << 13) - 1;  // 13-bit AU-size, and the ADTS frame_length
constexpr int kL16UdpPayload = 1472 - kHeaderLen;  // the UDP payload of a 1500-byte path

// The smallest run of whole samples of a codec whose frames may be cut between samples:
// G.711 one byte per channel; G.726 eight code words of 2 to 5 bits, so 2 to 5 bytes (RFC
// 3551 section 4.5.4), by the rate the session description announces. False for any other.
bool sample_run(const RTSP_CTX_T &ctx, int *bytes, uint32_t *samples) {
    if (ctx.audioCodec == AUDIO_CODEC_G711A || ctx.audioCodec == AUDIO_CODEC_G711U) {
        const bool interleaved = ctx.channels > 1 && ctx.channels <= static_cast<uint32_t>(kMaxPayload);
        *bytes = interleaved ? static_cast<int>(ctx.channels) : 1;
        *samples = 1;
        return true;
    }
    if (ctx.audioCodec == AUDIO_CODEC_L16) {
        if (ctx.channels < 1 || ctx.channels > 2) return false;
        *bytes = 2 * static_cast<int>(ctx.channels);
        *samples = 1;
        return true;
    }
    if (ctx.audioCodec == AUDIO_CODEC_G726) {
        const uint32_t kbps = ctx.bitsPerSample == 0 ? 16 : ctx.bitsPerSample;
        if (kbps != 16 && kbps != 24 && kbps != 32 && kbps != 40) return false;
        *bytes = static_cast<int>(kbps / 8);  // bits per code word; eight of them
        *samples = 8;
        return true;
    }
    return false;
}

bool has_adts(const uint8_t *frame, int len) {
    return len >= 2 && frame[0] == 0xFF && (frame[1] & 0xF0) == 0xF0;
}

// Length of the ADTS header in front of the frame's one raw access unit, or -1 (logged) when
// the header does not describe exactly this frame.
int adts_header_len(const uint8_t *frame, int len) {
    const int hlen = (frame[1] & 1) ? kAdtsLen : kAdtsLen + 2;
    if (len < hlen) {
        TV_LOGW("AAC frame refused: %d bytes, shorter than its ADTS header\n", len);
        return -1;
    }
    const int declared = ((frame[3] & 3) << 11) | (frame[4] << 3) | (frame[5] >> 5);
    if (declared != len) {
        TV_LOGW("AAC frame refused: ADTS length %d, frame %d bytes\n", declared, len);
        return -1;
    }
    if ((frame[6] & 3) != 0) {
        TV_LOGW("AAC frame refused: ADTS frame of %d raw data blocks\n", (frame[6] & 3) + 1);
        return -1;
    }
    return hlen;
}

void write_adts(uint8_t *h, int frameLen, int32_t samplerate, uint32_t channels) {
    const uint32_t f = static_cast<uint32_t>(frameLen);
    const uint32_t ch = channels & 7;
    h[0] = 0xFF;
    h[1] = 0xF1;
    h[2] = static_cast<uint8_t>(0x40 | (aac_rate_index(samplerate) << 2) | ((ch >> 2) & 1));
    h[3] = static_cast<uint8_t>(((ch & 3) << 6) | ((f >> 11) & 3));
    h[4] = static_cast<uint8_t>(f >> 3);
    h[5] = static_cast<uint8_t>(((f & 7) << 5) | 0x1F);
    h[6] = 0xFC;
}

}  // namespace

uint32_t audio_clock_rate(const RTSP_CTX_T &ctx) {
    constexpr uint32_t kOpusClock = 48000;
    if (ctx.audioCodec == AUDIO_CODEC_OPUS) return kOpusClock;
    return ctx.samplerate > 0 ? static_cast<uint32_t>(ctx.samplerate) : 0;
}

int audio_frame_max(const RTSP_CTX_T &ctx, bool rawAu, const uint8_t *frame, int len) {
    int runBytes = 0;
    uint32_t runSamples = 0;
    if (sample_run(ctx, &runBytes, &runSamples)) return INT_MAX;
    if (ctx.audioCodec != AUDIO_CODEC_AAC) return kMaxPayload;
    // With raw access units an ADTS header is taken off; in the default form one is made up
    // for a frame without, and counts in the AU.
    if (rawAu || has_adts(frame, len)) return kMaxAuSize;
    return kMaxAuSize - kAdtsLen;
}

bool audio_frame_whole(const RTSP_CTX_T &ctx, int len) {
    if (ctx.audioCodec != AUDIO_CODEC_L16) return true;
    int runBytes = 0;
    uint32_t runSamples = 0;
    return sample_run(ctx, &runBytes, &runSamples) && len % runBytes == 0;
}

namespace {

int packetize_aac(Sink &sink, uint32_t *seq, const RTSP_CTX_T &ctx, bool rawAu, const uint8_t *frame, int len) {
    const bool addAdts = !rawAu && !has_adts(frame, len);
    const uint32_t auSize = static_cast<uint32_t>(len + (addAdts ? kAdtsLen : 0));
    static_assert(kAuSection + kAdtsLen <= kMaxPayloadHead, "the AAC heads fit the packet head");
    Stream s{sink, *seq, ctx.audioTimestamp, RTP_PT_AUDIO, kAudioChannel};
    int pos = 0;
    do {
        Packet pkt;
        uint8_t *p = pkt.head + kHeaderLen;
        p[0] = 0x00;
        p[1] = 0x10;  // 16 bits of AU headers
        p[2] = static_cast<uint8_t>(auSize >> 5);
        p[3] = static_cast<uint8_t>(auSize << 3);  // AU-index 0
        int head = kAuSection;
        if (addAdts && pos == 0) {
            write_adts(p + kAuSection, static_cast<int>(auSize), ctx.samplerate, ctx.channels);
            head += kAdtsLen;
        }
        const int n = len - pos < kMaxPayload - head ? len - pos : kMaxPayload - head;
        pkt.headLen = kHeaderLen + head;
        pkt.body = n > 0 ? frame + pos : nullptr;
        pkt.bodyLen = n;
        pos += n;
        if (send_packet(s, pkt, pos == len) == TOVANTA_ERR_CONNECTION) return TOVANTA_ERR_CONNECTION;
    } while (pos < len);
    *seq = s.seq;
    return TOVANTA_OK;
}

// Plain payload, cut every `per` bytes; `per` is a whole number of sample runs.
int packetize_plain(Sink &sink, uint32_t *seq, const RTSP_CTX_T &ctx, const uint8_t *frame, int len, int runBytes,
                    uint32_t runSamples) {
    const int room = ctx.audioCodec == AUDIO_CODEC_L16 && ctx.transport == TRANSPORT_UDP ? kL16UdpPayload : kMaxPayload;
    const int per = room / runBytes * runBytes;
    Stream s{sink, *seq, ctx.audioTimestamp, RTP_PT_AUDIO, kAudioChannel};
    int pos = 0;
    do {
        Packet pkt;
        const int n = len - pos < per ? len - pos : per;
        pkt.body = n > 0 ? frame + pos : nullptr;
        pkt.bodyLen = n;
        s.timestamp = ctx.audioTimestamp + static_cast<uint32_t>(pos / runBytes) * runSamples;
        pos += n;
        if (send_packet(s, pkt, true) == TOVANTA_ERR_CONNECTION) return TOVANTA_ERR_CONNECTION;
    } while (pos < len);
    *seq = s.seq;
    return TOVANTA_OK;
}

// The access unit a frame gives under ctx's ADTS rule: *skip bytes of its own ADTS header are
// left out (raw access units), *addAdts when one is made up. False (logged) for a frame that
// cannot be sent.
bool aac_unit(bool rawAu, const AacFrame &f, int *skip, bool *addAdts, int *auSize) {
    *skip = 0;
    *addAdts = false;
    if (f.data == nullptr || f.len <= 0) return false;
    if (rawAu && has_adts(f.data, f.len)) {
        *skip = adts_header_len(f.data, f.len);
        if (*skip < 0) return false;
    }
    *addAdts = !rawAu && !has_adts(f.data, f.len);
    *auSize = f.len - *skip + (*addAdts ? kAdtsLen : 0);
    return *auSize > 0 && *auSize <= kMaxAuSize;
}

}  // namespace

int aac_units_fitting(bool rawAu, const AacFrame *frames, int count) {
    int bytes = 2;  // AU-headers-length
    int n = 0;
    for (; n < count && n < kMaxAacPerPacket; ++n) {
        int skip = 0, au = 0;
        bool add = false;
        if (!aac_unit(rawAu, frames[n], &skip, &add, &au)) break;
        if (bytes + 2 + au > kMaxPayload) break;
        bytes += 2 + au;
    }
    return n;
}

int packetize_aac_units(Sink &sink, uint32_t *seq, const RTSP_CTX_T &ctx, bool rawAu, const AacFrame *frames, int count,
                        uint8_t *scratch, int scratchSize) {
    if (count <= 0 || count > kMaxAacPerPacket || scratch == nullptr ||
        aac_units_fitting(rawAu, frames, count) != count)
        return TOVANTA_ERR_INVALID;
    const int headers = 2 + 2 * count;
    if (scratchSize < kMaxPayload) return TOVANTA_ERR_INVALID;
    scratch[0] = static_cast<uint8_t>((16 * count) >> 8);
    scratch[1] = static_cast<uint8_t>(16 * count);
    int at = headers;
    for (int i = 0; i < count; ++i) {
        int skip = 0, au = 0;
        bool add = false;
        aac_unit(rawAu, frames[i], &skip, &add, &au);
        // AU-size 13 bits, then AU-index (the first) or AU-index-delta: 0, the units follow on.
        scratch[2 + 2 * i] = static_cast<uint8_t>(au >> 5);
        scratch[3 + 2 * i] = static_cast<uint8_t>(au << 3);
        if (add) {
            write_adts(scratch + at, au, ctx.samplerate, ctx.channels);
            at += kAdtsLen;
        }
        memcpy(scratch + at, frames[i].data + skip, static_cast<size_t>(frames[i].len - skip));
        at += frames[i].len - skip;
    }
    Stream st{sink, *seq, ctx.audioTimestamp, RTP_PT_AUDIO, kAudioChannel};
    Packet pkt;
    pkt.body = scratch;
    pkt.bodyLen = at;
    if (send_packet(st, pkt, true) == TOVANTA_ERR_CONNECTION) return TOVANTA_ERR_CONNECTION;
    *seq = st.seq;
    return TOVANTA_OK;
}

int packetize_audio(Sink &sink, uint32_t *seq, const RTSP_CTX_T &ctx, bool rawAu, const uint8_t *frame, int len) {
    const bool aac = ctx.audioCodec == AUDIO_CODEC_AAC;
    if (aac && rawAu && has_adts(frame, len)) {
        const int hlen = adts_header_len(frame, len);
        if (hlen < 0) return TOVANTA_ERR_INVALID;
        frame += hlen;
        len -= hlen;
    }
    const int max = audio_frame_max(ctx, rawAu, frame, len);
    if (len > max) {
        TV_LOGW("audio frame too long[len:%d max:%d]\n", len, max);
        return TOVANTA_ERR_INVALID;
    }
    if (aac) return packetize_aac(sink, seq, ctx, rawAu, frame, len);
    int runBytes = 1;
    uint32_t runSamples = 1;
    sample_run(ctx, &runBytes, &runSamples);  // others fit one packet, checked above
    if (!audio_frame_whole(ctx, len)) {
        TV_LOGW("L16 frame refused: %d bytes, no whole number of sample frames of %u channels\n", len, ctx.channels);
        return TOVANTA_ERR_INVALID;
    }
    return packetize_plain(sink, seq, ctx, frame, len, runBytes, runSamples);
}

}  // namespace tv::rtp
