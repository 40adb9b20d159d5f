// Frame ingest: the H.265 key-frame scan, truncation, the key-frame wait and the queue
// hand-over, on a session built by hand (no push thread).
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "session/ingest.h"
#include "session/session_internal.h"
#include "support/log_capture.h"
#include "tovanta/session.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFakeNow = 1234567;
uint32_t fake_now() { return kFakeNow; }

// A session as start leaves it: locks ready, a queue of mode 1, no push thread.
struct Session {
    tv::Session *s;
    explicit Session(uint32_t videoCodec, uint32_t queueBytes = 1u << 20, bool withQueue = true) {
        s = static_cast<tv::Session *>(calloc(1, sizeof(tv::Session)));
        pthread_mutex_init(&s->sockLock, nullptr);
        pthread_mutex_init(&s->paramLock, nullptr);
        s->wakeFd.store(-1);
        s->ingestOpen.store(1);
        s->rtsp.videoCodec = videoCodec;
        if (withQueue) {
            s->queue = static_cast<SS_QUEUE_OBJ_T *>(calloc(1, sizeof(SS_QUEUE_OBJ_T)));
            EXPECT_EQ(0, SSQ_Init(s->queue, 0, 0, "ch1", queueBytes, 0, 1));
        }
    }
    ~Session() {
        if (s->queue) {
            SSQ_Deinit(s->queue);
            free(s->queue);
        }
        int fd = s->wakeFd.load();
        if (fd >= 0) close(fd);
        pthread_mutex_destroy(&s->paramLock);
        pthread_mutex_destroy(&s->sockLock);
        free(s);
    }
    int push(uint32_t mediaType, uint32_t frameType, Bytes &data, uint32_t sec = 0, uint32_t usec = 0) {
        MEDIA_FRAME_T f{};
        f.mediaType = mediaType;
        f.frameType = frameType;
        f.u32AVFrameLen = static_cast<uint32_t>(data.size());
        f.data = data.data();
        f.timestampSec = sec;
        f.timestampUsec = usec;
        return Tovanta_PushFrame(s, &f);
    }
    // The oldest queued frame, or false when the queue is empty.
    bool pop(uint32_t *mediaType, SS_FRAMEINFO_T *fi, Bytes *out) {
        out->assign(ZARN_MAX_FRAME_LEN, 0);
        *mediaType = 0;
        memset(fi, 0, sizeof *fi);
        int rc = SSQ_GetData(s->queue, nullptr, mediaType, fi, out->data(), nullptr, 1);
        if (rc != 0 && rc != 1000) return false;
        out->resize(fi->length);
        return true;
    }
};

// One NAL unit behind a start code: the two-byte H.265 header, then payload bytes that
// hold no start code.
Bytes nal(int type, size_t payload, int startCode = 4, uint8_t fill = 0xAB) {
    Bytes b(startCode == 4 ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1});
    b.push_back(static_cast<uint8_t>(type << 1));
    b.push_back(0x01);
    b.insert(b.end(), payload, fill);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

constexpr int kVps = 32, kSps = 33, kPps = 34, kIdr = 19, kCra = 21, kSei = 39, kTrail = 1;
const uint8_t kOld = 0xEE;  // the bytes of a set taken before the frame
constexpr int32_t kOldLen = 3;

struct Expect {
    int32_t len;   // kOldLen: the earlier set is kept
    Bytes bytes;   // expected set bytes when captured
};

struct LayoutCase {
    const char *name;
    uint32_t codec;
    uint32_t frameType;
    Bytes frame;
    size_t skip;  // offset of the first queued byte
    Expect vps, sps, pps;
};

Bytes tail(const Bytes &b, size_t from) { return Bytes(b.begin() + static_cast<long>(from), b.end()); }
Bytes body(const Bytes &n) { return tail(n, n[2] == 1 ? 3 : 4); }  // a NAL unit without its start code

