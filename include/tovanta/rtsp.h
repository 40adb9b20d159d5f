/* SDP, Base64 and the RTSP publishing dialogue. */
#ifndef TOVANTA_RTSP_H
#define TOVANTA_RTSP_H

#include <stdint.h>
#include "records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the text side of publishing: building the SDP and requests, sending them and acting on
   the answers. RTSP_CTX_T carries the dialogue's state between calls, such as the CSeq counter,
   session id and last command, so one context belongs to one dialogue. */
#define TOVANTA_USER_AGENT "Tovanta v2.0.19.0415"

TOVANTA_API int RTSP_CHECK_SDP(RTSP_CTX_T *ctx, const char *serverAddr);
/* Base64 turns 3 bytes into 4 characters, so a 255-byte parameter set needs 340 characters at out,
   whose size is not passed. */
TOVANTA_API int base64_encode(char *out, const uint8_t *in, uint32_t count);
TOVANTA_API int base64_decode(const char *in, int len, uint8_t *out, int *outLen);

TOVANTA_API int RTSP_SEND_COMMAND(RTSP_CTX_T *ctx, PUSH_SOCKETS_T *sockets, int32_t *rtspSock, int cmd,
                                  char *buf, int size, const char *serverAddr, const char *serverURL);
/* The return value and *result are separate: TOVANTA_RECORD_ANSWERED (1000) arrives in *result. */
TOVANTA_API int RTSP_HANDLE_COMMAND(RTSP_CTX_T *ctx, PUSH_SOCKETS_T *sockets, int32_t *rtspSock,
                                    const char *response, int len, MEMORY_BUF_T *reqBuf,
                                    const char *serverAddr, const char *serverURL, int *result);
TOVANTA_API int RTSP_MAKE_ANNOUNCE(RTSP_CTX_T *ctx, char *buf, int size, const char *url);
TOVANTA_API int RTSP_MAKE_SETUP(RTSP_CTX_T *ctx, PUSH_SOCKETS_T *sockets, char *buf, int size,
                                const char *url, int stream);
TOVANTA_API int RTSP_MAKE_PLAY(RTSP_CTX_T *ctx, char *buf, int size, const char *url);
TOVANTA_API int RTSP_SEND_HEARTBEAT_PACKET(void *unused, int32_t *rtspSock, char *buf, int unused2,
                                           const char *url);
TOVANTA_API int RTSP_Make_Header(char *buf, int len);

#ifdef __cplusplus
}
#endif

#endif
