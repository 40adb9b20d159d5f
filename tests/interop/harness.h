// Runs FFmpeg as an RTSP receiver in listen mode and tovanta-push against it, and reads
// back what FFmpeg recorded. Everything is on 127.0.0.1; processes are ended by their PID.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace interop {

bool have_program(const char *name);

// A free loopback port, found by binding port 0.
int free_tcp_port();
int free_udp_port();

// Waits until something listens on the TCP port (ss -ltnH), up to timeout_sec.
bool wait_listening(int port, double timeout_sec);

class Process {
public:
    Process() = default;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();  // a process still running is killed

    // Starts argv[0] (looked up in PATH) with stdout and stderr written to the two files.
    bool start(const std::vector<std::string> &argv, const std::string &out_path,
               const std::string &err_path);
    // Waits for the end; true with its exit status (128 + signal when killed).
    bool wait(double timeout_sec, int *status = nullptr);
    bool running();
    void signal(int sig);
    // SIGINT, then SIGKILL if it has not ended after grace_sec.
    int stop(double grace_sec);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
};

struct ReceiverOptions {
    int port = 0;
    std::string host = "127.0.0.1";  // or "::1"
    std::string name = "live";
    std::string record;  // file to write
    std::string format = "nut";
    std::string log;     // FFmpeg's stderr
    int listen_timeout_sec = 30;
    std::vector<std::string> input_flags;   // before -i (e.g. -strict experimental)
    std::vector<std::string> output_flags;  // after -c copy (e.g. -copyinkf)
};

// FFmpeg in RTSP listen mode recording with -c copy (into NUT unless told otherwise).
class Receiver {
public:
    bool start(const ReceiverOptions &o);
    // Waits for FFmpeg to end by itself; otherwise SIGINT (which finalises the file), then SIGKILL.
    // True when it ended by itself.
    bool finish(double self_end_sec);
    void kill_now();
    Process &process() { return proc_; }
    std::string url() const;

private:
    ReceiverOptions opt_;
    Process proc_;
};

struct StreamInfo {
    std::string type;   // video / audio
    std::string codec;  // h264, hevc, aac, pcm_alaw ...
    std::string profile;  // LC, Main ...
    int packets = 0;
    int key_packets = 0;
    double first_pts = 0, last_pts = 0;
    std::vector<double> pts;  // in file order
    std::vector<long long> ticks;  // the same in time_base units
    std::string time_base;         // "1/44100"
    int sample_rate = 0, channels = 0;
};

struct Recording {
    bool ok = false;  // ffprobe could read it
    std::vector<StreamInfo> streams;
    const StreamInfo *find(const std::string &type) const;
    std::string text;  // ffprobe's output, for failure messages
};

Recording probe(const std::string &path);
// ffprobe's options for what probe reads (streams, and every packet's pts), and the reading of
// its output; packets without a pts are left out.
std::vector<std::string> probe_args();
Recording parse_probe(const std::string &text);

// Lines of a full decode (ffmpeg -v error ... -f null -), without timestamp notes of the null muxer.
std::vector<std::string> decode_errors(const std::string &path);

// One compressed frame as FFmpeg's framemd5 muxer sees it (-c copy).
struct FrameSum {
    long long pts = 0;  // time base units
    long size = 0;
    std::string md5;
};
// The file's first stream, frame by frame; *time_base gets "1/90000" and the like.
std::vector<FrameSum> frame_md5(const std::string &path, const std::string &dir, std::string *time_base = nullptr);

// What ffprobe -v warning says about the file: empty when it opens cleanly.
std::string probe_warnings(const std::string &path);

// The directory part of a path ("." for none).
std::string dir_of(const std::string &path);

// The file's first audio stream decoded to interleaved signed 16-bit PCM ("" on failure);
// work files go to dir.
std::string decode_audio_pcm(const std::string &path, const std::string &dir);

// Result of one tovanta-push run, from its summary line.
struct PushResult {
    bool ended = false;
    int status = -1;
    std::map<std::string, std::string> summary;  // key=value pairs
    long num(const std::string &key) const;
    std::string out, err;  // its output, for failure messages
};

std::string push_binary();
std::string read_file(const std::string &path);
std::string tail(const std::string &text, size_t lines);

// Working directory for one test under the build tree (made empty).
std::string work_dir(const std::string &test_name);

PushResult run_push(const std::vector<std::string> &args, const std::string &dir, double timeout_sec);

// Starts tovanta-push without waiting (for tests that act while it runs).
bool start_push(Process &p, const std::vector<std::string> &args, const std::string &dir);
PushResult collect_push(Process &p, const std::string &dir, double timeout_sec);

// Makes a clip with FFmpeg once per build tree; returns its path or "" on failure.
std::string generated_clip(const std::string &name, const std::vector<std::string> &ffmpeg_args);

}  // namespace interop
