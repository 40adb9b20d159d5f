// What a recording connection carries beside the media, all on the push thread: an RTCP
// sender report per stream about every 5 s, the RTSP keep-alive, and TEARDOWN on stop.
#pragma once

#include <cstdint>

#include "link/goodbye.h"
#include "link/link.h"
#include "rtsp/framing.h"
#include "session/session_state.h"

namespace tv {


// The RTP timestamp of a point on the capture clock, in microseconds, for a clock of
// clockRate Hz, rounded to the nearest tick, modulo 2^32. The pump stamps frames with it.
uint32_t rtp_at_us(uint64_t captureUs, uint32_t clockRate);

// The NTP and RTP times of one sender report sent at wallUs, for a capture clock that runs
// offsetUs ahead of the wall clock, with an RTP clock of clockRate Hz: the point of a grid of
// gridHz (which divides clockRate; 0: clockRate itself) nearest to the capture time.
void report_clock(uint64_t wallUs, int64_t offsetUs, uint32_t clockRate, uint32_t gridHz, uint64_t *ntp,
                  uint32_t *rtp);

// Wall clock, microseconds since 1970.
uint64_t wall_us();

// A new connection: packet counts and reports start over.
void live_reset(Session *s);
// RECORD was answered: stop leaves time for TEARDOWN.
void live_begin(Session *s);
// The connection is done with (closed, broken, or TEARDOWN sent).
void live_end(Session *s);
// Once per connection, after its RECORD was answered and counted: PUSH_EVENT_RECORDING.
void live_announce_recording(Session *s);

// The pump is about to send a frame; before the first packet of each stream on a connection
// it sends that stream's first sender report. One mapping from the wall clock to the media
// timeline serves the reports of both streams, so receivers can align them: the relation
// the timeline took when frames were pushed (session/timeline.h), fixed for the connection,
// since receivers place packets by the reports and every change would shift them.
// False when the report's send found the connection unusable.
bool live_note_frame(Session *s, bool video);

// Sends the sender reports that are due. False when a send found the connection unusable, or
// the UDP watchdog moved the session to TCP (the cycle ends): over UDP, a server that has sent
// receiver reports on this session sent none for TOVANTA_OPT_UDP_WATCHDOG_S (counted from
// RECORD's answer at the earliest). When each is due is the connection's report clock's rule.
bool live_tick(Session *s);

// The keep-alive request. False when its send found the connection unusable (the cycle ends).
bool live_keepalive(Session *s);

// The now_sec() at which live_tick next has something to send, or due when that is sooner.
uint32_t live_next_due(const Session *s, uint32_t due);

// Reads what waits on a UDP RTCP socket (receiver reports go to the statistics); never blocks.
void live_drain_rtcp(Session *s, int fd);

// TEARDOWN on the RTSP connection; its answer is awaited at most link::kTeardownWaitMs and dropped.
// False when nothing is to be awaited (no connection, not sent); *cseq is the request's.
bool live_teardown_send(Session *s, int32_t *cseq);
// Reads what the RTSP connection holds while the answer is awaited (the socket is readable);
// true when the wait is over: the answer came, the connection closed or failed.
bool live_teardown_read(Session *s, ReplyFramer &framer, const link::TeardownWait &wait);
// The wait ran out.
void live_teardown_unanswered();

}  // namespace tv
