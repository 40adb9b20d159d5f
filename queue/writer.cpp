// The queue writer: placement of one frame and the overflow rule.
#include "platform/log.h"
#include "queue/messages.h"
#include "queue/queue_internal.h"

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
          const uint8_t *data, uint32_t allowDrop);

// Deletes the oldest frames until more than L bytes of frame data are gone and the oldest frame
// left is a key frame, then stores the new frame. Runs without the lock: every read takes it.
int recover(SS_QUEUE_OBJ_T *q, uint32_t mediaType, const SS_FRAMEINFO_T *fi, const uint8_t *data) {
    SS_HEADER_T *h = q->pQueHeader;
    const uint32_t len = fi->length;
    TV_LOGD(SSQ_MSG_DELETE_HISTORY, static_cast<int>(len));

    uint32_t deleted = 0;
    uint64_t freed = 0;  // frame bytes deleted, headers not counted
    SS_FRAMEINFO_T scratch{};
    auto drop_oldest = [&] {
        if (queue_get(q, nullptr, nullptr, &scratch, nullptr, nullptr, 1) < 0) return false;
        freed += scratch.length;
        ++deleted;
        return true;
    };
    auto failed = [&] {
        TV_LOGD(SSQ_MSG_RECOVERY_FAILED);
        set_full_flag(q, 1);
        return TOVANTA_ERR_QUEUE_FULL;
    };

    for (;;) {
        if (h->clear_flag.load() == 1) {
            QueueLock lock(q);
            TV_LOGD(SSQ_MSG_RECOVERY_SIGNAL, static_cast<int>(h->write_pos));
            queue_clear(q);
            h->clear_flag.store(0);
            // The frame is not stored: report the failure so the caller resumes at a key frame.
            h->full_flag = 1;
            return TOVANTA_ERR_QUEUE_FULL;
        }
        while (freed <= len)
            if (!drop_oldest()) return failed();
        uint8_t key = 0;
        if (queue_get(q, nullptr, nullptr, &scratch, nullptr, &key, 0) < 0) return failed();
        if (key == FRAME_TYPE_KEY) {
            bool ok = store(q, q->channelId, mediaType, fi, data, 0) == TOVANTA_OK;
            TV_LOGD(SSQ_MSG_RECOVERY_TOTAL, static_cast<int>(deleted), static_cast<int>(freed),
                    ok ? "Success" : "fail", static_cast<int>(len));
            if (!ok) {
                set_full_flag(q, 1);
                return TOVANTA_ERR_QUEUE_FULL;
            }
            return TOVANTA_OK;
        }
        if (!drop_oldest()) return failed();
    }
}

int store(SS_QUEUE_OBJ_T *q, uint32_t channelId, uint32_t mediaType, const SS_FRAMEINFO_T *fi,
          const uint8_t *data, uint32_t allowDrop) {
    if (q == nullptr || q->pQueBuffer == nullptr || q->pQueHeader == nullptr || fi == nullptr ||
        data == nullptr || fi->length == 0)
        return TOVANTA_ERR_INVALID;
    SS_HEADER_T *h = q->pQueHeader;
    uint8_t *ring = q->pQueBuffer;
    const uint32_t len = fi->length;
    const uint32_t size = h->buf_size;
    // A frame that cannot fit even an empty ring is refused before anything is deleted for it.
    if (uint64_t{len} + kHeaderSize > size) {
        TV_LOGD(SSQ_MSG_TOO_LARGE, static_cast<int>(len), static_cast<int>(size));
        return TOVANTA_ERR_INVALID;
    }

    QueueLock lock(q);
    if (h->clear_flag.load() == 1) {
        TV_LOGD(SSQ_MSG_CLEAR_SIGNAL, static_cast<int>(h->write_pos));
        queue_clear(q);
        h->clear_flag.store(0);
    }
    if (uint64_t{len} + h->total_size + kHeaderSize > size) {
        TV_LOGD(SSQ_MSG_NO_ROOM, static_cast<int>(len), static_cast<int>(h->total_size),
                static_cast<int>(size), static_cast<int>(h->video_frames));
        lock.unlock();
        if (allowDrop != 1) return kNoRoom;
        return recover(q, mediaType, fi, data);
    }
    h->full_flag = 0;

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
    lock.unlock();

    h->last_time.store(fi->enqueueTime);
    if (len > h->max_frame_size.load()) h->max_frame_size.store(len);
    return TOVANTA_OK;
}

}  // namespace

}  // namespace tv

extern "C" int SSQ_AddData(SS_QUEUE_OBJ_T *obj, uint32_t channelId, uint32_t mediaType,
                           const SS_FRAMEINFO_T *frameinfo, const uint8_t *data, uint32_t allowDrop) {
    return tv::c_guard([&] {
        int rc = tv::store(obj, channelId, mediaType, frameinfo, data, allowDrop);
        return rc == tv::kNoRoom ? TOVANTA_OK : rc;
    });
}
