// CPU cost of pushing, measured on the push thread's own CPU clock:
//  1. an idle sending session (RECORD answered, empty queue), per wall second;
//  2. 2 and 16 Mbit/s 25 fps H.264 + AAC in real time over TCP and UDP to FFmpeg as RTSP
//     receiver: the push thread, the whole tovanta-push process, and FFmpeg publishing the same
//     media (ffmpeg -re -i clip -c copy -f rtsp -rtsp_transport tcp|udp) to the same receiver;
//  3. 100 sessions in one process, 25 fps each, to a loopback receiver: real time kept?
//  4. 60 s of 2 Mbit/s H.264 + AAC side by side with FFmpeg, whole run and steady state (10-55 s):
//     tovanta-push, and the library's push thread and caller, paced per frame and per period;
//  5. N sessions x 25 fps H.264 + AAC to one loopback receiver: CPU and RSS per session, PushFrame.
//  6. the same load on the I/O loop, through a stand-in loop client (bench/loop_standin.h): K loop
//     threads against a thread (and loop) per session; CPU per session, post p99, eventfd writes
//     per frame; and the cost of 1,000 idle clients.
// Usage: bench_push_cpu [seconds [streams]]   (default 10 per measurement; "streams": part 2 only)
//        bench_push_cpu ratio [seconds [plain]]   part 4 ("plain": without the option runs)
//        bench_push_cpu sessions [seconds [N...]]  part 5 (default 20 s; 1 100 500 1000)
//        bench_push_cpu sessions [seconds [N...]] --loop K   part 6 (K loop threads; 1 2 3 4 100
//                                                  500 1000 by default)
//        bench_push_cpu sessions [seconds [N...]] [--io K] [--idle] [--beside]   part 5 with every
//                                                  session on K pool loops; --idle: connected, no
//                                                  frames; --beside: FFmpeg publishes the same
//                                                  clip meanwhile, and each session is set against it
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/loop_standin.h"
#include "bench/loopback_receiver.h"
#include "bench/media_desc.h"
#include "platform/log.h"
#include "media_reader.h"
#include "tovanta/options.h"
#include "tovanta/session.h"
#include "tovanta/tovanta.h"

using benchrx::mono_now;
using benchrx::thread_cpu;

namespace {

// The library logs every request and response; the figures are what matters here.
void drop_log(int, const char *, const char *, void *) {}

// Length of one measurement in parts 1 to 3, in seconds; main() replaces it from the command line
// with at least 1. Parts 4 to 6 get their length as an argument instead and don't read it.
double g_seconds = 10;
bool g_withOptions = true;  // side by side: also the runs with a send delay and AAC frames sharing packets
constexpr double kSettleSec = 2;  // start-up left out of the steady-state figures

// One access unit or one AAC frame held in memory. pts is in seconds from the start of the clip,
// not in RTP ticks, and key stays false for audio. The push loops lend out pointers into data, so
// a vector of these must not change while it is being pushed.
struct Frame {
    bool video;
    bool key;
    double pts;
    std::vector<uint8_t> data;
};

// readlink() does not terminate the string, so one byte of the buffer is kept free for the zero.
// For a program at /a/b/bench the result is "/a/b"; if the link can't be read, the current
// directory stands in.
std::string exe_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string s(buf);
    return s.substr(0, s.find_last_of('/'));
}

// User plus system time of all threads in this process. The loopback receiver runs in this process
// too, so callers subtract its own CPU figure where they want the sending side alone. Spawned
// FFmpeg and tovanta-push processes are not part of RUSAGE_SELF.
double process_cpu() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
}

// Starts argv with stdin from /dev/null and both outputs in the log, which is emptied first. The
// child leaves with _exit(127) when the program can't be executed, so it does not flush stdio
// buffers copied from the parent. The caller owns the returned pid and must hand it to reap(), or
// the child stays a zombie.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log) {
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> a;
        for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    return pid;
}

// Waits up to timeout_sec; then SIGINT, then SIGKILL. Returns the child's CPU seconds.
double reap(pid_t pid, double timeout_sec, int *status = nullptr) {
    rusage ru{};
    int st = 0;
    double end = mono_now() + timeout_sec;
    int sig = SIGINT;
    for (;;) {
        // wait4() fills in the usage as it collects the child, so the CPU figure is final and
        // finer than the clock ticks from /proc. WNOHANG with the 10 ms sleep lets the deadline be
        // checked in between; a wall time taken after reap() can be late by about that much.
        pid_t r = wait4(pid, &st, WNOHANG, &ru);
        if (r == pid) break;
        // The first time the deadline passes, SIGINT goes out and lets FFmpeg close its session; 3
        // s later, and every 3 s after that, SIGKILL. With timeout_sec 0 the interrupt is sent
        // practically at once, which is how callers end a process that would otherwise run on.
        if (mono_now() > end) {
            kill(pid, sig);
            sig = SIGKILL;
            end = mono_now() + 3;
        }
        usleep(10000);
    }
    if (status) *status = st;
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
}

// CPU seconds of a running child from /proc (clock ticks), or -1.
double proc_stat_cpu(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');  // the command name may hold spaces
    unsigned long utime = 0, stime = 0;
    // The scan starts two characters after the bracket, at the state field, and skips eleven
    // fields to reach utime and stime. With 100 ticks a second, utime 180 and stime 70 give 2.5 s,
    // and 10 ms is the smallest step this can show.
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

// Runs one FFmpeg job to its end, with a limit of 120 s before reap() interrupts it. Only a normal
// exit with code 0 counts as success, so a missing ffmpeg (127 from spawn()) and a job ended by a
// signal both give false. The -y flag lets it overwrite a leftover output file.
bool run_ffmpeg(std::vector<std::string> args, const std::string &log) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    int status = -1;
    reap(spawn(args, log), 120, &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Asks the kernel's socket table through ss rather than connecting: FFmpeg in listen mode takes a
// single client, and a trial connection would use up that place. The grep turns an empty listing
// into a failing exit status, which is polled again after 50 ms until the timeout.
bool listening(int port, double timeout_sec) {
    std::string cmd = "ss -ltnH 'sport = :" + std::to_string(port) + "' 2>/dev/null | grep -q .";
    double end = mono_now() + timeout_sec;
    while (mono_now() < end) {
        if (system(cmd.c_str()) == 0) return true;
        usleep(50000);
    }
    return false;
}

// Nothing holds the port once this returns, so callers pass it to start_receiver() straight away
// and take a new one for each run.
int free_port() {
    benchrx::LoopbackReceiver probe(false);  // binds port 0 and gives it back on exit
    return probe.port();
}

// Starts FFmpeg as a listening RTSP server that discards the media. On success the caller owns the
// pid and must reap() it after the publisher is gone; on failure the child has already been reaped
// and the result is -1.
pid_t start_receiver(int port, const std::string &log) {
    // Rounds to an even port just above the RTSP port, since RTP takes the even port of a pair and
    // RTCP the odd one after it. Port 40000 and port 40001 both give 40002, and the range then
    // runs to 40042.
    int udp = (port + 2) & ~1;
    pid_t pid = spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info", "-rtsp_flags", "listen",
                       "-listen_timeout", "30", "-timeout", "5000000", "-buffer_size", "4194304",
                       "-min_port", std::to_string(udp), "-max_port", std::to_string(udp + 40), "-i",
                       "rtsp://127.0.0.1:" + std::to_string(port) + "/cpu", "-map", "0", "-c", "copy",
                       "-f", "null", "-"},
                      log);
    if (!listening(port, 10)) {
        reap(pid, 0);
        return -1;
    }
    return pid;
}

// Reads both clips into one list in the order they are to be pushed. A file that can't be opened
// adds no frames: ps is written only if the video opened, rate and channels only if the audio did,
// so callers set them to zero first and check for an empty list.
std::vector<Frame> load_frames(const std::string &video, const std::string &audio, double seconds,
                               uint32_t *rate, uint32_t *channels, tvpush::ParamSets *ps) {
    std::vector<Frame> out;
    FILE *f = fopen(video.c_str(), "rb");
    if (f) {
        tvpush::AnnexBReader r(tvpush::VideoCodec::H264, f);
        tvpush::AccessUnit au;
        // The raw stream has no timestamps, so time comes from the frame's index at 25 fps: a
        // limit of 10 s keeps indexes 0 to 249. This is right only for a 25 fps clip without
        // reordered frames.
        for (int i = 0; r.next(au) > 0 && i / 25.0 < seconds; ++i) out.push_back({true, au.key, i / 25.0, au.data});
        *ps = r.params();
        fclose(f);
    }
    f = audio.empty() ? nullptr : fopen(audio.c_str(), "rb");
    if (f) {
        tvpush::AdtsReader r(f);
        tvpush::AudioFrame af;
        uint64_t samples = 0;
        // The operands must stay in this order: the sample rate is asked for after next() has
        // delivered a frame, so a header has been read by then. Time is the count of samples so
        // far; at 44100 Hz and 1024 samples a frame, the frames fall at 0, 23.2 and 46.4 ms.
        while (r.next(af) > 0 && double(samples) / r.samplerate() < seconds) {
            out.push_back({false, false, double(samples) / r.samplerate(), af.data});
            samples += af.samples;
        }
        *rate = r.samplerate();
        *channels = r.channels();
        fclose(f);
    }
    // Video was added first, and a stable sort keeps that order for equal times, so at 0 s the
    // video frame goes ahead of the audio frame.
    std::stable_sort(out.begin(), out.end(), [](const Frame &a, const Frame &b) { return a.pts < b.pts; });
    return out;
}

