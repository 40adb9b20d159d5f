// The queue readers: the oldest frame at the shared read position, or a frame at a given position.
#include <unistd.h>

#include "platform/log.h"
#include "queue/messages.h"
#include "queue/queue_internal.h"
#include "queue/reader.h"

namespace tv {

namespace {

// How long a shared-mode positional read waits for the writer to honour its clear request.
constexpr int kClearWaitPolls = 1000;
constexpr useconds_t kClearWaitStepUs = 1000;

// Header that straddles the end of the ring, put back together.
SS_BUF_T join_header(const uint8_t *ring, uint32_t size, uint32_t pos) {
    SS_BUF_T hdr;
    uint8_t *hb = reinterpret_cast<uint8_t *>(&hdr);
    const uint32_t tail = size - pos;
    memcpy(hb, ring + pos, tail);
    memcpy(hb + tail, ring, kHeaderSize - tail);
    return hdr;
}

// Copies the len frame bytes behind a one-piece header at pos, which may wrap. Returns the
// position after them (0 when they end exactly at the end of the ring). With lent, bytes in
// one piece are not copied: *lent points at them; wrapped ones are copied and *lent is dst.
uint32_t copy_after_header(const uint8_t *ring, uint32_t size, uint32_t pos, uint32_t len,
                           uint8_t *dst, const char *endMsg, const uint8_t **lent = nullptr) {
    const uint32_t start = pos + kHeaderSize;
    if (uint64_t{start} + len <= size) {
        if (lent != nullptr) {
            *lent = ring + start;
        } else if (dst != nullptr) {
            memcpy(dst, ring + start, len);
        }
        return start + len == size ? 0 : start + len;
    }
    const uint32_t d = size - start;
    if (d == 0) {
        TV_LOGD(endMsg, 0);
        if (lent != nullptr) {
            *lent = ring;
        } else if (dst != nullptr) {
            memcpy(dst, ring, len);
        }
        return len;
    }
    if (dst != nullptr) {
        memcpy(dst, ring + start, d);
        memcpy(dst + d, ring, len - d);
    }
    if (lent != nullptr) *lent = dst;
    return len - d;
}

// A lent frame's room is the writer's loss while it is out, so only a frame of at most an
// eighth of the ring is lent; a larger one (a big key frame) is copied, as a wrapped one is.
bool may_lend(uint32_t size, uint32_t len) { return uint64_t{kHeaderSize} + len <= size / 8; }

// A frame handed out in place keeps its bytes out of the writer's reach until it comes back.
void note_loan(SS_QUEUE_OBJ_T *q, const uint8_t *lent, uint32_t at, uint32_t len) {
    if (lent == nullptr || lent < q->pQueBuffer || lent >= q->pQueBuffer + q->pQueHeader->buf_size) return;
    QueueState &st = queue_state(q);
    st.loaned = 1;
    st.loanStart = at;
    st.loanLen = kHeaderSize + len;
}

// A frame longer than the reader's buffer is taken off the queue without a copy: the ring
// stays whole and the next frame reads as usual.
int drop_too_long(uint32_t len, uint32_t room) {
    TV_LOGW("Queue frame of %u bytes is longer than the reader's buffer of %u bytes, dropped\n", len, room);
    return TOVANTA_ERR_TOO_LARGE;
}

void count_out(SS_QUEUE_OBJ_T *q, uint32_t mediaType, uint32_t len) {
    SS_HEADER_T *h = q->pQueHeader;
    h->total_size -= kHeaderSize + len;
    if (q->frameCount > 0) q->frameCount -= 1;
    if (mediaType == MEDIA_TYPE_VIDEO && h->video_frames > 0) h->video_frames -= 1;
}

int get_by_position(SS_QUEUE_OBJ_T *q, uint32_t position, uint32_t mode, uint32_t *channelId,
                    uint32_t *mediaType, SS_FRAMEINFO_T *fi, uint8_t *dst) {
    if (q == nullptr || q->pQueHeader == nullptr || q->pQueBuffer == nullptr ||
        q->pQueIndex == nullptr || fi == nullptr)
        return TOVANTA_ERR_INVALID;
    SS_HEADER_T *h = q->pQueHeader;
    const uint8_t *ring = q->pQueBuffer;
    const uint32_t size = h->buf_size;
    const bool shared = mode == 1;

    QueueLock lock(q);
    uint32_t p;
    if (shared) {
        if (h->read_pos == size) {
            TV_LOGD(SSQ_MSG_RESET_READ_POS, static_cast<int>(h->read_pos), static_cast<int>(h->read_pos));
            h->read_pos = 0;
        }
        if (h->total_size <= kHeaderSize) return TOVANTA_ERR_INVALID;
        p = h->read_pos;
    } else {
        if (position > size || size < kHeaderSize) return TOVANTA_ERR_INVALID;
        p = position;
        if (p == size) {
            TV_LOGD(SSQ_MSG_RESET_READ_POS, static_cast<int>(p), static_cast<int>(p));
            p = 0;
        }
    }
    // A frame can be no longer than what is held (shared) or than the ring (own position);
    // a longer length marks a damaged header like a wrong marker does.
    const uint64_t room = shared ? h->total_size : size;

    if (uint64_t{p} + kHeaderSize > size) {
        const uint32_t tail = size - p;
        TV_LOGD(SSQ_MSG_POS_REMAIN, static_cast<int>(tail));
        TV_LOGD(SSQ_MSG_POS_READ, static_cast<int>(kHeaderSize - tail));
        SS_BUF_T hdr = join_header(ring, size, p);
        memcpy(fi, hdr.frameinfo, SS_FRAMEINFO_STORED);
        if (channelId != nullptr) *channelId = hdr.channelId;
        const uint32_t len = load_u32(hdr.frameinfo + (kOffLength - kOffFrameinfo));
        if (hdr.marker != SSQ_MARKER || uint64_t{len} + kHeaderSize > room) {
            // Only a read of the shared position may throw the queue away; a stale own
            // position must not cost the frames that are held.
            if (shared) queue_clear(q);
            lock.unlock();
            TV_LOGW(SSQ_MSG_POS_BAD_SPLIT_MARKER);
            return TOVANTA_ERR_INVALID;
        }
        p = kHeaderSize - tail;
        if (mediaType != nullptr) *mediaType = hdr.mediaType;
        TV_LOGD(SSQ_MSG_POS_LENGTH, static_cast<int>(len));
        if (dst != nullptr) memcpy(dst, ring + p, len);
        p += len;
        TV_LOGD(SSQ_MSG_POS_OK);
        if (shared) {
            h->read_pos = p;
            count_out(q, hdr.mediaType, len);
        }
        return TOVANTA_OK_SPLIT_HEADER;
    }

    const uint8_t *hp = ring + p;
    const uint32_t len = load_u32(hp + kOffLength);
    if (load_u32(hp + kOffMarker) != SSQ_MARKER || uint64_t{len} + kHeaderSize > room) {
        TV_LOGW(SSQ_MSG_POS_BAD_MARKER);
        if (!shared) return TOVANTA_ERR_INVALID;
        h->clear_flag.store(1);
        lock.unlock();
        // The writer empties the queue and resets the flag on its next frame; without one the
        // wait ends after about a second.
        for (int i = 0; i < kClearWaitPolls && h->clear_flag.load() != 0; ++i) usleep(kClearWaitStepUs);
        return TOVANTA_ERR_INVALID;
    }
    const uint32_t type = load_u32(hp + kOffMediaType);
    if (mediaType != nullptr) *mediaType = type;
    if (channelId != nullptr) *channelId = load_u32(hp + kOffChannel);
    memcpy(fi, hp + kOffFrameinfo, SS_FRAMEINFO_STORED);
    p = copy_after_header(ring, size, p, len, dst, SSQ_MSG_POS_HEADER_ENDS_AT_END);
    if (shared) {
        h->read_pos = p;
        count_out(q, type, len);
    }
    return TOVANTA_OK;
}

}  // namespace

int queue_get(SS_QUEUE_OBJ_T *q, uint32_t *channelId, uint32_t *mediaType, SS_FRAMEINFO_T *fi,
              uint8_t *dst, uint8_t *keyFlag, uint32_t consume, const uint8_t **lent, uint32_t dstSize) {
    if (q == nullptr || q->pQueHeader == nullptr || q->pQueBuffer == nullptr || fi == nullptr)
        return TOVANTA_ERR_INVALID;
    SS_HEADER_T *h = q->pQueHeader;
    if (h->clear_flag.load() == 1) return TOVANTA_ERR_INVALID;
    const uint8_t *ring = q->pQueBuffer;
    const uint32_t size = h->buf_size;

    QueueLock lock(q);
    if (h->total_size <= kHeaderSize) return TOVANTA_ERR_INVALID;
    if (h->read_pos == size) {
        TV_LOGD(SSQ_MSG_RESET_READ_POS, static_cast<int>(h->read_pos), static_cast<int>(h->read_pos));
        h->read_pos = 0;
    }
    const uint32_t r = h->read_pos;

    if (uint64_t{r} + kHeaderSize > size) {
        SS_BUF_T hdr = join_header(ring, size, r);
        if (keyFlag != nullptr) {
            *keyFlag = hdr.frameinfo[kOffFrameType - kOffFrameinfo];
            memcpy(fi, hdr.frameinfo, SS_FRAMEINFO_STORED);
        }
        if (consume != 1) return TOVANTA_OK_SPLIT_HEADER;
        memcpy(fi, hdr.frameinfo, SS_FRAMEINFO_STORED);
        if (channelId != nullptr) *channelId = hdr.channelId;
        const uint32_t len = load_u32(hdr.frameinfo + (kOffLength - kOffFrameinfo));
        // A length beyond what is held is as damaged as a wrong marker.
        if (hdr.marker != SSQ_MARKER || uint64_t{len} + kHeaderSize > h->total_size) {
            queue_clear(q);
            lock.unlock();
            TV_LOGW(SSQ_MSG_BAD_SPLIT_MARKER);
            return TOVANTA_ERR_INVALID;
        }
        // Bytes behind a split header start at the ring's start and never wrap.
        const uint32_t at = kHeaderSize - (size - r);
        if (mediaType != nullptr) *mediaType = hdr.mediaType;
        if (len > dstSize) {
            h->read_pos = at + len;
            count_out(q, hdr.mediaType, len);
            return drop_too_long(len, dstSize);
        }
        if (lent != nullptr && may_lend(size, len)) {
            *lent = ring + at;
            note_loan(q, *lent, r, len);
        } else {
            if (dst != nullptr) memcpy(dst, ring + at, len);
            if (lent != nullptr) *lent = dst;
        }
        h->read_pos = at + len;
        count_out(q, hdr.mediaType, len);
        return TOVANTA_OK_SPLIT_HEADER;
    }

    const uint8_t *hp = ring + r;
    const uint32_t marker = load_u32(hp + kOffMarker);
    if (marker != SSQ_MARKER) {
        TV_LOGW(SSQ_MSG_BAD_MARKER_1, static_cast<int>(h->video_frames), static_cast<int>(h->total_size));
        TV_LOGW(SSQ_MSG_BAD_MARKER_HEX, (marker >> 24) & 0xFF, (marker >> 16) & 0xFF, (marker >> 8) & 0xFF,
                marker & 0xFF);
        h->clear_flag.store(1);
        TV_LOGW(SSQ_MSG_BAD_MARKER_2, static_cast<int>(h->video_frames), static_cast<int>(h->total_size));
        TV_LOGW(SSQ_MSG_BAD_MARKER_3, static_cast<int>(h->read_pos));
        return TOVANTA_ERR_INVALID;
    }
    if (keyFlag != nullptr) {
        *keyFlag = hp[kOffFrameType];
        memcpy(fi, hp + kOffFrameinfo, SS_FRAMEINFO_STORED);
    }
    if (consume != 1) {
        lock.unlock();
        h->first_time.store(fi->enqueueTime);
        return TOVANTA_OK;
    }
    const uint32_t type = load_u32(hp + kOffMediaType);
    if (mediaType != nullptr) *mediaType = type;
    if (channelId != nullptr) *channelId = load_u32(hp + kOffChannel);
    memcpy(fi, hp + kOffFrameinfo, SS_FRAMEINFO_STORED);
    const uint32_t len = load_u32(hp + kOffLength);
    if (uint64_t{len} + kHeaderSize > h->total_size) {
        if (uint64_t{r} + kHeaderSize + len <= size)
            TV_LOGD(SSQ_MSG_SHORT_ONE_PIECE, static_cast<int>(h->total_size),
                    static_cast<int>(len + kHeaderSize), static_cast<int>(h->read_pos));
        else
            TV_LOGD(SSQ_MSG_SHORT_WRAPPED);
        // The header cannot be right; ask the writer to start afresh, as for a wrong marker.
        h->clear_flag.store(1);
        return TOVANTA_ERR_INVALID;
    }
    if (len > dstSize) {
        h->read_pos = copy_after_header(ring, size, r, len, nullptr, SSQ_MSG_HEADER_ENDS_AT_END);
        count_out(q, type, len);
        return drop_too_long(len, dstSize);
    }
    const bool lend = lent != nullptr && may_lend(size, len);
    h->read_pos = copy_after_header(ring, size, r, len, dst, SSQ_MSG_HEADER_ENDS_AT_END, lend ? lent : nullptr);
    if (lend) {
        note_loan(q, *lent, r, len);
    } else if (lent != nullptr) {
        *lent = dst;
    }
    count_out(q, type, len);
    lock.unlock();
    h->first_time.store(fi->enqueueTime);
    return TOVANTA_OK;
}

int queue_borrow(SS_QUEUE_OBJ_T *q, uint32_t *mediaType, SS_FRAMEINFO_T *fi, uint8_t *spare, uint32_t spareSize,
                 const uint8_t **data) {
    if (q == nullptr || q->pQueHeader == nullptr || data == nullptr || spare == nullptr) return TOVANTA_ERR_INVALID;
    {
        QueueLock lock(q);
        if (queue_state(q).loaned != 0) {
            TV_LOGW("queue_borrow: the frame lent before has not been returned\n");
            return TOVANTA_ERR_INVALID;
        }
    }
    *data = nullptr;
    return queue_get(q, nullptr, mediaType, fi, spare, nullptr, 1, data, spareSize);
}

bool queue_has_frames(SS_QUEUE_OBJ_T *q) {
    if (q == nullptr || q->pQueHeader == nullptr) return false;
    QueueLock lock(q);
    return q->frameCount != 0;
}

uint32_t queue_frames(SS_QUEUE_OBJ_T *q) {
    if (q == nullptr || q->pQueHeader == nullptr) return 0;
    QueueLock lock(q);
    return q->frameCount;
}

void queue_return(SS_QUEUE_OBJ_T *q) {
    if (q == nullptr || q->pQueHeader == nullptr) return;
    QueueLock lock(q);
    queue_state(q).loaned = 0;
}

}  // namespace tv

extern "C" {

int SSQ_GetData(SS_QUEUE_OBJ_T *obj, uint32_t *channelId, uint32_t *mediaType, SS_FRAMEINFO_T *frameinfo,
                uint8_t *dst, uint8_t *keyFlag, uint32_t consume) {
    return tv::guard("SSQ_GetData", TOVANTA_ERR_INVALID,
                     [&] { return tv::queue_get(obj, channelId, mediaType, frameinfo, dst, keyFlag, consume); });
}

int SSQ_GetDataByPosition(SS_QUEUE_OBJ_T *obj, uint32_t position, uint32_t mode, uint32_t *channelId,
                          uint32_t *mediaType, SS_FRAMEINFO_T *frameinfo, uint8_t *dst) {
    return tv::guard("SSQ_GetDataByPosition", TOVANTA_ERR_INVALID, [&] {
        return tv::get_by_position(obj, position, mode, channelId, mediaType, frameinfo, dst);
    });
}

}  // extern "C"
