// Packet capture and an independent H.264/H.265 depacketizer for the packetizer tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rtp/rtp_packet.h"

namespace rtptest {

using Bytes = std::vector<uint8_t>;

// One captured packet: the 4-byte interleaved prefix followed by the RTP packet.
struct Packet {
    Bytes bytes;
    const uint8_t *rtp() const { return bytes.data() + 4; }
    int rtp_len() const { return static_cast<int>(bytes.size()) - 4; }
    bool marker() const { return (rtp()[1] & 0x80) != 0; }
    int pt() const { return rtp()[1] & 0x7F; }
    uint16_t seq() const { return static_cast<uint16_t>(rtp()[2] << 8 | rtp()[3]); }
    uint32_t ts() const {
        return uint32_t(rtp()[4]) << 24 | uint32_t(rtp()[5]) << 16 | uint32_t(rtp()[6]) << 8 |
               rtp()[7];
    }
    Bytes payload() const { return Bytes(bytes.begin() + 16, bytes.end()); }
};

class RecordingSink : public tv::rtp::Sink {
public:
    // What send() returns for the packet with this index (0 when unset); may have side effects.
    std::function<int(size_t index)> onSend;
    std::vector<Packet> packets;

    // Laid out as the interleaved form, to see every byte the connection would send.
    int send(const tv::rtp::Packet &p) override {
        const int len = p.rtp_len();
        Bytes b = {0x24, p.channel, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
        b.insert(b.end(), p.head, p.head + p.headLen);
        if (p.bodyLen > 0) b.insert(b.end(), p.body, p.body + p.bodyLen);
        packets.push_back(Packet{b});
        return onSend ? onSend(packets.size() - 1) : 0;
    }
};

inline Bytes annexb(const std::vector<Bytes> &nals, int startCodeLen = 4) {
    Bytes out;
    for (const Bytes &n : nals) {
        for (int i = 0; i < startCodeLen - 1; ++i) out.push_back(0);
        out.push_back(1);
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// A NAL unit of `len` bytes with the given header bytes and a body of non-zero bytes, so that
// it holds no start code and does not end in zero.
inline Bytes make_nal(int len, std::initializer_list<uint8_t> header, uint32_t seed = 1) {
    Bytes n(header);
    n.resize(static_cast<size_t>(len) < n.size() ? n.size() : static_cast<size_t>(len));
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = header.size(); i < n.size(); ++i) {
        x = x * 1103515245u + 12345u;
        n[i] = static_cast<uint8_t>(1 + (x >> 16) % 255);
    }
    n.resize(static_cast<size_t>(len));
    return n;
}

struct Depacketized {
    std::vector<Bytes> nals;
    std::string error;  // the first rule a packet broke, empty when all held
};

// Rebuilds the NAL units from the packets of one frame and checks every packet rule: the
// interleaved prefix, RTP header fields, consecutive sequence numbers from firstSeq, one
// timestamp, the marker on the last packet only, single NAL unit packets of at most 1002
// bytes, fragmentation units only for larger NAL units with S first and E last (never both),
// and chunks of exactly 1002 NAL bytes except the last.
inline Depacketized depacketize(const std::vector<Packet> &pkts, bool h265, uint16_t firstSeq,
                                uint32_t ts) {
    Depacketized d;
    const int hdr = h265 ? 2 : 1;   // NAL header bytes
    const int fu = h265 ? 3 : 2;    // fragmentation-unit bytes
    bool inFu = false;
    Bytes cur;
    auto fail = [&d](size_t i, const std::string &what) {
        d.error = "packet " + std::to_string(i) + ": " + what;
        return d;
    };
    for (size_t i = 0; i < pkts.size(); ++i) {
        const Packet &p = pkts[i];
        const uint8_t *b = p.bytes.data();
        if (p.bytes.size() < 16 + 1) return fail(i, "too short");
        if (b[0] != 0x24 || b[1] != 0 || (b[2] << 8 | b[3]) != p.rtp_len()) return fail(i, "prefix");
        const uint8_t *r = p.rtp();
        if (r[0] != 0x80 || p.pt() != 96) return fail(i, "version/payload type");
        if (r[8] != 0x05 || r[9] != 0x5A || r[10] != 0xAE || r[11] != 0xE0) return fail(i, "SSRC");
        if (p.seq() != static_cast<uint16_t>(firstSeq + i)) return fail(i, "sequence number");
        if (p.ts() != ts) return fail(i, "timestamp");
        if (p.marker() != (i + 1 == pkts.size())) return fail(i, "marker");
        const Bytes pl = p.payload();
        const int type = h265 ? (pl[0] >> 1) & 0x3F : pl[0] & 0x1F;
        const bool isFu = type == (h265 ? 49 : 28);
        if (!isFu) {
            if (inFu) return fail(i, "single NAL unit packet inside a fragmented NAL unit");
            if (pl.size() > 1002) return fail(i, "single NAL unit packet over 1002 bytes");
            d.nals.push_back(pl);
            continue;
        }
        if (static_cast<int>(pl.size()) <= fu) return fail(i, "empty fragmentation unit");
        const uint8_t fh = pl[static_cast<size_t>(fu - 1)];
        const bool s = fh & 0x80, e = fh & 0x40;
        if (s && e) return fail(i, "S and E both set");
        if (s == inFu) return fail(i, s ? "S inside a fragmented NAL unit" : "fragment without S");
        if (s) {
            cur.clear();
            if (h265) {
                cur.push_back(static_cast<uint8_t>((pl[0] & 0x81) | ((fh & 0x3F) << 1)));
                cur.push_back(pl[1]);
            } else {
                cur.push_back(static_cast<uint8_t>((pl[0] & 0xE0) | (fh & 0x1F)));
            }
        }
        const size_t chunk = pl.size() - static_cast<size_t>(fu);
        const size_t full = s ? static_cast<size_t>(1002 - hdr) : 1002;
        if (chunk > full || (!e && chunk != full)) return fail(i, "chunk size " + std::to_string(chunk));
        cur.insert(cur.end(), pl.begin() + fu, pl.end());
        inFu = !e;
        if (e) {
            if (cur.size() <= 1002) return fail(i, "fragmented a NAL unit that fits one packet");
            d.nals.push_back(cur);
        }
    }
    if (inFu) d.error = "frame ends inside a fragmented NAL unit";
    return d;
}

}  // namespace rtptest
