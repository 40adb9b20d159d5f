// tovanta-push publishing to FFmpeg 5.1 in RTSP listen mode; the recording is checked with
// ffprobe (codecs, packet counts, time span) and a full decode.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "media_reader.h"

using namespace interop;

namespace {

std::string clip(const char *name) { return std::string(TOVANTA_TEST_DATA) + "/" + name; }

double now_sec() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Outcome {
    PushResult push;
    Recording rec;
    std::vector<std::string> errors;
    bool receiver_ended = false;
    std::string receiver_log;
    std::string record;  // the recording's path

    std::string dump() const {
        std::string s = "--- tovanta-push stdout:\n" + push.out + "--- tovanta-push stderr (tail):\n" +
                        tail(push.err, 40) + "--- ffmpeg receiver (tail):\n" + tail(receiver_log, 25) +
                        "--- decode errors:\n";
        for (size_t i = 0; i < errors.size() && i < 20; ++i) s += errors[i] + "\n";
        return s;
    }
};

#define REQUIRE_FFMPEG()                                                         \
    do {                                                                         \
        if (!have_program("ffmpeg") || !have_program("ffprobe") || !have_program("ss")) \
            GTEST_SKIP() << "ffmpeg, ffprobe and ss (iproute2) are needed";      \
    } while (0)

// Starts a receiver, runs tovanta-push with args and the receiver's URL, and reads back the recording.
Outcome push_to_ffmpeg(const std::string &test, std::vector<std::string> args, double timeout_sec = 60,
                       const std::string &format = "nut", const std::string &host = "127.0.0.1") {
    Outcome o;
    std::string dir = work_dir(test);
    ReceiverOptions ro;
    ro.host = host;
    ro.port = free_tcp_port();
    ro.format = format;
    ro.record = dir + "/received." + (format == "matroska" ? std::string("mkv") : format);
    o.record = ro.record;
    ro.log = dir + "/ffmpeg.log";
    Receiver rx;
    if (!rx.start(ro)) {
        o.receiver_log = read_file(ro.log);
        rx.finish(0);
        return o;
    }
    args.push_back(rx.url());
    o.push = run_push(args, dir, timeout_sec);
    // FFmpeg ends by itself once the publisher has closed the connection.
    o.receiver_ended = rx.finish(10);
    o.receiver_log = read_file(ro.log);
    o.rec = probe(ro.record);
    if (o.rec.ok) o.errors = decode_errors(ro.record);
    return o;
}

// The recorded stream has as many packets as were pushed, each at the time it was captured.
void expect_stream(const Outcome &o, const char *type, const char *codec, long pushed, double frame_sec) {
    const StreamInfo *s = o.rec.find(type);
    ASSERT_NE(s, nullptr) << "no " << type << " stream\n" << o.rec.text << o.dump();
    EXPECT_EQ(s->codec, codec) << o.dump();
    EXPECT_EQ(s->packets, pushed) << type << o.dump();
    // Timestamps come from the capture times, so they follow the media time however fast the
    // frames were sent. FFmpeg's
    // receiver may record its first video frame without a time stamp and lag the rest by one
    // frame (its own RTSP publisher gets the same), so video is checked from the second frame.
    size_t from = std::string(type) == "video" ? 1 : 0;
    double worst = 0;
    size_t worst_at = 0;
    for (size_t k = from; k < s->pts.size(); ++k) {
        double dev = std::fabs(s->pts[k] - s->pts[from] - (k - from) * frame_sec);
        if (dev > worst) {
            worst = dev;
            worst_at = k;
        }
    }
    EXPECT_LE(worst, 0.002) << type << " packet " << worst_at << " is off its capture time" << o.dump();
}

// Every packet of the stream is `step` ticks of `time_base` after the one before (for video
// from the second packet on: see expect_stream).
void expect_exact_steps(const Outcome &o, const char *type, const char *time_base, long long step) {
    const StreamInfo *s = o.rec.find(type);
    ASSERT_NE(s, nullptr) << "no " << type << " stream\n" << o.rec.text << o.dump();
    EXPECT_EQ(s->time_base, time_base) << o.dump();
    ASSERT_GE(s->ticks.size(), 2u) << o.dump();
    int off = 0;
    std::string first_off;
    for (size_t k = std::string(type) == "video" ? 2 : 1; k < s->ticks.size(); ++k) {
        const long long d = s->ticks[k] - s->ticks[k - 1];
        if (d == step) continue;
        if (off++ == 0) first_off = "packet " + std::to_string(k) + " steps " + std::to_string(d);
    }
    EXPECT_EQ(off, 0) << type << ": " << off << " of " << s->ticks.size() - 1 << " steps are not " << step
                      << "; first: " << first_off << o.dump();
}

void expect_clean(const Outcome &o) {
    EXPECT_TRUE(o.push.ended) << o.dump();
    EXPECT_EQ(o.push.status, 0) << o.dump();
    EXPECT_EQ(o.push.num("sent"), o.push.num("video_pushed") + o.push.num("audio_pushed")) << o.dump();
    EXPECT_EQ(o.push.num("refused"), 0) << o.dump();
    EXPECT_TRUE(o.receiver_ended) << "FFmpeg did not end when the publisher left\n" << o.dump();
    ASSERT_TRUE(o.rec.ok) << o.rec.text << o.dump();
    EXPECT_TRUE(o.errors.empty()) << o.dump();
}

// What FFmpeg's log says about the audio stream (#1) or its decoder, and every error: one line each.
std::string audio_complaints(const std::string &log) {
    std::string out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line, '\n');) {
        // Progress lines end in \r and carry the messages printed meanwhile.
        for (size_t at = line.find('['); at != std::string::npos; at = line.find('[', at + 1)) {
            const std::string msg = line.substr(at, line.find('\r', at) - at);
            if (msg.rfind("[aac", 0) == 0 || msg.find("stream 1") != std::string::npos ||
                msg.find("rror") != std::string::npos || msg.find("nvalid") != std::string::npos)
                out += msg + "\n";
        }
    }
    return out;
}