using benchrx::fill_desc;

// Frames reported as sent for one session. It is atomic because the event callback adds to it
// while the bench thread polls it to see whether the queue has drained. The object must outlive
// its session, which holds a plain pointer to it.
struct Counter {
    std::atomic<uint64_t> sent{0};
};

int count_sent(int, int code, void *, void *user) {
    if (code == PUSH_EVENT_FRAME_SENT) static_cast<Counter *>(user)->sent.fetch_add(1);
    return 0;
}

// Builds the library's frame descriptor without copying the media: data points into fr, which has
// to stay alive during the push. The const is cast away only because the field's type is not
// const.
MEDIA_FRAME_T make_frame(const Frame &fr, const timeval &wall0) {
    MEDIA_FRAME_T f;
    memset(&f, 0, sizeof f);
    f.mediaType = fr.video ? MEDIA_TYPE_VIDEO : MEDIA_TYPE_AUDIO;
    f.frameType = fr.video ? (fr.key ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA) : 0;
    f.u32AVFrameLen = static_cast<uint32_t>(fr.data.size());
    f.data = const_cast<unsigned char *>(fr.data.data());
    // Adds in whole microseconds and carries into the seconds, so that the fraction stays below
    // one million. With wall0 at 900000 us and pts 0.24 s the sum is 1140000, which gives one
    // second more and 140000 us. The added 0.5 rounds the product to the nearest microsecond.
    uint64_t us = uint64_t(wall0.tv_usec) + uint64_t(fr.pts * 1e6 + 0.5);
    f.timestampSec = static_cast<uint32_t>(wall0.tv_sec + us / 1000000);
    f.timestampUsec = static_cast<uint32_t>(us % 1000000);
    return f;
}

// Takes an absolute time on the mono_now() clock, so a late wake-up shortens the next sleep and
// the schedule does not drift. A time already past returns at once, and a caller that has fallen
// behind catches up without sleeping.
void sleep_until(double t) {
    double d = t - mono_now();
    if (d > 0) usleep(static_cast<useconds_t>(d * 1e6));
}

// Gives access to the session structure behind the public handle, which the bench needs for
// pushThread. It is a bare cast, so it holds only as long as the handle is a pointer to that
// structure.
PUSH_SESSION_T *session_of(TOVANTA_HANDLE h) { return static_cast<PUSH_SESSION_T *>(h); }

// Resident memory from the second field of statm, which counts pages; with 4096-byte pages the
// count is multiplied by 4 to get KiB. It covers the whole process, the in-process receiver
// included. Zero means it could not be read.
long rss_kb() {
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0, resident = 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// 1 -------------------------------------------------------------------------------------------
void idle_session(bool udp) {
    benchrx::LoopbackReceiver rx;
    Counter c;
    TOVANTA_HANDLE h = Tovanta_Create();
    Tovanta_SetEventCallback(h, count_sent, 0, &c);
    MEDIA_DESC_T d;
    fill_desc(d, tvpush::ParamSets{{}, {0x67, 0x42, 0xC0, 0x1F}, {0x68, 0xCE, 0x3C, 0x80}}, 44100, 2);
    // The start must return 0 and the receiver must then see RECORD within 5 s; if the start
    // fails, the wait is skipped. Either failure still stops and releases the handle before
    // returning.
    if (Tovanta_StartStream(h, "127.0.0.1", static_cast<uint16_t>(rx.port()), "idle",
                            udp ? TRANSPORT_UDP : TRANSPORT_TCP, "", "", &d, 1024, 0) != 0 ||
        !rx.wait_recording(1, 5)) {
        printf("  idle %s: the session did not reach RECORD\n", udp ? "UDP" : "TCP");
        Tovanta_StopStream(h);
        Tovanta_Release(h);
        return;
    }
    // Leaves 200 ms for work from the session's set-up to settle, so it does not fall into the
    // idle window. Both clock readings are taken before StopStream, which keeps the cost of
    // stopping out as well.
    usleep(200000);
    pthread_t t = session_of(h)->pushThread;
    double c0 = thread_cpu(t), w0 = mono_now();
    usleep(static_cast<useconds_t>(g_seconds * 1e6));
    double c1 = thread_cpu(t), w1 = mono_now();
    Tovanta_StopStream(h);
    Tovanta_Release(h);
    // CPU time over the measured wall time, not over the length asked for, since the sleep can
    // overrun. As an example, 5 ms of CPU in 10 s is 0.05 %, half of the target.
    double pct = 100 * (c1 - c0) / (w1 - w0);
    printf("  idle sending session over %s: push thread %.3f ms CPU in %.1f s = %.4f %% of a core "
           "(target <= 0.1 %%)\n", udp ? "UDP" : "TCP", (c1 - c0) * 1e3, w1 - w0, pct);
}

// 2 -------------------------------------------------------------------------------------------
// The test AAC clip, or for other lengths the clip looped to clipSec (made once).
std::string clip_audio(const std::string &dir, int clipSec) {
    const std::string src = std::string(TOVANTA_TEST_DATA) + "/clip.aac";
    if (clipSec == 10) return src;
    const std::string out = dir + "/clip_" + std::to_string(clipSec) + "s.aac";
    struct stat st;
    // A file made by an earlier run is reused. The size check keeps an empty file left by a failed
    // job from being taken for a finished clip. An empty string as result tells the caller that
    // FFmpeg could not make it.
    if (stat(out.c_str(), &st) == 0 && st.st_size > 0) return out;
    if (!run_ffmpeg({"-stream_loop", "-1", "-i", src, "-t", std::to_string(clipSec), "-c", "copy", "-f", "adts", out},
                    dir + "/clip_audio.log"))
        return "";
    return out;
}

// One clip of `mbit` Mbit/s 1280x720 25 fps H.264 (10 s) and the same with the AAC clip in MP4
// for FFmpeg's publisher. False when FFmpeg could not make them.
bool make_clip(const std::string &dir, int mbit, std::string *h264, std::string *mp4, int clipSec = 10) {
    // The tag names the cached files, so whatever distinguishes two clips has to be in it: 2
    // Mbit/s gives clip_2m for 10 s and clip_2m_60s for 60 s. After a change to the encoder
    // settings, old files under the same name would still be used until deleted.
    const std::string tag = "clip_" + std::to_string(mbit) + "m" + (clipSec == 10 ? "" : "_" + std::to_string(clipSec) + "s");
    *h264 = dir + "/" + tag + ".h264";
    *mp4 = dir + "/" + tag + ".mp4";
    const std::string rate = std::to_string(mbit * 1000) + "k";
    struct stat st;
    bool ok = true;
    // The AAC clip lasts 10 s; longer runs play it in a loop.
    const std::string audio = clip_audio(dir, clipSec);
    if (audio.empty()) return false;
    if (stat(h264->c_str(), &st) != 0 || st.st_size == 0) {
        // Without B-frames (-bf 0) the decoding order is also the display order, which
        // load_frames() relies on when it derives time from the index. A group of 50 frames puts a
        // key frame every 2 s. The rate buffer follows the bit rate in whole megabits: 2M for 2
        // Mbit/s and 9M for 16.
        ok = run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25,noise=alls=12:allf=t", "-t",
                         std::to_string(clipSec),
                         "-c:v", "libx264", "-preset", "veryfast", "-b:v", rate, "-maxrate", rate, "-bufsize",
                         std::to_string(mbit / 2 + 1) + "M", "-g", "50", "-bf", "0", "-bsf:v",
                         "h264_mp4toannexb", "-f", "h264", *h264},
                        dir + "/" + tag + ".log");
    }
    // Muxing is tried only if the H.264 file is there. Raw H.264 has no timing, so -r 25 on the
    // input supplies it, and aac_adtstoasc turns the ADTS headers into the form MP4 needs. Both
    // streams are copied, so FFmpeg publishes the same encoded pictures as the library.
    if (ok && (stat(mp4->c_str(), &st) != 0 || st.st_size == 0)) {
        ok = run_ffmpeg({"-r", "25", "-i", *h264, "-i", audio, "-map", "0:v", "-map", "1:a", "-c", "copy",
                         "-bsf:a", "aac_adtstoasc", *mp4},
                        dir + "/" + tag + ".log");
    }
    return ok;
}

