// A full ring: dropping old frames up to the next key frame, and what is refused.
#include "platform/log.h"
#include "queue/queue_fixture.h"
#include "queue/writer.h"
#include "support/log_capture.h"

namespace {

using namespace qtest;

// Fills a 1000-byte ring until a frame no longer fits and checks what the writer deletes, stores
// or refuses. Every frame costs its length plus the 52-byte header, which decides whether it fits,
// while the byte counts in the log lines leave the header out. Most tests follow one path: fill
// stores the history, one more store triggers the recovery, then the header fields and drain show
// what survived. The frame info carries the sequence number, so drain can rebuild the expected
// bytes and notice a frame the deletion has torn.
constexpr uint32_t kSize = 1000;

struct Held {
    uint32_t seq, len;
    uint8_t type;
};

// Uses add's defaults: video, dropping allowed, channel 3. The frames have to fit together, or the
// recovery would already start here.
void fill(Queue &q, const std::vector<Held> &frames) {
    for (const Held &f : frames) ASSERT_EQ(add(q, f.seq, f.len, f.type), 0);
}

// Reads every frame left, returning their sequence numbers (the first frame byte names it).
std::vector<uint32_t> drain(Queue &q, std::vector<uint32_t> *channels = nullptr) {
    std::vector<uint32_t> seqs;
    std::vector<uint8_t> dst(kSize);
    // A negative result, as from an empty ring, ends the loop; the bound ends it if reads keep
    // succeeding.
    for (int i = 0; i < 100; ++i) {
        SS_FRAMEINFO_T fi{};
        uint32_t ch = 0;
        if (SSQ_GetData(&q.obj, &ch, nullptr, &fi, dst.data(), nullptr, 1) < 0) break;
        // frameinfo sets enqueueTime to 1000 + seq, so the number is recovered from there.
        uint32_t seq = fi.enqueueTime - 1000;
        EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + fi.length), frame_bytes(seq, fi.length));
        seqs.push_back(seq);
        if (channels != nullptr) channels->push_back(ch);
    }
    return seqs;
}

TEST(QueueOverflow, DeletesThroughOldFramesUpToTheNextKeyFrame) {
    Queue q(kSize, 0, 7);
    fill(q, {{1, 200, FRAME_TYPE_KEY}, {2, 100, FRAME_TYPE_DELTA}, {3, 100, FRAME_TYPE_DELTA},
             {4, 150, FRAME_TYPE_KEY}, {5, 100, FRAME_TYPE_DELTA}});
    // 252 + 152 + 152 + 202 + 152. The incoming frame needs 252 and only 90 are free. Deleting
    // frame 1 would make enough room, but deltas 2 and 3 are useless without their key frame, so
    // the deletion runs on to key frame 4.
    ASSERT_EQ(q.h().total_size, 910u);
    tvtest::LogCapture log;
    EXPECT_EQ(add(q, 6, 200, FRAME_TYPE_DELTA, MEDIA_TYPE_VIDEO, 1, 99), 0);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Beyond the buffer size.. framesize:200\ttotalsize:910\tbufsize:1000  Cache Frames:5\n",
                  "Delete the queue history......    Latest frame size: 200\n",
                  "Total:   delete frames[3] [400]Bytes. Add latest frame Success   framesize[200]\n"}));
    EXPECT_EQ(q.h().full_flag, 0u);
    EXPECT_EQ(q.h().video_frames, 3u);
    std::vector<uint32_t> channels;
    EXPECT_EQ(drain(q, &channels), (std::vector<uint32_t>{4, 5, 6}));
    // The frame stored by the recovery carries the queue's channel, not the caller's.
    EXPECT_EQ(channels, (std::vector<uint32_t>{3, 3, 7}));
}

