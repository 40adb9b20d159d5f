// Lifecycle calls from the wrong place or at the wrong time, failed allocations at every
// site, and a thread that cannot be created.
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "harden_util.h"
#include "platform/alloc.h"
#include "platform/thread.h"
#include "queue/queue_internal.h"
#include "session/session_state.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"

using namespace hardentest;
using sessiontest::desc;
using sessiontest::open_fds;
using tvtest::LogCapture;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

// A callback that tries to stop and release its own session from the push thread.
struct SelfStopper {
    TOVANTA_HANDLE h = nullptr;
    EventLog ev;
    std::mutex lock;
    std::vector<std::pair<int, int>> results;  // (stop, release) per attempt
    std::atomic<int> frames{0};

    static int callback(int ch, int code, void *payload, void *user) {
        auto *self = static_cast<SelfStopper *>(user);
        EventLog::callback(ch, code, payload, &self->ev);
        bool attempt = code == PUSH_EVENT_CONNECTING && self->ev.count(PUSH_EVENT_CONNECTING) == 1;
        if (code == PUSH_EVENT_FRAME_SENT) attempt = self->frames.fetch_add(1) == 0;
        if (!attempt) return 0;
        const auto t0 = Clock::now();
        int stop = ZarnStreamPusher_StopStream(self->h);
        int release = ZarnStreamPusher_Release(self->h);
        EXPECT_LT(sessiontest::secs_since(t0), 1.0);  // refused at once: a wait for this thread would never end
        std::lock_guard<std::mutex> g(self->lock);
        self->results.emplace_back(stop, release);
        return 0;
    }
};