// Result of one real-time run. The initial values mean that nothing was measured: with wall 0 the
// percentage comes out as 0, and a negative settled makes the caller leave out the steady-state
// comparison.
struct Cost {
    double cpu = -1;      // CPU seconds of the whole run
    double wall = 0;
    double settled = -1;  // CPU rate (cores) after the first kSettleSec
};

// The library in this process, paced in real time on this thread: the push thread's CPU.
Cost library_run(const std::vector<Frame> &frames, const tvpush::ParamSets &ps, uint32_t rate,
                 uint32_t channels, bool udp, const std::string &dir, uint64_t *sentOut) {
    Cost out;
    int port = free_port();
    pid_t rx = start_receiver(port, dir + "/receiver_tovanta.log");
    if (rx < 0) return out;
    Counter c;
    TOVANTA_HANDLE h = Tovanta_Create();
    Tovanta_SetEventCallback(h, count_sent, 0, &c);
    MEDIA_DESC_T d;
    fill_desc(d, ps, rate, channels);
    Tovanta_StartStream(h, "127.0.0.1", static_cast<uint16_t>(port), "cpu", udp ? TRANSPORT_UDP : TRANSPORT_TCP,
                        "", "", &d, 2048, 0);
    // There is no wait for RECORD here, so connection work that the push thread does after this
    // point is part of cpu. The settled rate leaves it out by starting at kSettleSec.
    pthread_t t = session_of(h)->pushThread;
    timeval wall0;
    // Two clocks are read together: wall0 only stamps the frames, while t0 on the monotonic clock
    // paces them, so a change of the system time can't disturb the pacing.
    gettimeofday(&wall0, nullptr);
    double t0 = mono_now(), c0 = thread_cpu(t);
    double c_settled = -1, t_settled = 0;
    for (const Frame &fr : frames) {
        sleep_until(t0 + fr.pts);
        // Taken once, at the first frame due at 2 s or later and after the sleep for it, so the
        // rate afterwards covers running time alone. The -1 marks that it has not been read yet; a
        // clip shorter than 2 s leaves settled unset.
        if (c_settled < 0 && fr.pts >= kSettleSec) {
            c_settled = thread_cpu(t);
            t_settled = mono_now();
        }
        MEDIA_FRAME_T f = make_frame(fr, wall0);
        Tovanta_PushFrame(h, &f);
    }
    // Frames still queued cost the push thread CPU too, so the end is read once all are reported
    // sent, or after 5 s. If some are missing by then, the printed sent count shows it.
    double drain_end = mono_now() + 5;
    while (c.sent.load() < frames.size() && mono_now() < drain_end) usleep(1000);
    double c1 = thread_cpu(t), t1 = mono_now();
    Tovanta_StopStream(h);
    Tovanta_Release(h);
    reap(rx, 10);
    out.cpu = c1 - c0;
    out.wall = t1 - t0;
    if (c_settled >= 0 && t1 > t_settled) out.settled = (c1 - c_settled) / (t1 - t_settled);
    *sentOut = c.sent.load();
    return out;
}

// A publisher process (tovanta-push or FFmpeg) against a fresh FFmpeg receiver.
Cost process_run(std::vector<std::string> argv, int port, const std::string &dir, const std::string &name) {
    Cost out;
    pid_t rx = start_receiver(port, dir + "/receiver_" + name + ".log");
    if (rx < 0) return out;
    double f0 = mono_now();
    pid_t pub = spawn(argv, dir + "/publisher_" + name + ".log");
    // The CPU used up to here is start-up and is taken off the total: with 0.10 s used at 2 s and
    // 0.50 s at the end of a 10 s run, the settled rate is 0.40 / 8 = 0.05 cores. If the /proc
    // reading fails, only the whole-run figure is given.
    sleep_until(f0 + kSettleSec);
    const double cs = proc_stat_cpu(pub), ts = mono_now();
    out.cpu = reap(pub, g_seconds + 30);
    out.wall = mono_now() - f0;
    if (cs >= 0 && f0 + out.wall > ts) out.settled = (out.cpu - cs) / (f0 + out.wall - ts);
    reap(rx, 10);
    return out;
}

// For 2 and 16 Mbit/s H.264 + AAC in real time over TCP and UDP: the push thread, the whole
// tovanta-push process and FFmpeg publishing the same media to the same receiver.
void stream_vs_ffmpeg(int mbit) {
    // Work files go in a folder of their own, away from the bench programs.
    const std::string dir = exe_dir() + "/push_cpu_files";
    // The result is not checked because the folder usually exists from an earlier run. If it could
    // not be made, the clip can't be written either and make_clip() reports that.
    mkdir(dir.c_str(), 0755);
    const std::string audio = std::string(TOVANTA_TEST_DATA) + "/clip.aac";
    const std::string pusher = exe_dir() + "/../tools/tovanta-push";
    std::string clip, muxed;
    if (!make_clip(dir, mbit, &clip, &muxed)) {
        printf("  %d Mbit/s stream: could not make the clip (ffmpeg missing?)\n", mbit);
        return;
    }
    uint32_t rate = 0, channels = 0;
    tvpush::ParamSets ps;
    // The clip made above lasts 10 s, so a longer g_seconds adds no frames. The same limit goes to
    // the two publisher processes as -t.
    std::vector<Frame> frames = load_frames(clip, audio, g_seconds, &rate, &channels, &ps);
    uint64_t vbytes = 0;
    for (const Frame &f : frames) vbytes += f.video ? f.data.size() : 0;
    const double media = frames.empty() ? 0 : frames.back().pts;
    printf("  %.1f Mbit/s video + AAC, %zu frames over %.1f s media, to FFmpeg in listen mode:\n",
           vbytes * 8 / std::max(media, 1e-9) / 1e6, frames.size(), media);
    const std::string secs = std::to_string(g_seconds);
    // The three publishers run one after the other, each on a new port with a new receiver, so
    // none of them takes CPU time or cache from another. The library runs inside this process; the
    // other two are measured as whole processes, program start included.
    for (bool udp : {false, true}) {
        const char *tr = udp ? "udp" : "tcp";
        uint64_t sent = 0;
        const Cost lib = library_run(frames, ps, rate, channels, udp, dir, &sent);
        int port = free_port();
        std::vector<std::string> cmd = {pusher, "-i", clip, "-a", audio, "-t", secs, "-q", "2048", "--quiet",
                                        udp ? "--udp" : "--tcp", "rtsp://127.0.0.1:" + std::to_string(port) + "/cpu"};
        const Cost tool = process_run(cmd, port, dir, "tovanta_push");
        port = free_port();
        const Cost ff = process_run({"ffmpeg", "-nostdin", "-v", "error", "-re", "-t", secs, "-i", muxed, "-c",
                                     "copy", "-rtsp_transport", tr, "-f", "rtsp",
                                     "rtsp://127.0.0.1:" + std::to_string(port) + "/cpu"},
                                    port, dir, "ffmpeg");
        auto pct = [](const Cost &c) { return c.wall > 0 ? 100 * c.cpu / c.wall : 0; };
        // Gives 0 where a run failed: an unmeasured base would divide by zero, and a negative
        // first value means no reading. A printed ratio of 0.000 can therefore stand for a missing
        // measurement.
        auto ratio = [](double a, double b) { return b > 0 && a >= 0 ? a / b : 0; };
        printf("   %s: push thread %7.1f ms = %6.3f %%  (sent %llu/%zu)\n", udp ? "UDP" : "TCP", lib.cpu * 1e3,
               pct(lib), (unsigned long long)sent, frames.size());
        printf("        tovanta-push %7.1f ms = %6.3f %%   ffmpeg %7.1f ms = %6.3f %% of a core\n", tool.cpu * 1e3,
               pct(tool), ff.cpu * 1e3, pct(ff));
        printf("        ratios to ffmpeg: push thread %.3f (target <= 0.2), tovanta-push %.3f (target <= 0.333)\n",
               ratio(pct(lib), pct(ff)), ratio(pct(tool), pct(ff)));
        if (lib.settled >= 0 && tool.settled >= 0 && ff.settled > 0)
            printf("        after the first %.0f s: push thread %.3f, tovanta-push %.3f\n", kSettleSec,
                   lib.settled / ff.settled, tool.settled / ff.settled);
    }
}

