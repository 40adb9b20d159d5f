// Codec configuration handed in as a frame of its own (FRAME_TYPE_CONFIG): an encoder's
// parameter sets or its AudioSpecificConfig become the session's, for the description and
// for in-band repetition, and are never queued as a frame.
#pragma once

#include <cstdint>

#include "rtsp/rtsp_extra.h"
#include "session/ingest.h"
#include "tovanta/records.h"

namespace tv {

struct Session;

// The parameter sets in front of a frame's first picture NAL unit (an access unit delimiter
// or SEI among them is passed over). onlySets: the buffer holds sets and nothing else, from a
// start code at its first byte on. A set longer than kMaxParamSetLen is not taken.
struct LeadingSets {
    NalSpan vps, sps, pps;
    bool onlySets = false;
    bool picture = false;  // a picture NAL unit follows the sets
    int pictureType = -1;  // its NAL unit type
};
void scan_leading_sets(const uint8_t *data, uint32_t len, bool h265, LeadingSets *out);

// Whether the sets found make the stream decodable: SPS and PPS, and for H.265 a VPS.
bool sets_complete(const LeadingSets &s, bool h265);

// A key picture by its NAL unit type: H.264 IDR (5), H.265 IRAP (16-21).
bool key_picture_type(int type, bool h265);

// An AudioSpecificConfig the description can carry: 2 to kMaxAudioConfigLen bytes.
constexpr uint32_t kMaxAudioConfigLen = sizeof(RtspExtra::audioConfig);

// A frame of FRAME_TYPE_CONFIG for a started session: 0 when taken, TOVANTA_ERR_INVALID
// (logged) when it is no configuration of the session's codec.
int config_frame_take(Session *s, const MEDIA_FRAME_T *f);

// Called for every other frame before it is queued: an H.264 key frame that leads with its
// SPS and PPS gives them to a session that has none; counts the video key frames and notes
// the first audio frame offered.
void config_frame_note(Session *s, const MEDIA_FRAME_T *f);

// AV1: a sequence header OBU (with or without its size field) becomes the session's, kept
// normalized in the sps slot; false (nothing taken) when data is no single sequence header OBU.
bool av1_take_sequence_header(Session *s, const uint8_t *data, uint32_t len);

// AV1: checks a temporal unit and decides its frame type for the queue's key-frame rules: key
// when it holds a shown key frame and a sequence header is known (its own or the session's),
// else delta. The unit's sequence header becomes the session's when it has none yet.
// TOVANTA_ERR_INVALID (logged) when its OBUs do not parse.
int av1_frame_type(Session *s, const MEDIA_FRAME_T *f, uint32_t *frameType);

// Whether the first ANNOUNCE may go. H.264: the session has the SPS and PPS, or a key frame
// came without them (the stream brings none ahead of its pictures). AAC: the encoder's
// AudioSpecificConfig came, or an audio frame came without one. AV1: as H.264, with the
// sequence header. Other codecs never wait.
bool announce_sets_ready(Session *s);

// Before the first ANNOUNCE of a start: waits until announce_sets_ready, stop, or kSetsWaitMs
// of real time, so an encoder that hands out its configuration just after the connection is
// up is announced with it.
constexpr int kSetsWaitMs = 1000;
void wait_for_announce_sets(Session *s);

}  // namespace tv
