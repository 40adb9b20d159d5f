/* The frame queue: a ring of frames, each behind a 52-byte SS_BUF_T header. */
#ifndef TOVANTA_QUEUE_H
#define TOVANTA_QUEUE_H

#include <pthread.h>
#include <stdint.h>
#include "atomic.h"
#include "tovanta.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lays out a byte ring of encoded frames and declares the calls that fill and drain it.
   SS_QUEUE_OBJ_T ties one mutex to the SS_HEADER_T bookkeeping, the ring bytes and an array of
   SS_INDEX_T entries. A frame goes in through SSQ_AddData with its SS_FRAMEINFO_T, lies behind an
   SS_BUF_T, and comes out through SSQ_GetData or, by position, SSQ_GetDataByPosition. */
#define SSQ_MARKER 0x0FFFFFFFu

typedef struct SS_HEADER_T {
    uint32_t buf_size;
    uint32_t write_pos;
    uint32_t read_pos;
    uint32_t total_size;
    uint32_t video_frames;
    uint32_t full_flag;
    /* Atomic, so one thread may store it while another loads it; the plain words around it have no
       such guarantee and need the mutex. */
    TV_ATOMIC_U32 clear_flag;
    uint32_t index_capacity;
    uint32_t index_end;
    uint32_t index_count;
    TV_ATOMIC_U32 max_frame_size;
    TV_ATOMIC_U32 first_time;
    TV_ATOMIC_U32 last_time;
} SS_HEADER_T;

/* Frame metadata; the queue stores bytes 0..35. */
typedef struct SS_FRAMEINFO_T {
    uint32_t reserved0;
    uint8_t frameType;      /* FRAME_TYPE_KEY for a key frame */
    uint8_t reserved1[3];
    uint8_t reserved2[12];
    /* Sits at offset 4 + 1 + 3 + 12 = 20; the reserved bytes keep it there. */
    uint32_t length;
    uint32_t enqueueTime;
    uint32_t timestampSec;
    uint32_t timestampUsec;
    /* Starts at offset 36, just past the stored bytes, so its value does not travel through the
       ring. */
    uint32_t notStored;
} SS_FRAMEINFO_T;

#define SS_FRAMEINFO_STORED 36

/* Header in front of every frame in the ring. */
typedef struct SS_BUF_T {
    uint32_t channelId;
    uint32_t mediaType;
    uint32_t marker;        /* SSQ_MARKER */
    /* Raw bytes because the full SS_FRAMEINFO_T is 40 long: 12 + 36 + 4 gives the 52-byte header,
       where the whole struct would make it 56. */
    uint8_t frameinfo[SS_FRAMEINFO_STORED];
    uint32_t reserved;
} SS_BUF_T;

typedef struct SS_INDEX_T {
    uint32_t position;
    uint32_t enqueueTime;
    uint32_t timestampSec;
    uint32_t timestampUsec;
} SS_INDEX_T;

TV_STATIC_ASSERT(sizeof(SS_HEADER_T) == 52, "SS_HEADER_T is 13 words");
TV_STATIC_ASSERT(sizeof(SS_FRAMEINFO_T) == 40, "SS_FRAMEINFO_T is 40 bytes");
TV_STATIC_ASSERT(offsetof(SS_FRAMEINFO_T, frameType) == 4, "SS_FRAMEINFO_T.frameType");
TV_STATIC_ASSERT(offsetof(SS_FRAMEINFO_T, length) == 20, "SS_FRAMEINFO_T.length");
TV_STATIC_ASSERT(offsetof(SS_FRAMEINFO_T, enqueueTime) == 24, "SS_FRAMEINFO_T.enqueueTime");
TV_STATIC_ASSERT(offsetof(SS_FRAMEINFO_T, timestampUsec) == 32, "SS_FRAMEINFO_T.timestampUsec");
TV_STATIC_ASSERT(sizeof(SS_BUF_T) == 52, "SS_BUF_T is 52 bytes");
TV_STATIC_ASSERT(offsetof(SS_BUF_T, marker) == 8, "SS_BUF_T.marker");
TV_STATIC_ASSERT(offsetof(SS_BUF_T, frameinfo) == 12, "SS_BUF_T.frameinfo");
TV_STATIC_ASSERT(offsetof(SS_BUF_T, reserved) == 48, "SS_BUF_T.reserved");
TV_STATIC_ASSERT(sizeof(SS_INDEX_T) == 16, "SS_INDEX_T is 4 words");

typedef struct SS_QUEUE_OBJ_T {
    uint32_t channelId;
    uint32_t channelIdCopy;
    char name[52];
    pthread_mutex_t mutex;
    SS_HEADER_T *pQueHeader;
    uint8_t *pQueBuffer;
    SS_INDEX_T *pQueIndex;
    /* Fields below are additions of this library; they follow the specified ones. Under the lock. */
    uint32_t frameCount;           /* frames held */
    uint32_t overflowDropped[2];   /* frames the overflow rule deleted: [0] video, [1] other */
} SS_QUEUE_OBJ_T;

TOVANTA_API int SSQ_Init(SS_QUEUE_OBJ_T *obj, uint32_t unused, uint32_t channelId, const char *name,
                         uint32_t bufSize, uint32_t indexUnits, uint32_t mode);
TOVANTA_API int SSQ_Deinit(SS_QUEUE_OBJ_T *obj);
TOVANTA_API int SSQ_Clear(SS_QUEUE_OBJ_T *obj);
TOVANTA_API int SSQ_SetClearFlag(SS_QUEUE_OBJ_T *obj, uint32_t value);
TOVANTA_API int SSQ_AddFrameInfo(SS_QUEUE_OBJ_T *obj, uint32_t position, const SS_FRAMEINFO_T *frameinfo);
TOVANTA_API int SSQ_Lock(SS_QUEUE_OBJ_T *obj);
TOVANTA_API int SSQ_UnLock(SS_QUEUE_OBJ_T *obj);
/* There is no length argument for data, so the byte count has to come from frameinfo. */
TOVANTA_API int SSQ_AddData(SS_QUEUE_OBJ_T *obj, uint32_t channelId, uint32_t mediaType,
                            const SS_FRAMEINFO_T *frameinfo, const uint8_t *data, uint32_t allowDrop);
/* Test for a negative result, not for nonzero: TOVANTA_OK_SPLIT_HEADER (1000) is also success. dst
   comes without a capacity, so the caller answers for its room. */
TOVANTA_API int SSQ_GetData(SS_QUEUE_OBJ_T *obj, uint32_t *channelId, uint32_t *mediaType,
                            SS_FRAMEINFO_T *frameinfo, uint8_t *dst, uint8_t *keyFlag, uint32_t consume);
TOVANTA_API int SSQ_GetDataByPosition(SS_QUEUE_OBJ_T *obj, uint32_t position, uint32_t mode,
                                      uint32_t *channelId, uint32_t *mediaType,
                                      SS_FRAMEINFO_T *frameinfo, uint8_t *dst);

#ifdef __cplusplus
}
#endif

#endif