// 3 -------------------------------------------------------------------------------------------
// The threads that run the sessions: a push thread each, or the pool loops they share.
std::vector<pthread_t> session_threads(const std::vector<TOVANTA_HANDLE> &hs) {
    // Keeps each thread once. With 1000 sessions on 2 pool loops the list has 2 entries; reading
    // the clock through each session instead would count each loop's CPU 500 times. Sessions with
    // no thread are passed over.
    std::vector<pthread_t> out;
    for (TOVANTA_HANDLE h : hs) {
        const pthread_t t = session_of(h)->pushThread;
        bool seen = false;
        for (pthread_t o : out) seen = seen || pthread_equal(o, t);
        if (!seen && t != 0) out.push_back(t);
    }
    return out;
}

void hundred_sessions(int n) {
    const std::string video = std::string(TOVANTA_TEST_DATA) + "/clip.h264";
    uint32_t rate = 0, channels = 0;
    tvpush::ParamSets ps;
    // The limit of 1e9 s means the whole clip. No audio file is named, so rate and channels stay 0
    // and the sessions carry video alone.
    std::vector<Frame> clip = load_frames(video, "", 1e9, &rate, &channels, &ps);
    if (clip.empty()) {
        printf("  %d sessions: no clip\n", n);
        return;
    }
    const int frames = static_cast<int>(g_seconds * 25);
    benchrx::LoopbackReceiver rx;
    std::vector<std::unique_ptr<Counter>> counters;
    std::vector<TOVANTA_HANDLE> hs;
    MEDIA_DESC_T d;
    fill_desc(d, ps, 0, 0);
    for (int i = 0; i < n; ++i) {
        // Held by pointer on purpose: the session is given the counter's address, and that must
        // stay the same when the vector grows.
        counters.push_back(std::make_unique<Counter>());
        TOVANTA_HANDLE h = Tovanta_Create();
        Tovanta_SetEventCallback(h, count_sent, i, counters.back().get());
        std::string name = "s" + std::to_string(i);
        if (Tovanta_StartStream(h, "127.0.0.1", static_cast<uint16_t>(rx.port()), name.c_str(), TRANSPORT_TCP,
                                "", "", &d, 512, 0) != 0) {
            printf("  session %d did not start\n", i);
        }
        // A session that did not start is kept in the list too, so indexes match the counters and
        // the handle is still released at the end.
        hs.push_back(h);
    }
    if (!rx.wait_recording(n, 20)) printf("  only %d of %d sessions reached RECORD\n", rx.recording(), n);
    usleep(100000);

    std::vector<double> cpu0;
    for (TOVANTA_HANDLE h : hs) cpu0.push_back(thread_cpu(session_of(h)->pushThread));
    const double rx0 = rx.cpu_seconds(), p0 = process_cpu();
    timeval wall0;
    gettimeofday(&wall0, nullptr);
    const double t0 = mono_now();
    double worst_push_call = 0;
    for (int k = 0; k < frames; ++k) {
        sleep_until(t0 + k / 25.0);
        // The clip is repeated, but time runs on: with a clip of 250 pictures, frame 300 carries
        // picture 50 stamped 12.0 s. The stamped frame has no data of its own; length and pointer
        // are set afterwards to the clip's, which saves a copy per frame.
        const Frame &fr = clip[static_cast<size_t>(k) % clip.size()];
        Frame stamped = {true, fr.key, k / 25.0, {}};
        MEDIA_FRAME_T f = make_frame(stamped, wall0);
        f.u32AVFrameLen = static_cast<uint32_t>(fr.data.size());
        f.data = const_cast<unsigned char *>(fr.data.data());
        double a = mono_now();
        for (TOVANTA_HANDLE h : hs) Tovanta_PushFrame(h, &f);
        // This is the mean per call over one round of all sessions, and the largest such mean is
        // kept. A round of 500 us over 100 sessions counts as 5 us, so a single slow call is
        // spread over the round.
        worst_push_call = std::max(worst_push_call, (mono_now() - a) / n);
    }
    double end = mono_now() + 5;
    auto all_sent = [&] {
        for (auto &c : counters)
            if (c->sent.load() < static_cast<uint64_t>(frames)) return false;
        return true;
    };
    while (!all_sent() && mono_now() < end) usleep(1000);
    // Read after the queues have drained, so the CPU shares below cover pushing and draining
    // together. The push threads' clocks are read before the sessions are stopped.
    const double t1 = mono_now();
    double push_cpu = 0;
    for (size_t i = 0; i < hs.size(); ++i) push_cpu += thread_cpu(session_of(hs[i])->pushThread) - cpu0[i];
    const double rx_cpu = rx.cpu_seconds() - rx0, proc = process_cpu() - p0;
    for (TOVANTA_HANDLE h : hs) {
        Tovanta_StopStream(h);
        Tovanta_Release(h);
    }

    // Lag of each frame's first packet behind its schedule, per connection.
    std::vector<std::vector<double>> first(static_cast<size_t>(n) + 8);
    std::vector<uint32_t> last_ts(first.size(), 0);
    std::vector<bool> seen(first.size(), false);
    for (const benchrx::Packet &p : rx.packets()) {
        // The table has 8 places more than there are sessions, and a connection numbered beyond it
        // is left out rather than written past the end.
        if (p.conn < 0 || static_cast<size_t>(p.conn) >= first.size() || p.channel != 0) continue;
        size_t c = static_cast<size_t>(p.conn);
        // All packets of one picture carry the same RTP timestamp, so a change of timestamp marks
        // the first packet of a new frame. The seen flag is needed because a stream may really
        // begin with timestamp 0, the value last_ts starts from.
        if (seen[c] && p.ts == last_ts[c]) continue;
        seen[c] = true;
        last_ts[c] = p.ts;
        first[c].push_back(p.arrival);
    }
    std::vector<double> lag;
    int complete = 0;
    for (auto &v : first) {
        if (v.empty()) continue;
        if (static_cast<int>(v.size()) >= frames) ++complete;
        // The k-th new timestamp on a connection is taken as frame k, due at t0 + k/25. Frame 50
        // is due 2 s after t0; if its first packet arrives at 2.003 s, the lag is 3 ms. Arrivals
        // beyond the number of frames pushed are ignored.
        for (size_t k = 0; k < v.size() && k < static_cast<size_t>(frames); ++k)
            lag.push_back(v[k] - (t0 + k / 25.0));
    }
    std::sort(lag.begin(), lag.end());
    // Picks a value from the sorted list without interpolation: of 1000 lags, q 0.99 takes index
    // 990. The min() keeps a q of 1 inside the list, and an empty list gives 0.
    auto pct = [&](double q) { return lag.empty() ? 0 : lag[std::min(lag.size() - 1, size_t(q * lag.size()))]; };
    uint64_t sent = 0;
    for (auto &c : counters) sent += c->sent.load();
    printf("  %d sessions x 25 fps H.264 (640x360 clip), %d frames each, TCP to one loopback receiver:\n", n,
           frames);
    printf("    frames sent %llu of %llu; sessions with every frame received: %d of %d\n",
           (unsigned long long)sent, (unsigned long long)n * frames, complete, n);
    printf("    lag of first packet behind schedule: p50 %.2f ms  p99 %.2f ms  max %.2f ms (frame period 40 ms)\n",
           pct(0.5) * 1e3, pct(0.99) * 1e3, lag.empty() ? 0 : lag.back() * 1e3);
    printf("    CPU over %.1f s: push threads %.1f ms (%.2f %% of a core, %.4f %% per session), receiver %.1f ms,\n"
           "    whole process %.1f ms (%.2f %% of a core); slowest PushFrame %.1f us\n",
           t1 - t0, push_cpu * 1e3, 100 * push_cpu / (t1 - t0), 100 * push_cpu / (t1 - t0) / n, rx_cpu * 1e3,
           proc * 1e3, 100 * proc / (t1 - t0), worst_push_call * 1e6);
}


// 4 -------------------------------------------------------------------------------------------
// The caller's pacing: one push per frame at its time, or one wake-up per video frame period
// that pushes the video frame and the audio due before the next one (up to a period early).
enum class Pacing { kPerFrame, kPerPeriod };

