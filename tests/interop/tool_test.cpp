// tovanta-push as a command: argument and file errors, and Ctrl-C.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <string>
#include <vector>

#include <cstdio>
#include <functional>
#include <memory>

#include "hardening/raw_server.h"
#include "harness.h"
#include "support/rtsp_server.h"

using namespace interop;

namespace {

// Runs the command-line pusher as a child process and judges it from outside, by its exit status,
// its messages on standard error and the key=value summary on standard output. Each test builds an
// argument list, runs the tool under a time limit in a work directory, and then searches the
// captured text. The server end is a port nobody listens on, a scripted RTSP server or a raw
// socket server, and has to be up before the tool starts because its port goes into the URL. The
// expected statuses are 0 for a completed run, 1 for a session that failed, 2 for bad arguments or
// input files, and 130 for an interrupt.
std::string clip(const char *name) { return std::string(TOVANTA_TEST_DATA) + "/" + name; }

// The monotonic clock is not moved by changes to the system time, so the difference of two
// readings is a true elapsed time. A single reading means nothing by itself.
double mono_sec() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The search resumes behind the inserted text, so a replacement that itself contains the
// placeholder is not expanded again. With "'{dir}/a'" and "/tmp/x", the match at 1 is replaced and
// the next search starts at 1 + 6 = 7. The placeholder must not be empty: an empty string is found
// at every position and the loop would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

// Succeeds only if every byte was written, the close went through and the source had any bytes at
// all. An empty source counts as a failure, so that a test does not go on with an empty input.
bool copy_file(const std::string &from, const std::string &to) {
    const std::string bytes = read_file(from);
    FILE *f = fopen(to.c_str(), "wb");
    if (!f) return false;
    // The result of the write is kept first, and fclose stands first in the return expression, so
    // the file is closed after a short write too. Buffered data may reach the disk only at the
    // close, which is why its result counts as well.
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok && !bytes.empty();
}

}  // namespace

