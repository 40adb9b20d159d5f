// Session statistics and the steering the push thread does from them (congestion signal,
// latency cap, back-off). The counters are atomics written by the push thread and by
// ingest and read by Tovanta_GetStats from any thread; the only lock guards the queue's
// lifetime and is never held across I/O.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "session/backlog.h"
#include "session/steer.h"
#include "session/session_state.h"
#include "session/timeline.h"
#include "tovanta/stats.h"

struct TV_SESSION_STATS {
    struct Stream {
        std::atomic<uint64_t> pushed{0}, sent{0}, dropOverflow{0}, dropLatency{0}, dropRefused{0}, dropResume{0};
        std::atomic<uint64_t> bytes{0}, packets{0};
        std::atomic<uint32_t> rateBps{0}, reports{0}, fractionLost{0}, jitter{0};
        std::atomic<int32_t> cumulativeLost{0}, rttMs{-1};
        std::atomic<uint32_t> reanchors{0};  // jumps of the caller's clock absorbed
        std::atomic<uint64_t> dropBacklog{0};  // skipped from the backlog at connect
        tv::RateWindow window;  // push thread
    };

    std::atomic<uint32_t> state{TOVANTA_STATE_IDLE};
    std::atomic<uint64_t> stateSinceMs{0};
    std::atomic<uint64_t> attempts{0}, established{0}, records{0};
    std::atomic<int32_t> lastRtspStatus{0}, lastConnectReason{0};
    std::atomic<uint32_t> congested{0};
    Stream video, audio;

    // Ingest: the newest frame queued, on the enqueue clock; the media time (ms, modulo 2^32)
    // of the frame pushed last; the bytes pushed.
    std::atomic<uint64_t> newestEnqueueMs{0}, pushedBytes{0};
    std::atomic<uint32_t> lastMediaMs{0};

    // The media timeline (session/timeline.h): ingest stamps every frame under the lock, the
    // push thread reads the media-to-wall relation for its sender reports.
    std::mutex timelineLock;
    tv::Timeline timeline{};
    tv::BacklogKey newestKey;  // the newest video key frame queued; under timelineLock

    // Push thread only.
    tv::RateWindow pushWindow, sendWindow;
    tv::CongestionState congestion;
    tv::LatencyGate latency;
    tv::BacklogGate backlog;
    uint64_t lastTickMs = 0;
    uint64_t sentAtTick = 0;  // bytes sent as of the last tick that saw them change ...
    uint64_t sentMs = 0;      // ... and when
    uint32_t random = 0;       // seeds the jitter of the back-off between attempts

    // s->queue is attached and detached under this lock; GetStats reads the queue under it.
    std::mutex queueGuard;
    uint64_t foldedOverflow[2] = {0, 0};  // overflow drops of queues already destroyed
};

namespace tv {

uint64_t mono_ms();

TV_SESSION_STATS *stats_create();
void stats_destroy(TV_SESSION_STATS *st);
// A new start: every count begins again.
void stats_reset(Session *s);

void stats_attach_queue(Session *s, SS_QUEUE_OBJ_T *q);
// Takes the queue out of the session (its counts kept) and returns it for destruction.
SS_QUEUE_OBJ_T *stats_detach_queue(Session *s);

void stats_state(Session *s, uint32_t state);
void stats_attempt(Session *s);
void stats_connected(Session *s);
void stats_sending(Session *s);
void stats_rtsp_status(Session *s, int status);
void stats_connect_reason(Session *s, int reason);

// Ingest: before the store, stamps the frame with its enqueue time (and notes a video key
// frame as the newest one queued); after, counts it.
void stats_stamp(Session *s, uint32_t mediaType, SS_FRAMEINFO_T *fi);
void stats_pushed(Session *s, uint32_t mediaType, uint32_t len, int rc);

// Ingest leaves a frame's RTP timestamp and media time in its frame information, which the
// queue stores with it; frame_stamp reads them back (mediaMs modulo 2^32), false for a frame
// ingest did not stamp.
void frame_stamp_set(SS_FRAMEINFO_T *fi, uint32_t rtp, int64_t mediaUs);
bool frame_stamp(const SS_FRAMEINFO_T &fi, uint32_t *rtp, uint32_t *mediaMs);
// Ingest: the caller's clock jumped and the stream was re-anchored.
void stats_reanchored(Session *s, uint32_t mediaType);
// Media time minus wall time for the sender reports (timeline_report_offset); false before
// the first frame.
bool stats_report_offset(Session *s, int64_t *offsetUs);
// Microseconds of the steady clock the timeline runs on.
int64_t mono_us();

// Pump: true when the latency cap drops this frame (counted).
bool stats_latency_drop(Session *s, uint32_t mediaType, const SS_FRAMEINFO_T &fi);
// Pump: true when the frame is skipped from the backlog at connect (counted; one log line
// once the connection's backlog is behind it). stats_backlog_idle: the queue ran empty.
bool stats_backlog_skip(Session *s, uint32_t mediaType, const SS_FRAMEINFO_T &fi);
void stats_backlog_idle(Session *s);
// Pump: a video frame skipped while the connection waits for its first key frame.
void stats_dropped_resume(Session *s, uint32_t mediaType);
// Pump: the packetizer's result for a frame and what it sent.
void stats_frame_done(Session *s, uint32_t mediaType, int result, uint32_t packets, uint32_t octets);

// Push loop, every turn while sending: rates and the congestion signal.
void stats_tick(Session *s);
// The longest wait, in ms, the push loop may take for the ticks to keep rates and the
// congestion signal right: 100 ms while a rate is above 0 or congestion is on, else -1 (no
// limit). An idle stream's rates fall to 0 within about a second, and then it sleeps.
// pushesTick: pushes that send tick as well; while they have ticked within 100 ms, 1000 ms.
int stats_wait_ms(const Session *s, bool pushesTick);

// An interleaved frame the server sent on the RTSP connection ("$", channel, length),
// whole: RTCP on a stream's second channel is read for receiver reports.
void on_interleaved(Session *s, int channel, const uint8_t *data, size_t len);
// An RTCP datagram on a UDP RTCP socket. Report blocks name their stream by our SSRC.
void on_rtcp(Session *s, const uint8_t *data, size_t len);

void fill_stats(Session *s, TOVANTA_STATS_T *out);

}  // namespace tv
