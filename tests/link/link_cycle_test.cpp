// The connection cycle as a table: scripted inputs (time in ms, the connect's result, the
// handshake's progress, the connection's end, stop) in, the action lists and deadlines out.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "link/link.h"
#include "shape.h"
#include "support/log_capture.h"
#include "tovanta/tovanta.h"

namespace {

using tv::link::Act;
using tv::link::Action;
using tv::link::Actions;
using tv::link::Link;
using tv::link::Phase;
using tv::link::Settings;

using linktest::shape;

class LinkCycle : public ::testing::Test {
protected:
    void SetUp() override { make(Settings{}); }

    void make(const Settings &s) { link = std::make_unique<Link>(s); }

    // Start to recording: RECORD answered at `now`.
    void record(uint64_t now) {
        EXPECT_EQ(shape(link->start(now)), "E1 C");
        EXPECT_EQ(shape(link->connected(now)), "E2");
        link->progressed(now);
        EXPECT_EQ(shape(link->recording(now)), "E12");
        EXPECT_EQ(link->phase(), Phase::kRecording);
    }

    std::unique_ptr<Link> link;
    tvtest::LogCapture log;
};

}  // namespace

// The stall rule: no progress for exactly the limit is still alive; one ms more ends the cycle.
TEST_F(LinkCycle, HandshakeStallsJustPastTheLimit) {
    link->start(0);
    link->connected(500);
    link->progressed(1000);
    EXPECT_EQ(link->next_deadline(), 1000 + tv::link::kStallLimitMs + 1);
    EXPECT_EQ(shape(link->tick(1000 + tv::link::kStallLimitMs)), "");
    EXPECT_EQ(shape(link->tick(1000 + tv::link::kStallLimitMs + 1)), "X");
    EXPECT_EQ(log.count("RTP State error.  0\n"), 1);
    EXPECT_EQ(shape(link->closed(6001, false)), "P");
    // Progress restarts the clock; it means nothing outside the handshake.
    make(Settings{});
    link->start(0);
    link->connected(1000);
    link->progressed(4000);
    EXPECT_EQ(shape(link->tick(6001)), "");
    EXPECT_EQ(link->next_deadline(), 4000 + tv::link::kStallLimitMs + 1);
    link->recording(4500);
    link->progressed(9000);
    EXPECT_EQ(shape(link->tick(4500 + tv::link::kStallLimitMs + 1)), "");
}

// How a connection ended decides what follows, and whether it counts as a failed attempt.
TEST_F(LinkCycle, WhatFollowsAConnection) {
    struct Row {
        const char *name;
        bool recorded;
        uint64_t endAt;  // RECORD (or the connect) at 1000
        bool transportMoved;
        bool redirected;
        bool cut;
        const char *next;
        uint32_t failures;
    };
    const Row rows[] = {
        {"handshake refused", false, 2000, false, false, false, "P", 1},
        {"handshake refused the transport", false, 2000, true, false, false, "E1 C", 1},
        {"handshake redirected", false, 2000, false, true, false, "E1 C", 1},
        {"recorded briefly", true, 1000 + tv::link::kFastReconnectMs - 1, false, false, false, "P", 0},
        {"recorded long", true, 1000 + tv::link::kFastReconnectMs, false, false, false, "E1 C", 0},
        {"recorded, moved to TCP", true, 1500, true, false, false, "E1 C", 0},
        {"recording cut short", true, 90000, false, false, true, "P", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        make(Settings{});
        link->start(0);
        link->connected(1000);
        if (row.redirected) {
            ASSERT_TRUE(link->redirect_allowed());
            link->redirected();
        }
        if (row.recorded) link->recording(1000);
        const Actions a = link->closed(row.endAt, row.transportMoved, row.cut);
        EXPECT_EQ(shape(a), row.next);
        EXPECT_EQ(link->failed_attempts(), row.failures);
        if (a.back().act == Act::kPause) {
            EXPECT_EQ(a.back().at, row.endAt + tv::link::kFixedPauseMs);
            EXPECT_EQ(link->next_deadline(), a.back().at);
            EXPECT_EQ(shape(link->tick(a.back().at - 1)), "");
            EXPECT_EQ(shape(link->tick(a.back().at)), "E1 C");
        }
    }
}

// Failed attempts: the pause grows with each, up to the cap; the last allowed one gives up. A
// connection that reached recording starts the count over.
TEST_F(LinkCycle, BackOffGrowsAndGivesUp) {
    Settings s;
    s.backoff = true;
    s.backoffCapMs = 4000;
    s.maxAttempts = 5;
    make(s);
    const uint32_t floors[] = {500, 1000, 2000, 4000};
    uint64_t now = 0;
    link->start(now);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Actions a = link->connect_failed(now);
        ASSERT_EQ(shape(a), "E3 P");
        const uint64_t pause = a[1].at - now;
        EXPECT_GE(pause, floors[i]);
        EXPECT_LE(pause, std::min<uint64_t>(floors[i] + floors[i] / 4, 4000));
        now = a[1].at;
        EXPECT_EQ(shape(link->tick(now)), "E1 C");
    }
    EXPECT_EQ(shape(link->connect_failed(now)), "E3 E9 G");
    EXPECT_EQ(link->phase(), Phase::kGaveUp);
    EXPECT_TRUE(log.contains("giving up after 5 failed connection attempts\n"));
    EXPECT_EQ(link->next_deadline(), tv::link::kNever);
    EXPECT_EQ(shape(link->tick(now + 100000)), "");

    s.maxAttempts = 2;
    make(s);
    link->start(0);
    link->connect_failed(0);
    link->tick(100000);
    link->connected(100000);
    link->recording(100000);
    EXPECT_EQ(shape(link->closed(200000, false)), "E1 C");
    EXPECT_EQ(link->failed_attempts(), 0u);
    EXPECT_EQ(shape(link->connect_failed(200000)), "E3 P") << "one failure since sending, of two allowed";
}

