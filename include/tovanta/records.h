/* The records the protocol layers work on: the RTSP context, the socket set and the buffer
 * record. The session record embeds them; RTSP, RTP and the socket layer need nothing else. */
#ifndef TOVANTA_RECORDS_H
#define TOVANTA_RECORDS_H

#include <stdint.h>
#include "tovanta.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A heap block allocated once and cleared on every later request. */
typedef struct MEMORY_BUF_T {
    int32_t size;   /* bytes at data; 0 when nothing is allocated */
    int32_t pos;    /* fill position */
    char *data;
} MEMORY_BUF_T;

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
} RTSP_CTX_T;

TV_STATIC_ASSERT(offsetof(RTSP_CTX_T, vps) == 36, "RTSP_CTX_T.vps");
TV_STATIC_ASSERT(offsetof(RTSP_CTX_T, vpsLen) == 804, "RTSP_CTX_T.vpsLen");
TV_STATIC_ASSERT(offsetof(RTSP_CTX_T, sdp) == 816, "RTSP_CTX_T.sdp");
TV_STATIC_ASSERT(offsetof(RTSP_CTX_T, sessionId) == 1844, "RTSP_CTX_T.sessionId");
TV_STATIC_ASSERT(offsetof(RTSP_CTX_T, transport) == 1928, "RTSP_CTX_T.transport");
TV_STATIC_ASSERT(sizeof(RTSP_CTX_T) == 1932, "RTSP_CTX_T ends with transport");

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

#ifdef __cplusplus
}
#endif

#endif
