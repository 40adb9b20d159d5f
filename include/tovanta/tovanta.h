/* Tovanta: RTSP publishing library, public native API. */
#ifndef TOVANTA_H
#define TOVANTA_H

#include <stddef.h>
#include <stdint.h>
#include "codes.h"

#if defined(__GNUC__)
#define TOVANTA_API __attribute__((visibility("default")))
#else
#define TOVANTA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Codec identifiers */
#define VIDEO_CODEC_H264   0x1C
#define VIDEO_CODEC_H265   0x48323635 /* "H265" */
#define VIDEO_CODEC_VP8    0x56503830 /* "VP80": RFC 7741, one compressed frame per push */
#define VIDEO_CODEC_VP9    0x56503930 /* "VP90": RFC 9628, one compressed frame (or superframe) per push */
#define VIDEO_CODEC_AV1    0x41563031 /* "AV01" */
#define AUDIO_CODEC_AAC    0x15002
#define AUDIO_CODEC_G711U  0x10006
#define AUDIO_CODEC_G711A  0x10007
#define AUDIO_CODEC_G726   0x1100B
#define AUDIO_CODEC_OPUS   0x1503C    /* RFC 7587; the RTP clock is 48 kHz whatever samplerate says */
#define VIDEO_CODEC_AV1    0x41563031 /* "AV01" */
#define AUDIO_CODEC_L16    0x10001    /* RFC 3551 linear PCM: 16-bit big-endian samples, channels
                                         interleaved; 8000/16000/32000/44100/48000 Hz, 1 or 2 channels */

#define MEDIA_TYPE_VIDEO   1
#define MEDIA_TYPE_AUDIO   2

#define FRAME_TYPE_KEY     1
#define FRAME_TYPE_DELTA   2
#define FRAME_TYPE_CONFIG  3 /* codec configuration, not a frame: video VPS/SPS/PPS only (Annex B),
                                audio an AAC AudioSpecificConfig; taken as the session's, never queued */

#define TRANSPORT_TCP      1
#define TRANSPORT_UDP      2

#define THREAD_IDLE        0
#define THREAD_STARTING    1
#define THREAD_RUNNING     2
#define THREAD_STOP        3

/* Events, delivered on the push thread */
#define PUSH_EVENT_CONNECTING      1
#define PUSH_EVENT_CONNECTED       2
#define PUSH_EVENT_CONNECT_FAILED  3 /* payload: TOVANTA_CONNECT_ERROR_T*, valid during the call */
#define PUSH_EVENT_PEER_CLOSED     4
#define PUSH_EVENT_FRAME_SENT      5 /* payload: MEDIA_FRAME_T*, valid during the call */
#define PUSH_EVENT_STOPPED         6
#define PUSH_EVENT_SELECT_ERROR    7
#define PUSH_EVENT_RTSP_STATUS     8  /* the server refused a request with a status other than 200;
                                         payload: TOVANTA_RTSP_STATUS_T*, valid during the call */
#define PUSH_EVENT_GAVE_UP         9  /* TOVANTA_OPT_MAX_ATTEMPTS attempts failed; the session stopped trying */
#define PUSH_EVENT_CONGESTION      10 /* the queue backs up: lower the bit rate */
#define PUSH_EVENT_CONGESTION_CLEARED 11 /* the queue has drained again */
#define PUSH_EVENT_RECORDING       12 /* RECORD was answered 2xx: this connection now sends media;
                                         payload: TOVANTA_RECORDING_T*, valid during the call */

#define ZARN_MAX_FRAME_LEN 0x100000

#ifdef __cplusplus
#define TV_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TV_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* The caller's description of its streams (808 bytes). */
typedef struct MEDIA_DESC_T {
    uint32_t videoCodec;    /* 0: no video */
    uint32_t videoFps;
    uint32_t audioCodec;    /* 0: no audio */
    uint32_t samplerate;
    uint32_t channels;
    uint32_t bitsPerSample;
    uint32_t vpsLen;
    uint32_t spsLen;
    uint32_t ppsLen;
    uint32_t reserved;
    uint8_t vps[255];       /* parameter sets without start code */
    uint8_t sps[255];
    uint8_t pps[255];
    uint8_t reserved2[3];
} MEDIA_DESC_T;

