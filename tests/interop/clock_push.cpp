// clock_push: publishes an H.264 file and an AAC file as a live app does, through the library's
// public C API, with the capture clock an app might have. Frames are pushed at their capture
// time from the moment the program starts, whatever the connection is doing (so frames queue
// while it connects, waits for a receiver or reconnects), stamped by --clock:
//   zero    the media time, from 0 (the first frame at 0/0)
//   offset  the media time plus 10^6 ms
//   wall    the time of day of the capture
//   none    no stamp (0/0) at all
//   reset   as offset, and from --at SEC of media time on from 0 again (the clock goes back)
//   jump    as offset, and from --at SEC on 10 s further ahead
// --pts FILE gives the video frames' presentation times (µs, one line per frame in file order,
// which is decode order); they are pushed in that order at their decode time.
//
// --backlog-ms N sets TOVANTA_OPT_CONNECT_BACKLOG_MS; --backoff-ms N pauses between attempts
// by the back-off capped at N ms (from 500) instead of the fixed pause.
//
//   clock_push [--udp] [--clock MODE] [--at SEC] [-t SEC] [--pts FILE] [--backlog-ms N]
//              [--backoff-ms N] -i V.h264 [-a A.aac] URL
//
// Ends once every pushed frame was sent or skipped (or 10 s after the last push) and prints
// "clock_push: video_pushed=N audio_pushed=M sent=S connects=C video_reanchors=R audio_reanchors=Q
// video_skipped=X audio_skipped=Y" (skipped: from the backlog at connect).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media_reader.h"
#include "tovanta/options.h"
#include "tovanta/stats.h"
#include "tovanta/tovanta.h"

using namespace tvpush;

namespace {

struct Frame {
    bool video;
    bool key;
    int64_t captureUs;  // on the media clock, from 0
    int64_t pushUs;     // when it is pushed, from the start
    std::vector<uint8_t> data;
};

std::atomic<uint64_t> g_sent{0};
std::atomic<uint32_t> g_connects{0};

int on_event(int, int code, void *, void *) {
    if (code == PUSH_EVENT_FRAME_SENT) g_sent.fetch_add(1);
    if (code == PUSH_EVENT_CONNECTED) g_connects.fetch_add(1);
    return 0;
}

int64_t mono_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t wall_us() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sleep_until(int64_t monoUs) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(monoUs / 1000000);
    ts.tv_nsec = static_cast<long>(monoUs % 1000000) * 1000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

int fail(const char *msg) {
    fprintf(stderr, "clock_push: %s\n", msg);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::string video, audio, ptsFile, url, mode = "offset";
    double at = 2.5, limit = 5;
    long backlogMs = -1, backoffMs = -1;
    bool udp = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--udp") udp = true;
        else if (a == "--clock") mode = v, ++i;
        else if (a == "--at") at = atof(v), ++i;
        else if (a == "-t") limit = atof(v), ++i;
        else if (a == "--pts") ptsFile = v, ++i;
        else if (a == "--backlog-ms") backlogMs = atol(v), ++i;
        else if (a == "--backoff-ms") backoffMs = atol(v), ++i;
        else if (a == "-i") video = v, ++i;
        else if (a == "-a") audio = v, ++i;
        else url = a;
    }
    if (video.empty() || url.empty()) return fail("usage: clock_push [options] -i V.h264 [-a A.aac] URL");

    std::vector<Frame> frames;
    MEDIA_DESC_T desc;
    memset(&desc, 0, sizeof desc);
    desc.videoCodec = VIDEO_CODEC_H264;
    desc.videoFps = 25;
    {
        FILE *f = fopen(video.c_str(), "rb");
        if (!f) return fail("cannot open the video file");
        std::vector<int64_t> pts;
        if (!ptsFile.empty()) {
            FILE *p = fopen(ptsFile.c_str(), "r");
            if (!p) return fail("cannot open the pts file");
            long long us;
            while (fscanf(p, "%lld", &us) == 1) pts.push_back(us);
            fclose(p);
        }
        AnnexBReader r(VideoCodec::H264, f);
        AccessUnit au;
        for (int k = 0; k < 100000 && r.next(au) > 0; ++k) {
            const int64_t decodeUs = int64_t{k} * 40000;
            if (decodeUs >= limit * 1e6) break;
            Frame fr{true, au.key, decodeUs, decodeUs, au.data};
            if (!pts.empty()) {
                if (static_cast<size_t>(k) >= pts.size()) break;
                fr.captureUs = pts[k];
                fr.pushUs = decodeUs + 80000;  // an encoder with two B-frames hands out two frames late
            }
            frames.push_back(std::move(fr));
        }
        const ParamSets &ps = r.params();
        if (ps.sps.size() <= sizeof desc.sps && ps.pps.size() <= sizeof desc.pps) {
            memcpy(desc.sps, ps.sps.data(), ps.sps.size());
            desc.spsLen = static_cast<uint32_t>(ps.sps.size());
            memcpy(desc.pps, ps.pps.data(), ps.pps.size());
            desc.ppsLen = static_cast<uint32_t>(ps.pps.size());
        }
        fclose(f);
    }
    if (!audio.empty()) {
        FILE *f = fopen(audio.c_str(), "rb");
        if (!f) return fail("cannot open the audio file");
        AdtsReader r(f);
        AudioFrame af;
        uint64_t samples = 0;
        while (r.next(af) > 0) {
            const int64_t us = static_cast<int64_t>(samples * 1000000 / r.samplerate());
            if (us >= limit * 1e6) break;
            frames.push_back({false, false, us, us, af.data});
            samples += af.samples;
            desc.audioCodec = AUDIO_CODEC_AAC;
            desc.samplerate = r.samplerate();
            desc.channels = r.channels();
            desc.bitsPerSample = 16;
        }
        fclose(f);
    }
    std::stable_sort(frames.begin(), frames.end(), [](const Frame &a, const Frame &b) { return a.pushUs < b.pushUs; });

