// A producer with realistic GOPs against a consumer that sometimes stalls: every frame read is one
// that was stored, byte for byte and in order, and frames vanish only through the overflow rule.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/log.h"
#include "queue/queue_fixture.h"

namespace {

using namespace qtest;
using Clock = std::chrono::steady_clock;

// A group of kGop video frames with its audio averages about 86 KB with headers, so the ring holds
// about one and a half and a stalled consumer soon makes it overflow.
constexpr uint32_t kRing = 128 * 1024;
constexpr uint32_t kMaxFrames = 20000;
constexpr uint32_t kGop = 25;

// Even sequence numbers are video (a key frame every kGop), odd ones audio.
struct Shape {
    uint32_t len;
    uint32_t media;
    uint8_t type;
};

// Depends on seq alone, so the consumer can work out what a frame should look like without sharing
// data with the producer. The multiplication wraps modulo 2^32, which scatters the lengths. 50 / 2
// = 25 makes frame 50 a key frame of 12000 to 23999 bytes; 51 is audio of 200 to 399.
Shape shape(uint32_t seq) {
    uint32_t h = seq * 2654435761u;
    if (seq % 2 == 1) return {200 + h % 200, MEDIA_TYPE_AUDIO, 0};
    if ((seq / 2) % kGop == 0) return {12000 + h % 12000, MEDIA_TYPE_VIDEO, FRAME_TYPE_KEY};
    return {800 + h % 3200, MEDIA_TYPE_VIDEO, FRAME_TYPE_DELTA};
}

// Learns of overflow from the log text, so a change to those two messages breaks the test. The
// counters are atomic because the producer's stores log while the main thread polls recoveries.
struct LogCounter {
    std::atomic<int> recoveries{0};
    std::atomic<int> deletedLogged{0};
    static void sink(int, const char *, const char *msg, void *user) {
        auto *self = static_cast<LogCounter *>(user);
        int n = 0;
        if (strncmp(msg, "Delete the queue history", 24) == 0) ++self->recoveries;
        if (sscanf(msg, "Total:   delete frames[%d]", &n) == 1)
            self->deletedLogged += n;
    }
};

TEST(QueueStress, ProducerAndConsumerKeepEveryFrameIntactAndInOrder) {
    Queue q(kRing);
    LogCounter counter;
    tv::log_set_sink(&LogCounter::sink, &counter);

    // Plain vectors suffice for both: the producer alone fills them and this thread reads them
    // after join().
    std::vector<uint8_t> stored(kMaxFrames, 0);
    std::vector<uint32_t> recoveredAt;  // sequence numbers whose store ran the overflow recovery
    std::atomic<bool> done{false};
    const auto deadline = Clock::now() + std::chrono::seconds(3);

    std::thread producer([&] {
        bool waitKey = false;
        for (uint32_t seq = 0; seq < kMaxFrames && Clock::now() < deadline; ++seq) {
            Shape s = shape(seq);
            // As frame ingest does: after a failed recovery only a key frame is taken.
            if (waitKey && s.type != FRAME_TYPE_KEY) continue;
            // A rise in the counter across this one store ties the recovery to seq, whether the
            // store then succeeds or not.
            int before = counter.recoveries.load();
            int rc = add(q, seq, s.len, s.type, s.media, 1);
            if (counter.recoveries.load() != before) recoveredAt.push_back(seq);
            if (rc == 0) {
                stored[seq] = 1;
                waitKey = false;
            } else if (rc == TOVANTA_ERR_QUEUE_FULL) {
                waitKey = true;
            } else {
                ADD_FAILURE() << "store of " << seq << " returned " << rc;
                break;
            }
            if (seq % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        done.store(true);
    });

    // The consumer's first stall lasts until the ring has overflowed once, however slow the
    // producer runs on a loaded machine.
    while (counter.recoveries.load() == 0 && !done.load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));

    std::vector<uint32_t> reads;
    std::vector<uint8_t> dst(kRing);
    bool ok = true;
    while (ok && Clock::now() < deadline + std::chrono::seconds(5)) {
        // Sampled before the read. Taken after an empty read, it could turn true for a producer
        // that stored one more frame in between, and the loop would leave that frame behind.
        bool finished = done.load();
        SS_FRAMEINFO_T fi{};
        uint32_t media = 0;
        int rc = SSQ_GetData(&q.obj, nullptr, &media, &fi, dst.data(), nullptr, 1);
        if (rc < 0) {
            if (finished) break;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        // Undoes the 1000 + seq of the enqueue time. A value below 1000 wraps to a huge number,
        // which the seq < kMaxFrames check rejects.
        uint32_t seq = fi.enqueueTime - 1000;
        Shape s = shape(seq);
        ok = (rc == 0 || rc == TOVANTA_OK_SPLIT_HEADER) && seq < kMaxFrames &&
             (reads.empty() || seq > reads.back()) && fi.length == s.len && media == s.media &&
             fi.frameType == s.type && same_stored(fi, frameinfo(seq, s.len, s.type)) &&
             memcmp(dst.data(), frame_bytes(seq, s.len).data(), s.len) == 0;
        EXPECT_TRUE(ok) << "frame " << seq << " after " << (reads.empty() ? -1 : static_cast<int>(reads.back()))
                        << " rc " << rc;
        reads.push_back(seq);
        if (reads.size() % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    producer.join();
    // Detached before counter goes out of scope, since the sink was given its address.
    tv::log_set_sink(nullptr, nullptr);

    EXPECT_EQ(q.h().total_size, 0u);
    EXPECT_EQ(q.h().video_frames, 0u);
    for (uint32_t seq : reads) EXPECT_TRUE(stored[seq]) << seq << " was read but never stored";
    int vanished = 0;
    for (uint32_t seq = 0; seq < kMaxFrames; ++seq) {
        if (!stored[seq] || std::binary_search(reads.begin(), reads.end(), seq)) continue;
        ++vanished;
        // Looks for a recovery numbered above seq, as only a later store can have deleted the
        // frame: with recoveries at 35 and 52, a missing frame 40 passes and a missing 60 fails.
        EXPECT_TRUE(std::upper_bound(recoveredAt.begin(), recoveredAt.end(), seq) != recoveredAt.end())
            << seq << " vanished with no overflow after it";
    }
    EXPECT_GE(vanished, counter.deletedLogged.load());
    // Without an overflow the checks on vanished frames would prove nothing.
    EXPECT_GT(counter.recoveries.load(), 0) << "the ring never overflowed";
    EXPECT_GT(reads.size(), 1000u);
}

}  // namespace
