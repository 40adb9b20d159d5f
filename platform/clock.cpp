#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace tv {
namespace {
std::atomic<ClockFn> g_clock{nullptr};
std::atomic<MovedFn> g_moved{nullptr};

timespec read(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return ts;
}
}  // namespace

// CLOCK_REALTIME rather than time(): time() reads a coarse clock that may still name the old
// second when ms_to_next_sec() says the new one has begun.
uint32_t now_sec() {
    ClockFn fn = g_clock.load(std::memory_order_acquire);
    if (fn) return fn();
    return static_cast<uint32_t>(read(CLOCK_REALTIME).tv_sec);
}

void clock_set(ClockFn fn) { g_clock.store(fn, std::memory_order_release); }

bool clock_is_fake() { return g_clock.load(std::memory_order_acquire) != nullptr; }

uint64_t steady_ms() {
    ClockFn fn = g_clock.load(std::memory_order_acquire);
    if (fn) return uint64_t{fn()} * 1000u;
    const timespec ts = read(CLOCK_MONOTONIC);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int ms_to_next_sec() {
    const timespec ts = read(CLOCK_REALTIME);
    return 1000 - static_cast<int>(ts.tv_nsec / 1000000);
}

void clock_on_moved(MovedFn fn) { g_moved.store(fn, std::memory_order_release); }

void clock_moved() {
    if (MovedFn fn = g_moved.load(std::memory_order_acquire)) fn();
}

}  // namespace tv