    TOVANTA_HANDLE h = Tovanta_Create();
    Tovanta_SetEventCallback(h, on_event, 0, nullptr);
    Tovanta_SetLogLevel(TOVANTA_LOG_WARN);
    if (backlogMs >= 0 && Tovanta_SetOption(h, TOVANTA_OPT_CONNECT_BACKLOG_MS, backlogMs) != 0)
        return fail("bad --backlog-ms");
    if (backoffMs >= 0 && (Tovanta_SetOption(h, TOVANTA_OPT_BACKOFF, 1) != 0 ||
                           Tovanta_SetOption(h, TOVANTA_OPT_BACKOFF_MAX_MS, backoffMs) != 0))
        return fail("bad --backoff-ms");
    if (Tovanta_StartUrl(h, url.c_str(), udp ? TRANSPORT_UDP : TRANSPORT_TCP, &desc, 2048) != 0)
        return fail("the session did not start");

    const int64_t t0 = mono_us();
    const int64_t wall0 = wall_us();
    uint64_t pushed[2] = {0, 0};
    for (Frame &f : frames) {
        sleep_until(t0 + f.pushUs);
        int64_t stamp = f.captureUs;
        const int64_t mediaUs = f.captureUs;
        if (mode == "offset") stamp += 1000000000;
        else if (mode == "wall") stamp += wall0;
        else if (mode == "none") stamp = 0;
        else if (mode == "reset") stamp = mediaUs < at * 1e6 ? stamp + 1000000000 : stamp - static_cast<int64_t>(at * 1e6);
        else if (mode == "jump") stamp += 1000000000 + (mediaUs < at * 1e6 ? 0 : 10000000);
        MEDIA_FRAME_T m;
        memset(&m, 0, sizeof m);
        m.mediaType = f.video ? MEDIA_TYPE_VIDEO : MEDIA_TYPE_AUDIO;
        m.frameType = f.video ? (f.key ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA) : 0;
        m.data = f.data.data();
        m.u32AVFrameLen = static_cast<uint32_t>(f.data.size());
        m.timestampSec = static_cast<uint32_t>(stamp / 1000000);
        m.timestampUsec = static_cast<uint32_t>(stamp % 1000000);
        if (Tovanta_PushFrame(h, &m) == 0) pushed[f.video ? 0 : 1]++;
    }
    auto skipped = [&] {
        TOVANTA_STATS_T st;
        memset(&st, 0, sizeof st);
        st.size = sizeof st;
        Tovanta_GetStats(h, &st);
        return st.videoBacklogSkipped + st.audioBacklogSkipped;
    };
    const int64_t end = mono_us() + 10000000;
    while (g_sent.load() + skipped() < pushed[0] + pushed[1] && mono_us() < end) sleep_until(mono_us() + 20000);
    if (udp) sleep_until(mono_us() + 300000);
    Tovanta_StopStream(h);
    TOVANTA_STATS_T st;
    memset(&st, 0, sizeof st);
    st.size = sizeof st;
    Tovanta_GetStats(h, &st);
    Tovanta_Release(h);
    printf("clock_push: video_pushed=%llu audio_pushed=%llu sent=%llu connects=%u video_reanchors=%llu "
           "audio_reanchors=%llu video_skipped=%llu audio_skipped=%llu\n",
           static_cast<unsigned long long>(pushed[0]), static_cast<unsigned long long>(pushed[1]),
           static_cast<unsigned long long>(g_sent.load()), g_connects.load(),
           static_cast<unsigned long long>(st.videoReanchors), static_cast<unsigned long long>(st.audioReanchors),
           static_cast<unsigned long long>(st.videoBacklogSkipped), static_cast<unsigned long long>(st.audioBacklogSkipped));
    return 0;
}