// Every row must make the tool end by itself with status 2 and a message that names the mistake,
// before any session starts. A new argument check in the tool is covered by adding a row to the
// table.
TEST(InteropTool, RefusesBadArgumentsAndFilesWithAMessage) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *message;  // part of what it prints
    };
    const std::string url = "rtsp://127.0.0.1:9/live";  // never reached
    const std::string fakeWav = work_dir("tool_fake_wav") + "/aac.wav";
    // AAC bytes under a .wav name, for the row where the extension and the content disagree.
    ASSERT_TRUE(copy_file(clip("clip.aac"), fakeWav));
    // Damaged IVF files, cut from the VP8 clip.
    const std::string ivf = read_file(clip("clip.vp8.ivf"));
    // The longest cut below takes 32 + 12 + 100 = 144 bytes, so a clip of more than 200 bytes
    // makes each cut a real truncation and keeps the FourCC at offset 8 in range.
    ASSERT_GT(ivf.size(), 200u);
    const std::string files = work_dir("tool_args_ivf");
    // Returns the path whether or not the file could be written; a failed write is not reported
    // here.
    auto write = [&](const char *name, const std::string &bytes) {
        const std::string path = files + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        if (f) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        return path;
    };
    std::string other = ivf;
    // Bytes 8 to 11 of an IVF header hold the codec's FourCC. Only these change, so the file is
    // refused for its codec and for nothing else.
    other.replace(8, 4, "XVID");
    // 20 of the 32 bytes of an IVF file header.
    const std::string cutHeader = write("cut_header.ivf", ivf.substr(0, 20));
    const std::string unknown = write("unknown_fourcc.ivf", other);
    // The 32-byte file header, the 12-byte header of the first frame and 100 bytes of its data.
    // The row that uses it therefore expects "(100 of" in the message; the frame's full size
    // depends on the clip and is left out.
    const std::string cutFrame = write("cut_frame.ivf", ivf.substr(0, 32 + 12 + 100));
    // Messages are fragments, matched anywhere in standard error, so wording around them may
    // change freely. Two rows may share their arguments to check two parts of one output, as the
    // .mp4 rows do: one looks for the option to use, the other for the ffmpeg command that
    // converts the file.
    const Case cases[] = {
        {"IVF cut in its header", {"-i", cutHeader, url}, "shorter than an IVF file header"},
        {"IVF of another codec", {"-i", unknown, url}, "IVF codec other than VP80, VP90 or AV01"},
        {"IVF cut in its first frame", {"-i", cutFrame, url}, "frame 1: the file ends inside the frame (100 of"},
        {"VP9 file given as VP8", {"--vcodec", "vp8", "-i", clip("clip.vp9.ivf"), url},
         "holds VP9 (its IVF header says so), not VP8 as --vcodec says"},
        {"IVF given as H.264", {"--vcodec", "h264", "-i", clip("clip.vp8.ivf"), url}, "is an IVF file"},
        {"VP8 from an Annex B file", {"--vcodec", "vp8", "-i", clip("clip.h264"), url}, "is no IVF file"},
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
        {"bad stats period", {"--stats-period", "-1", "-i", clip("clip.h264"), url}, "bad stats period"},
        {"bad UDP port range", {"--udp-ports", "5000", "-i", clip("clip.h264"), url}, "bad UDP port range"},
        {"UDP ports upside down", {"--udp-ports", "6000-5000", "-i", clip("clip.h264"), url}, "bad UDP port range"},
        {"UDP ports below 1024", {"--udp-ports", "80-90", "-i", clip("clip.h264"), url}, "bad UDP port range"},
        {"bad UDP watchdog", {"--udp-watchdog", "0", "-i", clip("clip.h264"), url}, "bad UDP watchdog"},
        {"User-Agent with a line break", {"--user-agent", "a\r\nX: y", "-i", clip("clip.h264"), url},
         "bad User-Agent"},
        {"H.265 given as H.264", {"--vcodec", "h264", "-i", clip("clip.h265"), url},
         "holds H.265 (its parameter sets say so), not H.264 as --vcodec says; use --vcodec h265"},
        {"Annex B given as AV1", {"--vcodec", "av1", "-i", clip("clip.h264"), url}, "not an AV1 low-overhead OBU stream"},
        {"ADTS named .wav", {"-a", fakeWav, url}, "not a RIFF/WAVE file"},
        {"bad PCM rate", {"--pcm-rate", "22050", "-a", clip("clip.wav"), url}, "bad PCM rate"},
        {"bad PCM channels", {"--pcm-channels", "3", "-a", clip("clip.wav"), url}, "bad PCM channel count"},
    };
    // The checks are EXPECTs, so one failing row does not hide the others. All rows share one work
    // directory; the damaged IVF files are kept in another.
    for (const Case &c : cases) {
        std::string dir = work_dir("tool_args");
        PushResult r = run_push(c.args, dir, 10);
        EXPECT_TRUE(r.ended) << c.what;
        EXPECT_EQ(r.status, 2) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("libTovanta"), std::string::npos) << c.what << ": no session was started";
    }
    // Help that was asked for is a success: status 0 and text on standard output, where the errors
    // above go to standard error with status 2.
    PushResult help = run_push({"--help"}, work_dir("tool_args"), 10);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--tcp "), std::string::npos);
    EXPECT_NE(help.out.find("--stats-period N"), std::string::npos);
    EXPECT_NE(help.out.find(".obu (AV1"), std::string::npos);
    EXPECT_NE(help.out.find("--pcm-rate HZ"), std::string::npos);
    EXPECT_NE(help.out.find("IVF file (VP8, VP9"), std::string::npos);
    EXPECT_NE(help.out.find("Usage: tovanta-push"), std::string::npos);
    EXPECT_NE(help.out.find("rtsp://user:pass@"), std::string::npos);
}

