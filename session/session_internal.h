// Helpers shared by the session files: socket slots (read and written through net/socket_util.h),
// the wake-up descriptor, the pump step and the RTP clocks.
#pragma once

#include <cstdint>

#include "net/socket_util.h"
#include "tovanta/session.h"

namespace tv {

// Closes a slot under the session's socket lock, so stop never shuts down a descriptor
// number that was already given back to the system.
void close_slot(PUSH_SESSION_T *s, int32_t *slot);

// shutdown() of every open slot, under the socket lock: a blocked connect, send or recv of
// the push thread returns at once, and the thread still owns (and closes) the descriptor.
void shutdown_slots(PUSH_SESSION_T *s);

// Stop's wait, after setting the stop flag, while the push thread says goodbye to the server
// (TEARDOWN and its answer): at most kTeardownGraceMs, and only while the thread is recording.
constexpr int kTeardownGraceMs = 250;
void teardown_grace(PUSH_SESSION_T *s);

// Wakes the push thread (ingest queued a frame, or stop). Never blocks.
void wake(PUSH_SESSION_T *s);
// Empties the wake-up descriptor.
void drain_wake(PUSH_SESSION_T *s);

// Sleeps ms milliseconds; returns early only when the stop flag is set. Wake-ups from
// ingest during the sleep are consumed and do not shorten it.
void sleep_unless_stopped(PUSH_SESSION_T *s, int ms);

inline bool stop_requested(const PUSH_SESSION_T *s) {
    return s->pushThreadFlag.load(std::memory_order_acquire) == THREAD_STOP;
}

// --- media pump ---------------------------------------------------------------------------

enum class PumpResult {
    kIdle,      // no frame in the queue
    kSent,      // one frame taken (sent or skipped)
    kEndCycle,  // a send found the connection unusable
};

PumpResult pump_step(PUSH_SESSION_T *s);

// Capture time of a frame in microseconds, or the time of day (whole milliseconds) when it
// has none; frame_base_ms is the same in milliseconds.
uint64_t frame_capture_us(uint32_t sec, uint32_t usec);
uint64_t frame_base_ms(uint32_t sec, uint32_t usec);
// RTP timestamps of a capture time, rounded to the nearest tick, modulo 2^32 (RFC 3550 wrap).
uint32_t video_rtp_timestamp(uint64_t captureUs);
uint32_t audio_rtp_timestamp(uint64_t captureUs, int32_t samplerate);

}  // namespace tv
