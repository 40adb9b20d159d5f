// The media timeline's rules as tables: the caller's stamps (any epoch, none, coarse, jumping,
// in decode order) in, RTP timestamps and the report relation out, on explicit clocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "session/timeline.h"

namespace {

constexpr uint32_t kVideo = 90000;
constexpr int64_t kPush0 = 5'000'000'000;  // the monotonic clock at the first push

struct Push {
    int stream;        // 0 video, 1 audio
    int64_t stampUs;   // -1: 0/0
    int64_t pushUs;    // monotonic, from kPush0
};

struct Played {
    std::vector<uint32_t> rtp;
    std::vector<int64_t> media;
    int reanchors = 0;
};

Played run(const std::vector<Push> &pushes, uint32_t audioRate = 48000, uint32_t videoTicks = 3600,
        uint32_t audioTicks = 1024, uint32_t precisionUs = 0, tv::Timeline *keep = nullptr) {
    tv::Timeline t{};
    Played r;
    for (const Push &p : pushes) {
        tv::TimelineIn in;
        in.stream = p.stream;
        in.stamped = p.stampUs >= 0;
        in.stampUs = p.stampUs >= 0 ? static_cast<uint64_t>(p.stampUs) : 0;
        in.precisionUs = precisionUs;
        in.monoUs = kPush0 + p.pushUs;
        in.rate = p.stream == 0 ? kVideo : audioRate;
        in.frameTicks = p.stream == 0 ? videoTicks : audioTicks;
        const tv::TimelineOut o = tv::timeline_push(t, in);
        r.rtp.push_back(o.rtp);
        r.media.push_back(o.mediaUs);
        r.reanchors += o.reanchored ? 1 : 0;
    }
    if (keep) *keep = t;
    return r;
}

// Frames of one stream every `us` µs from `first`, pushed `lagUs` after their stamp (from 0).
std::vector<Push> series(int stream, int n, int64_t first, double us, int64_t lagUs = 2000) {
    std::vector<Push> v;
    for (int k = 0; k < n; ++k) {
        const int64_t at = static_cast<int64_t>(k * us + 0.5);
        v.push_back({stream, first + at, at + lagUs});
    }
    return v;
}

std::vector<int64_t> steps(const Played &r, int stream, const std::vector<Push> &p) {
    std::vector<int64_t> out;
    int64_t prev = -1;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].stream != stream) continue;
        if (prev >= 0) out.push_back(static_cast<int32_t>(r.rtp[i] - static_cast<uint32_t>(prev)));
        prev = r.rtp[i];
    }
    return out;
}

int off_steps(const std::vector<int64_t> &s, int64_t want) {
    int n = 0;
    for (int64_t d : s) n += d != want;
    return n;
}

