// Push latency: from Tovanta_PushFrame returning to the frame's first RTP byte being readable
// at a loopback receiver, for small video frames pushed at 1 kHz, over TCP and over UDP; what
// a PushFrame call costs its caller (wall and CPU), with the push thread asleep and awake; and
// what idle sending sessions cost: wake-ups per second and CPU, for one and for 100.
// Usage: bench_push_latency [frames] [idle seconds]   (default 10000, 10)
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/loopback_receiver.h"
#include "platform/log.h"
#include "tovanta/session.h"
#include "tovanta/tovanta.h"

using benchrx::mono_now;

namespace {

// The library logs every request and response; the figures are what matters here.
void drop_log(int, const char *, const char *, void *) {}

constexpr int kRateHz = 1000;
constexpr int kWarmup = 200;
constexpr size_t kFrameBytes = 200;  // one RTP packet per frame

struct Figures {
    size_t measured = 0, lost = 0, negative = 0;
    double p50 = 0, p99 = 0, p999 = 0, max = 0, late_push = 0;
};

int on_event(int, int, void *, void *) { return 0; }

// Kernel id of each session's push thread, taken when it raises CONNECTING.
int note_tid(int, int code, void *, void *user) {
    if (code == PUSH_EVENT_CONNECTING) static_cast<std::atomic<pid_t> *>(user)->store(static_cast<pid_t>(syscall(SYS_gettid)));
    return 0;
}

// Times the thread gave up its CPU of its own accord: its wake-ups, one per sleep.
long voluntary_switches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return atol(line.c_str() + 24);
    return -1;
}

double thread_cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

MEDIA_DESC_T video_desc() {
    MEDIA_DESC_T desc;
    memset(&desc, 0, sizeof desc);
    desc.videoCodec = VIDEO_CODEC_H264;
    desc.videoFps = kRateHz;
    const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16};
    const uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
    memcpy(desc.sps, sps, sizeof sps);
    desc.spsLen = sizeof sps;
    memcpy(desc.pps, pps, sizeof pps);
    desc.ppsLen = sizeof pps;
    return desc;
}

int push_slice(TOVANTA_HANDLE h, std::vector<uint8_t> &frame, bool key) {
    MEDIA_FRAME_T f;
    memset(&f, 0, sizeof f);
    f.mediaType = MEDIA_TYPE_VIDEO;
    f.frameType = key ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA;
    frame[4] = key ? 0x65 : 0x41;
    f.u32AVFrameLen = static_cast<uint32_t>(frame.size());
    f.data = frame.data();
    return Tovanta_PushFrame(h, &f);
}

std::vector<uint8_t> slice_frame() {
    std::vector<uint8_t> frame(kFrameBytes, 0x5A);
    frame[0] = frame[1] = frame[2] = 0;
    frame[3] = 1;
    return frame;
}

size_t video_packets(const benchrx::LoopbackReceiver &rx) {
    size_t n = 0;
    for (const benchrx::Packet &p : rx.packets()) n += p.channel == 0;
    return n;
}

struct Spread {
    double p50 = 0, p99 = 0, max = 0;
};
Spread spread(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto pct = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
    s.p50 = pct(0.50);
    s.p99 = pct(0.99);
    s.max = v.back();
    return s;
}

