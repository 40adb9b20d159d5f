// The sender-report clock and the UDP watchdog as tables: inputs in whole seconds, actions out.
#include <gtest/gtest.h>

#include <cstdint>

#include "link/reports.h"
#include "shape.h"
#include "tovanta/tovanta.h"

namespace {

using linktest::shape;
using tv::link::Reports;

constexpr bool kVideo = true;
constexpr bool kAudio = false;

// Each stream's first report goes ahead of its first packet, never on time alone; the later
// ones every 5 s from the last, each stream on its own clock, video before audio.
TEST(LinkReports, FirstPacketRuleThenEveryInterval) {
    Reports r;
    r.session();
    r.connection();
    EXPECT_TRUE(r.before_first_packet(kVideo));
    EXPECT_TRUE(r.before_first_packet(kAudio));
    EXPECT_EQ(shape(r.tick(1000, 0)), "") << "no stream has sent a packet";
    EXPECT_EQ(r.next_due(1010, 0), 1010u);

    r.sent(kVideo, 100);
    EXPECT_FALSE(r.before_first_packet(kVideo));
    EXPECT_TRUE(r.before_first_packet(kAudio)) << "each stream has its own first report";
    r.sent(kAudio, 102);
    struct Row {
        uint32_t at;
        const char *due;
    };
    const Row rows[] = {{102, ""}, {104, ""}, {105, "R1"}, {106, "R1"}, {107, "R1 R2"}};
    for (const Row &row : rows) EXPECT_EQ(shape(r.tick(row.at, 0)), row.due) << row.at;
    EXPECT_EQ(r.next_due(1000, 0), 105u);
    r.sent(kVideo, 105);
    EXPECT_EQ(r.next_due(1000, 0), 107u);
    r.sent(kAudio, 107);
    EXPECT_EQ(r.next_due(1000, 0), 110u);
    EXPECT_EQ(r.next_due(108, 0), 108u) << "a sooner due is kept";
    EXPECT_EQ(shape(r.tick(109, 0)), "");
    EXPECT_EQ(r.reports(kVideo), 2u);

    // A new connection starts over: the first report waits for the first packet again.
    r.connection();
    EXPECT_TRUE(r.before_first_packet(kVideo));
    EXPECT_EQ(shape(r.tick(200, 0)), "");
    EXPECT_EQ(r.next_due(300, 0), 300u);
}

// The times are seconds of a 32-bit clock: an interval across its wrap is still 5 s.
TEST(LinkReports, IntervalAcrossTheClockWrap) {
    Reports r;
    r.sent(kVideo, UINT32_MAX - 1);
    EXPECT_EQ(shape(r.tick(2, 0)), "");
    EXPECT_EQ(shape(r.tick(3, 0)), "R1");
    EXPECT_EQ(r.next_due(10, 0), 3u);
}

// The UDP watchdog: off until the server has reported over UDP; then a silence of the limit,
// counted from the last report (or RECORD's answer), moves the session to TCP, and nothing
// else is done that turn. A new start forgets that the server reports.
TEST(LinkReports, UdpWatchdog) {
    Reports r;
    r.session();
    r.connection();
    r.recording(10);
    r.sent(kVideo, 10);
    EXPECT_EQ(r.watchdog_limit(true, 5), 0u) << "a server that never reported";
    r.receiver_report(12);
    EXPECT_EQ(r.watchdog_limit(false, 5), 0u) << "TCP";
    EXPECT_EQ(r.watchdog_limit(true, 0), 0u) << "option off";
    const uint32_t limit = r.watchdog_limit(true, 5);
    ASSERT_EQ(limit, 5u);
    EXPECT_EQ(r.next_due(1000, limit), 15u) << "the report is due first";
    EXPECT_EQ(shape(r.tick(16, limit)), "R1");
    r.sent(kVideo, 16);
    EXPECT_EQ(r.next_due(1000, limit), 17u);
    EXPECT_EQ(shape(r.tick(17, limit)), "T5");
    EXPECT_EQ(shape(r.tick(21, limit)), "T5") << "the report due too is left out";
    r.receiver_report(20);
    EXPECT_EQ(shape(r.tick(21, limit)), "R1");

    // The next connection of the same start keeps the watchdog armed; RECORD's answer restarts
    // its count.
    r.connection();
    r.recording(40);
    EXPECT_EQ(shape(r.tick(44, r.watchdog_limit(true, 5))), "");
    EXPECT_EQ(shape(r.tick(45, r.watchdog_limit(true, 5))), "T5");
    r.session();
    EXPECT_EQ(r.watchdog_limit(true, 5), 0u);
    EXPECT_EQ(shape(r.tick(100, 0)), "");
}

}  // namespace
