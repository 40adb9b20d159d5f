// Setting a queue up, emptying it, the clear request, the frame index and refused arguments.
#include <future>

#include "queue/queue_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace qtest;

TEST(QueueSetup, InitRefusesWhatCannotWork) {
    EXPECT_EQ(SSQ_Init(nullptr, 0, 0, "ch1", 1000, 0, 1), -1);
    SS_QUEUE_OBJ_T obj;
    // A size of 0 is refused here, where the last argument is 1; ZeroSizedRingRefusesEveryFrame
    // gets it through with 0 there and no name.
    EXPECT_EQ(SSQ_Init(&obj, 0, 0, "ch1", 0, 0, 1), -1);
    EXPECT_EQ(SSQ_Deinit(nullptr), -1);
    EXPECT_EQ(SSQ_Clear(nullptr), -1);
    EXPECT_EQ(SSQ_SetClearFlag(nullptr, 1), -1);
    EXPECT_EQ(SSQ_AddFrameInfo(nullptr, 0, nullptr), -1);
}

TEST(QueueSetup, InitFillsTheObject) {
    SS_QUEUE_OBJ_T obj;
    // Every byte is made non-zero first, so a field that Init leaves unset cannot pass the checks
    // by chance.
    memset(&obj, 0xCC, sizeof obj);
    const std::string longName(80, 'n');
    ASSERT_EQ(SSQ_Init(&obj, 0, 42, longName.c_str(), 4096, 2, 1), 0);
    EXPECT_EQ(obj.channelId, 42u);
    EXPECT_EQ(obj.channelIdCopy, 42u);
    EXPECT_EQ(std::string(obj.name), longName.substr(0, 51));
    ASSERT_NE(obj.pQueHeader, nullptr);
    ASSERT_NE(obj.pQueBuffer, nullptr);
    ASSERT_NE(obj.pQueIndex, nullptr);
    const SS_HEADER_T &h = *obj.pQueHeader;
    EXPECT_EQ(h.buf_size, 4096u);
    // Each unit of the argument before the last gives 30 index entries: 2 makes 60 here, and a
    // Queue built with 1 has 30 in FullIndexDropsItsOldestEntry.
    EXPECT_EQ(h.index_capacity, 60u);
    // Unsigned terms add up to 0 only when each is 0, short of a wrap, so one comparison covers
    // eleven counters, flags and times.
    EXPECT_EQ(h.write_pos + h.read_pos + h.total_size + h.video_frames + h.full_flag + h.clear_flag +
                  h.index_count + h.index_end + h.max_frame_size + h.first_time + h.last_time,
              0u);
    EXPECT_EQ(SSQ_Deinit(&obj), 0);
    EXPECT_EQ(obj.pQueHeader, nullptr);
    EXPECT_EQ(obj.pQueBuffer, nullptr);
    EXPECT_EQ(obj.pQueIndex, nullptr);
}

TEST(QueueSetup, ZeroSizedRingRefusesEveryFrame) {
    auto holder = std::make_unique<SS_QUEUE_OBJ_T>();
    SS_QUEUE_OBJ_T &obj = *holder;
    ASSERT_EQ(SSQ_Init(&obj, 0, 0, nullptr, 0, 0, 0), 0);
    tvtest::LogCapture log;
    SS_FRAMEINFO_T fi = frameinfo(1, 1, FRAME_TYPE_KEY);
    uint8_t byte = 0;
    // With 0 bytes of ring even a one-byte frame has to be refused before anything is copied.
    EXPECT_EQ(SSQ_AddData(&obj, 0, MEDIA_TYPE_VIDEO, &fi, &byte, 1), -1);
    EXPECT_TRUE(log.contains("Buffer too low.. Current Frame Size: 1\tBuffer Size: 0\n"));
    SS_FRAMEINFO_T out{};
    EXPECT_EQ(SSQ_GetData(&obj, nullptr, nullptr, &out, nullptr, nullptr, 1), -1);
    SSQ_Deinit(&obj);
}

TEST(QueueSetup, WithoutIndexPositionalReadsFailAndTheWriterWorks) {
    Queue q(1000);
    EXPECT_EQ(q.obj.pQueIndex, nullptr);
    SS_FRAMEINFO_T fi = frameinfo(1, 10, FRAME_TYPE_KEY);
    EXPECT_EQ(SSQ_AddFrameInfo(&q.obj, 0, &fi), -1);
    ASSERT_EQ(add(q, 1, 10, FRAME_TYPE_KEY), 0);
    EXPECT_EQ(SSQ_GetDataByPosition(&q.obj, 0, 0, nullptr, nullptr, &fi, nullptr), -1);
    EXPECT_EQ(SSQ_GetDataByPosition(&q.obj, 0, 1, nullptr, nullptr, &fi, nullptr), -1);
    // The 52 + 10 bytes are still there: neither positional read took the frame, not even the one
    // in mode 1.
    EXPECT_EQ(q.h().total_size, 62u);
}

TEST(QueueSetup, FullIndexDropsItsOldestEntry) {
    // A 65536-byte ring holds all 62 frames of 62 bytes, 3844 in total, so entries leave the index
    // because it is full and not because frames are deleted.
    Queue q(1 << 16, 1);
    for (uint32_t seq = 0; seq < 31; ++seq) {
        ASSERT_EQ(add(q, seq, 10, FRAME_TYPE_DELTA), 0);
        ASSERT_EQ(add(q, 100 + seq, 10, FRAME_TYPE_DELTA, MEDIA_TYPE_AUDIO), 0);
    }
    EXPECT_EQ(q.h().index_count, 30u);
    EXPECT_EQ(q.h().index_end, 30u);
    // Counts the video frames in the ring, not the index entries, so the dropped entry makes no
    // difference; audio enters neither count.
    EXPECT_EQ(q.h().video_frames, 31u);
    for (uint32_t i = 0; i < 30; ++i) {
        // Entry i now names video frame i + 1, written after i + 1 video and i + 1 audio frames.
        EXPECT_EQ(q.obj.pQueIndex[i].position, (i + 1) * 2 * 62) << i;
        EXPECT_EQ(q.obj.pQueIndex[i].enqueueTime, 1000 + i + 1) << i;
        EXPECT_EQ(q.obj.pQueIndex[i].timestampSec, 2000 + i + 1) << i;
        EXPECT_EQ(q.obj.pQueIndex[i].timestampUsec, 3000 + i + 1) << i;
    }
}