// What PushFrame costs its caller: bursts of kBurst frames every 2 ms over TCP. The first call
// of a burst finds the push thread asleep (it emptied the queue since the last burst), the
// others find it awake.
constexpr int kBurst = 8;
void push_cost(int bursts) {
    benchrx::LoopbackReceiver rx(false, false);
    TOVANTA_HANDLE h = Tovanta_Create();
    Tovanta_SetEventCallback(h, on_event, 0, nullptr);
    MEDIA_DESC_T desc = video_desc();
    if (Tovanta_StartStream(h, "127.0.0.1", static_cast<uint16_t>(rx.port()), "cost", TRANSPORT_TCP, "", "",
                            &desc, 4096, 0) != 0 || !rx.wait_recording(1, 5)) {
        printf("  PushFrame cost: the session did not reach RECORD\n");
        Tovanta_Release(h);
        return;
    }
    std::vector<uint8_t> frame = slice_frame();
    std::vector<double> wallAsleep, cpuAsleep, wallAwake, cpuAwake;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int b = 0; b < kWarmup / kBurst + bursts; ++b) {
        next.tv_nsec += 2000000L;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        for (int i = 0; i < kBurst; ++i) {
            const double c0 = thread_cpu_now();
            const double w0 = mono_now();
            push_slice(h, frame, b == 0 && i == 0);
            const double w1 = mono_now();
            const double c1 = thread_cpu_now();
            if (b < kWarmup / kBurst) continue;
            (i == 0 ? wallAsleep : wallAwake).push_back(w1 - w0);
            (i == 0 ? cpuAsleep : cpuAwake).push_back(c1 - c0);
        }
    }
    Tovanta_StopStream(h);
    Tovanta_Release(h);
    printf("  PushFrame cost to the caller, %d bursts of %d frames every 2 ms over TCP (us):\n", bursts, kBurst);
    printf("    %-32s %8s %8s %8s   %8s %8s %8s\n", "", "wall p50", "p99", "max", "CPU p50", "p99", "max");
    const struct {
        const char *name;
        std::vector<double> *wall, *cpu;
    } rows[] = {{"push thread asleep (1st of burst)", &wallAsleep, &cpuAsleep},
                {"push thread awake (the others)", &wallAwake, &cpuAwake}};
    for (const auto &r : rows) {
        const Spread w = spread(*r.wall), c = spread(*r.cpu);
        printf("    %-32s %8.1f %8.1f %8.1f   %8.1f %8.1f %8.1f\n", r.name, w.p50 * 1e6, w.p99 * 1e6, w.max * 1e6,
               c.p50 * 1e6, c.p99 * 1e6, c.max * 1e6);
    }
    printf("    target: p99 wall <= 20 us with the push thread awake\n");
}

// Sessions that reached sending, sent one frame each and then nothing: the push threads'
// wake-ups per second and CPU over the given wall time.
void idle_sessions(int n, double seconds) {
    benchrx::LoopbackReceiver rx(false, false);
    std::vector<TOVANTA_HANDLE> hs(static_cast<size_t>(n));
    std::vector<std::atomic<pid_t>> tids(static_cast<size_t>(n));
    MEDIA_DESC_T desc = video_desc();
    std::vector<uint8_t> frame = slice_frame();
    for (int i = 0; i < n; ++i) {
        tids[static_cast<size_t>(i)].store(0);
        hs[static_cast<size_t>(i)] = Tovanta_Create();
        Tovanta_SetEventCallback(hs[static_cast<size_t>(i)], note_tid, i, &tids[static_cast<size_t>(i)]);
        MEDIA_DESC_T d = desc;
        Tovanta_StartStream(hs[static_cast<size_t>(i)], "127.0.0.1", static_cast<uint16_t>(rx.port()), "idle",
                            TRANSPORT_TCP, "", "", &d, 256, 0);
    }
    const bool all = rx.wait_recording(n, 30);
    for (TOVANTA_HANDLE h : hs) push_slice(h, frame, true);
    usleep(2000000);  // the frames, their first reports and the rates' last ticks (about 1 s) go by
    std::vector<long> sw0(static_cast<size_t>(n));
    std::vector<double> cpu0(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        sw0[static_cast<size_t>(i)] = voluntary_switches(tids[static_cast<size_t>(i)].load());
        cpu0[static_cast<size_t>(i)] = benchrx::thread_cpu(static_cast<PUSH_SESSION_T *>(hs[static_cast<size_t>(i)])->pushThread);
    }
    const double t0 = mono_now();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    const double wall = mono_now() - t0;
    long switches = 0;
    double cpu = 0;
    for (int i = 0; i < n; ++i) {
        switches += voluntary_switches(tids[static_cast<size_t>(i)].load()) - sw0[static_cast<size_t>(i)];
        cpu += benchrx::thread_cpu(static_cast<PUSH_SESSION_T *>(hs[static_cast<size_t>(i)])->pushThread) -
               cpu0[static_cast<size_t>(i)];
    }
    for (TOVANTA_HANDLE h : hs) {
        Tovanta_StopStream(h);
        Tovanta_Release(h);
    }
    printf("  %3d idle sending session%s over TCP, %.1f s%s: %.2f wake-ups/s per session, push threads "
           "%.2f ms CPU = %.4f %% of a core\n",
           n, n == 1 ? " " : "s", wall, all ? "" : " (not all reached RECORD)", switches / wall / n, cpu * 1e3,
           100.0 * cpu / wall);
}

