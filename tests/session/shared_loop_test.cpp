// Sessions that share one I/O loop thread (TOVANTA_OPT_IO_THREADS) against the scripted server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "session/session_fixture.h"
#include "support/log_capture.h"
#include "tovanta/options.h"

namespace {

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::wait_for;

int push_idr(TOVANTA_HANDLE h) {
    static uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x40};
    MEDIA_FRAME_T f{MEDIA_TYPE_VIDEO, sizeof idr, FRAME_TYPE_KEY, 0, idr, 1, 0};
    return ZarnStreamPusher_PushFrame(h, &f);
}

// Every session of the test joins a pool of one loop; the default rule is back afterwards.
class SharedLoop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Tovanta_SetOption(nullptr, TOVANTA_OPT_IO_THREADS, 1), TOVANTA_OK); }
    void TearDown() override { Tovanta_SetOption(nullptr, TOVANTA_OPT_IO_THREADS, 0); }
};

size_t rtp_on(const tvtest::RtspServer &server, int conn) {
    size_t n = 0;
    for (const auto &p : server.rtp()) n += p.conn == conn;
    return n;
}

TEST_F(SharedLoop, SixSessionsRecordAndStopWithStoppedLast) {
    constexpr int kSessions = 6;
    tvtest::RtspServer server;
    std::vector<std::unique_ptr<Pusher>> ps;
    for (int i = 0; i < kSessions; ++i) {
        ps.push_back(std::make_unique<Pusher>());
        ASSERT_EQ(start(ps.back()->h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    }
    for (auto &p : ps) ASSERT_TRUE(p->ev.wait_count(PUSH_EVENT_RECORDING, 1, 5000));
    // One loop thread runs them all, and none of them has a thread of its own.
    for (auto &p : ps) EXPECT_TRUE(pthread_equal(p->s()->pushThread, ps[0]->s()->pushThread));

    for (int round = 0; round < 3; ++round)
        for (auto &p : ps) ASSERT_EQ(push_idr(p->h), 0);
    ASSERT_TRUE(wait_for([&] { return server.rtp_count() >= 3u * kSessions; }, 5000));
    for (int c = 0; c < kSessions; ++c) EXPECT_EQ(rtp_on(server, c), 3u) << "connection " << c;
    for (auto &p : ps) EXPECT_TRUE(p->ev.wait_count(PUSH_EVENT_FRAME_SENT, 3, 3000));

    for (auto &p : ps) ASSERT_EQ(ZarnStreamPusher_StopStream(p->h), 0);
    for (auto &p : ps) {
        const std::vector<int> codes = p->ev.codes();
        ASSERT_GE(codes.size(), 4u);
        EXPECT_EQ(codes[0], PUSH_EVENT_CONNECTING);
        EXPECT_EQ(codes[1], PUSH_EVENT_CONNECTED);
        EXPECT_EQ(codes.back(), PUSH_EVENT_STOPPED);
        EXPECT_EQ(p->ev.count(PUSH_EVENT_STOPPED), 1);
        EXPECT_EQ(p->ev.count(PUSH_EVENT_RECORDING), 1);
    }
    // Each recording ended with its goodbye.
    ASSERT_TRUE(wait_for([&] {
        int teardowns = 0;
        for (const auto &r : server.requests()) teardowns += r.method == "TEARDOWN";
        return teardowns == kSessions;
    }, 3000));
}

// A callback on the loop thread that stops its own session, or another one on the same loop,
// is refused at once (the loop would wait for itself); the caller's stop then works.
struct StopFromCallback {
    TOVANTA_HANDLE self = nullptr;
    TOVANTA_HANDLE other = nullptr;
    std::atomic<int> selfRc{1};
    std::atomic<int> otherRc{1};
    EventLog log;

    static int callback(int ch, int code, void *payload, void *user) {
        auto *me = static_cast<StopFromCallback *>(user);
        if (code == PUSH_EVENT_RECORDING && me->selfRc.load() == 1) {
            me->otherRc.store(ZarnStreamPusher_StopStream(me->other));
            me->selfRc.store(ZarnStreamPusher_StopStream(me->self));
        }
        return EventLog::callback(ch, code, payload, &me->log);
    }
};

TEST_F(SharedLoop, StopFromAnEventCallbackIsRefusedWithoutDeadlock) {
    tvtest::RtspServer server;
    Pusher other;
    ASSERT_EQ(start(other.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(other.ev.wait_count(PUSH_EVENT_RECORDING, 1, 5000));

    StopFromCallback cb;
    Pusher p;
    cb.self = p.h;
    cb.other = other.h;
    ZarnStreamPusher_SetEventCallback(p.h, &StopFromCallback::callback, 3, &cb);
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return cb.selfRc.load() != 1; }, 5000));
    EXPECT_EQ(cb.selfRc.load(), TOVANTA_ERR_INVALID);
    EXPECT_EQ(cb.otherRc.load(), TOVANTA_ERR_INVALID);

    // The loop went on: both sessions still send, and stop from the test's thread ends them.
    ASSERT_EQ(push_idr(p.h), 0);
    ASSERT_EQ(push_idr(other.h), 0);
    ASSERT_TRUE(cb.log.wait_count(PUSH_EVENT_FRAME_SENT, 1, 3000));
    ASSERT_TRUE(other.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 3000));
    EXPECT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
    EXPECT_EQ(ZarnStreamPusher_StopStream(other.h), 0);
    EXPECT_EQ(cb.log.codes().back(), PUSH_EVENT_STOPPED);
    EXPECT_EQ(other.ev.codes().back(), PUSH_EVENT_STOPPED);
}