std::vector<LayoutCase> layout_cases() {
    std::vector<LayoutCase> v;
    const Bytes vps = nal(kVps, 20), sps = nal(kSps, 40), pps = nal(kPps, 6), idr = nal(kIdr, 100);
    const Expect none{kOldLen, {}};
    const Expect evps{22, body(vps)}, esps{42, body(sps)}, epps{8, body(pps)};
    const size_t setsLen = vps.size() + sps.size() + pps.size();

    v.push_back({"vps_sps_pps_idr", VIDEO_CODEC_H265, FRAME_TYPE_KEY, cat({vps, sps, pps, idr}), setsLen,
                 evps, esps, epps});
    {
        Bytes v3 = nal(kVps, 20, 3), s3 = nal(kSps, 40, 3), p3 = nal(kPps, 6, 3), i3 = nal(kIdr, 50, 3);
        v.push_back({"three_byte_start_codes", VIDEO_CODEC_H265, FRAME_TYPE_KEY, cat({v3, s3, p3, i3}),
                     v3.size() + s3.size() + p3.size(), evps, esps, epps});
    }
    v.push_back({"cra_queued_whole", VIDEO_CODEC_H265, FRAME_TYPE_KEY, cat({vps, sps, pps, nal(kCra, 80)}), 0,
                 evps, esps, epps});
    v.push_back({"sets_then_prefix_sei", VIDEO_CODEC_H265, FRAME_TYPE_KEY,
                 cat({vps, sps, pps, nal(kSei, 5), idr}), setsLen, evps, esps, epps});
    v.push_back({"prefix_sei_first", VIDEO_CODEC_H265, FRAME_TYPE_KEY, cat({nal(kSei, 5), vps, sps, pps, idr}),
                 0, none, none, none});
    v.push_back({"exactly_four_bytes", VIDEO_CODEC_H265, FRAME_TYPE_KEY, Bytes{0, 0, 1, kVps << 1}, 0, none,
                 none, none});
    v.push_back({"delta_with_sets", VIDEO_CODEC_H265, FRAME_TYPE_DELTA, cat({vps, sps, pps, nal(kTrail, 30)}),
                 0, none, none, none});
    v.push_back({"h264_key", VIDEO_CODEC_H264, FRAME_TYPE_KEY, cat({vps, sps, pps, idr}), 0, none, none, none});
    {
        // A later SPS replaces an earlier one of the same frame.
        Bytes sps2 = nal(kSps, 10, 4, 0x5A);
        v.push_back({"second_sps_wins", VIDEO_CODEC_H265, FRAME_TYPE_KEY, cat({vps, sps, sps2, pps, idr}),
                     setsLen + sps2.size(), evps, Expect{12, body(sps2)}, epps});
    }
    {
        // Longer than the context's arrays: refused, the earlier set stays.
        Bytes big = nal(kSps, 300);
        v.push_back({"oversized_sps_refused", VIDEO_CODEC_H265, FRAME_TYPE_KEY, cat({vps, big, pps, idr}),
                     vps.size() + big.size() + pps.size(), evps, none, epps});
        Bytes edge = nal(kSps, 253);  // 255 bytes with its header: the longest taken
        v.push_back({"sps_of_255_taken", VIDEO_CODEC_H265, FRAME_TYPE_KEY, cat({edge, idr}), edge.size(), none,
                     Expect{255, body(edge)}, none});
    }
    // Frames cut short: a set that runs to the end, and a start code plus header as the last bytes.
    v.push_back({"set_runs_to_end", VIDEO_CODEC_H265, FRAME_TYPE_KEY, cat({vps, nal(kSps, 40)}), 0, evps, esps,
                 none});
    v.push_back({"start_code_last", VIDEO_CODEC_H265, FRAME_TYPE_KEY, cat({nal(kPps, 6), Bytes{0, 0, 0, 1, kVps << 1}}),
                 0, Expect{1, Bytes{kVps << 1}}, none, epps});
    v.push_back({"idr_header_last", VIDEO_CODEC_H265, FRAME_TYPE_KEY, cat({vps, Bytes{0, 0, 0, 1, kIdr << 1}}),
                 vps.size(), evps, none, none});
    return v;
}

void expect_set(const char *what, const Expect &e, const uint8_t *arr, int32_t len) {
    SCOPED_TRACE(what);
    ASSERT_EQ(e.len, len);
    if (e.len == kOldLen && e.bytes.empty()) {
        for (int i = 0; i < kOldLen; ++i) EXPECT_EQ(kOld, arr[i]);
    } else {
        EXPECT_EQ(0, memcmp(e.bytes.data(), arr, e.bytes.size()));
    }
}

