// tovanta-push: publishes H.264/H.265, VP8/VP9 (IVF) and AAC/G.711 files to an RTSP server through the
// library's public C API, paced like a live source.
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ivf.h"
#include "media_reader.h"
#include "obu.h"
#include "wav.h"
#include "rtsp/url.h"
#include "tovanta/options.h"
#include "tovanta/stats.h"
#include "tovanta/tovanta.h"

using namespace tvpush;

namespace {

const char *const kUsage =
    "Usage: tovanta-push [options] rtsp[s]://[user:password@]host[:port]/path\n"
    "       (for example rtsp://user:pass@127.0.0.1:8554/live or rtsps://[::1]/live)\n"
    "\n"
    "Publishes an H.264 or H.265 Annex B elementary stream, a VP8, VP9 or AV1 IVF file or an AV1\n"
    "OBU stream and/or an AAC (ADTS), G.711, Ogg Opus or PCM audio file to an RTSP server\n"
    "(ANNOUNCE/SETUP/RECORD), paced in real time.\n"
    "\n"
    "Input:\n"
    "  -i FILE            video file: .h264 .264 .avc (H.264), .h265 .265 .hevc (H.265),\n"
    "                     .obu (AV1 low-overhead OBU stream, as ffmpeg -f obu writes it)\n"
    "                     or an IVF file (VP8, VP9, AV1; told by its signature whatever its name),\n"
    "                     paced by the time stamps in the file\n"
    "  -a FILE            audio file: .aac .adts (AAC in ADTS), .alaw .al .pcma (G.711 A-law),\n"
    "                     .ulaw .ul .mulaw .pcmu (G.711 mu-law), .opus (Ogg Opus, mono or stereo);\n"
    "                     .wav (16-bit PCM, 1 or 2 channels, sent as L16), .pcm .raw .s16le\n"
    "                     (raw 16-bit little-endian PCM), .s16be .l16 (raw big-endian PCM);\n"
    "                     G.711 is 8000 Hz mono. Audio alone works;\n"
    "                     the session still announces a video stream.\n"
    "  --vcodec h264|h265|vp8|vp9|av1\n"
    "                     video codec, when the extension does not tell (IVF files say)\n"
    "  --acodec aac|alaw|ulaw|opus|l16\n"
    "                     audio codec, when the extension does not tell (l16: raw\n"
    "                     little-endian PCM)\n"
    "  --pcm-rate HZ      raw PCM: sample rate, 8000 16000 32000 44100 or 48000 (default 48000)\n"
    "  --pcm-channels N   raw PCM: 1 or 2 channels (default 2)\n"
    "  -r FPS             video frame rate (default 25; 29.97 or 30000/1001 work too)\n"
    "\n"
    "Sending:\n"
    "  --tcp              RTP interleaved in the RTSP TCP connection (the default)\n"
    "  --udp              RTP over UDP\n"
    "  --aac-adts         keep the ADTS header in every AAC access unit (the old form, for\n"
    "                     receivers that rely on it); by default AAC goes as raw access units\n"
    "  --inband-params    send the parameter sets before every key frame that lacks them\n"
    "  --udp-strict       stay with UDP when the server refuses it (461) instead of moving to TCP\n"
    "  --payload N        video RTP payloads of at most N bytes (200 to 65000; UDP uses at most 1472)\n"
    "  --udp-ports A-B    UDP: client RTP/RTCP port pairs only from A to B (1024 to 65535, room\n"
    "                     for two pairs)\n"
    "  --udp-watchdog S   UDP: republish over TCP when the server, which sent receiver reports\n"
    "                     before, sends none for S seconds (1 to 3600; default off)\n"
    "  --user-agent TEXT  the User-Agent of every request (at most 255 bytes, no control characters)\n"
    "  --backlog-ms N     a connection's backlog older than N ms is skipped up to a key frame,\n"
    "                     never sent as a burst (default 1000; 0 sends every backlog whole)\n"
    "  --send-delay MS    let the library gather frames for up to MS ms before it sends (0 to 100;\n"
    "                     default 0, 1 with --send-from-caller 0; a delay turns sending from\n"
    "                     the pushing thread off)\n"
    "  --aac-per-packet N up to N AAC frames queued together share one RTP packet (1 to 8)\n"
    "  --send-from-caller 0|1  1: a frame pushed while the library's thread sleeps with nothing\n"
    "                     queued is sent on the pushing thread (default 1, 0 with --fast)\n"
    "  --fast             push as fast as the queue allows instead of in real time\n"
    "  --loop N           play the files N more times (-1: until interrupted)\n"
    "  -t SECONDS         stop after this much media time; also the longest wait for the\n"
    "                     server to take the first frame (exit 1 with the reason)\n"
    "  -q KB              queue size in KB, 512 to 2048 (default 1024)\n"
    "  --retries N        give up (exit 1, with the reason) after N failed connection\n"
    "                     attempts in a row (default: keep trying)\n"
    "  --ca FILE          rtsps: trust the CA certificates in FILE (PEM) instead of the system store\n"
    "  --insecure         rtsps: do not verify the server's certificate (a warning at every connect)\n"
    "  --max-latency MS   drop frames more than MS behind the newest (video up to the next key\n"
    "                     frame); up to 600000, 0 off (default)\n"
    "\n"
    "Output:\n"
    "  --log FILE         write the library's whole log (debug lines too) to FILE\n"
    "  -v, --verbose      show the library's debug lines (requests, answers, connects);\n"
    "                     by default only its warnings and errors are shown\n"
    "  --quiet            print nothing but errors and the summary; the library says nothing\n"
    "  --stats-period N   when standard error is no terminal, a progress line every N seconds\n"
    "                     (default 10; 0: none); on a terminal the line is redrawn in place\n"
    "  -h, --help         show this text\n"
    "\n"
    "Exit status: 0 all frames sent; 1 failure; 2 bad arguments or input files;\n"
    "3 not every frame was sent before the end; 130 interrupted.\n";

constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;
constexpr int kExitIncomplete = 3;
constexpr int kExitInterrupted = 130;

// Give up waiting for the queue to drain after this long without a frame being sent.
constexpr double kDrainStallSec = 5.0;
// Datagrams still in flight when the RTSP connection closes may be dropped by the receiver.
constexpr int kUdpGraceMs = 300;
constexpr double kUiPeriodSec = 0.25;
constexpr double kDefaultStatsPeriodSec = 10;

std::atomic<int> g_interrupt{0};

FILE *g_ui = stderr;  // the tool's own messages; the library log keeps standard error

void on_signal(int sig) {
    g_interrupt.store(1);
    signal(sig, SIG_DFL);  // a second Ctrl-C ends the process at once
}

double mono_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps until the monotonic instant at_ns: pacing on an absolute clock does not drift by
// the time each frame takes. Ctrl-C ends it early.
void sleep_until_ns(int64_t at_ns) {
    if (at_ns <= 0) return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(at_ns / 1000000000);
    ts.tv_nsec = static_cast<long>(at_ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !g_interrupt.load()) {
    }
}

void sleep_sec(double s) {
    if (s <= 0) return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - ts.tv_sec) * 1e9);
    nanosleep(&ts, nullptr);  // EINTR on Ctrl-C is what we want
}

std::string lower_ext(const std::string &path) {
    size_t dot = path.find_last_of('.');
    size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string e = path.substr(dot + 1);
    for (char &c : e) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return e;
}

// For a container file: how to get the elementary stream this tool reads. "" for other files.
std::string container_hint(const std::string &path) {
    const std::string ext = lower_ext(path);
    if (ext != "mp4" && ext != "mkv" && ext != "mov" && ext != "m4v") return "";
    return "tovanta-push reads raw Annex B streams, not ." + ext +
           " files; extract one with\n  ffmpeg -i in." + ext + " -c:v copy -bsf:v h264_mp4toannexb out.h264\n"
           "(for H.265: -bsf:v hevc_mp4toannexb out.h265)";
}

bool video_codec_from(const std::string &s, VideoCodec &c) {
    if (s == "h264" || s == "264" || s == "avc" || s == "h26l") { c = VideoCodec::H264; return true; }
    if (s == "h265" || s == "265" || s == "hevc") { c = VideoCodec::H265; return true; }
    if (s == "av1" || s == "obu") { c = VideoCodec::AV1; return true; }
    return false;
}