// Whatever the epoch of the caller's clock, every step is one frame; the first frame at 0/0 of
// a clock that starts at 0 is its time 0.
TEST(Timeline, ExactStepsWhateverTheEpoch) {
    struct Row {
        const char *name;
        int64_t first;      // stamp of frame 0; -1: 0/0
        int64_t second;     // stamp of frame 1 (then +40 ms each)
        uint32_t firstRtp;  // expected RTP of frame 0
    } rows[] = {
        {"clock from 0, first frame 0/0", -1, 40'000, 0},
        {"clock from 1 us", 1, 40'001, 0},
        {"clock from 10^6 ms", 1'000'000'000, 1'000'040'000, 90'000'000},
        {"wall clock", 1'766'000'000'123'456ll, 1'766'000'000'163'456ll,
         static_cast<uint32_t>(tv::timeline_ticks(1'766'000'000'123'456ll, kVideo))},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Push> p = {{0, row.first, 0}};
        for (int k = 0; k < 300; ++k) p.push_back({0, row.second + 40'000 * k, 40'000 * (k + 1) + (k % 7) * 900});
        const Played r = run(p);
        EXPECT_EQ(r.rtp[0], row.firstRtp);
        EXPECT_EQ(off_steps(steps(r, 0, p), 3600), 0);
        EXPECT_EQ(r.reanchors, 0);
    }
}

// AAC frames 1024/44100 s apart, stamped in whole microseconds (each cut down) on a clock whose
// epoch falls between ticks: rounding each stamp on its own gives steps of 1023 and 1025 at
// such an epoch (its ticks lie 0.53 past a whole one), rounding the distance from the first
// frame never does.
TEST(Timeline, MicrosecondStampsBetweenTicksStepExactly) {
    for (const int64_t epoch : {int64_t{0}, int64_t{12}, int64_t{1'700'000'000'000'012}, int64_t{1'766'000'000'123'456}}) {
        SCOPED_TRACE(epoch);
        std::vector<Push> p;
        for (int k = 0; k < 400; ++k) {
            const int64_t us = static_cast<int64_t>(k) * 1024 * 1'000'000 / 44100;
            p.push_back({1, epoch + us, us + 3000});
        }
        const Played r = run(p, 44100);
        EXPECT_EQ(off_steps(steps(r, 1, p), 1024), 0);
        EXPECT_EQ(r.reanchors, 0);
    }
}

// Unstamped frames take their push time, on the frame grid while the pushes keep its pace: a
// late push within the bound stays on the grid, a gap beyond it is taken as it is.
TEST(Timeline, UnstampedFramesOnTheFrameGrid) {
    std::vector<Push> p;
    for (int k = 0; k < 200; ++k) {
        int64_t at = 21'333 * k + (k % 5) * 3'000;  // 48 kHz AAC, pushed up to 12 ms late
        if (k == 100) at += 60'000;                  // one push 60 ms late
        if (k >= 150) at += 500'000;                 // the source paused for half a second
        p.push_back({1, -1, at});
    }
    const Played r = run(p);
    const std::vector<int64_t> s = steps(r, 1, p);
    ASSERT_EQ(s.size(), 199u);
    for (size_t i = 0; i < s.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 149) {
            EXPECT_NEAR(s[i], 1024 + 24'000, 200);  // the pause, as it was pushed
        } else {
            EXPECT_EQ(s[i], 1024);
        }
    }
    EXPECT_EQ(r.reanchors, 0);
}

// A clock that goes back, or jumps ahead of real time, re-anchors the stream: it goes on from
// its highest timestamp plus one frame; B-frame reordering, pushes in bursts and pauses of the
// source are no jumps.
TEST(Timeline, JumpsAreAbsorbedReorderingIsNot) {
    struct Row {
        const char *name;
        std::vector<Push> pushes;
        std::vector<int64_t> steps;  // expected RTP steps
        int reanchors;
    };
    auto frames = [](std::initializer_list<std::pair<int64_t, int64_t>> sp) {
        std::vector<Push> v;
        for (auto &x : sp) v.push_back({0, x.first, x.second});
        return v;
    };
    const Row rows[] = {
        {"reset backwards to 0", frames({{7'000'000, 0}, {7'040'000, 40'000}, {-1, 80'000}, {40'000, 120'000}}),
         {3600, 3600, 3600}, 1},
        {"reset backwards by 2 s", frames({{7'000'000, 0}, {7'040'000, 40'000}, {5'080'000, 80'000}, {5'120'000, 120'000}}),
         {3600, 3600, 3600}, 1},
        {"forward jump of 10 s", frames({{1'000'000, 0}, {1'040'000, 40'000}, {11'080'000, 80'000}, {11'120'000, 120'000}}),
         {3600, 3600, 3600}, 1},
        {"back by 0.9 s: within the bound", frames({{7'000'000, 0}, {6'100'000, 40'000}}), {-81'000}, 0},
        {"back by 1.1 s: a reset", frames({{7'000'000, 0}, {5'900'000, 40'000}}), {3600}, 1},
        {"4.9 s ahead of the pushes: within", frames({{1'000'000, 0}, {5'940'000, 40'000}}), {444'600}, 0},
        {"5.1 s ahead of the pushes: a jump", frames({{1'000'000, 0}, {6'140'000, 40'000}}), {3600}, 1},
        {"a pause of 10 s, stamped", frames({{1'000'000, 0}, {1'040'000, 40'000}, {11'080'000, 10'080'000}}),
         {3600, 903'600}, 0},
        {"pushed in a burst, 1 s apart", frames({{1'000'000, 0}, {2'000'000, 10}, {3'000'000, 20}, {4'000'000, 30}}),
         {90'000, 90'000, 90'000}, 0},
        // Decode order I0 P3 B1 B2 P6 B4 B5 with presentation stamps.
        {"B-frames in decode order", frames({{0 + 1, 0}, {120'001, 40'000}, {40'001, 80'000}, {80'001, 120'000},
                                            {240'001, 160'000}, {160'001, 200'000}, {200'001, 240'000}}),
         {10'800, -7'200, 3'600, 14'400, -7'200, 3'600}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Played r = run(row.pushes);
        EXPECT_EQ(steps(r, 0, row.pushes), row.steps);
        EXPECT_EQ(r.reanchors, row.reanchors);
    }
}

// A reset while B-frames are in flight goes on from the highest timestamp, never below it.
TEST(Timeline, ReanchorContinuesFromTheHighest) {
    const std::vector<Push> p = {{0, 1'000'000, 0}, {0, 1'120'000, 40'000}, {0, 1'040'000, 80'000}, {0, 5'000, 120'000}};
    const Played r = run(p);
    EXPECT_EQ(static_cast<int32_t>(r.rtp[3] - r.rtp[1]), 3600);
    EXPECT_EQ(r.reanchors, 1);
}

// Millisecond stamps (the Java binding) give exact steps where the frame duration is not a
// whole number of milliseconds; microsecond callers' stamps are taken as they are.
TEST(Timeline, CoarseStampsKeepTheFramePace) {
    struct Row {
        uint32_t rate, frameTicks, precisionUs;
        double frameUs;
        int offSteps;  // steps that are not frameTicks
    } rows[] = {
        {48000, 1024, 1000, 1024e6 / 48000, 0},  // 21.333 ms
        {44100, 1024, 1000, 1024e6 / 44100, 0},  // 23.22 ms
        {8000, 160, 1000, 20'000, 0},
        {48000, 1024, 0, 1024e6 / 48000, 199},   // the same stamps taken as exact: 1008/1056
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.rate << " Hz, precision " << row.precisionUs);
        std::vector<Push> p;
        for (int k = 0; k < 300; ++k) {
            const int64_t us = static_cast<int64_t>(k * row.frameUs);
            p.push_back({1, 1'700'000'000'000'000ll + us / 1000 * 1000, us + 3000});  // whole ms, truncated
        }
        const Played r = run(p, row.rate, 3600, row.frameTicks, row.precisionUs);
        const int off = off_steps(steps(r, 1, p), row.frameTicks);
        if (row.offSteps == 0) {
            EXPECT_EQ(off, 0);
        } else {
            EXPECT_GT(off, row.offSteps / 2);
        }
    }
}

// RTP time wraps at 2^32 without a re-anchor.
TEST(Timeline, WrapsAt32Bits) {
    const int64_t wrapUs = static_cast<int64_t>((1ull << 32) * 1'000'000ull / kVideo);
    const std::vector<Push> p = series(0, 50, wrapUs - 1'000'000, 40'000);
    const Played r = run(p);
    const std::vector<int64_t> s = steps(r, 0, p);
    EXPECT_EQ(off_steps(s, 3600), 0);
    EXPECT_LT(r.rtp.back(), r.rtp.front());
    EXPECT_EQ(r.reanchors, 0);
}

// A second stream on the same clock keeps its stamps; one on another clock starts at its push
// time on the first one's clock, so the streams line up either way.
TEST(Timeline, SecondStreamLinesUp) {
    struct Row {
        const char *name;
        int64_t videoFirst, audioFirst;  // the audio starts 0.5 s after the video
        int64_t audioMediaUs;            // expected media time of the first audio frame
    } rows[] = {
        {"same clock", 1'000'000'000, 1'000'500'000, 1'000'500'000},
        {"both from 0", -1, 500'000, 500'000},
        {"audio on another clock", 1'000'000'000, 77'000'000, 1'000'500'000},
        {"audio without stamps", 1'000'000'000, -1, 1'000'500'000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Push> p = {{0, row.videoFirst, 2000}};
        const int64_t v0 = row.videoFirst < 0 ? 0 : row.videoFirst;
        for (int k = 1; k < 20; ++k) p.push_back({0, v0 + 40'000 * k, 40'000 * k + 2000});
        p.push_back({1, row.audioFirst, 502'000});
        const Played r = run(p);
        EXPECT_NEAR(static_cast<double>(r.media.back()), static_cast<double>(row.audioMediaUs), 1.0);
    }
}

// The report relation: media time minus wall time at the least delayed stamped push, whatever
// comes later (backlog, late pushes); none before the first push.
TEST(Timeline, ReportRelationFromTheLeastDelayedPush) {
    tv::Timeline t{};
    int64_t off = 0;
    EXPECT_FALSE(tv::timeline_report_offset(t, kPush0, 1'766'000'000'000'000ull, &off));
    std::vector<Push> p = {{0, 1'000'000, 30'000}, {0, 1'040'000, 45'000}, {1, 1'020'000, 24'000},
                           {0, 1'080'000, 900'000}};
    run(p, 48000, 3600, 1024, 0, &t);
    const uint64_t wall = 1'766'000'000'000'000ull;
    ASSERT_TRUE(tv::timeline_report_offset(t, kPush0 + 1'000'000, wall, &off));
    // Least delayed: the video frame at 1.04 s pushed at +45 ms (5 ms) and the audio one (4 ms).
    EXPECT_EQ(off, 1'000'000 + 1'000'000 - 4'000 - static_cast<int64_t>(wall));
}

}  // namespace