TEST(QueueSetup, ClearEmptiesButKeepsFlagsAndTimes) {
    Queue q(1000, 1);
    ASSERT_EQ(add(q, 1, 100, FRAME_TYPE_KEY), 0);
    ASSERT_EQ(add(q, 2, 100, FRAME_TYPE_DELTA), 0);
    q.h().full_flag = 1;
    q.h().clear_flag = 1;
    EXPECT_EQ(SSQ_Lock(&q.obj), 0);
    EXPECT_EQ(SSQ_Clear(&q.obj), 0);
    EXPECT_EQ(SSQ_UnLock(&q.obj), 0);
    const SS_HEADER_T &h = q.h();
    EXPECT_EQ(h.write_pos + h.read_pos + h.total_size + h.video_frames + h.index_count + h.index_end, 0u);
    EXPECT_EQ(h.full_flag, 1u);
    EXPECT_EQ(h.clear_flag.load(), 1u);
    EXPECT_EQ(h.max_frame_size.load(), 100u);
    EXPECT_EQ(h.first_time.load(), 1001u);
    EXPECT_EQ(h.last_time.load(), 1002u);
    EXPECT_EQ(std::vector<uint8_t>(q.ring(), q.ring() + 1000), std::vector<uint8_t>(1000, 0));
}

TEST(QueueSetup, ClearRequestStopsReadersUntilTheWriterEmptiesTheQueue) {
    Queue q(1000);
    ASSERT_EQ(add(q, 1, 100, FRAME_TYPE_KEY), 0);
    ASSERT_EQ(SSQ_SetClearFlag(&q.obj, 1), 0);
    SS_FRAMEINFO_T fi{};
    {
        // The reader must give up without waiting for the lock.
        ASSERT_EQ(SSQ_Lock(&q.obj), 0);
        // launch::async forces a separate thread; a deferred call would run only inside get(), and
        // wait_for would not report it ready.
        auto read = std::async(std::launch::async,
                               [&] { return SSQ_GetData(&q.obj, nullptr, nullptr, &fi, nullptr, nullptr, 1); });
        bool done = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        // Unlocks before get(), so that a reader stuck on the lock can finish and the test fails
        // instead of hanging.
        SSQ_UnLock(&q.obj);
        EXPECT_TRUE(done);
        EXPECT_EQ(read.get(), -1);
    }
    tvtest::LogCapture log;
    ASSERT_EQ(add(q, 2, 50, FRAME_TYPE_DELTA), 0);
    // The request itself moves nothing: the old write position, 52 + 100 = 152, is still there
    // when the next store empties the queue, resets the flag and puts its own frame at offset 0,
    // ending at 52 + 50 = 102.
    EXPECT_EQ(log.messages(), std::vector<std::string>{gbk("接收到清空信号.  清空缓存..  WritePos: 152\n")});
    EXPECT_EQ(q.h().clear_flag.load(), 0u);
    EXPECT_EQ(q.h().write_pos, 102u);
    EXPECT_EQ(q.h().total_size, 102u);
    std::vector<uint8_t> dst(50);
    EXPECT_EQ(SSQ_GetData(&q.obj, nullptr, nullptr, &fi, dst.data(), nullptr, 1), 0);
    EXPECT_EQ(dst, frame_bytes(2, 50));
}

TEST(QueueSetup, MissingArgumentsAreRefusedQuietly) {
    // The index is on, so the positional reads below fail for their null frame info or the empty
    // queue and not for want of an index.
    Queue q(1000, 1);
    tvtest::LogCapture log;
    SS_FRAMEINFO_T fi = frameinfo(1, 10, FRAME_TYPE_KEY);
    uint8_t data[10] = {};
    EXPECT_EQ(SSQ_AddData(nullptr, 0, 1, &fi, data, 1), -1);
    EXPECT_EQ(SSQ_AddData(&q.obj, 0, 1, nullptr, data, 1), -1);
    EXPECT_EQ(SSQ_AddData(&q.obj, 0, 1, &fi, nullptr, 1), -1);
    // A length of 0 in the frame info is refused even with a data pointer.
    SS_FRAMEINFO_T empty = frameinfo(1, 0, FRAME_TYPE_KEY);
    EXPECT_EQ(SSQ_AddData(&q.obj, 0, 1, &empty, data, 1), -1);
    EXPECT_EQ(SSQ_GetData(nullptr, nullptr, nullptr, &fi, nullptr, nullptr, 1), -1);
    EXPECT_EQ(SSQ_GetData(&q.obj, nullptr, nullptr, nullptr, nullptr, nullptr, 1), -1);
    EXPECT_EQ(SSQ_GetData(&q.obj, nullptr, nullptr, &fi, nullptr, nullptr, 1), -1) << "empty";
    EXPECT_EQ(SSQ_GetDataByPosition(&q.obj, 0, 1, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(SSQ_GetDataByPosition(&q.obj, 0, 1, nullptr, nullptr, &fi, nullptr), -1) << "empty";
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(q.h().total_size, 0u);
}

}  // namespace
