// What Tovanta_GetStats costs the push thread: a 25 fps H.264 stream (20 kB frames, a key
// frame every second) to a loopback receiver, measured on the push thread's CPU clock, with
// and without another thread calling Tovanta_GetStats 1000 times a second. The runs alternate
// so drift of the machine hits both alike. Also: the cost of one call on the caller's thread.
// Usage: bench_stats [seconds per run] [pairs of runs]   (default 6 and 3)
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/loopback_receiver.h"
#include "platform/log.h"
#include "tovanta/session.h"
#include "tovanta/stats.h"
#include "tovanta/tovanta.h"

using benchrx::mono_now;
using benchrx::thread_cpu;

namespace {

void drop_log(int, const char *, const char *, void *) {}

struct Run {
    double pushCpu;   // s of push-thread CPU per s of wall time
    double callNs;    // mean cost of one GetStats call; 0 without reader
    long calls;
};

// Streams to its own receiver for one measured window and returns the push thread's load. The
// receiver is told not to keep packets, so its memory does not grow with the run length. A session
// that fails to start yields an all-zero Run.
Run one_run(double seconds, bool reader) {
    benchrx::LoopbackReceiver rx(false);
    TOVANTA_HANDLE h = Tovanta_Create();
    MEDIA_DESC_T d;
    memset(&d, 0, sizeof d);
    d.videoCodec = VIDEO_CODEC_H264;
    d.videoFps = 25;
    const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1F}, pps[] = {0x68, 0xCE, 0x3C, 0x80};
    memcpy(d.sps, sps, sizeof sps);
    d.spsLen = sizeof sps;
    memcpy(d.pps, pps, sizeof pps);
    d.ppsLen = sizeof pps;
    Run r{0, 0, 0};
    if (Tovanta_StartStream(h, "127.0.0.1", static_cast<uint16_t>(rx.port()), "stats", TRANSPORT_TCP, "", "", &d,
                            1024, 0) != 0 ||
        !rx.wait_recording(1, 5)) {
        printf("  the session did not reach RECORD\n");
        Tovanta_Release(h);
        return r;
    }
    // Ends both helper threads. Each tests it once per turn, so joining one waits for at most its
    // current sleep and call.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        std::vector<uint8_t> f(20000, 0x5A);
        const uint8_t head[] = {0, 0, 0, 1, 0x65};
        memcpy(f.data(), head, sizeof head);
        const double t0 = mono_now();
        for (long i = 0; !stop.load(); ++i) {
            // Due times count from t0, not from the previous frame, so a late wake-up does not add
            // up. Frame 25 is due at t0 + 1.0 s whatever the delays before it.
            const double due = t0 + i * 0.04;
            const double now = mono_now();
            if (due > now) usleep(static_cast<useconds_t>((due - now) * 1e6));
            // Only the NAL header byte changes between frames: 0x65 marks an IDR slice, 0x41 a
            // non-IDR one. Frames 0, 25, 50 and so on are key frames, and frameType below must
            // agree with this byte.
            f[4] = i % 25 == 0 ? 0x65 : 0x41;
            MEDIA_FRAME_T m{};
            m.mediaType = MEDIA_TYPE_VIDEO;
            m.frameType = i % 25 == 0 ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA;
            m.data = f.data();
            m.u32AVFrameLen = static_cast<uint32_t>(f.size());
            // Timestamps come from the frame number, so sleep jitter stays out of them. Frame 26
            // is at 1040 ms, which splits into 1 s and 40000 us.
            const uint64_t ms = static_cast<uint64_t>(i) * 40;
            m.timestampSec = static_cast<uint32_t>(ms / 1000);
            m.timestampUsec = static_cast<uint32_t>(ms % 1000 * 1000);
            Tovanta_PushFrame(h, &m);
        }
    });
    std::atomic<long> calls{0};
    std::atomic<double> callSec{0};
    std::thread statsReader;
    if (reader) {
        statsReader = std::thread([&] {
            const double t0 = mono_now();
            double spent = 0;
            long n = 0;
            for (; !stop.load(); ++n) {
                // Paced like the feeder, from a fixed start. After a delay the calls follow
                // without sleeping until the schedule is met again, which holds the average at
                // 1000 a second.
                const double due = t0 + n * 0.001;
                const double now = mono_now();
                if (due > now) usleep(static_cast<useconds_t>((due - now) * 1e6));
                TOVANTA_STATS_T st;
                st.size = sizeof st;
                // The clock is read right around the call, so the sleep is left out; the cost of
                // reading the clock is included.
                const double a = mono_now();
                Tovanta_GetStats(h, &st);
                spent += mono_now() - a;
            }
            // Published once, after the loop, so that counting adds no shared writes while the
            // push thread is measured. The values are read after the join.
            calls.store(n);
            callSec.store(spent);
        });
    }
    usleep(1000000);  // settle: connection and first frames left out
    pthread_t t = static_cast<PUSH_SESSION_T *>(h)->pushThread;
    // CPU and wall clock are read in the same order at both ends, so the two windows match. Both
    // readings of the thread's clock come before Tovanta_StopStream, while the session is still
    // up.
    const double c0 = thread_cpu(t), w0 = mono_now();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    const double c1 = thread_cpu(t), w1 = mono_now();
    // Both threads use h, so they are stopped and joined before the session is stopped and
    // released.
    stop.store(true);
    feeder.join();
    if (statsReader.joinable()) statsReader.join();
    Tovanta_StopStream(h);
    Tovanta_Release(h);
    // Seconds of CPU per second of wall time: 0.03 s used over a 6 s window gives 0.005, printed
    // as 0.500 %.
    r.pushCpu = (c1 - c0) / (w1 - w0);
    r.calls = calls.load();
    r.callNs = r.calls > 0 ? callSec.load() / r.calls * 1e9 : 0;
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    tv::log_set_sink(drop_log, nullptr);
    const double seconds = argc > 1 ? atof(argv[1]) : 6;
    const int pairs = argc > 2 ? atoi(argv[2]) : 3;
    std::vector<double> without, with;
    double ns = 0;
    long calls = 0;
    for (int i = 0; i < pairs; ++i) {
        const Run a = one_run(seconds, false);
        const Run b = one_run(seconds, true);
        without.push_back(a.pushCpu);
        with.push_back(b.pushCpu);
        // Turns each mean back into a total, so the final figure weighs runs by their calls. 6000
        // calls at 100 ns and 3000 at 200 ns give 133 ns, not 150.
        ns += b.callNs * b.calls;
        calls += b.calls;
        printf("  pair %d: push thread %.3f %% of a core without GetStats, %.3f %% with 1 kHz GetStats\n", i + 1,
               a.pushCpu * 100, b.pushCpu * 100);
    }
    // Takes its vector by value, so sorting leaves the caller's order alone. Three runs give index
    // 1, the middle one; an even count gives the upper of the two middle values.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double m0 = median(without), m1 = median(with);
    printf("bench_stats: 25 fps H.264 at 4 Mbit/s, %d pairs of %.0f s\n", pairs, seconds);
    // The last figure is relative to the load without GetStats, not a difference in points: going
    // from 0.500 % to 0.504 % prints +0.80 %.
    printf("  push thread CPU (median): %.3f %% of a core without, %.3f %% with GetStats at 1 kHz: "
           "%+.2f %% more (target < 1 %%)\n",
           m0 * 100, m1 * 100, m0 > 0 ? (m1 - m0) / m0 * 100 : 0.0);
    printf("  one GetStats call on the caller's thread: %.0f ns (mean of %ld)\n", calls ? ns / calls : 0.0, calls);
    return 0;
}
