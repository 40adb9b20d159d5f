// PUSH_EVENT_RECORDING once per connection whose RECORD was answered, and the drained stop:
// what was queued goes out before the stop, and a server that takes nothing costs at most the
// time-out.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "session_fixture.h"
#include "support/rtsp_server.h"
#include "tovanta/stats.h"

using namespace sessiontest;
using tvtest::Reply;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

// The events in order, with the payload of PUSH_EVENT_RECORDING copied.
struct Recorder {
    std::mutex lock;
    std::vector<int> codes;
    std::vector<TOVANTA_RECORDING_T> recordings;
    std::vector<int> statsStates;  // the session's state as GetStats saw it inside the event
    int stopRc = 1;                // what a drained stop returned inside the event (1: not tried)
    // Set before the session starts, as the callback reads it on the first RECORDING.
    bool stopInCallback = false;

    // The lock is held across the calls back into the session. That works only as long as neither
    // of them raises an event on this thread, which would try to take the same lock again.
    static int callback(int, int code, void *payload, void *user) {
        auto *self = static_cast<Recorder *>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->codes.push_back(code);
        if (code == PUSH_EVENT_RECORDING && payload != nullptr) {
            self->recordings.push_back(*static_cast<TOVANTA_RECORDING_T *>(payload));
            TOVANTA_STATS_T st{};
            st.size = sizeof st;
            Tovanta_GetStats(self->handle, &st);
            self->statsStates.push_back(static_cast<int>(st.state));
            if (self->stopInCallback) self->stopRc = Tovanta_StopStreamDrained(self->handle, 1000);
        }
        return 0;
    }
    int count(int code) {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (int c : codes) n += c == code;
        return n;
    }
    // Waits for at least n; a test that needs an exact number checks it afterwards.
    bool wait(int code, int n, int ms) {
        return wait_for([&] { return count(code) >= n; }, ms);
    }
    // The callback calls the session through this, so it must be set before the callback is
    // registered.
    TOVANTA_HANDLE handle = nullptr;
};

struct Session {
    TOVANTA_HANDLE h = Tovanta_Create();
    Recorder rec;
    Session() {
        rec.handle = h;
        Tovanta_SetEventCallback(h, &Recorder::callback, 3, &rec);
    }
    ~Session() {
        Tovanta_StopStream(h);
        Tovanta_Release(h);
    }
    tv::Session *s() const { return tv::Session::of(h); }
};

// Small enough to travel in one RTP packet, so each frame pushed adds one to frames_received().
uint8_t kIdr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x40};

// Splits a time in milliseconds into the two timestamp fields: 1040 becomes 1 s and 40000 us.
int push_key(TOVANTA_HANDLE h, uint32_t ms) {
    MEDIA_FRAME_T f{};
    f.mediaType = MEDIA_TYPE_VIDEO;
    f.frameType = FRAME_TYPE_KEY;
    f.data = kIdr;
    f.u32AVFrameLen = sizeof kIdr;
    f.timestampSec = ms / 1000;
    f.timestampUsec = (ms % 1000) * 1000;
    return Tovanta_PushFrame(h, &f);
}

// Video RTP packets with the marker: one per small frame.
int frames_received(const RtspServer &server) {
    int n = 0;
    for (const auto &p : server.rtp()) n += p.channel == 0 && p.marker();
    return n;
}

TEST(RecordingEvent, OncePerConnectionAfterRecordWithTransportAndCount) {
    for (uint32_t transport : {TRANSPORT_TCP, TRANSPORT_UDP}) {
        SCOPED_TRACE(transport == TRANSPORT_TCP ? "TCP" : "UDP");
        FakeClock clock;
        RtspServer server;
        Session p;
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264), transport), 0);
        ASSERT_TRUE(p.rec.wait(PUSH_EVENT_RECORDING, 1, 3000));
        // Reconnect: the stream broke after 5 s of sending, so the next connection follows at once.
        ASSERT_TRUE(advance_settled(p.s(), clock, 5));
        server.close_clients();
        ASSERT_TRUE(p.rec.wait(PUSH_EVENT_RECORDING, 2, 3000));
        // Settled before the lock is taken, so that no event is still waiting for it and the lists
        // no longer change.
        ASSERT_TRUE(settle(p.s(), clock));
        std::lock_guard<std::mutex> g(p.rec.lock);
        ASSERT_EQ(p.rec.recordings.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(p.rec.recordings[i].transport, transport);
            EXPECT_EQ(p.rec.recordings[i].connections, i + 1);
            EXPECT_EQ(p.rec.statsStates[i], TOVANTA_STATE_SENDING) << "counted before the event";
        }
        // Each one follows its connection's CONNECTED and comes after RECORD, never before.
        int connected = 0, recording = 0;
        // In the order CONNECTED, RECORDING, CONNECTED, RECORDING the counts meet at 1 and then at
        // 2. A RECORDING ahead of its CONNECTED would compare 1 with 0.
        for (int c : p.rec.codes) {
            connected += c == PUSH_EVENT_CONNECTED;
            if (c == PUSH_EVENT_RECORDING) {
                EXPECT_EQ(++recording, connected);
            }
        }
        EXPECT_EQ(server.requests().back().method, "RECORD");
    }
}