/* One encoded frame (32 bytes on 64-bit targets). */
typedef struct MEDIA_FRAME_T {
    uint32_t mediaType;     /* MEDIA_TYPE_VIDEO or MEDIA_TYPE_AUDIO */
    uint32_t u32AVFrameLen;
    uint32_t frameType;     /* FRAME_TYPE_KEY / FRAME_TYPE_DELTA; audio may carry 0 */
    uint32_t reserved;
    unsigned char *data;    /* video: Annex B byte stream; AV1: one temporal unit of OBUs */
    uint32_t timestampSec;  /* capture time; both 0: no time stamp */
    uint32_t timestampUsec;
} MEDIA_FRAME_T;

TV_STATIC_ASSERT(sizeof(MEDIA_DESC_T) == 808, "MEDIA_DESC_T is 808 bytes");
TV_STATIC_ASSERT(offsetof(MEDIA_DESC_T, vpsLen) == 24, "MEDIA_DESC_T.vpsLen");
TV_STATIC_ASSERT(offsetof(MEDIA_DESC_T, ppsLen) == 32, "MEDIA_DESC_T.ppsLen");
TV_STATIC_ASSERT(offsetof(MEDIA_DESC_T, vps) == 40, "MEDIA_DESC_T.vps");
TV_STATIC_ASSERT(offsetof(MEDIA_DESC_T, sps) == 295, "MEDIA_DESC_T.sps");
TV_STATIC_ASSERT(offsetof(MEDIA_DESC_T, pps) == 550, "MEDIA_DESC_T.pps");
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
TV_STATIC_ASSERT(sizeof(MEDIA_FRAME_T) == 32, "MEDIA_FRAME_T is 32 bytes");
TV_STATIC_ASSERT(offsetof(MEDIA_FRAME_T, data) == 16, "MEDIA_FRAME_T.data");
TV_STATIC_ASSERT(offsetof(MEDIA_FRAME_T, timestampSec) == 24, "MEDIA_FRAME_T.timestampSec");
TV_STATIC_ASSERT(offsetof(MEDIA_FRAME_T, timestampUsec) == 28, "MEDIA_FRAME_T.timestampUsec");
#endif

/* Payload of PUSH_EVENT_RTSP_STATUS. A 401 that the session answers with the caller's
 * credentials is no refusal and raises no event; one it cannot answer does. */
typedef struct TOVANTA_RTSP_STATUS_T {
    char method[16];     /* the refused request: "ANNOUNCE", "SETUP", "RECORD", ... */
    int32_t statusCode;  /* 401, 454, ... */
    int32_t cseq;        /* CSeq of the answer; -1 when it has none */
    char reason[128];    /* reason phrase of the status line, cut to fit, NUL-terminated */
} TOVANTA_RTSP_STATUS_T;

/* TOVANTA_CONNECT_ERROR_T.reason */
#define TOVANTA_CONNECT_OTHER        0
#define TOVANTA_CONNECT_REFUSED      1 /* nothing listens at the port */
#define TOVANTA_CONNECT_TIMED_OUT    2 /* no answer from the host */
#define TOVANTA_CONNECT_UNREACHABLE  3 /* no route to the host or its network */
#define TOVANTA_CONNECT_NO_SUCH_HOST 4 /* the server name did not resolve */
#define TOVANTA_CONNECT_TLS          5 /* rtsps: the TLS handshake or the certificate check failed */

/* Payload of PUSH_EVENT_CONNECT_FAILED. */
typedef struct TOVANTA_CONNECT_ERROR_T {
    int32_t reason;      /* TOVANTA_CONNECT_* */
    int32_t sysError;    /* errno of connect, or the getaddrinfo code; 0 when none */
    char text[128];      /* what the system said, NUL-terminated ("Connection refused") */
} TOVANTA_CONNECT_ERROR_T;

/* Payload of PUSH_EVENT_RECORDING. */
typedef struct TOVANTA_RECORDING_T {
    uint32_t transport;    /* TRANSPORT_TCP or TRANSPORT_UDP */
    uint32_t connections;  /* connections of this start that reached recording, this one included:
                              1 for the first, 2 after the first reconnect, ... */
} TOVANTA_RECORDING_T;

TV_STATIC_ASSERT(sizeof(TOVANTA_RECORDING_T) == 8, "TOVANTA_RECORDING_T is 8 bytes");
TV_STATIC_ASSERT(sizeof(TOVANTA_RTSP_STATUS_T) == 152, "TOVANTA_RTSP_STATUS_T is 152 bytes");
TV_STATIC_ASSERT(offsetof(TOVANTA_RTSP_STATUS_T, reason) == 24, "TOVANTA_RTSP_STATUS_T.reason");
TV_STATIC_ASSERT(sizeof(TOVANTA_CONNECT_ERROR_T) == 136, "TOVANTA_CONNECT_ERROR_T is 136 bytes");

