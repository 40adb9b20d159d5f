// Where a frame lands in the ring and how it is read back, for every placement case.
#include "queue/queue_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace qtest;

// With the 52-byte stored header a frame takes 52 + 100 = 152 bytes, so any start above 848 makes
// it wrap.
constexpr uint32_t kSize = 1000;
constexpr uint32_t kLen = 100;

struct PlaceCase {
    const char *name;
    uint32_t start;         // write and read position of the empty queue
    uint32_t writePos;      // after the store
    const char *writeMsg;   // UTF-8, or null for none
    int readRc;
    uint32_t readPos;       // after the consuming read
    const char *readMsg;    // UTF-8, or null for none
};

// From 970, 30 header bytes reach the end, the other 22 go to offset 0 and the frame bytes to
// 22..121, so both positions end at 122. From 848 the frame ends exactly at 1000: the writer stays
// there while the consuming read moves on to 0. The two values name the same place, which is why
// the last row starts at 1000 and ends at 152.
const PlaceCase kCases[] = {
    {"empty ring", 0, 152, nullptr, 0, 152, nullptr},
    {"header split 30/22", 970, 122, nullptr, TOVANTA_OK_SPLIT_HEADER, 122, nullptr},
    {"header fills the last 52", 948, 100, "22222Header位于缓存尾,帧数据位于缓存首..  writepos: 100\n", 0, 100,
     "111尾有部分数据... 首有部分数据... remain<=0: 0\n"},
    {"bytes split 8/92", 940, 92, nullptr, 0, 92, nullptr},
    {"frame ends at the ring end", 848, 1000, nullptr, 0, 0, nullptr},
    {"positions at the ring end", 1000, 152, "从头开始写..  writepos: 152\n", 0, 152,
     "重置读位置[1000 / 1000]..\n"},
};

// Builds the 152 bytes the ring should hold without asking the writer: the first kHdr bytes of a
// zeroed header, then the frame bytes. Only the first SS_FRAMEINFO_STORED bytes of the frame info
// belong there.
std::vector<uint8_t> expected_span(uint32_t seq) {
    SS_FRAMEINFO_T fi = frameinfo(seq, kLen, FRAME_TYPE_KEY);
    SS_BUF_T hdr{};
    hdr.channelId = 3;
    hdr.mediaType = MEDIA_TYPE_VIDEO;
    hdr.marker = SSQ_MARKER;
    memcpy(hdr.frameinfo, &fi, SS_FRAMEINFO_STORED);
    std::vector<uint8_t> span(reinterpret_cast<uint8_t *>(&hdr), reinterpret_cast<uint8_t *>(&hdr) + kHdr);
    std::vector<uint8_t> data = frame_bytes(seq, kLen);
    span.insert(span.end(), data.begin(), data.end());
    return span;
}

void store_case(Queue &q, const PlaceCase &c) {
    q.park(c.start);
    ASSERT_EQ(add(q, 9, kLen, FRAME_TYPE_KEY), 0);
}