TEST(RecordingEvent, NotRaisedWhenRecordIsRefused) {
    RtspServer server;
    server.script(Reply::ok(), Reply::ok(), Reply::error(454));
    Session p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(p.rec.wait(PUSH_EVENT_RTSP_STATUS, 1, 3000));
    // The refusal has been seen by now, and after the stop a count of 0 is final.
    Tovanta_StopStream(p.h);
    EXPECT_EQ(p.rec.count(PUSH_EVENT_RECORDING), 0);
}

TEST(StopDrained, SendsWhatWasQueuedBeforeRecordThenStops) {
    RtspServer server;
    Reply slowRecord = Reply::ok();
    slowRecord.delay_ms = 300;  // the frames wait in the queue until RECORD is answered
    server.script(Reply::ok(), Reply::ok(), slowRecord);
    Session p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    constexpr int kFrames = 40;
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(push_key(p.h, 1000 + 40 * i), 0);
    // The result is the number of frames left unsent, so 0 means the queue was emptied within the
    // 10 s.
    EXPECT_EQ(Tovanta_StopStreamDrained(p.h, 10000), 0);
    EXPECT_EQ(p.rec.count(PUSH_EVENT_FRAME_SENT), kFrames);
    EXPECT_EQ(p.rec.count(PUSH_EVENT_STOPPED), 1);
    // The sender is done when the call returns, but the last packets may still be on their way to
    // the server, hence the wait.
    ASSERT_TRUE(wait_for([&] { return frames_received(server) == kFrames; }, 3000)) << frames_received(server);
    EXPECT_EQ(server.requests().back().method, "TEARDOWN") << "every frame went before TEARDOWN";
    EXPECT_EQ(push_key(p.h, 9000), TOVANTA_ERR_INVALID) << "stopped";
}

TEST(StopDrained, ServerThatNeverRecordsCostsTheTimeOutAndCountsTheFrames) {
    RtspServer server;
    server.script(Reply::ok(), Reply::ok(), Reply::silence());
    Session p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    // Waits until RECORD is at the server, so the frames pushed next meet a session that will get
    // no answer and all stay queued.
    ASSERT_TRUE(wait_for([&] { return !server.requests().empty() && server.requests().back().method == "RECORD"; },
                         3000));
    for (int i = 0; i < 7; ++i) ASSERT_EQ(push_key(p.h, 1000 + 40 * i), 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(Tovanta_StopStreamDrained(p.h, 150), 7);
    const double took = secs_since(t0);
    // The lower bound shows that the call waited out its whole 150 ms instead of giving up early.
    EXPECT_GE(took, 0.15);
    EXPECT_LT(took, 2.0) << "the time-out and stop's own bound";
    EXPECT_EQ(p.rec.count(PUSH_EVENT_STOPPED), 1);
    EXPECT_EQ(frames_received(server), 0);
}

TEST(StopDrained, RefusalsAndTheIdleCases) {
    EXPECT_EQ(Tovanta_StopStreamDrained(nullptr, 100), TOVANTA_ERR_INVALID);
    Session never;
    // A negative time-out is refused even on an idle session, while 0 is a valid one.
    EXPECT_EQ(Tovanta_StopStreamDrained(never.h, -1), TOVANTA_ERR_INVALID);
    EXPECT_EQ(Tovanta_StopStreamDrained(never.h, 0), 0) << "never started";
    EXPECT_EQ(Tovanta_StopStreamDrained(never.h, 1000), 0) << "twice";

    // From the event callback it is refused like stop, at once, and the session keeps running.
    RtspServer server;
    Session p;
    p.rec.stopInCallback = true;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(p.rec.wait(PUSH_EVENT_RECORDING, 1, 3000));
    {
        // In a scope of its own, because count() below takes the same lock.
        std::lock_guard<std::mutex> g(p.rec.lock);
        // stopRc starts at 1, so this value also proves that the call inside the event was made
        // and came back.
        EXPECT_EQ(p.rec.stopRc, TOVANTA_ERR_INVALID);
    }
    EXPECT_EQ(p.rec.count(PUSH_EVENT_STOPPED), 0);
    ASSERT_EQ(push_key(p.h, 1000), 0);
    // The same call from the test's own thread is accepted and sends the queued frame first, which
    // shows that the refused one left nothing behind.
    EXPECT_EQ(Tovanta_StopStreamDrained(p.h, 5000), 0);
    ASSERT_TRUE(wait_for([&] { return frames_received(server) == 1; }, 3000));
}

}  // namespace
