// The push thread's CPU for a 4 Mbit/s 25 fps H.264 stream over RTSPS, against the same stream
// over plain TCP (goal: under 2x). The TLS side ends in a terminating proxy thread of this
// process that hands the plain bytes to the loopback receiver; only the push thread's own CPU
// clock is counted.
// Usage: bench_push_tls [seconds]   (default 10 per run)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_receiver.h"
#include "bench/media_desc.h"
#include "media_reader.h"
#include "platform/log.h"
#include "tovanta/options.h"
#include "tovanta/session.h"
#include "tovanta/tovanta.h"

#if TOVANTA_HAVE_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

using benchrx::mono_now;
using benchrx::thread_cpu;

namespace {

// Plays one prepared H.264 clip through a push session twice, first straight to a loopback
// receiver and then through a TlsProxy in front of a fresh one, and prints the push thread's CPU
// share for both and their ratio. main encodes the clip if it is absent, makes a certificate,
// reads the clip into memory and passes the same frames to run() each time, so that the two
// figures differ only by transport. run() paces the frames by the clock and samples the push
// thread's CPU clock after a settling time and again at the end.
void drop_log(int, const char *, const char *, void *) {}

// Stream length per run in seconds. main raises anything below 3, unparsable text included (atof
// gives 0), so about 2 s remain to measure after kSettleSec.
double g_seconds = 10;
constexpr double kSettleSec = 1;

struct Frame {
    bool key;
    std::vector<uint8_t> data;
};

// The directory sits beside the executable: /opt/b/bench gives /opt/b/push_tls_files, and if the
// link can't be read it falls back to ./push_tls_files. readlink adds no terminator, hence the
// explicit length. mkdir's result is ignored because the directory normally exists from an earlier
// run.
std::string work_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string s = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "./x";
    s = s.substr(0, s.find_last_of('/')) + "/push_tls_files";
    mkdir(s.c_str(), 0755);
    return s;
}

#if TOVANTA_HAVE_TLS

// Accepts one TLS connection on a loopback port and relays it, decrypted, to `to`.
class TlsProxy {
public:
    // The thread starts last, since run() reads listen_ and ctx_. It starts even when the
    // certificate or key fails to load, so the caller has to check ok() before connecting.
    TlsProxy(const std::string &cert, const std::string &key, int to) : to_(to) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        ok_ = ctx_ && SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
        listen_ = tvtest::loopback_listener(4);
        port_ = tvtest::local_port(listen_);
        thread_ = std::thread([this] { run(); });
    }
    // The join comes before the close and the free because run() uses both the listener and the
    // context.
    ~TlsProxy() {
        stop_.store(true);
        thread_.join();
        close(listen_);
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    void run() {
        pollfd p{listen_, POLLIN, 0};
        while (!stop_.load() && poll(&p, 1, 50) <= 0) {
        }
        if (stop_.load()) return;
        int c = accept(listen_, nullptr, nullptr);
        int out = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(to_));
        if (c < 0 || connect(out, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            close(c);
            close(out);
            return;
        }
        std::vector<char> buf(1 << 16);
        while (!stop_.load()) {
            pollfd fds[2] = {{c, POLLIN, 0}, {out, POLLIN, 0}};
            // Bytes OpenSSL has already decrypted no longer make the socket readable, so polling
            // while some are pending could stall them. When the poll is skipped, revents keep
            // their initial 0 and only the TLS side is served in that round. The 50 ms timeout
            // brings the loop back to stop_ when there is no traffic.
            if (SSL_pending(ssl) == 0 && poll(fds, 2, 50) <= 0) continue;
            if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP))) {
                int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                if (n <= 0) break;
                // MSG_NOSIGNAL turns a closed receiver into an error return; otherwise SIGPIPE
                // would end the whole benchmark.
                if (send(out, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            // The way back carries the receiver's RTSP replies, which the session needs to get
            // through its handshake.
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                ssize_t n = recv(out, buf.data(), buf.size(), 0);
                if (n <= 0 || SSL_write(ssl, buf.data(), static_cast<int>(n)) <= 0) break;
            }
        }
        SSL_free(ssl);
        close(c);
        close(out);
    }

    SSL_CTX *ctx_ = nullptr;
    bool ok_ = false;
    int listen_ = -1;
    int port_ = 0;
    int to_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

#endif

