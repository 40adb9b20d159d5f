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
    uint64_t frac = (static_cast<uint64_t>(usec) << 32) / 1000000u;
    return ((sec + kNtpUnixOffset) << 32) | (frac & 0xFFFFFFFFu);
}

size_t build_sender_report(uint8_t *out, size_t cap, const SenderInfo &info, const char *cname) {
    size_t nameLen = cname ? strnlen(cname, 255) : 0;
    // SDES chunk: SSRC, type, length, text, END, padding to a word.
    size_t chunk = 4 + 2 + nameLen + 1;
    chunk = (chunk + 3) & ~static_cast<size_t>(3);
    size_t total = kSrLen + 4 + chunk;
    if (out == nullptr || cap < total) return 0;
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

bool is_rtcp(const uint8_t *data, size_t len) {
    return data != nullptr && len >= 4 && (data[0] & 0xC0) == 0x80 && data[1] >= 200 && data[1] <= 206;
}

}  // namespace rtcp
}  // namespace tv
