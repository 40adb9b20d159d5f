// The push thread's work as an event-driven object, so one thread can run it alone or a
// shared loop can run many: the driver names the descriptors to watch and the time it must
// come round by; the loop waits for either and hands back what happened. Between the calls
// the driver never blocks, except in connect with its TLS handshake on a thread of its own
// (bounded, ended by stop; a shared loop's connect goes in steps),
// the wait for the first codec configuration of a start (at most 1 s, ended by a frame or
// stop) and a TCP send held up by the server (its socket time-out).
//
// The cycle's decisions (when to connect, pause, give up, how long a handshake may stall,
// when the keep-alive and the sender reports are due, what a reply or a refusal leads to,
// where a redirect goes, whether the connection says goodbye and how long it waits for the
// answer) are link/'s; the driver feeds it what happened and performs what it returns.
//
// Every event of a session (CONNECTING ... STOPPED) is raised from the calls of its driver,
// so on the thread that runs it: today the session's own push thread.
#pragma once

#include <poll.h>

#include <cstdint>

#include "link/goodbye.h"
#include "link/link.h"
#include "net/conn.h"
#include "session/session_state.h"

namespace tv {

class SessionDriver {
public:
    static constexpr int kMaxFds = 4;
    static constexpr uint64_t kNoDeadline = UINT64_MAX;

    explicit SessionDriver(Session *s);
    ~SessionDriver();
    SessionDriver(const SessionDriver &) = delete;
    SessionDriver &operator=(const SessionDriver &) = delete;

    // The descriptors to watch until the next call, with their events; returns how many (at
    // most kMaxFds). Entries with fd -1 are to be left out.
    int fds(pollfd *out);
    // Called right before the wait, with the loop's steady clock in ms: when the driver must
    // come round though nothing is ready. nowMs or earlier: do not wait; kNoDeadline: only
    // readiness (or a wake-up) ends the wait. A frame pushed after this call wakes the wait.
    uint64_t deadline(uint64_t nowMs);
    // The wait ended with these entries of fds() ready (revents set).
    void on_ready(const pollfd *ready, int n);
    // The wait ended at the deadline, nothing ready.
    void on_deadline();
    // The wait itself failed with errno err (EINTR is no failure).
    void on_wait_error(int err);
    // The session's cycles are over: the driver raises nothing more.
    bool done() const { return step_ == Step::kDone; }
    // Sending, and the wait asked for at the last deadline ends no turn early: nothing is queued,
    // buffered or due at once.
    bool sending_idle() const;
    // Pushes send while the loop sleeps (TOVANTA_OPT_SEND_FROM_CALLER), and tick the figures.
    void set_pushes_send(bool on) { pushesSend_ = on; }

private:
    // kDial and kSecure: a shared loop's connect and TLS handshake, in steps.
    enum class Step { kStart, kConnect, kDial, kSecure, kParamWait, kLoop, kGather, kTeardown, kPause, kDone };

    void turn(int rc, const pollfd *p);
    void dispatch(int rc, const pollfd *p);
    void connect();
    void dial();
    void after_dial();
    void secure_step();
    void after_secure();
    void connect_failed();
    void on_connected();
    void begin_sending();
    void loop_top();
    void after_wait(int rc, const pollfd *p);
    void after_gather(int rc, const pollfd *p);
    void end_loop(bool stopped);
    void teardown();
    void finish_cycle();
    void after_cycle(bool cut);
    void perform(const link::Actions &actions);
    void note_stop();

    Session *s_;
    Step step_ = Step::kStart;
    // The cycle's state and rules; the driver performs what it decides.
    link::Link link_;
    bool closeAsked_ = false;
    // The cycle in hand.
    uint32_t transport_ = 0;
    bool gotFrame_ = false;
    bool buffered_ = false;
    bool paramWaited_ = false;
    uint32_t turnSec_ = 0;    // now_sec() the loop's turn acts on
    link::TeardownWait teardown_;
    pollfd loopFds_[kMaxFds] = {};
    int gatherRc_ = 0;        // the wake-up's poll, resumed after the send delay
    pollfd gatherFds_[kMaxFds] = {};
    uint64_t realDue_ = 0;    // ms of the real steady clock: send delay, TEARDOWN wait (teardown_'s)
    uint64_t pauseDue_ = 0;   // steady_ms() (the test clock when installed): pause end
    int timeout_ = -1;        // what deadline() gave, relative
    bool pushesSend_ = false;
    // The connect in steps: what the step waits for, what it reached, why TLS failed.
    net::Want want_ = net::Want::kDone;
    net::Connected dialed_{};
    char why_[sizeof(TOVANTA_CONNECT_ERROR_T::text)] = {};
};

}  // namespace tv