const double kVideoFrame = 1.0 / 25;
const double kAacFrame = 1024.0 / 44100;
const double kG711Chunk = 0.02;

}  // namespace

TEST(InteropFfmpeg, H264AacOverTcpInRealTime) {
    REQUIRE_FFMPEG();
    Outcome o = push_to_ffmpeg("h264_aac_tcp", {"-i", clip("clip.h264"), "-a", clip("clip.aac"), "-t", "5"});
    expect_clean(o);
    EXPECT_EQ(o.push.num("video_pushed"), 125);
    EXPECT_EQ(o.push.num("audio_pushed"), 216);  // AAC frames starting before 5 s
    EXPECT_GE(atof(o.push.summary["elapsed"].c_str()), 4.9) << "paced in real time";
    expect_stream(o, "video", "h264", o.push.num("video_pushed"), kVideoFrame);
    expect_stream(o, "audio", "aac", o.push.num("audio_pushed"), kAacFrame);
    // Capture times 1024/44100 s apart, in whole microseconds, come out as steps of exactly
    // 1024 (and 1/25 s as 3600), as FFmpeg maps the packets through the sender reports. Over
    // UDP a report may overtake or trail the first packets, and FFmpeg's two mappings then
    // differ by a tick where they meet.
    expect_exact_steps(o, "audio", "1/44100", 1024);
    expect_exact_steps(o, "video", "1/90000", 3600);
    const StreamInfo *a = o.rec.find("audio");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->sample_rate, 44100);
    EXPECT_EQ(a->channels, 2);
    const StreamInfo *v = o.rec.find("video");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->key_packets, 5);
}

