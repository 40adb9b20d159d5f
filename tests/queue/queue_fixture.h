// Helpers shared by the queue tests: a queue that cleans up after itself, frames with known
// bytes, and the expected GBK form of the Chinese log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tovanta/queue.h"

namespace qtest {

constexpr uint32_t kHdr = 52;

// The object lives on the heap: a queue mutex at a stack address that a test's LogCapture
// mutex used before would look like a lock-order cycle to TSan.
struct Queue {
    std::unique_ptr<SS_QUEUE_OBJ_T> holder{new SS_QUEUE_OBJ_T()};
    SS_QUEUE_OBJ_T &obj = *holder;
    explicit Queue(uint32_t size, uint32_t indexUnits = 0, uint32_t channel = 7) {
        EXPECT_EQ(SSQ_Init(&obj, 0, channel, "ch1", size, indexUnits, 1), 0);
    }
    ~Queue() { SSQ_Deinit(&obj); }
    SS_HEADER_T &h() { return *obj.pQueHeader; }
    uint8_t *ring() { return obj.pQueBuffer; }
    // Moves an empty queue's write and read positions to pos.
    void park(uint32_t pos) {
        h().write_pos = pos;
        h().read_pos = pos;
    }
};

inline uint8_t pattern_byte(uint32_t seq, uint32_t i) { return static_cast<uint8_t>(seq * 131u + i * 7u + 1u); }

inline std::vector<uint8_t> frame_bytes(uint32_t seq, uint32_t len) {
    std::vector<uint8_t> b(len);
    for (uint32_t i = 0; i < len; ++i) b[i] = pattern_byte(seq, i);
    return b;
}

inline SS_FRAMEINFO_T frameinfo(uint32_t seq, uint32_t len, uint8_t type) {
    SS_FRAMEINFO_T fi;
    memset(&fi, 0, sizeof fi);
    fi.reserved0 = 0xA0000000u + seq;
    fi.frameType = type;
    fi.reserved2[0] = static_cast<uint8_t>(seq);
    fi.length = len;
    fi.enqueueTime = 1000 + seq;
    fi.timestampSec = 2000 + seq;
    fi.timestampUsec = 3000 + seq;
    fi.notStored = 0x5A5A5A5Au;
    return fi;
}

// Stores frame seq of len bytes; returns SSQ_AddData's result.
inline int add(Queue &q, uint32_t seq, uint32_t len, uint8_t type, uint32_t media = MEDIA_TYPE_VIDEO,
               uint32_t allowDrop = 1, uint32_t channel = 3) {
    SS_FRAMEINFO_T fi = frameinfo(seq, len, type);
    std::vector<uint8_t> b = frame_bytes(seq, len);
    return SSQ_AddData(&q.obj, channel, media, &fi, b.data(), allowDrop);
}

// The stored part of two frameinfo records is equal.
inline bool same_stored(const SS_FRAMEINFO_T &a, const SS_FRAMEINFO_T &b) {
    return memcmp(&a, &b, SS_FRAMEINFO_STORED) == 0;
}

// The library's Chinese log lines are GBK; the tests write them in UTF-8.
// GBK bytes of the Chinese characters the queue's messages use (made with iconv on a host
// that has the GBK tables; cross sysroots have none). Other bytes pass through unchanged.
inline std::string gbk(const std::string &utf8) {
    static const std::pair<const char *, const char *> kTable[] = {
        {"\xe4\xb8\x8d", "\xb2\xbb"},
        {"\xe4\xba\x8e", "\xd3\xda"},
        {"\xe4\xbb\x8e", "\xb4\xd3"},
        {"\xe4\xbd\x8d", "\xce\xbb"},
        {"\xe4\xbf\xa1", "\xd0\xc5"},
        {"\xe5\x86\x99", "\xd0\xb4"},
        {"\xe5\x88\x86", "\xb7\xd6"},
        {"\xe5\x88\x97", "\xc1\xd0"},
        {"\xe5\x88\xb0", "\xb5\xbd"},
        {"\xe5\x8f\xb7", "\xba\xc5"},
        {"\xe5\xa4\x9f", "\xb9\xbb"},
        {"\xe5\xa4\xb4", "\xcd\xb7"},
        {"\xe5\xa7\x8b", "\xca\xbc"},
        {"\xe5\xad\x97", "\xd7\xd6"},
        {"\xe5\xad\x98", "\xb4\xe6"},
        {"\xe5\xb0\xbe", "\xce\xb2"},
        {"\xe5\xb8\xa7", "\xd6\xa1"},
        {"\xe5\xbc\x80", "\xbf\xaa"},
        {"\xe5\xbf\x97", "\xd6\xbe"},
        {"\xe6\x80\xbb", "\xd7\xdc"},
        {"\xe6\x8d\xae", "\xbe\xdd"},
        {"\xe6\x8e\xa5", "\xbd\xd3"},
        {"\xe6\x94\xb6", "\xca\xd5"},
        {"\xe6\x95\xb0", "\xca\xfd"},
        {"\xe6\x9c\x89", "\xd3\xd0"},
        {"\xe6\xa0\x87", "\xb1\xea"},
        {"\xe6\xb8\x85", "\xc7\xe5"},
        {"\xe7\xa9\xba", "\xbf\xd5"},
        {"\xe7\xac\xa6", "\xb7\xfb"},
        {"\xe7\xbc\x93", "\xbb\xba"},
        {"\xe7\xbd\xae", "\xd6\xc3"},
        {"\xe8\x8a\x82", "\xbd\xda"},
        {"\xe8\xa7\x86", "\xca\xd3"},
        {"\xe8\xaf\xaf", "\xce\xf3"},
        {"\xe8\xaf\xbb", "\xb6\xc1"},
        {"\xe9\x83\xa8", "\xb2\xbf"},
        {"\xe9\x87\x8d", "\xd6\xd8"},
        {"\xe9\x87\x8f", "\xc1\xbf"},
        {"\xe9\x94\x99", "\xb4\xed"},
        {"\xe9\x95\xbf", "\xb3\xa4"},
        {"\xe9\x98\x9f", "\xb6\xd3"},
        {"\xe9\xa2\x91", "\xc6\xb5"},
        {"\xe9\xa6\x96", "\xca\xd7"},
    };
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        bool hit = false;
        for (const auto &e : kTable) {
            size_t n = strlen(e.first);
            if (utf8.compare(i, n, e.first) == 0) {
                out += e.second;
                i += n;
                hit = true;
                break;
            }
        }
        if (!hit) {
            EXPECT_LT(static_cast<unsigned char>(utf8[i]), 0x80u) << "no GBK entry at byte " << i;
            out += utf8[i++];
        }
    }
    return out;
}

}  // namespace qtest
