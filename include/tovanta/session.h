/* The session record and the routines the library exports for its own use.
 * Internal: applications include tovanta.h (options.h, stats.h) and treat a handle as opaque. */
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

/* A pusher handle points at this record. Create makes it as the head of the library's own
   session state: the routines below take only records made by create. */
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
