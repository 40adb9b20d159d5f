// The push thread's read: frames lent in place where their bytes lie in one piece, copied
// where they wrap; the writer stores and deletes around a lent frame without touching it.
#include <string>

#include "queue/queue_fixture.h"
#include "queue/queue_internal.h"
#include "queue/reader.h"
#include "support/log_capture.h"

namespace {

using namespace qtest;

constexpr uint32_t kSize = 8000;  // frames up to 1000 bytes with their header are lent

struct Taken {
    int rc = 0;
    const uint8_t *data = nullptr;
    uint32_t media = 0;
    SS_FRAMEINFO_T fi{};
};

Taken borrow(Queue &q, std::vector<uint8_t> &spare) {
    Taken t;
    t.rc = tv::queue_borrow(&q.obj, &t.media, &t.fi, spare.data(), static_cast<uint32_t>(spare.size()), &t.data);
    return t;
}

bool in_ring(Queue &q, const uint8_t *p) { return p >= q.ring() && p < q.ring() + kSize; }

bool bytes_are(const uint8_t *p, uint32_t seq, uint32_t len) {
    return p != nullptr && std::vector<uint8_t>(p, p + len) == frame_bytes(seq, len);
}

// Where the frame sits decides whether it is lent or copied; each case reads the same bytes
// as SSQ_GetData would and leaves the queue as it would.
TEST(QueueLoan, LentInPlaceOrCopiedWhereTheBytesWrap) {
    const struct {
        const char *name;
        uint32_t park;  // write position of the empty queue before the frame goes in
        uint32_t len;
        bool lent;      // the bytes lie in one piece
        int rc;
    } cases[] = {
        {"one piece", 0, 300, true, TOVANTA_OK},
        {"ends at the ring's end", kSize - kHdr - 300, 300, true, TOVANTA_OK},
        {"header ends at the ring's end", kSize - kHdr, 300, true, TOVANTA_OK},
        {"header split at the end", kSize - 20, 300, true, TOVANTA_OK_SPLIT_HEADER},
        {"bytes wrap", kSize - kHdr - 100, 300, false, TOVANTA_OK},
        {"over an eighth of the ring", 0, kSize / 8, false, TOVANTA_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Queue q(kSize);
        q.park(c.park);
        ASSERT_EQ(add(q, 5, c.len, FRAME_TYPE_KEY), 0);
        std::vector<uint8_t> spare(kSize);
        const Taken t = borrow(q, spare);
        EXPECT_EQ(t.rc, c.rc);
        EXPECT_EQ(t.media, static_cast<uint32_t>(MEDIA_TYPE_VIDEO));
        EXPECT_TRUE(same_stored(t.fi, frameinfo(5, c.len, FRAME_TYPE_KEY)));
        EXPECT_EQ(in_ring(q, t.data), c.lent);
        if (!c.lent) {
            EXPECT_EQ(t.data, spare.data());
        }
        EXPECT_TRUE(bytes_are(t.data, 5, c.len));
        EXPECT_EQ(q.h().total_size, 0u) << "the frame is off the queue at once";
        EXPECT_EQ(tv::queue_state(&q.obj).loaned, c.lent ? 1u : 0u);
        tv::queue_return(&q.obj);
        EXPECT_EQ(tv::queue_state(&q.obj).loaned, 0u);
        SS_FRAMEINFO_T fi{};
        EXPECT_EQ(SSQ_GetData(&q.obj, nullptr, nullptr, &fi, nullptr, nullptr, 1), TOVANTA_ERR_INVALID);
    }
}

// A lent frame's bytes survive everything the writer does while it is out: stores that would
// wrap onto it, the overflow rule deleting history for a large frame, and the clear request.
TEST(QueueLoan, WriterLeavesTheLentBytesAlone) {
    enum class Then { kFillAround, kOverflow, kClearRequest };
    const struct {
        const char *name;
        Then then;
    } cases[] = {{"stores around it", Then::kFillAround},
                 {"overflow deletes history", Then::kOverflow},
                 {"clear request", Then::kClearRequest}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::LogCapture log;
        Queue q(kSize);
        q.park(4000);
        ASSERT_EQ(add(q, 1, 900, FRAME_TYPE_KEY), 0);  // bytes at 4052..4951
        ASSERT_EQ(add(q, 2, 800, FRAME_TYPE_DELTA), 0);
        std::vector<uint8_t> spare(kSize);
        const Taken t = borrow(q, spare);
        ASSERT_EQ(t.rc, TOVANTA_OK);
        ASSERT_TRUE(in_ring(q, t.data));

        switch (c.then) {
            case Then::kFillAround: {
                ASSERT_EQ(add(q, 3, 2400, FRAME_TYPE_DELTA, MEDIA_TYPE_VIDEO, 0), 0);  // wraps to the start
                // 3744 bytes are left before the lent frame: frame 4 is not stored (no room, no drop).
                EXPECT_EQ(add(q, 4, 3700, FRAME_TYPE_DELTA, MEDIA_TYPE_VIDEO, 0), 0);
                EXPECT_EQ(q.h().total_size, 852u + 2452u);
                break;
            }
            case Then::kOverflow:
                // Room for 6352 bytes needs frame 2 gone; the lent frame keeps its 952 bytes.
                ASSERT_EQ(add(q, 3, 6300, FRAME_TYPE_KEY), 0);
                EXPECT_EQ(q.h().total_size, 6352u);
                // Larger than the ring without the lent frame: refused, nothing overwritten.
                EXPECT_EQ(add(q, 4, 7100, FRAME_TYPE_KEY), TOVANTA_ERR_QUEUE_FULL);
                break;
            case Then::kClearRequest:
                SSQ_SetClearFlag(&q.obj, 1);
                ASSERT_EQ(add(q, 3, 4000, FRAME_TYPE_KEY), 0);
                EXPECT_EQ(q.h().write_pos, 4952u + kHdr + 4000u - kSize) << "the empty ring begins behind the lent bytes";
                break;
        }
        EXPECT_TRUE(bytes_are(t.data, 1, 900));
        tv::queue_return(&q.obj);
        // Returned, its bytes are free again: a frame that needs them fits.
        SS_FRAMEINFO_T fi{};
        for (int i = 0; i < 10 && SSQ_GetData(&q.obj, nullptr, nullptr, &fi, nullptr, nullptr, 1) >= 0; ++i) {
        }
        EXPECT_EQ(add(q, 9, kSize - kHdr, FRAME_TYPE_KEY), 0);
    }
}

// Damaged headers give the results SSQ_GetData gives and lend nothing.
TEST(QueueLoan, DamagedHeadersLendNothing) {
    const struct {
        const char *name;
        uint32_t park;
        bool zeroMarker;  // else a length beyond what is held
        int rc;
    } cases[] = {
        {"wrong marker", 0, true, TOVANTA_ERR_INVALID},
        {"length beyond what is held", 0, false, TOVANTA_ERR_INVALID},
        {"split header, wrong marker", kSize - 20, true, TOVANTA_ERR_INVALID},
        {"split header, length beyond", kSize - 20, false, TOVANTA_ERR_INVALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::LogCapture log;
        Queue q(kSize);
        q.park(c.park);
        ASSERT_EQ(add(q, 1, 100, FRAME_TYPE_KEY), 0);
        uint8_t *ring = q.ring();
        if (c.zeroMarker) {
            for (uint32_t i = 8; i < 12; ++i) ring[(c.park + i) % kSize] = 0;
        } else {
            for (uint32_t i = 0; i < 4; ++i) ring[(c.park + 32 + i) % kSize] = static_cast<uint8_t>(5000 >> (8 * i));
        }
        std::vector<uint8_t> spare(kSize);
        const Taken t = borrow(q, spare);
        EXPECT_EQ(t.rc, c.rc);
        EXPECT_EQ(tv::queue_state(&q.obj).loaned, 0u);
        tv::queue_return(&q.obj);
    }
}

// One loan at a time: a second borrow before the return is refused and logged.
TEST(QueueLoan, OneLoanAtATime) {
    tvtest::LogCapture log;
    Queue q(kSize);
    ASSERT_EQ(add(q, 1, 100, FRAME_TYPE_KEY), 0);
    ASSERT_EQ(add(q, 2, 100, FRAME_TYPE_DELTA), 0);
    std::vector<uint8_t> spare(kSize);
    ASSERT_EQ(borrow(q, spare).rc, TOVANTA_OK);
    EXPECT_EQ(borrow(q, spare).rc, TOVANTA_ERR_INVALID);
    EXPECT_TRUE(log.any_contains("has not been returned"));
    tv::queue_return(&q.obj);
    const Taken t = borrow(q, spare);
    EXPECT_EQ(t.rc, TOVANTA_OK);
    EXPECT_TRUE(bytes_are(t.data, 2, 100));
    tv::queue_return(&q.obj);
}

// A frame longer than the reader's buffer, wherever it lies, is taken off the queue without a
// byte copied (ASan watches the buffer, allocated to the exact size) and dropped with a log
// line; the ring stays whole and the next frame reads as usual.
TEST(QueueLoan, FrameLongerThanTheBufferIsDroppedAndTheNextOneReads) {
    constexpr uint32_t kSpare = 200;
    const struct {
        const char *name;
        uint32_t park;
        uint32_t len;
    } cases[] = {
        {"one piece, small enough to lend", 0, 600},
        {"one piece, too large to lend", 0, 3000},
        {"bytes wrap", kSize - kHdr - 100, 3000},
        {"header ends at the ring's end", kSize - kHdr, 600},
        {"header split at the end", kSize - 20, 3000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::LogCapture log;
        Queue q(kSize);
        q.park(c.park);
        ASSERT_EQ(add(q, 1, c.len, FRAME_TYPE_KEY), 0);
        ASSERT_EQ(add(q, 2, kSpare, FRAME_TYPE_DELTA), 0);
        std::vector<uint8_t> spare(kSpare);
        const Taken big = borrow(q, spare);
        EXPECT_EQ(big.rc, TOVANTA_ERR_TOO_LARGE);
        EXPECT_EQ(big.data, nullptr);
        EXPECT_TRUE(log.contains("Queue frame of " + std::to_string(c.len) +
                                 " bytes is longer than the reader's buffer of 200 bytes, dropped\n"));
        EXPECT_EQ(tv::queue_state(&q.obj).loaned, 0u);
        EXPECT_EQ(q.h().total_size, kHdr + kSpare) << "only the frame behind it is held";
        EXPECT_EQ(q.h().video_frames, 1u);
        tv::queue_return(&q.obj);

        const Taken next = borrow(q, spare);
        EXPECT_EQ(next.rc, TOVANTA_OK);
        EXPECT_TRUE(same_stored(next.fi, frameinfo(2, kSpare, FRAME_TYPE_DELTA)));
        EXPECT_TRUE(bytes_are(next.data, 2, kSpare));
        tv::queue_return(&q.obj);
        EXPECT_EQ(q.h().total_size, 0u);
        EXPECT_EQ(q.h().read_pos, q.h().write_pos);
    }
}

}  // namespace
