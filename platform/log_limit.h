// A rate limit for the log lines of one thread: a push thread whose connections keep failing
// logs a burst, then a few lines a second, and says how many lines it left out.
#pragma once

#include <cstdint>

namespace tv {

constexpr uint32_t kLogBurst = 20;   // lines that pass at once
constexpr uint32_t kLogPerSec = 4;   // lines a second after the burst

struct LogLimit {
    bool armed = false;
    bool started = false;
    uint64_t lastMs = 0;
    uint64_t milliTokens = uint64_t{kLogBurst} * 1000u;
    uint32_t suppressed = 0;
    bool reportDue = false;  // the next line is the count of those left out: it passes
};

// Whether a line logged at nowMs passes. When it passes after lines were left out, *report
// takes their count (else 0).
bool log_limit_admit(LogLimit *lim, uint64_t nowMs, uint32_t *report);

// The limit of the calling thread's lines (null: none), and whether it is in force.
void log_limit_attach(LogLimit *lim);
void log_limit_arm(bool armed);

// For the log layer: log_limit_admit with the calling thread's limit and the steady clock;
// true when the thread has none or it is not armed.
bool log_limit_pass(uint32_t *report);

}  // namespace tv