typedef int (*PUSH_EVENT_CALLBACK)(int channelId, int eventCode, void *payload, void *userPtr);

typedef void *TOVANTA_HANDLE;

TOVANTA_API TOVANTA_HANDLE ZarnStreamPusher_Create(void);
TOVANTA_API int ZarnStreamPusher_SetEventCallback(TOVANTA_HANDLE handle, PUSH_EVENT_CALLBACK callback,
                                                  int channelId, void *userPtr);
TOVANTA_API int ZarnStreamPusher_StartStream(TOVANTA_HANDLE handle, const char *serverAddr, int port,
                                             const char *streamName, uint32_t transport,
                                             const char *userName, const char *password,
                                             MEDIA_DESC_T *mediaDesc, int queueSizeKB,
                                             unsigned char traceFile);
TOVANTA_API int ZarnStreamPusher_StopStream(TOVANTA_HANDLE handle);
TOVANTA_API int ZarnStreamPusher_Release(TOVANTA_HANDLE handle);
TOVANTA_API int ZarnStreamPusher_PushFrame(TOVANTA_HANDLE handle, MEDIA_FRAME_T *frame);

/* Library log, process-wide. Levels: a line passes when its level is at or below the one set;
 * TOVANTA_LOG_NONE silences the library. The default, TOVANTA_LOG_DEBUG, prints every line. */
#define TOVANTA_LOG_NONE   0
#define TOVANTA_LOG_ERROR  1
#define TOVANTA_LOG_WARN   2
#define TOVANTA_LOG_INFO   3
#define TOVANTA_LOG_DEBUG  4

/* Receives each line (without its prefix, usually ending in a newline) instead of standard
 * error or the Android log; may run on any library thread, never with a library lock held. */
typedef void (*TOVANTA_LOG_CALLBACK)(int level, const char *tag, const char *line, void *user);

/* 0, or TOVANTA_ERR_HANDLE for a level outside TOVANTA_LOG_NONE..TOVANTA_LOG_DEBUG. */
TOVANTA_API int Tovanta_SetLogLevel(int level);
/* NULL restores the default output. Once this returns, the previous callback is not called
 * again (except by a call of this same thread that is still running it). Always 0. */
TOVANTA_API int Tovanta_SetLogCallback(TOVANTA_LOG_CALLBACK callback, void *user);

TOVANTA_API TOVANTA_HANDLE Tovanta_Create(void);
TOVANTA_API int Tovanta_SetEventCallback(TOVANTA_HANDLE handle, PUSH_EVENT_CALLBACK callback,
                                         int channelId, void *userPtr);
/* Only the low 16 bits of the port reach the session. */
TOVANTA_API int Tovanta_StartStream(TOVANTA_HANDLE handle, const char *serverAddr, uint16_t port,
                                    const char *streamName, uint32_t transport, const char *userName,
                                    const char *password, MEDIA_DESC_T *mediaDesc, int queueSizeKB,
                                    unsigned char traceFile);
/* rtsp://[user[:password]@]host[:port]/path or rtsps://...: host name, IPv4 or [IPv6] literal,
 * port 554 (rtsp) or 322 (rtsps) by default; user and password percent-decoded. Results as
 * Tovanta_StartStream; -10 also for a URL that cannot be taken. */
TOVANTA_API int Tovanta_StartUrl(TOVANTA_HANDLE handle, const char *url, uint32_t transport,
                                 MEDIA_DESC_T *mediaDesc, int queueSizeKB);
TOVANTA_API int Tovanta_StopStream(TOVANTA_HANDLE handle);
/* Refuses new frames, waits until the frames already queued are sent or timeoutMs (>= 0) has
 * passed, then stops as Tovanta_StopStream does. Returns the number of frames that were not
 * sent (0: all went out), or TOVANTA_ERR_INVALID for a null handle, a negative time-out, or a
 * call from the event callback. A session that is not recording sends nothing while it waits. */
TOVANTA_API int Tovanta_StopStreamDrained(TOVANTA_HANDLE handle, int timeoutMs);
TOVANTA_API int Tovanta_Release(TOVANTA_HANDLE handle);
TOVANTA_API int Tovanta_PushFrame(TOVANTA_HANDLE handle, MEDIA_FRAME_T *frame);
/* A static text for a result code; a value that several codes share names each of them.
 * "unknown result code" for a value of no code. Never null. */
TOVANTA_API const char *Tovanta_StrError(int code);

#ifdef __cplusplus
}
#endif

#endif
