// PushFrame from several threads while another thread stops and starts the same session:
// every push returns a documented code and none touches a queue or descriptor that stop
// freed (the sanitizer builds report it if one does). TOVANTA_RACE_SECONDS lengthens the
// run (the soak script uses it).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "session_fixture.h"
#include "support/rtsp_server.h"

using namespace sessiontest;
using tvtest::RtspServer;

namespace {

// Unset, empty, non-numeric, zero and negative values all end at 3.0, since atof gives 0 for text
// it can't read; "0.5" gives half a second.
double race_seconds() {
    const char *env = getenv("TOVANTA_RACE_SECONDS");
    double s = env != nullptr ? atof(env) : 0;
    return s > 0 ? s : 3.0;
}

// The counters are atomic because all eight pushers add to one tally. A code without a case of its
// own lands in `other`, which the test requires to stay 0.
struct Tally {
    std::atomic<long> ok{0}, stopped{0}, waitKey{0}, full{0}, other{0};
    void add(int rc) {
        switch (rc) {
            case TOVANTA_OK: ++ok; break;
            case TOVANTA_ERR_INVALID: ++stopped; break;
            case TOVANTA_ERR_WAIT_KEYFRAME: ++waitKey; break;
            case TOVANTA_ERR_QUEUE_FULL: ++full; break;
            default: ++other; break;
        }
    }
};

void quiet(int, const char *, const char *, void *) {}

TEST(PushRace, PushersAgainstStopAndStart) {
    tv::log_set_sink(&quiet, nullptr);
    RtspServer server;
    Pusher p;
    const MEDIA_DESC_T d = desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, 8000);
    ASSERT_EQ(start(p.h, server.port(), d, TRANSPORT_TCP, 512), 0);

    constexpr int kPushers = 8;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(race_seconds()));
    std::atomic<bool> done{false};
    Tally tally;
    std::vector<std::thread> pushers;
    for (int t = 0; t < kPushers; ++t) {
        pushers.emplace_back([&, t] {
            std::vector<uint8_t> frame(4000 + 997 * t, 0x41);
            frame[0] = frame[1] = frame[2] = 0;
            frame[3] = 1;
            for (uint32_t i = 0; !done.load(); ++i) {
                // Of the eight threads, 3 and 7 push audio and the other six push video, so both
                // kinds meet each stop.
                const bool audio = t % 4 == 3;
                frame[4] = i % 30 == 0 ? 0x65 : 0x41;
                const bool key = audio || i % 30 == 0;
                // The timestamp advances 1 ms per push: i = 2500 gives 3 s and 500000 us.
                MEDIA_FRAME_T f{audio ? uint32_t{MEDIA_TYPE_AUDIO} : uint32_t{MEDIA_TYPE_VIDEO},
                                static_cast<uint32_t>(audio ? 160 : frame.size()),
                                key ? uint32_t{FRAME_TYPE_KEY} : uint32_t{FRAME_TYPE_DELTA}, 0, frame.data(), 1 + i / 1000,
                                (i % 1000) * 1000};
                tally.add(ZarnStreamPusher_PushFrame(p.h, &f));
            }
        });
    }
    int cycles = 0;
    while (Clock::now() < until) {
        // EXPECT, not ASSERT, while the pushers run: ASSERT would return from the test, and
        // destroying a joinable std::thread ends the process.
        EXPECT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
        // The last argument runs through 512, 1024 and 1536 as the cycles go on.
        EXPECT_EQ(start(p.h, server.port(), d, TRANSPORT_TCP, 512 + 512 * (cycles % 3)), 0);
        ++cycles;
    }
    // Set before the joins, since the pushers loop until they see it.
    done = true;
    for (auto &t : pushers) t.join();

    EXPECT_GT(cycles, 3);
    EXPECT_EQ(tally.other.load(), 0);
    EXPECT_GT(tally.ok.load(), 0);
    // Shows that some pushes really fell between a stop and the next start.
    EXPECT_GT(tally.stopped.load(), 0);
    tv::log_set_sink(nullptr, nullptr);
    printf("race: %d stop/start cycles, pushes ok %ld, stopped %ld, wait-key %ld, full %ld\n", cycles,
           tally.ok.load(), tally.stopped.load(), tally.waitKey.load(), tally.full.load());
}

}  // namespace
