// A full queue while the server keeps the handshake waiting, over ring sizes, GOP shapes and
// the moment the server goes on: what reaches the server is a key frame followed by its run,
// a key frame that fits the ring is never refused, and audio never waits for video.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/log.h"
#include "session_fixture.h"
#include "support/rtsp_server.h"

using namespace sessiontest;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

// One frame to push. len is the size of the whole buffer, start code included, and key is false
// for audio.
struct Frame {
    bool audio;
    bool key;
    uint32_t len;
};

// GOPs of a key frame and deltas, optionally each video frame followed by an audio frame.
std::vector<Frame> gops(int count, uint32_t keyLen, int deltas, uint32_t deltaLen, bool audio) {
    std::vector<Frame> out;
    for (int g = 0; g < count; ++g) {
        // The bound is inclusive, so a GOP has deltas + 1 video frames. Three GOPs with 24 deltas
        // give 75 frames with keys at 0, 25 and 50; with audio and 29 deltas there are 180, with
        // keys at 0, 60 and 120.
        for (int i = 0; i <= deltas; ++i) {
            out.push_back({false, i == 0, i == 0 ? keyLen : deltaLen});
            if (audio) out.push_back({true, false, 160});
        }
    }
    return out;
}

// Eleven video frames with keys at 0, 5 and 10. The first GOP totals 500000 bytes and the key at 5
// has 600000, so that key alone is larger than a 512 KB ring (524288 bytes) but fits one of 1024
// KB.
std::vector<Frame> issue_small() {
    std::vector<Frame> out{{false, true, 100000}};
    for (int i = 0; i < 4; ++i) out.push_back({false, false, 100000});
    out.push_back({false, true, 600000});
    for (int i = 0; i < 4; ++i) out.push_back({false, false, 100000});
    out.push_back({false, true, 100000});
    return out;
}

// Frame i carries capture time 1000 + i seconds, so its RTP timestamp names it.
constexpr uint32_t kBaseSec = 1000;
// Used both to describe the stream and to turn audio timestamps back into seconds, so the two stay
// in step.
constexpr uint32_t kAudioRate = 8000;
// No other frame in the shapes may have this length, or the wait for the closing frame would end
// early.
constexpr uint32_t kLastLen = 777;  // the closing key frame, told apart by its length

// Builds frame f in buf and pushes it, returning the library's code. buf is the caller's, so one
// allocation serves a whole run.
int push(TOVANTA_HANDLE h, const Frame &f, uint32_t index, std::vector<uint8_t> &buf) {
    buf.assign(f.len, 0x11);
    if (!f.audio) {
        // An Annex B start code and a NAL header: 0x65 is an IDR slice, 0x41 a non-IDR one. The
        // 0x11 filler can't form another start code, so each buffer is a single NAL unit. Video
        // frames need at least 5 bytes.
        buf[0] = buf[1] = buf[2] = 0;
        buf[3] = 1;
        buf[4] = f.key ? 0x65 : 0x41;
    }
    MEDIA_FRAME_T m{f.audio ? uint32_t{MEDIA_TYPE_AUDIO} : uint32_t{MEDIA_TYPE_VIDEO}, f.len,
                    f.key ? uint32_t{FRAME_TYPE_KEY} : uint32_t{FRAME_TYPE_DELTA}, 0, buf.data(), kBaseSec + index, 0};
    return ZarnStreamPusher_PushFrame(h, &m);
}

void quiet(int, const char *, const char *, void *) {}