TEST(QueuePlacement, WriterPlacesHeaderAndBytesInRingOrder) {
    for (const PlaceCase &c : kCases) {
        SCOPED_TRACE(c.name);
        Queue q(kSize, 1);
        tvtest::LogCapture log;
        store_case(q, c);
        EXPECT_EQ(q.h().write_pos, c.writePos);
        EXPECT_EQ(q.h().total_size, kHdr + kLen);
        EXPECT_EQ(q.h().video_frames, 1u);
        ASSERT_EQ(q.h().index_count, 1u);
        // The index keeps the start as it was: the last case expects 1000 here although the bytes
        // begin at offset 0.
        EXPECT_EQ(q.obj.pQueIndex[0].position, c.start);
        std::vector<uint8_t> span = expected_span(9);
        int bad = 0;
        // From 970, i = 30 lands on offset 0. Mismatches are counted so that a misplaced frame
        // gives one failure, not up to 152.
        for (uint32_t i = 0; i < span.size(); ++i) bad += q.ring()[(c.start + i) % kSize] != span[i];
        EXPECT_EQ(bad, 0);
        if (c.writeMsg != nullptr) {
            EXPECT_EQ(log.messages(), std::vector<std::string>{gbk(c.writeMsg)});
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST(QueuePlacement, ConsumingReadReturnsTheFrameAndMovesPastIt) {
    for (const PlaceCase &c : kCases) {
        SCOPED_TRACE(c.name);
        Queue q(kSize);
        tvtest::LogCapture log;
        store_case(q, c);
        log.clear();
        uint32_t ch = 0, mt = 0;
        SS_FRAMEINFO_T fi;
        memset(&fi, 0, sizeof fi);
        // A sentinel that the read must leave alone while it fills in the stored part.
        fi.notStored = 0xDEADBEEFu;
        std::vector<uint8_t> dst(kLen + 8, 0xEE);
        EXPECT_EQ(SSQ_GetData(&q.obj, &ch, &mt, &fi, dst.data(), nullptr, 1), c.readRc);
        EXPECT_EQ(ch, 3u);
        EXPECT_EQ(mt, static_cast<uint32_t>(MEDIA_TYPE_VIDEO));
        EXPECT_TRUE(same_stored(fi, frameinfo(9, kLen, FRAME_TYPE_KEY)));
        EXPECT_EQ(fi.notStored, 0xDEADBEEFu);
        EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + kLen), frame_bytes(9, kLen));
        EXPECT_EQ(dst[kLen], 0xEE);
        EXPECT_EQ(q.h().read_pos, c.readPos);
        EXPECT_EQ(q.h().total_size, 0u);
        EXPECT_EQ(q.h().video_frames, 0u);
        if (c.readMsg != nullptr) {
            EXPECT_EQ(log.messages(), std::vector<std::string>{gbk(c.readMsg)});
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
        EXPECT_EQ(SSQ_GetData(&q.obj, &ch, &mt, &fi, dst.data(), nullptr, 1), -1) << "now empty";
    }
}

TEST(QueuePlacement, PeekReportsKeyFlagAndMovesNothing) {
    for (const PlaceCase &c : kCases) {
        SCOPED_TRACE(c.name);
        Queue q(kSize);
        tvtest::LogCapture quiet;
        store_case(q, c);
        uint8_t key = 0;
        SS_FRAMEINFO_T fi{};
        // A last argument of 0 makes this a peek. The split case still returns
        // TOVANTA_OK_SPLIT_HEADER, so that code tells how the header lay, not whether the frame
        // was taken.
        EXPECT_EQ(SSQ_GetData(&q.obj, nullptr, nullptr, &fi, nullptr, &key, 0), c.readRc);
        EXPECT_EQ(key, FRAME_TYPE_KEY);
        EXPECT_TRUE(same_stored(fi, frameinfo(9, kLen, FRAME_TYPE_KEY)));
        // Modulo the size, 1000 and 0 are the same place, so from 1000 a peek may leave either
        // value.
        EXPECT_EQ(q.h().read_pos % kSize, c.start % kSize);
        EXPECT_EQ(q.h().total_size, kHdr + kLen);
        EXPECT_EQ(q.h().video_frames, 1u);
        // A peek sets first_time only for a header in one piece; the writer only in the fits case.
        EXPECT_EQ(q.h().first_time.load(), c.readRc == 0 ? fi.enqueueTime : 0u);
    }
}

TEST(QueuePlacement, PositionalReadsMatchTheSharedReader) {
    for (const PlaceCase &c : kCases) {
        SCOPED_TRACE(c.name);
        Queue q(kSize, 1);
        tvtest::LogCapture quiet;
        store_case(q, c);
        uint32_t at = q.obj.pQueIndex[0].position;
        // Mode 0 has to run first: it reads at the given position and leaves the frame in the
        // ring, so mode 1, which consumes from the shared read position, still finds it.
        for (uint32_t mode : {0u, 1u}) {
            uint32_t ch = 0, mt = 0;
            SS_FRAMEINFO_T fi{};
            std::vector<uint8_t> dst(kLen);
            EXPECT_EQ(SSQ_GetDataByPosition(&q.obj, at, mode, &ch, &mt, &fi, dst.data()), c.readRc) << mode;
            EXPECT_EQ(ch, 3u);
            EXPECT_EQ(mt, static_cast<uint32_t>(MEDIA_TYPE_VIDEO));
            EXPECT_TRUE(same_stored(fi, frameinfo(9, kLen, FRAME_TYPE_KEY)));
            EXPECT_EQ(dst, frame_bytes(9, kLen));
        }
        // The own-position read changed nothing; the shared one then removed the frame.
        EXPECT_EQ(q.h().read_pos, c.readPos);
        EXPECT_EQ(q.h().total_size, 0u);
        EXPECT_EQ(q.h().video_frames, 0u);
    }
}

TEST(QueuePlacement, OwnPositionReadLeavesTheQueueAsItWas) {
    Queue q(kSize, 1);
    ASSERT_EQ(add(q, 1, 200, FRAME_TYPE_KEY), 0);
    ASSERT_EQ(add(q, 2, 300, FRAME_TYPE_DELTA), 0);
    SS_HEADER_T before;
    // The header has atomic members, which cannot be copy-assigned, so the snapshot is taken as
    // raw bytes. It also covers fields this test does not name, such as first_time.
    memcpy(static_cast<void *>(&before), &q.h(), sizeof before);
    SS_FRAMEINFO_T fi{};
    std::vector<uint8_t> dst(300);
    EXPECT_EQ(SSQ_GetDataByPosition(&q.obj, q.obj.pQueIndex[1].position, 0, nullptr, nullptr, &fi, dst.data()), 0);
    EXPECT_EQ(dst, frame_bytes(2, 300));
    EXPECT_EQ(memcmp(&before, &q.h(), sizeof before), 0);
    // Position 1000 is accepted, as the ring-end case above shows, so 1001 is the first value to
    // refuse.
    EXPECT_EQ(SSQ_GetDataByPosition(&q.obj, kSize + 1, 0, nullptr, nullptr, &fi, nullptr), -1);
}

TEST(QueuePlacement, PositionalReadLogsEverySplitHeaderStep) {
    const struct {
        uint32_t start;
        std::vector<std::string> lines;
    } cases[] = {
        {970,
         {"[SSQ_GetDataByPosition]1 REMAIN: 30\n", "[SSQ_GetDataByPosition]2 read: 22\n",
          "[SSQ_GetDataByPosition]3 frame length: 100\n", "[SSQ_GetDataByPosition]GET DATA OK..\n"}},
        {948, {gbk("[SSQ_GetDataByPosition]尾有部分数据... 首有部分数据... remain<=0: 0\n")}},
        {1000, {gbk("重置读位置[1000 / 1000]..\n")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        Queue q(kSize, 1);
        tvtest::LogCapture log;
        q.park(c.start);
        ASSERT_EQ(add(q, 9, kLen, FRAME_TYPE_KEY), 0);
        log.clear();
        SS_FRAMEINFO_T fi{};
        // Mode 1 ignores the position argument: 0 is passed while the frames start at 970, 948 and
        // 1000. The steps are logged even with a null destination, and GE lets the split-header
        // code pass as well as 0.
        EXPECT_GE(SSQ_GetDataByPosition(&q.obj, 0, 1, nullptr, nullptr, &fi, nullptr), 0);
        EXPECT_EQ(log.messages(), c.lines);
    }
}

}  // namespace
