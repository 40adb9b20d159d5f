/*
 * Builds RTCP sender reports and turns the report blocks that come back into round-trip times. The
 * NTP time put into a report by build_sender_report must also go to note_sent, which keeps its
 * middle 32 bits in the caller's SentReports. checked_rtt_ms looks up a parsed block's LSR there
 * before rtt_ms does the arithmetic, so a report that was not noted yields -1.
 */
#include "rtp/rtcp.h"

#include <cstring>

namespace tv {
namespace rtcp {
namespace {

void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

constexpr uint8_t kTypeSr = 200;
constexpr uint8_t kTypeSdes = 202;
constexpr uint8_t kSdesCname = 1;
constexpr size_t kSrLen = 28;

}  // namespace

uint64_t ntp_from_unix(uint64_t sec, uint32_t usec) {
    // Microseconds become a 32-bit binary fraction: 500000 gives 0x80000000. The shift needs 64
    // bits.
    uint64_t frac = (static_cast<uint64_t>(usec) << 32) / 1000000u;
    return ((sec + kNtpUnixOffset) << 32) | (frac & 0xFFFFFFFFu);
}

size_t build_sender_report(uint8_t *out, size_t cap, const SenderInfo &info, const char *cname) {
    size_t nameLen = cname ? strnlen(cname, 255) : 0;
    // SDES chunk: SSRC, type, length, text, END, padding to a word.
    size_t chunk = 4 + 2 + nameLen + 1;
    // Rounds up to whole words: a 5-byte name keeps 12, a 6-byte name goes from 13 to 16.
    chunk = (chunk + 3) & ~static_cast<size_t>(3);
    size_t total = kSrLen + 4 + chunk;
    if (out == nullptr || cap < total) return 0;
    // The END item and the padding are never written below; they come from this fill.
    memset(out, 0, total);

    out[0] = 0x80;
    out[1] = kTypeSr;
    out[2] = 0;
    out[3] = 6;
    put32(out + 4, info.ssrc);
    put32(out + 8, static_cast<uint32_t>(info.ntp >> 32));
    put32(out + 12, static_cast<uint32_t>(info.ntp));
    put32(out + 16, info.rtpTimestamp);
    put32(out + 20, info.packets);
    put32(out + 24, info.octets);

    uint8_t *s = out + kSrLen;
    // RTCP counts length in words less one, SDES header included: a 12-byte chunk gives 3.
    size_t words = (4 + chunk) / 4 - 1;
    s[0] = 0x81;
    s[1] = kTypeSdes;
    s[2] = static_cast<uint8_t>(words >> 8);
    s[3] = static_cast<uint8_t>(words);
    put32(s + 4, info.ssrc);
    s[8] = kSdesCname;
    s[9] = static_cast<uint8_t>(nameLen);
    if (nameLen) memcpy(s + 10, cname, nameLen);
    return total;
}

namespace {

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

constexpr uint8_t kTypeRr = 201;
constexpr size_t kBlockLen = 24;

}  // namespace

int parse_report_blocks(const uint8_t *data, size_t len, ReportBlock *out, int cap) {
    if (data == nullptr || len < 4) return -1;
    int n = 0;
    size_t pos = 0;
    while (pos < len) {
        if (len - pos < 4) return -1;
        const uint8_t *p = data + pos;
        if ((p[0] & 0xC0) != 0x80) return -1;
        const size_t pktLen = (static_cast<size_t>(p[2]) << 8 | p[3]) * 4u + 4u;
        if (pktLen > len - pos) return -1;
        const uint8_t type = p[1];
        const size_t count = p[0] & 0x1F;
        if (type == kTypeRr || type == kTypeSr) {
            const size_t first = type == kTypeRr ? 8 : kSrLen;
            if (first + count * kBlockLen > pktLen) return -1;
            // A full out ends only the copying; later packets are still checked and can turn the
            // result into -1.
            for (size_t i = 0; i < count && n < cap; ++i) {
                const uint8_t *b = p + first + i * kBlockLen;
                ReportBlock &r = out[n++];
                r.ssrc = get32(b);
                r.fractionLost = b[4];
                // The word's top byte is the fraction lost, so it is masked off before bit 23 is
                // extended as the sign: 0xFFFFFF becomes -1.
                const uint32_t lost = get32(b + 4) & 0xFFFFFFu;
                r.cumulativeLost = (lost & 0x800000u) ? static_cast<int32_t>(lost) - 0x1000000 : static_cast<int32_t>(lost);
                r.highestSeq = get32(b + 8);
                r.jitter = get32(b + 12);
                r.lsr = get32(b + 16);
                r.dlsr = get32(b + 20);
            }
        }
        pos += pktLen;
    }
    return n;
}

int32_t rtt_ms(uint32_t arrivalNtp32, uint32_t lsr, uint32_t dlsr) {
    if (lsr == 0) return -1;
    // Modulo 2^32, so a report across the wrap of the NTP middle word still counts.
    const uint32_t sinceLsr = arrivalNtp32 - lsr;
    if (static_cast<int32_t>(sinceLsr) < 0 || dlsr > sinceLsr) return -1;
    // Widened because the product can pass 32 bits; 32768 units give 500 ms.
    return static_cast<int32_t>(uint64_t{sinceLsr - dlsr} * 1000 / 65536);
}

void note_sent(SentReports *sent, uint64_t ntp) {
    sent->lsr[sent->count % SentReports::kKept] = ntp_middle32(ntp);
    sent->count++;
}

int32_t checked_rtt_ms(const SentReports &sent, uint32_t arrivalNtp32, uint32_t lsr, uint32_t dlsr) {
    // An arrival before the LSR wraps to a huge unsigned age, so this test mostly rejects it too.
    if (lsr == 0 || arrivalNtp32 - lsr > kMaxReportAgeSec * 65536u) return -1;
    // Until the ring has filled, only the slots written so far are compared.
    const uint32_t kept = sent.count < SentReports::kKept ? sent.count : SentReports::kKept;
    for (uint32_t i = 0; i < kept; ++i)
        if (sent.lsr[i] == lsr) return rtt_ms(arrivalNtp32, lsr, dlsr);
    return -1;
}

bool is_rtcp(const uint8_t *data, size_t len) {
    // RTP with the marker set and payload type 72 to 78 has the same second byte, so streams
    // sharing the port must avoid those types.
    return data != nullptr && len >= 4 && (data[0] & 0xC0) == 0x80 && data[1] >= 200 && data[1] <= 206;
}

}  // namespace rtcp
}  // namespace tv
