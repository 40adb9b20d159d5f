// Stores and reads driven by the input, checked against a plain model of the queue: every frame
// stored with result 0 comes out once, in order and byte for byte, unless the overflow rule
// deleted it. Damage written into the ring must never lead outside it; once the queue is empty
// again the model takes over anew.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "platform/log.h"
#include "tovanta/queue.h"

namespace {

// Turns the input into a series of operations on a real queue and applies each to Model as well,
// comparing result codes, frame contents and header counters. Frame contents are computed from a
// sequence number, so the model keeps only a few numbers per frame. Damage to the ring sets dirty,
// which suspends the comparison and leaves bounds and result codes to be checked. When total_size
// falls back to zero, the model is resynchronised from the queue header and exact checking
// resumes.
constexpr uint32_t kHdr = sizeof(SS_BUF_T);
constexpr uint32_t kChannel = 7;
constexpr uint32_t kMaxRing = 64 + 4032;
constexpr int kMaxOps = 256;
// Put into notStored before a call, to show that a read leaves that field alone.
constexpr uint32_t kMagic = 0xC0FFEE11u;

#define CHECK(c)                                                                       \
    do {                                                                               \
        if (!(c)) {                                                                    \
            fprintf(stderr, "fuzz_queue: %s failed at line %d\n", #c, __LINE__);       \
            abort();                                                                   \
        }                                                                              \
    } while (0)

// Reading past the end gives zeros, so an operation cut off by the end of the input still runs
// with defined arguments.
struct Input {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t u8() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
};

// i * 13 alone repeats every 256 bytes; adding i >> 8 exposes data shifted by that much. For seq
// 1, byte 0 is 29 and byte 256 is 30.
uint8_t byte_of(uint32_t seq, uint32_t i) { return static_cast<uint8_t>(seq * 29u + i * 13u + (i >> 8)); }

// Derives the fields from seq, len and key, so check_frame can rebuild the expected record later.
// The memset makes padding bytes equal too, which the memcmp there needs.
SS_FRAMEINFO_T info_of(uint32_t seq, uint32_t len, bool key) {
    SS_FRAMEINFO_T fi;
    memset(&fi, 0, sizeof fi);
    fi.reserved0 = seq ^ 0x55AA55AAu;
    fi.frameType = key ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA;
    fi.reserved1[1] = static_cast<uint8_t>(seq);
    fi.reserved2[11] = static_cast<uint8_t>(seq >> 8);
    fi.length = len;
    fi.enqueueTime = seq;
    fi.timestampSec = seq * 3;
    fi.timestampUsec = len;
    fi.notStored = kMagic;
    return fi;
}

struct Frame {
    uint32_t seq, len, media, channel, pos;
    bool key;
};

// frames runs from oldest to newest; total counts headers as well as payloads, so it can be held
// against total_size in the queue header.
struct Model {
    std::deque<Frame> frames;
    uint64_t total = 0;
    uint32_t video = 0;
    bool clearPending = false;
    bool dirty = false;  // the ring was damaged: only safety is checked

    void reset() {
        frames.clear();
        total = 0;
        video = 0;
    }
    void push(const Frame &f) {
        frames.push_back(f);
        total += kHdr + f.len;
        video += f.media == MEDIA_TYPE_VIDEO;
    }
    Frame pop() {
        Frame f = frames.front();
        frames.pop_front();
        total -= kHdr + f.len;
        video -= f.media == MEDIA_TYPE_VIDEO;
        return f;
    }
    // The writer's rules; f.pos is where the header goes when nothing is cleared first.
    int add(Frame f, uint32_t size, bool allowDrop) {
        // Tested before the pending clear, so a frame that can never fit leaves the clear pending.
        if (uint64_t{f.len} + kHdr > size) return -1;
        // A requested clear is carried out by the next store that can fit, which then writes at
        // the start of the ring.
        if (clearPending) {
            reset();
            clearPending = false;
            f.pos = 0;
        }
        if (f.len + total + kHdr <= size) {
            push(f);
            return 0;
        }
        // The new frame is dropped but the result is still 0, so 0 alone does not mean it was
        // stored.
        if (!allowDrop) return 0;
        uint64_t freed = 0;
        // freed counts payload only and must exceed the new length. For a frame of 100 with 60, 40
        // and 30 queued, all three go, since 100 is not yet enough. The headers freed along the
        // way make room for the new one.
        while (freed <= f.len) {
            if (frames.empty()) return TOVANTA_ERR_QUEUE_FULL;
            freed += pop().len;
        }
        // What remains must begin with a key frame. If there is none, the queue ends up empty and
        // the new frame is refused, even when it is a key frame itself.
        for (;;) {
            if (frames.empty()) return TOVANTA_ERR_QUEUE_FULL;
            if (frames.front().key) break;
            pop();
        }
        // A frame stored after an overflow carries the queue's own channel, not the one the caller
        // passed.
        f.channel = kChannel;
        push(f);
        return 0;
    }
};

void discard(int, const char *, const char *, void *) {}

uint8_t g_src[kMaxRing + 16];
uint8_t g_dst[kMaxRing + 16];

// A read returned frame f: all of it must match.
void check_frame(const Frame &f, int rc, int splitRc, uint32_t ch, uint32_t mt, const SS_FRAMEINFO_T &fi,
                 bool withData) {
    CHECK(rc == splitRc);
    CHECK(ch == f.channel);
    CHECK(mt == f.media);
    SS_FRAMEINFO_T want = info_of(f.seq, f.len, f.key);
    CHECK(memcmp(&fi, &want, SS_FRAMEINFO_STORED) == 0);
    if (withData)
        for (uint32_t i = 0; i < f.len; ++i) CHECK(g_dst[i] == byte_of(f.seq, i));
}

// Predicts the result code from where the header starts. A position equal to the ring size means
// 0, and a header ending exactly at the ring's end is not split.
int split_rc(uint32_t pos, uint32_t size) {
    if (pos == size) pos = 0;
    return pos + kHdr > size ? TOVANTA_OK_SPLIT_HEADER : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tv::log_set_sink(&discard, nullptr);
    Input in{data, size};
    // Gives 64 to 4096 bytes: the remainder is at most 4032.
    const uint32_t ring = 64 + in.u16() % (kMaxRing - 63);
    const bool withIndex = in.u8() & 1;
    SS_QUEUE_OBJ_T q;
    if (SSQ_Init(&q, 0, kChannel, "fuzz", ring, withIndex ? 1 : 0, 1) != 0) return 0;
    SS_HEADER_T &h = *q.pQueHeader;
    Model m;
    uint32_t seq = 1;

    for (int op = 0; op < kMaxOps && !in.empty(); ++op) {
        const uint8_t code = in.u8();
        const uint8_t arg = in.u8();
        uint32_t ch = 0xFFFFFFFFu, mt = 0xFFFFFFFFu;
        SS_FRAMEINFO_T fi;
        memset(&fi, 0, sizeof fi);
        fi.notStored = kMagic;
        switch (code % 8) {
            case 0:
            case 1:
            case 2: {  // store
                // Lengths run from 1 to ring + 8, so some frames are too large for the ring; the
                // 16 spare bytes in g_src cover the excess.
                const uint32_t len = 1 + in.u16() % (ring + 8);
                const bool key = arg & 1;
                const uint32_t media = (arg & 2) ? MEDIA_TYPE_AUDIO : MEDIA_TYPE_VIDEO;
                const bool allowDrop = (arg & 0x0C) != 0;
                const uint32_t channel = in.u8();
                for (uint32_t i = 0; i < len && i < sizeof g_src; ++i) g_src[i] = byte_of(seq, i);
                SS_FRAMEINFO_T add = info_of(seq, len, key);
                // Taken before the store, which moves write_pos.
                const uint32_t pos = h.write_pos == ring ? 0 : h.write_pos;
                int want = m.dirty ? 0 : m.add({seq, len, media, channel, pos, key}, ring, allowDrop);
                int rc = SSQ_AddData(&q, channel, media, &add, g_src, allowDrop ? 1 : 0);
                if (m.dirty) {
                    CHECK(rc == 0 || rc == -1 || rc == TOVANTA_ERR_QUEUE_FULL);
                } else {
                    CHECK(rc == want);
                }
                ++seq;
                break;
            }
            case 3: {  // consuming read
                const uint32_t r = h.read_pos;
                int rc = SSQ_GetData(&q, &ch, &mt, &fi, g_dst, nullptr, 1);
                CHECK(fi.notStored == kMagic);
                if (m.dirty) {
                    CHECK(rc == 0 || rc == TOVANTA_OK_SPLIT_HEADER || rc == -1);
                    // A damaged length must still be bounded, because that many bytes are copied
                    // into g_dst.
                    if (rc >= 0) CHECK(fi.length + kHdr <= ring);
                } else if (m.clearPending || m.frames.empty()) {
                    CHECK(rc == -1);
                } else {
                    check_frame(m.pop(), rc, split_rc(r, ring), ch, mt, fi, true);
                }
                break;
            }
            case 4: {  // peek with the key flag
                uint8_t key = 0xEE;
                const uint32_t r = h.read_pos;
                int rc = SSQ_GetData(&q, nullptr, nullptr, &fi, nullptr, &key, 0);
                if (m.dirty) {
                    CHECK(rc == 0 || rc == TOVANTA_OK_SPLIT_HEADER || rc == -1);
                } else if (m.clearPending || m.frames.empty()) {
                    CHECK(rc == -1);
                } else {
                    // A peek consumes nothing, so the model's front frame stays in place.
                    const Frame &f = m.frames.front();
                    CHECK(key == (f.key ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA));
                    check_frame(f, rc, split_rc(r, ring), f.channel, f.media, fi, false);
                }
                break;
            }
            case 5: {  // damage
                const uint32_t at = in.u16() % ring;
                const uint32_t n = 1 + arg % 64;
                const uint8_t v = in.u8();
                // Wraps at the ring's end, so the damage hits stored headers and payloads but not
                // the positions and counters in h.
                for (uint32_t i = 0; i < n; ++i) q.pQueBuffer[(at + i) % ring] = v;
                m.dirty = true;
                break;
            }
            case 6: {  // own-position read: changes nothing
                if (!withIndex) break;
                // May be ring or ring + 1, to try positions at and beyond the end.
                uint32_t at = in.u16() % (ring + 2);
                const Frame *f = nullptr;
                if (!m.dirty && !m.frames.empty() && (arg & 1)) {
                    // A pending clear does not matter here: the frames stay readable by position
                    // until the next store carries it out.
                    f = &m.frames[in.u8() % m.frames.size()];
                    at = f->pos;
                }
                SS_HEADER_T before;
                memcpy(static_cast<void *>(&before), &h, sizeof before);
                int rc = SSQ_GetDataByPosition(&q, at, 0, &ch, &mt, &fi, g_dst);
                CHECK(memcmp(&before, &h, sizeof before) == 0);
                CHECK(rc == 0 || rc == TOVANTA_OK_SPLIT_HEADER || rc == -1);
                if (rc >= 0) CHECK(fi.length + kHdr <= ring);
                if (f != nullptr) check_frame(*f, rc, split_rc(at, ring), ch, mt, fi, true);
                break;
            }
            default: {
                if (arg & 1) {
                    SSQ_SetClearFlag(&q, 1);
                    m.clearPending = true;
                } else if (withIndex && !m.dirty) {
                    // Shared positional read; only on a clean ring, where it never waits.
                    const uint32_t r = h.read_pos;
                    // Unlike the consuming read above, this one still returns frames while a clear
                    // is pending; only an empty queue gives -1.
                    int rc = SSQ_GetDataByPosition(&q, 0, 1, &ch, &mt, &fi, g_dst);
                    if (m.frames.empty()) {
                        CHECK(rc == -1);
                    } else {
                        check_frame(m.pop(), rc, split_rc(r, ring), ch, mt, fi, true);
                    }
                }
                break;
            }
        }
        // Both positions may equal ring, which stands for offset 0.
        CHECK(h.write_pos <= ring && h.read_pos <= ring && h.total_size <= ring);
        if (m.dirty) {
            if (h.total_size == 0) {  // nothing damaged is held any more
                m.reset();
                m.video = h.video_frames;  // damaged media types may have left the count off
                // Stores made while dirty may have carried out a pending clear that the model did
                // not follow.
                m.clearPending = h.clear_flag.load() == 1;
                m.dirty = false;
            }
        } else {
            CHECK(h.total_size == m.total);
            CHECK(h.video_frames == m.video);
            CHECK((h.clear_flag.load() == 1) == m.clearPending);
        }
    }
    SSQ_Deinit(&q);
    return 0;
}
