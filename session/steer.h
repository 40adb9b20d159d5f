// Pure decisions of the push thread about pacing: the send-rate window, the congestion
// signal, the latency cap and the pause between connection attempts. No clock, no sockets:
// every input comes in as an argument.
#pragma once

#include <cstdint>

#include "link/backoff.h"

namespace tv {

// Bytes counted over time: samples of a running total, at least kRateStepMs apart, spanning
// kRateSpanMs and more.
class RateWindow {
public:
    static constexpr uint64_t kRateStepMs = 100;
    static constexpr int kSamples = 32;  // 3.2 s at one sample per step

    // A sample of the running total at nowMs; ignored when the last one is under a step old.
    void add(uint64_t nowMs, uint64_t total);
    // Bit rate over the last spanMs (the oldest sample no older than that); 0 without one.
    uint32_t rate_bps(uint64_t nowMs, uint64_t total, uint64_t spanMs) const;
    void reset() { count_ = 0; }

private:
    struct Sample {
        uint64_t ms;
        uint64_t total;
    };
    Sample samples_[kSamples] = {};
    int head_ = 0;   // next slot
    int count_ = 0;
};

// The congestion signal. The app hears at most one event a second.
struct CongestionState {
    bool on = false;
    bool evented = false;       // an event has been raised (lastEventMs is valid)
    uint64_t lastEventMs = 0;
    bool slow = false;          // the send rate is below the push rate ...
    uint64_t slowSinceMs = 0;   // ... since then
    bool drained = false;       // the queue age is below half the threshold ...
    uint64_t drainedSinceMs = 0;
};

enum class CongestionEvent { kNone, kRaise, kClear };

constexpr uint64_t kCongestionMinGapMs = 1000;
constexpr uint64_t kCongestionHoldMs = 2000;

struct CongestionInput {
    uint64_t nowMs;
    uint32_t queueAgeMs;
    uint32_t sendBps;      // over the last kCongestionHoldMs
    uint32_t pushBps;      // over the last kCongestionHoldMs
    uint32_t thresholdMs;
};

// Raise: the oldest queued frame is older than the threshold, or the send rate has stayed
// under 90 % of the push rate for 2 s with frames waiting. Clear: the age has stayed under
// half the threshold for 2 s.
CongestionEvent congestion_step(CongestionState &st, const CongestionInput &in);

// The latency cap at the pump. A video frame too far behind starts a gap that lasts until a
// key frame within the cap, so no picture decodes from a missing reference; audio goes alone.
struct LatencyGate {
    bool skipVideo = false;
};

// True when the frame is to be dropped. lagMs: how far the frame lies behind the newest
// queued one; capMs 0: no cap.
bool latency_drop(LatencyGate &g, bool video, bool key, int64_t lagMs, int64_t capMs);


}  // namespace tv