// Raw access units, the default, are what RFC 3640 receivers expect: FFmpeg records them to
// Matroska as cleanly as its own publisher's stream, with nothing to say about them in its log
// (ADTS inside the access units damages the file), the file is labelled AAC LC, and it
// decodes to the same samples as the source.
TEST(InteropFfmpeg, AacRawAccessUnitsRecordCleanlyToMatroska) {
    REQUIRE_FFMPEG();
    for (const char *transport : {"--tcp", "--udp"}) {
        SCOPED_TRACE(transport);
        Outcome o = push_to_ffmpeg(std::string("aac_raw_mkv") + transport,
                                   {transport, "--fast", "-i", clip("clip.h264"), "-a", clip("clip.aac")}, 60,
                                   "matroska");
        expect_clean(o);
        EXPECT_EQ(audio_complaints(o.receiver_log), "") << o.dump();
        EXPECT_EQ(probe_warnings(o.record), "") << o.dump();
        expect_stream(o, "audio", "aac", o.push.num("audio_pushed"), kAacFrame);
        const StreamInfo *a = o.rec.find("audio");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->profile, "LC");
        const std::string got = decode_audio_pcm(o.record, dir_of(o.record));
        const std::string want = decode_audio_pcm(clip("clip.aac"), dir_of(o.record));
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(got.size(), want.size()) << o.dump();
        EXPECT_TRUE(got == want) << "the recording decodes to other samples than the source" << o.dump();
    }
}

// Several AAC frames in one RTP packet (AU header per frame): FFmpeg takes every frame apart
// again, records as many audio packets as were pushed, and the recording decodes to the same
// samples as the source; over TCP and UDP, raw access units.
TEST(InteropFfmpeg, SeveralAacFramesPerPacketDecodeLikeTheSource) {
    REQUIRE_FFMPEG();
    for (const char *transport : {"--tcp", "--udp"}) {
        SCOPED_TRACE(transport);
        Outcome o = push_to_ffmpeg(std::string("aac_multi") + transport,
                                   {transport, "--aac-raw", "--aac-per-packet", "3", "--send-delay", "40", "-i",
                                    clip("clip.h264"), "-a", clip("clip.aac")},
                                   60, "matroska");
        expect_clean(o);
        expect_stream(o, "audio", "aac", o.push.num("audio_pushed"), kAacFrame);
        // Frames went several to a packet: the period's audio is pushed together and gathered.
        EXPECT_LT(o.push.num("audio_packets") * 3, o.push.num("audio_pushed") * 2) << o.dump();
        EXPECT_GT(o.push.num("audio_packets"), 0) << o.dump();
        const std::string got = decode_audio_pcm(o.record, dir_of(o.record));
        const std::string want = decode_audio_pcm(clip("clip.aac"), dir_of(o.record));
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(got.size(), want.size()) << o.dump();
        EXPECT_TRUE(got == want) << "the recording decodes to other samples than the source" << o.dump();
    }
}

// Opus as RFC 7587 has it: FFmpeg records every packet with steps of exactly 960 on the 48 kHz
// clock, and the recording decodes to the source's samples. The recording has no pre-skip, so
// its first 312 samples (the encoder's delay, dropped when the source is decoded) come first.
TEST(InteropFfmpeg, OpusRecordedAndDecodedLikeTheSource) {
    REQUIRE_FFMPEG();
    Outcome o = push_to_ffmpeg("opus_tcp", {"--fast", "-i", clip("clip.h264"), "-a", clip("clip.opus")});
    expect_clean(o);
    EXPECT_EQ(o.push.num("audio_pushed"), 501);  // as ffprobe counts the clip's packets
    const StreamInfo *a = o.rec.find("audio");
    ASSERT_NE(a, nullptr) << o.dump();
    EXPECT_EQ(a->codec, "opus");
    EXPECT_EQ(a->sample_rate, 48000);
    EXPECT_EQ(a->channels, 2);
    EXPECT_EQ(a->packets, 501);
    expect_exact_steps(o, "audio", "1/48000", 960);
    const std::string got = decode_audio_pcm(o.record, dir_of(o.record));
    const std::string want = decode_audio_pcm(clip("clip.opus"), dir_of(o.record));
    const size_t preSkip = 312 * 2 * 2;  // samples x channels x bytes
    ASSERT_FALSE(want.empty());
    ASSERT_GE(got.size(), preSkip + want.size()) << o.dump();
    EXPECT_TRUE(got.compare(preSkip, want.size(), want) == 0)
        << "the recording decodes to other samples than the source" << o.dump();
}

