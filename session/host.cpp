#include "session/host.h"

#include <chrono>
#include <climits>

#include "loop/pool.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "net/conn.h"
#include "session/config_frame.h"
#include "session/connection.h"
#include "session/direct.h"
#include "session/options.h"
#include "session/session_internal.h"
#include "session/stats.h"

namespace tv {
namespace {

short revents_of(uint32_t events) {
    short r = 0;
    if (events & loop::kRead) r |= POLLIN;
    if (events & loop::kWrite) r |= POLLOUT;
    if (events & loop::kError) r |= POLLERR;
    if (events & loop::kHangup) r |= POLLHUP;
    return r;
}

uint32_t interest_of(short events) {
    uint32_t e = 0;
    if (events & POLLIN) e |= loop::kRead;
    if (events & POLLOUT) e |= loop::kWrite;
    return e;
}

uint64_t real_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

void host_begin(Session *s) {
    s->pushThreadFlag.store(THREAD_RUNNING);
    s->rtsp.videoInterleaved[0] = 0;
    s->rtsp.videoInterleaved[1] = 1;
    s->rtsp.audioInterleaved[0] = 2;
    s->rtsp.audioInterleaved[1] = 3;
    s->sourceLostLogged = 0;
}

void host_end(Session *s) {
    log_limit_arm(false);
    stats_state(s, TOVANTA_STATE_IDLE);
    TV_LOGI("Push Thread exit...\n");
    raise_event(s, PUSH_EVENT_STOPPED, nullptr);
    s->pushThreadFlag.store(THREAD_IDLE);
}

loop::Loop *host_loop_for(int ioThreads, int running) {
    if (ioThreads > 0) return loop::Pool::process().pick(ioThreads);
    if (running <= kOwnLoops) return nullptr;
    return loop::Pool::process().pick(loop::Pool::default_threads());
}

SessionHost::SessionHost(Session *s, bool shared)
    : s_(s), shared_(shared), lookupStop_{&s->stopRequest, &s->wakeFd}, driver_(s) {
    if (shared && s->setsWaitDone == 0) gateDue_ = real_ms() + kSetsWaitMs;
    // A push sends itself only on a connection whose sends never wait.
    conn_of(s).set_stepping(shared || direct_wanted(s));
    direct_ = direct_wanted(s);
    driver_.set_pushes_send(direct_);
}

// True once the first connect may go: the sets are there (or a frame that brings them), stop,
// or the wait is over; the driver's own wait then finds nothing left to wait for.
bool SessionHost::gate_open() {
    if (gateDue_ == 0) return true;
    loop_awake(s_);
    if (!announce_sets_ready(s_) && !stop_requested(s_)) {
        if (real_ms() < gateDue_) return false;
        TV_LOGD("no codec configuration within %d ms, announcing without it\n", kSetsWaitMs);
        s_->setsWaitDone = 1;
    }
    gateDue_ = 0;
    return true;
}

// Every call of the driver runs with the session's log limit and name-lookup interrupt, so a
// loop thread serving several sessions keeps them apart. On a shared loop nothing of this
// session's turn is left in the thread's send buffers when the loop calls another session.
template <class F> void SessionHost::call(F &&f) {
    LoopCall turn(s_);
    log_limit_attach(&logLimit_);
    net::interrupt_attach(&lookupStop_);
    if (!driver_.done() && gate_open()) f();
    if (shared_) {
        pump_settle_turn(s_);
        if (driver_.done() && !ended_) {
            ended_ = true;
            turn.release();  // a STOPPED callback may release the session, its lock with it
            host_end(s_);
        }
    }
    net::interrupt_attach(nullptr);
    log_limit_attach(nullptr);
}

void SessionHost::on_ready(int fd, uint32_t events, uint64_t) {
    call([&] {
        // Writability is the connection's: what waits in its outbox goes on, then the driver
        // takes its turn (the pump may take frames again).
        if ((events & loop::kWrite) != 0 && s_->conn != nullptr && fd == s_->conn->rtsp_fd()) {
            pump_writable(s_);
            events &= ~loop::kWrite;
        }
        const short r = revents_of(events);
        int ready = 0;
        for (int i = 0; i < nfds_; ++i) {
            fds_[i].revents = fds_[i].fd == fd ? r : 0;
            ready += fds_[i].revents != 0;
        }
        if (ready > 0) {
            driver_.on_ready(fds_, nfds_);
        } else {
            driver_.on_deadline();
        }
    });
}

void SessionHost::on_deadline(uint64_t) {
    call([&] { driver_.on_deadline(); });
}

// A post stands for a readable wake-up descriptor; the loop watches that descriptor no more.
void SessionHost::on_post(uint64_t) {
    call([&] {
        const int wakeFd = s_->wakeFd.load(std::memory_order_acquire);
        bool any = false;
        for (int i = 0; i < nfds_; ++i) {
            const bool w = wakeFd >= 0 && fds_[i].fd == wakeFd;
            fds_[i].revents = w ? POLLIN : 0;
            any = any || w;
        }
        if (any && !expired_) {
            driver_.on_ready(fds_, nfds_);
        } else {
            driver_.on_deadline();
        }
        expired_ = false;
    });
}

int SessionHost::watches(loop::Watch *out, int max) {
    LoopCall turn(s_);
    nfds_ = driver_.done() || gateDue_ != 0 ? 0 : driver_.fds(fds_);
    const int wakeFd = s_->wakeFd.load(std::memory_order_acquire);
    const int sendFd = s_->conn != nullptr && s_->conn->wants_write() ? s_->conn->rtsp_fd() : -1;
    int n = 0;
    for (int i = 0; i < nfds_ && n < max; ++i, ++n) {
        fds_[i].revents = 0;
        const bool watched = fds_[i].fd >= 0 && fds_[i].fd != wakeFd;
        uint32_t interest = watched ? interest_of(fds_[i].events) : 0u;
        if (watched && fds_[i].fd == sendFd) interest |= loop::kWrite;
        // A descriptor closed and reopened under the same number is not watched in between
        // (no cycle keeps its socket over a connect), so the loop registers the new one anew;
        // within a connect in steps (the lookup's descriptor, one socket per address) the
        // connection's serial tells.
        const uint32_t serial = s_->conn != nullptr ? s_->conn->watch_serial() : 0u;
        out[n] = loop::Watch{watched ? fds_[i].fd : -1, interest, serial};
    }
    return n;
}

uint64_t SessionHost::deadline() {
    LoopCall turn(s_);
    const uint64_t due = next_deadline();
    // A push may send until the loop's next call: the loop sleeps in a sending turn with
    // nothing of it left, and no send delay asks for frames to be gathered.
    if (direct_ && waitMs_ != 0 && driver_.sending_idle() && s_->secure == 0 && s_->conn != nullptr &&
        option(s_, TOVANTA_OPT_SEND_DELAY_MS) == 0) {
        Connection c(s_);
        direct_ready(s_, !s_->conn->wants_write() && !c.pending());
    }
    return due;
}

uint64_t SessionHost::next_deadline() {
    if (driver_.done()) {
        waitMs_ = -1;
        return loop::kNever;
    }
    const uint64_t now = steady_ms();
    if (gateDue_ != 0) {
        // A frame pushed from now on posts; the loop's clock may be a test's, the wait is real.
        const uint64_t real = real_ms();
        waitMs_ = gateDue_ > real ? static_cast<int>(gateDue_ - real) : 0;
        if (!loop_may_wait(s_)) waitMs_ = 0;
        return now + static_cast<uint64_t>(waitMs_);
    }
    uint64_t due = driver_.deadline(now);
    // An outbox that does not move ends the cycle at the next flush: the driver comes round then.
    if (s_->conn != nullptr && s_->conn->stepping()) {
        if (const uint64_t stuck = s_->conn->stuck_due()) {
            const uint64_t real = real_ms();
            const uint64_t at = now + (stuck > real ? stuck - real : 0) + 1;
            if (at < due) due = at;
        }
    }
    if (due == SessionDriver::kNoDeadline) {
        waitMs_ = -1;
        return loop::kNever;
    }
    const uint64_t left = due > now ? due - now : 0;
    waitMs_ = left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    return due;
}

bool SessionHost::join(loop::Loop *l) {
    loop_ = l;
    member_ = l->add(this);
    return member_ != 0;
}

void SessionHost::post() {
    if (loop_ != nullptr && member_ != 0) loop_->post(member_);
}

void SessionHost::leave() {
    if (loop_ != nullptr && member_ != 0) loop_->remove(member_);
    member_ = 0;
}

}  // namespace tv