// CPU seconds of the calling thread.
double own_cpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Window {
    double cpu = -1;     // whole run, CPU seconds
    double wall = 0;
    double steady = -1;  // cores between kSteadyFrom and kSteadyTo
};
// Bounds of the steady state in seconds after the start of a run. In library_window() the second
// reading is taken at a push, so if the pushes end before 55 s the steady figures stay at -1.
constexpr double kSteadyFrom = 10, kSteadyTo = 55;

// The library in this process, 60 s in real time: its push thread, and this thread (pacing and
// PushFrame), whole run and steady state.
void library_window(const std::vector<Frame> &frames, const tvpush::ParamSets &ps, uint32_t rate, uint32_t channels,
                    bool udp, Pacing pacing, const std::string &dir, Window *push, Window *caller,
                    Window *inPush, uint64_t *sentOut, int sendDelayMs = 0, int aacPerPacket = 1,
                    bool fromCaller = false) {
    int port = free_port();
    pid_t rx = start_receiver(port, dir + "/receiver_lib.log");
    if (rx < 0) return;
    Counter c;
    TOVANTA_HANDLE h = Tovanta_Create();
    Tovanta_SetEventCallback(h, count_sent, 0, &c);
    // Options a library without them refuses; the figures then show that.
    if (sendDelayMs > 0) Tovanta_SetOption(h, 19, sendDelayMs);
    // Options are set between Tovanta_Create and StartStream, and only where they differ from the
    // plain run, so a plain run makes no SetOption call at all.
    if (aacPerPacket > 1) Tovanta_SetOption(h, 20, aacPerPacket);
    if (fromCaller) Tovanta_SetOption(h, 23, 1);
    MEDIA_DESC_T d;
    fill_desc(d, ps, rate, channels);
    Tovanta_StartStream(h, "127.0.0.1", static_cast<uint16_t>(port), "cpu", udp ? TRANSPORT_UDP : TRANSPORT_TCP,
                        "", "", &d, 2048, 0);
    pthread_t t = session_of(h)->pushThread, me = pthread_self();
    timeval wall0;
    gettimeofday(&wall0, nullptr);
    const double t0 = mono_now(), p0 = thread_cpu(t), m0 = thread_cpu(me);
    double ps0 = -1, ms0 = -1, ts0 = 0, ps1 = -1, ms1 = -1, ts1 = 0;
    double pacedUntil = -1, inWhole = 0, inSteady = 0;
    for (const Frame &fr : frames) {
        // Per frame, each push waits for its own time. Per period, a wake-up covers 40 ms: after
        // the one at 0 s, audio due at 0 and 23.2 ms is pushed at once, and the thread sleeps
        // again for the frame at 40 ms. This saves wake-ups at the price of audio going in early.
        if (pacing == Pacing::kPerFrame || fr.pts >= pacedUntil) {
            sleep_until(t0 + fr.pts);
            pacedUntil = fr.pts + 0.04;
        }
        // Real elapsed time decides, not the frame's pts, so the readings fall at the first push
        // at or after 10 s and 55 s. Their exact times are stored with them, and the rates are
        // divided by that interval instead of an assumed 45 s.
        const double now = mono_now() - t0;
        if (ps0 < 0 && now >= kSteadyFrom) {
            ps0 = thread_cpu(t), ms0 = thread_cpu(me), ts0 = mono_now();
        }
        if (ps1 < 0 && now >= kSteadyTo) {
            ps1 = thread_cpu(t), ms1 = thread_cpu(me), ts1 = mono_now();
        }
        MEDIA_FRAME_T f = make_frame(fr, wall0);
        // The caller's CPU inside PushFrame alone: its pacing (the sleeps and their wake-ups)
        // is the caller's own cost, not the library's.
        const double a = own_cpu();
        Tovanta_PushFrame(h, &f);
        const double b = own_cpu() - a;
        inWhole += b;
        // Uses the same bounds as the two clock readings, so that the time inside PushFrame
        // belongs to the same window as the thread figures it is added to.
        if (now >= kSteadyFrom && now < kSteadyTo) inSteady += b;
    }
    const double drainEnd = mono_now() + 5;
    while (c.sent.load() < frames.size() && mono_now() < drainEnd) usleep(1000);
    const double p1 = thread_cpu(t), m1 = thread_cpu(me), t1 = mono_now();
    Tovanta_StopStream(h);
    Tovanta_Release(h);
    reap(rx, 10);
    push->cpu = p1 - p0;
    caller->cpu = m1 - m0;
    inPush->cpu = inWhole;
    push->wall = caller->wall = inPush->wall = t1 - t0;
    // Needs both readings and some push-thread CPU between them; otherwise all three steady values
    // keep their -1. If the receiver did not start, the function returned earlier and the results
    // are untouched, which is why the caller presets sent to 0.
    if (ps0 >= 0 && ps1 > ps0) {
        push->steady = (ps1 - ps0) / (ts1 - ts0);
        caller->steady = (ms1 - ms0) / (ts1 - ts0);
        inPush->steady = inSteady / (ts1 - ts0);
    }
    *sentOut = c.sent.load();
}

// A publisher process against a fresh FFmpeg receiver: whole run and steady state.
Window process_window(std::vector<std::string> argv, int port, const std::string &dir, const std::string &name,
                      double seconds) {
    Window out;
    pid_t rx = start_receiver(port, dir + "/receiver_" + name + ".log");
    if (rx < 0) return out;
    const double f0 = mono_now();
    pid_t pub = spawn(argv, dir + "/publisher_" + name + ".log");
    sleep_until(f0 + kSteadyFrom);
    // Both readings come from /proc while the publisher is running. Over the 45 s between them one
    // tick at 100 ticks a second is about 0.02 % of a core, which bounds how fine the steady
    // figure can be. The whole-run CPU comes from reap() instead.
    const double c0 = proc_stat_cpu(pub), s0 = mono_now();
    sleep_until(f0 + kSteadyTo);
    const double c1 = proc_stat_cpu(pub), s1 = mono_now();
    out.cpu = reap(pub, seconds + 30);
    out.wall = mono_now() - f0;
    if (c0 >= 0 && c1 > c0) out.steady = (c1 - c0) / (s1 - s0);
    reap(rx, 10);
    return out;
}

