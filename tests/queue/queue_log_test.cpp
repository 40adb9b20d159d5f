// The queue's lines reach the log sink once its lock is free: a sink may lock the queue and
// read it from any line, on the writer's thread, while the ring overflows and the reads wrap
// around its end.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "queue/queue_fixture.h"

namespace {

using namespace qtest;

constexpr uint32_t kSize = 1200;
constexpr uint32_t kPushes = 220;  // 20 rounds of the sizes below

// Keeps each line; with readBack it also locks the queue and peeks at it, as the statistics
// do, from every line it is handed.
struct Sink {
    SS_QUEUE_OBJ_T *q = nullptr;
    bool readBack = false;
    std::vector<std::string> lines;
    int peeks = 0;

    static void fn(int, const char *, const char *msg, void *user) {
        auto *self = static_cast<Sink *>(user);
        self->lines.push_back(msg);
        if (!self->readBack) return;
        SSQ_Lock(self->q);
        SSQ_UnLock(self->q);
        SS_FRAMEINFO_T fi{};
        uint8_t key = 0;
        self->peeks += SSQ_GetData(self->q, nullptr, nullptr, &fi, nullptr, &key, 0) >= 0;
    }
};

// The same key frames every run. Their sizes (header included) add up to whole rings, and on
// the way frames end exactly at the ring's end, a header ends there and one straddles it;
// from the fifth frame on the ring is full and each store deletes history, so the deleting
// reads meet those frames too.
void push_script(Queue &q) {
    const uint32_t kWithHeader[] = {300, 300, 300, 300, 300, 548, 300, 352, 870, 330, 900};
    const uint32_t n = sizeof kWithHeader / sizeof kWithHeader[0];
    for (uint32_t i = 0; i < kPushes; ++i) add(q, i, kWithHeader[i % n] - kHdr, FRAME_TYPE_KEY);
}

// Runs the script on its own thread and waits a bounded time: a sink called under the queue
// lock would hang there for good.
bool run_bounded(Queue &q, Sink &sink) {
    sink.q = &q.obj;
    tv::log_set_sink(&Sink::fn, &sink);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread t([&q, done] {
        push_script(q);
        done->set_value();
    });
    const bool ended = f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
        t.detach();
        return false;
    }
    t.join();
    tv::log_set_sink(nullptr, nullptr);
    return true;
}

int count_of(const std::vector<std::string> &lines, const std::string &part) {
    int n = 0;
    for (const std::string &l : lines) n += l.find(part) != std::string::npos;
    return n;
}

// Every frame left reads back whole and the ring ends empty.
void expect_whole_ring(Queue &q) {
    SS_FRAMEINFO_T fi{};
    uint32_t media = 0;
    std::vector<uint8_t> dst(kSize);
    uint32_t frames = 0;
    while (q.h().total_size > 0 && frames < kPushes * 2) {
        const int rc = SSQ_GetData(&q.obj, nullptr, &media, &fi, dst.data(), nullptr, 1);
        ASSERT_TRUE(rc == TOVANTA_OK || rc == TOVANTA_OK_SPLIT_HEADER) << "frame " << frames << " rc " << rc;
        const uint32_t seq = fi.reserved0 - 0xA0000000u;
        EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + fi.length), frame_bytes(seq, fi.length))
            << "frame " << frames << " seq " << seq;
        ++frames;
    }
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(q.h().total_size, 0u);
    EXPECT_EQ(q.h().read_pos % kSize, q.h().write_pos % kSize) << "the count of bytes held matched the ring";
    EXPECT_EQ(q.h().video_frames, 0u);
    EXPECT_EQ(q.h().clear_flag.load(), 0u);
}

TEST(QueueLog, SinkThatLocksAndReadsTheQueueGetsEveryLineAfterTheUnlock) {
    auto refQueue = std::make_unique<Queue>(kSize);
    Sink ref;
    ASSERT_TRUE(run_bounded(*refQueue, ref));
    // The script reaches what it is meant to: overflow, and reads and stores at the ring's end.
    EXPECT_GT(count_of(ref.lines, "Beyond the buffer size"), 100);
    EXPECT_GT(count_of(ref.lines, "Delete the queue history"), 100);
    EXPECT_GT(count_of(ref.lines, gbk("从头开始写")), 0);
    EXPECT_GT(count_of(ref.lines, gbk("22222Header位于缓存尾")), 0);
    EXPECT_GT(count_of(ref.lines, gbk("111尾有部分数据")), 0) << "a read whose header ends at the ring's end";

    auto q = std::make_unique<Queue>(kSize);
    Sink sink;
    sink.readBack = true;
    // Leaked when the run hangs: its thread still waits on the queue's mutex.
    if (!run_bounded(*q, sink)) {
        q.release();
        FAIL() << "a sink that locks the queue hung the writer";
    }
    EXPECT_EQ(sink.lines, ref.lines) << "every line, in order";
    EXPECT_GT(sink.peeks, 0);
    expect_whole_ring(*q);
}

}  // namespace
