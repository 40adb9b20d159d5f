/* The session record and the routines the library exports for its own use. */
#ifndef TOVANTA_SESSION_H
#define TOVANTA_SESSION_H

#include <pthread.h>
#include <stdint.h>
#include "atomic.h"
#include "records.h"
#include "queue.h"
#include "trace.h"
#include "tovanta.h"
#include "options.h"

#ifdef __cplusplus
extern "C" {
#endif

/* RTCP sender state of one stream on the current connection. Zero: nothing sent yet. */
typedef struct PUSH_RTCP_T {
    uint32_t packets;     /* RTP packets sent */
    uint32_t octets;      /* their payload octets */
    uint32_t reports;     /* sender reports sent */
    uint32_t reportTime;  /* now_sec() of the last sender report */
} PUSH_RTCP_T;

typedef struct PUSH_SESSION_T {
    TV_ATOMIC_U32 pushThreadFlag;
    TV_ATOMIC_U32 daemonThreadFlag;
    pthread_t pushThread;
    char serverAddr[128];
    int32_t port;
    char serverURL[128];
    int32_t channelId;
    void *userPtr;
    PUSH_EVENT_CALLBACK eventCallback;
    RTSP_CTX_T rtsp;
    PUSH_SOCKETS_T sockets;
    MEMORY_BUF_T recvBuf;
    MEMORY_BUF_T frameBuf;
    uint32_t rtpReady;
    SS_QUEUE_OBJ_T *queue;
    uint32_t waitKeyFrame;
    uint32_t lastActivityTime;
    TV_ATOMIC_U32 loopTime;
    TV_ATOMIC_I32 lastGetResult;
    /* Fields below are additions of this library; they follow the specified ones. */
    TV_ATOMIC_I32 wakeFd;          /* eventfd that wakes the push loop; -1 when none */
    pthread_mutex_t sockLock;      /* serialises closing a slot against stop's shutdown() */
    pthread_mutex_t paramLock;     /* parameter sets: ingest writes, push thread reads */
    uint32_t lastFrameTime;        /* push thread only */
    uint32_t sourceLostLogged;     /* push thread only */
    char udpDestAddr[16];          /* server address resolved at connect, for UDP sends */
    int32_t videoRtcpSock;         /* UDP RTCP sockets on client port p + 1 (UDP transport) */
    int32_t audioRtcpSock;
    TV_ATOMIC_U32 recording;       /* 1 while sending on a live connection: stop leaves time for TEARDOWN */
    uint32_t keepaliveTime;        /* push thread: now_sec() of the last keep-alive or of the RECORD answer */
    PUSH_RTCP_T videoRtcp;         /* push thread: sender report state, reset per connection */
    PUSH_RTCP_T audioRtcp;
    int64_t captureOffsetUs;       /* push thread: capture time minus wall clock, for the sender reports */
    uint32_t captureAnchored;      /* push thread: captureOffsetUs is set for this connection */
    /* Options: a value counts only while its bit in optionSet is set, else the default applies. */
    uint64_t optionSet;
    int64_t optionValue[TOVANTA_OPT_COUNT];
    char optionText[2][256];       /* TOVANTA_OPT_TLS_CA_FILE, TOVANTA_OPT_TLS_CA_DIR; under paramLock */
    TOVANTA_CONNECT_ERROR_T connectError; /* push thread: why the last connect failed */
    uint32_t failedAttempts;       /* push thread: cycles in a row that never reached sending */
    TV_ATOMIC_U32 ingestOpen;      /* 1 while the queue and wakeFd may be used by PushFrame */
    TV_ATOMIC_U32 pushersInside;   /* PushFrame calls between their check of ingestOpen and return */
    uint32_t sendingSince;         /* push thread: now_sec() when RECORD was answered */
    uint32_t videoKeySent;         /* push thread: a key frame went out on this connection */
    uint32_t videoSkipped;         /* push thread: video frames dropped while waiting for that key frame */
    uint32_t recvSkip;             /* push thread: bytes of an interleaved frame or a long body still to drop */
    uint32_t recvScanned;          /* push thread: bytes of the incomplete reply in recvBuf already searched */
    uint32_t secure;               /* rtsps: the RTSP connection runs TLS */
    int32_t serverFamily;          /* push thread: AF_INET or AF_INET6 of the connection */
    char serverIp[48];             /* push thread: numeric address the connection reached (UDP, SDP) */
    struct TV_SESSION_STATS *stats; /* counters of Tovanta_GetStats; made by create, freed by release */
    TV_ATOMIC_U32 loopState;       /* wake-up protocol of the push loop (session/session_util.cpp) */
    TV_ATOMIC_U32 loopTurns;       /* waits the push thread has begun; tests count loop turns by it */
    TV_ATOMIC_U32 loopWaitSec;     /* now_sec() the push thread acted on before its last wait began */
    TV_ATOMIC_U32 watchTurns;      /* polls the watchdog has done */
} PUSH_SESSION_T;

/* The packetizers read the stop flag through the record's address. */
TV_STATIC_ASSERT(offsetof(PUSH_SESSION_T, pushThreadFlag) == 0, "the session record begins with its thread flag");

TOVANTA_API int __CALLBACK_EVENT(PUSH_SESSION_T *session, int eventCode, void *payload);
TOVANTA_API void *__PushProcThread(void *session);
TOVANTA_API void *__PushDaemonThread(void *session);
TOVANTA_API void __CLOSE_SOCKET(int32_t *slot);

#ifdef __cplusplus
}
#endif

#endif