// 60 s of 2 Mbit/s H.264 + AAC in real time, TCP and UDP: tovanta-push and the library beside
// FFmpeg publishing the same clip to its own FFmpeg listener, ratios taken in the same run.
void side_by_side(double seconds) {
    const std::string dir = exe_dir() + "/push_cpu_files";
    mkdir(dir.c_str(), 0755);
    const std::string pusher = exe_dir() + "/../tools/tovanta-push";
    // Whole seconds are used for the clip's name, its length and the -t of the publishers, so that
    // all runs cover the same media; 60.5 becomes 60.
    const int clipSec = static_cast<int>(seconds);
    const std::string audio = clip_audio(dir, clipSec);
    std::string clip, muxed;
    if (audio.empty() || !make_clip(dir, 2, &clip, &muxed, clipSec)) {
        printf("side by side: could not make the clip (ffmpeg missing?)\n");
        return;
    }
    uint32_t rate = 0, channels = 0;
    tvpush::ParamSets ps;
    std::vector<Frame> frames = load_frames(clip, audio, seconds, &rate, &channels, &ps);
    const std::string secs = std::to_string(clipSec);
    printf("side by side, %d s of 2 Mbit/s H.264 + AAC in real time (steady state %.0f-%.0f s):\n", clipSec,
           kSteadyFrom, kSteadyTo);
    auto pct = [](const Window &w) { return w.wall > 0 ? 100 * w.cpu / w.wall : 0; };
    auto ratio = [](double a, double b) { return b > 0 && a >= 0 ? a / b : 0; };
    // Runs follow one another in real time. With the options on there are four process runs and
    // four library runs per transport, so 60 s of media takes about 16 minutes for TCP and UDP
    // together.
    for (bool udp : {false, true}) {
        const char *tr = udp ? "udp" : "tcp";
        int port = free_port();
        const Window ff = process_window({"ffmpeg", "-nostdin", "-v", "error", "-re", "-t", secs, "-i", muxed, "-c",
                                          "copy", "-rtsp_transport", tr, "-f", "rtsp",
                                          "rtsp://127.0.0.1:" + std::to_string(port) + "/cpu"},
                                         port, dir, "ffmpeg", seconds);
        port = free_port();
        const Window tool = process_window({pusher, "-i", clip, "-a", audio, "-t", secs, "-q", "2048", "--quiet",
                                            udp ? "--udp" : "--tcp",
                                            "rtsp://127.0.0.1:" + std::to_string(port) + "/cpu"},
                                           port, dir, "tovanta_push", seconds);
        printf("  %s: ffmpeg %.3f %% of a core (steady %.3f %%), tovanta-push %.3f %% (steady %.3f %%)\n",
               udp ? "UDP" : "TCP", pct(ff), 100 * ff.steady, pct(tool), 100 * tool.steady);
        printf("       tovanta-push / ffmpeg: whole run %.3f, steady %.3f\n", ratio(pct(tool), pct(ff)),
               ratio(tool.steady, ff.steady));
        {
            // What sending from the caller's thread saves: the same run with the push thread
            // sending every frame.
            port = free_port();
            const Window loop = process_window({pusher, "-i", clip, "-a", audio, "-t", secs, "-q", "2048", "--quiet",
                                                "--send-from-caller", "0", udp ? "--udp" : "--tcp",
                                                "rtsp://127.0.0.1:" + std::to_string(port) + "/cpu"},
                                               port, dir, "tovanta_push_loop", seconds);
            printf("       tovanta-push --send-from-caller 0: %.3f %% (steady %.3f %%), / ffmpeg: whole run %.3f, "
                   "steady %.3f\n",
                   pct(loop), 100 * loop.steady, ratio(pct(loop), pct(ff)), ratio(loop.steady, ff.steady));
        }
        if (g_withOptions) {
            port = free_port();
            const Window opt = process_window({pusher, "-i", clip, "-a", audio, "-t", secs, "-q", "2048", "--quiet",
                                               "--send-delay", "5", "--aac-per-packet", "3", udp ? "--udp" : "--tcp",
                                               "rtsp://127.0.0.1:" + std::to_string(port) + "/cpu"},
                                              port, dir, "tovanta_push_opt", seconds);
            printf("       tovanta-push --send-delay 5 --aac-per-packet 3: %.3f %% (steady %.3f %%), / ffmpeg: "
                   "whole run %.3f, steady %.3f\n",
                   pct(opt), 100 * opt.steady, ratio(pct(opt), pct(ff)), ratio(opt.steady, ff.steady));
        }
        struct Row {
            Pacing pacing;
            int delay, aac;
            bool fromCaller;
        };
        std::vector<Row> rows = {{Pacing::kPerFrame, 0, 1, false},
                                 {Pacing::kPerPeriod, 0, 1, false},
                                 {Pacing::kPerPeriod, 0, 1, true}};
        // The text printed for a row with a delay says "5 ms" and "3 AAC" literally, so it has to
        // be changed together with these numbers.
        if (g_withOptions) rows.push_back({Pacing::kPerPeriod, 5, 3, false});
        for (const Row &row : rows) {
            const Pacing pacing = row.pacing;
            Window push, caller, inPush;
            uint64_t sent = 0;
            library_window(frames, ps, rate, channels, udp, pacing, dir, &push, &caller, &inPush, &sent, row.delay,
                           row.aac, row.fromCaller);
            printf("       library, caller paced %s%s%s: push thread %.3f %% (steady %.3f %%), caller %.3f %% "
                   "(steady %.3f %%), sent %llu/%zu\n",
                   pacing == Pacing::kPerFrame ? "per frame " : "per period",
                   row.delay > 0 ? ", send delay 5 ms, 3 AAC per packet" : "",
                   row.fromCaller ? ", sent from the caller's thread" : "", pct(push), 100 * push.steady,
                   pct(caller), 100 * caller.steady, (unsigned long long)sent, frames.size());
            // The library runs inside the bench, so the push thread alone leaves out the cost of
            // pushing. The sum with the caller's thread is the figure closest to a whole publisher
            // process such as FFmpeg.
            printf("         / ffmpeg: push thread %.3f (steady %.3f), push thread + caller %.3f (steady %.3f)\n",
                   ratio(pct(push), pct(ff)), ratio(push.steady, ff.steady),
                   ratio(pct(push) + pct(caller), pct(ff)), ratio(push.steady + caller.steady, ff.steady));
            printf("         PushFrame itself %.3f %% (steady %.3f %%); / ffmpeg: push thread + PushFrame %.3f "
                   "(steady %.3f)\n",
                   pct(inPush), 100 * inPush.steady, ratio(pct(push) + pct(inPush), pct(ff)),
                   ratio(push.steady + inPush.steady, ff.steady));
        }
    }
}

// 5 -------------------------------------------------------------------------------------------
// n sessions x 25 fps H.264 + AAC in one process, TCP to one loopback receiver, the caller pacing
// once per video frame period: frames delivered, CPU and RSS per session, PushFrame p99.
// idle: the sessions connect and record, and no frame is pushed.
// FFmpeg publishing the sessions' clip (in a loop, in real time) to its own listener, started
// before the sessions' run and measured over it.
struct Beside {
    // Children owned by this object, -1 while not started. The destructor ends whichever of them
    // exist, so an early return in the caller leaves no process behind.
    pid_t rx = -1, pub = -1;
    double cpu0 = -1, t0 = 0;

    bool start(double seconds) {
        const std::string dir = exe_dir() + "/push_cpu_files";
        mkdir(dir.c_str(), 0755);
        const std::string mp4 = dir + "/sessions_clip.mp4";
        struct stat st;
        if ((stat(mp4.c_str(), &st) != 0 || st.st_size == 0) &&
            !run_ffmpeg({"-r", "25", "-i", std::string(TOVANTA_TEST_DATA) + "/clip.h264", "-i",
                         std::string(TOVANTA_TEST_DATA) + "/clip.aac", "-map", "0:v", "-map", "1:a", "-c", "copy",
                         "-bsf:a", "aac_adtstoasc", mp4},
                        dir + "/sessions_clip.log"))
            return false;
        const int port = free_port();
        rx = start_receiver(port, dir + "/receiver_beside.log");
        if (rx < 0) return false;
        // The clip is looped without end and -t stops it. The caller passes its own length plus 60
        // s and 5 s more are added here, so a 20 s run gets 85 s of publishing, enough to cover up
        // to 60 s of waiting for the sessions to connect.
        pub = spawn({"ffmpeg", "-nostdin", "-v", "error", "-stream_loop", "-1", "-re", "-t",
                     std::to_string(static_cast<int>(seconds) + 5), "-i", mp4, "-c", "copy", "-rtsp_transport", "tcp",
                     "-f", "rtsp", "rtsp://127.0.0.1:" + std::to_string(port) + "/cpu"},
                    dir + "/publisher_beside.log");
        return pub > 0;
    }
    void mark() {
        // Called when the sessions are up, so FFmpeg and the sessions are measured from the same
        // moment and its start-up is left out. If no publisher was started, the reading is -1 and
        // share() returns -1 as well.
        cpu0 = proc_stat_cpu(pub);
        t0 = mono_now();
    }
    // Share of a core since mark(), or -1.
    double share() const {
        const double c = proc_stat_cpu(pub), t = mono_now() - t0;
        return cpu0 >= 0 && c >= cpu0 && t > 0 ? (c - cpu0) / t : -1;
    }
    ~Beside() {
        // Publisher first, interrupted at once; its going ends the receiver's input, so the
        // receiver has 10 s to finish by itself before it is interrupted too.
        if (pub > 0) reap(pub, 0);
        if (rx > 0) reap(rx, 10);
    }
};

