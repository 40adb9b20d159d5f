/* Tovanta: the JNI side of org.brisnel.push.Tovanta and the bridge of events back to Java.
 * Internal: the binding's own declarations; native applications include tovanta.h. */
#ifndef TOVANTA_JNI_H
#define TOVANTA_JNI_H

#include <jni.h>
#include <pthread.h>
#include <stdint.h>
#include "atomic.h"
#include "tovanta.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Native context behind a Java-side pusher handle (Java holds a number that names it in the
 * binding's handle table, never its address). */
typedef struct JNI_PUSHER_CTX_T {
    TOVANTA_HANDLE sessionHandle;  /* from Tovanta_Create */
    jobject callbackObject;        /* global reference, or null */
    pthread_mutex_t callbackLock;  /* serialises the calls into Java */
    MEDIA_DESC_T mediaDesc;        /* filled by setMediaInfo, handed to the session by start */
    TV_ATOMIC_U32 pushEnabled;     /* 1 while push accepts frames; written by the session callback */
    /* Later additions; the fields above keep their order. */
    uint32_t callbackIsInterface;  /* the callback object is a TovantaCallback: methods through the interface */
    TV_ATOMIC_U32 started;         /* start succeeded: configuration goes to the session at once */
    TV_ATOMIC_U32 setsKnown;       /* the stream's parameter sets are known (config buffer or a frame) */
    TV_ATOMIC_U32 droppedNotConnected[2]; /* video, audio frames push dropped while not connected */
    pthread_mutex_t configLock;    /* guards the configuration below */
    MEDIA_DESC_T configSets;       /* VPS/SPS/PPS of config buffers, put into the description at start */
    uint8_t audioConfig[32];       /* AudioSpecificConfig of an audio config buffer */
    uint32_t audioConfigLen;
} JNI_PUSHER_CTX_T;

TOVANTA_API jint JNI_OnLoad(JavaVM *vm, void *reserved);

/* The VM stored by JNI_OnLoad; null before it. */
TOVANTA_API JavaVM *libvlc_get_jvm(void);

/* The calling thread's JNIEnv; a native thread is attached under threadName on first use and
 * detached when it ends. Null when no environment can be had. */
TOVANTA_API JNIEnv *jni_get_env(const char *threadName);

/* Forwards one event code to the callback object's onCallback(int). Returns 0. */
TOVANTA_API int jni_callback(JNI_PUSHER_CTX_T *ctx, int event);

/* The PUSH_EVENT_CALLBACK that init installs; userPtr is the context. Returns 0. */
TOVANTA_API int __Tovanta_Callback(int channelId, int event, void *payload, void *userPtr);

/* Native methods of org.brisnel.push.Tovanta. */
TOVANTA_API jlong JNICALL Java_org_brisnel_push_Tovanta_init(JNIEnv *env, jobject thiz, jobject context,
                                                             jstring key, jobject callback);
TOVANTA_API void JNICALL Java_org_brisnel_push_Tovanta_setMediaInfo(JNIEnv *env, jobject thiz, jlong handle,
                                                                    jint videoCodec, jint videoFps,
                                                                    jint audioCodec, jint channels,
                                                                    jint samplerate, jint bitsPerSample);
TOVANTA_API void JNICALL Java_org_brisnel_push_Tovanta_start(JNIEnv *env, jobject thiz, jlong handle,
                                                             jstring serverAddr, jstring port,
                                                             jstring streamName, jint transport);
/* The result of Tovanta_StartUrl; TOVANTA_ERR_HANDLE for a stopped or unknown handle. */
TOVANTA_API jint JNICALL Java_org_brisnel_push_Tovanta_startUrl(JNIEnv *env, jobject thiz, jlong handle,
                                                             jstring url, jint transport);
TOVANTA_API void JNICALL Java_org_brisnel_push_Tovanta_push(JNIEnv *env, jobject thiz, jlong handle,
                                                            jbyteArray data, jint offset, jint length,
                                                            jlong timestampMs, jint type);
TOVANTA_API void JNICALL Java_org_brisnel_push_Tovanta_setAacRawAu(JNIEnv *env, jobject thiz, jlong handle,
                                                                   jboolean raw);
TOVANTA_API void JNICALL Java_org_brisnel_push_Tovanta_stopPush(JNIEnv *env, jobject thiz, jlong handle);
TOVANTA_API jint JNICALL Java_org_brisnel_push_Tovanta_setLogLevel(JNIEnv *env, jclass cls, jint level);
/* Fills values (at least 42 longs, in the order TovantaStats reads) from Tovanta_GetStats. */
TOVANTA_API jboolean JNICALL Java_org_brisnel_push_Tovanta_stats(JNIEnv *env, jobject thiz, jlong handle,
                                                                 jlongArray values);

#ifdef __cplusplus
}
#endif

#endif
