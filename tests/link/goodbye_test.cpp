// TEARDOWN as tables: which ending connection says goodbye, and the bounded wait for its answer.
#include <gtest/gtest.h>

#include "link/goodbye.h"

namespace {

using tv::link::Goodbye;
using tv::link::GoodbyeIn;
using tv::link::TeardownWait;

TEST(LinkGoodbye, WhichEndSendsTeardown) {
    struct Row {
        const char *name;
        GoodbyeIn in;  // stopped, recordAnswered, recording, sessionNamed, hasSessionId, transportMoved
        Goodbye want;
    };
    const Row rows[] = {
        {"stop while recording", {true, true, true, true, true, false}, Goodbye::kOnStop},
        {"stop while recording, no session named", {true, true, true, false, false, false}, Goodbye::kOnStop},
        {"stop in the handshake, session named", {true, false, false, true, true, false}, Goodbye::kOnStop},
        {"stop in the handshake, none named", {true, false, false, false, false, false}, Goodbye::kNone},
        {"stop after the recording ended", {true, true, false, false, true, false}, Goodbye::kNone},
        {"handshake failed after a session", {false, false, false, true, true, false}, Goodbye::kFreePath},
        {"handshake failed before one", {false, false, false, false, false, false}, Goodbye::kNone},
        {"recording moves to TCP", {false, true, true, true, true, true}, Goodbye::kFreePath},
        {"recording broke", {false, true, true, true, true, false}, Goodbye::kNone},
        {"moved to TCP without a session", {false, true, true, false, false, true}, Goodbye::kNone},
    };
    for (const Row &row : rows) EXPECT_EQ(tv::link::goodbye_rule(row.in), row.want) << row.name;
}

// The wait ends on the answer (its CSeq or none, any status), never on RTCP or a server's
// request or another answer; else at 200 ms on the driver's clock, not a millisecond sooner.
TEST(LinkGoodbye, BoundedWaitForTheAnswer) {
    TeardownWait w;
    w.sent(7, 1000);
    EXPECT_EQ(w.due(), 1000 + tv::link::kTeardownWaitMs);
    EXPECT_FALSE(w.expired(1199));
    EXPECT_TRUE(w.expired(1200));
    struct Row {
        const char *message;
        bool answers;
    };
    const Row rows[] = {
        {"RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n", true},
        {"RTSP/1.0 501 Not Implemented\r\nCSeq: 7\r\n\r\n", true},
        {"RTSP/1.0 200 OK\r\n\r\n", true},
        {"RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n", false},
        {"OPTIONS rtsp://a/x RTSP/1.0\r\nCSeq: 7\r\n\r\n", false},
        {"garbage\r\n\r\n", false},
    };
    for (const Row &row : rows) EXPECT_EQ(w.answers(row.message), row.answers) << row.message;
    w.sent(8, 5000);
    EXPECT_FALSE(w.answers("RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n")) << "a new TEARDOWN waits for its own answer";
    EXPECT_FALSE(w.expired(5199));
}

}  // namespace