TEST(SessionOverflow, DeliveredVideoIsAKeyFrameAndItsRunAndAudioNeverWaits) {
    struct Shape {
        const char *name;
        std::vector<Frame> frames;
    } shapes[] = {
        {"400 KB key + 24 x 20 KB", gops(3, 400000, 24, 20000, false)},
        {"k:100000 4 x d:100000 k:600000 ...", issue_small()},
        {"60 KB key + 29 x 8 KB with audio", gops(3, 60000, 29, 8000, true)},
    };
    // Three shapes, three ring sizes and three moments make 27 runs, each with a fresh server and
    // session.
    const int rings[] = {512, 1024, 2048};
    enum Resume { kAtOnce, kHalfway, kAtTheEnd };
    const Resume moments[] = {kAtOnce, kHalfway, kAtTheEnd};

    tv::log_set_sink(&quiet, nullptr);
    for (const Shape &shape : shapes) {
        for (int ringKB : rings) {
            for (Resume moment : moments) {
                SCOPED_TRACE(std::string(shape.name) + ", ring " + std::to_string(ringKB) + " KB, resume " +
                             std::to_string(moment));
                RtspServer server;
                // Set before the start, so that the server already leaves the handshake unread
                // when the session connects.
                server.pause_reading(moment != kAtOnce);
                Pusher p;
                ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, kAudioRate),
                                TRANSPORT_TCP, ringKB),
                          0);
                // The connection is up although the server may be reading nothing, so the pushes
                // below can meet a handshake still waiting for its answer.
                ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_CONNECTED, 1, 5000));

                std::vector<Frame> frames = shape.frames;
                frames.push_back({false, true, kLastLen});
                std::vector<uint8_t> buf;
                std::vector<int> rc(frames.size());
                for (size_t i = 0; i < frames.size(); ++i) {
                    // Halfway for the first shape is frame 38 of 76. At the end means just before
                    // the closing key frame, which then has to find its place in a queue filled
                    // with nothing read.
                    if ((moment == kHalfway && i == frames.size() / 2) || (moment == kAtTheEnd && i + 1 == frames.size()))
                        server.pause_reading(false);
                    rc[i] = push(p.h, frames[i], static_cast<uint32_t>(i), buf);
                }
                for (size_t i = 0; i < frames.size(); ++i) {
                    // Audio must be accepted in each run. A key frame must be accepted when its
                    // length plus 52 fits the ring: 600000 does not fit 512 KB, so its code is
                    // left open there, but it must be 0 at 1024 KB. Deltas may be refused, so
                    // their codes aren't checked.
                    const Frame &f = frames[i];
                    if (f.audio) {
                        EXPECT_EQ(rc[i], 0) << "audio frame " << i;
                    } else if (f.key && f.len + 52 <= static_cast<uint32_t>(ringKB) * 1024) {
                        EXPECT_EQ(rc[i], 0) << "key frame " << i;
                    }
                }

                ASSERT_TRUE(wait_for([&] {
                    for (const Event &e : p.ev.events())
                        if (e.code == PUSH_EVENT_FRAME_SENT && e.frame.u32AVFrameLen == kLastLen) return true;
                    return false;
                }, 20000));
                // The video clock is 90 kHz and the capture time is in seconds here. The closing
                // frame at index 75 gives 1075 * 1000 * 90 = 96750000; the longest shape, ending
                // at index 180, stays well inside 32 bits.
                const uint32_t lastTs = (kBaseSec + static_cast<uint32_t>(frames.size() - 1)) * 1000u * 90u;
                // The sent event only tells that the frame left the session, so the server's side
                // is polled as well before its packets are read.
                ASSERT_TRUE(wait_for([&] {
                    auto pk = server.rtp();
                    return std::any_of(pk.begin(), pk.end(),
                                       [&](const tvtest::RtpPacket &r) { return r.channel == 0 && r.timestamp() == lastTs; });
                }, 5000));

                // Frames the server received, by index, in arrival order.
                std::vector<size_t> got;
                for (const auto &r : server.rtp()) {
                    // Channel 0 carries the video RTP and channel 2 the audio RTP; the rest has no
                    // frame to name.
                    if (r.channel != 0 && r.channel != 2) continue;
                    uint32_t sec = r.channel == 0 ? r.timestamp() / 90u / 1000u : r.timestamp() / kAudioRate;
                    // Undoes the timestamp: 96750000 / 90 / 1000 is 1075, so index 75. A time
                    // before the base wraps to a huge index, which the ASSERT below catches.
                    size_t idx = sec - kBaseSec;
                    ASSERT_LT(idx, frames.size());
                    // A large frame spans many packets with one timestamp, so repeats in a row
                    // count once. A frame that comes back after another one is added again, as in
                    // 0, 1, 0, and the size comparison below then fails.
                    if (got.empty() || got.back() != idx) got.push_back(idx);
                }
                std::set<size_t> delivered(got.begin(), got.end());
                EXPECT_EQ(delivered.size(), got.size()) << "every frame arrives once, in order";
                EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));

                // Each delivered video delta follows the video frame pushed before it.
                size_t prevVideo = SIZE_MAX;
                // unused
                bool first = true;
                for (size_t i = 0; i < frames.size(); ++i) {
                    // Audio is skipped so that it never counts as the frame before a delta.
                    if (frames[i].audio) continue;
                    if (delivered.count(i) != 0) {
                        if (first) {
                            EXPECT_TRUE(frames[i].key) << "the first video frame delivered is " << i;
                        } else if (!frames[i].key) {
                            // Checking one step back is enough for the whole run: each delivered
                            // delta needs its predecessor, which needs its own, back to a key
                            // frame. With 50, 51 and 53 delivered, 53 fails because 52 is missing.
                            EXPECT_TRUE(prevVideo != SIZE_MAX && delivered.count(prevVideo) != 0)
                                << "delta " << i << " without the frame before it";
                        }
                        first = false;
                    }
                    // Moves on even when frame i was not delivered; otherwise a gap would be
                    // hidden from the next delta.
                    prevVideo = i;
                }
                EXPECT_EQ(delivered.count(frames.size() - 1), 1u);
            }
        }
    }
    // The sink is set without a handle and would outlast these sessions, so logging is handed back
    // for later tests.
    tv::log_set_sink(nullptr, nullptr);
}

}  // namespace
