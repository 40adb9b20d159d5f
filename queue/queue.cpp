// Queue set-up and tear-down, emptying, the clear request, locking and the frame index.
#include <cstdlib>
#include <new>

#include "platform/alloc.h"
#include "queue/queue_internal.h"

namespace tv {

namespace {

constexpr uint64_t kIndexEntriesPerUnit = 30;

// The header goes back to free() through pQueHeader, so pub has to stay at offset 0 of QueueState.
// Nulling each pointer makes a repeated call harmless.
void release_parts(SS_QUEUE_OBJ_T *q) {
    free(q->pQueHeader);
    q->pQueHeader = nullptr;
    free(q->pQueBuffer);
    q->pQueBuffer = nullptr;
    free(q->pQueIndex);
    q->pQueIndex = nullptr;
}

}  // namespace

int queue_init(SS_QUEUE_OBJ_T *q, uint32_t channelId, const char *name, uint32_t bufSize,
               uint32_t indexUnits, uint32_t mode) {
    if (q == nullptr || (mode == 1 && bufSize == 0)) return TOVANTA_ERR_INVALID;
    // Nulls the three pointers, so the failure path can release whatever was obtained. Blocks of
    // an earlier set-up are forgotten, not freed: call queue_deinit before reusing a queue.
    memset(static_cast<void *>(q), 0, sizeof *q);
    q->channelId = channelId;
    q->channelIdCopy = channelId;
    if (name != nullptr) {
        strncpy(q->name, name, sizeof q->name - 1);
        q->name[sizeof q->name - 1] = '\0';
    }
    pthread_mutex_init(&q->mutex, nullptr);

    // Held in a local until everything has succeeded. A failed set-up thus leaves pQueHeader null,
    // and a later queue_deinit does not destroy the mutex a second time.
    void *hdr = mem_alloc(sizeof(QueueState));
    // A zero-sized ring still gets a block, so the writer can refuse frames by size.
    q->pQueBuffer = static_cast<uint8_t *>(mem_alloc(bufSize != 0 ? bufSize : 1));
    uint64_t entries = uint64_t{indexUnits} * kIndexEntriesPerUnit;
    bool indexOk = true;
    if (indexUnits != 0) {
        // The 64-bit product keeps the check honest: 143165577 units give 4294967310 entries, more
        // than the 32-bit index_capacity can hold.
        if (entries > UINT32_MAX) {
            indexOk = false;
        } else {
            q->pQueIndex = static_cast<SS_INDEX_T *>(mem_calloc(entries, sizeof(SS_INDEX_T)));
            indexOk = q->pQueIndex != nullptr;
        }
    }
    if (hdr == nullptr || q->pQueBuffer == nullptr || !indexOk) {
        free(hdr);
        release_parts(q);
        pthread_mutex_destroy(&q->mutex);
        return TOVANTA_ERR_INVALID;
    }
    q->pQueHeader = &(new (hdr) QueueState())->pub;
    q->pQueHeader->buf_size = bufSize;
    q->pQueHeader->index_capacity = static_cast<uint32_t>(indexUnits != 0 ? entries : 0);
    return TOVANTA_OK;
}

int queue_deinit(SS_QUEUE_OBJ_T *q) {
    if (q == nullptr) return TOVANTA_ERR_INVALID;
    // Only a queue that queue_init set up has a header and a live mutex.
    bool ready = q->pQueHeader != nullptr;
    release_parts(q);
    if (ready) pthread_mutex_destroy(&q->mutex);
    return TOVANTA_OK;
}

// The mutex has default attributes, so a thread already holding it must not lock it again.
int queue_lock(SS_QUEUE_OBJ_T *q) {
    if (q == nullptr) return TOVANTA_ERR_INVALID;
    pthread_mutex_lock(&q->mutex);
    return TOVANTA_OK;
}

int queue_unlock(SS_QUEUE_OBJ_T *q) {
    if (q == nullptr) return TOVANTA_ERR_INVALID;
    pthread_mutex_unlock(&q->mutex);
    return TOVANTA_OK;
}

// Moves an empty ring's positions to the first byte behind the lent span, so new data does not
// start on lent bytes. With size 100, a loan at 90 of 20 bytes gives (90 + 20) % 100 = 10.
void queue_place_empty(SS_QUEUE_OBJ_T *q) {
    SS_HEADER_T *h = q->pQueHeader;
    const QueueState &st = queue_state(q);
    if (st.loaned == 0 || h->total_size != 0) return;
    h->write_pos = h->read_pos = static_cast<uint32_t>((uint64_t{st.loanStart} + st.loanLen) % h->buf_size);
}

// Counts what the writer cannot use while bytes are lent: the loan, the gap from its end to the
// read position, and the stored bytes. With size 100, a loan at 90 of 20 bytes, read_pos 25 and
// total_size 30, the gap is 15 and the result 65.
uint32_t queue_used(SS_QUEUE_OBJ_T *q) {
    const SS_HEADER_T *h = q->pQueHeader;
    const QueueState &st = queue_state(q);
    if (st.loaned == 0) return h->total_size;
    // An empty ring is placed behind the lent bytes before the next store.
    if (h->total_size == 0) return st.loanLen;
    const uint32_t size = h->buf_size;
    const uint32_t loanEnd = static_cast<uint32_t>((uint64_t{st.loanStart} + st.loanLen) % size);
    // A read position equal to the size means the start of the ring.
    const uint32_t r = h->read_pos == size ? 0 : h->read_pos;
    const uint32_t behind = static_cast<uint32_t>((uint64_t{r} + size - loanEnd) % size);
    return h->total_size + st.loanLen + behind;
}

// Zeroes the ring but leaves lent bytes untouched, as their borrower may still be reading them.
// The clear flag is left as it was.
void queue_clear(SS_QUEUE_OBJ_T *q) {
    SS_HEADER_T *h = q->pQueHeader;
    const QueueState &st = queue_state(q);
    const uint32_t size = h->buf_size;
    h->write_pos = 0;
    h->read_pos = 0;
    h->total_size = 0;
    h->video_frames = 0;
    q->frameCount = 0;
    h->index_end = 0;
    h->index_count = 0;
    if (st.loaned == 0) {
        memset(q->pQueBuffer, 0, size);
        return;
    }
    const uint64_t end = uint64_t{st.loanStart} + st.loanLen;
    h->write_pos = h->read_pos = static_cast<uint32_t>(end % size);
    if (end <= size) {
        memset(q->pQueBuffer, 0, st.loanStart);
        memset(q->pQueBuffer + end, 0, size - end);
    } else {
        // A wrapped loan leaves one free stretch in the middle: with size 100 and a loan at 90 of
        // 20 bytes, bytes 10 to 89 are zeroed.
        memset(q->pQueBuffer + (end - size), 0, st.loanStart - (end - size));
    }
}

int queue_add_index(SS_QUEUE_OBJ_T *q, const SS_FRAMEINFO_T *fi) {
    if (q == nullptr || q->pQueHeader == nullptr || q->pQueIndex == nullptr || fi == nullptr)
        return TOVANTA_ERR_INVALID;
    SS_HEADER_T *h = q->pQueHeader;
    uint32_t cap = h->index_capacity;
    if (cap == 0) return TOVANTA_ERR_INVALID;
    uint32_t slot;
    if (h->index_count >= cap) {
        // Full: the oldest entry gives way.
        memmove(q->pQueIndex, q->pQueIndex + 1, (cap - 1) * sizeof(SS_INDEX_T));
        // With a capacity of 30, entries 1 to 29 have moved to 0 to 28, and the new one takes 29.
        slot = cap - 1;
        h->index_count = cap;
    } else {
        slot = h->index_count;
        h->index_count = slot + 1;
    }
    SS_INDEX_T &e = q->pQueIndex[slot];
    // Records the write position at the time of the call, so calling before or after the frame is
    // stored decides where the entry points.
    e.position = h->write_pos;
    e.enqueueTime = fi->enqueueTime;
    e.timestampSec = fi->timestampSec;
    e.timestampUsec = fi->timestampUsec;
    h->index_end = h->index_count;
    return TOVANTA_OK;
}

}  // namespace tv

