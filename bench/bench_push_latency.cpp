// Push latency: from Tovanta_PushFrame returning to the frame's first RTP byte being readable
// at a loopback receiver, for small video frames pushed at 1 kHz, over TCP and over UDP.
// Usage: bench_push_latency [frames]   (default 10000)
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/loopback_receiver.h"
#include "platform/log.h"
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

bool run(bool udp, int frames, Figures &out) {
    benchrx::LoopbackReceiver rx(true, true);
    TOVANTA_HANDLE h = Tovanta_Create();
    Tovanta_SetEventCallback(h, on_event, 0, nullptr);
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
    double end = mono_now() + 2;
    while (rx.packet_count() < static_cast<uint64_t>(total) && mono_now() < end) usleep(1000);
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
    return rc;
}