namespace {

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(const std::vector<uint8_t> &au) {
    std::vector<int> out;
    for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) out.push_back(nal_type(tvpush::VideoCodec::H264, au[i + 3]));
    return out;
}

bool has(const std::vector<int> &v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Writes the access units of `in` to `out`, parameter sets kept only in the first one, as an
// encoder that hands them over once does. Returns the number of units.
int strip_sets_after_first(const std::string &in, FILE *out) {
    FILE *f = fopen(in.c_str(), "rb");
    if (!f) return -1;
    tvpush::AnnexBReader r(tvpush::VideoCodec::H264, f);
    tvpush::AccessUnit au;
    int n = 0;
    while (n < 10000 && r.next(au) > 0) {
        std::vector<uint8_t> kept;
        size_t i = 0;
        while (i + 3 < au.data.size()) {
            size_t j = i + 3;
            while (j + 3 < au.data.size() && !(au.data[j] == 0 && au.data[j + 1] == 0 && au.data[j + 2] == 1)) ++j;
            if (j + 3 >= au.data.size()) j = au.data.size();
            else if (au.data[j - 1] == 0) --j;  // a 4-byte start code begins one earlier
            const size_t sc = au.data[i + 2] == 1 ? i + 3 : i + 4;
            const int type = nal_type(tvpush::VideoCodec::H264, au.data[sc]);
            if (n == 0 || (type != 7 && type != 8)) kept.insert(kept.end(), au.data.begin() + i, au.data.begin() + j);
            i = j;
        }
        fwrite(kept.data(), 1, kept.size(), out);
        ++n;
    }
    fclose(f);
    return n;
}

}  // namespace

