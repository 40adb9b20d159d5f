// VP8 and VP9 IVF clips published to FFmpeg 5.1 in listen mode, over TCP and UDP, recorded
// with -c copy into IVF: every frame arrives with the bytes it has in the file, one frame
// duration (3600 ticks of 90 kHz) after the one before.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

using namespace interop;

namespace {

std::string clip(const std::string &name) { return std::string(TOVANTA_TEST_DATA) + "/" + name; }

struct VpxCase {
    const char *codec;  // vp8, vp9
    bool udp;
    int payload;  // --payload; 0 for the default
};

void PrintTo(const VpxCase &c, std::ostream *os) {
    *os << c.codec << (c.udp ? " over UDP" : " over TCP");
    if (c.payload > 0) *os << ", payloads of " << c.payload << " bytes";
}

std::string case_name(const testing::TestParamInfo<VpxCase> &i) {
    return std::string(i.param.codec) + (i.param.udp ? "Udp" : "Tcp") +
           (i.param.payload > 0 ? "Payload" + std::to_string(i.param.payload) : "");
}

class InteropVpx : public testing::TestWithParam<VpxCase> {};

TEST_P(InteropVpx, EveryFrameRecordedAsInTheFile) {
    if (!have_program("ffmpeg") || !have_program("ss")) GTEST_SKIP() << "ffmpeg and ss (iproute2) are needed";
    const VpxCase c = GetParam();
    const std::string source = clip(std::string("clip.") + c.codec + ".ivf");
    const std::string dir =
        work_dir(std::string("vpx_") + c.codec + (c.udp ? "_udp" : "_tcp") + std::to_string(c.payload));
    ReceiverOptions ro;
    ro.port = free_tcp_port();
    ro.format = "ivf";
    ro.record = dir + "/received.ivf";
    ro.log = dir + "/ffmpeg.log";
    if (std::string(c.codec) == "vp9") {
        // FFmpeg 5.1 calls its VP9 depacketizer experimental and marks none of its frames as key
        // frames, which -c copy would wait for.
        ro.input_flags = {"-strict", "experimental"};
        ro.output_flags = {"-copyinkf"};
    }
    Receiver rx;
    ASSERT_TRUE(rx.start(ro)) << read_file(ro.log);
    std::vector<std::string> args = {"-i", source};
    if (c.udp) args.push_back("--udp");
    if (c.payload > 0) args.insert(args.end(), {"--payload", std::to_string(c.payload)});
    args.push_back(rx.url());
    const PushResult push = run_push(args, dir, 60);
    const bool ended = rx.finish(10);
    const std::string log = tail(read_file(ro.log), 20);
    ASSERT_TRUE(push.ended) << push.err;
    EXPECT_EQ(push.status, 0) << push.err;
    EXPECT_TRUE(ended) << "FFmpeg did not end when the publisher left\n" << log;

    std::string tb;
    const std::vector<FrameSum> want = frame_md5(source, dir);
    const std::vector<FrameSum> got = frame_md5(ro.record, dir, &tb);
    ASSERT_EQ(want.size(), 100u);
    EXPECT_EQ(push.num("video_sent"), 100) << push.out;
    ASSERT_EQ(got.size(), want.size()) << log;
    int differ = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        if (got[i].size == want[i].size && got[i].md5 == want[i].md5) continue;
        if (differ++ == 0)
            ADD_FAILURE() << "frame " << i << ": " << got[i].size << " bytes " << got[i].md5 << ", the file has "
                          << want[i].size << " bytes " << want[i].md5;
    }
    EXPECT_EQ(differ, 0) << "frames that differ from the file's";
    EXPECT_EQ(tb, "1/90000");
    // The receiver may stamp its first frame apart from the rest (see ffmpeg_test.cpp).
    for (size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i].pts - got[i - 1].pts, 3600) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Clips, InteropVpx,
                         testing::Values(VpxCase{"vp8", false, 0}, VpxCase{"vp8", true, 0}, VpxCase{"vp9", false, 0},
                                         VpxCase{"vp9", true, 0}, VpxCase{"vp8", true, 200},
                                         VpxCase{"vp9", false, 1400}),
                         case_name);

}  // namespace
