// Reconnecting: a server that drops the connection right after RECORD gets one connection per
// pause, a real outage is reconnected at once, and the log lines of failing cycles are
// rate-limited.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log_limit.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::Reply;
using tvtest::RtspRequest;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

TEST(Reconnect, ServerDroppingAfterRecordGetsOneConnectionPerPause) {
    RtspServer server;
    server.script(Reply::ok(), Reply::ok(), Reply::answer_then_close());
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_PEER_CLOSED, 1, 3000));
    const auto closedAt = Clock::now();
    ASSERT_TRUE(wait_for([&] { return server.connections() >= 2; }, 6000));
    const double pause = secs_since(closedAt);
    EXPECT_GT(pause, 3.8);
    EXPECT_LT(pause, 4.8);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_PEER_CLOSED, 2, 3000));
    const double cpu = static_cast<double>(clock()) / CLOCKS_PER_SEC;
    printf("drop after RECORD: next connection after %.3f s; %d connections, %d log lines, %.2f s CPU in %.1f s\n",
           pause, server.connections(), static_cast<int>(logs.messages().size()), cpu, secs_since(closedAt));
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(logs.count("Connect success\n"), 2);
}

TEST(Reconnect, AfterFiveSecondsOfSendingAtOnce) {
    FakeClock clock;
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 1; }, 3000));
    clock.advance(4);
    server.close_clients();
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_PEER_CLOSED, 1, 3000));
    auto closedAt = Clock::now();
    ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 2; }, 6000));
    EXPECT_GT(secs_since(closedAt), 3.8) << "4 s of sending: the pause";

    clock.advance(5);
    server.close_clients();
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_PEER_CLOSED, 2, 3000));
    closedAt = Clock::now();
    ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 3; }, 3000));
    EXPECT_LT(secs_since(closedAt), 1.0) << "5 s of sending: at once";
}

TEST(ReconnectLog, BurstThenAFewLinesASecondWithTheCountLeftOut) {
    tv::LogLimit lim;
    struct Step {
        uint64_t atMs;
        int lines;
        int passed;
        std::vector<uint32_t> reports;  // counts reported with the lines that passed
    } steps[] = {
        {1000, 25, 20, {}},   // the burst
        {1100, 5, 0, {}},     // 0.4 of a line earned
        {1250, 1, 1, {10}},   // a whole line: it reports the 10 left out
        {1500, 2, 1, {}},
        {3500, 20, 8, {1}},   // 2 s earn 8 lines
        {60000, 30, 20, {12}}, // a quiet minute refills the burst, never more
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.atMs);
        int passed = 0;
        std::vector<uint32_t> reports;
        for (int i = 0; i < st.lines; ++i) {
            uint32_t report = 0;
            if (tv::log_limit_admit(&lim, st.atMs, &report)) ++passed;
            if (report != 0) reports.push_back(report);
        }
        EXPECT_EQ(passed, st.passed);
        EXPECT_EQ(reports, st.reports);
    }
}

TEST(ReconnectLog, FailingHandshakesAreRateLimited) {
    FakeClock clock;
    RtspServer server;
    server.script(Reply::error(503));
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.count("close socket..\n") == 1; }, 3000));
    ASSERT_TRUE(wait_for([&] { return logs.count("close socket..\n") == 2; }, 6000));
    const int perCycle = static_cast<int>(logs.messages().size()) / 2;
    EXPECT_LE(perCycle, static_cast<int>(tv::kLogBurst));
}

}  // namespace
