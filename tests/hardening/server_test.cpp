// Servers that break the connection, stop reading, or accept and drop connections in a storm.
#include <csignal>
#include <string>
#include <thread>

#include "harden_util.h"
#include "session/session_state.h"
#include "support/log_capture.h"

using namespace hardentest;
using sessiontest::desc;
using sessiontest::open_fds;
using sessiontest::secs_since;
using tvtest::LogCapture;
using tvtest::wait_for;

namespace {

// The second connection streams; the first ends mid-stream by a close or a reset. SIGPIPE
// is back at its default action after start: a send into the dead connection must not end
// the process.
TEST(HardenServer, CloseOrResetMidStreamWithDefaultSigpipe) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        std::atomic<bool> secondStreaming{false};
        RawServer server([&](RawConn &conn) {
            if (!conn.handshake()) return;
            if (conn.index() == 0) {
                conn.drain(200);
                reset ? conn.reset() : conn.close();
                return;
            }
            secondStreaming = true;
            conn.drain(10000);
        });
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(start_at(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        struct sigaction old {};
        sigaction(SIGPIPE, &dfl, &old);

        std::vector<uint8_t> f = video_frame(20000);
        const auto t0 = Clock::now();
        int sentAfter = -1;
        while (secs_since(t0) < 5) {
            push(p.h, f);
            if (secondStreaming.load() && sentAfter < 0) sentAfter = p.ev.count(PUSH_EVENT_FRAME_SENT);
            if (sentAfter >= 0 && p.ev.count(PUSH_EVENT_FRAME_SENT) > sentAfter + 5) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        sigaction(SIGPIPE, &old, nullptr);
        ASSERT_GE(sentAfter, 0) << "no second connection";
        EXPECT_GT(p.ev.count(PUSH_EVENT_FRAME_SENT), sentAfter + 5);
        EXPECT_EQ(server.connections(), 2);
        EXPECT_EQ(p.ev.count(PUSH_EVENT_CONNECTING), 2);
        // The break shows as the peer's close or as a failed send, never as a select error.
        EXPECT_TRUE(p.ev.count(PUSH_EVENT_PEER_CLOSED) == 1 || logs.contains("Sending data fails, disconnect...\n"));
        EXPECT_EQ(p.ev.count(PUSH_EVENT_SELECT_ERROR), 0);
    }
}

// A server that stops reading: the blocked send gives up within the socket's send time-out
// (4 s per attempt), the cycle ends and a new connection streams.
TEST(HardenServer, StalledReaderIsLeftWithinTheSendTimeout) {
    std::atomic<int> stallStarted{0};
    std::atomic<bool> secondStreaming{false};
    RawServer server([&](RawConn &conn) {
        if (!conn.handshake()) return;
        if (conn.index() == 0) {
            stallStarted = 1;
            conn.stall(20000);
            return;
        }
        secondStreaming = true;
        conn.drain(10000);
    });
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start_at(p.h, server.port(), desc(VIDEO_CODEC_H264), TRANSPORT_TCP, 2048), 0);
    ASSERT_TRUE(wait_for([&] { return stallStarted.load() == 1; }, 3000));
    std::vector<uint8_t> f = video_frame(200000);
    const auto t0 = Clock::now();
    while (!logs.contains("Sending data fails, disconnect...\n") && secs_since(t0) < 16) {
        push(p.h, f);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double failedAfter = secs_since(t0);
    ASSERT_TRUE(logs.contains("Sending data fails, disconnect...\n"));
    // At most a partial send and two failed attempts, 4 s each.
    EXPECT_LT(failedAfter, 13.0);
    EXPECT_TRUE(wait_for([&] { return secondStreaming.load(); }, 3000));
    const int before = p.ev.count(PUSH_EVENT_FRAME_SENT);
    push(p.h, f);
    EXPECT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, before + 1, 3000));
}

