// A push that sends its own frame (TOVANTA_OPT_SEND_FROM_CALLER). When the loop sleeps in a
// sending turn with nothing left to do, the pushing thread takes the session's I/O lock (never
// waiting for it) and runs the pump itself: the frame leaves without a wake-up of the loop, in
// queue order, on sends that never wait. What it cannot finish (bytes the socket did not take,
// frames behind, a broken connection, a report the loop must now time) goes to the loop as a
// post. The events of that send are held and raised once the lock is free, before PushFrame
// returns; stop and release are refused from them as from the loop's callbacks.
#pragma once

#include <cstdint>

#include "session/session_state.h"

namespace tv {

// The loop's side: one call of the session's driver, or one look at its watches and deadline,
// runs under the I/O lock and ends what a push may have begun. A loop thread never sends for a
// pusher while it runs a session's call (its send buffers are that session's).
class LoopCall {
public:
    explicit LoopCall(Session *s);
    ~LoopCall();
    LoopCall(const LoopCall &) = delete;
    LoopCall &operator=(const LoopCall &) = delete;
    // Unlocks early (the session may end in what follows).
    void release();

private:
    Session *s_;
    bool held_ = true;
};

// Whether a push may send the session's frames until the loop's next call; under LoopCall.
void direct_ready(Session *s, bool ready);

// True when a connection of this kind may be sent on by a push (set before it connects).
bool direct_wanted(const Session *s);

// After a frame (of this type and length) was queued: true when this thread sent what was
// queued and the loop has nothing to do for it; false when the loop is to be woken as ever.
bool direct_send(Session *s, uint32_t mediaType, uint32_t length);

// raise_event's side: true when the event was held for the pushing thread to raise later.
bool hold_event(Session *s, int eventCode, const void *payload);

// True while this thread raises the held events of s (stop and release are refused there).
bool raising_held_events(const Session *s);

}  // namespace tv
