/*
 * Drives ffmpeg, ffprobe and tovanta-push as child processes and turns what they print into values
 * a test can compare. Process does the forking, polling and reaping; Receiver, capture and the
 * push functions are built on it. Output travels through files: a child writes them, is waited for
 * or stopped, and then read_file loads the text for the parsers. For a recording, Receiver::start
 * must return true before a push begins, and Receiver::finish must come before probe, frame_md5 or
 * the decoders read the file.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace interop {
namespace {

// Monotonic time, so a change of the wall clock cannot stretch or cut short the deadlines computed
// from it.
double mono_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void sleep_ms(int ms) {
    // Split because nanosleep rejects a nanosecond part of a full second or more: 1500 ms becomes
    // 1 s and 500000000 ns.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

int free_port(int type) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads the choice back into the same address
    // structure.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    // Closed before returning so that another program can bind the port. Nothing reserves it from
    // here on, so use it soon.
    close(fd);
    return port;
}

// Runs a command to completion (bounded) and returns its standard output and error.
std::string capture(const std::vector<std::string> &argv, const std::string &dir, const char *tag,
                    double timeout_sec, std::string *err_text = nullptr) {
    // The tag names the two output files, so a second run with the same tag in the same directory
    // overwrites the first. The exit status is not passed on; callers judge by the text.
    std::string out = dir + "/" + tag + ".out", err = dir + "/" + tag + ".err";
    Process p;
    if (!p.start(argv, out, err)) return "";
    // Stopped before the files are read, so a command that runs too long still yields what it had
    // written.
    if (!p.wait(timeout_sec)) p.stop(1.0);
    if (err_text) *err_text = read_file(err);
    return read_file(out);
}


// Splits one line of ffprobe's compact output. "stream|index=0|codec_type=video" gives index and
// codec_type; the leading section name has no '=' and is dropped. Only the first '=' separates, so
// a value may contain others.
std::map<std::string, std::string> fields(const std::string &line) {
    std::map<std::string, std::string> m;
    std::stringstream ss(line);
    std::string item;
    while (std::getline(ss, item, '|')) {
        size_t eq = item.find('=');
        if (eq != std::string::npos) m[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return m;
}

}  // namespace

std::string dir_of(const std::string &path) {
    size_t s = path.find_last_of('/');
    return s == std::string::npos ? "." : path.substr(0, s);
}

bool have_program(const char *name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

int free_tcp_port() { return free_port(SOCK_STREAM); }
int free_udp_port() { return free_port(SOCK_DGRAM); }

bool wait_listening(int port, double timeout_sec) {
    double end = mono_now() + timeout_sec;
    // With -H ss prints no header, so grep finds a character only if a socket matches. Reading the
    // socket table rather than connecting means the listener never sees a stray client.
    std::string cmd = "ss -ltnH 'sport = :" + std::to_string(port) + "' 2>/dev/null | grep -q .";
    while (mono_now() < end) {
        if (system(cmd.c_str()) == 0) return true;
        sleep_ms(50);
    }
    return false;
}

Process::~Process() {
    // A child already reaped is left alone, since its PID may belong to another process by now.
    // The waitpid after the kill keeps a zombie from staying behind.
    if (pid_ > 0 && !done_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Process::start(const std::vector<std::string> &argv, const std::string &out_path,
                    const std::string &err_path) {
    // The pointers refer to the caller's strings, which outlive the fork; execvp needs the closing
    // null.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in >= 0) dup2(in, 0);
        if (out >= 0) dup2(out, 1);
        if (err >= 0) dup2(err, 2);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent. start has already returned true there, so a missing program shows up as
        // status 127.
        _exit(127);
    }
    pid_ = pid;
    done_ = false;
    return true;
}

// Polls without blocking, and is where a child's end gets recorded. A child can be reaped only
// once, so the status is kept in status_ and done_ stops further waitpid calls.
bool Process::running() {
    if (pid_ <= 0 || done_) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        done_ = true;
        // Same convention as the shell: a child ended by SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

// Checks the child before the clock, so one that has already ended is reported even with a timeout
// of 0. *status is written only when the child has ended; a process that was never started gives
// false at once.
bool Process::wait(double timeout_sec, int *status) {
    double end = mono_now() + timeout_sec;
    while (running()) {
        if (mono_now() >= end) return false;
        sleep_ms(20);
    }
    if (status) *status = status_;
    return pid_ > 0;
}

void Process::signal(int sig) {
    // running() reaps a child that has just ended, so the signal cannot go to a PID that is no
    // longer ours.
    if (pid_ > 0 && running()) ::kill(pid_, sig);
}

// Returns the recorded status at once if the process has already ended, or -1 if it was never
// started. After SIGKILL it waits up to 5 s so that the status can be collected.
int Process::stop(double grace_sec) {
    if (!running()) return status_;
    signal(SIGINT);
    if (wait(grace_sec)) return status_;
    signal(SIGKILL);
    wait(5.0);
    return status_;
}

bool Receiver::start(const ReceiverOptions &o) {
    // Stored first because url() below reads opt_.
    opt_ = o;
    // Clears the lowest bit so the range starts on an even port, as RTP conventionally takes the
    // even port and RTCP the next one. 40123 becomes 40122, and the range runs to 40162.
    int udp = free_udp_port() & ~1;
    std::vector<std::string> argv = {
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info",
        "-rtsp_flags", "listen", "-listen_timeout", std::to_string(o.listen_timeout_sec),
        "-timeout", "5000000", "-buffer_size", "4194304",
        "-min_port", std::to_string(udp), "-max_port", std::to_string(udp + 40)};
    argv.insert(argv.end(), o.input_flags.begin(), o.input_flags.end());
    // "URL" is a placeholder replaced by the real address. FFmpeg options apply to the file named
    // after them, so input_flags go before -i and output_flags after it.
    for (const char *a : {"-i", "URL", "-map", "0", "-c", "copy"}) argv.push_back(a == std::string("URL") ? url() : a);
    argv.insert(argv.end(), o.output_flags.begin(), o.output_flags.end());
    for (const std::string &a : {std::string("-f"), o.format, std::string("-y"), o.record}) argv.push_back(a);
    if (!proc_.start(argv, o.log + ".out", o.log)) return false;
    // True means the port is open, so a sender may connect straight away. On false FFmpeg may
    // still be running; finish, kill_now or the destructor ends it.
    return wait_listening(o.port, 10.0);
}

std::string Receiver::url() const {
    const bool v6 = opt_.host.find(':') != std::string::npos;
    return "rtsp://" + (v6 ? "[" + opt_.host + "]" : opt_.host) + ":" + std::to_string(opt_.port) + "/" + opt_.name;
}

bool Receiver::finish(double self_end_sec) {
    if (proc_.wait(self_end_sec)) return true;
    proc_.stop(5.0);
    return false;
}

// Gives FFmpeg no chance to finalise the recording, unlike finish.
void Receiver::kill_now() {
    proc_.signal(SIGKILL);
    proc_.wait(5.0);
}

// Returns the first stream of that type, or null. The pointer leads into streams, so it lasts only
// as long as the Recording and its vector stay unchanged.
const StreamInfo *Recording::find(const std::string &type) const {
    for (const StreamInfo &s : streams)
        if (s.type == type) return &s;
    return nullptr;
}

// parse_probe depends on these options: compact output puts each stream or packet on one line,
// starting with its section name.
std::vector<std::string> probe_args() {
    return {"-show_entries", "stream=index,codec_type,codec_name,profile,sample_rate,channels,time_base",
            "-show_entries", "packet=stream_index,pts,pts_time,flags", "-of", "compact"};
}

Recording probe(const std::string &path) {
    std::string err;
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    for (const std::string &a : probe_args()) argv.push_back(a);
    argv.push_back(path);
    const std::string text = capture(argv, dir_of(path), "ffprobe", 60, &err);
    Recording rec = parse_probe(text);
    // Stricter than parse_probe: any message on stderr makes the recording not ok, even when
    // streams were found.
    rec.ok = err.empty() && !rec.streams.empty();
    if (!err.empty()) rec.text += err;
    return rec;
}

Recording parse_probe(const std::string &text) {
    Recording rec;
    rec.text = text;
    std::stringstream ss(rec.text);
    std::string line;
    // Maps ffprobe's stream index to the position in rec.streams.
    std::map<int, size_t> by_index;
    while (std::getline(ss, line)) {
        auto f = fields(line);
        if (line.rfind("stream|", 0) == 0) {
            StreamInfo s;
            s.type = f["codec_type"];
            s.codec = f["codec_name"];
            s.sample_rate = atoi(f["sample_rate"].c_str());
            s.channels = atoi(f["channels"].c_str());
            s.time_base = f["time_base"];
            s.profile = f["profile"];
            by_index[atoi(f["index"].c_str())] = rec.streams.size();
            rec.streams.push_back(s);
        }
    }
    // A second pass, because packet lines can come before the stream lines that by_index is built
    // from.
    std::stringstream again(rec.text);
    while (std::getline(again, line)) {
        if (line.rfind("packet|", 0) != 0) continue;
        auto f = fields(line);
        auto it = by_index.find(atoi(f["stream_index"].c_str()));
        if (it == by_index.end() || f["pts"] == "N/A") continue;
        StreamInfo &s = rec.streams[it->second];
        double pts = atof(f["pts_time"].c_str());
        // The first packet sets both ends, otherwise the default 0 would win as minimum. After
        // that they are the smallest and largest pts, not the first and last in the file: 0, 0.12,
        // 0.04 gives 0 and 0.12.
        if (s.packets == 0 || pts < s.first_pts) s.first_pts = pts;
        if (s.packets == 0 || pts > s.last_pts) s.last_pts = pts;
        s.pts.push_back(pts);
        s.ticks.push_back(atoll(f["pts"].c_str()));
        ++s.packets;
        if (f["flags"].find('K') != std::string::npos) ++s.key_packets;
    }
    rec.ok = !rec.streams.empty();
    return rec;
}

std::vector<std::string> decode_errors(const std::string &path) {
    std::string err;
    capture({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0", "-f", "null", "-"},
            dir_of(path), "decode", 120, &err);
    std::vector<std::string> out;
    std::stringstream ss(err);
    std::string line;
    while (std::getline(ss, line)) {
        // Drops the muxer's complaints about non-monotonic timestamps, which concern the null
        // output and not the decoding.
        if (line.empty() || line.find("monoton") != std::string::npos) continue;
        out.push_back(line);
    }
    return out;
}

std::vector<FrameSum> frame_md5(const std::string &path, const std::string &dir, std::string *time_base) {
    std::string err;
    const std::string out = capture({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:0", "-c", "copy",
                                     "-f", "framemd5", "-"},
                                    dir, "framemd5", 60, &err);
    std::vector<FrameSum> frames;
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
        // Must come before the '#' lines are skipped. The prefix is 7 characters long, so "#tb 0:
        // 1/90000" gives "1/90000".
        if (line.rfind("#tb 0: ", 0) == 0 && time_base) *time_base = line.substr(7);
        if (line.empty() || line[0] == '#') continue;
        // stream, dts, pts, duration, size, hash
        long long stream, dts, pts, duration;
        long size;
        char md5[64] = {0};
        // Keeps a line only if all six fields were read; %63s leaves room for the terminating
        // null. "0, 3000, 6000, 3000, 1234, ab" gives pts 6000, size 1234 and hash "ab".
        if (sscanf(line.c_str(), "%lld, %lld, %lld, %lld, %ld, %63s", &stream, &dts, &pts, &duration, &size, md5) == 6)
            frames.push_back(FrameSum{pts, size, md5});
    }
    return frames;
}

std::string probe_warnings(const std::string &path) {
    std::string err;
    std::string out = capture({"ffprobe", "-v", "warning", "-show_entries", "packet=pts", "-of", "compact", path},
                              dir_of(path), "probe_warnings", 60, &err);
    // Without this, a run that produced nothing would look the same as a file without warnings.
    if (out.empty() && err.empty()) return "ffprobe printed nothing at all";
    return err;
}

std::string decode_audio_pcm(const std::string &path, const std::string &dir) {
    // Keeps the full file name, so "/w/a.nut" becomes "a.nut.pcm" in dir. Without a slash, npos +
    // 1 wraps to 0 and the whole path is used.
    const std::string pcm = dir + "/" + path.substr(path.find_last_of('/') + 1) + ".pcm";
    std::string err;
    capture({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-y", pcm},
            dir, "decode_pcm", 120, &err);
    return read_file(pcm);
}

// A missing key gives -1, which keeps it apart from a reported 0.
long PushResult::num(const std::string &key) const {
    auto it = summary.find(key);
    return it == summary.end() ? -1 : atol(it->second.c_str());
}

std::string push_binary() { return TOVANTA_PUSH_BIN; }

// A file that cannot be opened gives "", the same as an empty one.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string tail(const std::string &text, size_t lines) {
    size_t pos = text.size();
    // Steps back one newline at a time, lines + 1 times, because the first one found is normally
    // the one ending the text. For "a\nb\nc\n" and 2 lines it stops at 5, 3, then 1, and the
    // result is "b\nc\n".
    for (size_t n = 0; n <= lines && pos != std::string::npos && pos > 0; ++n)
        pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos || (pos == 0 && (text.empty() || text[0] != '\n'))) return text;
    return text.substr(pos + 1);
}

std::string work_dir(const std::string &test_name) {
    std::string base = std::string(INTEROP_WORK_DIR);
    // mkdir makes one level only, so the base has to exist before the test's own directory. If it
    // is already there the call fails without effect.
    mkdir(base.c_str(), 0755);
    std::string dir = base + "/" + test_name;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) return dir;
    mkdir(dir.c_str(), 0755);
    return dir;
}

// The two file names are the ones collect_push reads, so both calls need the same dir.
bool start_push(Process &p, const std::vector<std::string> &args, const std::string &dir) {
    std::vector<std::string> argv = {push_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return p.start(argv, dir + "/push.out", dir + "/push.err");
}

PushResult collect_push(Process &p, const std::string &dir, double timeout_sec) {
    PushResult r;
    r.ended = p.wait(timeout_sec, &r.status);
    // Also makes sure the process has stopped writing before its files are read. r.ended stays
    // false, which tells a timeout from a normal end.
    if (!r.ended) r.status = p.stop(5.0);
    r.out = read_file(dir + "/push.out");
    r.err = read_file(dir + "/push.err");
    // Takes the last summary if there are several; 14 is the length of the prefix. Words without
    // '=' are passed over.
    size_t at = r.out.rfind("tovanta-push: ");
    if (at != std::string::npos) {
        std::stringstream ss(r.out.substr(at + 14));
        std::string item;
        while (ss >> item) {
            size_t eq = item.find('=');
            if (eq != std::string::npos) r.summary[item.substr(0, eq)] = item.substr(eq + 1);
        }
    }
    return r;
}

PushResult run_push(const std::vector<std::string> &args, const std::string &dir, double timeout_sec) {
    Process p;
    if (!start_push(p, args, dir)) return PushResult{};
    return collect_push(p, dir, timeout_sec);
}

std::string generated_clip(const std::string &name, const std::vector<std::string> &ffmpeg_args) {
    std::string base = std::string(INTEROP_WORK_DIR);
    mkdir(base.c_str(), 0755);
    std::string path = base + "/" + name;
    struct stat st;
    // A clip is reused by name alone, so changed ffmpeg_args need a new name or an emptied work
    // directory.
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
    // The PID keeps test processes running at the same time from writing to one file. The name
    // hides the clip's extension from FFmpeg, so ffmpeg_args should set the format with -f.
    std::string tmp = path + ".part." + std::to_string(getpid());
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
    argv.push_back(tmp);
    Process p;
    if (!p.start(argv, tmp + ".out", tmp + ".err")) return "";
    int status = -1;
    if (!p.wait(120, &status)) p.stop(2.0);
    unlink((tmp + ".out").c_str());
    unlink((tmp + ".err").c_str());
    // status is still -1 after a timeout, so a partial clip is deleted. The rename puts the clip
    // in place in one step, so other processes never find it half written.
    if (status != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return "";
    }
    return path;
}

}  // namespace interop
