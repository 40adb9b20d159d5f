// The push thread's pacing decisions, pure: rate window, congestion signal, latency cap
// and the back-off schedule.
#include <gtest/gtest.h>

#include <vector>

#include "session/steer.h"

using tv::CongestionEvent;
using tv::CongestionInput;
using tv::CongestionState;

TEST(SteerRate, BitsOverTheSpan) {
    tv::RateWindow w;
    EXPECT_EQ(w.rate_bps(0, 0, 1000), 0u);  // no sample yet
    // 1250 bytes every 100 ms: 100 kbit/s.
    for (uint64_t t = 0; t <= 3000; t += 100) w.add(t, t / 100 * 1250);
    EXPECT_EQ(w.rate_bps(3000, 37500, 1000), 100000u);
    EXPECT_EQ(w.rate_bps(3000, 37500, 2000), 100000u);
    // A burst of 12500 bytes in the last 100 ms shows in the 1 s rate at once.
    EXPECT_EQ(w.rate_bps(3100, 50000, 1000), (50000u - 26250u) * 8u);  // from the sample at 2100
    // Samples closer than a step are not kept: the oldest within the span still counts.
    tv::RateWindow v;
    v.add(0, 0);
    v.add(50, 999);
    EXPECT_EQ(v.rate_bps(1000, 1000, 1000), 8000u);
    // Nothing recent: 0, not a rate from old samples.
    EXPECT_EQ(v.rate_bps(5000, 1000, 1000), 0u);
}

namespace {

struct Step {
    uint64_t ms;
    uint32_t age, send, push;
    CongestionEvent expect;
};

void run(const std::vector<Step> &steps, uint32_t threshold = 500) {
    CongestionState st;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.ms);
        CongestionInput in{s.ms, s.age, s.send, s.push, threshold};
        EXPECT_EQ(tv::congestion_step(st, in), s.expect);
    }
}

constexpr auto N = CongestionEvent::kNone;
constexpr auto R = CongestionEvent::kRaise;
constexpr auto C = CongestionEvent::kClear;

}  // namespace

TEST(SteerCongestion, RaisedByAgeClearedAfterTwoSecondsDrained) {
    run({{0, 100, 1000, 1000, N},
         {100, 500, 1000, 1000, N},    // at the threshold: not over it
         {200, 501, 1000, 1000, R},
         {300, 3000, 1000, 1000, N},   // already on
         {1000, 200, 1000, 1000, N},   // drained below 250 ...
         {2999, 200, 1000, 1000, N},
         {3000, 200, 1000, 1000, C},   // ... for 2 s
         {3100, 900, 1000, 1000, N},   // within a second of the last event
         {4000, 900, 1000, 1000, R}});
}

TEST(SteerCongestion, DrainInterruptedStartsOver) {
    run({{0, 600, 0, 0, R},
         {1000, 100, 0, 0, N},
         {2000, 300, 0, 0, N},  // above half the threshold: the 2 s start again
         {2100, 100, 0, 0, N},
         {4000, 100, 0, 0, N},
         {4100, 100, 0, 0, C}});
}

TEST(SteerCongestion, RaisedBySendRateBelowPushRateForTwoSeconds) {
    run({{0, 100, 800, 1000, N},       // 80 % of the push rate, frames waiting
         {1999, 150, 800, 1000, N},
         {2000, 200, 800, 1000, R}});
    run({{0, 100, 950, 1000, N},       // within 10 %: noise, not congestion
         {3000, 100, 950, 1000, N}});
    run({{0, 0, 0, 1000, N},           // nothing queued: a caller pushing faster has no backlog
         {3000, 0, 0, 1000, N}});
    run({{0, 100, 500, 1000, N},
         {1500, 100, 1000, 1000, N},   // recovered in between
         {1600, 100, 500, 1000, N},
         {3500, 100, 500, 1000, N},
         {3600, 100, 500, 1000, R}});
}

TEST(SteerLatency, VideoGapRunsToTheNextKeyFrameAudioAlone) {
    struct Row {
        bool video, key;
        int64_t lag;
        bool drop;
    };
    const int64_t cap = 300;
    const Row rows[] = {
        {true, true, 0, false},
        {true, false, 300, false},   // at the cap: kept
        {true, false, 301, true},    // the gap starts
        {true, false, 10, true},     // in time, but its reference is gone
        {false, false, 10, false},   // audio goes on
        {false, false, 400, true},   // late audio alone
        {false, false, 10, false},
        {true, true, 400, true},     // a key frame too late: the gap goes on
        {true, false, 0, true},
        {true, true, 20, false},     // the picture resumes here
        {true, false, 20, false},
    };
    tv::LatencyGate g;
    int i = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(tv::latency_drop(g, r.video, r.key, r.lag, cap), r.drop);
    }
    // Off: nothing dropped, and a gap in progress ends.
    g.skipVideo = true;
    EXPECT_FALSE(tv::latency_drop(g, true, false, 100000, 0));
    EXPECT_FALSE(g.skipVideo);
}

TEST(SteerBackoff, DoublesFromHalfASecondToTheCapWithJitter) {
    struct Row {
        uint32_t failures, cap, random, ms;
    } rows[] = {
        {1, 30000, 0, 500},
        {1, 30000, 125, 625},       // jitter up to a quarter more
        {1, 30000, 126, 500},       // 126 % 126
        {2, 30000, 0, 1000},
        {3, 30000, 0, 2000},
        {6, 30000, 0, 16000},
        {7, 30000, 0, 30000},       // 32 s capped
        {7, 30000, 7000, 30000},    // jitter never passes the cap
        {6, 30000, 4000, 20000},
        {40, 30000, 0, 30000},      // no overflow with many failures
        {0xFFFFFFFFu, 600000, 0, 600000},
        {1, 500, 100, 500},         // the cap at the first step
        {3, 1200, 0, 1200},
        {1, 100, 0, 500},           // a cap below the first step is raised to it
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.failures);
        SCOPED_TRACE(r.random);
        EXPECT_EQ(tv::backoff_ms(r.failures, r.cap, r.random), r.ms);
    }
}
