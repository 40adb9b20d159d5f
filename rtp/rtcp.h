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

}  // namespace rtcp
}  // namespace tv