// Pushes the frames in real time; returns the push thread's CPU seconds per wall second after
// the settling time, or -1.
double run(const std::vector<Frame> &frames, const MEDIA_DESC_T &desc, const std::string &url, bool tls,
           uint64_t *received) {
    TOVANTA_HANDLE h = Tovanta_Create();
    if (tls) Tovanta_SetOption(h, TOVANTA_OPT_TLS_VERIFY, 0);
    MEDIA_DESC_T d = desc;
    if (Tovanta_StartUrl(h, url.c_str(), TRANSPORT_TCP, &d, 2048) != 0) {
        Tovanta_Release(h);
        return -1;
    }
    pthread_t t = static_cast<PUSH_SESSION_T *>(h)->pushThread;
    timeval wall0;
    gettimeofday(&wall0, nullptr);
    const double t0 = mono_now();
    double c0 = -1, w0 = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const double pts = static_cast<double>(i) / 25;
        // Each due time counts from t0, so oversleeping doesn't add up: frame 50 is due at t0 + 2
        // s however late frame 49 was. A late frame goes out at once.
        double wait = t0 + pts - mono_now();
        if (wait > 0) usleep(static_cast<useconds_t>(wait * 1e6));
        // The baseline is taken just before frame 25, the first with pts >= 1 s, which keeps
        // start-up work out of the figure.
        if (c0 < 0 && pts >= kSettleSec) {
            c0 = thread_cpu(t);
            w0 = mono_now();
        }
        MEDIA_FRAME_T f;
        memset(&f, 0, sizeof f);
        f.mediaType = MEDIA_TYPE_VIDEO;
        f.frameType = frames[i].key ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA;
        f.u32AVFrameLen = static_cast<uint32_t>(frames[i].data.size());
        f.data = const_cast<unsigned char *>(frames[i].data.data());
        // Timestamps follow the media schedule, not the moment of the push. Microseconds carry
        // into seconds: a start at .900000 plus pts 0.2 gives 1100000, so one second more and
        // 100000 us.
        uint64_t us = uint64_t(wall0.tv_usec) + uint64_t(pts * 1e6);
        f.timestampSec = static_cast<uint32_t>(wall0.tv_sec + us / 1000000);
        f.timestampUsec = static_cast<uint32_t>(us % 1000000);
        Tovanta_PushFrame(h, &f);
    }
    // Gives the push thread time to send what is still queued, so that its CPU is counted.
    usleep(200000);
    // Read before the stop, while the push thread still exists to have a clock.
    const double c1 = thread_cpu(t), w1 = mono_now();
    Tovanta_StopStream(h);
    Tovanta_Release(h);
    (void)received;
    return c0 < 0 ? -1 : (c1 - c0) / (w1 - w0);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) g_seconds = atof(argv[1]);
    if (g_seconds < 3) g_seconds = 3;
#if !TOVANTA_HAVE_TLS
    printf("bench_push_tls: built without TLS\n");
    return 0;
#else
    tv::log_set_sink(drop_log, nullptr);
    const std::string dir = work_dir();
    const std::string clip = dir + "/clip_4m.h264", cert = dir + "/cert.pem", key = dir + "/key.pem";
    struct stat st;
    // An existing clip is reused, but an empty file counts as absent. The certificate below is
    // made anew on every run, as it is valid for only 2 days.
    if (stat(clip.c_str(), &st) != 0 || st.st_size == 0) {
        std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25,noise=alls=12:allf=t "
                          "-t 10 -c:v libx264 -preset veryfast -b:v 4000k -maxrate 4000k -bufsize 2M -g 50 -bf 0 "
                          "-f h264 '" + clip + "'";
        if (system(cmd.c_str()) != 0) {
            printf("bench_push_tls: could not make the clip (ffmpeg missing?)\n");
            return 1;
        }
    }
    std::string req = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" + key +
                      "' -out '" + cert + "' >/dev/null 2>&1";
    if (system(req.c_str()) != 0) {
        printf("bench_push_tls: openssl req failed\n");
        return 1;
    }

    std::vector<Frame> frames;
    tvpush::ParamSets ps;
    uint64_t bytes = 0;
    if (FILE *f = fopen(clip.c_str(), "rb")) {
        tvpush::AnnexBReader r(tvpush::VideoCodec::H264, f);
        tvpush::AccessUnit au;
        while (frames.size() < static_cast<size_t>(g_seconds * 25) && r.next(au) > 0) {
            frames.push_back({au.key, au.data});
            bytes += au.data.size();
        }
        ps = r.params();
        fclose(f);
    }
    // Loop the clip for runs longer than it.
    for (size_t i = 0; frames.size() < static_cast<size_t>(g_seconds * 25) && !frames.empty(); ++i) {
        // i trails the growing end, so a 20 s run on 250 frames copies frame 0 to 250, frame 1 to
        // 251 and so on, and would go on to copy the copies.
        frames.push_back(frames[i]);
        bytes += frames[i].data.size();
    }
    MEDIA_DESC_T d;
    benchrx::fill_desc(d, ps, 0, 0);
    // Taken from the frames actually loaded: 5,000,000 bytes in 250 frames is 40 Mbit over 10 s,
    // so 4.0.
    const double mbps = bytes * 8 / (frames.size() / 25.0) / 1e6;

    double plain, tls;
    {
        benchrx::LoopbackReceiver rx(false);
        plain = run(frames, d, "rtsp://127.0.0.1:" + std::to_string(rx.port()) + "/cpu", false, nullptr);
    }
    {
        benchrx::LoopbackReceiver rx(false);
        // Declared after rx, so it is destroyed first and its thread is joined while the receiver
        // still exists.
        TlsProxy proxy(cert, key, rx.port());
        if (!proxy.ok()) {
            printf("bench_push_tls: the TLS proxy could not load its certificate\n");
            return 1;
        }
        tls = run(frames, d, "rtsps://127.0.0.1:" + std::to_string(proxy.port()) + "/cpu", true, nullptr);
    }
    printf("  %.2f Mbit/s H.264, %zu frames, %.0f s in real time, push thread CPU after %.0f s:\n", mbps,
           frames.size(), frames.size() / 25.0, kSettleSec);
    printf("    plain TCP  %.3f %% of a core\n", 100 * plain);
    printf("    TLS        %.3f %% of a core\n", 100 * tls);
    printf("    TLS / TCP = %.2f (goal < 2)\n", plain > 0 ? tls / plain : 0);
    // The exit status says whether both runs gave a figure, not whether the goal was met; run()
    // returns -1 when a session doesn't start.
    return plain > 0 && tls > 0 ? 0 : 1;
#endif
}
