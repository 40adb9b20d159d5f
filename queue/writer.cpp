// The queue writer: placement of one frame and the overflow rule.
#include "platform/log.h"
#include "queue/messages.h"
#include "queue/queue_internal.h"
#include "queue/writer.h"

namespace tv {

namespace {

// Internal result of a store that found no room and was not allowed to drop; the C entry
// point reports it as 0.
constexpr int kNoRoom = 1;

void set_full_flag(SS_QUEUE_OBJ_T *q, uint32_t v) {
    QueueLock lock(q);
    q->pQueHeader->full_flag = v;
}

int store(SS_QUEUE_OBJ_T *q, uint32_t channelId, uint32_t mediaType, const SS_FRAMEINFO_T *fi,
          const uint8_t *data, uint32_t allowDrop, bool *videoCut);

// What the recovery needs to know about the ring: bytes held and the oldest frame's kind.
struct Oldest {
    bool any = false;
    uint32_t held = 0;
    bool videoKey = false;
};

Oldest look_at_oldest(SS_QUEUE_OBJ_T *q) {
    SS_HEADER_T *h = q->pQueHeader;
    QueueLock lock(q);
    Oldest o;
    o.held = queue_used(q);
    if (h->total_size <= kHeaderSize) return o;
    const uint32_t size = h->buf_size;
    uint32_t r = h->read_pos == size ? 0 : h->read_pos;
    uint8_t hb[kHeaderSize];
    const uint32_t tail = size - r < kHeaderSize ? size - r : kHeaderSize;
    memcpy(hb, q->pQueBuffer + r, tail);
    memcpy(hb + tail, q->pQueBuffer, kHeaderSize - tail);
    o.any = true;
    o.videoKey = load_u32(hb + kOffMediaType) == MEDIA_TYPE_VIDEO && hb[kOffFrameType] == FRAME_TYPE_KEY;
    return o;
}

// Makes room for the new frame and stores it. Old frames go oldest first until the frame
// fits; once a video frame has gone, the video frames after it have lost their reference, so
// deletion goes on up to the next video key frame (or until the ring is empty). A frame that
// fits the empty ring is then stored, except a video delta frame that would follow deleted
// video: it is refused (-1000) and *videoCut tells the caller that video must restart at a
// key frame. The whole recovery holds the lock: a reader taking frames between a look at the
// oldest frame and its deletion, or between two deletions, would send a delta frame whose
// reference is gone.
int recover(SS_QUEUE_OBJ_T *q, uint32_t mediaType, const SS_FRAMEINFO_T *fi, const uint8_t *data,
            bool *videoCut) {
    SS_HEADER_T *h = q->pQueHeader;
    const uint32_t len = fi->length;
    const uint32_t size = h->buf_size;
    const bool video = mediaType == MEDIA_TYPE_VIDEO;
    const bool key = video && fi->frameType == FRAME_TYPE_KEY;
    TV_LOGD(SSQ_MSG_DELETE_HISTORY, static_cast<int>(len));
    QueueLock hold(q);

    uint32_t deleted = 0;
    uint64_t freed = 0;  // frame bytes deleted, headers not counted
    bool cut = false;    // video frames were deleted and no video key frame leads the ring yet
    SS_FRAMEINFO_T scratch{};
    auto report = [&](bool ok) {
        TV_LOGD(SSQ_MSG_RECOVERY_TOTAL, static_cast<int>(deleted), static_cast<int>(freed), ok ? "Success" : "fail",
                static_cast<int>(len));
        if (ok) return TOVANTA_OK;
        set_full_flag(q, 1);
        return TOVANTA_ERR_QUEUE_FULL;
    };

    // Other producers may fill the room again before the store; each round deletes or stores.
    constexpr int kStoreTries = 8;
    for (int tries = 0;;) {
        if (h->clear_flag.load() == 1) {
            QueueLock lock(q);
            TV_LOGD(SSQ_MSG_RECOVERY_SIGNAL, static_cast<int>(h->write_pos));
            queue_clear(q);
            h->clear_flag.store(0);
            // The frame is not stored and video lost its reference.
            h->full_flag = 1;
            *videoCut = true;
            return TOVANTA_ERR_QUEUE_FULL;
        }
        const Oldest o = look_at_oldest(q);
        const bool room = uint64_t{len} + o.held + kHeaderSize <= size;
        if (room && (!o.any || !cut || o.videoKey)) {
            if (o.any) cut = false;
            if (cut && video && !key) {
                *videoCut = true;
                return report(false);
            }
            int rc = store(q, q->channelId, mediaType, fi, data, 0, videoCut);
            if (rc == TOVANTA_OK) {
                *videoCut = cut && !key;
                return report(true);
            }
            if (rc != kNoRoom || ++tries == kStoreTries) {
                *videoCut = cut && !key;
                return report(false);
            }
            continue;
        }
        uint32_t gone = 0;
        if (queue_get(q, nullptr, &gone, &scratch, nullptr, nullptr, 1) < 0) {
            // Nothing left to delete, or a damaged header: start afresh at the next key frame.
            TV_LOGW(SSQ_MSG_RECOVERY_FAILED);
            set_full_flag(q, 1);
            *videoCut = true;
            return TOVANTA_ERR_QUEUE_FULL;
        }
        queue_count_dropped(q, gone);
        freed += scratch.length;
        ++deleted;
        if (gone == MEDIA_TYPE_VIDEO) cut = true;
    }
}

int store(SS_QUEUE_OBJ_T *q, uint32_t channelId, uint32_t mediaType, const SS_FRAMEINFO_T *fi,
          const uint8_t *data, uint32_t allowDrop, bool *videoCut) {
    if (q == nullptr || q->pQueBuffer == nullptr || q->pQueHeader == nullptr || fi == nullptr ||
        data == nullptr || fi->length == 0)
        return TOVANTA_ERR_INVALID;
    SS_HEADER_T *h = q->pQueHeader;
    uint8_t *ring = q->pQueBuffer;
    const uint32_t len = fi->length;
    const uint32_t size = h->buf_size;
    // A frame that cannot fit even an empty ring is refused before anything is deleted for it.
    if (uint64_t{len} + kHeaderSize > size) {
        TV_LOGW(SSQ_MSG_TOO_LARGE, static_cast<int>(len), static_cast<int>(size));
        return TOVANTA_ERR_INVALID;
    }

    QueueLock lock(q);
    if (h->clear_flag.load() == 1) {
        TV_LOGD(SSQ_MSG_CLEAR_SIGNAL, static_cast<int>(h->write_pos));
        queue_clear(q);
        h->clear_flag.store(0);
    }
    if (uint64_t{len} + queue_used(q) + kHeaderSize > size) {
        TV_LOGD(SSQ_MSG_NO_ROOM, static_cast<int>(len), static_cast<int>(h->total_size),
                static_cast<int>(size), static_cast<int>(h->video_frames));
        lock.unlock();
        if (allowDrop != 1) return kNoRoom;
        return recover(q, mediaType, fi, data, videoCut);
    }
    h->full_flag = 0;
    queue_place_empty(q);

    SS_BUF_T hdr;
    hdr.channelId = channelId;
    hdr.mediaType = mediaType;
    hdr.marker = SSQ_MARKER;
    memcpy(hdr.frameinfo, fi, SS_FRAMEINFO_STORED);
    hdr.reserved = 0;
    const uint8_t *hb = reinterpret_cast<const uint8_t *>(&hdr);

    const bool video = mediaType == MEDIA_TYPE_VIDEO;
    if (video) queue_add_index(q, fi);

    const uint32_t w = h->write_pos;
    const uint32_t left = size - w;
    if (uint64_t{w} + kHeaderSize + len <= size) {  // fits
        memcpy(ring + w, hb, kHeaderSize);
        memcpy(ring + w + kHeaderSize, data, len);
        h->write_pos = w + kHeaderSize + len;
        if (h->first_time.load() == 0) h->first_time.store(fi->enqueueTime);
    } else if (left == 0) {  // the previous frame ended at the end of the ring
        memcpy(ring, hb, kHeaderSize);
        memcpy(ring + kHeaderSize, data, len);
        h->write_pos = kHeaderSize + len;
        TV_LOGD(SSQ_MSG_WRITE_FROM_START, static_cast<int>(h->write_pos));
    } else if (left < kHeaderSize) {  // header split at the end
        const uint32_t rest = kHeaderSize - left;
        memcpy(ring + w, hb, left);
        memcpy(ring, hb + left, rest);
        memcpy(ring + rest, data, len);
        h->write_pos = rest + len;
    } else if (left == kHeaderSize) {  // header ends at the end, bytes at the start
        memcpy(ring + w, hb, kHeaderSize);
        memcpy(ring, data, len);
        h->write_pos = len;
        TV_LOGD(SSQ_MSG_HEADER_AT_END, static_cast<int>(len));
    } else {  // bytes split at the end
        const uint32_t d = left - kHeaderSize;
        memcpy(ring + w, hb, kHeaderSize);
        memcpy(ring + w + kHeaderSize, data, d);
        memcpy(ring, data + d, len - d);
        h->write_pos = len - d;
    }
    h->total_size += kHeaderSize + len;
    if (video) h->video_frames += 1;
    q->frameCount += 1;
    lock.unlock();

    h->last_time.store(fi->enqueueTime);
    if (len > h->max_frame_size.load()) h->max_frame_size.store(len);
    return TOVANTA_OK;
}

}  // namespace

int queue_add(SS_QUEUE_OBJ_T *q, uint32_t channelId, uint32_t mediaType, const SS_FRAMEINFO_T *fi,
              const uint8_t *data, uint32_t allowDrop, bool *videoCut) {
    *videoCut = false;
    int rc = store(q, channelId, mediaType, fi, data, allowDrop, videoCut);
    return rc == kNoRoom ? TOVANTA_OK : rc;
}

}  // namespace tv

extern "C" int SSQ_AddData(SS_QUEUE_OBJ_T *obj, uint32_t channelId, uint32_t mediaType,
                           const SS_FRAMEINFO_T *frameinfo, const uint8_t *data, uint32_t allowDrop) {
    bool videoCut = false;
    return tv::guard("SSQ_AddData", TOVANTA_ERR_INVALID,
                     [&] { return tv::queue_add(obj, channelId, mediaType, frameinfo, data, allowDrop, &videoCut); });
}