TEST(HardenLifecycle, StopAndReleaseFromTheCallbackAreRefused) {
    RtspServer server;
    LogCapture logs;
    SelfStopper st;
    st.h = ZarnStreamPusher_Create();
    ZarnStreamPusher_SetEventCallback(st.h, &SelfStopper::callback, 1, &st);
    ASSERT_EQ(start_at(st.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    std::vector<uint8_t> f = video_frame(500);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(push(st.h, f), 0);
    ASSERT_TRUE(st.ev.wait_count(PUSH_EVENT_FRAME_SENT, 2, 3000));
    {
        std::lock_guard<std::mutex> g(st.lock);
        EXPECT_EQ(st.results, (std::vector<std::pair<int, int>>{{-1, -1}, {-1, -1}}));
    }
    EXPECT_EQ(logs.count("ZarnStreamPusher_StopStream: refused on the push thread (event callback)\n"), 2);
    EXPECT_EQ(logs.count("ZarnStreamPusher_Release: refused on the push thread (event callback)\n"), 2);
    EXPECT_EQ(ZarnStreamPusher_StopStream(st.h), 0);
    EXPECT_EQ(st.ev.count(PUSH_EVENT_STOPPED), 1);
    EXPECT_EQ(ZarnStreamPusher_Release(st.h), 0);
}

// Release without stop: the session is stopped first, so the thread never outlives the record.
TEST(HardenLifecycle, ReleaseOfARunningSessionStopsItFirst) {
    RtspServer server;
    LogCapture logs;
    EventLog ev;
    TOVANTA_HANDLE h = ZarnStreamPusher_Create();
    ev.attach(h);
    ASSERT_EQ(start_at(h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    std::vector<uint8_t> f = video_frame(5000);
    ASSERT_EQ(push(h, f), 0);
    ASSERT_TRUE(ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 3000));
    EXPECT_EQ(ZarnStreamPusher_Release(h), 0);
    EXPECT_EQ(ev.count(PUSH_EVENT_STOPPED), 1);
    EXPECT_EQ(ev.codes().back(), PUSH_EVENT_STOPPED);
    EXPECT_TRUE(logs.contains("ZarnStreamPusher_Release: session still started, stopping it first\n"));
}

int refuse_thread(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; }

// A thread that cannot be created: -1, the flag back to idle, no descriptor kept; release
// frees what the failed start left, and a later start works.
TEST(HardenLifecycle, ThreadCreationFailure) {
    RtspServer server;
    LogCapture logs;
    const int fdsBefore = open_fds();
    {
        TOVANTA_HANDLE h = ZarnStreamPusher_Create();
        auto *s = tv::Session::of(h);
        tv::thread_create_set(&refuse_thread);
        testing::internal::CaptureStdout();
        EXPECT_EQ(start_at(h, server.port(), desc(VIDEO_CODEC_H264)), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "pthread_create fail. errno: 11\n");
        tv::thread_create_set(nullptr);
        EXPECT_EQ(s->pushThreadFlag.load(), THREAD_IDLE);
        EXPECT_EQ(s->pushThread, pthread_t{});
        EXPECT_EQ(s->wakeFd.load(), -1);
        EXPECT_NE(s->queue, nullptr);  // kept for the next start
        EXPECT_EQ(open_fds(), fdsBefore);
        // Released without a stop: the queue must not leak.
        EXPECT_EQ(ZarnStreamPusher_Release(h), 0);
    }
    Pusher p;
    tv::thread_create_set(&refuse_thread);
    EXPECT_EQ(start_at(p.h, server.port(), desc(VIDEO_CODEC_H264)), -1);
    tv::thread_create_set(nullptr);
    ASSERT_EQ(start_at(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    std::vector<uint8_t> f = video_frame(500);
    ASSERT_EQ(push(p.h, f), 0);
    EXPECT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 3000));
    EXPECT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
    EXPECT_EQ(p.ev.count(PUSH_EVENT_STOPPED), 1);
}

// Allocation hook: counts every request and fails the one numbered g_failAt.
std::atomic<int> g_calls{0};
std::atomic<int> g_failAt{0};
std::atomic<size_t> g_failedSize{0};

bool fail_nth(size_t bytes) {
    if (g_calls.fetch_add(1) + 1 != g_failAt.load()) return false;
    g_failedSize = bytes;
    return true;
}

// Every allocation of a session's life fails in turn (record, queue object, queue header,
// ring, frame buffer, receive buffer): each gives its documented result and the thread
// carries on; LeakSanitizer checks that nothing is lost.
TEST(HardenAlloc, EachSiteFailsInTurn) {
    constexpr int kQueueKB = 512;
    RtspServer server;
    std::vector<size_t> sites;
    for (int n = 1; n < 20; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        LogCapture logs;
        g_calls = 0;
        g_failedSize = 0;
        g_failAt = n;
        tv::mem_set_fail_hook(&fail_nth);
        TOVANTA_HANDLE h = ZarnStreamPusher_Create();
        if (h == nullptr) {
            tv::mem_set_fail_hook(nullptr);
            EXPECT_EQ(g_failedSize.load(), sizeof(tv::Session));
            sites.push_back(g_failedSize);
            continue;
        }
        EventLog ev;
        ev.attach(h);
        ASSERT_EQ(start_at(h, server.port(), desc(VIDEO_CODEC_H264), TRANSPORT_TCP, kQueueKB), 0);
        // A failed frame buffer costs a one-second pause and a new connection.
        EXPECT_TRUE(wait_for([&] { return logs.contains(kReady); }, 4000));
        std::vector<uint8_t> f = video_frame(3000);
        const int pushed = push(h, f);
        const bool queueLost = tv::Session::of(h)->queue == nullptr;
        EXPECT_EQ(pushed, queueLost ? -1 : 0);
        if (pushed == 0) {
            EXPECT_TRUE(ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 3000));
        }
        EXPECT_EQ(ZarnStreamPusher_StopStream(h), 0);
        EXPECT_EQ(ev.count(PUSH_EVENT_STOPPED), 1);
        EXPECT_EQ(ZarnStreamPusher_Release(h), 0);
        tv::mem_set_fail_hook(nullptr);
        if (g_calls.load() < n) break;  // every site has had its turn
        const size_t size = g_failedSize.load();
        sites.push_back(size);
        if (size == sizeof(SS_QUEUE_OBJ_T) || size == sizeof(tv::QueueState) || size == (kQueueKB << 10)) {
            EXPECT_TRUE(queueLost);
            EXPECT_TRUE(logs.contains("ZarnStreamPusher_StartStream: no memory for the frame queue\n"));
        } else if (size == ZARN_MAX_FRAME_LEN) {
            EXPECT_TRUE(logs.contains("__PushProcThread malloc memory fail.\n"));
            EXPECT_EQ(ev.count(PUSH_EVENT_CONNECTING), 2);
        } else {
            EXPECT_EQ(size, 4096u);  // the receive buffer: retried at the next readable event
            EXPECT_EQ(ev.count(PUSH_EVENT_CONNECTING), 1);
        }
    }
    EXPECT_EQ(sites, (std::vector<size_t>{sizeof(tv::Session), sizeof(SS_QUEUE_OBJ_T), sizeof(tv::QueueState),
                                          kQueueKB << 10, ZARN_MAX_FRAME_LEN, 4096}));
}

std::atomic<bool> g_refuseRecv{false};
std::atomic<int> g_recvTries{0};

bool refuse_receive_buffer(size_t bytes) {
    if (bytes != 4096 || !g_refuseRecv.load()) return false;
    g_recvTries.fetch_add(1);
    return true;
}

// A receive buffer that cannot be had while an answer waits: the loop retries at a gentle
// pace instead of spinning on the readable socket, and goes on once memory is back.
TEST(HardenAlloc, FailedReceiveBufferDoesNotSpin) {
    RtspServer server;
    LogCapture logs;
    Pusher p;
    g_recvTries = 0;
    g_refuseRecv = true;
    tv::mem_set_fail_hook(&refuse_receive_buffer);
    ASSERT_EQ(start_at(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return g_recvTries.load() > 0; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int tries = g_recvTries.load();
    g_refuseRecv = false;
    EXPECT_LT(tries, 60) << "the push loop spins";
    EXPECT_GT(tries, 5);
    EXPECT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    tv::mem_set_fail_hook(nullptr);
}

}  // namespace
