// The push thread takes no frame from the ring that is longer than its frame buffer, even one
// stored straight through the session's public queue pointer past ingest's limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/session_internal.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

TEST(PumpBound, FrameLongerThanTheFrameBufferIsDroppedAndTheNextOneSent) {
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264), TRANSPORT_TCP, 2048), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));

    // 1.5 MiB fits the 2 MiB ring; being more than an eighth of it, it is not lent but copied.
    const uint8_t idr[] = {0, 0, 0, 1, 0x65};
    std::vector<uint8_t> big(1536 * 1024, 0x5A);
    std::copy(idr, idr + sizeof idr, big.begin());
    SS_FRAMEINFO_T fi;
    memset(&fi, 0, sizeof fi);
    fi.frameType = FRAME_TYPE_KEY;
    fi.length = static_cast<uint32_t>(big.size());
    fi.timestampSec = 1;
    ASSERT_EQ(SSQ_AddData(p.s()->queue, 0, MEDIA_TYPE_VIDEO, &fi, big.data(), 1), 0);

    uint8_t small[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x40};
    MEDIA_FRAME_T f;
    memset(&f, 0, sizeof f);
    f.mediaType = MEDIA_TYPE_VIDEO;
    f.frameType = FRAME_TYPE_KEY;
    f.data = small;
    f.u32AVFrameLen = sizeof small;
    f.timestampSec = 2;
    ASSERT_EQ(ZarnStreamPusher_PushFrame(p.h, &f), 0);

    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 5000));
    EXPECT_TRUE(logs.contains("Queue frame of 1572864 bytes is longer than the reader's buffer of 1048576 bytes, "
                              "dropped\n"));
    std::vector<Event> sent;
    for (const Event &e : p.ev.events())
        if (e.code == PUSH_EVENT_FRAME_SENT) sent.push_back(e);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame.u32AVFrameLen, sizeof small);
    EXPECT_TRUE(wait_for([&] { return server.rtp_count() >= 1; }, 3000));
    EXPECT_EQ(p.s()->queue->pQueHeader->total_size, 0u);
}

}  // namespace
