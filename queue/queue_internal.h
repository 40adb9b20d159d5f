// Internals shared by the queue's set-up, writer and readers.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstring>

#include "platform/guard.h"
#include "platform/log.h"
#include "tovanta/queue.h"

namespace tv {

constexpr uint32_t kHeaderSize = sizeof(SS_BUF_T);

// SS_BUF_T field offsets inside the ring.
constexpr uint32_t kOffChannel = 0;
constexpr uint32_t kOffMediaType = 4;
constexpr uint32_t kOffMarker = 8;
constexpr uint32_t kOffFrameinfo = 12;
constexpr uint32_t kOffFrameType = 16;
constexpr uint32_t kOffLength = 32;

inline uint32_t load_u32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A hold of the queue mutex; unlock() lets go early, the destructor otherwise. A hold taken
// while this thread already holds the same queue's mutex is a no-op, so a writer can run
// several steps as one (the overflow recovery). Lines logged under the hold reach the log
// sink once the mutex is free: a sink may call back into the queue.
class QueueLock {
public:
    explicit QueueLock(SS_QUEUE_OBJ_T *q) : m_(owner() == q ? nullptr : &q->mutex) {
        if (m_ == nullptr) return;
        log_defer_begin();
        pthread_mutex_lock(m_);
        owner() = q;
    }
    ~QueueLock() { unlock(); }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;
    void unlock() {
        if (m_ == nullptr) return;
        owner() = nullptr;
        pthread_mutex_unlock(m_);
        m_ = nullptr;
        log_defer_end();
    }

private:
    static SS_QUEUE_OBJ_T *&owner() {
        static thread_local SS_QUEUE_OBJ_T *q = nullptr;
        return q;
    }
    pthread_mutex_t *m_;
};

// The block pQueHeader points to: the public header, then the state of the push thread's
// loan (queue/reader.h). Every field is read and written under the queue mutex.
struct QueueState {
    SS_HEADER_T pub;
    uint32_t loaned;     // 1 while a frame's bytes are lent out of the ring
    uint32_t loanStart;  // ring position of the lent frame's header
    uint32_t loanLen;    // its header and bytes
};
inline QueueState &queue_state(SS_QUEUE_OBJ_T *q) { return *reinterpret_cast<QueueState *>(q->pQueHeader); }

// Bytes the writer must not write over: those held, and while a frame is lent, the lent frame
// and everything between it and the read position (lock held).
uint32_t queue_used(SS_QUEUE_OBJ_T *q);
// An empty ring with a frame lent out starts right behind it, so all the rest is free.
void queue_place_empty(SS_QUEUE_OBJ_T *q);

// SSQ_Clear's work, for callers that hold the lock. A lent frame's bytes stay untouched; the
// empty ring then begins right behind them.
void queue_clear(SS_QUEUE_OBJ_T *q);
// SSQ_AddFrameInfo's work, for the writer (lock held).
int queue_add_index(SS_QUEUE_OBJ_T *q, const SS_FRAMEINFO_T *fi);

// The overflow rule deleted a frame of this media type.
inline void queue_count_dropped(SS_QUEUE_OBJ_T *q, uint32_t mediaType) {
    QueueLock lock(q);
    q->overflowDropped[mediaType == MEDIA_TYPE_VIDEO ? 0 : 1] += 1;
}

// lent: a consumed frame whose bytes lie in one piece is lent (*lent points into the ring,
// nothing is copied to dst); one that wraps is copied to dst and *lent points there.
// dstSize: the most a consumed frame may carry (dst's room); a longer one is taken off the
// queue uncopied and dropped with a log line: TOVANTA_ERR_TOO_LARGE.
// SSQ_Init, SSQ_Deinit, SSQ_Lock and SSQ_UnLock.
int queue_init(SS_QUEUE_OBJ_T *q, uint32_t channelId, const char *name, uint32_t bufSize, uint32_t indexUnits,
               uint32_t mode);
int queue_deinit(SS_QUEUE_OBJ_T *q);
int queue_lock(SS_QUEUE_OBJ_T *q);
int queue_unlock(SS_QUEUE_OBJ_T *q);

int queue_get(SS_QUEUE_OBJ_T *q, uint32_t *channelId, uint32_t *mediaType, SS_FRAMEINFO_T *fi,
              uint8_t *dst, uint8_t *keyFlag, uint32_t consume, const uint8_t **lent = nullptr,
              uint32_t dstSize = UINT32_MAX);

}  // namespace tv
