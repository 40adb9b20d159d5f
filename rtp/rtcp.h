// RTCP sender reports (RFC 3550 section 6.4.1) with an SDES CNAME (section 6.5).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {
namespace rtcp {

//  Sender report, 28 bytes:
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |V=2|P|   RC=0  |    PT=200     |          length = 6           |
//  |                         SSRC of sender                        |
//  |              NTP timestamp, most significant word             |
//  |             NTP timestamp, least significant word             |
//  |                         RTP timestamp                         |
//  |                     sender's packet count                     |
//  |                      sender's octet count                     |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  followed by SDES: V=2, SC=1, PT=202, length; SSRC; CNAME item (type 1, length, text);
//  an END item (0) and zero padding to the next 32-bit boundary.

struct SenderInfo {
    uint32_t ssrc;
    uint64_t ntp;  // 32.32 fixed point seconds since 1900
    uint32_t rtpTimestamp;
    uint32_t packets;
    uint32_t octets;  // payload octets, RTP headers not counted
};

constexpr uint32_t kNtpUnixOffset = 2208988800u;  // seconds from 1900 to 1970

uint64_t ntp_from_unix(uint64_t sec, uint32_t usec);

// Writes the compound SR + SDES packet into out; returns its length, or 0 when it does not
// fit cap. The CNAME is cut to 255 bytes.
size_t build_sender_report(uint8_t *out, size_t cap, const SenderInfo &info, const char *cname);

// True when the bytes look like an RTCP packet (version 2, type 200..206), which senders
// that share a port with RTP use to tell the two apart.
bool is_rtcp(const uint8_t *data, size_t len);

//  Report block (RFC 3550 section 6.4.1), 24 bytes, RC of them after an RR's sender SSRC
//  (PT=201) or after an SR's sender info (PT=200):
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                 SSRC of the source reported on                |
//  | fraction lost |       cumulative number of packets lost       |
//  |           extended highest sequence number received           |
//  |                      interarrival jitter                      |
//  |                         last SR (LSR)                         |
//  |                   delay since last SR (DLSR)                  |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
struct ReportBlock {
    uint32_t ssrc;
    uint8_t fractionLost;    // 1/256
    int32_t cumulativeLost;  // 24-bit signed
    uint32_t highestSeq;
    uint32_t jitter;         // RTP timestamp units
    uint32_t lsr;            // middle 32 bits of the NTP time of the last SR; 0: none
    uint32_t dlsr;           // 1/65536 s
};

// The report blocks of a compound RTCP packet, at most cap of them into out. -1 when any
// packet of it is malformed (version, length, block count past its length): then none count.
int parse_report_blocks(const uint8_t *data, size_t len, ReportBlock *out, int cap);

// Round-trip time in ms from a block and the arrival time (middle 32 bits of the NTP time):
// A - LSR - DLSR, in 1/65536 s, modulo 2^32. -1 when the block has no LSR, the arrival is
// before the LSR, or the DLSR is longer than the time from the LSR to the arrival.
int32_t rtt_ms(uint32_t arrivalNtp32, uint32_t lsr, uint32_t dlsr);

// The middle 32 bits of the NTP times of the last sender reports sent on a stream. A
// receiver report's LSR counts only when it names one of them: a stale or made-up LSR would
// give a round trip of hours. Zero-filled: none sent.
struct SentReports {
    static constexpr uint32_t kKept = 8;  // 40 s of reports at one per 5 s
    uint32_t lsr[kKept];
    uint32_t count;  // reports noted in all; the newest is at (count - 1) % kKept
};

// An LSR older than this names a report sent too long ago to time a round trip by.
constexpr uint32_t kMaxReportAgeSec = 60;

void note_sent(SentReports *sent, uint64_t ntp);

// rtt_ms() of a block whose LSR is one of the reports kept and at most kMaxReportAgeSec
// old at the arrival; -1 otherwise.
int32_t checked_rtt_ms(const SentReports &sent, uint32_t arrivalNtp32, uint32_t lsr, uint32_t dlsr);

inline uint32_t ntp_middle32(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

}  // namespace rtcp
}  // namespace tv