extern "C" {

int SSQ_Init(SS_QUEUE_OBJ_T *obj, uint32_t, uint32_t channelId, const char *name, uint32_t bufSize,
             uint32_t indexUnits, uint32_t mode) {
    return tv::guard("SSQ_Init", TOVANTA_ERR_INVALID,
                     [&] { return tv::queue_init(obj, channelId, name, bufSize, indexUnits, mode); });
}

int SSQ_Deinit(SS_QUEUE_OBJ_T *obj) {
    return tv::guard("SSQ_Deinit", TOVANTA_ERR_INVALID, [&] { return tv::queue_deinit(obj); });
}

int SSQ_Clear(SS_QUEUE_OBJ_T *obj) {
    return tv::guard("SSQ_Clear", TOVANTA_ERR_INVALID, [&] {
        if (obj == nullptr || obj->pQueBuffer == nullptr || obj->pQueHeader == nullptr)
            return TOVANTA_ERR_INVALID;
        tv::queue_clear(obj);
        return TOVANTA_OK;
    });
}

int SSQ_SetClearFlag(SS_QUEUE_OBJ_T *obj, uint32_t value) {
    return tv::guard("SSQ_SetClearFlag", TOVANTA_ERR_INVALID, [&] {
        if (obj == nullptr || obj->pQueBuffer == nullptr || obj->pQueHeader == nullptr)
            return TOVANTA_ERR_INVALID;
        // Only raises or lowers the request; nothing is emptied here.
        obj->pQueHeader->clear_flag.store(value);
        return TOVANTA_OK;
    });
}

int SSQ_AddFrameInfo(SS_QUEUE_OBJ_T *obj, uint32_t, const SS_FRAMEINFO_T *frameinfo) {
    return tv::guard("SSQ_AddFrameInfo", TOVANTA_ERR_INVALID, [&] {
        return tv::queue_add_index(obj, frameinfo);
    });
}

// On success the mutex stays held after the return, until SSQ_UnLock is called.
int SSQ_Lock(SS_QUEUE_OBJ_T *obj) {
    return tv::guard("SSQ_Lock", TOVANTA_ERR_INVALID, [&] { return tv::queue_lock(obj); });
}

int SSQ_UnLock(SS_QUEUE_OBJ_T *obj) {
    return tv::guard("SSQ_UnLock", TOVANTA_ERR_INVALID, [&] { return tv::queue_unlock(obj); });
}

}  // extern "C"