bool audio_codec_from(const std::string &s, AudioCodec &c) {
    if (s == "aac" || s == "adts") { c = AudioCodec::AAC; return true; }
    if (s == "opus") { c = AudioCodec::Opus; return true; }
    if (s == "wav" || s == "l16" || s == "pcm" || s == "raw" || s == "s16le" || s == "s16be") {
        c = AudioCodec::L16;
        return true;
    }
    if (s == "alaw" || s == "al" || s == "pcma" || s == "g711a") { c = AudioCodec::ALaw; return true; }
    if (s == "ulaw" || s == "ul" || s == "mulaw" || s == "pcmu" || s == "g711u") {
        c = AudioCodec::MuLaw;
        return true;
    }
    return false;
}

bool parse_double(const char *s, double &v) {
    char *end = nullptr;
    errno = 0;
    v = strtod(s, &end);
    return errno == 0 && end != s && *end == '\0' && std::isfinite(v);
}

bool parse_long(const char *s, long &v) {
    char *end = nullptr;
    errno = 0;
    v = strtol(s, &end, 10);
    return errno == 0 && end != s && *end == '\0';
}

bool parse_fps(const char *s, double &fps) {
    const char *slash = strchr(s, '/');
    if (!slash) return parse_double(s, fps) && fps > 0 && fps <= 1000;
    std::string num(s, slash);
    double n, d;
    if (!parse_double(num.c_str(), n) || !parse_double(slash + 1, d) || d <= 0) return false;
    fps = n / d;
    return fps > 0 && fps <= 1000;
}

// The URL as shown to the user: without its user:password@ part.
std::string display_url(const std::string &url) {
    size_t begin = url.find("://");
    if (begin == std::string::npos) return url;
    begin += 3;
    size_t end = url.find_first_of("/?", begin);
    if (end == std::string::npos) end = url.size();
    size_t at = url.rfind('@', end);
    if (at == std::string::npos || at < begin) return url;
    return url.substr(0, begin) + url.substr(at + 1);
}

// Whether the file begins with the IVF signature; false when it cannot be read.
bool file_is_ivf(const std::string &path) {
    uint8_t sig[4];
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    const size_t n = fread(sig, 1, sizeof sig, f);
    fclose(f);
    return is_ivf(sig, n);
}

const char *ivf_codec_name(uint32_t codec) {
    return codec == VIDEO_CODEC_VP8 ? "VP8" : codec == VIDEO_CODEC_VP9 ? "VP9" : "AV1";
}

struct Options {
    std::string video_path, audio_path, url, ca_file;
    bool insecure = false;
    bool have_vcodec = false, have_acodec = false;
    VideoCodec vcodec = VideoCodec::H264;
    uint32_t ivf_codec = 0;  // --vcodec vp8|vp9|av1: the codec an IVF file must hold
    AudioCodec acodec = AudioCodec::AAC;
    double fps = 25;
    bool udp = false, fast = false, quiet = false, verbose = false;
    bool aac_adts = false, inband_params = false, udp_strict = false;
    long payload = 0;  // 0: the library's default
    long udp_port_min = 0, udp_port_max = 0;  // 0: the library's default
    long udp_watchdog = 0;
    bool have_user_agent = false;
    std::string user_agent;
    long backlog_ms = -1;  // -1: the library's default
    long loop = 0;
    double limit = 0;  // 0: whole files
    int queue_kb = 1024;
    long retries = 0;  // 0: no limit
    long max_latency_ms = 0;  // 0: no cap
    long pcm_rate = 48000, pcm_channels = 2;  // raw PCM
    long send_delay_ms = -1;  // -1: 1 in real time, 0 with --fast
    long aac_per_packet = 1;
    long send_from_caller = -1;  // -1: 1 in real time, 0 with --fast
    double stats_period = kDefaultStatsPeriodSec;  // progress lines off a terminal; 0: none
    std::string log_path;
};

// 1: go on; 0: help shown; -1: error (message in err).
int parse_args(int argc, char **argv, Options &o, std::string &err) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char *&out) {
            if (i + 1 >= argc) {
                err = "option " + a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        const char *v = nullptr;
        if (a == "-h" || a == "--help") return 0;
        if (a == "-i") {
            if (!value(v)) return -1;
            o.video_path = v;
        } else if (a == "-a") {
            if (!value(v)) return -1;
            o.audio_path = v;
        } else if (a == "--vcodec" || a == "-vcodec") {
            if (!value(v)) return -1;
            const std::string name = v;
            if (name == "vp8" || name == "vp9") {
                o.ivf_codec = name == "vp8" ? VIDEO_CODEC_VP8 : VIDEO_CODEC_VP9;
            } else if (!video_codec_from(v, o.vcodec)) {
                err = std::string("unknown video codec '") + v + "' (h264, h265, vp8, vp9 or av1)";
                return -1;
            }
            o.have_vcodec = true;
        } else if (a == "--acodec" || a == "-acodec") {
            if (!value(v)) return -1;
            if (!audio_codec_from(v, o.acodec)) {
                err = std::string("unknown audio codec '") + v + "' (aac, alaw, ulaw, opus or l16)";
                return -1;
            }
            o.have_acodec = true;
        } else if (a == "-r") {
            if (!value(v)) return -1;
            if (!parse_fps(v, o.fps)) {
                err = std::string("bad frame rate '") + v + "'";
                return -1;
            }
        } else if (a == "-t") {
            if (!value(v)) return -1;
            if (!parse_double(v, o.limit) || o.limit <= 0) {
                err = std::string("bad duration '") + v + "'";
                return -1;
            }
        } else if (a == "--loop" || a == "-stream_loop") {
            if (!value(v)) return -1;
            if (!parse_long(v, o.loop) || o.loop < -1) {
                err = std::string("bad loop count '") + v + "' (N >= 0, or -1 for endless)";
                return -1;
            }
        } else if (a == "-q") {
            long kb;
            if (!value(v)) return -1;
            if (!parse_long(v, kb) || kb < 512 || kb > 2048) {
                err = std::string("bad queue size '") + v + "' (512 to 2048 KB)";
                return -1;
            }
            o.queue_kb = static_cast<int>(kb);
        } else if (a == "--retries") {
            if (!value(v)) return -1;
            if (!parse_long(v, o.retries) || o.retries < 1 || o.retries > 1000000) {
                err = std::string("bad retry count '") + v + "' (1 to 1000000)";
                return -1;
            }
        } else if (a == "--pcm-rate") {
            if (!value(v)) return -1;
            if (!parse_long(v, o.pcm_rate) ||
                (o.pcm_rate != 8000 && o.pcm_rate != 16000 && o.pcm_rate != 32000 && o.pcm_rate != 44100 &&
                 o.pcm_rate != 48000)) {
                err = std::string("bad PCM rate '") + v + "' (8000, 16000, 32000, 44100 or 48000)";
                return -1;
            }
        } else if (a == "--pcm-channels") {
            if (!value(v)) return -1;
            if (!parse_long(v, o.pcm_channels) || o.pcm_channels < 1 || o.pcm_channels > 2) {
                err = std::string("bad PCM channel count '") + v + "' (1 or 2)";
                return -1;
            }
        } else if (a == "--ca") {
            if (!value(v)) return -1;
            o.ca_file = v;
        } else if (a == "--insecure") {
            o.insecure = true;
        } else if (a == "--max-latency") {
            if (!value(v)) return -1;
            if (!parse_long(v, o.max_latency_ms) || o.max_latency_ms < 0 || o.max_latency_ms > 600000) {
                err = std::string("bad latency cap '") + v + "' (0 to 600000 ms)";
                return -1;
            }
        } else if (a == "--send-delay") {
            if (!value(v)) return -1;
            if (!parse_long(v, o.send_delay_ms) || o.send_delay_ms < 0 || o.send_delay_ms > 100) {
                err = std::string("bad send delay '") + v + "' (0 to 100 ms)";
                return -1;
            }
        } else if (a == "--send-from-caller") {
            if (!value(v)) return -1;
            if (!parse_long(v, o.send_from_caller) || o.send_from_caller < 0 || o.send_from_caller > 1) {
                err = std::string("bad --send-from-caller '") + v + "' (0 or 1)";
                return -1;
            }
        } else if (a == "--aac-per-packet") {
            if (!value(v)) return -1;
            if (!parse_long(v, o.aac_per_packet) || o.aac_per_packet < 1 || o.aac_per_packet > 8) {
                err = std::string("bad AAC frames per packet '") + v + "' (1 to 8)";
                return -1;
            }
        } else if (a == "--stats-period") {
            if (!value(v)) return -1;
            if (!parse_double(v, o.stats_period) || o.stats_period < 0 || o.stats_period > 86400) {
                err = std::string("bad stats period '") + v + "' (0 to 86400 seconds)";
                return -1;
            }
        } else if (a == "--udp") {
            o.udp = true;
        } else if (a == "--aac-adts") {
            o.aac_adts = true;
        } else if (a == "--aac-raw") {
            o.aac_adts = false;  // the default form; the flag stays for older scripts
        } else if (a == "--udp-ports") {
            if (!value(v)) return -1;
            char *end = nullptr;
            o.udp_port_min = strtol(v, &end, 10);
            bool ok = end != v && *end == '-';
            if (ok) {
                const char *hi = end + 1;
                o.udp_port_max = strtol(hi, &end, 10);
                ok = end != hi && *end == '\0';
            }
            if (!ok || o.udp_port_min < 1024 || o.udp_port_max > 65535 || o.udp_port_min > o.udp_port_max) {
                err = std::string("bad UDP port range '") + v + "' (A-B within 1024-65535)";
                return -1;
            }
        } else if (a == "--udp-watchdog") {
            if (!value(v)) return -1;
            char *end = nullptr;
            o.udp_watchdog = strtol(v, &end, 10);
            if (end == v || *end != '\0' || o.udp_watchdog < 1 || o.udp_watchdog > 3600) {
                err = std::string("bad UDP watchdog '") + v + "' (1 to 3600 seconds)";
                return -1;
            }
        } else if (a == "--user-agent") {
            if (!value(v)) return -1;
            o.have_user_agent = true;
            o.user_agent = v;
            const bool control = std::any_of(o.user_agent.begin(), o.user_agent.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
            });
            if (control || o.user_agent.size() > 255) {
                err = "bad User-Agent (at most 255 bytes, no control characters)";
                return -1;
            }
        } else if (a == "--inband-params") {
            o.inband_params = true;
        } else if (a == "--udp-strict") {
            o.udp_strict = true;
        } else if (a == "--payload") {
            if (!value(v)) return -1;
            char *end = nullptr;
            o.payload = strtol(v, &end, 10);
            if (end == v || *end != '\0' || o.payload < 200 || o.payload > 65000) {
                err = std::string("bad payload size '") + v + "' (200 to 65000 bytes)";
                return -1;
            }
        } else if (a == "--backlog-ms") {
            if (!value(v)) return -1;
            char *end = nullptr;
            o.backlog_ms = strtol(v, &end, 10);
            if (end == v || *end != '\0' || o.backlog_ms < 0 || o.backlog_ms > 600000) {
                err = std::string("bad backlog bound '") + v + "' (0 to 600000 ms)";
                return -1;
            }
        } else if (a == "--tcp") {
            o.udp = false;
        } else if (a == "--fast") {
            o.fast = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (a == "--log") {
            if (!value(v)) return -1;
            o.log_path = v;
        } else if (!a.empty() && a[0] == '-') {
            err = "unknown option " + a;
            return -1;
        } else if (o.url.empty()) {
            o.url = a;
        } else {
            err = "more than one URL given ('" + o.url + "' and '" + a + "')";
            return -1;
        }
    }
    if (o.url.empty()) {
        err = "no server URL given";
        return -1;
    }
    if (o.video_path.empty() && o.audio_path.empty()) {
        err = "nothing to send: give a video file (-i) and/or an audio file (-a)";
        return -1;
    }
    if (!o.video_path.empty() && !o.have_vcodec && !file_is_ivf(o.video_path) &&
        !video_codec_from(lower_ext(o.video_path), o.vcodec)) {
        err = "cannot tell the video codec of '" + o.video_path + "' from its extension; use --vcodec";
        const std::string hint = container_hint(o.video_path);
        if (!hint.empty()) err += "\n" + hint;
        return -1;
    }
    if (!o.audio_path.empty() && !o.have_acodec && !audio_codec_from(lower_ext(o.audio_path), o.acodec)) {
        err = "cannot tell the audio codec of '" + o.audio_path + "' from its extension; use --acodec";
        return -1;
    }
    return 1;
}

