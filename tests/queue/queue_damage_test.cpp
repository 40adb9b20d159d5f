// Damaged headers in the ring: the clear handshake, emptying at once, and positional reads.
#include <chrono>
#include <thread>

#include "queue/queue_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace qtest;
using Clock = std::chrono::steady_clock;

// Stores frames in a small ring, overwrites header bytes by hand and checks what the next read
// returns, logs and leaves behind. An ordinary read that meets a bad header in one piece only
// raises clear_flag, and the next store does the emptying; when the header is split over the
// ring's end, the read empties the ring itself. Positional reads with 1 as third argument raise
// the flag and wait for the writer, those with 0 leave flag and frames alone. Each log capture
// starts after the damage is done, so the lines compared come from the calls under test.
constexpr uint32_t kSize = 1000;

// The modulo carries the header over the ring's end: at 970 this clears bytes 970..999 and 0..21.
void zero_header(Queue &q, uint32_t at) {
    for (uint32_t i = 0; i < kHdr; ++i) q.ring()[(at + i) % kSize] = 0;
}

// The length is little-endian at offset 32 of the header, so 500 goes in as F4 01 00 00; with the
// header at 970 it lands on bytes 2..5.
void set_length(Queue &q, uint32_t at, uint32_t len) {
    for (uint32_t i = 0; i < 4; ++i) q.ring()[(at + 32 + i) % kSize] = static_cast<uint8_t>(len >> (8 * i));
}

// The final 1 takes the frame off the queue, where 0 would only peek. A null dst still removes the
// frame.
int read_one(Queue &q, uint8_t *dst = nullptr) {
    SS_FRAMEINFO_T fi{};
    return SSQ_GetData(&q.obj, nullptr, nullptr, &fi, dst, nullptr, 1);
}

TEST(QueueDamage, ZeroedHeaderRaisesTheClearRequest) {
    Queue q(kSize);
    ASSERT_EQ(add(q, 1, 100, FRAME_TYPE_KEY), 0);
    ASSERT_EQ(add(q, 2, 100, FRAME_TYPE_DELTA), 0);
    zero_header(q, 0);
    tvtest::LogCapture log;
    EXPECT_EQ(read_one(q), -1);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{gbk("标志位错误... 缓存视频帧:2  字节数:304  清空队列\n"),
                                                        "00 00 00 00\n", gbk("111标志位错误... 缓存视频帧:2  字节数:304\n"),
                                                        gbk("标志位错误.. 清空队列..  readpos: 0\n")}));
    EXPECT_EQ(q.h().clear_flag.load(), 1u);
    EXPECT_EQ(q.h().total_size, 304u) << "nothing removed yet";

    log.clear();
    uint8_t key = 0;
    SS_FRAMEINFO_T fi{};
    // While the request is pending, a removing read and a peek both fail without logging again.
    EXPECT_EQ(read_one(q), -1);
    EXPECT_EQ(SSQ_GetData(&q.obj, nullptr, nullptr, &fi, nullptr, &key, 0), -1);
    EXPECT_TRUE(log.lines().empty());

    // The store carries out the request before it writes: 304 is the write position before the
    // reset, and frame 3 is then the only one held.
    ASSERT_EQ(add(q, 3, 80, FRAME_TYPE_KEY), 0);
    EXPECT_EQ(log.messages(), std::vector<std::string>{gbk("接收到清空信号.  清空缓存..  WritePos: 304\n")});
    std::vector<uint8_t> dst(80);
    EXPECT_EQ(read_one(q, dst.data()), 0);
    EXPECT_EQ(dst, frame_bytes(3, 80));
    EXPECT_EQ(read_one(q), -1);
}