TEST(IngestH265, KeyFrameLayouts) {
    tv::clock_set(fake_now);
    for (LayoutCase &c : layout_cases()) {
        SCOPED_TRACE(c.name);
        Session t(c.codec);
        RTSP_CTX_T &r = t.s->rtsp;
        memset(r.vps, kOld, kOldLen);
        memset(r.sps, kOld, kOldLen);
        memset(r.pps, kOld, kOldLen);
        r.vpsLen = r.spsLen = r.ppsLen = kOldLen;

        // An exactly sized heap copy, so a read past the frame trips ASan.
        Bytes frame = c.frame;
        tvtest::LogCapture log;
        ASSERT_EQ(0, t.push(MEDIA_TYPE_VIDEO, c.frameType, frame, 77, 999));
        expect_set("vps", c.vps, r.vps, r.vpsLen);
        expect_set("sps", c.sps, r.sps, r.spsLen);
        expect_set("pps", c.pps, r.pps, r.ppsLen);
        EXPECT_EQ(std::string(c.name) == "oversized_sps_refused", log.any_contains("SPS of 302 bytes"));

        uint32_t mt;
        SS_FRAMEINFO_T fi;
        Bytes q;
        ASSERT_TRUE(t.pop(&mt, &fi, &q));
        EXPECT_EQ(uint32_t{MEDIA_TYPE_VIDEO}, mt);
        EXPECT_EQ(c.frameType, fi.frameType);
        EXPECT_EQ(kFakeNow, fi.enqueueTime);
        EXPECT_EQ(77u, fi.timestampSec);
        EXPECT_EQ(999u, fi.timestampUsec);
        EXPECT_EQ(tail(c.frame, c.skip), q);
    }
    tv::clock_set(nullptr);
}

TEST(IngestH265, ScanNeverReadsPastTheFrame) {
    // Every prefix of a frame, each in its own exact heap block.
    const Bytes full = cat({nal(kVps, 3), nal(kSps, 2, 3), nal(kPps, 1), nal(kIdr, 2)});
    for (size_t n = 0; n <= full.size(); ++n) {
        auto *p = static_cast<uint8_t *>(malloc(n ? n : 1));
        memcpy(p, full.data(), n);
        tv::H265KeyScan r;
        tv::scan_h265_key_frame(p, static_cast<uint32_t>(n), &r);
        EXPECT_LT(r.skip, n ? n : 1);
        for (const tv::NalSpan *sp : {&r.vps, &r.sps, &r.pps})
            if (sp->found) {
                EXPECT_LE(sp->start + sp->len, n);
            }
        free(p);
    }
}