// One input file, read frame by frame, restarted for each loop.
struct Track {
    bool video = false;
    VideoCodec vcodec = VideoCodec::H264;
    AudioCodec acodec = AudioCodec::AAC;
    std::string path;
    FILE *file = nullptr;
    std::unique_ptr<AnnexBReader> vreader;
    bool ivf = false;
    std::unique_ptr<IvfReader> ireader;
    uint32_t ivf_codec = 0;     // the file header's
    double ivf_pts = 0;         // seconds, of the frame waiting
    double ivf_offset = 0;      // seconds before this play of the file
    double ivf_step = 0;        // the last step between two frames, for the next play's start
    uint64_t ivf_first = 0;     // the file's first pts
    bool ivf_have_first = false;
    std::unique_ptr<AdtsReader> areader;
    std::unique_ptr<G711Reader> greader;
    std::unique_ptr<OggOpusReader> oreader;
    std::unique_ptr<ObuReader> obureader;
    std::unique_ptr<PcmReader> preader;
    // PCM: a .wav file's layout, or the raw format from the options.
    bool wav = false, pcm_little = true;
    WavFormat pcm;
    long plays_left = 0;  // further plays after this one; -1 endless

    // The frame waiting to be pushed.
    std::vector<uint8_t> data;
    bool key = false;
    uint32_t samples = 0;
    bool ready = false;

    uint64_t position = 0;  // video: frames before this one; audio: samples before it
    uint32_t rate = 0;      // audio sample rate
    uint32_t channels = 0;
    std::string error;

    ~Track() {
        if (file) fclose(file);
    }

    bool open() {
        file = fopen(path.c_str(), "rb");
        if (!file) {
            error = strerror(errno);
            return false;
        }
        if (!video && acodec == AudioCodec::L16 && wav) {
            std::vector<uint8_t> head(1u << 16);
            head.resize(fread(head.data(), 1, head.size(), file));
            std::string why;
            if (parse_wav_header(head.data(), head.size(), &pcm, &why) != 1) {
                error = why;
                return false;
            }
        }
        restart();
        return true;
    }

    void restart() {
        rewind(file);
        if (ivf) {
            // The next play starts one frame after the last one of this play.
            if (ivf_have_first) ivf_offset = ivf_pts + (ivf_step > 0 ? ivf_step : 1.0 / fps_);
            ivf_have_first = false;
            ireader = std::make_unique<IvfReader>(file);
            if (!ireader->open()) error = ireader->error();
            ivf_codec = ireader->header().codec;
        } else if (video && vcodec == VideoCodec::AV1) {
            obureader = std::make_unique<ObuReader>(file);
        } else if (video) {
            vreader = std::make_unique<AnnexBReader>(vcodec, file);
        } else if (acodec == AudioCodec::L16) {
            if (wav) fseek(file, static_cast<long>(pcm.dataOffset), SEEK_SET);
            preader = std::make_unique<PcmReader>(file, pcm.rate, pcm.channels, pcm_little,
                                                  wav ? pcm.dataLen : UINT64_MAX);
        } else if (acodec == AudioCodec::AAC) {
            areader = std::make_unique<AdtsReader>(file);
        } else if (acodec == AudioCodec::Opus) {
            oreader = std::make_unique<OggOpusReader>(file);
        } else {
            greader = std::make_unique<G711Reader>(file);
        }
    }

    int read_once() {
        if (ivf) {
            if (!error.empty()) return -1;  // the header was refused
            IvfFrame fr;
            const int r = ireader->next(fr);
            if (r < 0) error = ireader->error();
            if (r > 0) {
                data.swap(fr.data);
                key = ivf_frame_is_key(ivf_codec, data.data(), data.size());
                if (!ivf_have_first) {
                    ivf_first = fr.pts;
                    ivf_have_first = true;
                }
                // Stamps from the file's time base; a pts below the first counts from it.
                const double at = ivf_offset + (fr.pts >= ivf_first ? ireader->seconds(fr.pts - ivf_first) : 0);
                if (at > ivf_pts) ivf_step = at - ivf_pts;
                ivf_pts = at;
            }
            return r;
        }
        if (obureader) {
            TemporalUnitData tu;
            int r = obureader->next(tu);
            if (r < 0) error = obureader->error();
            if (r > 0) {
                data.swap(tu.data);
                key = tu.key;
            }
            return r;
        }
        if (preader) {
            int r = preader->next(data, samples);
            if (r < 0) error = "read error";
            rate = pcm.rate;
            channels = pcm.channels;
            return r;
        }
        if (video) {
            AccessUnit au;
            int r = vreader->next(au);
            if (r < 0) error = vreader->error();
            if (r > 0) {
                data.swap(au.data);
                key = au.key;
            }
            return r;
        }
        AudioFrame f;
        int r;
        if (areader) {
            r = areader->next(f);
            if (r < 0) error = areader->error();
            if (r > 0) {
                rate = areader->samplerate();
                channels = areader->channels();
            }
        } else if (oreader) {
            r = oreader->next(f);
            if (r < 0) error = oreader->error();
            rate = OggOpusReader::kRate;  // packet durations count 48 kHz samples
            channels = oreader->channels();
        } else {
            r = greader->next(f);
            if (r < 0) error = "read error";
            rate = G711Reader::kRate;
            channels = 1;
        }
        if (r > 0) {
            data.swap(f.data);
            samples = f.samples;
        }
        return r;
    }

