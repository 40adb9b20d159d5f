/*
 * A token bucket in thousandths of a line, reached through a per-thread pointer to a LogLimit that
 * the attaching code owns. It must stay alive until another pointer or null is attached.
 */
#include "platform/log_limit.h"

#include <chrono>

namespace tv {
namespace {
thread_local LogLimit *t_limit = nullptr;
}

bool log_limit_admit(LogLimit *lim, uint64_t nowMs, uint32_t *report) {
    *report = 0;
    constexpr uint64_t kCap = uint64_t{kLogBurst} * 1000u;
    if (!lim->started) {
        lim->started = true;
        lim->lastMs = nowMs;
    }
    if (nowMs > lim->lastMs) {
        // Milliseconds times lines per second gives thousandths of a line: 250 ms * 4 = 1000, one
        // line.
        const uint64_t add = (nowMs - lim->lastMs) * kLogPerSec;
        lim->milliTokens = lim->milliTokens + add > kCap ? kCap : lim->milliTokens + add;
        lim->lastMs = nowMs;
    }
    if (lim->milliTokens < 1000u) {
        ++lim->suppressed;
        return false;
    }
    lim->milliTokens -= 1000u;
    *report = lim->suppressed;
    lim->suppressed = 0;
    return true;
}

void log_limit_attach(LogLimit *lim) { t_limit = lim; }

void log_limit_arm(bool armed) {
    if (t_limit != nullptr) t_limit->armed = armed;
}

bool log_limit_pass(uint32_t *report) {
    *report = 0;
    LogLimit *lim = t_limit;
    if (lim == nullptr || !lim->armed) return true;
    // log_vprint logs the count through this same path; passing it without a token or a new report
    // ends that recursion after one step.
    if (lim->reportDue) {
        lim->reportDue = false;
        return true;
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const bool pass = log_limit_admit(
        lim, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()), report);
    lim->reportDue = *report != 0;
    return pass;
}

}  // namespace tv