// Redirects in a row are bounded; a cycle that reaches sending renews the budget, as does a
// new start.
TEST_F(LinkCycle, RedirectBudget) {
    link->start(0);
    for (uint32_t i = 0; i < tv::link::kMaxRedirects; ++i) {
        ASSERT_TRUE(link->redirect_allowed());
        link->connected(0);
        link->redirected();
        ASSERT_EQ(shape(link->closed(0, false)), "E1 C");
    }
    EXPECT_FALSE(link->redirect_allowed());
    EXPECT_EQ(link->redirects(), tv::link::kMaxRedirects);
    link->connected(0);
    link->recording(0);
    link->closed(10000, false);
    EXPECT_TRUE(link->redirect_allowed());
    EXPECT_EQ(link->redirects(), 0u);
}

// Stop in every phase: the cycle ends at once where no connection is up, else when the
// connection (or the connect) ends, and no event follows it.
TEST_F(LinkCycle, StopInEveryPhase) {
    struct Row {
        const char *name;
        int upTo;  // 0 idle, 1 connecting, 2 handshake, 3 recording, 4 paused
        const char *stop;
    };
    const Row rows[] = {
        {"idle", 0, "Z"}, {"connecting", 1, ""}, {"handshake", 2, ""}, {"recording", 3, ""}, {"paused", 4, "Z"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        make(Settings{});
        if (row.upTo >= 1) link->start(0);
        if (row.upTo == 2 || row.upTo == 3) link->connected(0);
        if (row.upTo == 3) link->recording(0);
        if (row.upTo == 4) link->connect_failed(0);
        EXPECT_EQ(shape(link->stop(10)), row.stop);
        EXPECT_EQ(shape(link->stop(11)), "") << "a second stop adds nothing";
        EXPECT_TRUE(link->stopping());
        if (row.upTo == 1) {
            EXPECT_EQ(shape(link->connect_failed(20)), "Z");
        } else if (row.upTo == 2 || row.upTo == 3) {
            EXPECT_EQ(shape(link->closed(20, true)), "Z");
        }
        EXPECT_EQ(link->phase(), Phase::kDone);
        EXPECT_EQ(shape(link->retry(30)), "");
        EXPECT_EQ(shape(link->tick(100000)), "");
        EXPECT_EQ(link->next_deadline(), tv::link::kNever);
    }
}

// An attempt that ran out of memory goes again uncounted, unless stop came meanwhile.
TEST_F(LinkCycle, RetryIsNotCounted) {
    link->start(0);
    link->connected(0);
    EXPECT_EQ(shape(link->retry(5)), "E1 C");
    EXPECT_EQ(link->failed_attempts(), 0u);
    link->connected(6);
    link->stop(7);
    EXPECT_EQ(shape(link->retry(8)), "Z");
}

// The keep-alive while recording: one per period from RECORD's answer, on the period the
// server's session time-out sets; it is the recording's deadline.
TEST_F(LinkCycle, KeepAlivePeriod) {
    link->keepalive_every(30000);
    record(1000);
    EXPECT_EQ(link->next_deadline(), 31000u);
    EXPECT_EQ(shape(link->tick(30999)), "");
    EXPECT_EQ(shape(link->tick(31000)), "K");
    EXPECT_EQ(shape(link->tick(31001)), "");
    link->keepalive_every(10000);
    EXPECT_EQ(link->next_deadline(), 41000u);
    EXPECT_EQ(shape(link->tick(41000)), "K");
    EXPECT_EQ(shape(link->closed(42000, false)), "E1 C");
    EXPECT_EQ(shape(link->tick(100000)), "") << "no keep-alive outside recording";
}
