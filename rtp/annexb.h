// Annex B byte streams: finding the start codes "00 00 01" (a four-byte "00 00 00 01" is a
// zero byte in front of one). Shared by the packetizer, the ingest and the file reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tv {

// Offset of the first "00 00 01" at or after from that lies whole inside data[0..len), or
// len when there is none. memchr finds each 0x01 (a word at a time); only those are looked
// back from.
inline size_t annexb_find_start(const uint8_t *data, size_t len, size_t from) {
    size_t i = from + 2;
    while (i < len) {
        const void *hit = memchr(data + i, 0x01, len - i);
        if (hit == nullptr) break;
        i = static_cast<size_t>(static_cast<const uint8_t *>(hit) - data);
        if (data[i - 1] == 0 && data[i - 2] == 0) return i - 2;
        ++i;
    }
    return len;
}

}  // namespace tv
