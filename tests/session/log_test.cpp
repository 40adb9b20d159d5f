// Log control: the process-wide level, the caller's callback, and what reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "session/session_fixture.h"
#include "tovanta/net.h"
#include "tovanta/tovanta.h"

namespace {

using namespace sessiontest;

struct Seen {
    int level;
    std::string tag;
    std::string line;
    std::thread::id thread;
};

struct Collector {
    std::mutex lock;
    std::vector<Seen> lines;
    static void callback(int level, const char *tag, const char *line, void *user) {
        auto *self = static_cast<Collector *>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->lines.push_back({level, tag ? tag : "", line ? line : "", std::this_thread::get_id()});
    }
    std::vector<Seen> take() {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
};

// Restores the default output and level whatever a test left behind.
class LogControl : public ::testing::Test {
protected:
    void TearDown() override {
        Tovanta_SetLogCallback(nullptr, nullptr);
        Tovanta_SetLogLevel(TOVANTA_LOG_DEBUG);
    }
};

TEST_F(LogControl, LevelDecidesWhichLinesReachTheCallback) {
    struct Case {
        int level;
        std::vector<int> passed;  // levels of the lines that arrive, in order
    };
    const Case cases[] = {
        {TOVANTA_LOG_NONE, {}},
        {TOVANTA_LOG_ERROR, {TOVANTA_LOG_ERROR}},
        {TOVANTA_LOG_WARN, {TOVANTA_LOG_ERROR, TOVANTA_LOG_WARN}},
        {TOVANTA_LOG_INFO, {TOVANTA_LOG_ERROR, TOVANTA_LOG_WARN, TOVANTA_LOG_INFO}},
        {TOVANTA_LOG_DEBUG, {TOVANTA_LOG_ERROR, TOVANTA_LOG_WARN, TOVANTA_LOG_INFO, TOVANTA_LOG_DEBUG}},
    };
    for (const Case &c : cases) {
        Collector col;
        ASSERT_EQ(Tovanta_SetLogCallback(&Collector::callback, &col), 0);
        ASSERT_EQ(Tovanta_SetLogLevel(c.level), 0);
        tv::log_print(tv::kLogError, tv::kCoreTag, "e %d\n", 1);
        tv::log_print(tv::kLogWarn, tv::kCoreTag, "w\n");
        tv::log_print(tv::kLogInfo, tv::kJniTag, "i\n");
        TV_LOGD("d\n");
        Tovanta_SetLogCallback(nullptr, nullptr);
        std::vector<int> got;
        for (const Seen &s : col.take()) got.push_back(s.level);
        EXPECT_EQ(got, c.passed) << "level " << c.level;
    }
}

TEST_F(LogControl, CallbackGetsLineLevelAndTagAndNullRestoresStderr) {
    Collector col;
    Tovanta_SetLogCallback(&Collector::callback, &col);
    tv::log_print(tv::kLogInfo, tv::kJniTag, "jni line %s\n", "x");
    auto lines = col.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, TOVANTA_LOG_INFO);
    EXPECT_EQ(lines[0].tag, "tovanta_jni");
    EXPECT_EQ(lines[0].line, "jni line x\n");

    Tovanta_SetLogCallback(nullptr, nullptr);
    ::testing::internal::CaptureStderr();
    TV_LOGD("back on stderr\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "D/libTovanta: back on stderr\n");
    EXPECT_EQ(col.take().size(), 1u);

    Tovanta_SetLogLevel(TOVANTA_LOG_NONE);
    ::testing::internal::CaptureStderr();
    TV_LOGD("silenced\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LogControl, LevelOutsideTheRangeIsRefusedAndKeepsTheOld) {
    ASSERT_EQ(Tovanta_SetLogLevel(TOVANTA_LOG_WARN), 0);
    EXPECT_EQ(Tovanta_SetLogLevel(-1), TOVANTA_ERR_HANDLE);
    EXPECT_EQ(Tovanta_SetLogLevel(TOVANTA_LOG_DEBUG + 1), TOVANTA_ERR_HANDLE);
    EXPECT_EQ(tv::log_level(), TOVANTA_LOG_WARN);
}

// The callback logs through the library, and then swaps itself out: neither may deadlock.
struct Reentrant {
    int depth = 0;
    int calls = 0;
    static void callback(int, const char *, const char *, void *user) {
        auto *self = static_cast<Reentrant *>(user);
        ++self->calls;
        if (self->depth++ == 0) {
            char ip[16];
            ConvertDomain2IP("127.0.0.1", ip);  // logs "IP address: ..."
            Tovanta_SetLogCallback(nullptr, nullptr);
            TV_LOGD("after the swap\n");  // the default output now
        }
        --self->depth;
    }
};

TEST_F(LogControl, CallbackThatLogsAndSwapsItselfDoesNotDeadlock) {
    auto r = std::make_shared<Reentrant>();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread t([r, done] {
        Tovanta_SetLogCallback(&Reentrant::callback, r.get());
        ::testing::internal::CaptureStderr();
        TV_LOGD("first\n");
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "D/libTovanta: after the swap\n");
        done->set_value();
    });
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        t.detach();
        FAIL() << "a callback that logs deadlocked";
    }
    t.join();
    EXPECT_EQ(r->calls, 2);  // "first", then the nested "IP address" line
}

// Several sessions' push threads log at once into one callback; TSan watches the handover,
// and swapping the callback while they log never calls the old one afterwards.
TEST_F(LogControl, CallbackFromSeveralSessionThreads) {
    constexpr int kSessions = 4;
    auto col = std::make_unique<Collector>();
    Tovanta_SetLogCallback(&Collector::callback, col.get());
    std::vector<std::unique_ptr<Pusher>> pushers;
    const int port = closed_port();
    for (int i = 0; i < kSessions; ++i) {
        pushers.push_back(std::make_unique<Pusher>());
        ASSERT_EQ(start(pushers.back()->h, port, desc(VIDEO_CODEC_H264)), 0);
    }
    const auto main_id = std::this_thread::get_id();
    auto threads_seen = [&] {
        std::set<std::thread::id> ids;
        for (const Seen &s : col->take())
            if (s.thread != main_id) ids.insert(s.thread);
        return static_cast<int>(ids.size());
    };
    EXPECT_TRUE(tvtest::wait_for([&] { return threads_seen() >= kSessions; }, 10000));
    for (auto &p : pushers) EXPECT_TRUE(p->ev.wait_count(PUSH_EVENT_CONNECT_FAILED, 1, 10000));

    Collector next;
    Tovanta_SetLogCallback(&Collector::callback, &next);
    const size_t before = col->take().size();
    col.reset();  // freed: any later call into it would be a use after free
    pushers.clear();  // stops: the threads log their exit
    EXPECT_GT(before, 0u);
    EXPECT_FALSE(next.take().empty());
    Tovanta_SetLogCallback(nullptr, nullptr);
}

}  // namespace
