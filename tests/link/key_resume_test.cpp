// Key-frame resume as a table: the frames a connection sends from its first key frame on.
#include <gtest/gtest.h>

#include <string>

#include "link/key_resume.h"
#include "link/link.h"
#include "support/log_capture.h"

namespace {

// "k" key, "d" delta in; "s" sent, "-" dropped out.
std::string run(tv::link::KeyResume &r, const char *frames) {
    std::string out;
    for (const char *f = frames; *f != '\0'; ++f) out += r.skip(*f == 'k') ? '-' : 's';
    return out;
}

TEST(LinkKeyResume, DeltasBeforeTheFirstKeyAreDropped) {
    struct Row {
        const char *frames;
        const char *sent;
        int logged;  // the line about waiting, once per connection that drops
    };
    const Row rows[] = {
        {"kddkd", "sssss", 0},
        {"ddkdd", "--sss", 1},
        {"dddd", "----", 1},
        {"", "", 0},
    };
    for (const Row &row : rows) {
        tvtest::LogCapture log;
        tv::link::KeyResume r;
        EXPECT_EQ(run(r, row.frames), row.sent) << row.frames;
        EXPECT_EQ(log.count("Video waits for a key frame on this connection, skipping delta frames\n"), row.logged);
    }
}

// Every connection of the cycle starts over; a connection that gets no further keeps its place.
TEST(LinkKeyResume, EachConnectionWaitsAgain) {
    tvtest::LogCapture log;
    tv::link::Link k{tv::link::Settings{}};
    k.start(0);
    k.connected(0);
    EXPECT_EQ(run(k.keys(), "dkd"), "-ss");
    EXPECT_TRUE(k.keys().key_sent());
    k.recording(0);
    k.closed(10000, false);
    EXPECT_TRUE(k.keys().key_sent()) << "until the next connection is up";
    k.connected(10000);
    EXPECT_FALSE(k.keys().key_sent());
    EXPECT_EQ(run(k.keys(), "ddk"), "--s");
    EXPECT_EQ(log.count("Video waits for a key frame on this connection, skipping delta frames\n"), 2);
}

}  // namespace
