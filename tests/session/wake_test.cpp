// The wake-up protocol between PushFrame and the push loop: frames from several threads reach
// a push thread that sleeps between them and drains what comes while it runs. Under the test
// clock the loop's waits have no time-out, so a wake-up that was lost would leave a frame in
// the queue for good and the test would fail at its bound (the TSan build checks the rest).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session/session_internal.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

// The race itself, one step at a time: the loop looks at the queue, claims the sleeping word,
// polls and wakes; a pusher queues a frame and wakes the loop. Every order of those steps: a
// loop that polls without having seen the frame sleeps until the eventfd is readable, and the
// pusher must make it so; a pusher writes the eventfd only for a loop that sleeps; and a
// wake-up that came after the loop's last wait keeps its next claim from sleeping.
TEST(PushWake, EveryOrderOfPushAndSleepWakesTheLoop) {
    enum Step { kLook, kClaim, kPoll, kAwake, kQueue, kWake };
    const Step loopSteps[] = {kLook, kClaim, kPoll, kAwake};
    const Step pushSteps[] = {kQueue, kWake};
    std::set<std::string> orders;
    for (unsigned mask = 0; mask < 64; ++mask) {
        auto *s = static_cast<tv::Session *>(calloc(1, sizeof(tv::Session)));
        const int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ASSERT_GE(efd, 0);
        s->wakeFd.store(efd);
        auto readable = [&] {
            pollfd p{efd, POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        };
        bool queued = false, seen = false, waits = false, sleeping = false, wokeLate = false;
        int writes = 0;
        size_t li = 0, pi = 0;
        std::string trace;
        for (int i = 0; i < 6; ++i) {
            bool push = ((mask >> i) & 1) != 0;
            if (sleeping || li == 4) push = true;  // a sleeping loop takes no step
            if (pi == 2) push = false;
            if (sleeping && !push) {
                ADD_FAILURE() << "the loop sleeps with a frame it never saw: " << trace;
                break;
            }
            const Step st = push ? pushSteps[pi++] : loopSteps[li++];
            trace += "LCPAQW"[st];
            switch (st) {
                case kLook: seen = queued; break;
                case kClaim: waits = tv::loop_may_wait(s); break;
                case kPoll:
                    // Waiting: the poll returns once the eventfd is readable.
                    sleeping = waits && !readable();
                    if (!sleeping) tv::drain_wake(s);
                    break;
                case kAwake:
                    tv::loop_awake(s);
                    seen = queued;  // after its wait the loop takes what is queued
                    break;
                case kQueue: queued = true; break;
                case kWake: {
                    const bool asleep = s->loopState.load() == tv::kLoopWaiting;
                    const bool before = readable();
                    tv::wake_for_frame(s);
                    const bool written = !before && readable();
                    writes += written ? 1 : 0;
                    EXPECT_EQ(written, asleep) << trace;
                    if (sleeping && written) {
                        sleeping = false;
                        tv::drain_wake(s);
                    }
                    wokeLate = li == 4;
                    break;
                }
            }
        }
        if (orders.insert(trace).second) {
            EXPECT_TRUE(seen || li < 4) << trace;
            if (wokeLate) {
                EXPECT_FALSE(tv::loop_may_wait(s)) << trace;
            }
            EXPECT_LE(writes, 1) << trace;
        }
        close(efd);
        free(s);
    }
    // Of the 15 orders of six steps, 10 remain once a sleeping loop takes no step.
    EXPECT_EQ(orders.size(), 10u);
}

// A session on a loop is woken by posts, so its descriptor is read only once it was written;
// a count it holds all the same (written by a thread that was not yet seen) ends the next
// blocking wait at once and is taken there, so no wait after it returns early.
TEST(PushWake, TheDescriptorIsReadOnlyWhenWrittenAndNeverStaysReadable) {
    auto *s = static_cast<tv::Session *>(calloc(1, sizeof(tv::Session)));
    const int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(efd, 0);
    s->wakeFd.store(efd);
    auto readable = [&] {
        pollfd p{efd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    const uint64_t one = 1;
    ASSERT_EQ(write(efd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    tv::drain_wake(s);
    EXPECT_TRUE(readable()) << "nothing was said to be written: no read";
    tv::wake(s);
    tv::drain_wake(s);
    EXPECT_FALSE(readable());
    tv::drain_wake(s);
    EXPECT_FALSE(readable());

    // A count the word does not know of: the blocking wait takes it.
    ASSERT_EQ(write(efd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    tv::wait_for_frame(s, 10000);
    EXPECT_FALSE(readable());
    EXPECT_EQ(s->loopState.load(), uint32_t{tv::kLoopRunning});
    close(efd);
    free(s);
}

TEST(PushWake, PushersOnSeveralThreadsAgainstASleepingLoop) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    constexpr int kPerRound = 3;
    FakeClock clock;
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(0, AUDIO_CODEC_G711A, 8000), TRANSPORT_TCP, 4096), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));

    std::atomic<int> round{-1};
    std::atomic<int> done{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&, t] {
            std::vector<uint8_t> a(160, static_cast<uint8_t>(0xd0 + t));
            for (int r = 0; r < kRounds; ++r) {
                if (!wait_for([&] { return round.load() >= r; }, 10000)) return;
                for (int i = 0; i < kPerRound; ++i) {
                    MEDIA_FRAME_T f{MEDIA_TYPE_AUDIO, static_cast<uint32_t>(a.size()), FRAME_TYPE_KEY, 0, a.data(),
                                    static_cast<uint32_t>(1 + r), static_cast<uint32_t>(i * 1000)};
                    if (ZarnStreamPusher_PushFrame(p.h, &f) != 0) refused.fetch_add(1);
                }
                done.fetch_add(1);
            }
        });
    }
    tv::Session *s = p.s();
    for (int r = 0; r < kRounds; ++r) {
        // Even rounds begin while the loop sleeps; odd ones while it still drains the last.
        if (r % 2 == 0) {
            ASSERT_TRUE(wait_for([&] { return s->loopState.load() == tv::kLoopWaiting; }, 10000)) << r;
        }
        round.store(r);
        if (r % 2 == 0) {
            ASSERT_TRUE(wait_for([&] { return done.load() == (r + 1) * kThreads; }, 10000)) << r;
            ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, (r + 1) * kThreads * kPerRound, 10000))
                << "round " << r << ": " << p.ev.count(PUSH_EVENT_FRAME_SENT) << " frames sent";
        }
    }
    for (auto &t : pushers) t.join();
    EXPECT_EQ(refused.load(), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, kRounds * kThreads * kPerRound, 10000));
    EXPECT_TRUE(wait_for([&] { return server.rtp_count() == static_cast<size_t>(kRounds * kThreads * kPerRound); }, 10000))
        << server.rtp_count();
    // Frames that came while the loop ran were taken without a wait of their own.
    EXPECT_LT(s->loopTurns.load(), static_cast<uint32_t>(kRounds * kThreads * kPerRound));
}

}  // namespace
