// The backlog at connect (pure): which queued frames a new connection skips so a live stream
// starts near now, and when the gate ends and says so.
#include <gtest/gtest.h>

#include <vector>

#include "session/backlog.h"

namespace {

using tv::BacklogContext;
using tv::BacklogFrame;
using tv::BacklogGate;
using tv::BacklogKey;

struct F {
    char kind;       // 'K' video key, 'D' video delta, 'A' audio
    uint64_t pushMs;
    uint32_t mediaMs;
    bool skip;       // expected
};

struct Outcome {
    std::vector<bool> skipped;
    int endedAt = -1;  // index of the frame the gate ended with (said so), -1: none
    int ends = 0;
};

Outcome run(BacklogGate &g, const BacklogContext &c, const std::vector<F> &frames) {
    Outcome r;
    for (size_t k = 0; k < frames.size(); ++k) {
        const F &f = frames[k];
        BacklogFrame in{f.kind != 'A', f.kind == 'K', true, f.pushMs, true, f.mediaMs};
        bool ended = false;
        r.skipped.push_back(tv::backlog_skip(g, in, c, &ended));
        if (ended) {
            r.endedAt = static_cast<int>(k);
            ++r.ends;
        }
    }
    return r;
}

BacklogKey key_at(uint64_t pushMs, uint32_t mediaMs) {
    BacklogKey k;
    k.set = true;
    k.pushMs = pushMs;
    k.mediaSet = true;
    k.mediaMs = mediaMs;
    return k;
}

TEST(Backlog, SkipsToTheNewestKeyFrameAndAudioFromItsMediaTime) {
    // A 3 s backlog of one-second GOPs, key frames at 0, 1000 and 2000 ms. Audio captured 100 ms
    // before the key frame but pushed after it is still behind it and goes too.
    const std::vector<F> gops = {
        {'K', 0, 0, true},       {'A', 10, 10, true},     {'D', 40, 40, true},      {'K', 1000, 1000, true},
        {'A', 1010, 1010, true}, {'D', 1500, 1500, true}, {'A', 1990, 1990, true},  {'K', 2000, 2000, false},
        {'A', 2005, 1900, true}, {'A', 2010, 2010, false}, {'D', 2040, 2040, false}, {'A', 3000, 3000, false},
    };
    struct Row {
        const char *name;
        int64_t boundMs;
        bool hasVideo;
        BacklogKey key;
        std::vector<F> frames;
        int endedAt;  // -1: the gate never engaged
        uint64_t skippedVideo, skippedAudio;
    };
    std::vector<F> sendAll = gops;
    for (F &f : sendAll) f.skip = false;
    const Row rows[] = {
        {"bound 0 sends the whole backlog", 0, true, key_at(2000, 2000), sendAll, -1, 0, 0},
        {"a backlog within the bound goes whole", 3000, true, key_at(2000, 2000), sendAll, -1, 0, 0},
        {"3 s behind a bound of 1 s", 1000, true, key_at(2000, 2000), gops, 9, 4, 4},
        {"no video: what lies more than the bound behind the newest",
         1000,
         false,
         BacklogKey{},
         {{'A', 0, 0, true}, {'A', 1000, 1000, true}, {'A', 1999, 1999, true}, {'A', 2000, 2000, false},
          {'A', 1000, 1000, false}, {'A', 3000, 3000, false}},
         3,
         0,
         3},
        {"the newest key frame left on an earlier connection: by push time",
         1000,
         true,
         key_at(500, 500),
         {{'D', 1000, 1000, true}, {'A', 1500, 1500, true}, {'D', 2000, 2000, false}, {'A', 2100, 2100, false},
          {'D', 3000, 3000, false}},
         2,
         1,
         1},
        {"a frame pushed after the decision ends the gate",
         1000,
         true,
         key_at(2000, 2000),
         {{'D', 0, 0, true}, {'A', 100, 100, true}, {'D', 3500, 3500, false}, {'A', 3510, 3510, false},
          {'K', 3600, 3600, false}},
         2,
         1,
         1},
        {"media times across the 2^32 wrap",
         1000,
         true,
         key_at(2000, 0xFFFFFF00u),
         {{'A', 0, 0xFFFFF000u, true}, {'K', 2000, 0xFFFFFF00u, false}, {'A', 2001, 0x10, false}},
         2,
         0,
         1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        BacklogContext c{row.boundMs, 3000, row.hasVideo, true, row.key};
        BacklogGate g;
        tv::backlog_arm(g);
        const Outcome r = run(g, c, row.frames);
        for (size_t k = 0; k < row.frames.size(); ++k) EXPECT_EQ(r.skipped[k], row.frames[k].skip) << "frame " << k;
        EXPECT_EQ(r.endedAt, row.endedAt);
        EXPECT_LE(r.ends, 1);
        EXPECT_EQ(g.skipped[0], row.skippedVideo);
        EXPECT_EQ(g.skipped[1], row.skippedAudio);
        if (row.endedAt >= 0) {
            EXPECT_EQ(g.backlogMs, 3000 - row.frames[0].pushMs);
        }
    }
}

// Each connection decides once, from its first frame; an empty queue ends a gate, and a gate
// that never engaged says nothing.
TEST(Backlog, DecidesPerConnectionAndEndsWhenTheQueueRunsEmpty) {
    const BacklogContext c{1000, 3000, true, true, key_at(2000, 2000)};
    BacklogGate g;
    bool ended = false;
    // Not armed (no connection sending yet, or the decision made): nothing is skipped.
    EXPECT_FALSE(tv::backlog_skip(g, BacklogFrame{true, false, true, 0, true, 0}, c, &ended));
    EXPECT_FALSE(tv::backlog_idle(g));

    tv::backlog_arm(g);
    EXPECT_TRUE(tv::backlog_skip(g, BacklogFrame{true, false, true, 0, true, 0}, c, &ended));
    EXPECT_FALSE(ended);
    EXPECT_TRUE(tv::backlog_idle(g));  // the key frame never came: the queue is empty, so is the backlog
    EXPECT_FALSE(tv::backlog_idle(g));
    EXPECT_FALSE(tv::backlog_skip(g, BacklogFrame{true, false, true, 100, true, 100}, c, &ended));

    // The next connection starts with an empty queue: no backlog, no line.
    tv::backlog_arm(g);
    EXPECT_EQ(g.skipped[0], 0u);
    EXPECT_FALSE(tv::backlog_idle(g));
    EXPECT_FALSE(tv::backlog_skip(g, BacklogFrame{true, false, true, 0, true, 0}, c, &ended));

    // A frame without a push time decides nothing.
    tv::backlog_arm(g);
    EXPECT_FALSE(tv::backlog_skip(g, BacklogFrame{true, false, false, 0, true, 0}, c, &ended));
    EXPECT_FALSE(ended);
    EXPECT_FALSE(tv::backlog_skip(g, BacklogFrame{true, false, true, 0, true, 0}, c, &ended));
}

}  // namespace
