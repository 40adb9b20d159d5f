#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace tv {
namespace {
std::atomic<ClockFn> g_clock{nullptr};
}

uint32_t now_sec() {
    ClockFn fn = g_clock.load(std::memory_order_acquire);
    if (fn) return fn();
    return static_cast<uint32_t>(time(nullptr));
}

void clock_set(ClockFn fn) { g_clock.store(fn, std::memory_order_release); }

}  // namespace tv
