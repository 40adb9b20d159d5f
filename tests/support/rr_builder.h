// Builds RTCP receiver reports (RFC 3550 section 6.4.2) the way a server would send them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tvtest {

struct RrBlock {
    uint32_t ssrc;
    uint8_t fraction;
    int32_t cumulative;  // 24-bit signed on the wire
    uint32_t highestSeq;
    uint32_t jitter;
    uint32_t lsr;
    uint32_t dlsr;
};

inline void put32(std::vector<uint8_t> &v, uint32_t x) {
    v.push_back(uint8_t(x >> 24));
    v.push_back(uint8_t(x >> 16));
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

// One RR packet: header, reporter SSRC, the blocks.
inline std::vector<uint8_t> receiver_report(uint32_t reporter, const std::vector<RrBlock> &blocks) {
    std::vector<uint8_t> v;
    v.push_back(uint8_t(0x80 | blocks.size()));
    v.push_back(201);
    const uint32_t words = 1 + 6 * static_cast<uint32_t>(blocks.size());
    v.push_back(uint8_t(words >> 8));
    v.push_back(uint8_t(words));
    put32(v, reporter);
    for (const RrBlock &b : blocks) {
        put32(v, b.ssrc);
        put32(v, uint32_t(b.fraction) << 24 | (uint32_t(b.cumulative) & 0xFFFFFFu));
        put32(v, b.highestSeq);
        put32(v, b.jitter);
        put32(v, b.lsr);
        put32(v, b.dlsr);
    }
    return v;
}

// The same packet framed for an interleaved channel.
inline std::vector<uint8_t> interleaved(int channel, const std::vector<uint8_t> &pkt) {
    std::vector<uint8_t> v(4 + pkt.size());
    v[0] = '$';
    v[1] = uint8_t(channel);
    v[2] = uint8_t(pkt.size() >> 8);
    v[3] = uint8_t(pkt.size());
    std::copy(pkt.begin(), pkt.end(), v.begin() + 4);
    return v;
}

}  // namespace tvtest