TEST(QueueDamage, HeadersThatCannotBeRight) {
    const struct {
        const char *name;
        uint32_t start;        // header position of the damaged frame
        bool zero;             // zero the header, else give it a length beyond what is held
        const char *message;   // UTF-8
        bool emptied;          // emptied at once, else the clear request is raised
    } cases[] = {
        {"split header zeroed", 970, true, "SSQ_标志符错误...\n", true},
        {"split header too long", 970, false, "SSQ_标志符错误...\n", true},
        {"one piece too long", 0, false, "数据量不够... 总字节数[152]<帧长[552]. 读位置:0\n", false},
        {"wrapping and too long", 900, false, "总字节数<帧长+sizeof(SS_BUF_T)..\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Queue q(kSize);
        q.park(c.start);
        ASSERT_EQ(add(q, 1, 100, FRAME_TYPE_KEY), 0);
        if (c.zero) {
            zero_header(q, c.start);
        } else {
            // A claimed 500 bytes need 552 with the header, while only 152 are held.
            set_length(q, c.start, 500);
        }
        tvtest::LogCapture log;
        std::vector<uint8_t> dst(kSize);
        EXPECT_EQ(read_one(q, dst.data()), -1);
        EXPECT_EQ(log.messages(), std::vector<std::string>{gbk(c.message)});
        if (c.emptied) {
            EXPECT_EQ(q.h().total_size + q.h().read_pos + q.h().write_pos + q.h().video_frames, 0u);
            EXPECT_EQ(std::vector<uint8_t>(q.ring(), q.ring() + kSize), std::vector<uint8_t>(kSize, 0));
            EXPECT_EQ(q.h().clear_flag.load(), 0u);
        } else {
            EXPECT_EQ(q.h().total_size, 152u);
            EXPECT_EQ(q.h().clear_flag.load(), 1u);
        }
    }
}

TEST(QueueDamage, SharedPositionalReadWaitsForTheWriterAtMostASecond) {
    Queue q(kSize, 1);
    ASSERT_EQ(add(q, 1, 100, FRAME_TYPE_KEY), 0);
    zero_header(q, 0);
    tvtest::LogCapture log;
    SS_FRAMEINFO_T fi{};
    auto t0 = Clock::now();
    EXPECT_EQ(SSQ_GetDataByPosition(&q.obj, 0, 1, nullptr, nullptr, &fi, nullptr), -1);
    auto waited = Clock::now() - t0;
    // The lower bound leaves some slack below the full second, the upper one allows for a slow
    // machine.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(log.messages(), std::vector<std::string>{gbk("[SSQ_GetDataByPosition]标志位错误...\n")});
    EXPECT_EQ(q.h().clear_flag.load(), 1u);

    // A writer that stores meanwhile ends the wait: it empties the queue and resets the flag.
    SSQ_SetClearFlag(&q.obj, 0);
    std::thread writer([&] {
        // Stores only once the reader has raised the flag, so the store falls inside its wait. The
        // bound lets the thread end, and join return, even if the flag never comes.
        for (int i = 0; i < 5000 && q.h().clear_flag.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        add(q, 2, 50, FRAME_TYPE_KEY);
    });
    EXPECT_EQ(SSQ_GetDataByPosition(&q.obj, 0, 1, nullptr, nullptr, &fi, nullptr), -1);
    writer.join();
    EXPECT_EQ(q.h().clear_flag.load(), 0u);
    // 52 + 50: the damaged frame's 152 bytes went with the emptying.
    EXPECT_EQ(q.h().total_size, 102u);
}

TEST(QueueDamage, OwnPositionReadOfADamagedHeaderKeepsTheHeldFrames) {
    for (uint32_t at : {970u, 300u}) {
        SCOPED_TRACE(at);
        Queue q(kSize, 1);
        q.park(at);
        ASSERT_EQ(add(q, 1, 100, FRAME_TYPE_KEY), 0);
        // Not compared with 0, because at 970 the header is split and a successful read may return
        // a positive code.
        ASSERT_GE(read_one(q), 0);
        ASSERT_EQ(add(q, 2, 100, FRAME_TYPE_KEY), 0);
        zero_header(q, at);  // the stale entry of frame 1 now names garbage
        tvtest::LogCapture log;
        SS_FRAMEINFO_T fi{};
        EXPECT_EQ(SSQ_GetDataByPosition(&q.obj, q.obj.pQueIndex[0].position, 0, nullptr, nullptr, &fi, nullptr), -1);
        EXPECT_EQ(log.messages().back(), gbk(at == 970 ? "[SSQ_GetDataByPosition]SSQ_标志符错误...\n"
                                                       : "[SSQ_GetDataByPosition]标志位错误...\n"));
        EXPECT_EQ(q.h().total_size, 152u);
        EXPECT_EQ(q.h().clear_flag.load(), 0u);
        std::vector<uint8_t> dst(100);
        EXPECT_GE(read_one(q, dst.data()), 0);
        EXPECT_EQ(dst, frame_bytes(2, 100));
    }
}

}  // namespace
