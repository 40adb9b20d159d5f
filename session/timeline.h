// The media timeline of a session: how the caller's capture stamps become RTP timestamps,
// and how the sender reports relate the media to the wall clock. Pure: every clock comes in
// as an argument; ingest runs it on the caller's thread when a frame is pushed.
//
// Rules, per stream (video, audio):
// - A stamped frame's RTP timestamp is its capture time on the stream's clock, rounded to the
//   nearest tick: steps are exact, whatever the epoch of the caller's clock.
// - 0/0 (no stamp): a stream's first frame at 0/0 is time 0 of its clock; when the next frame
//   carries a stamp, the stream runs on that clock (a clock starting at 0), else the stream
//   is unstamped. In a stamped stream a later 0/0 is time 0 again (a reset, below).
// - Unstamped frames take their push time, on the grid of the stream's frame duration while
//   the pushes keep to that pace (within kTimelineLateUs of it).
// - A coarse stamp (precision p, e.g. milliseconds) within p of the previous frame plus one
//   frame duration is taken as exactly that.
// - A jump of the caller's clock (a stamp more than kTimelineBackUs before the previous one, or more
//   than kTimelineAheadUs further ahead than the time between the two pushes) re-anchors the stream:
//   its timestamps go on from the highest one so far plus one frame duration. So does a change
//   between stamped and unstamped frames: one stream never mixes two clocks.
// - A stream that starts after another one keeps its stamps as they are when they lie within
//   kTimelineAheadUs of the other's clock at the push; else it starts at its push time on that clock.
// - The relation of the media to the monotonic clock is the smallest (push time - media time)
//   over the stamped pushes: the frame least delayed between capture and push. Queueing,
//   sending and reconnecting never move it.
#pragma once

#include <cstdint>

namespace tv {

constexpr int64_t kTimelineBackUs = 1000000;   // further back than B-frame reordering goes
constexpr int64_t kTimelineAheadUs = 5000000;  // ahead of real time by this: a jump
constexpr int64_t kTimelineLateUs = 100000;    // an unstamped push this far off leaves the grid

struct TimelineStream {
    uint32_t mode;        // kFresh, kPendingZero, kStamped, kUnstamped (timeline.cpp)
    int64_t offUs;        // media time minus the caller's stamp
    int64_t offTicks;     // RTP ticks minus the ticks of the caller's stamp
    int64_t baseStampUs;  // stamp and ticks the stream's steps are counted from: rounding the
    int64_t baseTicks;    // difference, not each stamp, keeps every step exact at any epoch
    int64_t lastStampUs;  // the caller's stamp of the last frame (stamped streams)
    int64_t lastPushUs;   // monotonic push time of the last frame
    int64_t lastUs;       // media time and ticks (not wrapped) of the last frame
    int64_t lastTicks;
    int64_t topUs;        // the highest of them so far
    int64_t topTicks;
    int64_t stepTicks;    // the last forward step seen, for streams without a frame duration
    uint64_t reanchors;
};

struct Timeline {
    uint32_t anchored;        // monoMinusMedia is set
    int64_t monoMinusMedia;   // push time minus media time, at its smallest
    TimelineStream stream[2];  // 0 video, 1 audio
};

struct TimelineIn {
    int stream;            // 0 video, 1 audio
    bool stamped;          // the caller gave a capture time (not 0/0)
    uint64_t stampUs;      // that capture time
    uint32_t precisionUs;  // 0: exact; else how coarse the stamps are (1000: milliseconds)
    int64_t monoUs;        // monotonic clock at the push
    uint32_t rate;         // RTP clock of the stream, Hz
    uint32_t frameTicks;   // the frame's nominal duration in ticks; 0: unknown
};

struct TimelineOut {
    uint32_t rtp;      // RTP timestamp (modulo 2^32)
    int64_t mediaUs;   // place on the session's media timeline
    bool reanchored;   // a jump of the caller's clock was absorbed
};

TimelineOut timeline_push(Timeline &t, const TimelineIn &in);

// Media time minus wall time, for sender reports: the media captured at wallUs (read with
// monoUs) is at wallUs + the result. False before any frame was pushed.
bool timeline_report_offset(const Timeline &t, int64_t monoUs, uint64_t wallUs, int64_t *offsetUs);

// Ticks of a clockRate Hz clock at us microseconds (negative too), rounded to the nearest.
int64_t timeline_ticks(int64_t us, uint32_t clockRate);

}  // namespace tv