void many_sessions(int n, double seconds, bool idle = false, bool beside = false) {
    const std::string video = std::string(TOVANTA_TEST_DATA) + "/clip.h264";
    const std::string audio = std::string(TOVANTA_TEST_DATA) + "/clip.aac";
    uint32_t rate = 0, channels = 0;
    tvpush::ParamSets ps;
    std::vector<Frame> clip = load_frames(video, audio, 1e9, &rate, &channels, &ps);
    double clipLen = 0;
    // The end of whichever stream lasts longer, counting the length of the last frame. If the last
    // video frame is at 9.96 s and the last audio frame at 9.98 s with 44100 Hz, the ends are
    // 10.00 and 10.003 s, and the repeat starts at the later one, so times don't run backwards.
    for (const Frame &f : clip) clipLen = std::max(clipLen, f.pts + (f.video ? 0.04 : 1024.0 / rate));
    if (clip.empty() || clipLen <= 0) {
        printf("  %d sessions: no clip\n", n);
        return;
    }
    Beside ff;
    if (beside && !ff.start(seconds + 60)) printf("  FFmpeg beside could not start\n");
    // Read after the clip is loaded and before the receiver and the sessions exist. The difference
    // later on therefore leaves out the clip but includes the receiver and the list of call times,
    // shared out over the sessions.
    const long rss0 = rss_kb();
    benchrx::LoopbackReceiver rx(false);
    std::vector<std::unique_ptr<Counter>> counters;
    std::vector<TOVANTA_HANDLE> hs;
    MEDIA_DESC_T d;
    fill_desc(d, ps, rate, channels);
    int started = 0;
    for (int i = 0; i < n; ++i) {
        counters.push_back(std::make_unique<Counter>());
        TOVANTA_HANDLE h = Tovanta_Create();
        Tovanta_SetEventCallback(h, count_sent, i, counters.back().get());
        std::string name = "s" + std::to_string(i);
        if (Tovanta_StartStream(h, "127.0.0.1", static_cast<uint16_t>(rx.port()), name.c_str(), TRANSPORT_TCP, "",
                                "", &d, 512, 0) == 0)
            ++started;
        hs.push_back(h);
    }
    if (!rx.wait_recording(n, 60)) printf("  only %d of %d sessions reached RECORD\n", rx.recording(), n);
    usleep(200000);

    const std::vector<pthread_t> threads = session_threads(hs);
    std::vector<double> cpu0;
    for (pthread_t th : threads) cpu0.push_back(thread_cpu(th));
    const double rx0 = rx.cpu_seconds(), p0 = process_cpu();
    ff.mark();
    timeval wall0;
    gettimeofday(&wall0, nullptr);
    const double t0 = mono_now();
    std::vector<float> calls;
    // Room for all call times in advance, so that the list does not grow and copy itself during
    // the timed run. At 25 video and about 43 audio frames a second (44100 / 1024) there are 68
    // pushes per session, rounded up to 70; 1000 sessions for 20 s make 1.4 million entries.
    calls.reserve(static_cast<size_t>(seconds * 70 * n) + 16);
    uint64_t pushed = 0;
    size_t at = 0;
    double base = 0, pacedUntil = -1;
    if (idle) sleep_until(t0 + seconds);
    for (; !idle;) {
        const Frame &fr = clip[at];
        const double pts = base + fr.pts;
        if (pts >= seconds) break;
        // Same pacing as Pacing::kPerPeriod: one wake-up covers all frames due in the next 40 ms,
        // and each of them goes to all sessions in turn.
        if (pts >= pacedUntil) {
            sleep_until(t0 + pts);
            pacedUntil = pts + 0.04;
        }
        Frame stamped = {fr.video, fr.key, pts, {}};
        MEDIA_FRAME_T f = make_frame(stamped, wall0);
        f.u32AVFrameLen = static_cast<uint32_t>(fr.data.size());
        f.data = const_cast<unsigned char *>(fr.data.data());
        for (TOVANTA_HANDLE h : hs) {
            const double a = mono_now();
            Tovanta_PushFrame(h, &f);
            calls.push_back(static_cast<float>(mono_now() - a));
        }
        ++pushed;
        // At the end of the clip the base moves on by its full length, so the timestamps keep
        // rising over the repeats.
        if (++at == clip.size()) {
            at = 0;
            base += clipLen;
        }
    }
    // The wall time ends with the last push, and FFmpeg's share and the memory are read here for
    // the same span. The CPU of the threads is read after the drain below, so work on frames still
    // queued is counted without lengthening the wall time.
    const double pushEnd = mono_now();
    const double ffShare = ff.pub > 0 ? ff.share() : -1;
    const long rssRun = rss_kb();
    double end = mono_now() + 10;
    auto delivered = [&] {
        uint64_t s = 0;
        for (auto &c : counters) s += c->sent.load();
        return s;
    };
    while (delivered() < pushed * static_cast<uint64_t>(n) && mono_now() < end) usleep(2000);
    double push_cpu = 0;
    for (size_t i = 0; i < threads.size(); ++i) push_cpu += thread_cpu(threads[i]) - cpu0[i];
    const double rx_cpu = rx.cpu_seconds() - rx0, proc = process_cpu() - p0, wall = pushEnd - t0;
    if (idle) {
        printf("  %4d idle sessions (%d started, %zu threads), %.0f s: threads running them %.3f %% of a core; process - "
               "receiver %.3f %%\n",
               n, started, threads.size(), seconds, 100 * push_cpu / wall, 100 * (proc - rx_cpu) / wall);
        for (TOVANTA_HANDLE h : hs) Tovanta_StopStream(h);
        for (TOVANTA_HANDLE h : hs) Tovanta_Release(h);
        return;
    }
    const uint64_t sent = delivered();
    for (TOVANTA_HANDLE h : hs) Tovanta_StopStream(h);
    for (TOVANTA_HANDLE h : hs) Tovanta_Release(h);
    std::sort(calls.begin(), calls.end());
    auto q = [&](double x) { return calls.empty() ? 0 : calls[std::min(calls.size() - 1, size_t(x * calls.size()))]; };
    printf("  %4d sessions (%d started, %zu threads) x 25 fps H.264 + AAC, %.0f s, TCP to one loopback receiver:\n", n,
           started, threads.size(), seconds);
    printf("       frames sent %llu of %llu; CPU: process %.2f cores (receiver %.2f), session threads %.2f cores "
           "= %.4f %% of a core per session\n",
           (unsigned long long)sent, (unsigned long long)pushed * n, proc / wall, rx_cpu / wall, push_cpu / wall,
           100 * push_cpu / wall / n);
    // Taking the receiver off the process leaves the session threads plus the caller with its
    // pushes. With 3 cores for the process, 1 for the receiver and 100 sessions, that is 2 % of a
    // core per session.
    printf("       (process - receiver) per session %.4f %% of a core; RSS %.2f MiB per session; PushFrame p50 %.1f us "
           "p99 %.1f us max %.1f us\n",
           100 * (proc - rx_cpu) / wall / n, double(rssRun - rss0) / 1024 / n, q(0.5) * 1e6, q(0.99) * 1e6,
           calls.empty() ? 0 : calls.back() * 1e6);
    if (ffShare > 0)
        printf("       FFmpeg publishing the same clip beside: %.3f %% of a core; per session / FFmpeg: session "
               "threads %.3f, process - receiver %.3f (target <= 0.1)\n",
               100 * ffShare, push_cpu / wall / n / ffShare, (proc - rx_cpu) / wall / n / ffShare);
}

// 6 -------------------------------------------------------------------------------------------
// n stand-in sessions on `loops` shared loop threads, or (loops 0) each on a loop thread of its
// own, paced as in part 5: frames delivered, CPU of the loop threads and of the caller, post
// p99, eventfd writes per frame.
struct LoopRun {
    // CPU figures are in seconds over the run and post times in seconds per call. pushed counts
    // frames per session, while sent, writes and eagain are sums over all sessions or loops. ready
    // is the number of sessions that connected; 0 means the run did not take place.
    double loopCpu = 0, callerCpu = 0, rxCpu = 0, wall = 0;
    double p50 = 0, p99 = 0, worst = 0;
    uint64_t pushed = 0, sent = 0, writes = 0, eagain = 0;
    int ready = 0;
};

