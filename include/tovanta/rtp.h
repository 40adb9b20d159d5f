/* RTP header and the video and audio packetizers. */
#ifndef TOVANTA_RTP_H
#define TOVANTA_RTP_H

#include <stdint.h>
#include "records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The session record (session.h); only passed through. */
typedef struct PUSH_SESSION_T PUSH_SESSION_T;

#define RTP_PT_VIDEO 96
#define RTP_PT_AUDIO 97
#define RTP_SSRC_VIDEO 0x055AAEE0u
#define RTP_SSRC_AUDIO 0x055AAF60u
#define RTP_PACKET_BUFFER_SIZE 1500
#define RTP_FRAGMENT_SIZE 1002
#define RTP_INTERLEAVED_PREFIX 4

/* Writes the 12-byte RTP header (8 bytes for payload types other than 96/97); 0, or -1 for a
 * null output. */
TOVANTA_API int MakeRtpHeader(uint32_t seq, uint8_t *out, int *headerLen, int payloadType,
                              uint32_t timestamp, int marker);
/* Sends every NAL unit of an Annex B frame (single NAL unit packets, FU-A / FU above 1002
 * bytes). interleaved != 0: "$"-framed on the TCP connection in *slot; 0: UDP to addr:port.
 * 0 sent (or abandoned on a stop request), -1000 connection unusable, -1 invalid argument or
 * a frame without a start code (nothing sent). codec VIDEO_CODEC_AV1: the frame is one temporal
 * unit of OBUs, sent in the AV1 payload format; -1 for OBUs that do not parse. */
TOVANTA_API int RTSP_SEND_RTP_VIDEO_PACKET(int32_t *slot, int interleaved, const char *addr, int port,
                                           uint32_t *seq, const uint8_t *frame, int len,
                                           uint32_t timestamp, PUSH_SESSION_T *session, uint32_t codec);
/* Sends one audio frame as one packet. 0 sent, -1000 connection unusable, -1 invalid argument
 * or a frame too long for the packet buffer (nothing sent, counter unchanged). */
TOVANTA_API int RTSP_SEND_RTP_AUDIO_PACKET(int32_t *slot, int interleaved, const char *addr, int port,
                                           RTSP_CTX_T *ctx, uint32_t *seq, const uint8_t *frame,
                                           int len);

#ifdef __cplusplus
}
#endif

#endif