// Two attempts at a port without a listener mean one wait of 4 s between them, well within the
// limit of 20 s. The first refusal must announce the wait, the second must end the run with status
// 1.
TEST(InteropTool, RetriesEndWithTheReason) {
    std::string dir = work_dir("tool_retries");
    const std::string where = "127.0.0.1:" + std::to_string(free_tcp_port());
    PushResult r = run_push({"--retries", "2", "-i", clip("clip.h264"), "rtsp://" + where + "/live"}, dir, 20);
    ASSERT_TRUE(r.ended) << tail(r.err, 20);
    EXPECT_EQ(r.status, 1) << tail(r.err, 20);
    // The line break in the wanted text pins the end of the line: nothing may follow the delay.
    EXPECT_NE(r.err.find("connection refused by " + where + "; retrying in 4 s\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("gave up after 2 attempts: connection refused by " + where), std::string::npos) << r.err;
    // The library's debug lines stay out of the default output.
    EXPECT_EQ(r.err.find("D/libTovanta"), std::string::npos) << r.err;
}

// The tool is started without waiting for its end, unlike in the other tests, because the signal
// has to reach it while it runs.
TEST(InteropTool, InterruptStopsCleanly) {
    // Nobody listens on the port, so the session keeps reconnecting until Ctrl-C.
    std::string dir = work_dir("tool_interrupt");
    Process p;
    std::string url = "rtsp://127.0.0.1:" + std::to_string(free_tcp_port()) + "/live";
    ASSERT_TRUE(start_push(p, {"-v", "-i", clip("clip.h264"), "-a", clip("clip.aac"), url}, dir));
    // 1.5 s give the tool time to push a frame and to have a connection refused; the checks at the
    // end look for both.
    struct timespec pause = {1, 500000000};
    nanosleep(&pause, nullptr);
    // Without this check a tool that had already ended by itself would be signalled too late, and
    // the failures below would point to the wrong cause.
    ASSERT_TRUE(p.running()) << read_file(dir + "/push.err");
    p.signal(SIGINT);
    PushResult r = collect_push(p, dir, 3);
    EXPECT_TRUE(r.ended) << "still running 3 s after SIGINT\n" << tail(r.err, 20);
    // 128 + 2, the number of SIGINT: the status shells report for a command ended by Ctrl-C.
    EXPECT_EQ(r.status, 130) << tail(r.err, 20);
    EXPECT_NE(r.err.find("connection refused by 127.0.0.1:"), std::string::npos) << tail(r.err, 20);
    EXPECT_NE(r.err.find("Push Thread exit..."), std::string::npos) << "the session was stopped";
    EXPECT_NE(r.err.find("tovanta-push: interrupted\n"), std::string::npos) << tail(r.err, 5);
    // Frames count as pushed once the session has taken them, connected or not. With no server,
    // some are pushed and none is sent.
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
    // Replies are used in the order of the requests: ANNOUNCE, SETUP, RECORD. A video-only run has
    // a single SETUP, so the third reply is the one to RECORD; adding an audio track would move
    // the delay to another request.
    server.script(tvtest::Reply::ok(), tvtest::Reply::ok(), slowRecord);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live";
    PushResult r = run_push({"-i", hi, url}, work_dir("tool_16M"), 40);
    ASSERT_TRUE(r.ended) << tail(r.err, 20);
    EXPECT_EQ(r.status, 0) << tail(r.err, 20);
    // 4 s at 25 frames per second make 100 frames. Pushed and sent must both reach it with none
    // refused, so a frame lost at either end of the queue shows up.
    EXPECT_EQ(r.num("video_pushed"), 100) << r.out;
    EXPECT_EQ(r.num("refused"), 0) << r.out;
    EXPECT_EQ(r.num("sent"), 100) << r.out;
}

// Mistakes a new user makes against a server: each ends by itself, within its bound, with
// the line that says what is wrong and its exit status. {where} is the server's host:port.
TEST(InteropTool, MistakesEndInTimeWithTheirReason) {
    enum Server { kNobody, kHttp, kRtsp, kRtsp401, kRtspSilent };
    struct Case {
        const char *what;
        Server server;
        std::vector<std::string> args;  // the URL follows; "{dir}" is the test's work directory
        const char *user;               // "user:pass@" in the URL, or ""
        const char *message;
        int status;
        double max_sec;
    };
    // max_sec is both the limit after which the run counts as hung and the bound on the measured
    // time. The H.265 row expects status 0, since the tool only corrects the codec and goes on; in
    // the others nothing can be sent, hence status 1.
    const Case cases[] = {
        {"H.265 in a file named .h264", kRtsp, {"-t", "1", "-i", "{dir}/clip.h264"}, "",
         "'{dir}/clip.h264' holds H.265, not H.264 as its name says; sending it as H.265\n", 0, 15},
        {"an HTTP server", kHttp, {"--retries", "2", "-i", clip("clip.h264")}, "",
         "gave up after 2 attempts: the server at {where} is not an RTSP server (it answered "
         "'HTTP/1.1 400 Bad Request')\n",
         1, 15},
        {"401 without credentials", kRtsp401, {"--retries", "1", "-i", clip("clip.h264")}, "",
         "gave up after 1 attempts: server answered ANNOUNCE with 401 Unauthorized: the server wants a user name "
         "and password, and none was given",
         1, 10},
        {"401 with wrong credentials", kRtsp401, {"--retries", "1", "-i", clip("clip.h264")}, "bob:nope@",
         "401 Unauthorized: wrong user name or password?", 1, 10},
        {"a server that never answers, -t 2", kRtspSilent, {"-t", "2", "-i", clip("clip.h264")}, "",
         "nothing was sent within the 2 s of -t: the server at {where} has not answered the handshake\n", 1, 10},
        {"nobody listening, -t 2", kNobody, {"-t", "2", "-i", clip("clip.h264")}, "",
         "nothing was sent within the 2 s of -t: connection refused by {where}\n", 1, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = work_dir("tool_mistakes");
        // H.265 bytes under an .h264 name, read by the first row only.
        ASSERT_TRUE(copy_file(clip("clip.h265"), dir + "/clip.h264"));
        // Declared outside the branches so that the server lives until the tool has ended. Both
        // pointers are new for each row, so no server carries over to the next one.
        std::unique_ptr<tvtest::RtspServer> rtsp;
        std::unique_ptr<hardentest::RawServer> raw;
        // Stays in use only for kNobody, where the port must have no listener. The other rows
        // replace it with the port of their own server.
        int port = free_tcp_port();
        if (c.server == kHttp) {
            raw = std::make_unique<hardentest::RawServer>([](hardentest::RawConn &conn) {
                if (!conn.request().empty())
                    conn.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            });
            port = raw->port();
        } else if (c.server != kNobody) {
            rtsp = std::make_unique<tvtest::RtspServer>();
            if (c.server == kRtsp401) {
                tvtest::Reply unauthorized = tvtest::Reply::error(401);
                // The challenge tells the client which scheme to use; without it a client that has
                // a user name and password would not know how to send them.
                unauthorized.extra = "WWW-Authenticate: Basic realm=\"live\"\r\n";
                rtsp->script(unauthorized);
            } else if (c.server == kRtspSilent) {
                rtsp->script(tvtest::Reply::silence());
            }
            port = rtsp->port();
        }
        const std::string where = "127.0.0.1:" + std::to_string(port);
        std::vector<std::string> args;
        // The table is built before the work directory and the port are known, so its placeholders
        // are filled in here and, for the message, after the run.
        for (const std::string &a : c.args) args.push_back(replace_all(a, "{dir}", dir));
        args.push_back(std::string("rtsp://") + c.user + where + "/live");
        const double t0 = mono_sec();
        PushResult r = run_push(args, dir, c.max_sec);
        const double took = mono_sec() - t0;
        // A hung run stops the whole test, since its status and output would say nothing about the
        // message.
        ASSERT_TRUE(r.ended) << "still running after " << c.max_sec << " s\n" << tail(r.err, 20);
        EXPECT_LT(took, c.max_sec);
        EXPECT_EQ(r.status, c.status) << tail(r.err, 20);
        const std::string message = replace_all(replace_all(c.message, "{where}", where), "{dir}", dir);
        EXPECT_NE(r.err.find(message), std::string::npos) << "wanted: " << message << "\n" << tail(r.err, 20);
    }
}

// Off a terminal: a progress line per --stats-period, and one summary line with the media time,
// frames, average bit rate, drops and reconnects, before the key=value line scripts read.
TEST(InteropTool, ProgressLinesAndASummaryOffATerminal) {
    tvtest::RtspServer server;
    const std::string dir = work_dir("tool_progress");
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live";
    PushResult r = run_push({"--stats-period", "1", "-t", "3.5", "-i", clip("clip.h264"), url}, dir, 20);
    ASSERT_TRUE(r.ended) << tail(r.err, 20);
    EXPECT_EQ(r.status, 0) << tail(r.err, 20);
    int progress = 0;
    for (size_t at = r.err.find("tovanta-push: 00:0"); at != std::string::npos; at = r.err.find("tovanta-push: 00:0", at + 1))
        ++progress;
    // One line per second over 3.5 s makes about three; the range from 2 to 5 leaves room for
    // timing on a loaded machine.
    EXPECT_GE(progress, 2) << r.err;
    EXPECT_LE(progress, 5) << r.err;
    // The escape sequence that erases to the end of the line, used to redraw a progress line in
    // place. In a log file it would be clutter.
    EXPECT_EQ(r.err.find("\033[K"), std::string::npos) << "no redrawing off a terminal";
    EXPECT_NE(r.err.find("s of media in "), std::string::npos) << r.err;
    // At 25 frames per second, frame k is due at k * 0.04 s. Frame 87 at 3.48 s is still within -t
    // 3.5 and frame 88 at 3.52 s is not, so frames 0 to 87 are sent: 88.
    EXPECT_NE(r.err.find("88 of 88 frames sent (video 88, audio 0)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kbit/s on average; no drops; 0 reconnects\n"), std::string::npos) << r.err;
    EXPECT_GT(atof(r.summary["bitrate_kbps"].c_str()), 100.0) << r.out;
    EXPECT_EQ(r.num("reconnects"), 0) << r.out;
    EXPECT_EQ(r.num("dropped_overflow"), 0) << r.out;
    EXPECT_EQ(r.out.find("records_started"), std::string::npos) << "one summary line on standard output";
}
