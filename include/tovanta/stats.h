/* Session statistics: Tovanta_GetStats. The record grows at its end only; a caller sets
 * size = sizeof(TOVANTA_STATS_T) of its own header, and nothing past that many bytes is written. */
#ifndef TOVANTA_STATS_H
#define TOVANTA_STATS_H

#include <stdint.h>
#include "tovanta.h"

#ifdef __cplusplus
extern "C" {
#endif

/* TOVANTA_STATS_T.state */
#define TOVANTA_STATE_IDLE       0 /* not started, or stopped */
#define TOVANTA_STATE_CONNECTING 1 /* opening the connection */
#define TOVANTA_STATE_HANDSHAKE  2 /* ANNOUNCE .. RECORD */
#define TOVANTA_STATE_SENDING    3 /* RECORD answered: media flow */
#define TOVANTA_STATE_PAUSED     4 /* waiting before the next connection attempt */

/* One stream (video or audio). Counts run from the session's start. */
typedef struct TOVANTA_STREAM_STATS_T {
    uint64_t framesPushed;     /* frames handed to Tovanta_PushFrame */
    uint64_t framesSent;       /* frames the packetizer sent whole */
    uint64_t droppedOverflow;  /* frames lost to a full ring: deleted, or refused at push */
    uint64_t droppedLatency;   /* frames the latency cap dropped at the pump */
    uint64_t droppedRefused;   /* frames the packetizer or the ring refused (malformed, too large),
                                  or whose UDP datagrams the kernel refused (EPERM, ENETUNREACH...) */
    uint64_t droppedResume;    /* video delta frames skipped until a connection's first key frame */
    uint64_t bytesSent;        /* RTP bytes sent, 12-byte header included, "$" prefix not */
    uint64_t packetsSent;      /* RTP packets sent */
    uint32_t sendRateBps;      /* RTP bit rate over the last second */
    uint32_t reportsReceived;  /* RTCP receiver reports about this stream */
    /* From the last receiver report; meaningful once reportsReceived > 0. */
    uint32_t fractionLost;     /* lost since the previous report, in 1/256 */
    int32_t cumulativeLost;    /* packets lost in total (may be negative with duplicates) */
    uint32_t jitter;           /* interarrival jitter, RTP timestamp units */
    int32_t rttMs;             /* round-trip time from LSR/DLSR; -1 while unknown */
} TOVANTA_STREAM_STATS_T;

typedef struct TOVANTA_STATS_T {
    uint32_t size;                  /* in: bytes the caller's record holds; out: bytes written */
    uint32_t state;                 /* TOVANTA_STATE_* */
    uint64_t timeInStateMs;         /* since the state was entered */
    uint64_t connectAttempts;       /* connection attempts (TCP connects tried) */
    uint64_t connectsEstablished;   /* attempts whose TCP connection was made */
    uint64_t recordsStarted;        /* connections that reached sending */
    int32_t lastRtspStatus;         /* status code of the last refusal (PUSH_EVENT_RTSP_STATUS); 0 none */
    int32_t lastConnectReason;      /* sysError of the last failed connect (PUSH_EVENT_CONNECT_FAILED:
                                       connect's errno, or the resolver's code); 0 none */
    uint32_t queueBytes;            /* ring bytes in use, frame headers included */
    uint32_t queueCapacity;         /* ring size in bytes */
    uint32_t queueFrames;           /* frames queued */
    uint32_t queueOldestMs;         /* age of the oldest queued frame; 0 when empty */
    uint32_t congested;             /* 1 between PUSH_EVENT_CONGESTION and _CLEARED */
    uint32_t reserved;
    TOVANTA_STREAM_STATS_T video;
    TOVANTA_STREAM_STATS_T audio;
    /* From here on: fields a record of 248 bytes does not have. */
    uint64_t videoReanchors;        /* jumps of the caller's video capture clock absorbed */
    uint64_t audioReanchors;        /* the same for audio */
    /* From here on: fields a record of 264 bytes does not have. */
    uint64_t videoBacklogSkipped;   /* video frames skipped from the backlog at connect
                                       (TOVANTA_OPT_CONNECT_BACKLOG_MS) */
    uint64_t audioBacklogSkipped;   /* the same for audio */
} TOVANTA_STATS_T;

TV_STATIC_ASSERT(sizeof(TOVANTA_STREAM_STATS_T) == 88, "TOVANTA_STREAM_STATS_T is 88 bytes");
TV_STATIC_ASSERT(offsetof(TOVANTA_STATS_T, video) == 72, "TOVANTA_STATS_T.video");
TV_STATIC_ASSERT(offsetof(TOVANTA_STATS_T, videoReanchors) == 248, "TOVANTA_STATS_T.videoReanchors");
TV_STATIC_ASSERT(offsetof(TOVANTA_STATS_T, videoBacklogSkipped) == 264, "TOVANTA_STATS_T.videoBacklogSkipped");
TV_STATIC_ASSERT(sizeof(TOVANTA_STATS_T) == 280, "TOVANTA_STATS_T is 280 bytes");

/* Payload of PUSH_EVENT_CONGESTION and PUSH_EVENT_CONGESTION_CLEARED, valid during the call. */
typedef struct TOVANTA_CONGESTION_T {
    uint32_t sendRateBps;   /* RTP bit rate of both streams over the last second */
    uint32_t pushRateBps;   /* bit rate the caller pushed over the last second */
    uint32_t queueAgeMs;    /* age of the oldest queued frame */
    uint32_t queueBytes;    /* ring bytes in use */
} TOVANTA_CONGESTION_T;

/* Fills *out up to out->size bytes (at least 8) from any thread; cheap, takes no lock held
 * across I/O. 0, or TOVANTA_ERR_HANDLE for a null handle or record or a size below 8. */
TOVANTA_API int Tovanta_GetStats(TOVANTA_HANDLE handle, TOVANTA_STATS_T *out);

#ifdef __cplusplus
}
#endif

#endif
