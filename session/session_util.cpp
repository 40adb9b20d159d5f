#include <cerrno>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <vector>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/conn.h"
#include "platform/clock.h"
#include "platform/guard.h"
#include "session/host.h"
#include "session/session_internal.h"

extern "C" void __CLOSE_SOCKET(int32_t *slot) {
    tv::guard_void("__CLOSE_SOCKET", [&] { tv::net::close_slot_fd(slot); });
}

namespace tv {

void close_slot(Session *s, int32_t *slot) {
    // The RTSP socket's TLS stream belongs to the connection, which closes both.
    if (slot == &s->sockets.rtspSock && s->conn != nullptr) {
        s->conn->close_rtsp();
        return;
    }
    pthread_mutex_lock(&s->sockLock);
    net::close_slot_fd(slot);
    pthread_mutex_unlock(&s->sockLock);
}

void shutdown_slots(Session *s) {
    net::shutdown_slots(net::Slots{&s->sockets.rtspSock,
                                   {&s->sockets.videoSock, &s->sockets.audioSock},
                                   {&s->videoRtcpSock, &s->audioRtcpSock},
                                   &s->sockLock});
}

void teardown_grace(Session *s) {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    const auto deadline = t0 + std::chrono::milliseconds(kTeardownGraceMs);
    const auto begun = t0 + std::chrono::milliseconds(kGoodbyeStartMs);
    while ((s->recording.load() == 1 || s->sessionNamed.load() == 1) && s->pushThreadFlag.load() != THREAD_IDLE) {
        const auto now = clock::now();
        if (now >= deadline || (now >= begun && s->goodbye.load() == 0)) return;
        usleep(1000);
    }
}

namespace {

void write_wake(Session *s) {
    int fd = s->wakeFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    uint64_t one = 1;
    // A full counter already means "wake up"; nothing is lost when this write fails.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
    // After the write: a drain that finds the word clear leaves the count to the next one.
    s->wakeWritten.store(1, std::memory_order_release);
}

void read_wake(int fd) {
    uint64_t count;
    ssize_t n = read(fd, &count, sizeof count);
    (void)n;
}

}  // namespace

// The descriptor ends the blocking waits (name lookup, the wait for codec configuration, the
// pauses); a session on a loop is posted to as well.
void wake(Session *s) {
    write_wake(s);
    post_to_host(s);
}

// A session on a loop is woken by posts and its descriptor is seldom written: the read is
// skipped when nothing was.
void drain_wake(Session *s) {
    int fd = s->wakeFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    if (s->wakeWritten.exchange(0, std::memory_order_acq_rel) == 0) return;
    read_wake(fd);
}

// The wake-up protocol. PushFrame writes the eventfd only for a loop that waits, and no frame
// ever waits for the loop's time-out. loopState is one word changed only by read-modify-writes,
// so all its changes fall in one order:
//   the loop, before a wait:   CAS Running -> Waiting; finding Woken, it does not wait;
//   the loop, after a wait:    exchange -> Running, then it takes every frame queued;
//   PushFrame, once its frame is in the queue: exchange -> Woken; finding Waiting, it writes
//                              the eventfd.
// A push whose exchange comes before the loop's exchange to Running is read by it (acq_rel), so
// the frames the loop takes next include this one. A push whose exchange comes after finds
// Running, and the loop's next CAS finds Woken and does not wait; or it finds Waiting and
// writes the eventfd, which stays readable until read, so a poll not yet begun returns at
// once. No order leaves the loop waiting with a frame it has not seen.
// A session on a loop waits in the loop, not on its descriptor: the post alone wakes it, and
// writes the loop's eventfd only when that loop sleeps. The wait for codec configuration still
// waits on the descriptor (blockingWait).
void wake_for_frame(Session *s) {
    if (s->loopState.exchange(kLoopWoken, std::memory_order_acq_rel) != kLoopWaiting) return;
    if (s->host.load(std::memory_order_acquire) == nullptr || s->blockingWait.load(std::memory_order_seq_cst) != 0)
        write_wake(s);
    post_to_host(s);
}

void post_to_host(Session *s) {
    if (s->host.load(std::memory_order_acquire) == nullptr) return;
    pthread_mutex_lock(&s->hostLock);
    if (SessionHost *h = s->host.load(std::memory_order_relaxed)) h->post();
    pthread_mutex_unlock(&s->hostLock);
}

void set_host(Session *s, SessionHost *h) {
    pthread_mutex_lock(&s->hostLock);
    s->host.store(h, std::memory_order_release);
    pthread_mutex_unlock(&s->hostLock);
}

bool loop_may_wait(Session *s) {
    uint32_t expected = kLoopRunning;
    return s->loopState.compare_exchange_strong(expected, kLoopWaiting, std::memory_order_acq_rel);
}

bool loop_awake(Session *s) {
    return s->loopState.exchange(kLoopRunning, std::memory_order_acq_rel) == kLoopWoken;
}

void loop_turn(Session *s, uint32_t nowSec) {
    s->loopWaitSec.store(nowSec, std::memory_order_relaxed);
    s->loopTurns.fetch_add(1, std::memory_order_release);
}

int wait_until_sec(uint32_t now, uint32_t due) {
    const int32_t left = static_cast<int32_t>(due - now);
    if (left <= 0) return 0;
    if (clock_is_fake()) return -1;
    // Just past the turn of the second, so the stamp read on waking is already due.
    return (left - 1) * 1000 + ms_to_next_sec() + 1;
}

namespace {

std::mutex g_followLock;
std::vector<Session *> g_following;

void wake_followers() {
    std::lock_guard<std::mutex> g(g_followLock);
    for (Session *s : g_following) wake(s);
}

// A wait of ms (or -1) on the wake-up descriptor alone; what it read there is drained.
void wait_on_wake(Session *s, int ms) {
    int fd = s->wakeFd.load(std::memory_order_acquire);
    if (fd < 0) {
        if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000u);
        return;
    }
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, ms);
    if (rc > 0 && (p.revents & POLLIN)) {
        s->wakeWritten.store(0, std::memory_order_relaxed);
        read_wake(fd);
    }
}

}  // namespace

void follow_clock(Session *s) {
    clock_on_moved(&wake_followers);
    std::lock_guard<std::mutex> g(g_followLock);
    if (std::find(g_following.begin(), g_following.end(), s) == g_following.end()) g_following.push_back(s);
}

void unfollow_clock(Session *s) {
    std::lock_guard<std::mutex> g(g_followLock);
    g_following.erase(std::remove(g_following.begin(), g_following.end(), s), g_following.end());
}

void sleep_unless_stopped(Session *s, int ms) {
    const uint64_t deadline = steady_ms() + static_cast<uint64_t>(ms);
    for (;;) {
        if (stop_requested(s)) return;
        const uint64_t now = steady_ms();
        if (now >= deadline) return;
        loop_turn(s, now_sec());
        wait_on_wake(s, clock_is_fake() ? -1 : static_cast<int>(deadline - now));
    }
}

void sleep_real_unless_stopped(Session *s, int ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stop_requested(s)) return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return;
        wait_on_wake(s, static_cast<int>(left));
    }
}

void wait_for_frame(Session *s, int ms) {
    if (stop_requested(s)) return;
    s->blockingWait.store(1, std::memory_order_seq_cst);
    if (loop_may_wait(s)) {
        loop_turn(s, now_sec());
        wait_on_wake(s, clock_is_fake() ? -1 : ms);
    }
    loop_awake(s);
    s->blockingWait.store(0, std::memory_order_seq_cst);
}

}  // namespace tv