// What a frame that does not fit makes of a full ring: it never throws away a frame that fits
// the ring while older frames remain, and what is left starts a decodable run.
TEST(QueueOverflow, RecoveryKeepsTheNewestFrameThatFitsAndADecodableRun) {
    constexpr uint8_t K = FRAME_TYPE_KEY, D = FRAME_TYPE_DELTA;
    constexpr uint32_t V = MEDIA_TYPE_VIDEO, A = MEDIA_TYPE_AUDIO;
    struct Frame {
        uint32_t seq, len;
        uint8_t type;
        uint32_t media;
    };
    // Deleted video has to be followed by a video key frame, held or incoming; failing that,
    // everything goes and an incoming delta is refused. If only audio was deleted, the deletion
    // stops once there is room: in the audio-only case 956 bytes are held and 152 needed, so
    // dropping frame 1 with its 352 is enough.
    struct Case {
        const char *name;
        std::vector<Frame> held;
        Frame incoming;
        int rc;
        // True when video was deleted and no key frame is left to restart from, even if the
        // incoming audio frame itself was stored.
        bool videoCut;
        std::vector<uint32_t> left;  // sequence numbers in the ring afterwards
    } cases[] = {
        {"key frame into a ring without another key", {{1, 300, K, V}, {2, 300, D, V}, {3, 200, D, V}},
         {4, 100, K, V}, 0, false, {4}},
        {"key frame larger than all deleted", {{1, 100, K, V}, {2, 100, D, V}, {3, 100, D, V}, {4, 100, D, V}},
         {5, 600, K, V}, 0, false, {5}},
        {"delta frame after deleted video", {{1, 300, K, V}, {2, 300, D, V}, {3, 200, D, V}},
         {4, 100, D, V}, TOVANTA_ERR_QUEUE_FULL, true, {}},
        {"audio frame after deleted video", {{1, 300, K, V}, {2, 300, D, V}, {3, 200, D, V}},
         {4, 100, 0, A}, 0, true, {4}},
        {"audio among audio", {{1, 300, 0, A}, {2, 300, 0, A}, {3, 200, 0, A}},
         {4, 100, 0, A}, 0, false, {2, 3, 4}},
        {"audio before the next key frame goes with the cut GOP",
         {{1, 200, K, V}, {2, 100, 0, A}, {3, 100, D, V}, {4, 150, K, V}, {5, 100, D, V}},
         {6, 200, 0, A}, 0, false, {4, 5, 6}},
        {"an audio frame marked key does not end the deletion",
         {{1, 300, K, V}, {2, 100, K, A}, {3, 200, D, V}, {4, 100, K, V}},
         {5, 300, D, V}, 0, false, {4, 5}},
        {"only audio deleted: the video run goes on", {{1, 400, 0, A}, {2, 200, D, V}, {3, 200, D, V}},
         {4, 100, D, V}, 0, false, {2, 3, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Queue q(kSize);
        for (const Frame &f : c.held) ASSERT_EQ(add(q, f.seq, f.len, f.type, f.media), 0);
        tvtest::LogCapture log;
        SS_FRAMEINFO_T fi = frameinfo(c.incoming.seq, c.incoming.len, c.incoming.type);
        std::vector<uint8_t> b = frame_bytes(c.incoming.seq, c.incoming.len);
        // Starts as the opposite of the expected value, so the check also fails if queue_add
        // leaves it unwritten.
        bool cut = !c.videoCut;
        // Called directly because the add helper has no way to hand back the cut flag.
        EXPECT_EQ(tv::queue_add(&q.obj, 3, c.incoming.media, &fi, b.data(), 1, &cut), c.rc);
        EXPECT_EQ(cut, c.videoCut);
        EXPECT_EQ(q.h().full_flag, c.rc == 0 ? 0u : 1u);
        EXPECT_EQ(drain(q), c.left);
    }
}

TEST(QueueOverflow, RefusedDeltaLeavesAnEmptyRingAndTheNextFitResetsTheFullFlag) {
    Queue q(kSize);
    fill(q, {{1, 300, FRAME_TYPE_KEY}, {2, 300, FRAME_TYPE_DELTA}, {3, 200, FRAME_TYPE_DELTA}});
    tvtest::LogCapture log;
    // 956 bytes are held and 152 needed. With no second key frame all three are deleted, and the
    // delta would have nothing to build on, so it is refused too.
    EXPECT_EQ(add(q, 4, 100, FRAME_TYPE_DELTA), TOVANTA_ERR_QUEUE_FULL);
    EXPECT_EQ(log.messages().back(), "Total:   delete frames[3] [800]Bytes. Add latest frame fail   framesize[100]\n");
    EXPECT_EQ(q.h().full_flag, 1u);
    EXPECT_EQ(q.h().total_size, 0u);
    EXPECT_EQ(q.h().video_frames, 0u);
    // Fits without a recovery, and this plain store is what resets the flag.
    EXPECT_EQ(add(q, 5, 100, FRAME_TYPE_KEY), 0);
    EXPECT_EQ(q.h().full_flag, 0u);
    EXPECT_EQ(drain(q), std::vector<uint32_t>{5});
}

TEST(QueueOverflow, WithoutDropTheFullRingStaysAsItWas) {
    Queue q(kSize, 1);
    fill(q, {{1, 400, FRAME_TYPE_KEY}, {2, 400, FRAME_TYPE_DELTA}});
    // Set by hand to show that a store which gives up leaves even this flag as it found it.
    q.h().full_flag = 1;
    SS_HEADER_T before;
    // Copied as raw bytes since the header has atomic members, which cannot be copied by
    // assignment.
    memcpy(static_cast<void *>(&before), &q.h(), sizeof before);
    std::vector<uint8_t> ring(q.ring(), q.ring() + kSize);
    tvtest::LogCapture log;
    // 904 + 152 exceeds 1000. Without permission to drop, the frame is skipped and the result is
    // still 0, so 0 alone does not prove that a frame was stored.
    EXPECT_EQ(add(q, 3, 100, FRAME_TYPE_KEY, MEDIA_TYPE_VIDEO, 0), 0);
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "Beyond the buffer size.. framesize:100\ttotalsize:904\tbufsize:1000  Cache Frames:2\n"});
    EXPECT_EQ(memcmp(&before, &q.h(), sizeof before), 0);
    EXPECT_EQ(std::vector<uint8_t>(q.ring(), q.ring() + kSize), ring);
}

