// One media timeline a receiver can trust: a live app's pusher (clock_push) with the capture
// clocks apps have, recorded by FFmpeg in listen mode with -c copy; ffprobe reads the pts of
// every packet. Every video step is one frame (3600) and every AAC step 1024 samples, except
// FFmpeg's first video step (it may record its first frame before its first report, see
// expect_steps), and the streams start within a frame of each other.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace interop;

namespace {

std::string clip(const char *name) { return std::string(TOVANTA_TEST_DATA) + "/" + name; }

void sleep_sec(double s) {
    timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<time_t>(s)) * 1e9)};
    nanosleep(&ts, nullptr);
}

struct Row {
    const char *name;
    std::vector<std::string> args;  // clock_push options
    double lateSec = 0;             // the receiver starts this long after the pusher
    double reconnectAtSec = 0;      // the receiver is killed then, and a new one listens
    bool bframes = false;           // pts in presentation order, not file order
};

struct Result {
    std::map<std::string, long> summary;
    Recording rec;
    std::vector<std::string> errors;
    std::string log;  // for failure messages
};

std::map<std::string, long> parse_summary(const std::string &out) {
    std::map<std::string, long> m;
    const size_t at = out.rfind("clock_push: ");
    if (at == std::string::npos) return m;
    std::stringstream ss(out.substr(at + 12));
    std::string item;
    while (ss >> item) {
        const size_t eq = item.find('=');
        if (eq != std::string::npos) m[item.substr(0, eq)] = atol(item.c_str() + eq + 1);
    }
    return m;
}

// FFmpeg 5.1 cannot record H.264 with B-frames from RTSP with -c copy (the first packet has no
// pts, and no muxer takes it, from its own publisher either): ffprobe listens instead and
// prints every packet's pts as it arrives.
Result run_probe_row(const std::string &dir, std::vector<std::string> args, int port) {
    Result r;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    std::vector<std::string> argv = {"ffprobe", "-v", "error", "-rtsp_flags", "listen", "-listen_timeout", "30",
                                     "-i", url};
    for (const std::string &a : probe_args()) argv.push_back(a);
    Process probe;
    if (!probe.start(argv, dir + "/probe.txt", dir + "/probe.err") || !wait_listening(port, 10)) return r;
    args.insert(args.begin(), CLOCK_PUSH_BIN);
    args.push_back(url);
    Process push;
    if (!push.start(args, dir + "/push.out", dir + "/push.err")) return r;
    push.wait(60);
    if (!probe.wait(10)) probe.stop(2);
    r.summary = parse_summary(read_file(dir + "/push.out"));
    r.log = "--- clock_push:\n" + read_file(dir + "/push.out") + "--- ffprobe:\n" + tail(read_file(dir + "/probe.err"), 10);
    r.rec = parse_probe(read_file(dir + "/probe.txt"));
    return r;
}

Result run_row(const Row &row, const std::string &dir, std::vector<std::string> args) {
    Result r;
    ReceiverOptions ro;
    ro.port = free_tcp_port();
    ro.record = dir + "/first.nut";
    ro.log = dir + "/ffmpeg1.log";
    ReceiverOptions second = ro;
    second.record = dir + "/received.nut";
    second.log = dir + "/ffmpeg2.log";
    if (row.reconnectAtSec == 0) ro = second;
    Receiver rx1, rx2;
    Process push;
    if (row.bframes) return run_probe_row(dir, args, ro.port);
    if (row.lateSec == 0 && !rx1.start(ro)) {
        r.log = read_file(ro.log);
        return r;
    }
    args.insert(args.begin(), CLOCK_PUSH_BIN);
    args.push_back("rtsp://127.0.0.1:" + std::to_string(ro.port) + "/live");
    if (!push.start(args, dir + "/push.out", dir + "/push.err")) return r;
    if (row.lateSec > 0) {
        sleep_sec(row.lateSec);
        if (!rx1.start(ro)) {
            r.log = read_file(ro.log);
            return r;
        }
    }
    if (row.reconnectAtSec > 0) {
        sleep_sec(row.reconnectAtSec);
        rx1.kill_now();
        if (!rx2.start(second)) return r;
    }
    push.wait(60);
    r.summary = parse_summary(read_file(dir + "/push.out"));
    (row.reconnectAtSec > 0 ? rx2 : rx1).finish(10);
    r.log = "--- clock_push:\n" + read_file(dir + "/push.out") + tail(read_file(dir + "/push.err"), 20) +
            "--- ffmpeg:\n" + tail(read_file(second.log), 15);
    r.rec = probe(second.record);
    if (r.rec.ok) r.errors = decode_errors(second.record);
    return r;
}

