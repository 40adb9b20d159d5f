/* The session record and the routines the library exports for its own use. */
#ifndef TOVANTA_SESSION_H
#define TOVANTA_SESSION_H

#include <pthread.h>
#include <stdint.h>
#include "atomic.h"
#include "queue.h"
#include "trace.h"
#include "tovanta.h"
#include "options.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTSP_CMD_ANNOUNCE 1
#define RTSP_CMD_SETUP    2
#define RTSP_CMD_RECORD   3

/* Authentication state of one RTSP connection: the challenge being answered. Zero: none. */
typedef struct RTSP_AUTH_T {
    uint32_t scheme;      /* 0 none, 1 Basic, 2 Digest MD5, 3 Digest SHA-256 */
    uint32_t sess;        /* Digest algorithm ...-sess */
    uint32_t qopAuth;     /* Digest qop=auth */
    uint32_t nonceCount;  /* Digest requests sent with this nonce */
    uint32_t retried;     /* the request awaiting its answer repeats one refused with 401 */
    char realm[128];
    char nonce[256];
    char opaque[256];
    char cnonce[64];
} RTSP_AUTH_T;

/* RTSP and RTP state of a session; passed to the RTSP routines and the audio packetizer. */
typedef struct RTSP_CTX_T {
    uint32_t videoCodec;
    uint32_t audioCodec;
    int32_t samplerate;
    uint32_t channels;
    uint32_t bitsPerSample;
    int32_t videoInterleaved[2];
    int32_t audioInterleaved[2];
    uint8_t vps[256];
    uint8_t sps[256];
    uint8_t pps[256];
    int32_t vpsLen;
    int32_t spsLen;
    int32_t ppsLen;
    char sdp[1024];
    uint32_t sdpLen;
    char sessionId[64];
    int32_t cseq;
    uint32_t videoSeq;
    uint32_t audioSeq;
    uint32_t audioTimestamp;
    uint32_t lastCommand;
    uint32_t transport;
    /* Fields below are additions of this library; they follow the specified ones. */
    char userName[128];      /* credentials; an empty userName asks for no authentication */
    char password[128];
    int32_t sessionTimeout;  /* seconds from ";timeout=N" of the Session header; 0 when none */
    uint32_t dialogueStep;   /* the request awaiting its answer (kept by the RTSP dialogue) */
    RTSP_AUTH_T auth;
} RTSP_CTX_T;

TV_STATIC_ASSERT(offsetof(RTSP_CTX_T, vps) == 36, "RTSP_CTX_T.vps");
TV_STATIC_ASSERT(offsetof(RTSP_CTX_T, vpsLen) == 804, "RTSP_CTX_T.vpsLen");
TV_STATIC_ASSERT(offsetof(RTSP_CTX_T, sdp) == 816, "RTSP_CTX_T.sdp");
TV_STATIC_ASSERT(offsetof(RTSP_CTX_T, sessionId) == 1844, "RTSP_CTX_T.sessionId");
TV_STATIC_ASSERT(offsetof(RTSP_CTX_T, transport) == 1928, "RTSP_CTX_T.transport");

/* Socket slots: above 0 open, -1 or 0 closed. */
typedef struct PUSH_SOCKETS_T {
    int32_t rtspSock;
    int32_t videoSock;
    int32_t videoClientPort[2];
    int32_t videoServerPort[2];
    int32_t audioSock;
    int32_t audioClientPort[2];
    int32_t audioServerPort[2];
} PUSH_SOCKETS_T;

TV_STATIC_ASSERT(sizeof(PUSH_SOCKETS_T) == 44, "PUSH_SOCKETS_T is 11 words");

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
    uint32_t secure;               /* rtsps: the RTSP connection runs TLS */
    int32_t serverFamily;          /* push thread: AF_INET or AF_INET6 of the connection */
    char serverIp[48];             /* push thread: numeric address the connection reached (UDP, SDP) */
} PUSH_SESSION_T;

TOVANTA_API int __CALLBACK_EVENT(PUSH_SESSION_T *session, int eventCode, void *payload);
TOVANTA_API void *__PushProcThread(void *session);
TOVANTA_API void *__PushDaemonThread(void *session);
TOVANTA_API void __CLOSE_SOCKET(int32_t *slot);

#ifdef __cplusplus
}
#endif

#endif