TEST(IngestOverlong, RefusedWithOneLogLineAndTheRecordUntouched) {
    struct Case {
        const char *name;
        uint32_t codec;
        uint32_t frameType;
        uint32_t len;
    } cases[] = {
        {"h264_delta_one_byte_over", VIDEO_CODEC_H264, FRAME_TYPE_DELTA, ZARN_MAX_FRAME_LEN + 1},
        {"h264_key_16_MB", VIDEO_CODEC_H264, FRAME_TYPE_KEY, 16u << 20},
        {"h265_key_with_sets", VIDEO_CODEC_H265, FRAME_TYPE_KEY, ZARN_MAX_FRAME_LEN + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session t(c.codec, 2u << 20);
        Bytes frame;
        if (c.codec == VIDEO_CODEC_H265) frame = cat({nal(kVps, 10), nal(kSps, 10), nal(kPps, 10), nal(kIdr, 0)});
        else frame = {0, 0, 0, 1, 0x65};
        // Payload without zero bytes, so no start code appears past the first header.
        for (size_t i = frame.size(); i < c.len; ++i) frame.push_back(static_cast<uint8_t>(1 + i % 251));

        MEDIA_FRAME_T f{};
        f.mediaType = MEDIA_TYPE_VIDEO;
        f.frameType = c.frameType;
        f.u32AVFrameLen = c.len;
        f.data = frame.data();
        const MEDIA_FRAME_T before = f;
        tvtest::LogCapture log;
        testing::internal::CaptureStdout();
        int rc = ZarnStreamPusher_PushFrame(t.s, &f);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(-1, rc);
        EXPECT_EQ("", out);
        EXPECT_EQ(0, memcmp(&before, &f, sizeof f)) << "the caller's record is not written";
        EXPECT_EQ(log.messages(), std::vector<std::string>{"Tovanta_PushFrame: frame of " + std::to_string(c.len) +
                                                           " bytes refused, the largest is 1048576\n"});
        EXPECT_EQ(0, t.s->rtsp.spsLen) << "nothing is taken from a refused frame";

        uint32_t mt;
        SS_FRAMEINFO_T fi;
        Bytes q;
        EXPECT_FALSE(t.pop(&mt, &fi, &q));
        // The video after the refused frame starts again at a key frame.
        Bytes delta{0, 0, 0, 1, 0x41, 1};
        EXPECT_EQ(-2, t.push(MEDIA_TYPE_VIDEO, FRAME_TYPE_DELTA, delta));
    }
}

// Reads and clears the wake-up counter; 0 when nothing was written.
uint64_t take_wakes(int fd) {
    uint64_t n = 0;
    if (read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 0;
    return n;
}

TEST(IngestKeyFrameWait, AfterOverflowVideoWaitsForAKeyFrameAndAudioGoesOn) {
    // Three 1000-byte delta frames fill a 4096-byte ring; the fourth would follow deleted
    // video with nothing to build on, and the writer answers -1000.
    Session t(VIDEO_CODEC_H264, 4096);
    int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(efd, 0);
    t.s->wakeFd.store(efd);
    tvtest::LogCapture log;  // the writer's overflow lines

    // The push loop waits: the first frame queued wakes it, once.
    auto waiting = [&] { t.s->loopState.store(tv::kLoopWaiting); };
    Bytes delta(1000, 0x41), audio(200, 0x42), key(800, 0x43);
    waiting();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, t.push(MEDIA_TYPE_VIDEO, FRAME_TYPE_DELTA, delta));
    EXPECT_EQ(1u, take_wakes(efd));
    EXPECT_EQ(uint32_t{tv::kLoopWoken}, t.s->loopState.load());
    waiting();
    ASSERT_EQ(-1000, t.push(MEDIA_TYPE_VIDEO, FRAME_TYPE_DELTA, delta));
    EXPECT_EQ(1u, t.s->waitKeyFrame);

    EXPECT_EQ(-2, t.push(MEDIA_TYPE_VIDEO, FRAME_TYPE_DELTA, delta));
    EXPECT_EQ(0u, take_wakes(efd));
    EXPECT_EQ(0, t.push(MEDIA_TYPE_AUDIO, 0, audio));
    EXPECT_EQ(1u, t.s->waitKeyFrame) << "audio does not end the wait";
    EXPECT_EQ(1u, take_wakes(efd));
    waiting();

    EXPECT_EQ(0, t.push(MEDIA_TYPE_VIDEO, FRAME_TYPE_KEY, key));
    EXPECT_EQ(0u, t.s->waitKeyFrame);
    EXPECT_EQ(1u, take_wakes(efd));
    // A running loop is not woken: it looks at the queue again before it waits.
    t.s->loopState.store(tv::kLoopRunning);
    EXPECT_EQ(0, t.push(MEDIA_TYPE_AUDIO, 0, audio));
    EXPECT_EQ(0, t.push(MEDIA_TYPE_VIDEO, FRAME_TYPE_DELTA, delta));
    EXPECT_EQ(0u, take_wakes(efd));
    EXPECT_EQ(uint32_t{tv::kLoopWoken}, t.s->loopState.load());

    uint32_t mt;
    SS_FRAMEINFO_T fi;
    Bytes q;
    const std::pair<uint32_t, size_t> want[] = {
        {MEDIA_TYPE_AUDIO, 200}, {MEDIA_TYPE_VIDEO, 800}, {MEDIA_TYPE_AUDIO, 200}, {MEDIA_TYPE_VIDEO, 1000}};
    for (const auto &w : want) {
        ASSERT_TRUE(t.pop(&mt, &fi, &q));
        EXPECT_EQ(w.first, mt);
        EXPECT_EQ(w.second, q.size());
    }
    EXPECT_FALSE(t.pop(&mt, &fi, &q));
}

TEST(IngestArguments, RefusedWithoutHandleFrameOrQueue) {
    Bytes b(16, 0x55);
    MEDIA_FRAME_T f{};
    f.mediaType = MEDIA_TYPE_VIDEO;
    f.frameType = FRAME_TYPE_KEY;
    f.u32AVFrameLen = static_cast<uint32_t>(b.size());
    f.data = b.data();
    EXPECT_EQ(-1, ZarnStreamPusher_PushFrame(nullptr, &f));
    EXPECT_EQ(-1, Tovanta_PushFrame(nullptr, &f));

    Session t(VIDEO_CODEC_H264, 0, false);  // created, never started: no queue
    EXPECT_EQ(-1, Tovanta_PushFrame(t.s, nullptr));
    EXPECT_EQ(-1, Tovanta_PushFrame(t.s, &f));
    EXPECT_EQ(0u, t.s->waitKeyFrame);

    Session q(VIDEO_CODEC_H264);
    f.data = nullptr;
    EXPECT_EQ(-1, Tovanta_PushFrame(q.s, &f));
    f.data = b.data();
    f.u32AVFrameLen = 0;
    EXPECT_EQ(-1, Tovanta_PushFrame(q.s, &f));
}

TEST(IngestArguments, RefusedAfterStop) {
    // The real lifecycle: a session started against a port nobody listens on, then stopped.
    tvtest::LogCapture log;
    TOVANTA_HANDLE h = Tovanta_Create();
    ASSERT_NE(nullptr, h);
    MEDIA_DESC_T desc{};
    desc.videoCodec = VIDEO_CODEC_H264;
    ASSERT_EQ(0, Tovanta_StartStream(h, "127.0.0.1", 9, "live", TRANSPORT_TCP, "", "", &desc, 1024, 0));
    Bytes b(64, 0x55);
    MEDIA_FRAME_T f{};
    f.mediaType = MEDIA_TYPE_VIDEO;
    f.frameType = FRAME_TYPE_KEY;
    f.u32AVFrameLen = static_cast<uint32_t>(b.size());
    f.data = b.data();
    EXPECT_EQ(0, Tovanta_PushFrame(h, &f));
    ASSERT_EQ(0, Tovanta_StopStream(h));
    EXPECT_EQ(-1, Tovanta_PushFrame(h, &f));
    EXPECT_EQ(0, Tovanta_Release(h));
}

// Sets captured on a pushing thread reach a reader that holds the parameter lock complete:
// two layouts alternate, and the reader must never see a mix of them.
TEST(IngestConcurrency, ParameterSetsArriveWhole) {
    Session t(VIDEO_CODEC_H265, 1u << 20);
    struct Layout {
        Bytes frame;
        int32_t vpsLen, spsLen, ppsLen;
        uint8_t fill;
    };
    auto make = [](size_t v, size_t s, size_t p, uint8_t fill) {
        return Layout{cat({nal(kVps, v, 4, fill), nal(kSps, s, 4, fill), nal(kPps, p, 4, fill), nal(kIdr, 64)}),
                      static_cast<int32_t>(v + 2), static_cast<int32_t>(s + 2), static_cast<int32_t>(p + 2), fill};
    };
    const Layout layouts[2] = {make(20, 40, 8, 0x11), make(30, 70, 12, 0x22)};

    std::atomic<bool> done{false};
    std::atomic<int> mixed{0}, seen{0};
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // At least one look after the pusher is done: it may finish before this thread runs.
        while ((!done.load() || seen.load() == 0) && std::chrono::steady_clock::now() < deadline) {
            pthread_mutex_lock(&t.s->paramLock);
            const RTSP_CTX_T &r = t.s->rtsp;
            if (r.spsLen > 0) {
                const Layout &l = r.spsLen == layouts[0].spsLen ? layouts[0] : layouts[1];
                bool ok = r.vpsLen == l.vpsLen && r.ppsLen == l.ppsLen && r.spsLen == l.spsLen &&
                          r.vps[2] == l.fill && r.vps[r.vpsLen - 1] == l.fill && r.sps[r.spsLen - 1] == l.fill &&
                          r.pps[r.ppsLen - 1] == l.fill;
                if (!ok) mixed.fetch_add(1);
                seen.fetch_add(1);
            }
            pthread_mutex_unlock(&t.s->paramLock);
        }
    });
    std::thread pusher([&] {
        for (int i = 0; i < 3000; ++i) {
            Bytes f = layouts[i & 1].frame;
            MEDIA_FRAME_T mf{};
            mf.mediaType = MEDIA_TYPE_VIDEO;
            mf.frameType = FRAME_TYPE_KEY;
            mf.u32AVFrameLen = static_cast<uint32_t>(f.size());
            mf.data = f.data();
            if (Tovanta_PushFrame(t.s, &mf) != 0) break;
        }
        done.store(true);
    });
    pusher.join();
    reader.join();
    EXPECT_EQ(0, mixed.load());
    EXPECT_GT(seen.load(), 0);
}

}  // namespace

