// Helpers shared by the queue tests: a queue that cleans up after itself, frames with known
// bytes, and the expected GBK form of the Chinese log lines.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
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
inline std::string gbk(const std::string &utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(utf8.size() * 2 + 4, '\0');
    char *in = const_cast<char *>(utf8.data());
    size_t inLeft = utf8.size();
    char *o = &out[0];
    size_t outLeft = out.size();
    EXPECT_NE(iconv(cd, &in, &inLeft, &o, &outLeft), static_cast<size_t>(-1));
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace qtest