bool run(bool udp, int frames, Figures &out) {
    benchrx::LoopbackReceiver rx(true, true);
    TOVANTA_HANDLE h = Tovanta_Create();
    Tovanta_SetEventCallback(h, on_event, 0, nullptr);
    MEDIA_DESC_T desc = video_desc();
    if (Tovanta_StartStream(h, "127.0.0.1", static_cast<uint16_t>(rx.port()), "latency",
                            udp ? TRANSPORT_UDP : TRANSPORT_TCP, "", "", &desc, 1024, 0) != 0) {
        fprintf(stderr, "start failed\n");
        Tovanta_Release(h);
        return false;
    }
    if (!rx.wait_recording(1, 5)) {
        fprintf(stderr, "no RECORD within 5 s\n");
        Tovanta_StopStream(h);
        Tovanta_Release(h);
        return false;
    }
    usleep(50000);

    std::vector<uint8_t> frame(kFrameBytes, 0x5A);
    frame[0] = frame[1] = frame[2] = 0;
    frame[3] = 1;
    frame[4] = 0x41;  // non-IDR slice
    const int total = kWarmup + frames;
    std::vector<double> returned(static_cast<size_t>(total), 0);
    double late = 0;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < total; ++i) {
        next.tv_nsec += 1000000000L / kRateHz;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        double due = next.tv_sec + next.tv_nsec * 1e-9;
        MEDIA_FRAME_T f;
        memset(&f, 0, sizeof f);
        f.mediaType = MEDIA_TYPE_VIDEO;
        f.frameType = i % 1000 == 0 ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA;
        f.u32AVFrameLen = static_cast<uint32_t>(frame.size());
        f.data = frame.data();
        timeval tv;
        gettimeofday(&tv, nullptr);
        f.timestampSec = static_cast<uint32_t>(tv.tv_sec);
        f.timestampUsec = static_cast<uint32_t>(tv.tv_usec);
        frame[5] = static_cast<uint8_t>(i);
        double t0 = mono_now();
        Tovanta_PushFrame(h, &f);
        returned[static_cast<size_t>(i)] = mono_now();
        late = std::max(late, t0 - due);
    }
    // The count is of video packets: over TCP the sender reports arrive on the same connection,
    // and a wait for all packets ended that many frames early, the last frames then lost to stop.
    double end = mono_now() + 2;
    while (video_packets(rx) < static_cast<size_t>(total) && mono_now() < end) usleep(5000);
    Tovanta_StopStream(h);
    Tovanta_Release(h);

    // Every frame is one packet and sequence numbers start at 0 on the connection.
    std::vector<double> arrival(static_cast<size_t>(total), -1);
    for (const benchrx::Packet &p : rx.packets()) {
        if (p.channel != 0) continue;
        if (p.seq < total && arrival[p.seq] < 0) arrival[p.seq] = p.arrival;
    }
    std::vector<double> lat;
    for (int i = kWarmup; i < total; ++i) {
        if (arrival[static_cast<size_t>(i)] < 0) {
            ++out.lost;
            continue;
        }
        double d = arrival[static_cast<size_t>(i)] - returned[static_cast<size_t>(i)];
        if (d < 0) ++out.negative;
        lat.push_back(d);
    }
    out.measured = lat.size();
    out.late_push = late;
    if (lat.empty()) return false;
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) { return lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))]; };
    out.p50 = pct(0.50);
    out.p99 = pct(0.99);
    out.p999 = pct(0.999);
    out.max = lat.back();
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    tv::log_set_sink(drop_log, nullptr);
    int frames = argc > 1 ? atoi(argv[1]) : 10000;
    if (frames < 100) frames = 100;
    double idleSec = argc > 2 ? atof(argv[2]) : 10;
    if (idleSec < 1) idleSec = 1;
    printf("bench_push_latency: %d frames of %zu bytes at %d Hz; PushFrame return -> first RTP byte "
           "readable at a loopback receiver (spinning)\n", frames, kFrameBytes, kRateHz);
    printf("  %-4s %8s %6s %10s %10s %10s %10s %9s\n", "", "frames", "lost", "p50 us", "p99 us",
           "p99.9 us", "max us", "sent<ret");
    int rc = 0;
    for (bool udp : {false, true}) {
        Figures f;
        bool ok = run(udp, frames, f);
        printf("  %-4s %8zu %6zu %10.1f %10.1f %10.1f %10.1f %9zu\n", udp ? "UDP" : "TCP", f.measured,
               f.lost, f.p50 * 1e6, f.p99 * 1e6, f.p999 * 1e6, f.max * 1e6, f.negative);
        if (!ok) rc = 1;
    }
    printf("  targets: p50 <= 50 us, p99 <= 1000 us ('sent<ret': frames readable before PushFrame "
           "had returned)\n");
    push_cost(frames / kBurst);
    idle_sessions(1, idleSec);
    idle_sessions(100, idleSec);
    printf("  targets: idle <= 1 wake-up/s per session, 100 idle sessions <= 0.5 %% of a core\n");
    return rc;
}