// The server went away while streaming and the reconnection took longer than the handshake
// stall limit (connection attempts and pauses): the new connection's handshake is measured
// from its own ANNOUNCE, not from the last answer of the lost connection. Otherwise the first
// timeout after ANNOUNCE ends the new connection, and a receiver that takes one publisher
// (FFmpeg in listen mode) exits with it.
TEST(HardenServer, ReconnectAfterALongOutageIsNotTakenForAStall) {
    sessiontest::FakeClock clock;
    RawServer server([&](RawConn &conn) {
        if (conn.index() == 0) {
            conn.handshake();
            return;  // closed while the session streams
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        conn.handshake();
        conn.drain(10000);
    });
    struct Hook {
        EventLog ev;
        sessiontest::FakeClock *clock;
        static int callback(int ch, int code, void *payload, void *user) {
            auto *self = static_cast<Hook *>(user);
            // The outage: time passes before the second connection is made.
            if (code == PUSH_EVENT_CONNECTING && self->ev.count(PUSH_EVENT_CONNECTING) == 1) self->clock->advance(10);
            return EventLog::callback(ch, code, payload, &self->ev);
        }
    } hook{{}, &clock};
    LogCapture logs;
    TOVANTA_HANDLE h = ZarnStreamPusher_Create();
    ZarnStreamPusher_SetEventCallback(h, &Hook::callback, 0, &hook);
    ASSERT_EQ(start_at(h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    // A connection dropped right after RECORD is retried after the pause.
    ASSERT_TRUE(hook.ev.wait_count(PUSH_EVENT_PEER_CLOSED, 1, 3000));
    ASSERT_TRUE(sessiontest::settle(tv::Session::of(h), clock));
    clock.advance(4);
    ASSERT_TRUE(hook.ev.wait_count(PUSH_EVENT_CONNECTING, 2, 3000));
    EXPECT_TRUE(wait_for([&] { return logs.count(kReady) == 2; }, 3000));
    EXPECT_FALSE(logs.any_contains("RTP State error."));
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(ZarnStreamPusher_StopStream(h), 0);
    EXPECT_EQ(ZarnStreamPusher_Release(h), 0);
}

// Every connection is answered up to RECORD and then closed: with 5 s passing on the clock
// of each connection the session reconnects at once, a thousand times, and holds no more
// descriptors afterwards than before.
TEST(HardenServer, StormOfAThousandConnections) {
    constexpr int kStorm = 1000;
    const int fdsBefore = open_fds();
    sessiontest::FakeClock clock;
    {
        RawServer server([&](RawConn &conn) {
            if (conn.index() < kStorm) {
                conn.handshake();
                return;
            }
            conn.handshake();
            conn.drain(20000);
        });
        Pusher p;
        // Each connection ends as if it had been sending for 5 s.
        struct Hook {
            EventLog *ev;
            sessiontest::FakeClock *clock;
            static int callback(int ch, int code, void *payload, void *user) {
                auto *self = static_cast<Hook *>(user);
                if (code == PUSH_EVENT_PEER_CLOSED) self->clock->advance(5);
                return EventLog::callback(ch, code, payload, self->ev);
            }
        } hook{&p.ev, &clock};
        ZarnStreamPusher_SetEventCallback(p.h, &Hook::callback, 0, &hook);
        ASSERT_EQ(start_at(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
        ASSERT_TRUE(wait_for([&] { return server.connections() > kStorm; }, 60000)) << server.connections();
        EXPECT_GE(p.ev.count(PUSH_EVENT_PEER_CLOSED), kStorm - 1);
        EXPECT_EQ(p.ev.count(PUSH_EVENT_CONNECT_FAILED), 0);
        const int during = open_fds();
        EXPECT_LE(during, fdsBefore + 8) << "descriptors while connected";
        ASSERT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
    }
    EXPECT_TRUE(wait_for([&] { return open_fds() <= fdsBefore; }, 3000)) << open_fds() << " vs " << fdsBefore;
}

}  // namespace
