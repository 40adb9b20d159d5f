// One RTSP publishing connection's cycle as pure decisions: inputs (start, the connect's
// result, what the dialogue made of each reply, the connection's end, stop, the time) in,
// actions out, plus the next deadline. No socket, thread or clock: the driver performs the
// actions and passes steady milliseconds in, so a table of inputs pins the whole cycle. The
// connection's other state lives beside it and starts over with each connection: the reply
// framing, the sender-report clock (link/reports.h) and key-frame resume (link/key_resume.h).
//
//   idle -> connecting -> handshake -> recording -> done
//              ^   |          |            |
//              |   v          v            v
//              +- paused <----+------------+   (or gave up)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/actions.h"
#include "link/key_resume.h"
#include "link/reports.h"
#include "rtsp/framing.h"

namespace tv {
namespace link {

constexpr uint64_t kNever = UINT64_MAX;
constexpr uint64_t kStallLimitMs = 5000;     // handshake: no progress for longer ends the cycle
constexpr uint64_t kFastReconnectMs = 5000;  // a connection that sent this long is reconnected at once
constexpr uint32_t kFixedPauseMs = 4000;  // the pause without back-off
constexpr uint32_t kMaxRedirects = 3;

struct Settings {
    uint32_t maxAttempts = 0;  // cycles in a row that never reach sending before giving up; 0: never
    bool backoff = false;      // the pause doubles per failure up to backoffCapMs
    uint32_t backoffCapMs = 30000;
    uint32_t seed = 1;         // jitter of the back-off
};

enum class Phase { kIdle, kConnecting, kHandshake, kRecording, kPaused, kGaveUp, kDone };

// What the dialogue made of one message from the server.
struct Answer {
    bool moved = false;           // it sent a request or an answer, or RECORD was answered
    bool recordAnswered = false;  // RECORD was answered: media may flow
    bool failed = false;          // an error answer, or a request or answer not built or not sent
    bool hasSessionId = false;    // the dialogue holds the server's session identifier now
};

class Link {
public:
    explicit Link(const Settings &settings) : settings_(settings), random_(settings.seed) {}

    // Options read afresh before an attempt; the count and the jitter go on.
    void configure(const Settings &settings) { settings_ = settings; }

    Actions start(uint64_t now);
    Actions connect_failed(uint64_t now);
    Actions connected(uint64_t now);
    // The handshake moved: ANNOUNCE went out, or an answer moved the dialogue on.
    void progressed(uint64_t now);
    // RECORD was answered: media may flow, and the keep-alive period starts.
    Actions recording(uint64_t now);
    // A message from the server, before the dialogue takes it: in the handshake one with a
    // Session header names a session from now on, so a stop that comes once the dialogue's
    // next request is out says goodbye.
    void heard(std::string_view message);
    // The dialogue took the message. In the handshake: RECORD answered gives what recording()
    // gives (the driver begins sending before it raises RECORDING); a message the dialogue made
    // something of is progress; whether a session is named follows the dialogue. A failure
    // gives kClose.
    Actions answered(uint64_t now, const Answer &a);
    // The server named a session on this connection: stop says goodbye.
    bool session_named() const { return sessionNamed_; }
    // The keep-alive period the server's session time-out asks for.
    void keepalive_every(uint64_t ms) { keepaliveMs_ = ms; }
    // The connection is closed. transportMoved: the next one goes over the other transport;
    // cut: the cycle was cut short, so it counts as one that never reached sending.
    Actions closed(uint64_t now, bool transportMoved, bool cut = false);
    // The attempt could not go on for want of memory: the next one, uncounted.
    Actions retry(uint64_t now);
    Actions stop(uint64_t now);
    Actions tick(uint64_t now);

    uint64_t next_deadline() const;

    // A redirect may be followed: fewer than kMaxRedirects since a cycle last reached sending.
    bool redirect_allowed() const { return redirects_ < kMaxRedirects; }
    void redirected() { ++redirects_; }

    // The connection's sender-report clock, reply framing and key-frame resume: each starts
    // over at each connection, the watchdog's knowledge of the server at each start.
    Reports &reports() { return reports_; }
    ReplyFramer &framer() { return framer_; }
    KeyResume &keys() { return keys_; }

    Phase phase() const { return phase_; }
    bool stopping() const { return stopping_; }
    uint32_t failed_attempts() const { return failedAttempts_; }
    uint32_t redirects() const { return redirects_; }

private:
    void begin_attempt(Actions &out);
    void count_failure(Actions &out);
    void pause(uint64_t now, Actions &out);
    bool gave_up() const { return settings_.maxAttempts > 0 && failedAttempts_ >= settings_.maxAttempts; }
    uint32_t pause_ms();

    Settings settings_;
    Phase phase_ = Phase::kIdle;
    bool stopping_ = false;
    bool sessionNamed_ = false;
    uint32_t failedAttempts_ = 0;
    uint32_t redirects_ = 0;
    uint32_t redirectsAtStart_ = 0;
    uint64_t lastActivity_ = 0;
    uint64_t sendingSince_ = 0;
    uint64_t keepaliveAt_ = 0;  // the last keep-alive, or RECORD's answer
    uint64_t keepaliveMs_ = 30000;
    uint64_t pauseUntil_ = 0;
    uint32_t random_;
    Reports reports_;
    ReplyFramer framer_;
    KeyResume keys_;
};

const char *phase_name(Phase p);

}  // namespace link
}  // namespace tv
