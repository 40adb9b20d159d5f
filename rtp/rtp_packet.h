// Packet building shared by the RTP packetizers. Packetizers fill a Packet and hand it to a
// Sink; only send_packet() writes an RTP header and advances a sequence number. Which socket a
// packet goes to, and the interleaved framing, are the connection's business (session/).
#pragma once

#include <cstdint>

#include "tovanta/rtp.h"
#include "tovanta/atomic.h"
#include "tovanta/records.h"

namespace tv::rtp {

// A packet as the packetizers build it: the head (RTP header and the payload's own header, such
// as an FU header or an AU header) and the body, a slice of the caller's frame, so the frame's
// bytes are never copied on their way to the socket. On the TCP connection the packet follows
// an interleaved prefix (RFC 2326 section 10.12):
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  '$' = 0x24   |    channel    |   length of the RTP packet    |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// RTP fixed header (RFC 3550 section 5.1), no CSRCs, no extension:
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|X|  CC   |M|     PT      |       sequence number         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                           timestamp                           |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                             SSRC                              |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
constexpr int kPrefixLen = RTP_INTERLEAVED_PREFIX;
constexpr int kHeaderLen = 12;
constexpr int kPayloadOffset = kPrefixLen + kHeaderLen;
constexpr int kMaxPayload = RTP_PACKET_BUFFER_SIZE - kPayloadOffset;
constexpr int kMaxPayloadHead = 11;  // AU header section and a made-up ADTS header
constexpr int kMaxHead = kHeaderLen + kMaxPayloadHead;

constexpr uint8_t kVideoChannel = 0;
constexpr uint8_t kAudioChannel = 2;

struct Packet {
    uint8_t channel = 0;  // interleaved channel of the stream
    int headLen = kHeaderLen;
    uint8_t head[kMaxHead] = {};
    const uint8_t *body = nullptr;
    int bodyLen = 0;
    int rtp_len() const { return headLen + bodyLen; }
};

// Receives finished packets. The body a packet points to stays valid until the frame the
// packet belongs to has been sent.
class Sink {
public:
    virtual ~Sink() = default;
    // 0, or what the connection's send would return: -1/-2/-3, or -1000.
    virtual int send(const Packet &packet) = 0;
};

// One RTP stream while a frame is being packetized.
struct Stream {
    Sink &sink;
    uint32_t seq;        // the caller's counter; its low 16 bits go on the wire
    uint32_t timestamp;
    int payloadType;
    uint8_t channel;     // interleaved channel
};

// Writes the RTP header (bytes 0-7, and the SSRC for payload types 96/97) and returns its
// length, 12 or 8.
int write_header(uint8_t *out, uint32_t seq, int payloadType, uint32_t timestamp, int marker);

// `p` holds the payload head after the RTP header (p.headLen counts both) and the body.
// Fills in the RTP header and the channel, hands the packet to the sink, advances s.seq by one
// whatever the result, and returns the sink's result.
int send_packet(Stream &s, Packet &p, bool marker);

// What a sink handed on successfully: packets and their payload octets (RTP header and
// interleaved prefix not counted), for the sender reports.
struct SendCount {
    uint32_t packets = 0;
    uint32_t octets = 0;
};

// One NAL unit of an Annex B byte stream: header included, start code and trailing zero
// bytes excluded.
struct NalUnit {
    const uint8_t *data;
    int len;
};

// Finds the NAL unit behind the first 3- or 4-byte start code at or after *pos and moves *pos
// to the start code that ends it (or to len). Bytes before the first start code belong to no
// NAL unit. Returns false when no start code is left.
bool next_nal(const uint8_t *frame, int len, int *pos, NalUnit *out);

// Parameter sets found in a frame (len 0: absent), and whether the frame holds a key picture
// (H.264 IDR, H.265 IRAP).
struct FrameParamSets {
    NalUnit vps{nullptr, 0}, sps{nullptr, 0}, pps{nullptr, 0};
    bool key = false;
};
FrameParamSets find_param_sets(const uint8_t *frame, int len, bool h265);

// Sends the parameter sets of `ctx` that a key frame lacks (by `have`) as single NAL unit
// packets, VPS (H.265 only), SPS, PPS in that order, with the frame's timestamp and no marker.
// 0, or -1000 when a send found the connection unusable (counter not stored).
int send_param_sets(Sink &sink, uint32_t *seq, uint32_t timestamp, bool h265, const RTSP_CTX_T &ctx,
                    const FrameParamSets &have);

// Packetizes one video frame (Annex B, one or more NAL units) into `sink`, with the rules of
// RTSP_SEND_RTP_VIDEO_PACKET: returns 0 (counter stored), 0 when *threadFlag turned to
// THREAD_STOP before a fragment (counter not stored), -1000 (counter not stored), or -1 for a
// non-empty frame without any start code (logged, nothing sent).
int packetize_video(Sink &sink, uint32_t *seq, const uint8_t *frame, int len, uint32_t timestamp,
                    bool h265, const TV_ATOMIC_U32 *threadFlag);
// The same with payloadMax bytes of RTP payload at most (FU header included, at least 200); 0
// is the form above: NAL units of up to RTP_FRAGMENT_SIZE bytes whole, fragments of as many.
int packetize_video(Sink &sink, uint32_t *seq, const uint8_t *frame, int len, uint32_t timestamp,
                    bool h265, const TV_ATOMIC_U32 *threadFlag, int payloadMax);

// The audio stream's RTP clock rate: 48000 for Opus (RFC 7587 section 4.1), else the sample
// rate; 0 when there is none.
uint32_t audio_clock_rate(const RTSP_CTX_T &ctx);

// The longest audio frame packetize_audio() takes for the context's codec: one packet's
// payload for Opus and codecs of unknown layout, 8191 bytes of access unit for AAC (less a
// made-up ADTS header), INT_MAX for G.711, G.726 and L16, which are cut between samples.
int audio_frame_max(const RTSP_CTX_T &ctx, bool rawAu, const uint8_t *frame, int len);

// False for an L16 frame that is no whole number of sample frames (2 bytes a channel), or of a
// channel count other than 1 or 2; true for every other codec.
bool audio_frame_whole(const RTSP_CTX_T &ctx, int len);

// Packetizes one audio frame, with the rules of RTSP_SEND_RTP_AUDIO_PACKET: one packet when
// it fits, else AAC fragments or runs of whole G.711/G.726 samples (rtp/audio.cpp). 0 (counter
// advanced by one per packet), -1000 (counter not stored), or -1 for a frame longer than
// audio_frame_max(), or with rawAu (raw access units) an ADTS header that does not describe the frame
// (logged, nothing sent, counter unchanged).
int packetize_audio(Sink &sink, uint32_t *seq, const RTSP_CTX_T &ctx, bool rawAu, const uint8_t *frame, int len);

// Several AAC frames in one packet: each frame as packetize_audio takes it.
constexpr int kMaxAacPerPacket = 8;
struct AacFrame {
    const uint8_t *data;
    int len;
};
// How many of frames[0..count), from the first, fit one packet as whole access units (at most
// kMaxAacPerPacket): 0 when the first does not.
int aac_units_fitting(bool rawAu, const AacFrame *frames, int count);
// One packet of `count` whole AAC access units, built in scratch (at least kMaxPayload bytes,
// the packet's body; it must last until the packet is sent), with ctx.audioTimestamp and the
// marker. 0 (counter advanced by one), -1000, or -1 when the frames do not fit one packet.
int packetize_aac_units(Sink &sink, uint32_t *seq, const RTSP_CTX_T &ctx, bool rawAu, const AacFrame *frames, int count,
                        uint8_t *scratch, int scratchSize);

}  // namespace tv::rtp
