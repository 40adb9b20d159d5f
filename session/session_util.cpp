#include <cerrno>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/stream.h"
#include "platform/guard.h"
#include "session/session_internal.h"

extern "C" void __CLOSE_SOCKET(int32_t *slot) {
    tv::guard_void("__CLOSE_SOCKET", [&] {
        if (slot == nullptr) return;
        int32_t fd = tv::net::load_slot(slot);
        if (fd <= 0) return;
        tv::net::drop_stream(fd);
        close(fd);
        tv::net::store_slot(slot, -1);
    });
}

namespace tv {

void close_slot(PUSH_SESSION_T *s, int32_t *slot) {
    pthread_mutex_lock(&s->sockLock);
    __CLOSE_SOCKET(slot);
    pthread_mutex_unlock(&s->sockLock);
}

void shutdown_slots(PUSH_SESSION_T *s) {
    pthread_mutex_lock(&s->sockLock);
    for (int32_t *slot : {&s->sockets.rtspSock, &s->sockets.videoSock, &s->sockets.audioSock}) {
        int32_t fd = net::load_slot(slot);
        if (fd > 0) shutdown(fd, SHUT_RDWR);
    }
    pthread_mutex_unlock(&s->sockLock);
}

void teardown_grace(PUSH_SESSION_T *s) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(kTeardownGraceMs);
    while (s->recording.load() == 1 && s->pushThreadFlag.load() != THREAD_IDLE && clock::now() < deadline)
        usleep(1000);
}

void wake(PUSH_SESSION_T *s) {
    int fd = s->wakeFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    uint64_t one = 1;
    // A full counter already means "wake up"; nothing is lost when this write fails.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}

void drain_wake(PUSH_SESSION_T *s) {
    int fd = s->wakeFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    uint64_t count;
    ssize_t n = read(fd, &count, sizeof count);
    (void)n;
}

void sleep_unless_stopped(PUSH_SESSION_T *s, int ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (stop_requested(s)) return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return;
        int fd = s->wakeFd.load(std::memory_order_acquire);
        if (fd < 0) {
            usleep(static_cast<useconds_t>(left) * 1000u);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc > 0 && (p.revents & POLLIN)) drain_wake(s);
    }
}

}  // namespace tv
