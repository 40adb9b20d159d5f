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

BacklogKey key_at(uint64_t pushMs, uint32_t mediaMs, bool newest) {
    BacklogKey k;
    k.set = true;
    k.newest = newest;
    k.pushMs = pushMs;
    k.mediaSet = true;
    k.mediaMs = mediaMs;
    return k;
}

// Each row: a connection whose first frame was pushed 3 s before the newest (3000 ms) with a
// bound of 1 s unless said otherwise; frames pushed after 3000 came after the decision.
TEST(Backlog, NeverSendsABurstAndStartsVideoAtAKeyFrame) {
    // One-second GOPs, key frames at 0, 1000 and 2000 ms, deltas queued after the newest.
    const std::vector<F> gops = {
        {'K', 0, 0, true},       {'A', 10, 10, true},     {'D', 40, 40, true},      {'K', 1000, 1000, true},
        {'A', 1010, 1010, true}, {'D', 1500, 1500, true}, {'A', 1990, 1990, true},  {'K', 2000, 2000, true},
        {'A', 2005, 1900, true}, {'A', 2010, 2010, true}, {'D', 2040, 2040, true},  {'A', 3000, 3000, true},
    };
    std::vector<F> waits = gops;
    // Pushed after the decision: audio waits for video, video for a key frame; audio captured
    // before that key frame but pushed after it goes too.
    for (const F &f : std::vector<F>{{'A', 3010, 3010, true},
                                     {'D', 3020, 3020, true},
                                     {'K', 3040, 3040, false},
                                     {'A', 3045, 3030, true},
                                     {'A', 3050, 3050, false},
                                     {'D', 3080, 3080, false}})
        waits.push_back(f);
    struct Row {
        const char *name;
        int64_t boundMs;
        bool hasVideo, hasAudio;
        BacklogKey key;
        std::vector<F> frames;
        int endedAt;  // -1: the gate never engaged
        uint64_t skippedVideo, skippedAudio;
        uint64_t decidedMs = 3000;
    };
    std::vector<F> sendAll = gops;
    for (F &f : sendAll) f.skip = false;
    const Row rows[] = {
        {"bound 0 sends the whole backlog", 0, true, true, key_at(2000, 2000, false), sendAll, -1, 0, 0},
        {"a backlog within the bound goes whole", 3000, true, true, key_at(2000, 2000, false), sendAll, -1, 0, 0},
        {"deltas queued after the newest key frame: video waits for the next key frame pushed",
         1000, true, true, key_at(2000, 2000, false), waits, 16, 7, 8},
        {"the newest queued key frame is the newest video frame: video starts there, audio at its media time",
         1000,
         true,
         true,
         key_at(2960, 2960, true),
         {{'K', 0, 0, true}, {'A', 10, 10, true}, {'D', 40, 40, true}, {'K', 1000, 1000, true},
          {'D', 1040, 1040, true}, {'A', 2950, 2950, true}, {'K', 2960, 2960, false}, {'A', 2970, 2970, false},
          {'A', 3000, 3000, false}, {'D', 3010, 3010, false}},
         7,
         4,
         2},
        {"no key frame comes: the gate ends at twice the bound after the decision",
         1000,
         true,
         true,
         key_at(2000, 2000, false),
         {{'K', 0, 0, true}, {'K', 2000, 2000, true}, {'D', 2040, 2040, true}, {'A', 3000, 3000, true},
          {'D', 3100, 3100, true}, {'A', 3500, 3500, true}, {'A', 5000, 5000, true}, {'D', 5001, 5001, false},
          {'A', 5010, 5010, false}},
         7,
         4,
         3},
        {"decided 1.5 s after the newest push: the wait counts from the decision",
         1000,
         true,
         true,
         key_at(0, 0, false),
         {{'K', 0, 0, true}, {'D', 2040, 2040, true}, {'A', 3000, 3000, true}, {'D', 5001, 5001, true},
          {'K', 5500, 5500, false}, {'A', 5510, 5510, false}},
         5,
         3,
         1,
         4500},
        {"the newest key frame left on an earlier connection: video waits for the next",
         1000,
         true,
         true,
         key_at(500, 500, true),
         {{'A', 1000, 1000, true}, {'A', 2000, 2000, true}, {'A', 3000, 3000, true}, {'A', 3100, 3100, true},
          {'K', 3200, 3200, false}, {'A', 3210, 3190, true}, {'A', 3220, 3220, false}},
         6,
         0,
         5},
        {"video only: ends at the key frame",
         1000,
         true,
         false,
         key_at(2000, 2000, false),
         {{'K', 0, 0, true}, {'K', 2000, 2000, true}, {'D', 2040, 2040, true}, {'K', 3040, 3040, false},
          {'D', 3080, 3080, false}},
         3,
         3,
         0},
        {"no video: at most the bound's own frames go at once",
         1000,
         false,
         true,
         BacklogKey{},
         {{'A', 0, 0, true}, {'A', 1000, 1000, true}, {'A', 1999, 1999, true}, {'A', 2000, 2000, false},
          {'A', 1000, 1000, false}, {'A', 3000, 3000, false}},
         3,
         0,
         3},
        {"media times across the 2^32 wrap",
         1000,
         true,
         true,
         key_at(2000, 0xFFFFFF00u, true),
         {{'A', 0, 0xFFFFF000u, true}, {'K', 2000, 0xFFFFFF00u, false}, {'A', 2001, 0x10, false}},
         2,
         0,
         1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        BacklogContext c{row.boundMs, 3000, row.hasVideo, row.hasAudio, row.key, row.decidedMs};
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

// Each connection decides once, from its first frame. An empty queue ends an audio backlog;
// video goes on waiting for its key frame. A gate that never engaged says nothing.
TEST(Backlog, DecidesPerConnectionAndTheEmptyQueueEndsOnlyAnAudioBacklog) {
    const BacklogContext audioOnly{1000, 3000, false, true, BacklogKey{}};
    const BacklogContext withVideo{1000, 3000, true, true, key_at(2000, 2000, false)};
    const BacklogFrame oldVideo{true, false, true, 0, true, 0}, oldAudio{false, false, true, 0, true, 0};
    BacklogGate g;
    bool ended = false;
    // Not armed (no connection sending yet, or the decision made): nothing is skipped.
    EXPECT_FALSE(tv::backlog_skip(g, oldVideo, withVideo, &ended));
    EXPECT_FALSE(tv::backlog_idle(g));

    tv::backlog_arm(g);
    EXPECT_TRUE(tv::backlog_skip(g, oldAudio, audioOnly, &ended));
    EXPECT_FALSE(ended);
    EXPECT_TRUE(tv::backlog_idle(g));  // the queue is empty, so is the backlog
    EXPECT_FALSE(tv::backlog_idle(g));
    EXPECT_FALSE(tv::backlog_skip(g, BacklogFrame{false, false, true, 100, true, 100}, audioOnly, &ended));

    tv::backlog_arm(g);
    EXPECT_TRUE(tv::backlog_skip(g, oldVideo, withVideo, &ended));
    EXPECT_FALSE(tv::backlog_idle(g));  // no key frame yet: what comes next is no backlog, still no start
    EXPECT_TRUE(tv::backlog_skip(g, BacklogFrame{true, false, true, 3100, true, 3100}, withVideo, &ended));
    EXPECT_FALSE(ended);

    // The next connection starts with an empty queue: no backlog, no line.
    tv::backlog_arm(g);
    EXPECT_EQ(g.skipped[0], 0u);
    EXPECT_FALSE(tv::backlog_idle(g));
    EXPECT_FALSE(tv::backlog_skip(g, oldVideo, withVideo, &ended));

    // A frame without a push time decides nothing, and ends a gate that waits.
    tv::backlog_arm(g);
    EXPECT_FALSE(tv::backlog_skip(g, BacklogFrame{true, false, false, 0, true, 0}, withVideo, &ended));
    EXPECT_FALSE(ended);
    EXPECT_FALSE(tv::backlog_skip(g, oldVideo, withVideo, &ended));
    tv::backlog_arm(g);
    EXPECT_TRUE(tv::backlog_skip(g, oldVideo, withVideo, &ended));
    EXPECT_FALSE(tv::backlog_skip(g, BacklogFrame{true, false, false, 0, true, 0}, withVideo, &ended));
    EXPECT_TRUE(ended);
}

}  // namespace
