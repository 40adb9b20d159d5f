// Runs a session's driver on an I/O loop: a loop of its own on the session's push thread, or
// one of the process pool's loops shared with other sessions. The host turns the loop's calls
// into the driver's (watches from fds(), its deadline, readiness as revents) and a post (a
// frame pushed, stop) into the wake-up the driver waits for.
#pragma once

#include <poll.h>

#include <cstdint>

#include "loop/loop.h"
#include "net/connect_error.h"
#include "platform/log_limit.h"
#include "session/driver.h"

namespace tv {

class SessionHost final : public loop::Client {
public:
    // shared: the host ends the session (STOPPED) from the loop's callback that finds the
    // driver done; otherwise the thread running its own loop does that once turns end.
    SessionHost(Session *s, bool shared);
    SessionHost(const SessionHost &) = delete;
    SessionHost &operator=(const SessionHost &) = delete;

    void on_ready(int fd, uint32_t events, uint64_t now) override;
    void on_deadline(uint64_t now) override;
    void on_post(uint64_t now) override;
    int watches(loop::Watch *out, int max) override;
    uint64_t deadline() override;

    // Joins loop l (the push thread's own, or a pool's). False when the loop took no client.
    bool join(loop::Loop *l);
    // From any thread: the driver is called on the loop's next turn.
    void post();
    // Leaves the loop; afterwards no callback runs and the host may be destroyed.
    void leave();
    bool done() const { return driver_.done(); }
    bool shared() const { return shared_; }
    loop::Loop *loop() const { return loop_; }
    // The wait (ms, -1 none) the driver asked for at its last deadline, in real time: a loop of
    // its own is turned with it as the bound, so real-time waits end under a test clock too.
    int wait_bound() const { return waitMs_; }
    // That wait ended with no call made (a test clock that did not move): the next post is
    // taken as the deadline passing. Own loop only.
    void expire_on_post() { expired_ = true; }

private:
    template <class F> void call(F &&f);
    bool gate_open();
    uint64_t next_deadline();


    Session *s_;
    bool shared_;
    bool direct_ = false;  // pushes may send (TOVANTA_OPT_SEND_FROM_CALLER)
    LogLimit logLimit_;
    net::Interrupt lookupStop_;
    SessionDriver driver_;
    pollfd fds_[SessionDriver::kMaxFds] = {};
    int nfds_ = 0;
    int waitMs_ = -1;
    bool ended_ = false;
    bool expired_ = false;
    // Shared loop: the wait of a start for its codec configuration, held here (watching for
    // posts) rather than in the driver's blocking wait; real steady ms of its end, 0 when over.
    uint64_t gateDue_ = 0;
    loop::Loop *loop_ = nullptr;
    loop::Member member_ = 0;
};

// What the push thread does before its driver's first turn, and after the last (STOPPED
// comes last, from the thread that ran the session).
void host_begin(Session *s);
void host_end(Session *s);

// The loop a session started now runs on: null for a loop of its own (on a push thread),
// else a pool loop. running: sessions started and not stopped, this one included.
// TOVANTA_OPT_IO_THREADS n > 0 puts every session on a pool of n loops; 0 gives the first
// kOwnLoops sessions a loop of their own and the later ones the pool's default size.
constexpr int kOwnLoops = 4;
loop::Loop *host_loop_for(int ioThreads, int running);

}  // namespace tv
