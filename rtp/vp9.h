// VP9 (RFC 9628): frame classification from the uncompressed header, and the packetizer.
#pragma once

#include <cstdint>

#include "rtp/rtp_packet.h"
#include "rtp/vp8.h"

namespace tv::rtp {

// What the buffer holds. A superframe (VP9 Bitstream and Decoding Process, Annex B: frames behind
// one another and an index at the end) is classified by its frames: key when its first frame
// is a key frame; inter-predicted when it is not and any of its frames is.
struct Vp9Info {
    VpxKind kind = VpxKind::kBad;
    bool predicted = false;  // uses inter-picture prediction (the descriptor's P bit)
    int frames = 0;          // frames in the buffer: 1, or those of the superframe index
};

// kBad for an empty buffer, a frame whose frame_marker is not 2, a header cut short, a key
// frame without its sync code 49 83 42, or a superframe index whose sizes do not add up.
Vp9Info vp9_frame_info(const uint8_t *frame, int len);

// Packetizes one VP9 buffer (a frame or a superframe, sent as one picture) into `sink`, each
// packet at most payloadMax bytes of RTP payload (0: RTP_FRAGMENT_SIZE), carrying *pictureId
// and the P bit of `predicted`. Results as packetize_vp8().
int packetize_vp9(Sink &sink, uint32_t *seq, uint16_t *pictureId, const uint8_t *frame, int len, bool predicted,
                  uint32_t timestamp, const TV_ATOMIC_U32 *threadFlag, int payloadMax);

}  // namespace tv::rtp
