// An AV1 depacketizer for the tests, written from the payload format alone (not from the
// packetizer): rebuilds a temporal unit as a low-overhead OBU stream (temporal delimiter
// first, every OBU with a size field) and names the first rule a packet broke.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace av1test {

using Bytes = std::vector<uint8_t>;

inline void put_leb(Bytes &out, uint64_t v) {
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
    } while (v);
}

// LEB128 at p[*pos..n): false when it runs past n or over 8 bytes.
inline bool get_leb(const uint8_t *p, size_t n, size_t *pos, uint64_t *v) {
    *v = 0;
    for (int i = 0; i < 8; ++i) {
        if (*pos >= n) return false;
        const uint8_t b = p[(*pos)++];
        *v |= uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return true;
    }
    return false;
}

// An OBU element (header without size field, then the payload) in low-overhead form.
inline bool element_to_obu(const Bytes &e, Bytes &out, std::string &err) {
    if (e.empty()) {
        err = "empty OBU element";
        return false;
    }
    const uint8_t h = e[0];
    if (h & 0x80) {
        err = "forbidden bit set";
        return false;
    }
    const size_t hl = (h & 0x04) ? 2 : 1;
    if (e.size() < hl) {
        err = "element shorter than its OBU header";
        return false;
    }
    const int type = (h >> 3) & 0x0F;
    if (type == 2 || type == 8) {
        err = "temporal delimiter or tile list sent";
        return false;
    }
    size_t payloadAt = hl;
    uint64_t size = e.size() - hl;
    if (h & 0x02) {
        // A size field left in must agree with the element's length.
        uint64_t declared = 0;
        if (!get_leb(e.data(), e.size(), &payloadAt, &declared) || declared != e.size() - payloadAt) {
            err = "obu_size disagrees with the element length";
            return false;
        }
        size = declared;
    }
    out.push_back(static_cast<uint8_t>(h | 0x02));
    if (hl == 2) out.push_back(e[1]);
    put_leb(out, size);
    out.insert(out.end(), e.begin() + static_cast<long>(payloadAt), e.end());
    return true;
}

struct Unit {
    Bytes obus;           // temporal delimiter, then the OBUs
    bool newSequence = false;  // N of the first packet
    std::string error;
};

// payloads: the RTP payloads of one temporal unit, in order. Checks the aggregation header:
// Z on the first packet 0, Y of the last 0, Z of each packet equal to Y of the one before, N
// only on the first and never with Z, W the element count, length fields as W says, no
// element left empty or overrunning the payload.
inline Unit depacketize(const std::vector<Bytes> &payloads) {
    Unit u;
    u.obus = {0x12, 0x00};  // temporal delimiter
    Bytes pending;          // an OBU element cut across packets
    bool prevY = false;
    for (size_t k = 0; k < payloads.size(); ++k) {
        const Bytes &p = payloads[k];
        auto fail = [&](const std::string &why) {
            u.error = "packet " + std::to_string(k) + ": " + why;
            return u;
        };
        if (p.size() < 2) return fail("payload shorter than 2 bytes");
        const uint8_t ah = p[0];
        const bool z = ah & 0x80, y = ah & 0x40, n = ah & 0x08;
        const int w = (ah >> 4) & 3;
        if (ah & 0x07) return fail("reserved bits set");
        if (z != prevY) return fail("Z does not match the previous packet's Y");
        if (n && (k != 0 || z)) return fail("N on a packet other than the first, or with Z");
        if (k == 0) u.newSequence = n;
        size_t pos = 1;
        int count = 0;
        while (pos < p.size()) {
            ++count;
            uint64_t len = p.size() - pos;
            const bool last = w != 0 && count == w;
            if (!last) {
                if (!get_leb(p.data(), p.size(), &pos, &len)) return fail("bad length field");
                if (len > p.size() - pos) return fail("element overruns the payload");
            }
            if (len == 0) return fail("empty element");
            Bytes part(p.begin() + static_cast<long>(pos), p.begin() + static_cast<long>(pos + len));
            pos += len;
            const bool first = count == 1;
            const bool lastInPacket = pos == p.size();
            if (first && z) {
                pending.insert(pending.end(), part.begin(), part.end());
                part.swap(pending);
                pending.clear();
            }
            if (lastInPacket && y) {
                pending = part;
                break;
            }
            if (!element_to_obu(part, u.obus, u.error)) return fail(u.error);
            if (last) break;
        }
        if (pos != p.size()) return fail("bytes after the last element");
        if (w != 0 && count != w) return fail("W does not match the element count");
        prevY = y;
    }
    if (prevY) u.error = "last packet has Y set";
    return u;
}

}  // namespace av1test
