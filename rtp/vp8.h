// VP8 (RFC 7741): key-frame classification and the packetizer.
#pragma once

#include <cstdint>

#include "rtp/rtp_packet.h"

namespace tv::rtp {

enum class VpxKind { kKey, kDelta, kBad };

// What the frame tag (RFC 6386 section 9.1) says: P bit 0 is a key frame, which must go on
// with the start code 9D 01 2A and its size fields (10 bytes in all); an inter frame needs
// its 3-byte tag. kBad for anything shorter, a key frame without the start code, or a
// version above 3.
VpxKind vp8_frame_kind(const uint8_t *frame, int len);

// The 15-bit picture ID that follows *pictureId.
inline uint16_t next_picture_id(uint16_t id) { return static_cast<uint16_t>((id + 1) & 0x7FFF); }

// Packetizes one compressed VP8 frame into `sink`, each packet at most payloadMax bytes of
// RTP payload (0: RTP_FRAGMENT_SIZE), carrying *pictureId. Returns 0 with *seq stored and
// *pictureId advanced, 0 with neither when *threadFlag turned to THREAD_STOP, -1000 (neither
// stored), or -1 for an empty frame (nothing sent).
int packetize_vp8(Sink &sink, uint32_t *seq, uint16_t *pictureId, const uint8_t *frame, int len,
                  uint32_t timestamp, const TV_ATOMIC_U32 *threadFlag, int payloadMax);

}  // namespace tv::rtp