LoopRun loop_sessions(int n, int loops, double seconds, bool idle, uint32_t slack = 0) {
    LoopRun out;
    const std::string video = std::string(TOVANTA_TEST_DATA) + "/clip.h264";
    const std::string audio = std::string(TOVANTA_TEST_DATA) + "/clip.aac";
    uint32_t rate = 0, channels = 0;
    tvpush::ParamSets ps;
    std::vector<Frame> clip = load_frames(video, audio, 1e9, &rate, &channels, &ps);
    double clipLen = 0;
    for (const Frame &f : clip) clipLen = std::max(clipLen, f.pts + (f.video ? 0.04 : 1024.0 / rate));
    if (clip.empty() || clipLen <= 0) return out;
    benchrx::LoopbackReceiver rx(false);
    std::vector<std::unique_ptr<tv::loop::Loop>> own;
    const int nloops = loops > 0 ? loops : n;
    for (int i = 0; i < nloops; ++i) {
        own.push_back(std::make_unique<tv::loop::Loop>());
        char name[16];
        snprintf(name, sizeof name, "bench-io%u", static_cast<unsigned>(i % 10000));
        if (!own.back()->start(name)) return out;
    }
    std::vector<std::unique_ptr<benchloop::StandIn>> ss;
    for (int i = 0; i < n; ++i) {
        ss.push_back(std::make_unique<benchloop::StandIn>());
        // The first session that can't be opened ends the connecting, and the run goes on with
        // those that are there. All later sums use ss.size() or ready, not n, so the figures per
        // session stay right.
        if (!ss.back()->open(rx.port(), "s" + std::to_string(i))) {
            ss.pop_back();
            break;
        }
        ss.back()->set_slack(slack);
        // Sessions are dealt out in turn: 100 on 3 loops makes 34, 33 and 33. With loops 0 there
        // are n loops, so each session has a loop of its own.
        ss.back()->join(own[static_cast<size_t>(i % nloops)].get());
    }
    out.ready = static_cast<int>(ss.size());
    usleep(200000);
    auto loop_cpu = [&] {
        double c = 0;
        for (auto &l : own) c += thread_cpu(l->thread_handle());
        return c;
    };
    auto writes = [&] {
        uint64_t w = 0;
        for (auto &l : own) w += l->wake_writes();
        return w;
    };
    const pthread_t me = pthread_self();
    const double l0 = loop_cpu(), m0 = thread_cpu(me), rx0 = rx.cpu_seconds();
    const uint64_t w0 = writes();
    const double t0 = mono_now();
    std::vector<float> calls;
    if (!idle) {
        calls.reserve(static_cast<size_t>(seconds * 70 * n) + 16);
        size_t at = 0;
        double base = 0, pacedUntil = -1;
        for (;;) {
            const Frame &fr = clip[at];
            const double pts = base + fr.pts;
            if (pts >= seconds) break;
            if (pts >= pacedUntil) {
                sleep_until(t0 + pts);
                pacedUntil = pts + 0.04;
            }
            // RTP time units: 90000 a second for video, the sample rate for audio. At 2 s that is
            // 180000 for video and 88200 for 44100 Hz audio.
            const uint32_t ts = static_cast<uint32_t>(pts * (fr.video ? 90000 : rate));
            for (auto &s : ss) {
                const double a = mono_now();
                s->push(fr.data.data(), static_cast<uint32_t>(fr.data.size()), fr.video, ts);
                calls.push_back(static_cast<float>(mono_now() - a));
            }
            ++out.pushed;
            if (++at == clip.size()) {
                at = 0;
                base += clipLen;
            }
        }
    } else {
        sleep_until(t0 + seconds);
    }
    const double pushEnd = mono_now();
    auto delivered = [&] {
        uint64_t s = 0;
        for (auto &c : ss) s += c->frames_sent();
        return s;
    };
    const double end = mono_now() + 10;
    while (delivered() < out.pushed * ss.size() && mono_now() < end) usleep(2000);
    // All counters are read before the sessions leave, while the loop threads are still running,
    // so the cost of closing is not in the figures. Sessions leave first and the loops stop after
    // that.
    out.loopCpu = loop_cpu() - l0;
    out.callerCpu = thread_cpu(me) - m0;
    out.rxCpu = rx.cpu_seconds() - rx0;
    out.wall = pushEnd - t0;
    out.writes = writes() - w0;
    out.sent = delivered();
    for (auto &c : ss) out.eagain += c->would_block();
    for (auto &c : ss) c->leave();
    for (auto &l : own) l->stop();
    std::sort(calls.begin(), calls.end());
    auto q = [&](double x) { return calls.empty() ? 0 : calls[std::min(calls.size() - 1, size_t(x * calls.size()))]; };
    out.p50 = q(0.5);
    out.p99 = q(0.99);
    out.worst = calls.empty() ? 0 : calls.back();
    return out;
}

void print_loop_run(const char *what, int n, const LoopRun &r) {
    // Replacements for a run that failed early: wall 0 becomes 1 here and ready is taken as at
    // least 1 below, so the line prints zeros instead of dividing by zero.
    const double w = r.wall > 0 ? r.wall : 1;
    // Frames expected over all connected sessions, which is also the base for the wake-ups. With
    // 680 pushed to 100 sessions that is 68000; 6800 eventfd writes would print as 0.100 per
    // frame.
    const double frames = double(r.pushed) * r.ready;
    printf("    %-22s %4d sessions (%d connected): sent %llu of %.0f; loop threads %.3f cores = %.4f %% of a core per "
           "session, caller %.4f %% per session;\n"
           "    %-22s post p50 %.2f us p99 %.2f us max %.1f us; eventfd writes per frame %.3f; EAGAIN %llu\n",
           what, n, r.ready, (unsigned long long)r.sent, frames, r.loopCpu / w, 100 * r.loopCpu / w / std::max(1, r.ready),
           100 * r.callerCpu / w / std::max(1, r.ready), "", r.p50 * 1e6, r.p99 * 1e6, r.worst * 1e6,
           frames > 0 ? double(r.writes) / frames : 0, (unsigned long long)r.eagain);
}

void loop_bench(double seconds, int loops, std::vector<int> ns) {
    if (ns.empty()) ns = {1, 2, 3, 4, 100, 500, 1000};
    printf("stand-in sessions on the I/O loop, 25 fps H.264 + AAC, %.0f s, TCP to one loopback receiver, the caller "
           "pushing once per period:\n",
           seconds);
    for (int n : ns) {
        // More loops than sessions would leave some without work, so 4 loops with 2 sessions
        // become 2. The second run of the pair passes 0 loops, which gives each session its own
        // thread for comparison.
        const int k = std::min(loops, n);
        const std::string shared = std::to_string(k) + (k == 1 ? " loop thread" : " loop threads");
        print_loop_run(shared.c_str(), n, loop_sessions(n, k, seconds, false));
        print_loop_run("thread per session", n, loop_sessions(n, 0, seconds, false));
    }
    for (uint32_t slack : {0u, 50u}) {
        const LoopRun idle = loop_sessions(1000, loops, seconds, true, slack);
        printf("    1,000 idle clients (a timer each second, %u ms slack) on %d loop threads: %.4f %% of a core (%d "
               "connected)\n",
               slack, loops, 100 * idle.loopCpu / std::max(idle.wall, 1e-9), idle.ready);
    }
}

}  // namespace

int main(int argc, char **argv) {
    tv::log_set_sink(drop_log, nullptr);
    // Without this, writing to a connection the other side has closed would end the whole bench;
    // ignored, the write returns an error instead. An ignored signal stays ignored across exec, so
    // the spawned programs start with it too.
    signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && strcmp(argv[1], "ratio") == 0) {
        g_withOptions = !(argc > 3 && strcmp(argv[3], "plain") == 0);
        // At least 20 s, so that a run reaches past kSteadyFrom. The library's steady figures need
        // more than 55 s, which the default of 60 gives.
        side_by_side(argc > 2 ? std::max(20.0, atof(argv[2])) : 60);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "sessions") == 0) {
        const double secs = argc > 2 ? std::max(5.0, atof(argv[2])) : 20;
        std::vector<int> ns;
        int loops = 0;
        bool idle = false, beside = false;
        // The second argument has already been read as the seconds, so session counts and options
        // begin at the third. They may be mixed in any order, and whatever is not a known option
        // is read as a count.
        for (int i = 3; i < argc; ++i) {
            if (strcmp(argv[i], "--beside") == 0) {
                beside = true;
                continue;
            }
            if (strcmp(argv[i], "--loop") == 0 && i + 1 < argc) {
                loops = std::max(1, std::min(64, atoi(argv[++i])));
                continue;
            }
            // The library's own pool: every session on K loop threads (TOVANTA_OPT_IO_THREADS).
            if (strcmp(argv[i], "--io") == 0 && i + 1 < argc) {
                // Set without a handle and before many_sessions() creates the first session, so it
                // applies to the library as a whole. The count is limited to 1 to 64.
                Tovanta_SetOption(nullptr, TOVANTA_OPT_IO_THREADS, std::max(1, std::min(64, atoi(argv[++i]))));
                continue;
            }
            if (strcmp(argv[i], "--idle") == 0) {
                idle = true;
                continue;
            }
            ns.push_back(atoi(argv[i]));
        }
        if (loops > 0) {
            loop_bench(secs, loops, ns);
            return 0;
        }
        if (ns.empty()) ns = {1, 100, 500, 1000};
        for (int n : ns) many_sessions(n, secs, idle, beside);
        return 0;
    }
    if (argc > 1) g_seconds = std::max(1.0, atof(argv[1]));
    printf("bench_push_cpu: %.0f s per measurement\n", g_seconds);
    const bool only_streams = argc > 2 && strcmp(argv[2], "streams") == 0;
    // Without arguments the long comparisons of parts 4 and 5 run first, with their own lengths,
    // and parts 1 to 3 follow. Giving a number of seconds leaves parts 4 and 5 out; they then have
    // to be asked for by "ratio" and "sessions".
    if (argc <= 1) {
        side_by_side(60);
        for (int n : {1, 100, 500, 1000}) many_sessions(n, 20);
    }
    if (!only_streams) {
        idle_session(false);
        idle_session(true);
    }
    stream_vs_ffmpeg(2);
    stream_vs_ffmpeg(16);
    if (!only_streams) hundred_sessions(100);
    return 0;
}
