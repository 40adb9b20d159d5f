// The library itself against FFmpeg in listen mode: a whole clip pushed at once, then the
// drained stop. Every frame reaches the recording, PUSH_EVENT_RECORDING comes once, and FFmpeg
// ends by itself because the session closed properly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "media_reader.h"
#include "tovanta/tovanta.h"

using namespace interop;

namespace {

// The counters are atomic so that the callback may run on another thread than the test body that
// reads them.
struct Seen {
    std::atomic<int> recordings{0}, sent{0};
    std::atomic<uint32_t> transport{0}, connections{0};
};

// user is the Seen given at registration. The payload is read as a recording only under that event
// code, and its fields are copied out during the call. The recordings count goes up last, so
// whoever sees it raised also sees the transport and connections that belong to it.
int on_event(int, int code, void *payload, void *user) {
    auto *seen = static_cast<Seen *>(user);
    if (code == PUSH_EVENT_FRAME_SENT) seen->sent.fetch_add(1);
    if (code == PUSH_EVENT_RECORDING && payload != nullptr) {
        const auto *r = static_cast<const TOVANTA_RECORDING_T *>(payload);
        seen->transport.store(r->transport);
        seen->connections.store(r->connections);
        seen->recordings.fetch_add(1);
    }
    return 0;
}

}  // namespace

TEST(InteropFfmpeg, DrainedStopDeliversTheWholeQueueAndRecordingComesOnce) {
    if (!have_program("ffmpeg") || !have_program("ffprobe") || !have_program("ss"))
        GTEST_SKIP() << "ffmpeg, ffprobe and ss (iproute2) are needed";
    const std::string dir = work_dir("drained_stop");
    FILE *in = fopen((std::string(TOVANTA_TEST_DATA) + "/clip.h264").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    tvpush::AnnexBReader reader(tvpush::VideoCodec::H264, in);
    std::vector<tvpush::AccessUnit> units;
    tvpush::AccessUnit au;
    while (reader.next(au) == 1) units.push_back(au);
    fclose(in);
    ASSERT_EQ(units.size(), 250u) << reader.error();

    MEDIA_DESC_T desc;
    memset(&desc, 0, sizeof desc);
    desc.videoCodec = VIDEO_CODEC_H264;
    desc.videoFps = 25;
    // The sets are taken once the loop has read the clip, because the reader gathers them from the
    // stream itself.
    const tvpush::ParamSets &ps = reader.params();
    // The sizes are checked before the copies below, since desc holds the sets in fixed arrays
    // that a larger set would overrun.
    ASSERT_TRUE(!ps.sps.empty() && ps.sps.size() <= sizeof desc.sps && !ps.pps.empty() && ps.pps.size() <= sizeof desc.pps);
    memcpy(desc.sps, ps.sps.data(), ps.sps.size());
    desc.spsLen = static_cast<uint32_t>(ps.sps.size());
    memcpy(desc.pps, ps.pps.data(), ps.pps.size());
    desc.ppsLen = static_cast<uint32_t>(ps.pps.size());

    ReceiverOptions ro;
    ro.port = free_tcp_port();
    ro.record = dir + "/received.nut";
    ro.log = dir + "/ffmpeg.log";
    Receiver rx;
    // The receiver has to be listening before the session starts, or the first attempt could fail
    // and the single connection expected below would not hold.
    ASSERT_TRUE(rx.start(ro)) << read_file(ro.log);

    // Declared outside the push loop and alive until after Tovanta_Release, because the library is
    // handed its address.
    Seen seen;
    TOVANTA_HANDLE h = Tovanta_Create();
    ASSERT_NE(h, nullptr);
    Tovanta_SetEventCallback(h, &on_event, 0, &seen);
    ASSERT_EQ(Tovanta_StartUrl(h, rx.url().c_str(), TRANSPORT_TCP, &desc, 2048), 0);
    // All of it at once, faster than real time: the queue holds what the connection has not sent.
    for (size_t i = 0; i < units.size(); ++i) {
        MEDIA_FRAME_T f{};
        f.mediaType = MEDIA_TYPE_VIDEO;
        f.frameType = units[i].key ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA;
        f.data = units[i].data.data();
        f.u32AVFrameLen = static_cast<uint32_t>(units[i].data.size());
        // Frames are 40 ms apart at 25 fps, starting at 1 s so that the first is not stamped 0/0.
        // Frame 30 gets 1000 + 1200 = 2200 ms, which splits into 2 s and 200000 µs.
        const uint32_t ms = 1000 + static_cast<uint32_t>(i) * 40;
        f.timestampSec = ms / 1000;
        f.timestampUsec = (ms % 1000) * 1000;
        ASSERT_EQ(Tovanta_PushFrame(h, &f), 0) << "frame " << i;
    }
    // The counters are compared right after this call without any wait, so the test also requires
    // that the events have been delivered by the time it returns 0. The limit is 30000 ms.
    EXPECT_EQ(Tovanta_StopStreamDrained(h, 30000), 0);
    EXPECT_EQ(seen.sent.load(), 250);
    EXPECT_EQ(seen.recordings.load(), 1);
    EXPECT_EQ(seen.transport.load(), static_cast<uint32_t>(TRANSPORT_TCP));
    EXPECT_EQ(seen.connections.load(), 1u);
    Tovanta_Release(h);

    // Must come before the probe: the recording is complete only when FFmpeg has finished writing
    // it.
    EXPECT_TRUE(rx.finish(10)) << "FFmpeg did not end when the publisher left\n" << read_file(ro.log);
    Recording rec = probe(ro.record);
    ASSERT_TRUE(rec.ok) << rec.text << read_file(ro.log);
    const StreamInfo *v = rec.find("video");
    ASSERT_NE(v, nullptr) << rec.text;
    EXPECT_EQ(v->codec, "h264");
    // Counts on the receiving side what the 250 sent events claimed on the sending side; the full
    // decode below then shows that the packets arrived undamaged.
    EXPECT_EQ(v->packets, 250) << tail(read_file(ro.log), 20);
    EXPECT_TRUE(decode_errors(ro.record).empty());
}
