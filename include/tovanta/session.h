/* The session record and the routines the library exports for its own use. */
#ifndef TOVANTA_SESSION_H
#define TOVANTA_SESSION_H

#include <pthread.h>
#include <stdint.h>
#include "atomic.h"
#include "queue.h"
#include "trace.h"
#include "tovanta.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTSP_CMD_ANNOUNCE 1
#define RTSP_CMD_SETUP    2
#define RTSP_CMD_RECORD   3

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
} PUSH_SESSION_T;

TOVANTA_API int __CALLBACK_EVENT(PUSH_SESSION_T *session, int eventCode, void *payload);
TOVANTA_API void *__PushProcThread(void *session);
TOVANTA_API void *__PushDaemonThread(void *session);
TOVANTA_API void __CLOSE_SOCKET(int32_t *slot);

#ifdef __cplusplus
}
#endif

#endif
