// AV1 in RTP (AOM "RTP Payload Format for AV1"): the OBU syntax the packetizer and the ingest
// need, and the packetizer of one temporal unit. Pure: bytes in, packets into a Sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtp/rtp_packet.h"

namespace tv::rtp::av1 {

constexpr int kObuSequenceHeader = 1;
constexpr int kObuTemporalDelimiter = 2;
constexpr int kObuFrameHeader = 3;
constexpr int kObuTileGroup = 4;
constexpr int kObuMetadata = 5;
constexpr int kObuFrame = 6;
constexpr int kObuRedundantFrameHeader = 7;
constexpr int kObuTileList = 8;
constexpr int kObuPadding = 15;

// LEB128 (AV1 section 4.10.5): at most 8 bytes, the value below 2^32. Returns the bytes read,
// or 0 when the field runs past avail, is longer than 8 bytes or does not fit 32 bits.
int read_leb128(const uint8_t *p, size_t avail, uint32_t *value);
// Writes v in the fewest bytes (1 to 5) and returns how many.
int write_leb128(uint8_t *out, uint32_t v);
int leb128_size(uint32_t v);

// One OBU of a low-overhead bitstream (AV1 section 5.3):
//
//   obu_header                          obu_extension (if E)   obu_size (if S)  payload
//   +-+-+-+-+-+-+-+-+                   +-+-+-+-+-+-+-+-+
//   |F| type  |E|S|r|                   | T | S |  r    |      LEB128
//   +-+-+-+-+-+-+-+-+                   +-+-+-+-+-+-+-+-+
//   F forbidden (0), E extension flag, S obu_has_size_field, r reserved
struct Obu {
    int type = 0;
    const uint8_t *start = nullptr;  // its first byte
    uint8_t header[2] = {0, 0};  // header and extension byte as read, S bit as given
    int headerLen = 0;           // 1 or 2
    bool hasSize = false;
    const uint8_t *payload = nullptr;
    uint32_t payloadLen = 0;
    uint32_t totalLen = 0;       // header, size field and payload: the bytes the OBU took
};

enum class ObuParse { kOk, kForbiddenBit, kTruncated, kBadSize };

// Parses the OBU at data[0..len). An OBU without a size field reaches to the end of data.
ObuParse parse_obu(const uint8_t *data, size_t len, Obu *out);

// What the first operating point of a sequence header says (AV1 section 5.5), as the session
// description carries it.
struct SequenceInfo {
    int profile = 0;
    int levelIdx = 0;
    int tier = 0;
    bool reducedStill = false;
};
// Parses a sequence header OBU's payload; false when it is shorter than its fields.
bool parse_sequence_header(const uint8_t *payload, size_t len, SequenceInfo *out);

// A temporal unit as the ingest and the pump look at it.
struct TemporalUnit {
    bool valid = false;         // every OBU parsed and lay inside the buffer
    bool sequenceHeader = false;
    bool keyFrame = false;      // a frame header of a shown KEY_FRAME
    Obu seq;                    // the first sequence header, when present
    int obus = 0;
};
// reducedStill: the session's sequence header's flag, used when the unit brings none.
TemporalUnit scan_temporal_unit(const uint8_t *data, size_t len, bool reducedStill);

// A sequence header OBU as kept for the description and for repetition: the header with its
// S bit cleared and the payload, no size field. Returns its length, or 0 when data holds no
// single well-formed sequence header OBU or the result would exceed cap.
int normalize_sequence_header(const uint8_t *data, size_t len, uint8_t *out, size_t cap);

// Reused by the packetizer so a frame needs no allocation once it has grown.
struct Scratch {
    std::vector<uint8_t> bytes;
    struct Element {
        uint8_t header[2];
        int headerLen;
        const uint8_t *payload;
        uint32_t payloadLen;
        uint32_t len() const { return static_cast<uint32_t>(headerLen) + payloadLen; }
    };
    std::vector<Element> elements;
};

// Default payload bound when TOVANTA_OPT_RTP_PAYLOAD is not set, aggregation header included:
// the fragment size of the H.26x path.
constexpr int kDefaultPayload = RTP_FRAGMENT_SIZE;

struct Av1Args {
    uint32_t timestamp = 0;
    int payloadMax = 0;                      // 0: kDefaultPayload; else at least 200
    const uint8_t *sequenceHeader = nullptr; // normalized, sent before a key frame that lacks one
    int sequenceHeaderLen = 0;
    bool reducedStill = false;
    const TV_ATOMIC_U32 *threadFlag = nullptr;
};

// Packetizes one temporal unit (low-overhead bitstream, OBUs with size fields). 0 (counter
// stored; an empty unit sends nothing), 0 when *threadFlag turned to THREAD_STOP between
// packets (counter not stored), -1000 (counter not stored), or -1 for a unit whose OBUs do not
// parse (logged, nothing sent).
int packetize(Sink &sink, uint32_t *seq, const uint8_t *tu, int len, const Av1Args &args, Scratch &scratch);

}  // namespace tv::rtp::av1
