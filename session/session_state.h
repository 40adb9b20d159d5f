// The library's own state of a session. A pusher handle points at a Session; its public
// record (PUSH_SESSION_T) comes first and keeps the documented layout, everything the
// library adds lives here.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "rtp/rtcp.h"
#include "rtsp/credentials.h"
#include "rtsp/rtsp_extra.h"
#include "tovanta/options.h"
#include "tovanta/session.h"

struct TV_SESSION_STATS;

namespace tv {
namespace net {
class Conn;
}
namespace link {
class Link;
}
class SessionHost;
struct PumpWaiting;

// RTCP sender counters of one stream on the current connection. Zero: nothing sent yet.
struct RtcpState {
    uint32_t packets;     // RTP packets sent
    uint32_t octets;      // their payload octets
    rtcp::SentReports sent;  // the last reports' NTP times, to check receiver reports' LSR by
};

// The event callback as one install gave it: an event reads all three together.
struct EventSink {
    PUSH_EVENT_CALLBACK callback;
    int32_t channelId;
    void *userPtr;
};

struct Session : PUSH_SESSION_T {
    TV_ATOMIC_I32 wakeFd;          // eventfd that wakes the push loop; -1 when none
    pthread_mutex_t sockLock;      // serialises closing a slot against stop's shutdown()
    pthread_mutex_t paramLock;     // parameter sets: ingest writes, push thread reads
    uint32_t lastFrameTime;        // push thread only
    uint32_t sourceLostLogged;     // push thread only
    char udpDestAddr[16];          // server address resolved at connect, for UDP sends
    int32_t videoRtcpSock;         // UDP RTCP sockets on client port p + 1 (UDP transport)
    int32_t audioRtcpSock;
    TV_ATOMIC_U32 recording;       // 1 while sending on a live connection: stop leaves time for TEARDOWN
    RtcpState videoRtcp;           // push thread: sender report state, reset per connection
    RtcpState audioRtcp;
    int64_t captureOffsetUs;       // push thread: capture time minus wall clock, for the sender reports
    uint32_t captureAnchored;      // push thread: captureOffsetUs is set for this connection
    // Options: a value counts only while its bit in optionSet is set, else the default applies.
    uint64_t optionSet;
    int64_t optionValue[TOVANTA_OPT_COUNT];
    char optionText[3][256];       // TOVANTA_OPT_TLS_CA_FILE, _TLS_CA_DIR, _USER_AGENT; under paramLock
    TOVANTA_CONNECT_ERROR_T connectError;  // push thread: why the last connect failed
    TV_ATOMIC_U32 ingestOpen;      // 1 while the queue and wakeFd may be used by PushFrame
    TV_ATOMIC_U32 pushersInside;   // PushFrame calls between their check of ingestOpen and return
    uint32_t videoSkipped;         // push thread: video frames dropped while waiting for that key frame
    uint32_t secure;               // rtsps: the RTSP connection runs TLS
    int32_t serverFamily;          // push thread: AF_INET or AF_INET6 of the connection
    char serverIp[48];             // push thread: numeric address the connection reached (UDP, SDP)
    uint32_t udpRefusedFrames[2];  // push thread: video, audio frames in a row whose UDP send the kernel refused
    uint64_t udpRefusedSinceMs[2]; // push thread: steady_ms() of the first of them
    uint32_t udpDelivered[2];      // push thread: a video, audio datagram went out on this connection
    TV_SESSION_STATS *stats;       // counters of Tovanta_GetStats; made by create, freed by release
    TV_ATOMIC_U32 loopState;       // wake-up protocol of the push loop (session/session_util.cpp)
    TV_ATOMIC_U32 loopTurns;       // waits the push thread has begun; tests count loop turns by it
    TV_ATOMIC_U32 loopWaitSec;     // now_sec() the push thread acted on before its last wait began
    TV_ATOMIC_U32 watchTurns;      // polls the watchdog has done
    TV_ATOMIC_U32 stopRequest;     // 1 from stop until the next start: the push thread's waits end on it
    TV_ATOMIC_U32 goodbye;         // push thread: 1 while it sends TEARDOWN after a stop
    TV_ATOMIC_U32 sessionNamed;    // push thread: 1 once the server named a session on this connection
    pthread_mutex_t sinkLock;      // guards sink; never held while the callback runs
    EventSink sink;                // what __CALLBACK_EVENT calls (the public fields are copies)
    Credentials credentials;       // the caller's, and the connection's challenge; wiped by stop
    RtspExtra rtspExtra;           // beside rtsp: the session's RTSP settings (set by start) and the
                                   // dialogue's place (push thread); the settings' texts under paramLock
    uint32_t videoFps;             // the description's frame rate: the nominal video frame duration
    TV_ATOMIC_U32 videoKeysOffered;  // ingest: video key frames pushed since start (ANNOUNCE's wait for sets)
    TV_ATOMIC_U32 audioFramesOffered;  // ingest: 1 once an audio frame was pushed since start
    uint32_t setsWaitDone;         // push thread: an ANNOUNCE of this start has waited for the sets
    uint32_t videoPictureId;       // push thread: VP8/VP9 picture ID of the next frame; set by start,
                                   // so it goes on across the reconnects of one start
    TV_ATOMIC_U32 vpxTypeNoted;    // ingest: a frame type told otherwise by a VP8/VP9 frame was logged
    net::Conn *conn;               // the connection's descriptors and TLS stream; made at first use, freed by release
    TV_ATOMIC_U32 blockingWait;    // 1 while the push loop waits on wakeFd outside its loop
    TV_ATOMIC_U32 wakeWritten;     // 1 once wakeFd may hold a count that no read has taken yet
    std::atomic<SessionHost *> host;  // the loop client running the session (session/host.h), null when none
    PumpWaiting *pumpWaiting;      // push thread: frames sent whose bytes have not all left; freed by release
    pthread_mutex_t hostLock;      // held to post to host and to set it, so a post never outlives it
    link::Link *link;              // push thread: the connection's state and rules (the driver's); null when none
    // TOVANTA_OPT_SEND_FROM_CALLER: held by the loop for each of its calls of the session, and
    // taken (never waited for) by a push that sends itself; guards the two words below as well.
    pthread_mutex_t ioLock;
    bool directReady;              // the loop sleeps in a sending turn with nothing left: a push may send
    bool directEnded;              // such a send ended the connection: the loop's next turn ends the cycle

    // The session of a record made by create.
    static Session *of(void *record) { return static_cast<Session *>(static_cast<PUSH_SESSION_T *>(record)); }
    static const Session *of(const void *record) {
        return static_cast<const Session *>(static_cast<const PUSH_SESSION_T *>(record));
    }
};

// Create takes zero-filled memory as a session that is created and not started.
static_assert(std::is_trivially_default_constructible<Session>::value && std::is_trivially_destructible<Session>::value,
              "a session is made by calloc and given back by free");

}  // namespace tv