TEST(QueueOverflow, FramesThatCannotFitAnEmptyRingAreRefusedUpFront) {
    {
        Queue q(kSize);
        EXPECT_EQ(add(q, 1, kSize - kHdr, FRAME_TYPE_KEY), 0) << "fills the ring exactly";
        // After an exact fill the write position rests at the ring size instead of wrapping to 0.
        EXPECT_EQ(q.h().write_pos, kSize);
    }
    // Larger frames would make the recovery delete every held frame and still fail.
    for (uint32_t len : {kSize - kHdr + 1, kSize, kSize + 1, 0xFFFFFFF0u /* len + 52 wraps */}) {
        // In 32 bits 0xFFFFFFF0 + 52 wraps to 36, which would seem to fit, so the capacity test
        // must not rely on that sum.
        SCOPED_TRACE(len);
        Queue q(kSize);
        ASSERT_EQ(add(q, 1, 10, FRAME_TYPE_KEY), 0);
        tvtest::LogCapture log;
        SS_FRAMEINFO_T fi = frameinfo(2, len, FRAME_TYPE_KEY);
        uint8_t data[16] = {};  // never read
        // Goes past the add helper, which would allocate a buffer of the full claimed length.
        EXPECT_EQ(SSQ_AddData(&q.obj, 0, MEDIA_TYPE_VIDEO, &fi, data, 1), -1);
        char msg[128];
        // The message prints sizes as signed, so 0xFFFFFFF0 appears as -16.
        snprintf(msg, sizeof msg, "Buffer too low.. Current Frame Size: %d\tBuffer Size: %d\n", static_cast<int>(len),
                 static_cast<int>(kSize));
        EXPECT_EQ(log.messages(), std::vector<std::string>{msg});
        EXPECT_EQ(q.h().total_size, 62u) << "nothing deleted";
    }
}

