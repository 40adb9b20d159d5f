// Helpers shared by the session files: socket slots (read and written through net/socket_util.h),
// the wake-up descriptor, the pump step and the RTP clocks.
#pragma once

#include <cstdint>

#include "net/socket_util.h"
#include "session/session_state.h"
#include "tovanta/session.h"

namespace tv {

// An event to the session's callback (__CALLBACK_EVENT): the install's callback, channel and
// pointer read together, the callback run unlocked; TOVANTA_ERR_NO_CALLBACK without one.
int raise_event(Session *s, int eventCode, void *payload);

// Closes a slot under the session's socket lock, so stop never shuts down a descriptor
// number that was already given back to the system.
void close_slot(Session *s, int32_t *slot);

// shutdown() of every open slot, under the socket lock: a blocked connect, send or recv of
// the push thread returns at once, and the thread still owns (and closes) the descriptor.
void shutdown_slots(Session *s);

// Stop's wait, after setting the stop flag, while the push thread says goodbye to the server
// (TEARDOWN and its answer): at most kTeardownGraceMs, and only while the thread is recording
// or its handshake holds a session the server named.
// A thread that has not begun the goodbye within kGoodbyeStartMs is stuck (a send to a server
// that stopped reading): stop shuts the sockets down at once.
constexpr int kTeardownGraceMs = 230;
constexpr int kGoodbyeStartMs = 50;
void teardown_grace(Session *s);

// Wakes the push thread whatever it is doing (stop, a moved test clock). Never blocks.
void wake(Session *s);
// Empties the wake-up descriptor.
void drain_wake(Session *s);

// The wake-up protocol between PushFrame and the push loop (see session_util.cpp).
enum LoopState : uint32_t { kLoopRunning = 0, kLoopWaiting = 1, kLoopWoken = 2 };
// Ingest queued a frame: wakes the loop only if it is waiting. Never blocks.
void wake_for_frame(Session *s);
// The loop running s is to call it (a post), when it runs on one.
void post_to_host(Session *s);
// Installs or clears (null) the loop client of s; no post reaches a client once cleared.
void set_host(Session *s, SessionHost *h);
// The loop is about to wait: false when a frame came since it last looked (it must not wait).
bool loop_may_wait(Session *s);
// The loop's wait is over: true when frames came meanwhile.
bool loop_awake(Session *s);
// The loop begins a wait after acting on the time nowSec: the count tests turn by.
void loop_turn(Session *s, uint32_t nowSec);

// The wait, in milliseconds for poll(), until now_sec() reaches due; 0 when it has. Under a
// test clock -1 (until woken: the test's clock_moved wakes it).
int wait_until_sec(uint32_t now, uint32_t due);

// Sessions whose waits follow a test clock: clock_moved wakes them. Started sessions are in,
// from before their push thread runs until their wake-up descriptor closes.
void follow_clock(Session *s);
void unfollow_clock(Session *s);

// Sleeps ms milliseconds of the steady clock (the test clock when one is installed); returns
// early only when the stop flag is set. Frames pushed meanwhile do not shorten it.
void sleep_unless_stopped(Session *s, int ms);
// The same in real time whatever clock is installed: short retry pauses, not rules of time.
void sleep_real_unless_stopped(Session *s, int ms);
// Waits until a frame is pushed, stop, or ms of real time (under a test clock, a move of it).
void wait_for_frame(Session *s, int ms);

inline bool stop_requested(const Session *s) { return s->stopRequest.load(std::memory_order_acquire) != 0; }

// Test seam: runs inside stop after it read a live thread flag and before it writes THREAD_STOP.
using StopSeam = void (*)(Session *s);
void set_stop_seam(StopSeam seam);

// --- media pump ---------------------------------------------------------------------------

enum class PumpResult {
    kIdle,      // no frame in the queue
    kSent,      // one frame taken (sent or skipped)
    kEndCycle,  // a send found the connection unusable
};

PumpResult pump_step(Session *s);
// Sends what the pump holds back for the end of a turn (AAC frames sharing a packet, the
// connection's outbox) and reports those frames sent: TOVANTA_OK, or TOVANTA_ERR_CONNECTION
// when the cycle must end (the frames then count as not sent).
int pump_flush(Session *s);
// Forgets it: the connection it was meant for is gone.
void pump_drop_pending(Session *s);
// At the end of a shared loop's call: what the turn left held for s (a cycle cut short) is
// dropped, so the next session the thread serves starts with empty send buffers.
void pump_settle_turn(Session *s);
// The connection's socket took bytes again (a loop saw it writable): frames that left count.
void pump_writable(Session *s);
// Frees what the pump keeps per session (release).
void pump_free(Session *s);
// The now_sec() at which an idle pump step next has something to log, or due when sooner.
uint32_t pump_next_due(const Session *s, uint32_t now, uint32_t due);

// Capture time of a frame in microseconds, or the time of day (whole milliseconds) when it
// has none; frame_base_ms is the same in milliseconds.
uint64_t frame_capture_us(uint32_t sec, uint32_t usec);
uint64_t frame_base_ms(uint32_t sec, uint32_t usec);
// RTP timestamps of a capture time, rounded to the nearest tick, modulo 2^32 (RFC 3550 wrap).
uint32_t video_rtp_timestamp(uint64_t captureUs);
uint32_t audio_rtp_timestamp(uint64_t captureUs, int32_t samplerate);

}  // namespace tv