// Steps of `step` ticks between the stream's packets in presentation order; the steps that are
// off. FFmpeg hands out its first video packet without a pts, and its muxer then stamps that
// packet 0 and the next one a tick later: the first two video packets are left out.
int steps_off(const StreamInfo &s, long long step, size_t skip, std::string *first) {
    std::vector<long long> t(s.ticks.begin() + std::min(skip, s.ticks.size()), s.ticks.end());
    std::sort(t.begin(), t.end());
    int off = 0;
    for (size_t k = 1; k < t.size(); ++k) {
        if (t[k] - t[k - 1] == step) continue;
        if (off++ == 0) *first = "step " + std::to_string(k) + " is " + std::to_string(t[k] - t[k - 1]);
    }
    return off;
}

#define REQUIRE_TOOLS()                                                                  \
    do {                                                                                 \
        if (!have_program("ffmpeg") || !have_program("ffprobe") || !have_program("ss"))  \
            GTEST_SKIP() << "ffmpeg, ffprobe and ss (iproute2) are needed";              \
    } while (0)

void check_row(const Row &row, const Result &r, int runs_label) {
    SCOPED_TRACE(testing::Message() << row.name << " (run " << runs_label << ")");
    ASSERT_TRUE(r.rec.ok) << r.rec.text << r.log;
    EXPECT_TRUE(r.errors.empty()) << r.errors.front() << r.log;
    // A backlog of more than a second at connect goes as no burst: what video and audio skip
    // until their start at a key frame is counted.
    const long videoWanted = r.summary.at("video_pushed") - r.summary.at("video_skipped");
    const long audioWanted = r.summary.at("audio_pushed") - r.summary.at("audio_skipped");
    if (row.reconnectAtSec == 0) {
        EXPECT_EQ(r.summary.at("sent"), videoWanted + audioWanted) << r.log;
    } else {
        // A new connection's video starts at a key frame: up to a GOP of queued delta frames is
        // skipped, and the frame whose send failed is not sent again.
        EXPECT_GE(r.summary.at("sent"), videoWanted + audioWanted - 26) << r.log;
    }
    if (row.lateSec > 1) {
        EXPECT_GT(r.summary.at("video_skipped"), 0) << r.log;
        EXPECT_GT(r.summary.at("audio_skipped"), 0) << r.log;
    }
    const StreamInfo *v = r.rec.find("video");
    ASSERT_NE(v, nullptr) << r.log;
    std::string first;
    EXPECT_EQ(v->time_base, "1/90000");
    // ffprobe as the receiver leaves out the packet without a pts itself.
    EXPECT_EQ(steps_off(*v, 3600, row.bframes ? 0 : 2, &first), 0) << "video: " << first << " of " << v->packets << r.log;
    if (row.reconnectAtSec == 0) {
        EXPECT_EQ(v->packets + (row.bframes ? 1 : 0), videoWanted) << r.log;
    }
    const StreamInfo *a = r.rec.find("audio");
    if (a == nullptr) return;
    EXPECT_EQ(a->time_base, "1/44100");
    EXPECT_EQ(steps_off(*a, 1024, 0, &first), 0) << "audio: " << first << " of " << a->packets << r.log;
    if (row.reconnectAtSec == 0) {
        EXPECT_EQ(a->packets, audioWanted) << r.log;
    }
    const double vFirst = *std::min_element(v->pts.begin(), v->pts.end());
    const double aFirst = *std::min_element(a->pts.begin(), a->pts.end());
    EXPECT_LE(std::fabs(vFirst - aFirst), 0.04) << "video starts at " << vFirst << ", audio at " << aFirst << r.log;
}

}  // namespace