    // Loads the next frame, starting the file over while plays remain. -1 on bad input.
    int advance() {
        ready = false;
        int r = read_once();
        if (r == 0 && plays_left != 0) {
            if (plays_left > 0) --plays_left;
            restart();
            r = read_once();
        }
        if (r > 0) ready = true;
        return r;
    }

    double pts() const {
        if (ivf) return ivf_pts;
        return video ? double(position) / fps_ : (rate ? double(position) / rate : 0);
    }
    void step() { position += video ? 1 : samples; }

    double fps_ = 25;
};

// State shared with the library's push thread through the event callback.
struct Shared {
    std::atomic<uint64_t> sent_frames{0}, sent_video{0}, sent_audio{0}, sent_bytes{0};
    std::atomic<int> state{0};
    std::atomic<uint32_t> connects{0};
    std::atomic<bool> sending{false};
    std::atomic<bool> recording{false};  // RECORD answered on the connection now up

    std::mutex lock;
    std::condition_variable cv;
    std::deque<uint32_t> in_flight;  // --fast: sizes of queued frames, oldest first
    uint64_t in_flight_bytes = 0;
    bool fast = false;               // --fast: the pushes wait for FRAME_SENT all along
    std::atomic<bool> draining{false};  // the main thread waits for the last frames to be sent
    std::vector<std::pair<int, std::string>> events;  // for the UI, drained by the main thread
    std::string where;                 // "host:port", for the reasons
    long retries = 0;                  // --retries; 0: no limit
    long failed = 0;                   // attempts in a row that never reached sending (under lock)
    std::string reason;                // the last failure's reason (under lock)
    std::atomic<bool> gave_up{false};
    bool has_user = false;             // the URL carries a user name
    int show_level = TOVANTA_LOG_WARN; // the library lines shown; the tool reads the warnings too
};

// One line for a failed connect, without what happens next.
std::string connect_reason_text(const TOVANTA_CONNECT_ERROR_T *e, const std::string &where) {
    const std::string sys(e->text, strnlen(e->text, sizeof e->text));
    switch (e->reason) {
        case TOVANTA_CONNECT_REFUSED: return "connection refused by " + where;
        case TOVANTA_CONNECT_TIMED_OUT: return "connection to " + where + " timed out";
        case TOVANTA_CONNECT_UNREACHABLE: return where + " is unreachable (" + sys + ")";
        case TOVANTA_CONNECT_NO_SUCH_HOST: {
            const std::string host = where.substr(0, where.rfind(':'));
            return "no such host: " + host + " (" + sys + ")";
        }
        case TOVANTA_CONNECT_TLS: return "TLS with " + where + " failed: " + sys;
        default: return "connection to " + where + " failed" + (sys.empty() ? "" : ": " + sys);
    }
}

// What a refusal most likely means to the person at the keyboard.
const char *status_hint(int code, bool has_user) {
    switch (code) {
        case 401:
            return has_user ? "wrong user name or password?"
                            : "the server wants a user name and password, and none was given "
                              "(rtsp://user:password@host/path)";
        case 403: return "the server does not let this user publish here";
        case 404: return "no such path on the server?";
        case 454: return "the server lost the session";
        case 461: return "the server does not take this transport; try the other (--udp or not)";
        case 503: return "the server is busy or full; try again later";
        default: return nullptr;
    }
}

std::string status_text(const TOVANTA_RTSP_STATUS_T *st, bool has_user) {
    std::string line = "server answered " + std::string(st->method, strnlen(st->method, sizeof st->method)) +
                       " with " + std::to_string(st->statusCode);
    const std::string reason(st->reason, strnlen(st->reason, sizeof st->reason));
    if (!reason.empty()) line += " " + reason;
    if (const char *hint = status_hint(st->statusCode, has_user)) line += std::string(": ") + hint;
    return line;
}

// Under the lock: a failed attempt, its reason kept for the give-up line; text gets what follows.
void note_failure(Shared &s, std::string &text) {
    s.reason = text;
    ++s.failed;
    if (s.retries == 0 || s.failed < s.retries) text += "; retrying in 4 s";
}

// Failures that raise no event of their own, read from the library's lines: an answer that
// is no RTSP answer, a handshake left without an answer.
void note_log_line(Shared &s, const char *line) {
    static const char kJunk[] = "ERROR:  Response from Server:\n";
    std::string text;
    if (strncmp(line, kJunk, sizeof kJunk - 1) == 0) {
        const char *answer = line + sizeof kJunk - 1;
        if (strncmp(answer, "RTSP/", 5) == 0) return;  // a status the refusal event reports
        std::string first(answer, strcspn(answer, "\r\n"));
        if (first.size() > 80) first = first.substr(0, 80) + "...";
        text = "the server at " + s.where + " is not an RTSP server (it answered '" + first + "')";
    } else if (strncmp(line, "RTP State error.", 16) == 0) {
        text = "the server at " + s.where + " did not answer within 5 s";
    } else {
        return;
    }
    std::lock_guard<std::mutex> g(s.lock);
    note_failure(s, text);
    s.events.push_back({0, text});
    s.cv.notify_all();
}

// Library warnings that the tool's own lines already say in other words (connect failures,
// refusals, answers of no use, giving up); below -v they are left out.
bool told_by_tool(const char *line) {
    static const char *const kPrefixes[] = {"Connect server failed.", "Connect fail\n", "connection to [",
                                            "ERROR:  Response from Server:", "RTP State error.", "TLS connection to [",
                                            "Cannot get ip address", "DNS failure.", "giving up after "};
    for (const char *p : kPrefixes)
        if (strncmp(line, p, strlen(p)) == 0) return true;
    if (strncmp(line, "RTSP ", 5) == 0 && strstr(line, " refused: ") != nullptr) return true;
    return strncmp(line, "ZarnStreamPusher: ", 18) == 0 && strstr(line, " exit ") != nullptr;
}

// The library lines (warnings and errors, all of them with -v) come here: the tool learns
// from them, and shows those of its level.
void on_log(int level, const char *tag, const char *line, void *user) {
    auto *s = static_cast<Shared *>(user);
    note_log_line(*s, line);
    if (level > s->show_level) return;
    if (s->show_level < TOVANTA_LOG_DEBUG && told_by_tool(line)) return;
    static const char kLetters[] = "?EWID";
    const size_t n = strlen(line);
    fprintf(stderr, "%c/%s: %s%s", kLetters[level >= 1 && level <= 4 ? level : 0], tag, line,
            n > 0 && line[n - 1] == '\n' ? "" : "\n");
}

int on_event(int, int code, void *payload, void *user) {
    auto *s = static_cast<Shared *>(user);
    if (code == PUSH_EVENT_FRAME_SENT) {
        const auto *f = static_cast<const MEDIA_FRAME_T *>(payload);
        s->sent_frames.fetch_add(1);
        if (f) {
            (f->mediaType == MEDIA_TYPE_VIDEO ? s->sent_video : s->sent_audio).fetch_add(1);
            s->sent_bytes.fetch_add(f->u32AVFrameLen);
        }
        bool first = !s->sending.exchange(true);
        // In real time nothing waits for a frame sent but the first one and the drain at the
        // end: the lock stays free for the pushes.
        if (!first && !s->fast && !s->draining.load()) return 0;
        std::lock_guard<std::mutex> g(s->lock);
        if (!s->in_flight.empty()) {
            s->in_flight_bytes -= s->in_flight.front();
            s->in_flight.pop_front();
        }
        if (first) s->failed = 0;
        s->cv.notify_all();
        return 0;
    }
    if (code == PUSH_EVENT_CONNECTED) s->connects.fetch_add(1);
    const bool was_sending = s->recording.load();
    if (code == PUSH_EVENT_CONNECTING || code == PUSH_EVENT_PEER_CLOSED ||
        code == PUSH_EVENT_CONNECT_FAILED || code == PUSH_EVENT_SELECT_ERROR) {
        s->sending.store(false);
        s->recording.store(false);
    }
    if (code == PUSH_EVENT_RECORDING) s->recording.store(true);
    s->state.store(code);
    std::lock_guard<std::mutex> g(s->lock);
    std::string text;
    const auto *status = code == PUSH_EVENT_RTSP_STATUS ? static_cast<const TOVANTA_RTSP_STATUS_T *>(payload) : nullptr;
    if (status != nullptr && status->cseq == -1 && status->statusCode == 461) {
        // The library's own move to TCP (no UDP route, no receiver reports): no failed attempt.
        text = "UDP media: " + std::string(status->reason, strnlen(status->reason, sizeof status->reason)) +
               "; the next connection uses TCP";
    } else if ((code == PUSH_EVENT_CONNECT_FAILED || code == PUSH_EVENT_RTSP_STATUS) && payload != nullptr) {
        text = code == PUSH_EVENT_CONNECT_FAILED
                   ? connect_reason_text(static_cast<const TOVANTA_CONNECT_ERROR_T *>(payload), s->where)
                   : status_text(static_cast<const TOVANTA_RTSP_STATUS_T *>(payload), s->has_user);
        note_failure(*s, text);
    } else if (code == PUSH_EVENT_PEER_CLOSED && !was_sending) {
        text = "the server at " + s->where + " closed the connection during the handshake";
        note_failure(*s, text);
    }
    if (code == PUSH_EVENT_GAVE_UP) s->gave_up.store(true);
    s->events.push_back({code, text});
    s->cv.notify_all();
    return 0;
}

