// The watchdog thread, driven through the clock seam; under it the watchdog polls every 10 ms
// and counts its polls, so the tests wait for polls, not for time.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "support/log_capture.h"
#include "session/session_state.h"
#include "tovanta/session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fake time starts here and moves only when a test stores a new value, so an interval of 300 s
// passes at once.
constexpr uint32_t kT0 = 1700000000;
// Atomic because the watchdog thread reads it through fake_now while the test thread moves it.
std::atomic<uint32_t> g_now{kT0};
uint32_t fake_now() { return g_now.load(); }

// LogCapture::count compares whole messages, so the newline matters. This text has one space after
// the colons and the next two have two, which silence_lines relies on.
const std::string kStatus = "__PushDaemonThread:: Check Push Thread Status\n";
const std::string kDeadlock = "__PushDaemonThread::  SSQueue Deadlock.\n";
const std::string kExit = "Daemon Thread exit...\n";
std::string silence(int s) { return "__PushDaemonThread::  " + std::to_string(s) + "\n"; }

// Measures real time, not the fake clock, so a stalled watchdog still ends the wait.
bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override {
        g_now.store(kT0);
        tv::clock_set(fake_now);
        // Zeroed raw storage: no constructor runs, fields start as zero bytes, and free is the
        // matching release.
        s_ = static_cast<tv::Session *>(calloc(1, sizeof(tv::Session)));
        // Without this the zero stamp would look 1700000000 s old at the first poll.
        s_->loopTime.store(kT0);
    }
    void TearDown() override {
        // The detached thread cannot be joined, so its last write must be seen before the clock is
        // reset and the session freed.
        stop();
        tv::clock_set(nullptr);
        free(s_);
    }
    void start() {
        pthread_t t;
        ASSERT_EQ(0, pthread_create(&t, nullptr, __PushDaemonThread, s_));  // it detaches itself
        ASSERT_TRUE(wait_for([&] { return s_->daemonThreadFlag.load() == THREAD_RUNNING; }, 2000ms));
        started_ = true;
    }
    // As stop does: request, then wait for the watchdog's last write.
    std::chrono::milliseconds stop() {
        // Lets a test stop the watchdog itself and TearDown call this again without waiting.
        if (!started_) return 0ms;
        started_ = false;
        auto t0 = Clock::now();
        s_->daemonThreadFlag.store(THREAD_STOP);
        EXPECT_TRUE(wait_for([&] { return s_->daemonThreadFlag.load() == THREAD_IDLE; }, 3000ms));
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    }
    // A push loop that keeps coming round: its stamp moves before the clock does.
    void advance_running(uint32_t to) {
        // In the other order, a poll between the two stores would see a stamp 300 s old and could
        // report a silence.
        s_->loopTime.store(to);
        g_now.store(to);
    }
    // Deadlock lines share the two-space prefix and are counted too; the status line is not.
    int silence_lines() {
        int n = 0;
        for (const std::string &m : log_.messages())
            if (m.rfind("__PushDaemonThread::  ", 0) == 0) ++n;
        return n;
    }

    tvtest::LogCapture log_;
    tv::Session *s_ = nullptr;
    bool started_ = false;
};

TEST_F(Watchdog, StatusLineEvery300Seconds) {
    start();
    advance_running(kT0 + 300);
    ASSERT_TRUE(wait_for([&] { return log_.count(kStatus) == 1; }, 3000ms));
    // Waiting for two more polls allows for one already under way when the counter is read.
    const uint32_t polls = s_->watchTurns.load();
    ASSERT_TRUE(wait_for([&] { return s_->watchTurns.load() >= polls + 2; }, 3000ms));
    // later polls in the same second stay quiet
    EXPECT_EQ(1, log_.count(kStatus));
    advance_running(kT0 + 600);
    ASSERT_TRUE(wait_for([&] { return log_.count(kStatus) == 2; }, 3000ms));
    EXPECT_EQ(0, silence_lines());
}

TEST_F(Watchdog, SilenceReportEvery30Seconds) {
    struct Case {
        int32_t lastGetResult;
        bool deadlock;
    } cases[] = {{-1000, true}, {-1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lastGetResult);
        log_.clear();
        // The session is shared by both cases, and the first leaves the clock at kT0 + 60.
        g_now.store(kT0);
        s_->loopTime.store(kT0);
        s_->lastGetResult.store(c.lastGetResult);
        start();

        // Only the clock moves, so the stamp is now 30 s old.
        g_now.store(kT0 + 30);
        ASSERT_TRUE(wait_for([&] { return log_.count(silence(30)) == 1; }, 3000ms));
        // The stamp must reach kT0 + 30 before the next jump; then 60 - 30 gives a second report
        // of 30, not one of 60.
        EXPECT_TRUE(wait_for([&] { return s_->loopTime.load() == kT0 + 30; }, 1000ms)) << "rewritten after the report";
        g_now.store(kT0 + 60);  // the same silence goes on
        ASSERT_TRUE(wait_for([&] { return log_.count(silence(30)) == 2; }, 3000ms));
        stop();

        EXPECT_EQ(c.deadlock ? 2 : 0, log_.count(kDeadlock));
        // With the deadlock this is 4 - 2, without it 2 - 0.
        EXPECT_EQ(2, silence_lines() - log_.count(kDeadlock));
        // Each deadlock line follows its report.
        auto msgs = log_.messages();
        for (size_t i = 0; i < msgs.size(); ++i)
            if (msgs[i] == kDeadlock) {
                EXPECT_TRUE(i > 0 && msgs[i - 1] == silence(30));
            }
    }
}

TEST_F(Watchdog, StopEndsItWithinASecond) {
    start();
    auto took = stop();
    EXPECT_LE(took.count(), 1500);
    EXPECT_EQ(uint32_t{THREAD_IDLE}, s_->daemonThreadFlag.load());
    EXPECT_EQ(1, log_.count(kExit));
}

TEST(WatchdogArgs, NullArgumentEndsAtOnce) {
    // Starts at a value other than the expected -1, so a change shows that the routine returned.
    std::atomic<intptr_t> rc{1};
    pthread_t t;
    auto body = [](void *p) -> void * {
        static_cast<std::atomic<intptr_t> *>(p)->store(reinterpret_cast<intptr_t>(__PushDaemonThread(nullptr)));
        return nullptr;
    };
    ASSERT_EQ(0, pthread_create(&t, nullptr, body, &rc));  // detached by the routine
    ASSERT_TRUE(wait_for([&] { return rc.load() != 1; }, 1000ms));
    EXPECT_EQ(-1, rc.load());
}

}  // namespace