// An encoder that hands its parameter sets over once, and changes resolution mid-stream: with
// in-band sets every key frame reaches FFmpeg behind the sets in force (a viewer can start at
// any of them), the new ones from the change on, and the whole recording decodes.
TEST(InteropFfmpeg, InbandParameterSetsAcrossAResolutionChange) {
    REQUIRE_FFMPEG();
    const std::string a = generated_clip("inband_640.h264", {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                                         "-t", "2", "-c:v", "libx264", "-g", "10", "-bf", "0", "-f", "h264"});
    const std::string b = generated_clip("inband_320.h264", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
                                         "-t", "2", "-c:v", "libx264", "-g", "10", "-bf", "0", "-f", "h264"});
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const std::string dir = work_dir("inband_input");
    const std::string clipPath = dir + "/resize.h264";
    FILE *out = fopen(clipPath.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(strip_sets_after_first(a, out), 50);
    EXPECT_EQ(strip_sets_after_first(b, out), 50);
    fclose(out);

    Outcome o = push_to_ffmpeg("inband_resize", {"--fast", "--inband-params", "-i", clipPath});
    expect_clean(o);
    EXPECT_EQ(o.push.num("video_pushed"), 100);
    const StreamInfo *v = o.rec.find("video");
    ASSERT_NE(v, nullptr) << o.dump();
    EXPECT_EQ(v->packets, 100);
    EXPECT_EQ(v->key_packets, 10);

    // The recorded key frames, as FFmpeg received them.
    const std::string es = dir + "/received.h264";
    Process p;
    ASSERT_TRUE(p.start({"ffmpeg", "-nostdin", "-v", "error", "-i", o.record, "-map", "0:v", "-c", "copy", "-f",
                         "h264", "-y", es}, dir + "/es.out", dir + "/es.err"));
    ASSERT_TRUE(p.wait(60));
    FILE *f = fopen(es.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    tvpush::AnnexBReader r(tvpush::VideoCodec::H264, f);
    tvpush::AccessUnit au;
    int keys = 0;
    for (int n = 0; n < 1000 && r.next(au) > 0; ++n) {
        const std::vector<int> types = nal_types(au.data);
        if (!has(types, 5)) continue;
        ++keys;
        EXPECT_TRUE(has(types, 7) && has(types, 8)) << "key frame " << keys << " reached FFmpeg without its sets";
    }
    fclose(f);
    EXPECT_EQ(keys, 10);
    EXPECT_EQ(read_file(dir + "/es.err"), "");

    // Decoded: 50 pictures of each size, in order.
    Process q;
    ASSERT_TRUE(q.start({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "frame=width,height",
                         "-of", "csv=p=0", o.record}, dir + "/frames.out", dir + "/frames.err"));
    ASSERT_TRUE(q.wait(60));
    std::vector<std::string> want, got;
    for (int i = 0; i < 100; ++i) want.push_back(i < 50 ? "640,360" : "320,180");
    std::stringstream lines(read_file(dir + "/frames.out"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;  // side data of a frame
        const size_t second = line.find(',', line.find(',') + 1);
        got.push_back(line.substr(0, second));
    }
    EXPECT_EQ(got, want) << read_file(dir + "/frames.err");
}

TEST(InteropFfmpeg, H264AacOverUdp) {
    REQUIRE_FFMPEG();
    Outcome o = push_to_ffmpeg("h264_aac_udp",
                               {"--udp", "--fast", "-i", clip("clip.h264"), "-a", clip("clip.aac")});
    expect_clean(o);
    EXPECT_EQ(o.push.num("video_pushed"), 250);
    EXPECT_EQ(o.push.num("audio_pushed"), 432);
    expect_stream(o, "video", "h264", 250, kVideoFrame);
    expect_stream(o, "audio", "aac", 432, kAacFrame);
}

// The receiver listens on the IPv6 loopback only; the URL names it as [::1].
TEST(InteropFfmpeg, H264AacOverIpv6TcpAndUdp) {
    REQUIRE_FFMPEG();
    for (const char *mode : {"--tcp", "--udp"}) {
        SCOPED_TRACE(mode);
        Outcome o = push_to_ffmpeg(std::string("ipv6") + (mode + 1),
                                   {"-v", mode, "--fast", "-i", clip("clip.h264"), "-a", clip("clip.aac")}, 60, "nut", "::1");
        expect_clean(o);
        EXPECT_EQ(o.push.num("video_pushed"), 250);
        expect_stream(o, "video", "h264", 250, kVideoFrame);
        expect_stream(o, "audio", "aac", 432, kAacFrame);
        EXPECT_NE(o.push.err.find("Connecting [::1:"), std::string::npos) << o.dump();
    }
}

TEST(InteropFfmpeg, H265ParameterSetsFromTheStream) {
    REQUIRE_FFMPEG();
    Outcome o = push_to_ffmpeg("h265_tcp", {"--fast", "-i", clip("clip.h265"), "-a", clip("clip.aac")});
    expect_clean(o);
    EXPECT_EQ(o.push.num("video_pushed"), 250);
    expect_stream(o, "video", "hevc", 250, kVideoFrame);
    expect_stream(o, "audio", "aac", o.push.num("audio_pushed"), kAacFrame);
}

TEST(InteropFfmpeg, H265LowBitrateSmallFrames) {
    REQUIRE_FFMPEG();
    // The point of this clip: most frames fit one RTP packet, so no fragmentation units.
    FILE *f = fopen(clip("clip_low.h265").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    tvpush::AnnexBReader r(tvpush::VideoCodec::H265, f);
    tvpush::AccessUnit au;
    int small = 0, total = 0;
    while (total < 10000 && r.next(au) > 0) {
        ++total;
        small += au.data.size() < 1000;
    }
    fclose(f);
    ASSERT_GT(total, 0);
    EXPECT_GE(small * 10, total * 9) << small << " of " << total << " frames under 1000 bytes";

    Outcome o = push_to_ffmpeg("h265_low", {"--fast", "-i", clip("clip_low.h265")});
    expect_clean(o);
    EXPECT_EQ(o.push.num("video_pushed"), total);
    expect_stream(o, "video", "hevc", total, kVideoFrame);
    EXPECT_EQ(o.rec.find("audio"), nullptr);
}

TEST(InteropFfmpeg, VideoOnlyOverTcp) {
    REQUIRE_FFMPEG();
    Outcome o = push_to_ffmpeg("video_only", {"--fast", "-i", clip("clip.h264")});
    expect_clean(o);
    EXPECT_EQ(o.rec.streams.size(), 1u) << o.rec.text;
    expect_stream(o, "video", "h264", 250, kVideoFrame);
}

TEST(InteropFfmpeg, H264WithG711ALaw) {
    REQUIRE_FFMPEG();
    Outcome o = push_to_ffmpeg("h264_alaw", {"--fast", "-i", clip("clip.h264"), "-a", clip("clip.alaw")});
    expect_clean(o);
    EXPECT_EQ(o.push.num("audio_pushed"), 500);  // 10 s in 20 ms chunks
    expect_stream(o, "video", "h264", 250, kVideoFrame);
    expect_stream(o, "audio", "pcm_alaw", 500, kG711Chunk);
    const StreamInfo *a = o.rec.find("audio");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->sample_rate, 8000);
    EXPECT_EQ(a->channels, 1);
}

TEST(InteropFfmpeg, HighBitrate1080pKeyFramesOfHundredsOfKB) {
    REQUIRE_FFMPEG();
    std::string hi = generated_clip(
        "clip_1080p.h264",
        {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25,noise=alls=10:allf=t", "-t", "4",
         "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "8M", "-maxrate", "8M", "-bufsize", "8M",
         "-g", "25", "-bf", "0", "-x264-params", "ipratio=8:pbratio=1", "-bsf:v", "h264_mp4toannexb",
         "-f", "h264"});
    ASSERT_FALSE(hi.empty()) << "could not make the 1080p clip";
    FILE *f = fopen(hi.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    tvpush::AnnexBReader r(tvpush::VideoCodec::H264, f);
    tvpush::AccessUnit au;
    size_t largest_key = 0;
    int frames = 0;
    while (frames < 10000 && r.next(au) > 0) {
        ++frames;
        if (au.key) largest_key = std::max(largest_key, au.data.size());
    }
    fclose(f);
    EXPECT_GT(largest_key, 200u * 1024) << "the clip should have key frames of hundreds of KB";

    Outcome o = push_to_ffmpeg("h264_1080p", {"--fast", "-q", "2048", "-i", hi});
    expect_clean(o);
    EXPECT_EQ(o.push.num("video_pushed"), frames);
    expect_stream(o, "video", "h264", frames, kVideoFrame);
}

// A receiver that stalls for 2.5 s (SIGSTOP) under a 2 Mbit/s stream with a 300 ms latency cap:
// the backlog is dropped up to a key frame, so the stream catches up and still decodes cleanly.
TEST(InteropFfmpeg, LatencyCapCatchesUpAfterAStall) {
    REQUIRE_FFMPEG();
    std::string c = generated_clip(
        "clip_2m.h264", {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25,noise=alls=20:allf=t", "-t", "8",
                         "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "2M", "-maxrate", "2M", "-bufsize",
                         "2M", "-g", "25", "-bf", "0", "-bsf:v", "h264_mp4toannexb", "-f", "h264"});
    ASSERT_FALSE(c.empty()) << "could not make the 2 Mbit/s clip";
    std::string dir = work_dir("latency_cap");
    ReceiverOptions ro;
    ro.port = free_tcp_port();
    ro.record = dir + "/received.nut";
    ro.log = dir + "/ffmpeg.log";
    Receiver rx;
    ASSERT_TRUE(rx.start(ro)) << read_file(ro.log);
    Process push;
    ASSERT_TRUE(start_push(push, {"--max-latency", "300", "-i", c, rx.url()}, dir));
    const double t0 = now_sec();
    while (read_file(dir + "/push.err").find("recording: sending media") == std::string::npos) {
        ASSERT_LT(now_sec() - t0, 10.0) << read_file(dir + "/push.err");
        ASSERT_TRUE(push.running()) << read_file(dir + "/push.err");
        struct timespec poll = {0, 20 * 1000 * 1000};
        nanosleep(&poll, nullptr);
    }
    struct timespec flow = {1, 0}, stall = {2, 500 * 1000 * 1000};
    nanosleep(&flow, nullptr);
    rx.process().signal(SIGSTOP);
    nanosleep(&stall, nullptr);
    rx.process().signal(SIGCONT);

    Outcome o;
    o.push = collect_push(push, dir, 60);
    o.receiver_ended = rx.finish(10);
    o.receiver_log = read_file(ro.log);
    o.rec = probe(ro.record);
    if (o.rec.ok) o.errors = decode_errors(ro.record);

    EXPECT_TRUE(o.push.ended) << o.dump();
    const size_t at = o.push.out.find("dropped_latency=");
    ASSERT_NE(at, std::string::npos) << o.dump();
    const long dropped = atol(o.push.out.c_str() + at + 16);
    EXPECT_GT(dropped, 10) << "the stall left a backlog beyond the cap" << o.dump();
    EXPECT_EQ(o.push.num("video_sent") + dropped, o.push.num("video_pushed")) << o.dump();
    EXPECT_TRUE(o.receiver_ended) << o.dump();
    ASSERT_TRUE(o.rec.ok) << o.rec.text << o.dump();
    EXPECT_TRUE(o.errors.empty()) << o.dump();
    const StreamInfo *v = o.rec.find("video");
    ASSERT_NE(v, nullptr) << o.rec.text << o.dump();
    EXPECT_EQ(v->packets, o.push.num("video_sent")) << o.dump();
}

TEST(InteropFfmpeg, ReconnectsWhenTheReceiverComesBack) {
    REQUIRE_FFMPEG();
    std::string dir = work_dir("reconnect");
    ReceiverOptions first;
    first.port = free_tcp_port();
    first.record = dir + "/first.nut";
    first.log = dir + "/ffmpeg1.log";
    ReceiverOptions second = first;
    second.record = dir + "/second.nut";
    second.log = dir + "/ffmpeg2.log";

    Receiver rx1;
    ASSERT_TRUE(rx1.start(first)) << read_file(first.log);
    Process push;
    const double t_start = now_sec();
    // The backlog itself is under test: it goes whole however long the receiver was away.
    ASSERT_TRUE(start_push(push, {"--backlog-ms", "0", "-i", clip("clip.h264"), "-a", clip("clip.aac"), rx1.url()},
                           dir));

    // The receiver goes away mid-stream; a new one listens on the same port.
    struct timespec pause = {3, 0};
    nanosleep(&pause, nullptr);
    ASSERT_TRUE(push.running()) << read_file(dir + "/push.err");
    rx1.kill_now();
    const double t_kill = now_sec() - t_start;
    Receiver rx2;
    ASSERT_TRUE(rx2.start(second)) << read_file(second.log);

    Outcome o;
    o.push = collect_push(push, dir, 60);
    o.receiver_ended = rx2.finish(10);
    o.receiver_log = read_file(second.log);
    o.rec = probe(second.record);
    if (o.rec.ok) o.errors = decode_errors(second.record);

    EXPECT_TRUE(o.push.ended) << o.dump();
    EXPECT_GE(o.push.num("connects"), 2) << o.dump();
    EXPECT_TRUE(o.receiver_ended) << o.dump();
    ASSERT_TRUE(o.rec.ok) << o.rec.text << o.dump();
    EXPECT_TRUE(o.errors.empty()) << o.dump();

    const StreamInfo *v = o.rec.find("video");
    ASSERT_NE(v, nullptr) << o.rec.text << o.dump();
    EXPECT_EQ(v->codec, "h264");
    const long pushed = o.push.num("video_pushed");
    EXPECT_EQ(pushed, 250);
    // Frames pushed while the receiver was away waited in the queue, so the second recording
    // runs without a gap to the end. Tolerance: the frames sent before the kill (at 25 fps,
    // plus 0.5 s of start-up), those in flight to the dying receiver, and up to one GOP of
    // delta frames that FFmpeg's stream copy skips until its first key frame.
    const long before_kill = std::lround((t_kill + 0.5) * 25);
    EXPECT_GE(v->packets, pushed - before_kill - 25) << o.dump();
    EXPECT_LE(v->packets, pushed - long(t_kill * 25) + 25) << o.dump();
    ASSERT_GE(v->pts.size(), 2u);
    EXPECT_NEAR(v->last_pts - v->pts[1], (v->packets - 2) * kVideoFrame, 0.002)
        << "frames missing inside the second recording" << o.dump();
    const StreamInfo *a = o.rec.find("audio");
    ASSERT_NE(a, nullptr) << o.dump();
    EXPECT_EQ(a->codec, "aac");
}

TEST(InteropFfmpeg, LoopsKeepTimestampsRunningWithMuLaw) {
    REQUIRE_FFMPEG();
    std::string ulaw = generated_clip("clip_3s.ulaw", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
                                                       "-t", "3", "-ac", "1", "-c:a", "pcm_mulaw", "-f", "mulaw"});
    ASSERT_FALSE(ulaw.empty());
    // Three plays of each file, cut at 25 s: the 10 s video is cut, the 3 s audio is not.
    Outcome o = push_to_ffmpeg("loop_ulaw", {"--fast", "--loop", "2", "-t", "25", "-i", clip("clip_low.h265"),
                                             "-a", ulaw, "--acodec", "ulaw"});
    expect_clean(o);
    EXPECT_EQ(o.push.num("video_pushed"), 625);
    EXPECT_EQ(o.push.num("audio_pushed"), 450);
    expect_stream(o, "video", "hevc", 625, kVideoFrame);
    expect_stream(o, "audio", "pcm_mulaw", 450, kG711Chunk);
}

// L16 from .wav files (the tool swaps their little-endian samples to big-endian): FFmpeg
// records pcm_s16be at the file's rate and channels and it decodes to the source's samples,
// over TCP and UDP. At 16 kHz stereo each 20 ms frame (1280 bytes) is one packet whose
// timestamp steps by 320; at 48 kHz stereo a frame (3840 bytes) is cut into three packets
// between sample frames, so the count is three a frame and the samples still match.
TEST(InteropFfmpeg, L16SampleExactOverTcpAndUdp) {
    REQUIRE_FFMPEG();
    const std::string wide = generated_clip(
        "l16_48k.wav", {"-f", "lavfi", "-i", "aevalsrc=0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t):s=48000:d=2", "-c:a",
                        "pcm_s16le", "-f", "wav"});
    ASSERT_FALSE(wide.empty());
    struct Case {
        const char *name;
        std::string file;
        const char *transport;
        int rate;
        int packetsPerFrame;
    } cases[] = {
        {"l16_16k_tcp", clip("clip.wav"), "--tcp", 16000, 1},
        {"l16_16k_udp", clip("clip.wav"), "--udp", 16000, 1},
        {"l16_48k_tcp", wide, "--tcp", 48000, 3},
        {"l16_48k_udp", wide, "--udp", 48000, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = push_to_ffmpeg(c.name, {c.transport, "--fast", "-t", "2", "-i", clip("clip.h264"), "-a", c.file});
        expect_clean(o);
        EXPECT_EQ(o.push.num("audio_pushed"), 100);
        const StreamInfo *a = o.rec.find("audio");
        ASSERT_NE(a, nullptr) << o.dump();
        EXPECT_EQ(a->codec, "pcm_s16be");
        EXPECT_EQ(a->sample_rate, c.rate);
        EXPECT_EQ(a->channels, 2);
        EXPECT_EQ(a->packets, 100 * c.packetsPerFrame) << o.dump();
        if (c.packetsPerFrame == 1) expect_exact_steps(o, "audio", "1/16000", 320);
        const std::string got = decode_audio_pcm(o.record, dir_of(o.record));
        const std::string want = decode_audio_pcm(c.file, dir_of(o.record));
        ASSERT_EQ(want.size(), size_t(c.rate) * 2 * 2 * 2);
        EXPECT_TRUE(got == want) << "the recording (" << got.size() << " bytes) holds other samples than the source ("
                                 << want.size() << " bytes)" << o.dump();
    }
}