// An audio frame the packetizer could not send is refused at push, with a log line naming the
// limit, instead of being queued and dropped unseen: Opus longer than one packet (an Opus packet
// is never split), an AAC access unit beyond the 13-bit AU size. G.711 and G.726 frames of any
// length are cut between samples and go in.
TEST(IngestAudioSize, FramesNoPacketsCanCarryAreRefused) {
    struct Case {
        const char *name;
        uint32_t codec;
        uint32_t bitsPerSample;
        uint32_t rawAu;
        bool adts;
        uint32_t len;
        int max;  // 0: accepted
    } cases[] = {
        {"opus at one packet", AUDIO_CODEC_OPUS, 0, 0, false, 1484, 0},
        {"opus above one packet", AUDIO_CODEC_OPUS, 0, 0, false, 1485, 1484},
        {"g711a above one packet", AUDIO_CODEC_G711A, 16, 0, false, 1485, 0},
        {"g711u largest frame", AUDIO_CODEC_G711U, 16, 0, false, ZARN_MAX_FRAME_LEN, 0},
        {"g726-32 of 5000", AUDIO_CODEC_G726, 32, 0, false, 5000, 0},
        {"g726 of no known rate", AUDIO_CODEC_G726, 20, 0, false, 1485, 1484},
        {"aac largest AU", AUDIO_CODEC_AAC, 16, 0, false, 8184, 0},
        {"aac AU with made-up ADTS too long", AUDIO_CODEC_AAC, 16, 0, false, 8185, 8184},
        {"aac with ADTS largest AU", AUDIO_CODEC_AAC, 16, 0, true, 8191, 0},
        {"aac with ADTS too long", AUDIO_CODEC_AAC, 16, 0, true, 8192, 8191},
        {"aac raw largest AU", AUDIO_CODEC_AAC, 16, 1, false, 8191, 0},
        {"aac raw too long", AUDIO_CODEC_AAC, 16, 1, false, 8192, 8191},
        {"no audio stream: the pump's business", 0, 0, 0, false, 1485, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session t(VIDEO_CODEC_H264, 2u << 20);
        t.s->rtsp.audioCodec = c.codec;
        t.s->rtsp.bitsPerSample = c.bitsPerSample;
        t.s->rtspExtra.aacRawAu = c.rawAu;
        Bytes a(c.len, 0x21);
        if (c.adts) a[0] = 0xFF, a[1] = 0xF1;
        tvtest::LogCapture log;
        uint32_t mt;
        SS_FRAMEINFO_T fi;
        Bytes q;
        if (c.max == 0) {
            EXPECT_EQ(0, t.push(MEDIA_TYPE_AUDIO, 0, a));
            ASSERT_TRUE(t.pop(&mt, &fi, &q));
            EXPECT_EQ(c.len, q.size());
            continue;
        }
        EXPECT_EQ(-1, t.push(MEDIA_TYPE_AUDIO, 0, a));
        EXPECT_EQ(log.messages(), std::vector<std::string>{"Tovanta_PushFrame: audio frame of " + std::to_string(c.len) +
                                                           " bytes refused, the largest the codec allows is " +
                                                           std::to_string(c.max) + "\n"});
        EXPECT_FALSE(t.pop(&mt, &fi, &q));
        EXPECT_EQ(0u, t.s->waitKeyFrame) << "audio frames stand alone";
    }
}
