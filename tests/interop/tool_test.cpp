// tovanta-push as a command: argument and file errors, and Ctrl-C.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <string>
#include <vector>

#include "harness.h"
#include "support/rtsp_server.h"

using namespace interop;

namespace {

std::string clip(const char *name) { return std::string(TOVANTA_TEST_DATA) + "/" + name; }

}  // namespace

TEST(InteropTool, RefusesBadArgumentsAndFilesWithAMessage) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *message;  // part of what it prints
    };
    const std::string url = "rtsp://127.0.0.1:9/live";  // never reached
    const Case cases[] = {
        {"no arguments", {}, "no server URL"},
        {"no input", {url}, "nothing to send"},
        {"unknown option", {"--bogus", url}, "unknown option --bogus"},
        {"missing value", {url, "-i"}, "needs a value"},
        {"bad frame rate", {"-r", "0", "-i", clip("clip.h264"), url}, "bad frame rate"},
        {"bad loop count", {"--loop", "x", "-i", clip("clip.h264"), url}, "bad loop count"},
        {"queue out of range", {"-q", "100", "-i", clip("clip.h264"), url}, "bad queue size"},
        {"unknown extension", {"-i", clip("clip.alaw") + ".mp4", url}, "--vcodec"},
        {"mp4 hint", {"-i", clip("clip.alaw") + ".mp4", url},
         "ffmpeg -i in.mp4 -c:v copy -bsf:v h264_mp4toannexb out.h264"},
        {"bad retries", {"--retries", "0", "-i", clip("clip.h264"), url}, "bad retry count"},
        {"unknown codec", {"--acodec", "vorbis", "-a", clip("clip.aac"), url}, "unknown audio codec"},
        {"ADTS taken for Opus", {"--acodec", "opus", "-a", clip("clip.aac"), url}, "not an Ogg Opus file"},
        {"not rtsp", {"-i", clip("clip.h264"), "http://127.0.0.1/x"}, "rtsp://"},
        {"no stream name", {"-i", clip("clip.h264"), "rtsp://127.0.0.1:8554/"}, "stream name"},
        {"bad port", {"-i", clip("clip.h264"), "rtsp://127.0.0.1:99999/live"}, "bad port"},
        {"missing file", {"-i", "/nonexistent/clip.h264", url}, "cannot open"},
        {"audio as video", {"--vcodec", "h264", "-i", clip("clip.aac"), url}, "Annex B"},
        {"video as AAC", {"--acodec", "aac", "-a", clip("clip.h264"), url}, "ADTS"},
    };
    for (const Case &c : cases) {
        std::string dir = work_dir("tool_args");
        PushResult r = run_push(c.args, dir, 10);
        EXPECT_TRUE(r.ended) << c.what;
        EXPECT_EQ(r.status, 2) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("libTovanta"), std::string::npos) << c.what << ": no session was started";
    }
    PushResult help = run_push({"--help"}, work_dir("tool_args"), 10);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: tovanta-push"), std::string::npos);
    EXPECT_NE(help.out.find("rtsp://user:pass@"), std::string::npos);
}

TEST(InteropTool, RetriesEndWithTheReason) {
    std::string dir = work_dir("tool_retries");
    const std::string where = "127.0.0.1:" + std::to_string(free_tcp_port());
    PushResult r = run_push({"--retries", "2", "-i", clip("clip.h264"), "rtsp://" + where + "/live"}, dir, 20);
    ASSERT_TRUE(r.ended) << tail(r.err, 20);
    EXPECT_EQ(r.status, 1) << tail(r.err, 20);
    EXPECT_NE(r.err.find("connection refused by " + where + "; retrying in 4 s\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("gave up after 2 attempts: connection refused by " + where), std::string::npos) << r.err;
    // The library's debug lines stay out of the default output.
    EXPECT_EQ(r.err.find("D/libTovanta"), std::string::npos) << r.err;
}

TEST(InteropTool, InterruptStopsCleanly) {
    // Nobody listens on the port, so the session keeps reconnecting until Ctrl-C.
    std::string dir = work_dir("tool_interrupt");
    Process p;
    std::string url = "rtsp://127.0.0.1:" + std::to_string(free_tcp_port()) + "/live";
    ASSERT_TRUE(start_push(p, {"-v", "-i", clip("clip.h264"), "-a", clip("clip.aac"), url}, dir));
    struct timespec pause = {1, 500000000};
    nanosleep(&pause, nullptr);
    ASSERT_TRUE(p.running()) << read_file(dir + "/push.err");
    p.signal(SIGINT);
    PushResult r = collect_push(p, dir, 3);
    EXPECT_TRUE(r.ended) << "still running 3 s after SIGINT\n" << tail(r.err, 20);
    EXPECT_EQ(r.status, 130) << tail(r.err, 20);
    EXPECT_NE(r.err.find("connection refused by 127.0.0.1:"), std::string::npos) << tail(r.err, 20);
    EXPECT_NE(r.err.find("Push Thread exit..."), std::string::npos) << "the session was stopped";
    EXPECT_GT(r.num("video_pushed"), 0) << r.out;
    EXPECT_EQ(r.num("sent"), 0) << r.out;
}

// 16 Mbit/s H.264 with key frames of a third of the queue, in real time, to a server that
// takes 1.5 s to answer RECORD: the tool's clock starts when the session sends, so the queue
// never holds more than the first frame before RECORD and every frame is sent.
TEST(InteropTool, SixteenMegabitsInRealTimeLoseNothingBeforeRecord) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    const std::string hi = generated_clip(
        "clip_16M.h264", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25,noise=alls=20:allf=t", "-t", "4",
                          "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "16M", "-maxrate", "16M", "-bufsize",
                          "16M", "-g", "50", "-bf", "0", "-bsf:v", "h264_mp4toannexb", "-f", "h264"});
    ASSERT_FALSE(hi.empty()) << "could not make the 16 Mbit/s clip";
    tvtest::RtspServer server;
    tvtest::Reply slowRecord;
    slowRecord.delay_ms = 1500;
    server.script(tvtest::Reply::ok(), tvtest::Reply::ok(), slowRecord);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live";
    PushResult r = run_push({"-i", hi, url}, work_dir("tool_16M"), 40);
    ASSERT_TRUE(r.ended) << tail(r.err, 20);
    EXPECT_EQ(r.status, 0) << tail(r.err, 20);
    EXPECT_EQ(r.num("video_pushed"), 100) << r.out;
    EXPECT_EQ(r.num("refused"), 0) << r.out;
    EXPECT_EQ(r.num("sent"), 100) << r.out;
}