// A server that stops reading fills its session's socket and outbox; the other session on the
// same loop thread keeps sending meanwhile, well before the stuck one gives up its connection.
TEST_F(SharedLoop, AServerThatStopsReadingHoldsUpNoOtherSession) {
    tvtest::RtspServer slow;
    tvtest::RtspServer fast;
    slow.receive_buffer(4096);
    LogCapture logs;
    Pusher a;
    Pusher b;
    ASSERT_EQ(start(a.h, slow.port(), desc(VIDEO_CODEC_H264), TRANSPORT_TCP, 2048), 0);
    ASSERT_EQ(start(b.h, fast.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(a.ev.wait_count(PUSH_EVENT_RECORDING, 1, 5000));
    ASSERT_TRUE(b.ev.wait_count(PUSH_EVENT_RECORDING, 1, 5000));
    ASSERT_TRUE(pthread_equal(a.s()->pushThread, b.s()->pushThread));

    slow.pause_reading(true);
    constexpr int kBig = 300;
    int pushed = 0;
    for (int i = 0; i < kBig; ++i) pushed += push(a.h, MEDIA_TYPE_VIDEO, idr(60000), i * 40) == 0;
    ASSERT_GT(pushed, 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(push_idr(b.h), 0);
    ASSERT_TRUE(b.ev.wait_count(PUSH_EVENT_FRAME_SENT, 3, 3000));
    ASSERT_TRUE(wait_for([&] { return fast.rtp_count() >= 3; }, 3000));
    // The slow session still holds its frames and its connection.
    EXPECT_LT(a.ev.count(PUSH_EVENT_FRAME_SENT), pushed);
    EXPECT_FALSE(logs.contains("Sending data fails, disconnect...\n"));
    EXPECT_EQ(a.ev.count(PUSH_EVENT_CONNECTING), 1);

    // Its outbox does not move: the cycle ends by the send rule, and a stop after that is clean.
    ASSERT_TRUE(wait_for([&] { return logs.contains("Sending data fails, disconnect...\n"); }, 8000));
    EXPECT_EQ(ZarnStreamPusher_StopStream(a.h), 0);
    EXPECT_EQ(ZarnStreamPusher_StopStream(b.h), 0);
    EXPECT_EQ(a.ev.codes().back(), PUSH_EVENT_STOPPED);
    EXPECT_EQ(b.ev.codes().back(), PUSH_EVENT_STOPPED);
}

}  // namespace
