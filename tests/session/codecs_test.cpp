// AV1 and L16 through a whole session: start's checks, the description, ingest's typing and
// refusals, and what reaches the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/av1_depay.h"
#include "session_fixture.h"
#include "support/log_capture.h"

namespace {

using sessiontest::desc;
using sessiontest::Pusher;
using sessiontest::start;
using Bytes = std::vector<uint8_t>;

int push(TOVANTA_HANDLE h, uint32_t media, uint32_t type, Bytes &data, uint32_t sec = 0, uint32_t usec = 0) {
    MEDIA_FRAME_T f{};
    f.mediaType = media;
    f.frameType = type;
    f.data = data.data();
    f.u32AVFrameLen = static_cast<uint32_t>(data.size());
    f.timestampSec = sec;
    f.timestampUsec = usec;
    return Tovanta_PushFrame(h, &f);
}

std::string announce_of(const tvtest::RtspServer &server) {
    std::string text;
    tvtest::wait_for([&] {
        for (const tvtest::RtspRequest &r : server.requests())
            if (r.method == "ANNOUNCE") text = r.text;
        return !text.empty();
    }, 5000);
    return text;
}

bool recording(const tvtest::RtspServer &server) {
    return tvtest::wait_for([&] {
        for (const tvtest::RtspRequest &r : server.requests())
            if (r.method == "RECORD") return true;
        return false;
    }, 5000);
}

std::vector<tvtest::RtpPacket> on_channel(const tvtest::RtspServer &server, int channel, size_t want) {
    std::vector<tvtest::RtpPacket> out;
    tvtest::wait_for([&] {
        out.clear();
        for (const tvtest::RtpPacket &r : server.rtp())
            if (r.channel == channel) out.push_back(r);
        return out.size() >= want;
    }, 5000);
    return out;
}

// The sequence header of tests/data/clip.obu, with its size field, and OBUs around it.
const Bytes kTd = {0x12, 0x00};
const Bytes kSeq = {0x0a, 0x0b, 0x00, 0x00, 0x00, 0x04, 0x3c, 0xfe, 0xcc, 0xda, 0xf9, 0x00, 0x40};
const Bytes kKeyFrame = {0x32, 0x05, 0x10, 0x01, 0x02, 0x03, 0x04};    // frame OBU: shown KEY_FRAME
const Bytes kInterFrame = {0x32, 0x05, 0x30, 0x01, 0x02, 0x03, 0x04};  // frame OBU: shown INTER_FRAME

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An encoder's shape: the sequence header once as configuration, then temporal units whose
// flags say little. A unit flagged key that holds no key frame is taken as a delta (and so
// skipped until a key frame opens the connection); a bare key frame is typed key from the
// known sequence header and goes out behind it, N set; a unit that does not parse is refused.
TEST(CodecSession, Av1TypedByItsObusWithTheSequenceHeaderRepeated) {
    tvtest::RtspServer server;
    Pusher p;
    ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_INBAND_PARAMS, 1), 0);
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_AV1)), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_CONNECTED, 1, 5000));
    // As MediaCodec hands it out: an AV1CodecConfigurationRecord with the sequence header.
    Bytes cfg = cat({Bytes{0x81, 0x00, 0x0c, 0x00}, kSeq});
    EXPECT_EQ(push(p.h, MEDIA_TYPE_VIDEO, FRAME_TYPE_CONFIG, cfg), 0);
    const std::string announce = announce_of(server);
    EXPECT_NE(announce.find("\r\na=rtpmap:96 AV1/90000\r\na=fmtp:96 profile=0;level-idx=0;tier=0\r\n"),
              std::string::npos)
        << announce;
    ASSERT_TRUE(recording(server));

    tvtest::LogCapture log;
    Bytes inter = cat({kTd, kInterFrame});
    Bytes key = cat({kTd, kKeyFrame});
    Bytes broken = {0x12, 0x00, 0x32, 0x40, 0x10};
    EXPECT_EQ(push(p.h, MEDIA_TYPE_VIDEO, FRAME_TYPE_KEY, inter, 1, 0), 0);
    EXPECT_TRUE(log.any_contains("taken as a delta frame"));
    EXPECT_EQ(push(p.h, MEDIA_TYPE_VIDEO, FRAME_TYPE_CONFIG, inter), TOVANTA_ERR_INVALID);
    EXPECT_EQ(push(p.h, MEDIA_TYPE_VIDEO, FRAME_TYPE_DELTA, broken, 1, 20000), TOVANTA_ERR_INVALID);
    EXPECT_TRUE(log.any_contains("does not parse as OBUs"));
    EXPECT_EQ(push(p.h, MEDIA_TYPE_VIDEO, FRAME_TYPE_DELTA, key, 1, 40000), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 5000));

    const std::vector<tvtest::RtpPacket> video = on_channel(server, 0, 1);
    ASSERT_EQ(video.size(), 1u) << "the unit flagged key without a key frame was sent";
    const av1test::Unit u = av1test::depacketize({Bytes(video[0].bytes.begin() + 12, video[0].bytes.end())});
    ASSERT_EQ(u.error, "");
    EXPECT_TRUE(u.newSequence);
    EXPECT_EQ(u.obus, cat({kTd, kSeq, kKeyFrame}));
    EXPECT_TRUE(video[0].marker());

    // A new sequence header (another level) comes with a key frame: from its turn on, bare key
    // frames go out behind it.
    const Bytes seq2 = {0x0a, 0x05, 0x20, 0x00, 0x00, 0x4c, 0x00};
    Bytes withNew = cat({kTd, seq2, kKeyFrame});
    EXPECT_EQ(push(p.h, MEDIA_TYPE_VIDEO, FRAME_TYPE_KEY, withNew, 1, 60000), 0);
    EXPECT_EQ(push(p.h, MEDIA_TYPE_VIDEO, FRAME_TYPE_KEY, key, 1, 80000), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 3, 5000));
    const std::vector<tvtest::RtpPacket> all = on_channel(server, 0, 3);
    ASSERT_EQ(all.size(), 3u);
    const av1test::Unit last = av1test::depacketize({Bytes(all[2].bytes.begin() + 12, all[2].bytes.end())});
    ASSERT_EQ(last.error, "");
    EXPECT_EQ(last.obus, cat({kTd, seq2, kKeyFrame}));
}

