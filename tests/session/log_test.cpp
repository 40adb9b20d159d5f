// Log control: the process-wide level, the caller's callback, and what reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "session/session_fixture.h"
#include "tovanta/net.h"
#include "tovanta/stats.h"
#include "tovanta/tovanta.h"

namespace {

using namespace sessiontest;
using tvtest::RtspServer;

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

// Runs body on its own thread and waits for it a bounded time; false when it hung (the thread
// is left behind).
template <class F>
bool ends_within(F body, int seconds) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread t([body, done] {
        body();
        done->set_value();
    });
    if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        t.detach();
        return false;
    }
    t.join();
    return true;
}

// Asks for the statistics from every line, and pushes an audio frame from each line of the
// pushing thread that is not already inside such a push.
struct StatsReader {
    TOVANTA_HANDLE h = nullptr;
    std::thread::id pusher;
    std::mutex lock;
    std::vector<std::string> pusherLines;
    int statsCalls = 0;
    int statsFailures = 0;
    int pushes = 0;
    static thread_local int depth;

    static void callback(int, const char *, const char *line, void *user) {
        auto *self = static_cast<StatsReader *>(user);
        TOVANTA_STATS_T st;
        memset(&st, 0, sizeof st);
        st.size = sizeof st;
        const int rc = Tovanta_GetStats(self->h, &st);
        const bool mine = std::this_thread::get_id() == self->pusher;
        {
            std::lock_guard<std::mutex> g(self->lock);
            ++self->statsCalls;
            self->statsFailures += rc != 0;
            if (mine) self->pusherLines.push_back(line);
        }
        if (!mine || depth++ != 0) {
            if (mine) --depth;
            return;
        }
        static uint8_t aac[200] = {0x21};
        MEDIA_FRAME_T f;
        memset(&f, 0, sizeof f);
        f.mediaType = MEDIA_TYPE_AUDIO;
        f.frameType = FRAME_TYPE_KEY;
        f.data = aac;
        f.u32AVFrameLen = sizeof aac;
        Tovanta_PushFrame(self->h, &f);
        --depth;
        std::lock_guard<std::mutex> g(self->lock);
        ++self->pushes;
    }
    int count(const std::string &part) {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (const std::string &l : pusherLines) n += l.find(part) != std::string::npos;
        return n;
    }
};
thread_local int StatsReader::depth = 0;

// No reader empties the ring (nothing listens), so from the sixth 100 kB frame on every push
// deletes history under the queue's lock; the callback reads the statistics (which lock the
// queue) and pushes from those lines. Nothing hangs, and each overflow's three lines arrive.
TEST_F(LogControl, CallbackReadingStatsAndPushingWhileTheRingOverflows) {
    constexpr int kFrames = 14;
    Pusher p;
    ASSERT_EQ(start(p.h, closed_port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 44100), TRANSPORT_TCP, 512), 0);
    StatsReader reader;
    reader.h = p.h;
    std::vector<uint8_t> key(100000, 0x55);
    const uint8_t idr[] = {0, 0, 0, 1, 0x65};
    memcpy(key.data(), idr, sizeof idr);
    int results[kFrames];
    const bool ended = ends_within(
        [&] {
            reader.pusher = std::this_thread::get_id();
            Tovanta_SetLogCallback(&StatsReader::callback, &reader);
            for (int i = 0; i < kFrames; ++i) {
                MEDIA_FRAME_T f;
                memset(&f, 0, sizeof f);
                f.mediaType = MEDIA_TYPE_VIDEO;
                f.frameType = FRAME_TYPE_KEY;
                f.data = key.data();
                f.u32AVFrameLen = static_cast<uint32_t>(key.size());
                results[i] = Tovanta_PushFrame(p.h, &f);
            }
            Tovanta_SetLogCallback(nullptr, nullptr);
        },
        20);
    if (!ended) {
        p.h = nullptr;  // its queue's mutex is held by the hung thread
        FAIL() << "a callback that reads the statistics hung the push";
    }
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(results[i], 0) << "frame " << i;
    const int noRoom = reader.count("Beyond the buffer size");
    EXPECT_GE(noRoom, kFrames - 5);
    EXPECT_EQ(reader.count("Delete the queue history"), noRoom);
    EXPECT_EQ(reader.count("Total:   delete frames"), noRoom);
    EXPECT_GT(reader.pushes, 0);
    EXPECT_GT(reader.statsCalls, 0);
    EXPECT_EQ(reader.statsFailures, 0);
}

// A C++ callback that throws, once or on every line: the line goes to standard error, the
// note that the callback threw comes once, nothing aborts, the library's calls keep their
// results, a session still streams, and the callback can be taken away.
struct Thrower {
    bool always = false;
    std::atomic<int> calls{0};
    static void callback(int, const char *, const char *, void *user) {
        auto *self = static_cast<Thrower *>(user);
        if (self->calls.fetch_add(1) == 0 || self->always) throw std::runtime_error("callback refuses");
    }
};

TEST_F(LogControl, CallbackThatThrowsLosesOnlyItsLines) {
    const char *kNote = "E/libTovanta: log callback threw; its lines go to the default output\n";
    for (bool always : {false, true}) {
        SCOPED_TRACE(always ? "throws on every line" : "throws once");
        Thrower thrower;
        thrower.always = always;
        RtspServer server;
        Pusher p;
        ::testing::internal::CaptureStderr();
        Tovanta_SetLogCallback(&Thrower::callback, &thrower);
        TV_LOGD("first line\n");
        // A call whose own path logs: its result stays its own.
        TOVANTA_STATS_T small;
        memset(&small, 0, sizeof small);
        small.size = 4;
        EXPECT_EQ(Tovanta_GetStats(p.h, &small), TOVANTA_ERR_HANDLE);

        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
        static const uint8_t kIdr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
        MEDIA_FRAME_T f;
        memset(&f, 0, sizeof f);
        f.mediaType = MEDIA_TYPE_VIDEO;
        f.frameType = FRAME_TYPE_KEY;
        f.data = const_cast<uint8_t *>(kIdr);
        f.u32AVFrameLen = sizeof kIdr;
        EXPECT_EQ(ZarnStreamPusher_PushFrame(p.h, &f), 0);
        EXPECT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 5000));
        EXPECT_TRUE(tvtest::wait_for([&] { return server.rtp_count() >= 1; }, 3000));

        const bool removed = ends_within([] { Tovanta_SetLogCallback(nullptr, nullptr); }, 10);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(removed) << "taking the callback away hung";
        EXPECT_GT(thrower.calls.load(), 2);
        EXPECT_NE(err.find("D/libTovanta: first line\n"), std::string::npos);
        const size_t note = err.find(kNote);
        EXPECT_NE(note, std::string::npos);
        EXPECT_EQ(err.find(kNote, note + 1), std::string::npos) << "the note comes once";
        EXPECT_EQ(err.find("callback refuses"), std::string::npos) << "the guard saw no exception";
    }
}

}  // namespace
