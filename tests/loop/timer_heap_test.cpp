// The deadline heap: whatever order deadlines are set, moved and dropped in, members come out
// earliest first, ties in the order they were set, each once, none early.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "loop/timer_heap.h"

namespace {

using tv::loop::TimerHeap;

TEST(TimerHeap, SetMoveDropAndTakeInDeadlineOrder) {
    TimerHeap h;
    const struct { uint32_t member; uint64_t due; } sets[] = {
        {1, 50}, {2, 30}, {3, 30}, {4, 70}, {5, 10}, {4, 20},  // 4 moves earlier
        {5, 60},                                               // 5 moves later
        {6, UINT64_MAX},                                       // no deadline: never in
    };
    for (const auto &s : sets) h.set(s.member, s.due);
    h.drop(1);
    h.drop(9);  // never set: nothing happens
    EXPECT_EQ(h.size(), 4u);
    EXPECT_EQ(h.next_due(), 20u);
    std::vector<uint32_t> out;
    h.take_due(19, out);
    EXPECT_TRUE(out.empty());
    h.take_due(30, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{4, 2, 3}));  // 2 and 3 tie: set order
    out.clear();
    h.take_due(1000, out);
    EXPECT_EQ(out, std::vector<uint32_t>{5});
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(h.next_due(), UINT64_MAX);
}

// A thousand members moved about at random against a plain map of what they should hold.
TEST(TimerHeap, ThousandMembersKeepOrderThroughRandomUpdates) {
    TimerHeap h;
    std::map<uint32_t, uint64_t> want;
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; ++step) {
        const uint32_t m = rng() % 1000;
        const unsigned op = rng() % 10;
        if (op == 0) {
            h.drop(m);
            want.erase(m);
        } else {
            const uint64_t due = 1000 + rng() % 5000;
            h.set(m, due);
            want[m] = due;
        }
    }
    ASSERT_EQ(h.size(), want.size());
    for (const auto &w : want) EXPECT_EQ(h.due_of(w.first), w.second);
    std::vector<uint32_t> out;
    uint64_t last = 0;
    for (uint64_t now = 1000; now <= 6000; now += 40) {
        const size_t from = out.size();
        h.take_due(now, out);
        for (size_t i = from; i < out.size(); ++i) {
            const uint64_t due = want.at(out[i]);
            EXPECT_LE(due, now);
            EXPECT_GT(due + 40, now);  // taken at the first look after it fell due
            EXPECT_GE(due, last);
            last = due;
        }
    }
    EXPECT_EQ(out.size(), want.size());
    EXPECT_TRUE(h.empty());
}

}  // namespace