// L16: start refuses rates and channel counts RFC 3551 gives no layout for here; a frame of
// half a sample frame is refused at the push; a 20 ms stereo frame at 48 kHz leaves as three
// packets cut between sample frames, stamped 371 sample frames apart.
TEST(CodecSession, L16StartChecksAndFramesCutBetweenSampleFrames) {
    tvtest::RtspServer server;
    Pusher p;
    MEDIA_DESC_T d = desc(0, AUDIO_CODEC_L16, 22050);
    d.channels = 2;
    tvtest::LogCapture log;
    EXPECT_EQ(start(p.h, server.port(), d), TOVANTA_ERR_HANDLE);
    d.samplerate = 48000;
    d.channels = 3;
    EXPECT_EQ(start(p.h, server.port(), d), TOVANTA_ERR_HANDLE);
    EXPECT_TRUE(log.any_contains("L16 at 22050 Hz with 2 channels refused"));
    d.channels = 2;
    ASSERT_EQ(start(p.h, server.port(), d), 0);
    EXPECT_NE(announce_of(server).find("\r\na=rtpmap:97 L16/48000/2\r\n"), std::string::npos);
    ASSERT_TRUE(recording(server));

    Bytes half(3842, 0x5A);
    EXPECT_EQ(push(p.h, MEDIA_TYPE_AUDIO, 0, half, 1, 0), TOVANTA_ERR_INVALID);
    EXPECT_TRUE(log.any_contains("no whole number of sample frames"));
    Bytes frame(3840);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_EQ(push(p.h, MEDIA_TYPE_AUDIO, 0, frame, 1, 20000), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 5000));
    const std::vector<tvtest::RtpPacket> audio = on_channel(server, 2, 3);
    ASSERT_EQ(audio.size(), 3u);
    Bytes joined;
    const size_t sizes[] = {1484, 1484, 872};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(audio[i].bytes.size() - 12, sizes[i]);
        EXPECT_EQ(audio[i].timestamp() - audio[0].timestamp(), 371u * i);
        EXPECT_EQ(audio[i].payload_type(), 97);
        joined.insert(joined.end(), audio[i].bytes.begin() + 12, audio[i].bytes.end());
    }
    EXPECT_EQ(joined, frame) << "the samples left as they were handed in";
}

}  // namespace