const char *state_name(int code, bool sending) {
    if (sending) return "sending";
    switch (code) {
        case PUSH_EVENT_CONNECTING: return "connecting";
        case PUSH_EVENT_CONNECTED: return "connected";
        case PUSH_EVENT_CONNECT_FAILED: return "connect failed";
        case PUSH_EVENT_PEER_CLOSED: return "server closed";
        case PUSH_EVENT_STOPPED: return "stopped";
        case PUSH_EVENT_SELECT_ERROR: return "socket error";
        case PUSH_EVENT_RECORDING: return "recording";
        default: return "starting";
    }
}

const char *event_text(int code) {
    switch (code) {
        case PUSH_EVENT_CONNECTING: return "connecting";
        case PUSH_EVENT_CONNECTED: return "connected, announcing";
        case PUSH_EVENT_CONNECT_FAILED: return "connection failed; retrying in 4 s";
        case PUSH_EVENT_PEER_CLOSED: return "the server closed the connection; reconnecting";
        case PUSH_EVENT_RECORDING: return "recording: sending media";
        case PUSH_EVENT_STOPPED: return "stopped";
        case PUSH_EVENT_SELECT_ERROR: return "socket error; reconnecting";
        case PUSH_EVENT_RTSP_STATUS: return "the server refused a request; retrying in 4 s";
        case PUSH_EVENT_GAVE_UP: return "no attempts left; giving up";
        default: return "event";
    }
}

class Ui {
public:
    Ui(Shared &s, bool quiet, double period)
        : s_(s), quiet_(quiet), tty_(isatty(fileno(g_ui))), period_(period) {}

    void tick(double now, double media_pos, uint64_t pushed_v, uint64_t pushed_a, uint64_t refused,
              bool force = false) {
        std::vector<std::pair<int, std::string>> ev;
        {
            std::lock_guard<std::mutex> g(s_.lock);
            ev.swap(s_.events);
        }
        if (!quiet_) {
            for (const auto &e : ev) {
                if (tty_) fputs("\r\033[K", g_ui);
                fprintf(g_ui, "tovanta-push: %s\n", e.second.empty() ? event_text(e.first) : e.second.c_str());
            }
        }
        if (!force && now - last_ < kUiPeriodSec) return;
        uint64_t bytes = s_.sent_bytes.load();
        if (last_ > 0 && now > last_) {
            double inst = (bytes - last_bytes_) * 8.0 / (now - last_);
            rate_ = rate_ < 0 ? inst : 0.7 * rate_ + 0.3 * inst;
        }
        last_ = now;
        last_bytes_ = bytes;
        TOVANTA_STATS_T st;
        memset(&st, 0, sizeof st);
        st.size = sizeof st;
        const bool have = h_ != nullptr && Tovanta_GetStats(h_, &st) == 0;
        const uint64_t frames = st.video.framesSent;
        if (have && last_stats_ > 0 && now > last_stats_) fps_ = (frames - last_frames_) / (now - last_stats_);
        last_stats_ = now;
        last_frames_ = frames;
        if (quiet_) return;
        // Off a terminal the line cannot be redrawn: one every period_ seconds instead.
        if (!tty_ && (period_ <= 0 || (last_line_ > 0 && now - last_line_ < period_))) return;
        if (!tty_ && last_line_ == 0) {
            last_line_ = now;  // the first one a period after the start
            return;
        }
        last_line_ = now;
        int mins = static_cast<int>(media_pos / 60);
        char line[512];
        int n = snprintf(line, sizeof line, "%02d:%04.1f  %-14s video %llu  audio %llu  sent %llu  %.2f Mbit/s",
                         mins, media_pos - mins * 60, state_name(s_.state.load(), s_.sending.load()),
                         (unsigned long long)pushed_v, (unsigned long long)pushed_a,
                         (unsigned long long)s_.sent_frames.load(),
                         have ? (st.video.sendRateBps + st.audio.sendRateBps) / 1e6 : std::max(rate_, 0.0) / 1e6);
        auto add = [&](const char *fmt, auto... args) {
            if (n >= 0 && static_cast<size_t>(n) < sizeof line) n += snprintf(line + n, sizeof line - n, fmt, args...);
        };
        if (have) {
            const uint64_t drops = st.video.droppedOverflow + st.video.droppedLatency + st.video.droppedResume +
                                   st.audio.droppedOverflow + st.audio.droppedLatency;
            add("  %.1f fps  queue %u ms  drops %llu", fps_, st.queueOldestMs, (unsigned long long)drops);
            if (st.video.reportsReceived > 0 && st.video.rttMs >= 0) add("  rtt %d ms", st.video.rttMs);
            if (st.video.reportsReceived > 0) add("  loss %.1f%%", st.video.fractionLost * 100.0 / 256.0);
        }
        if (refused) add("  refused %llu", (unsigned long long)refused);
        if (tty_) {
            fprintf(g_ui, "\r\033[K%s", line);
            drawn_ = true;
        } else {
            fprintf(g_ui, "tovanta-push: %s\n", line);
        }
        fflush(g_ui);
    }

    void attach(TOVANTA_HANDLE h) { h_ = h; }
    void detach() { h_ = nullptr; }

    void finish() {
        if (drawn_) fputs("\r\033[K", g_ui);
        fflush(g_ui);
    }

private:
    Shared &s_;
    bool quiet_, tty_;
    double period_;
    double last_line_ = 0;
    bool drawn_ = false;
    double last_ = 0;
    uint64_t last_bytes_ = 0;
    double rate_ = -1;
    TOVANTA_HANDLE h_ = nullptr;
    double last_stats_ = 0, fps_ = 0;
    uint64_t last_frames_ = 0;
};

struct Drops {
    uint64_t overflow = 0, latency = 0, refused = 0, resume = 0;
    uint64_t total() const { return overflow + latency + refused + resume; }
};

Drops drops_of(const TOVANTA_STATS_T &st) {
    Drops d;
    for (const TOVANTA_STREAM_STATS_T *m : {&st.video, &st.audio}) {
        d.overflow += m->droppedOverflow;
        d.latency += m->droppedLatency;
        d.refused += m->droppedRefused;
        d.resume += m->droppedResume;
    }
    return d;
}

// The end of a run in one line for people (the key=value line after it is for scripts).
void print_summary(double media, double elapsed, uint64_t sent, uint64_t pushed, uint64_t sent_v, uint64_t sent_a,
                   double kbps, const Drops &d, uint64_t reconnects, const TOVANTA_STATS_T *st) {
    fprintf(g_ui, "tovanta-push: %.2f s of media in %.2f s: %llu of %llu frames sent (video %llu, audio %llu), "
                  "%.1f kbit/s on average; ",
            media, elapsed, (unsigned long long)sent, (unsigned long long)pushed, (unsigned long long)sent_v,
            (unsigned long long)sent_a, kbps);
    if (d.total() == 0)
        fprintf(g_ui, "no drops");
    else
        fprintf(g_ui, "dropped %llu (queue full %llu, too late %llu, refused %llu, before a key frame %llu)",
                (unsigned long long)d.total(), (unsigned long long)d.overflow, (unsigned long long)d.latency,
                (unsigned long long)d.refused, (unsigned long long)d.resume);
    fprintf(g_ui, "; %llu reconnect%s", (unsigned long long)reconnects, reconnects == 1 ? "" : "s");
    if (st != nullptr && st->video.reportsReceived > 0) {
        fprintf(g_ui, "; receiver: loss %.1f%%", st->video.fractionLost * 100.0 / 256.0);
        if (st->video.rttMs >= 0) fprintf(g_ui, ", rtt %d ms", st->video.rttMs);
    }
    fprintf(g_ui, "\n");
    fflush(g_ui);
}

