/*
 * Measures bit rates from running byte totals and decides when to signal congestion and which
 * frames the latency cap drops. The caller owns all state and passes it in again on each call. The
 * congestion step takes rates already computed, and both the rates and its hold times rely on a
 * clock that does not run backwards.
 */
#include "session/steer.h"

namespace tv {

void RateWindow::add(uint64_t nowMs, uint64_t total) {
    if (count_ > 0) {
        const Sample &last = samples_[(head_ + kSamples - 1) % kSamples];
        if (nowMs < last.ms + kRateStepMs) return;
    }
    samples_[head_] = {nowMs, total};
    head_ = (head_ + 1) % kSamples;
    if (count_ < kSamples) ++count_;
}

uint32_t RateWindow::rate_bps(uint64_t nowMs, uint64_t total, uint64_t spanMs) const {
    // The oldest sample inside the span; the newest first, walking back.
    const Sample *base = nullptr;
    for (int i = 1; i <= count_; ++i) {
        const Sample &s = samples_[(head_ + kSamples - i) % kSamples];
        // Samples are stored in time order, so the first one too old ends the walk. Adding the
        // span avoids the unsigned underflow that subtracting it from a small nowMs would give.
        if (s.ms + spanMs < nowMs) break;
        base = &s;
    }
    if (base == nullptr || nowMs <= base->ms || total < base->total) return 0;
    const uint64_t bits = (total - base->total) * 8u;
    const uint64_t bps = bits * 1000u / (nowMs - base->ms);
    return bps > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bps);
}

CongestionEvent congestion_step(CongestionState &st, const CongestionInput &in) {
    // Integer form of the 90 % test: 890 against 1000 gives 8900 < 9000, so slow, while 900 is
    // not.
    const bool slowNow = in.queueAgeMs > 0 && uint64_t{in.sendBps} * 10u < uint64_t{in.pushBps} * 9u;
    if (slowNow && !st.slow) st.slowSinceMs = in.nowMs;
    st.slow = slowNow;
    const bool drainedNow = uint64_t{in.queueAgeMs} * 2u < in.thresholdMs;
    if (drainedNow && !st.drained) st.drainedSinceMs = in.nowMs;
    st.drained = drainedNow;

    // The slow and drained timers are updated above this return, so time spent inside the gap
    // still counts towards their holds.
    if (st.evented && in.nowMs < st.lastEventMs + kCongestionMinGapMs) return CongestionEvent::kNone;
    CongestionEvent ev = CongestionEvent::kNone;
    if (!st.on) {
        const bool old = in.queueAgeMs > in.thresholdMs;
        const bool starved = st.slow && in.nowMs >= st.slowSinceMs + kCongestionHoldMs;
        if (old || starved) ev = CongestionEvent::kRaise;
    } else if (st.drained && in.nowMs >= st.drainedSinceMs + kCongestionHoldMs) {
        ev = CongestionEvent::kClear;
    }
    if (ev == CongestionEvent::kNone) return ev;
    st.on = ev == CongestionEvent::kRaise;
    st.evented = true;
    st.lastEventMs = in.nowMs;
    return ev;
}

bool latency_drop(LatencyGate &g, bool video, bool key, int64_t lagMs, int64_t capMs) {
    if (capMs <= 0) {
        g.skipVideo = false;
        return false;
    }
    const bool late = lagMs > capMs;
    if (!video) return late;
    if (g.skipVideo) {
        if (!key || late) return true;
        g.skipVideo = false;
        return false;
    }
    if (!late) return false;
    g.skipVideo = true;
    return true;
}

}  // namespace tv