TEST(QueueOverflow, CapacityTestHoldsForRingsBeyondTwoGigabytes) {
    // Reserved, never touched beyond a page: the ring only has to exist.
    const uint32_t size = 0xF0000000u;
    // The Queue fixture would report a failed init as a test failure; here it only means a skip.
    auto holder = std::make_unique<SS_QUEUE_OBJ_T>();
    SS_QUEUE_OBJ_T &obj = *holder;
    if (SSQ_Init(&obj, 0, 0, "big", size, 0, 1) != 0) GTEST_SKIP() << "no address space for a 3.75 GiB ring";
    obj.pQueHeader->total_size = 0x80000000u;  // pretend half the ring is held
    obj.pQueHeader->read_pos = 0;
    obj.pQueHeader->write_pos = 0x80000000u;
    tvtest::LogCapture log;
    // Smaller than the ring, so it passes the up-front size check, but not the 0x70000000 bytes
    // left. Held plus frame is 0x160000000, which cut to 32 bits is 0x60000000 and would look like
    // a fit.
    SS_FRAMEINFO_T fi = frameinfo(1, 0xE0000000u, FRAME_TYPE_KEY);
    uint8_t data[16] = {};  // never read: the frame does not fit
    EXPECT_EQ(SSQ_AddData(&obj, 0, MEDIA_TYPE_VIDEO, &fi, data, 0), 0);
    EXPECT_TRUE(log.any_contains("Beyond the buffer size.."));
    EXPECT_EQ(obj.pQueHeader->total_size, 0x80000000u);
    EXPECT_EQ(obj.pQueHeader->write_pos, 0x80000000u);
    SSQ_Deinit(&obj);
}

// A clear request that arrives while the writer is deleting: the queue is emptied and the frame
// is reported as not stored, so the caller resumes at a key frame.
struct ClearOnRecovery {
    Queue *q;
    std::vector<std::string> lines;
    static void sink(int, const char *, const char *msg, void *user) {
        auto *self = static_cast<ClearOnRecovery *>(user);
        self->lines.emplace_back(msg);
        // This line is logged in the middle of the recovery, so raising the flag from the sink
        // places the request there without a second thread.
        if (strncmp(msg, "Delete the queue history", 24) == 0) SSQ_SetClearFlag(&self->q->obj, 1);
    }
};

TEST(QueueOverflow, ClearRequestDuringRecoveryEmptiesAndReportsFailure) {
    Queue q(kSize);
    fill(q, {{1, 400, FRAME_TYPE_KEY}, {2, 400, FRAME_TYPE_DELTA}});
    ClearOnRecovery hook{&q, {}};
    tv::log_set_sink(&ClearOnRecovery::sink, &hook);
    // Without the request this key frame would be stored once both old frames were gone.
    int rc = add(q, 3, 100, FRAME_TYPE_KEY);
    // The sink points at the local hook, so it is removed before the hook goes out of scope.
    tv::log_set_sink(nullptr, nullptr);
    EXPECT_EQ(rc, TOVANTA_ERR_QUEUE_FULL);
    EXPECT_EQ(hook.lines.back(), "####SIGNAL   pObj->pQueHeader->clear_flag==0x01  WritePos: 904\n");
    EXPECT_EQ(q.h().clear_flag.load(), 0u);
    EXPECT_EQ(q.h().full_flag, 1u);
    EXPECT_EQ(q.h().total_size, 0u);
    EXPECT_EQ(q.h().write_pos, 0u);
}

TEST(QueueOverflow, WriterRecordsLastTimeAndLargestFrame) {
    Queue q(kSize);
    fill(q, {{1, 300, FRAME_TYPE_KEY}, {2, 100, FRAME_TYPE_DELTA}});
    // The largest frame is counted without its header, and the times come from enqueueTime, 1000 +
    // seq.
    EXPECT_EQ(q.h().max_frame_size.load(), 300u);
    EXPECT_EQ(q.h().last_time.load(), 1002u);
    EXPECT_EQ(q.h().first_time.load(), 1001u);
}

}  // namespace
