/*
 * Turns each input into a phase change and the actions that go with it. start(), retry() and a
 * finished pause lead to begin_attempt(); connected() and then answered() or recording() move the
 * cycle forward; connect_failed() and closed() choose between another attempt, a pause and giving
 * up. Many inputs check the phase first and return no actions when it does not fit. kClose leaves
 * the phase as it is, so the driver must follow it with closed() or the cycle stays where it was.
 */
#include "link/link.h"

#include "link/backoff.h"
#include "platform/log.h"
#include "rtsp/message.h"
#include "tovanta/tovanta.h"

namespace tv {
namespace link {
namespace {

Action event(int code) {
    Action a{Act::kEvent};
    a.code = code;
    return a;
}

Action plain(Act act) { return Action{act}; }

}  // namespace

const char *phase_name(Phase p) {
    switch (p) {
        case Phase::kIdle: return "idle";
        case Phase::kConnecting: return "connecting";
        case Phase::kHandshake: return "handshake";
        case Phase::kRecording: return "recording";
        case Phase::kPaused: return "paused";
        case Phase::kGaveUp: return "gave up";
        case Phase::kDone: return "done";
    }
    return "";
}

uint32_t Link::pause_ms() {
    if (!settings_.backoff) return kFixedPauseMs;
    // The low bits of a generator modulo 2^32 repeat after short periods, so backoff_ms gets the
    // upper 24.
    random_ = random_ * 1664525u + 1013904223u;
    // failedAttempts_: cycles in a row that never reached sending, this one included.
    return backoff_ms(failedAttempts_, settings_.backoffCapMs, random_ >> 8);
}

void Link::begin_attempt(Actions &out) {
    if (stopping_) {
        phase_ = Phase::kDone;
        out.push_back(plain(Act::kDone));
        return;
    }
    phase_ = Phase::kConnecting;
    // Lets closed() tell whether a redirect came during this very attempt.
    redirectsAtStart_ = redirects_;
    out.push_back(event(PUSH_EVENT_CONNECTING));
    out.push_back(plain(Act::kConnect));
}

Actions Link::start(uint64_t now) {
    (void)now;
    Actions out;
    failedAttempts_ = 0;
    redirects_ = 0;
    stopping_ = false;
    reports_.session();
    begin_attempt(out);
    return out;
}

// Counts a cycle that never reached sending; the one that reaches the limit raises GAVE_UP.
void Link::count_failure(Actions &out) {
    ++failedAttempts_;
    if (!gave_up()) return;
    TV_LOGE("giving up after %u failed connection attempts\n", failedAttempts_);
    if (!stopping_) out.push_back(event(PUSH_EVENT_GAVE_UP));
}

void Link::pause(uint64_t now, Actions &out) {
    phase_ = Phase::kPaused;
    pauseUntil_ = now + pause_ms();
    Action a{Act::kPause};
    a.at = pauseUntil_;
    out.push_back(a);
}

// At most three actions come out (CONNECT_FAILED, GAVE_UP, kGiveUp); Actions holds four and drops
// further ones silently.
Actions Link::connect_failed(uint64_t now) {
    Actions out;
    if (phase_ != Phase::kConnecting) return out;
    if (!stopping_) out.push_back(event(PUSH_EVENT_CONNECT_FAILED));
    count_failure(out);
    if (stopping_) {
        phase_ = Phase::kDone;
        out.push_back(plain(Act::kDone));
    } else if (gave_up()) {
        phase_ = Phase::kGaveUp;
        out.push_back(plain(Act::kGiveUp));
    } else {
        pause(now, out);
    }
    return out;
}

Actions Link::connected(uint64_t now) {
    Actions out;
    if (phase_ != Phase::kConnecting) return out;
    phase_ = Phase::kHandshake;
    lastActivity_ = now;
    sessionNamed_ = false;
    reports_.connection();
    // A fresh framer, so nothing kept from the previous connection is read as part of this one's
    // replies.
    framer_ = ReplyFramer{};
    keys_.connection();
    out.push_back(event(PUSH_EVENT_CONNECTED));
    return out;
}

void Link::progressed(uint64_t now) {
    if (phase_ == Phase::kHandshake) lastActivity_ = now;
}

Actions Link::recording(uint64_t now) {
    Actions out;
    if (phase_ != Phase::kHandshake) return out;
    phase_ = Phase::kRecording;
    sendingSince_ = now;
    // Counting from here puts the first keep-alive one full period after RECORD's answer.
    keepaliveAt_ = now;
    out.push_back(event(PUSH_EVENT_RECORDING));
    return out;
}

void Link::heard(std::string_view message) {
    if (phase_ != Phase::kHandshake) return;
    const Message m = parse_message(message);
    std::string_view id;
    if (find_header(m.headers, "Session", id) && !id.empty()) sessionNamed_ = true;
}

Actions Link::answered(uint64_t now, const Answer &a) {
    Actions out;
    if (phase_ == Phase::kHandshake) {
        // Replaces what heard() concluded from the raw message.
        sessionNamed_ = a.hasSessionId;
        if (a.recordAnswered) {
            out = recording(now);
        } else if (a.moved && !a.failed) {
            // A dropped answer is no progress: a server repeating stale answers still stalls.
            lastActivity_ = now;
        }
    }
    // Outside the phase check, so a failure while recording closes the connection too.
    if (a.failed) out.push_back(plain(Act::kClose));
    return out;
}

// The connection is over: what comes next depends on how far it got.
Actions Link::closed(uint64_t now, bool transportMoved, bool cut) {
    Actions out;
    sessionNamed_ = false;
    // kConnecting is accepted as well: such an end counts as a failure, without CONNECT_FAILED.
    if (phase_ != Phase::kHandshake && phase_ != Phase::kRecording && phase_ != Phase::kConnecting) return out;
    if (stopping_) {
        phase_ = Phase::kDone;
        out.push_back(plain(Act::kDone));
        return out;
    }
    // Sending clears both counts unless the cycle was cut. After 6000 ms of sending the next
    // attempt starts at once; after 2000 ms it pauses, with the default back-off cap for 500 to
    // 625 ms, since failedAttempts_ is 0.
    if (phase_ == Phase::kRecording && !cut) {
        failedAttempts_ = 0;
        redirects_ = 0;
        if (now - sendingSince_ >= kFastReconnectMs || transportMoved) {
            begin_attempt(out);
            return out;
        }
    } else {
        // Counted ahead of the immediate retry below, so repeated redirects or transport moves
        // still run into maxAttempts when it is set.
        count_failure(out);
        if (gave_up()) {
            phase_ = Phase::kGaveUp;
            out.push_back(plain(Act::kGiveUp));
            return out;
        }
        // The server refused the transport or sent us elsewhere, not the publisher: at once.
        if (transportMoved || redirects_ != redirectsAtStart_) {
            begin_attempt(out);
            return out;
        }
    }
    // A server that takes the connection and then refuses the publisher, or drops it soon
    // after RECORD, is not reconnected in a tight loop.
    pause(now, out);
    return out;
}

Actions Link::retry(uint64_t now) {
    (void)now;
    Actions out;
    // A stop asked for meanwhile is handled by begin_attempt, which then gives kDone instead of
    // kConnect.
    if (phase_ == Phase::kDone || phase_ == Phase::kGaveUp) return out;
    begin_attempt(out);
    return out;
}

Actions Link::stop(uint64_t now) {
    (void)now;
    Actions out;
    if (stopping_) return out;
    stopping_ = true;
    switch (phase_) {
        case Phase::kIdle:
        case Phase::kPaused:
            phase_ = Phase::kDone;
            out.push_back(plain(Act::kDone));
            break;
        // The connect or the connection ends first; its end then ends the cycle.
        default: break;
    }
    return out;
}

Actions Link::tick(uint64_t now) {
    Actions out;
    switch (phase_) {
        case Phase::kPaused:
            if (now >= pauseUntil_) begin_attempt(out);
            break;
        case Phase::kHandshake:
            if (now - lastActivity_ > kStallLimitMs) {
                TV_LOGW("RTP State error.  %d\n", 0);
                // Restarting the clock keeps the following ticks from asking for kClose again
                // while closed() is still to come.
                lastActivity_ = now;
                out.push_back(plain(Act::kClose));
            }
            break;
        case Phase::kRecording:
            if (now - keepaliveAt_ >= keepaliveMs_) {
                // Timed from this tick and not from the deadline it met, so a late tick gives one
                // keep-alive, not a burst.
                keepaliveAt_ = now;
                out.push_back(plain(Act::kKeepAlive));
            }
            break;
        default: break;
    }
    return out;
}

uint64_t Link::next_deadline() const {
    switch (phase_) {
        case Phase::kPaused: return pauseUntil_;
        // tick() wants strictly more than kStallLimitMs, hence the extra 1: with activity at 1000
        // the deadline is 6001.
        case Phase::kHandshake: return lastActivity_ + kStallLimitMs + 1;
        case Phase::kRecording: return keepaliveAt_ + keepaliveMs_;
        default: return kNever;
    }
}

}  // namespace link
}  // namespace tv