TEST(InteropTimeline, EveryStepExactWhateverTheClock) {
    REQUIRE_TOOLS();
    const std::string v = clip("clip.h264"), a = clip("clip.aac");
    const Row rows[] = {
        {"clock from 0", {"--clock", "zero", "-t", "4", "-i", v, "-a", a}},
        {"clock from 10^6 ms, UDP", {"--udp", "--clock", "offset", "-t", "4", "-i", v, "-a", a}},
        {"wall-clock stamps", {"--clock", "wall", "-t", "4", "-i", v, "-a", a}},
        {"no stamps", {"--clock", "none", "-t", "4", "-i", v, "-a", a}},
        {"clock reset backwards", {"--clock", "reset", "--at", "2", "-t", "4", "-i", v, "-a", a}},
        {"forward jump of 10 s, UDP", {"--udp", "--clock", "jump", "--at", "2", "-t", "4", "-i", v, "-a", a}},
        {"receiver 3 s late", {"--clock", "zero", "-t", "5", "-i", v, "-a", a}, 3.0},
        {"reconnect with a backlog", {"--clock", "wall", "-t", "8", "-i", v, "-a", a}, 0, 3.0},
    };
    for (const Row &row : rows) {
        const std::string dir = work_dir(std::string("timeline_") + std::to_string(&row - rows));
        const Result r = run_row(row, dir, row.args);
        check_row(row, r, 1);
        if (row.reconnectAtSec > 0) {
            EXPECT_EQ(r.summary.at("connects"), 2) << r.log;
        }
        const bool jumps = std::string(row.name).find("reset") != std::string::npos ||
                           std::string(row.name).find("jump") != std::string::npos;
        EXPECT_EQ(r.summary.at("video_reanchors"), jumps ? 1 : 0) << row.name << r.log;
        EXPECT_EQ(r.summary.at("audio_reanchors"), jumps ? 1 : 0) << row.name << r.log;
    }
}

// Key frames of ~700 kB at 20 Mbit/s over TCP, frames queued behind them: five runs, every
// step exact and no decode error in any.
TEST(InteropTimeline, BigFramesOverTcpFiveRuns) {
    REQUIRE_TOOLS();
    const std::string hi = generated_clip(
        "clip_1080p_20m.h264",
        {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25,noise=alls=12:allf=t", "-t", "3", "-c:v", "libx264",
         "-preset", "ultrafast", "-b:v", "20M", "-maxrate", "20M", "-bufsize", "20M", "-g", "25", "-bf", "0",
         "-x264-params", "ipratio=8:pbratio=1", "-bsf:v", "h264_mp4toannexb", "-f", "h264"});
    ASSERT_FALSE(hi.empty()) << "could not make the 1080p clip";
    const Row row{"1080p 20 Mbit/s over TCP", {"--clock", "zero", "-t", "3", "-i", hi}};
    for (int run = 1; run <= 5; ++run) {
        const Result r = run_row(row, work_dir("timeline_1080p_" + std::to_string(run)), row.args);
        check_row(row, r, run);
    }
}

// H.264 with two B-frames, pushed in decode order with presentation stamps: the recording's pts,
// in presentation order, step by one frame.
TEST(InteropTimeline, BFramesInDecodeOrder) {
    REQUIRE_TOOLS();
    const std::string mkv = generated_clip("clip_bf2.mkv", {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                                                            "-t", "4", "-c:v", "libx264", "-bf", "2", "-g", "25",
                                                            "-f", "matroska"});
    ASSERT_FALSE(mkv.empty()) << "could not make the B-frame clip (libx264 needed)";
    const std::string dir = work_dir("timeline_bframes");
    const std::string es = dir + "/bf2.h264", pts = dir + "/bf2.pts";
    Process x;
    ASSERT_TRUE(x.start({"ffmpeg", "-nostdin", "-v", "error", "-i", mkv, "-c:v", "copy", "-bsf:v", "h264_mp4toannexb",
                         "-f", "h264", "-y", es}, dir + "/x.out", dir + "/x.err"));
    ASSERT_TRUE(x.wait(60));
    Process p;
    ASSERT_TRUE(p.start({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time", "-of",
                         "csv=p=0", mkv}, dir + "/pts.txt", dir + "/pts.err"));
    ASSERT_TRUE(p.wait(60));
    std::stringstream in(read_file(dir + "/pts.txt"));
    std::string out, line;
    bool reordered = false;
    double prev = -1;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const double t = atof(line.c_str());
        reordered |= t < prev;
        prev = t;
        out += std::to_string(std::llround(t * 1e6)) + "\n";
    }
    ASSERT_TRUE(reordered) << "the clip has no B-frames";
    FILE *f = fopen(pts.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(out.c_str(), f);
    fclose(f);
    const Row row{"B-frames in decode order",
                  {"--clock", "zero", "-t", "4", "--pts", pts, "-i", es, "-a", clip("clip.aac")}, 0, 0, true};
    const Result r = run_row(row, dir, row.args);
    check_row(row, r, 1);
    EXPECT_EQ(r.summary.at("video_reanchors"), 0) << r.log;
}
