/* Session options: Tovanta_SetOption / Tovanta_SetOptionString. Each option is read when the
 * session starts, unless it is marked live (then the running session picks up a new value
 * within one loop turn). Every default keeps the behaviour of a session that sets nothing, but for
 * TOVANTA_OPT_AAC_RAW_AU (raw access units) and TOVANTA_OPT_CONNECT_BACKLOG_MS (a late
 * connection starts near now). */
#ifndef TOVANTA_OPTIONS_H
#define TOVANTA_OPTIONS_H

#include <stdint.h>
#include "tovanta.h"

#ifdef __cplusplus
extern "C" {
#endif

/*                                 id    unit, range; default                                     */
#define TOVANTA_OPT_MAX_ATTEMPTS    1 /* failed connection attempts in a row (connect or handshake
                                         never reaching RECORD) before PUSH_EVENT_GAVE_UP, after which
                                         the push thread ends (PUSH_EVENT_STOPPED); 0..1000000;
                                         default 0 = unlimited */
#define TOVANTA_OPT_CONGESTION_MS   2 /* ms of queue age that raise PUSH_EVENT_CONGESTION (cleared below
                                         half of it for 2 s); 50..60000; default 500; live */
#define TOVANTA_OPT_MAX_LATENCY_MS  3 /* ms a frame may lie behind the newest queued one before the pump
                                         drops it (video up to the next key frame); 0 = off, or
                                         1..600000; default 0; live */
#define TOVANTA_OPT_BACKOFF         4 /* 0 = fixed pause of about 4 s between attempts, 1 = exponential
                                         back-off with jitter from 0.5 s, reset by a connection that
                                         reached sending; default 0; live (read at each pause) */
#define TOVANTA_OPT_BACKOFF_MAX_MS  5 /* ms cap of the back-off; 500..600000; default 30000; live */
#define TOVANTA_OPT_TLS_VERIFY      6 /* rtsps: 1 = verify the certificate and host name, 0 = do not
                                         verify (a warning at every connect); default 1 */
#define TOVANTA_OPT_TLS_CA_FILE     7 /* string: PEM file of trusted CAs; default: the system store */
#define TOVANTA_OPT_TLS_CA_DIR      8 /* string: directory of hashed CA files; default: the system store */
#define TOVANTA_OPT_ALLOW_PLAIN_UDP 9 /* rtsps with UDP media (the media go in the clear): 0 refused,
                                         1 allowed; default 0 */
#define TOVANTA_OPT_AAC_RAW_AU     10 /* AAC payload: 1 = raw access units (ADTS stripped), the form
                                         RFC 3640 receivers expect; 0 = access units as given (ADTS
                                         header kept or made), for receivers that rely on it;
                                         default 1 */
#define TOVANTA_OPT_INBAND_PARAMS  11 /* 1 = send the VPS/SPS/PPS before a key frame that lacks them;
                                         default 0 */
#define TOVANTA_OPT_UDP_STRICT     12 /* 0 = a 461 to a UDP SETUP makes the next attempt (at once) and
                                         every later one use TCP; 1 = stay with UDP; default 0 */
#define TOVANTA_OPT_RTP_PAYLOAD    13 /* bytes: the longest video RTP payload (FU header included);
                                         200..65000, over UDP at most 1472 are used; default 0 =
                                         NAL units up to 1002 bytes whole, fragments of 1002 */
#define TOVANTA_OPT_CONNECT_BACKLOG_MS 14 /* ms: when a connection starts sending and its oldest
                                         queued frame was pushed more than this before the newest, no
                                         burst is sent: video starts at the newest queued key frame if
                                         no video follows it, else at the next key frame pushed (a
                                         frame pushed more than twice this after the start of sending
                                         ends the wait), audio at that key frame's media time (without
                                         video: the frames pushed more than this before the newest are
                                         skipped), so a live stream starts near now; 0 = send the
                                         whole backlog, or 1..600000; default 1000 (a handshake's few
                                         hundred ms are always sent whole); read at each connection */
#define TOVANTA_OPT_USER_AGENT     15 /* string: the User-Agent of every request; at most 255 bytes,
                                         no CR, LF or other control characters; default
                                         TOVANTA_USER_AGENT */
#define TOVANTA_OPT_UDP_PORT_MIN   16 /* UDP: lowest client port; the RTP port of each stream is an
                                         even port of the range, its RTCP port the next one;
                                         1024..65535; default 0 = 1024 */
#define TOVANTA_OPT_UDP_PORT_MAX   17 /* UDP: highest client port; 1024..65535; default 0 = 65535.
                                         The range must hold a pair for video and one for audio,
                                         else Tovanta_StartUrl refuses a UDP session */
#define TOVANTA_OPT_UDP_WATCHDOG_S 18 /* UDP: s without a receiver report, once the server has sent
                                         one to this session, after which the session republishes
                                         over TCP (log line, PUSH_EVENT_RTSP_STATUS with 461);
                                         0 = off, or 1..3600; default 0 */
#define TOVANTA_OPT_SEND_DELAY_MS  19 /* ms the push thread may wait, once a frame woke it, to gather
                                         more frames into one send; 0..100; default 0 (at once); live */
#define TOVANTA_OPT_AAC_PER_PACKET 20 /* AAC access units in one RTP packet, when that many are queued
                                         together and fit the payload; 1..8; default 1; live */
#define TOVANTA_OPT_IO_THREADS     21 /* process-wide (handle NULL): I/O loop threads of the process's
                                         pool; 0..64; default 0 = the library's choice */
#define TOVANTA_OPT_RAISE_NOFILE   22 /* process-wide (handle NULL): 1 = the next start raises the soft
                                         RLIMIT_NOFILE to the hard limit, once, logged; default 0 */
#define TOVANTA_OPT_SEND_FROM_CALLER 23 /* 1 = PushFrame sends the frame itself, on the caller's thread
                                         and without waiting (MSG_DONTWAIT), when the push thread
                                         sleeps with nothing queued and nothing waiting to leave
                                         (TCP or UDP, not rtsps, no TOVANTA_OPT_SEND_DELAY_MS); else, and
                                         for what the socket does not take, the push thread sends
                                         as ever. The FRAME_SENT of such a frame comes on the
                                         caller's thread before PushFrame returns. 0..1; default 0;
                                         read at start */
#define TOVANTA_OPT_COUNT          24 /* one above the highest id */

/* 0, or TOVANTA_ERR_HANDLE for a null handle (but with a process-wide option), an unknown
 * option, a value out of range, a string option (use Tovanta_SetOptionString), or a
 * process-wide option given a session handle. */
TOVANTA_API int Tovanta_SetOption(TOVANTA_HANDLE handle, int option, int64_t value);
/* 0, or TOVANTA_ERR_HANDLE for a null handle, an option that takes no string, a string over
 * 255 bytes, or a User-Agent holding a control character. NULL or "" restores the default. */
TOVANTA_API int Tovanta_SetOptionString(TOVANTA_HANDLE handle, int option, const char *value);

#ifdef __cplusplus
}
#endif

#endif