int fail(int code, const std::string &msg) {
    fprintf(g_ui, "tovanta-push: %s\n", msg.c_str());
    return code;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    std::string err;
    int pa = parse_args(argc, argv, opt, err);
    if (pa == 0) {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    if (pa < 0) {
        fprintf(stderr, "tovanta-push: %s\nTry 'tovanta-push --help'.\n", err.c_str());
        return kExitUsage;
    }
    const std::string shown = display_url(opt.url);
    tv::RtspUrl parsed;
    if (const char *why = tv::parse_rtsp_url(opt.url.c_str(), &parsed))
        return fail(kExitUsage, "bad URL '" + shown + "': " + why);

    // The NAL headers tell the codec better than a file name: a mismatch with a name is
    // corrected, one with --vcodec refused.
    const bool ivf = !opt.video_path.empty() && file_is_ivf(opt.video_path);
    if (!opt.video_path.empty() && !ivf && opt.ivf_codec != 0)
        return fail(kExitUsage, std::string("'") + opt.video_path + "' is no IVF file; " +
                                    ivf_codec_name(opt.ivf_codec) + " is read from IVF files");
    if (ivf && opt.have_vcodec && opt.ivf_codec == 0 && opt.vcodec != VideoCodec::AV1)
        return fail(kExitUsage, "'" + opt.video_path + "' is an IVF file (VP8, VP9 or AV1), not " +
                                    (opt.vcodec == VideoCodec::H265 ? "H.265" : "H.264") + " as --vcodec says");
    if (!opt.video_path.empty() && !ivf && opt.vcodec != VideoCodec::AV1) {
        if (FILE *f = fopen(opt.video_path.c_str(), "rb")) {
            std::vector<uint8_t> head(1u << 20);
            head.resize(fread(head.data(), 1, head.size(), f));
            fclose(f);
            VideoCodec found;
            if (detect_video_codec(head.data(), head.size(), found) && found != opt.vcodec) {
                const char *is = found == VideoCodec::H265 ? "H.265" : "H.264";
                const char *said = opt.vcodec == VideoCodec::H265 ? "H.265" : "H.264";
                if (opt.have_vcodec)
                    return fail(kExitUsage, "'" + opt.video_path + "' holds " + is + " (its parameter sets say so), not " +
                                                said + " as --vcodec says; use --vcodec " +
                                                (found == VideoCodec::H265 ? "h265" : "h264"));
                fprintf(g_ui, "tovanta-push: '%s' holds %s, not %s as its name says; sending it as %s\n",
                        opt.video_path.c_str(), is, said, is);
                opt.vcodec = found;
            }
        }
    }

    // Open and check the inputs before anything goes on the network.
    std::vector<std::unique_ptr<Track>> tracks;
    Track *vtrack = nullptr, *atrack = nullptr;
    if (!opt.video_path.empty()) {
        auto t = std::make_unique<Track>();
        t->video = true;
        t->vcodec = opt.vcodec;
        t->ivf = ivf;
        t->path = opt.video_path;
        t->fps_ = opt.fps;
        vtrack = t.get();
        tracks.push_back(std::move(t));
    }
    if (!opt.audio_path.empty()) {
        auto t = std::make_unique<Track>();
        t->acodec = opt.acodec;
        t->path = opt.audio_path;
        const std::string ext = lower_ext(opt.audio_path);
        t->wav = ext == "wav";
        // Raw PCM is little-endian unless its name says big-endian; the library takes big-endian.
        t->pcm_little = ext != "s16be" && ext != "l16";
        t->pcm.rate = static_cast<uint32_t>(opt.pcm_rate);
        t->pcm.channels = static_cast<uint32_t>(opt.pcm_channels);
        atrack = t.get();
        tracks.push_back(std::move(t));
    }
    for (auto &t : tracks) {
        t->plays_left = opt.loop;
        if (!t->open()) return fail(kExitUsage, "cannot open '" + t->path + "': " + t->error);
        int r = t->advance();
        if (r < 0) {
            const std::string hint = container_hint(t->path);
            return fail(kExitUsage, "'" + t->path + "': " + t->error + (hint.empty() ? "" : "\n" + hint));
        }
        if (r == 0) return fail(kExitUsage, "'" + t->path + "': no frames in the file");
    }

    // --vcodec names the codec an IVF header must hold (av1 also reads .obu streams).
    const uint32_t wantIvf = opt.ivf_codec != 0 ? opt.ivf_codec
                             : opt.have_vcodec && opt.vcodec == VideoCodec::AV1 ? VIDEO_CODEC_AV1 : 0;
    if (vtrack && vtrack->ivf && wantIvf != 0 && wantIvf != vtrack->ivf_codec)
        return fail(kExitUsage, "'" + vtrack->path + "' holds " + ivf_codec_name(vtrack->ivf_codec) +
                                    " (its IVF header says so), not " + ivf_codec_name(wantIvf) +
                                    " as --vcodec says");
    if (atrack && atrack->acodec == AudioCodec::L16 && atrack->wav) {
        const uint32_t r = atrack->pcm.rate;
        if (r != 8000 && r != 16000 && r != 32000 && r != 44100 && r != 48000)
            return fail(kExitUsage, "'" + atrack->path + "': PCM at " + std::to_string(r) +
                                        " Hz; L16 goes at 8000, 16000, 32000, 44100 or 48000 Hz");
    }

    MEDIA_DESC_T desc;
    memset(&desc, 0, sizeof desc);
    if (vtrack && vtrack->ivf) {
        desc.videoCodec = vtrack->ivf_codec;
        desc.videoFps = static_cast<uint32_t>(std::lround(opt.fps));
    } else if (vtrack) {
        desc.videoCodec = vtrack->vcodec == VideoCodec::H265 ? VIDEO_CODEC_H265
                          : vtrack->vcodec == VideoCodec::AV1 ? VIDEO_CODEC_AV1
                                                               : VIDEO_CODEC_H264;
        // AV1: the sequence header (read with the first unit) goes into the description.
        if (vtrack->obureader) {
            const std::vector<uint8_t> &seq = vtrack->obureader->sequence_header();
            if (!seq.empty() && seq.size() <= sizeof desc.sps) {
                memcpy(desc.sps, seq.data(), seq.size());
                desc.spsLen = static_cast<uint32_t>(seq.size());
            }
        }
        desc.videoFps = static_cast<uint32_t>(std::lround(opt.fps));
        if (vtrack->vcodec == VideoCodec::H264) {
            // The SDP carries SPS and PPS from the description; look for them ahead.
            FILE *f = fopen(vtrack->path.c_str(), "rb");
            ParamSets ps;
            if (f) {
                AnnexBReader scan(VideoCodec::H264, f);
                AccessUnit au;
                for (int n = 0; n < 300 && scan.next(au) > 0; ++n) {
                    if (!scan.params().sps.empty() && !scan.params().pps.empty()) break;
                }
                ps = scan.params();
                fclose(f);
            }
            if (ps.sps.empty() || ps.pps.empty()) {
                fprintf(g_ui, "tovanta-push: warning: no SPS/PPS near the start of '%s'; the SDP "
                              "will carry none\n", vtrack->path.c_str());
            } else if (ps.sps.size() > sizeof desc.sps || ps.pps.size() > sizeof desc.pps) {
                fprintf(g_ui, "tovanta-push: warning: SPS or PPS longer than %zu bytes; the SDP "
                              "will carry none\n", sizeof desc.sps);
            } else {
                memcpy(desc.sps, ps.sps.data(), ps.sps.size());
                desc.spsLen = static_cast<uint32_t>(ps.sps.size());
                memcpy(desc.pps, ps.pps.data(), ps.pps.size());
                desc.ppsLen = static_cast<uint32_t>(ps.pps.size());
            }
        }
        // H.265 parameter sets are taken from the stream's key frames by the library.
    }
    if (atrack) {
        switch (atrack->acodec) {
            case AudioCodec::AAC: desc.audioCodec = AUDIO_CODEC_AAC; desc.bitsPerSample = 16; break;
            case AudioCodec::ALaw: desc.audioCodec = AUDIO_CODEC_G711A; desc.bitsPerSample = 8; break;
            case AudioCodec::MuLaw: desc.audioCodec = AUDIO_CODEC_G711U; desc.bitsPerSample = 8; break;
            case AudioCodec::Opus: desc.audioCodec = AUDIO_CODEC_OPUS; desc.bitsPerSample = 16; break;
            case AudioCodec::L16: desc.audioCodec = AUDIO_CODEC_L16; desc.bitsPerSample = 16; break;
        }
        desc.samplerate = atrack->rate;
        desc.channels = atrack->channels;
    }

    Shared shared;
    // A log file takes every line; on the terminal the library keeps to warnings and errors.
    // The tool reads the warnings even when it shows none: some failures are told only there.
    shared.show_level = !opt.log_path.empty() || opt.verbose ? TOVANTA_LOG_DEBUG
                        : opt.quiet                          ? TOVANTA_LOG_NONE
                                                             : TOVANTA_LOG_WARN;
    Tovanta_SetLogLevel(std::max(shared.show_level, TOVANTA_LOG_WARN));
    if (!opt.log_path.empty()) {
        int ui_fd = dup(STDERR_FILENO);
        int log_fd = open(opt.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log_fd < 0) return fail(kExitUsage, "cannot write '" + opt.log_path + "': " + strerror(errno));
        if (ui_fd >= 0) {
            g_ui = fdopen(ui_fd, "w");
            if (!g_ui) g_ui = stderr;
            setvbuf(g_ui, nullptr, _IOLBF, 0);
        }
        dup2(log_fd, STDERR_FILENO);
        close(log_fd);
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    shared.has_user = parsed.hasUser;
    shared.where = (parsed.ipv6 ? "[" + std::string(parsed.host) + "]" : std::string(parsed.host)) + ":" +
                   std::to_string(parsed.port);
    shared.retries = opt.retries;
    shared.fast = opt.fast;
    Tovanta_SetLogCallback(on_log, &shared);
    Ui ui(shared, opt.quiet, opt.stats_period);
    TOVANTA_HANDLE h = Tovanta_Create();
    if (!h) return fail(kExitFail, "cannot create a session");
    Tovanta_SetEventCallback(h, on_event, 0, &shared);
    if (opt.retries > 0 && Tovanta_SetOption(h, TOVANTA_OPT_MAX_ATTEMPTS, opt.retries) != 0) {
        Tovanta_Release(h);
        return fail(kExitUsage, "the library refused --retries " + std::to_string(opt.retries));
    }
    if (opt.aac_adts) Tovanta_SetOption(h, TOVANTA_OPT_AAC_RAW_AU, 0);
    if (opt.inband_params) Tovanta_SetOption(h, TOVANTA_OPT_INBAND_PARAMS, 1);
    if (opt.udp_strict) Tovanta_SetOption(h, TOVANTA_OPT_UDP_STRICT, 1);
    if (opt.payload > 0) Tovanta_SetOption(h, TOVANTA_OPT_RTP_PAYLOAD, opt.payload);
    if (opt.udp_port_min > 0 && (Tovanta_SetOption(h, TOVANTA_OPT_UDP_PORT_MIN, opt.udp_port_min) != 0 ||
                                 Tovanta_SetOption(h, TOVANTA_OPT_UDP_PORT_MAX, opt.udp_port_max) != 0)) {
        Tovanta_Release(h);
        return fail(kExitUsage, "the library refused --udp-ports");
    }
    if (opt.udp_watchdog > 0) Tovanta_SetOption(h, TOVANTA_OPT_UDP_WATCHDOG_S, opt.udp_watchdog);
    if (opt.have_user_agent && Tovanta_SetOptionString(h, TOVANTA_OPT_USER_AGENT, opt.user_agent.c_str()) != 0) {
        Tovanta_Release(h);
        return fail(kExitUsage, "the library refused --user-agent (too long, or a control character)");
    }
    if (opt.backlog_ms >= 0) Tovanta_SetOption(h, TOVANTA_OPT_CONNECT_BACKLOG_MS, opt.backlog_ms);
    if (opt.max_latency_ms > 0) Tovanta_SetOption(h, TOVANTA_OPT_MAX_LATENCY_MS, opt.max_latency_ms);
    // Paced, the library's thread sleeps between periods: each frame leaves from this thread
    // without waking it. Without that, a period's frames (pushed within a few microseconds)
    // gathered for a millisecond wake the thread once and leave in one send.
    const bool fromCaller = (opt.send_from_caller >= 0 ? opt.send_from_caller : opt.fast ? 0 : 1) > 0;
    if (fromCaller) Tovanta_SetOption(h, TOVANTA_OPT_SEND_FROM_CALLER, 1);
    const long sendDelayMs = opt.send_delay_ms >= 0 ? opt.send_delay_ms : opt.fast || fromCaller ? 0 : 1;
    if (sendDelayMs > 0) Tovanta_SetOption(h, TOVANTA_OPT_SEND_DELAY_MS, sendDelayMs);
    if (opt.aac_per_packet > 1) Tovanta_SetOption(h, TOVANTA_OPT_AAC_PER_PACKET, opt.aac_per_packet);
    ui.attach(h);
    if (!opt.quiet) {
        fprintf(g_ui, "tovanta-push: %s%s%s over %s to %s%s\n",
                vtrack ? (vtrack->ivf ? ivf_codec_name(vtrack->ivf_codec)
                          : vtrack->vcodec == VideoCodec::H265 ? "H.265"
                          : vtrack->vcodec == VideoCodec::AV1 ? "AV1"
                                                               : "H.264")
                       : "",
                vtrack && atrack ? " + " : "",
                atrack ? (atrack->acodec == AudioCodec::AAC    ? "AAC"
                          : atrack->acodec == AudioCodec::ALaw ? "G.711 A-law"
                          : atrack->acodec == AudioCodec::Opus ? "Opus"
                          : atrack->acodec == AudioCodec::L16  ? "L16"
                                                               : "G.711 mu-law")
                       : "",
                opt.udp ? "UDP" : "TCP", shown.c_str(), opt.fast ? " (fast)" : "");
    }
    if (!opt.ca_file.empty()) Tovanta_SetOptionString(h, TOVANTA_OPT_TLS_CA_FILE, opt.ca_file.c_str());
    if (opt.insecure) Tovanta_SetOption(h, TOVANTA_OPT_TLS_VERIFY, 0);
    int rc = Tovanta_StartUrl(h, opt.url.c_str(), opt.udp ? TRANSPORT_UDP : TRANSPORT_TCP, &desc, opt.queue_kb);
    if (rc != 0) {
        Tovanta_Release(h);
        // -10: the library refused the URL or an argument; its log line says which.
        if (rc == TOVANTA_ERR_HANDLE)
            return fail(kExitUsage, "the session did not start: bad URL or argument '" + shown + "' (see the log)");
        return fail(kExitFail, "the session did not start (result " + std::to_string(rc) + ")");
    }

    // In fast mode at most half the queue is in flight, so its overflow rule never drops frames.
    const uint64_t window = uint64_t(opt.queue_kb) * 1024 / 2;
    struct timeval wall0;
    gettimeofday(&wall0, nullptr);
    const double t0 = mono_now();
    // Frames the latency cap dropped count as done, the first one too.
    auto latency_dropped = [h] {
        TOVANTA_STATS_T st;
        memset(&st, 0, sizeof st);
        st.size = sizeof st;
        if (Tovanta_GetStats(h, &st) != 0) return uint64_t{0};
        return static_cast<uint64_t>(st.video.droppedLatency + st.audio.droppedLatency);
    };
    // Real time starts when the session sends its first frame (RECORD answered), not now:
    // until then only that frame waits in the queue, however long connecting takes and
    // however large the key frames are. media_t0_ns: the monotonic instant of pts 0.
    bool clock_started = false;
    int64_t media_t0_ns = 0;
    double slept_to = -1;  // the pts the pacing last slept until
    uint64_t pushed = 0, pushed_v = 0, pushed_a = 0, refused = 0, skipped = 0;
    double first_pts = 0;
    double media_pos = 0;
    int exit_code = kExitOk;
    // With -t, the wait for the server to take the first frame ends too: the run never
    // outlasts the media time it was asked for by more than the drain.
    const double deadline = opt.limit > 0 ? t0 + opt.limit : INFINITY;
    bool timed_out = false;

    for (;;) {
        if (g_interrupt.load() || shared.gave_up.load()) break;
        Track *t = nullptr;
        for (auto &c : tracks) {
            if (!c->ready) continue;
            if (opt.limit > 0 && c->pts() >= opt.limit) {
                c->ready = false;
                continue;
            }
            if (!t || c->pts() < t->pts()) t = c.get();
        }
        if (!t) break;
        const double pts = t->pts();
        media_pos = std::max(media_pos, pts);
        const uint32_t len = static_cast<uint32_t>(t->data.size());
        if (len > ZARN_MAX_FRAME_LEN) {
            fprintf(g_ui, "tovanta-push: '%s': frame of %u bytes is over the %u-byte limit; skipped\n",
                    t->path.c_str(), len, ZARN_MAX_FRAME_LEN);
            ++skipped;
        } else {
            if (opt.fast) {
                std::unique_lock<std::mutex> g(shared.lock);
                while (!g_interrupt.load() && !shared.in_flight.empty() &&
                       shared.in_flight_bytes + len > window && !(timed_out = mono_now() >= deadline)) {
                    shared.cv.wait_for(g, std::chrono::milliseconds(50));
                    g.unlock();
                    ui.tick(mono_now(), media_pos, pushed_v, pushed_a, refused);
                    g.lock();
                }
            } else if (clock_started) {
                // One wake-up per video frame period: audio waits for the next video frame and
                // goes with it, so the push thread is woken once for them all. Audio is never
                // pushed before its time: the session relates media to the wall clock by the
                // least delayed push, and its sender reports would move with early frames.
                // Timestamps come from pts.
                const double due = !t->video && vtrack && vtrack->ready ? std::max(pts, vtrack->pts()) : pts;
                if (due > slept_to) {
                    sleep_until_ns(media_t0_ns + static_cast<int64_t>(std::llround(due * 1e9)));
                    slept_to = due;
                }
            } else if (pushed > 0) {
                std::unique_lock<std::mutex> g(shared.lock);
                while (!g_interrupt.load() && !shared.gave_up.load() &&
                       shared.sent_frames.load() + latency_dropped() == 0 && !(timed_out = mono_now() >= deadline)) {
                    shared.cv.wait_for(g, std::chrono::milliseconds(100));
                    g.unlock();
                    ui.tick(mono_now(), media_pos, pushed_v, pushed_a, refused);
                    g.lock();
                }
                clock_started = true;
                // The first frame went out just now: the frames after it follow at their pace.
                media_t0_ns = mono_ns() - static_cast<int64_t>(std::llround(first_pts * 1e9));
            }
            if (g_interrupt.load() || timed_out) break;

            MEDIA_FRAME_T f;
            memset(&f, 0, sizeof f);
            f.mediaType = t->video ? MEDIA_TYPE_VIDEO : MEDIA_TYPE_AUDIO;
            f.u32AVFrameLen = len;
            // Audio frames only count as key frames in an audio-only session, where there is no
            // video key frame to end a wait after a queue overflow.
            f.frameType = t->video ? (t->key ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA)
                                   : (vtrack ? 0 : FRAME_TYPE_KEY);
            f.data = t->data.data();
            uint64_t us = uint64_t(wall0.tv_usec) + static_cast<uint64_t>(std::llround(pts * 1e6));
            f.timestampSec = static_cast<uint32_t>(wall0.tv_sec + us / 1000000);
            f.timestampUsec = static_cast<uint32_t>(us % 1000000);
            if (opt.fast) {
                // Account before the push: the push thread may send the frame at once.
                std::lock_guard<std::mutex> g(shared.lock);
                shared.in_flight.push_back(len);
                shared.in_flight_bytes += len;
            }
            int r = Tovanta_PushFrame(h, &f);
            if (r == 0) {
                if (pushed == 0) first_pts = pts;
                ++pushed;
                ++(t->video ? pushed_v : pushed_a);
            } else {
                if (opt.fast) {
                    std::lock_guard<std::mutex> g(shared.lock);
                    if (!shared.in_flight.empty()) {
                        shared.in_flight_bytes -= shared.in_flight.back();
                        shared.in_flight.pop_back();
                    }
                }
                ++refused;
            }
        }
        t->step();
        if (t->advance() < 0) {
            fprintf(g_ui, "tovanta-push: '%s': %s\n", t->path.c_str(), t->error.c_str());
            exit_code = kExitFail;
        }
        ui.tick(mono_now(), media_pos, pushed_v, pushed_a, refused);
    }

    // Let the queue drain: every pushed frame should come back as FRAME_SENT, or be dropped by
    // the latency cap.
    shared.draining.store(true);
    double last_progress = mono_now();
    uint64_t last_sent = shared.sent_frames.load();
    while (!g_interrupt.load() && !shared.gave_up.load() && !timed_out &&
           shared.sent_frames.load() + latency_dropped() < pushed) {
        double now = mono_now();
        uint64_t s = shared.sent_frames.load();
        if (s != last_sent) {
            last_sent = s;
            last_progress = now;
        } else if (now - last_progress > kDrainStallSec) {
            break;
        }
        {
            std::unique_lock<std::mutex> g(shared.lock);
            shared.cv.wait_for(g, std::chrono::milliseconds(50));
        }
        ui.tick(mono_now(), media_pos, pushed_v, pushed_a, refused);
    }
    if (opt.udp && !g_interrupt.load()) sleep_sec(kUdpGraceMs / 1000.0);
    ui.tick(mono_now(), media_pos, pushed_v, pushed_a, refused, true);
    ui.finish();

    const int state_at_end = shared.state.load();
    const bool recording_at_end = shared.recording.load();
    Tovanta_StopStream(h);
    ui.detach();
    TOVANTA_STATS_T final_stats;
    memset(&final_stats, 0, sizeof final_stats);
    final_stats.size = sizeof final_stats;
    const bool have_stats = Tovanta_GetStats(h, &final_stats) == 0;
    Tovanta_Release(h);
    Tovanta_SetLogCallback(nullptr, nullptr);

    const double elapsed = mono_now() - t0;
    const uint64_t sent = shared.sent_frames.load();
    const Drops drops = have_stats ? drops_of(final_stats) : Drops{};
    const uint64_t attempts = have_stats ? final_stats.connectAttempts : shared.connects.load();
    const uint64_t reconnects = attempts > 1 ? attempts - 1 : 0;
    // Payload bits over the media time they cover.
    const double kbps = media_pos > 0 ? shared.sent_bytes.load() * 8.0 / media_pos / 1000.0 : 0;
    print_summary(media_pos, elapsed, sent, pushed, shared.sent_video.load(), shared.sent_audio.load(), kbps,
                  drops, reconnects, have_stats ? &final_stats : nullptr);
    // The key=value line stays the last one on standard output: scripts read it.
    printf("tovanta-push: video_pushed=%llu audio_pushed=%llu sent=%llu video_sent=%llu "
           "audio_sent=%llu refused=%llu skipped=%llu connects=%u reconnects=%llu media=%.2fs elapsed=%.2fs "
           "bitrate_kbps=%.1f dropped_overflow=%llu dropped_latency=%llu dropped_refused=%llu dropped_resume=%llu "
           "audio_packets=%llu\n",
           (unsigned long long)pushed_v, (unsigned long long)pushed_a, (unsigned long long)sent,
           (unsigned long long)shared.sent_video.load(), (unsigned long long)shared.sent_audio.load(),
           (unsigned long long)refused, (unsigned long long)skipped, shared.connects.load(),
           (unsigned long long)reconnects, media_pos, elapsed, kbps, (unsigned long long)drops.overflow,
           (unsigned long long)drops.latency, (unsigned long long)drops.refused, (unsigned long long)drops.resume,
           (unsigned long long)(have_stats ? final_stats.audio.packetsSent : 0));
    fflush(stdout);
    if (g_interrupt.load()) return fail(kExitInterrupted, "interrupted");
    std::string reason;
    {
        std::lock_guard<std::mutex> g(shared.lock);
        reason = shared.reason;
    }
    if (reason.empty()) {
        reason = recording_at_end                        ? "the server at " + shared.where + " has not taken a frame yet"
                 : state_at_end == PUSH_EVENT_CONNECTED ? "the server at " + shared.where + " has not answered the handshake"
                                                        : "no connection to " + shared.where + " yet";
    }
    if (shared.gave_up.load())
        return fail(kExitFail, "gave up after " + std::to_string(opt.retries) + " attempts: " + reason);
    if (timed_out && sent == 0) {
        char secs[32];
        snprintf(secs, sizeof secs, "%g", opt.limit);
        return fail(kExitFail, std::string("nothing was sent within the ") + secs + " s of -t: " + reason);
    }
    if (exit_code != kExitOk) return exit_code;
    if (sent < pushed) {
        fprintf(g_ui, "tovanta-push: %llu of %llu frames were not sent\n",
                (unsigned long long)(pushed - sent), (unsigned long long)pushed);
        return kExitIncomplete;
    }
    return kExitOk;
}
