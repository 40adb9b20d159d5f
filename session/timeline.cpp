/*
 * Places each pushed frame on a media timeline and derives its RTP ticks from that place. A push
 * first settles the stream's mode, then takes the frame's time from its stamp or from the push
 * clock, and finally records it as the base for the next frame. Both streams share one relation
 * between media and monotonic time, so frames must be pushed one at a time on a given timeline.
 */
#include "session/timeline.h"

namespace tv {
namespace {

// kFresh must stay 0, so that a zero-initialised Timeline starts with both streams fresh.
enum Mode : uint32_t { kFresh = 0, kPendingZero = 1, kStamped = 2, kUnstamped = 3 };

constexpr int64_t kUsPerSec = 1000000;

// The 128-bit product keeps large tick counts from overflowing, and half a divisor with the
// value's sign rounds to the nearest. The rate must not be 0, which timeline_push rules out before
// it gets here.
int64_t us_of_ticks(int64_t ticks, uint32_t rate) {
    const __int128 us = static_cast<__int128>(ticks) * kUsPerSec;
    const __int128 half = rate / 2;
    return static_cast<int64_t>(us >= 0 ? (us + half) / rate : (us - half) / rate);
}

int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// The duration one frame moves the stream on: the caller's nominal one, else the last step seen.
int64_t frame_step(const TimelineStream &st, const TimelineIn &in) {
    if (in.frameTicks > 0) return in.frameTicks;
    if (st.stepTicks > 0) return st.stepTicks;
    // A 25th of a second, 3600 ticks at 90000 Hz; at least 1, so a re-anchored stream still moves
    // on at a tiny rate.
    const int64_t guess = in.rate / 25;
    return guess > 0 ? guess : 1;
}

// The first frame of a stream: on the session's clock when its stamp fits it, else at its push
// time on that clock.
void anchor_first(const Timeline &t, TimelineStream &st, int64_t stamp, const TimelineIn &in) {
    int64_t off = 0;
    if (t.anchored != 0) {
        const int64_t expected = in.monoUs - t.monoMinusMedia;
        if (abs64(stamp - expected) > kTimelineAheadUs) off = expected - stamp;
    }
    st.offUs = off;
    st.offTicks = timeline_ticks(stamp + off, in.rate) - timeline_ticks(stamp, in.rate);
    st.baseStampUs = stamp;
    st.baseTicks = timeline_ticks(stamp + off, in.rate);
}

}  // namespace

// Whole seconds are converted apart from the remainder, which keeps the rounded product small:
// 33367 us at 90000 Hz gives 3003 ticks. Negative times mirror the positive result.
int64_t timeline_ticks(int64_t us, uint32_t clockRate) {
    if (us < 0) return -timeline_ticks(-us, clockRate);
    const int64_t sec = us / kUsPerSec;
    const int64_t rem = us % kUsPerSec;
    return sec * clockRate + (rem * clockRate + kUsPerSec / 2) / kUsPerSec;
}

TimelineOut timeline_push(Timeline &t, const TimelineIn &in) {
    TimelineOut out{};
    const int64_t stamp = in.stamped ? static_cast<int64_t>(in.stampUs) : 0;
    if (in.rate == 0) {
        // No clock to stamp on: every timestamp is 0, and the timeline is left alone.
        out.mediaUs = in.stamped || t.anchored == 0 ? stamp : in.monoUs - t.monoMinusMedia;
        return out;
    }
    TimelineStream &st = t.stream[in.stream == 0 ? 0 : 1];
    const bool first = st.mode == kFresh;
    bool unstamped = false;
    bool reanchor = false;
    switch (st.mode) {
        case kFresh:
            st.mode = in.stamped ? kStamped : kPendingZero;  // a first 0/0 is time 0
            break;
        case kPendingZero:
            st.mode = in.stamped ? kStamped : kUnstamped;
            unstamped = !in.stamped;
            break;
        case kStamped:
            break;  // 0/0 in a stamped stream is time 0
        default:
            if (in.stamped) {
                st.mode = kStamped;
                reanchor = true;  // another clock: the stream goes on from where it is
            } else {
                unstamped = true;
            }
            break;
    }

    int64_t media = 0;
    int64_t ticks = 0;
    const int64_t step = frame_step(st, in);
    if (!unstamped) {
        if (first) {
            anchor_first(t, st, stamp, in);
        } else if (!reanchor) {
            const int64_t ds = stamp - st.lastStampUs;
            const int64_t dp = in.monoUs - st.lastPushUs;
            // Comparing with the push interval lets a real pause through: 10 s in both stamps and
            // pushes differ by 0, but 10 s of stamp within 40 ms of pushing is a jump.
            reanchor = ds < -kTimelineBackUs || ds - dp > kTimelineAheadUs;
        }
        if (reanchor) {
            // Counts on from the highest time, not the last, because reordered frames may have
            // left the last one lower. With topUs 2000000, a step of 40000 and stamp 500000, offUs
            // becomes 1540000 and the frame lands at 2040000.
            st.offUs = st.topUs + us_of_ticks(step, in.rate) - stamp;
            st.offTicks = st.topTicks + step - timeline_ticks(stamp, in.rate);
            st.baseStampUs = stamp;
            st.baseTicks = st.topTicks + step;
        }
        media = stamp + st.offUs;
        ticks = st.baseTicks + timeline_ticks(stamp - st.baseStampUs, in.rate);
        if (!first && !reanchor && in.precisionUs > 0 && in.frameTicks > 0) {
            // At 90000 Hz with 3000-tick frames, a stamp of 33 ms after 0 is 333 us off the
            // expected 33333 and becomes 3000 ticks instead of 2970. A frame outside the precision
            // falls back to its own stamp, so the error cannot build up.
            const int64_t expected = st.lastUs + us_of_ticks(in.frameTicks, in.rate);
            if (abs64(media - expected) <= static_cast<int64_t>(in.precisionUs)) {
                media = expected;
                ticks = st.lastTicks + in.frameTicks;
            }
        }
        st.lastStampUs = stamp;
        if (t.anchored == 0 || in.monoUs - media < t.monoMinusMedia) {
            t.monoMinusMedia = in.monoUs - media;
            t.anchored = 1;
        }
    } else {
        // The relation is set by now: a stream's first frame takes the branch above, at 0/0 as
        // stamp 0.
        media = in.monoUs - t.monoMinusMedia;
        const int64_t expected = st.lastUs + us_of_ticks(step, in.rate);
        // The second test keeps a burst of pushes moving forward when the grid has already run
        // ahead of the push clock.
        if (in.frameTicks > 0 && (abs64(media - expected) <= kTimelineLateUs || media <= st.lastUs)) {
            media = expected;
            ticks = st.lastTicks + step;
        } else {
            ticks = st.lastTicks + timeline_ticks(media - st.lastUs, in.rate);
        }
    }

    // Backward steps and gaps over one second are not learned as a frame duration.
    if (!first && ticks > st.lastTicks && ticks - st.lastTicks <= static_cast<int64_t>(in.rate))
        st.stepTicks = ticks - st.lastTicks;
    st.lastPushUs = in.monoUs;
    st.lastUs = media;
    st.lastTicks = ticks;
    if (first || ticks > st.topTicks) {
        st.topTicks = ticks;
        st.topUs = media;
    }
    if (reanchor) st.reanchors++;
    // Ticks stay 64-bit in the state and wrap only here, so 4294967296 + 3000 goes out as 3000.
    out.rtp = static_cast<uint32_t>(static_cast<uint64_t>(ticks));
    out.mediaUs = media;
    out.reanchored = reanchor;
    return out;
}

bool timeline_report_offset(const Timeline &t, int64_t monoUs, uint64_t wallUs, int64_t *offsetUs) {
    if (t.anchored == 0) return false;
    *offsetUs = monoUs - t.monoMinusMedia - static_cast<int64_t>(wallUs);
    return true;
}

}  // namespace tv
