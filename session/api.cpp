#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "platform/alloc.h"
#include "trace/trace.h"
#include "queue/queue_internal.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "rtsp/rtsp_internal.h"
#include "rtsp/keepalive.h"
#include "rtsp/url.h"
#include "net/socket_util.h"
#include "session/direct.h"
#include "net/tls.h"
#include "session/connection.h"
#include "session/host.h"
#include "session/ingest.h"
#include "session/options.h"
#include "session/session_internal.h"
#include "session/stats.h"
#include "tovanta/options.h"
#include "tovanta/tovanta.h"

namespace tv {
namespace {

constexpr size_t kMaxText = sizeof(Session::serverAddr) - 1;  // 127 characters
constexpr int kMaxPort = 65535;
constexpr int kMinQueueKB = 512;
constexpr int kMaxQueueKB = 2048;
constexpr uint32_t kDefaultQueueBytes = 1024 * 1024;
constexpr useconds_t kStartPollUs = 1000;
constexpr useconds_t kStopPollUs = 1000;
constexpr useconds_t kDaemonPollUs = 10 * 1000;

Session *as_session(TOVANTA_HANDLE h) { return Session::of(h); }

std::atomic<StopSeam> g_stopSeam{nullptr};
std::atomic<int> g_running{0};  // sessions started and not stopped: the default loop rule counts them

// Moves a thread flag to THREAD_STOP only from a live state: a thread that ended by itself
// meanwhile (one that gave up) has written THREAD_IDLE, and that word stays.
void flag_stop(Session *s, TV_ATOMIC_U32 *flag) {
    uint32_t seen = flag->load();
    while (seen == THREAD_STARTING || seen == THREAD_RUNNING) {
        if (StopSeam seam = g_stopSeam.load()) seam(s);
        if (flag->compare_exchange_strong(seen, THREAD_STOP)) return;
    }
}

bool has_thread(const Session *s) { return s->pushThread != 0; }

// The push thread would wait for itself: stop (and release) are refused there.
// Also a push that raises the events of its own send (TOVANTA_OPT_SEND_FROM_CALLER).
bool on_push_thread(const Session *s) {
    return (has_thread(s) && pthread_equal(pthread_self(), s->pushThread) != 0) || raising_held_events(s);
}

void ignore_sigpipe() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPIPE, &sa, nullptr) != 0) perror("failed to ignore SIGPIPE; sigaction");
}

// A set from the description is taken when its array starts with a non-zero byte and its
// length is 1 to kMaxParamSetLen.
void take_set(const uint8_t *src, uint32_t len, uint8_t *dst, int32_t *dstLen) {
    if (src[0] == 0 || len < 1 || len > kMaxParamSetLen) return;
    memcpy(dst, src, len);
    *dstLen = static_cast<int32_t>(len);
}

// A restart begins with only the sets the new description gives.
void copy_param_sets(Session *s, const MEDIA_DESC_T *d) {
    RTSP_CTX_T &c = s->rtsp;
    pthread_mutex_lock(&s->paramLock);
    memset(c.vps, 0, sizeof c.vps);
    memset(c.sps, 0, sizeof c.sps);
    memset(c.pps, 0, sizeof c.pps);
    c.vpsLen = c.spsLen = c.ppsLen = 0;
    s->rtspExtra.audioConfigLen = 0;
    s->videoKeysOffered.store(0);
    s->audioFramesOffered.store(0);
    s->setsWaitDone = 0;
    take_set(d->vps, d->vpsLen, c.vps, &c.vpsLen);
    take_set(d->sps, d->spsLen, c.sps, &c.spsLen);
    take_set(d->pps, d->ppsLen, c.pps, &c.ppsLen);
    pthread_mutex_unlock(&s->paramLock);
}

// Every cycle announces the description; one whose SDP cannot be built would never be sent.
bool sdp_fits(const MEDIA_DESC_T *d, const char *serverAddr, uint32_t transport) {
    RTSP_CTX_T c;
    memset(&c, 0, sizeof c);
    c.videoCodec = d->videoCodec;
    c.audioCodec = d->audioCodec;
    c.samplerate = static_cast<int32_t>(d->samplerate);
    c.channels = d->channels;
    c.bitsPerSample = d->bitsPerSample;
    c.transport = transport;
    take_set(d->vps, d->vpsLen, c.vps, &c.vpsLen);
    take_set(d->sps, d->spsLen, c.sps, &c.spsLen);
    take_set(d->pps, d->ppsLen, c.pps, &c.ppsLen);
    char text[sizeof c.sdp];
    return build_sdp(c, RtspExtra{}, serverAddr, text, sizeof text) >= 0;
}

bool l16_format_ok(uint32_t rate, uint32_t channels) {
    static constexpr uint32_t kRates[] = {8000, 16000, 32000, 44100, 48000};
    bool rateOk = false;
    for (uint32_t r : kRates) rateOk = rateOk || r == rate;
    return rateOk && channels >= 1 && channels <= 2;
}

uint32_t queue_bytes(int queueSizeKB) {
    uint32_t kb = static_cast<uint32_t>(queueSizeKB);
    if (kb >= kMinQueueKB && kb <= kMaxQueueKB) return kb * 1024u;
    return kDefaultQueueBytes;
}

void create_queue(Session *s, int queueSizeKB) {
    if (s->queue != nullptr) return;
    auto *q = static_cast<SS_QUEUE_OBJ_T *>(mem_calloc(1, sizeof(SS_QUEUE_OBJ_T)));
    // Without a queue frames are refused with -1; the next start tries again.
    if (q == nullptr || queue_init(q, 0, "ch1", queue_bytes(queueSizeKB), 0, 1) != TOVANTA_OK) {
        TV_LOGE("ZarnStreamPusher_StartStream: no memory for the frame queue\n");
        free(q);
        return;
    }
    stats_attach_queue(s, q);
}

void close_wake_fd(Session *s) {
    unfollow_clock(s);
    int fd = s->wakeFd.exchange(-1);
    if (fd >= 0) close(fd);
}

// New pushes return at once; the ones already inside finish their copy into the queue (they
// never wait for anything but the queue's lock), and only then may the queue and the wake-up
// descriptor go.
void close_ingest(Session *s) {
    s->ingestOpen.store(0, std::memory_order_seq_cst);
    while (s->pushersInside.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

int start(Session *s, const char *serverAddr, int port, const char *streamName, uint32_t transport,
          const char *userName, const char *password, const MEDIA_DESC_T *desc, int queueSizeKB,
          unsigned char traceFile, bool secure = false, bool pathIsUrl = false) {
    ignore_sigpipe();

    // Only the low 16 bits would reach the socket address: a wider port names another server.
    if (port <= 0 || port > kMaxPort || serverAddr == nullptr || serverAddr[0] == '\0' || streamName == nullptr ||
        streamName[0] == '\0' || desc == nullptr) {
        TV_LOGW("ZarnStreamPusher_StartStream: invalid argument (%s)\n",
                port <= 0 || port > kMaxPort                    ? "port outside 1..65535"
                : serverAddr == nullptr || serverAddr[0] == '\0' ? "no server address"
                : streamName == nullptr || streamName[0] == '\0' ? "no stream name"
                                                                 : "no media description");
        return TOVANTA_ERR_HANDLE;
    }
    if (strnlen(serverAddr, kMaxText + 1) > kMaxText) {
        TV_LOGW("ZarnStreamPusher_StartStream: server address longer than %d characters\n",
                static_cast<int>(kMaxText));
        return TOVANTA_ERR_HANDLE;
    }
    if (!stream_name_ok(streamName)) {
        TV_LOGW("ZarnStreamPusher_StartStream: stream name with a control character\n");
        return TOVANTA_ERR_HANDLE;
    }
    // An IPv6 literal goes into the URL in brackets. A path from a URL is URL text already;
    // a stream name is encoded.
    const bool literal6 = strchr(serverAddr, ':') != nullptr;
    const std::string path = pathIsUrl ? std::string(streamName) : url_path_encode(streamName);
    char url[sizeof s->serverURL];
    int urlLen = snprintf(url, sizeof url, "%s://%s%s%s:%d/%s", secure ? "rtsps" : "rtsp", literal6 ? "[" : "",
                          serverAddr, literal6 ? "]" : "", port, path.c_str());
    if (urlLen < 0 || static_cast<size_t>(urlLen) > kMaxText) {
        TV_LOGW("ZarnStreamPusher_StartStream: URL longer than %d characters\n", static_cast<int>(kMaxText));
        return TOVANTA_ERR_HANDLE;
    }
    // Cut credentials could only be refused by the server.
    constexpr size_t kMaxCredential = sizeof(Credentials::userName) - 1;
    static_assert(sizeof(Credentials::password) - 1 == kMaxCredential, "one limit for both");
    if ((userName != nullptr && strnlen(userName, kMaxCredential + 1) > kMaxCredential) ||
        (password != nullptr && strnlen(password, kMaxCredential + 1) > kMaxCredential)) {
        TV_LOGW("ZarnStreamPusher_StartStream: user name or password longer than %d characters\n",
                static_cast<int>(kMaxCredential));
        return TOVANTA_ERR_HANDLE;
    }

    if (transport != TRANSPORT_TCP && transport != TRANSPORT_UDP) {
        TV_LOGW("ZarnStreamPusher_StartStream: unknown transport %u, using TCP\n", transport);
        transport = TRANSPORT_TCP;
    }
    if (secure && !net::tls_available()) {
        TV_LOGW("Tovanta_StartUrl: rtsps:// needs TLS, and this library was built without it\n");
        return TOVANTA_ERR_HANDLE;
    }
    if (secure && transport == TRANSPORT_UDP && option(s, TOVANTA_OPT_ALLOW_PLAIN_UDP) == 0) {
        TV_LOGW("Tovanta_StartUrl: rtsps:// with UDP transport would send the media in the clear; refused "
                "(TOVANTA_OPT_ALLOW_PLAIN_UDP allows it)\n");
        return TOVANTA_ERR_HANDLE;
    }
    if (desc->audioCodec == AUDIO_CODEC_L16 && !l16_format_ok(desc->samplerate, desc->channels)) {
        TV_LOGW("ZarnStreamPusher_StartStream: L16 at %u Hz with %u channels refused (8000, 16000, 32000, 44100 or "
                "48000 Hz, 1 or 2 channels)\n",
                desc->samplerate, desc->channels);
        return TOVANTA_ERR_HANDLE;
    }
    if (transport == TRANSPORT_UDP) {
        int lo = 0, hi = 0;
        udp_port_range(s, &lo, &hi);
        if (net::udp_pairs_in(lo, hi) < kUdpPairsNeeded) {
            TV_LOGW("ZarnStreamPusher_StartStream: UDP ports %d-%d hold fewer than %d RTP/RTCP pairs "
                    "(an even port and the next, for video and for audio)\n",
                    lo, hi, kUdpPairsNeeded);
            return TOVANTA_ERR_HANDLE;
        }
    }
    if (!sdp_fits(desc, serverAddr, transport)) {
        TV_LOGW("ZarnStreamPusher_StartStream: parameter sets do not fit the session description\n");
        return TOVANTA_ERR_HANDLE;
    }

    if (traceFile != 0) trace_open_file(streamName);
    if (has_thread(s)) return TOVANTA_ERR_ALREADY_STARTED;
    apply_process_options();

    memset(s->serverAddr, 0, sizeof s->serverAddr);
    memcpy(s->serverAddr, serverAddr, strlen(serverAddr));
    s->port = port;

    s->rtsp.videoCodec = desc->videoCodec;
    s->rtsp.audioCodec = desc->audioCodec;
    s->rtsp.samplerate = static_cast<int32_t>(desc->samplerate);
    s->rtsp.channels = desc->channels;
    s->rtsp.bitsPerSample = desc->bitsPerSample;
    s->videoFps = desc->videoFps;
    s->rtspExtra.aacRawAu = option(s, TOVANTA_OPT_AAC_RAW_AU) != 0 ? 1u : 0u;
    s->rtspExtra.inbandParams = option(s, TOVANTA_OPT_INBAND_PARAMS) != 0 ? 1u : 0u;
    option_text(s, TOVANTA_OPT_USER_AGENT, s->rtspExtra.userAgent, sizeof s->rtspExtra.userAgent);
    copy_param_sets(s, desc);
    rtsp_set_credentials(&s->credentials, userName, password);

    memset(s->serverURL, 0, sizeof s->serverURL);
    memcpy(s->serverURL, url, static_cast<size_t>(urlLen));

    s->rtsp.transport = transport;
    s->secure = secure ? 1 : 0;

    TV_LOGI("ZarnStreamPusher_StartStream serverAddr[%s] port[%d] videoCodec[%d] audioCodec[%d] "
            "samplerate[%d]  serverURL[%s]\n",
            s->serverAddr, port, static_cast<int>(desc->videoCodec), static_cast<int>(desc->audioCodec),
            static_cast<int>(desc->samplerate), s->serverURL);

    create_queue(s, queueSizeKB);
    if (has_thread(s)) return TOVANTA_OK;

    if (s->wakeFd.load() < 0) {
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) {
            printf("eventfd fail. errno: %d\n", errno);
            fflush(stdout);
            return TOVANTA_ERR_INVALID;
        }
        s->wakeFd.store(fd);
    }
    follow_clock(s);

    s->waitKeyFrame = 0;
    // RFC 7741 and RFC 9628 want a random first picture ID.
    s->videoPictureId = std::random_device{}() & 0x7FFFu;
    s->vpxTypeNoted.store(0);
    stats_reset(s);
    s->stopRequest.store(0);
    s->goodbye.store(0);
    s->sessionNamed.store(0);
    const int running = g_running.fetch_add(1) + 1;
    if (loop::Loop *shared = host_loop_for(static_cast<int>(process_option(TOVANTA_OPT_IO_THREADS)), running)) {
        // A pool loop runs the session: its thread stands for the push thread (stop and release
        // are refused on it, as on a push thread).
        host_begin(s);
        auto *h = new SessionHost(s, true);
        s->pushThread = shared->thread_handle();
        set_host(s, h);
        if (!h->join(shared)) {
            set_host(s, nullptr);
            delete h;
            s->pushThread = 0;
            s->pushThreadFlag.store(THREAD_IDLE);
            g_running.fetch_sub(1);
            TV_LOGE("ZarnStreamPusher_StartStream: the I/O loop took no session\n");
            close_wake_fd(s);
            return TOVANTA_ERR_INVALID;
        }
        s->ingestOpen.store(1, std::memory_order_seq_cst);
        return TOVANTA_OK;
    }
    s->pushThreadFlag.store(THREAD_STARTING);
    // The id is in place before the thread runs, so the thread can recognise itself in stop.
    int rc = thread_create(&s->pushThread, nullptr, __PushProcThread, s);
    if (rc != 0) {
        s->pushThread = 0;
        s->pushThreadFlag.store(THREAD_IDLE);
        g_running.fetch_sub(1);
        errno = rc;
        printf("pthread_create fail. errno: %d\n", errno);
        fflush(stdout);
        close_wake_fd(s);
        return TOVANTA_ERR_INVALID;
    }
    pthread_detach(s->pushThread);
    s->ingestOpen.store(1, std::memory_order_seq_cst);

    // The thread leaves STARTING only by running; a session that gives up at once may already
    // be idle again when this looks.
    while (s->pushThreadFlag.load() == THREAD_STARTING) usleep(kStartPollUs);
    return TOVANTA_OK;
}

int start_url(Session *s, const char *url, uint32_t transport, const MEDIA_DESC_T *desc, int queueSizeKB) {
    RtspUrl u;
    if (const char *why = parse_rtsp_url(url, &u)) {
        TV_LOGW("Tovanta_StartUrl: %s\n", why);
        return TOVANTA_ERR_HANDLE;
    }
    return start(s, u.host, u.port, u.path, transport, u.hasUser ? u.user : nullptr, u.hasUser ? u.password : nullptr,
                 desc, queueSizeKB, 0, u.secure, true);
}

int stop(Session *s) {
    if (on_push_thread(s)) {
        TV_LOGW("ZarnStreamPusher_StopStream: refused on the push thread (event callback)\n");
        return TOVANTA_ERR_INVALID;
    }
    close_ingest(s);
    // The thread's own waits end on the stop word; the flag says THREAD_STOP to the others.
    s->stopRequest.store(1);
    flag_stop(s, &s->pushThreadFlag);
    wake(s);
    // A recording thread sends TEARDOWN first; the shutdown after the grace still ends a send
    // that blocks.
    teardown_grace(s);
    shutdown_slots(s);
    while (s->pushThreadFlag.load() != THREAD_IDLE) {
        usleep(kStopPollUs);
        // The thread may have opened a new socket since the last pass.
        shutdown_slots(s);
        wake(s);
    }

    // A pool loop's client leaves before anything it uses goes.
    if (SessionHost *h = s->host.load(); h != nullptr && h->shared()) {
        set_host(s, nullptr);
        h->leave();
        delete h;
    }

    flag_stop(s, &s->daemonThreadFlag);
    while (s->daemonThreadFlag.load() != THREAD_IDLE) usleep(kDaemonPollUs);

    close_slot(s, &s->sockets.rtspSock);
    close_slot(s, &s->sockets.videoSock);
    close_slot(s, &s->sockets.audioSock);
    close_slot(s, &s->videoRtcpSock);
    close_slot(s, &s->audioRtcpSock);
    close_wake_fd(s);

    if (SS_QUEUE_OBJ_T *q = stats_detach_queue(s)) {
        queue_deinit(q);
        free(q);
    }
    buf_free(&s->recvBuf);
    // The handshake's requests, an Authorization header among them, were built in frameBuf.
    if (s->credentials.userName[0] != '\0' && s->frameBuf.data != nullptr && s->frameBuf.size > 0)
        secure_wipe(s->frameBuf.data, static_cast<size_t>(s->frameBuf.size));
    buf_free(&s->frameBuf);
    rtsp_clear_credentials(&s->credentials);
    if (s->pushThread != 0) g_running.fetch_sub(1);
    s->pushThread = 0;
    return TOVANTA_OK;
}

// Frames still to send: those queued, and one the pump holds while the queue looks empty.
uint32_t frames_left(Session *s) {
    uint32_t queued = 0;
    {
        std::lock_guard<std::mutex> g(s->stats->queueGuard);
        if (s->queue != nullptr && s->queue->pQueHeader != nullptr) {
            queue_lock(s->queue);
            queued = s->queue->frameCount;
            queue_unlock(s->queue);
        }
    }
    if (queued != 0 || s->recording.load() != 1) return queued;
    // The pump writes the queue-full code before it takes a frame and the result after; it
    // holds one until its next read finds the queue empty.
    const int got = s->lastGetResult.load();
    return got == TOVANTA_OK || got == TOVANTA_OK_SPLIT_HEADER || got == TOVANTA_ERR_QUEUE_FULL ? 1 : 0;
}

int stop_drained(Session *s, int timeoutMs) {
    if (on_push_thread(s)) return stop(s);  // refused there, with its log line
    if (timeoutMs < 0) {
        TV_LOGW("Tovanta_StopStreamDrained: time-out %d ms below 0\n", timeoutMs);
        return TOVANTA_ERR_INVALID;
    }
    close_ingest(s);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t left = frames_left(s);
    while (left != 0 && s->pushThreadFlag.load() == THREAD_RUNNING && std::chrono::steady_clock::now() < deadline) {
        usleep(kStopPollUs);
        left = frames_left(s);
    }
    const int rc = stop(s);
    if (rc != TOVANTA_OK) return rc;
    if (left != 0) TV_LOGW("Tovanta_StopStreamDrained: %u frames not sent\n", left);
    return static_cast<int>(left > INT32_MAX ? INT32_MAX : left);
}

int release(Session *s) {
    if (on_push_thread(s)) {
        TV_LOGW("ZarnStreamPusher_Release: refused on the push thread (event callback)\n");
        return TOVANTA_ERR_INVALID;
    }
    // Freeing the record under a running push thread would pull it from under the thread;
    // a start that failed late leaves a queue behind. Stop releases both.
    if (s->pushThread != 0 || s->pushThreadFlag.load() != THREAD_IDLE)
        TV_LOGW("ZarnStreamPusher_Release: session still started, stopping it first\n");
    stop(s);
    trace_close_file();
    int fd = s->wakeFd.load();
    if (fd >= 0) close(fd);
    // The connection closes under the socket lock: it goes first.
    conn_release(s);
    pump_free(s);
    pthread_mutex_destroy(&s->sockLock);
    pthread_mutex_destroy(&s->paramLock);
    pthread_mutex_destroy(&s->sinkLock);
    pthread_mutex_destroy(&s->hostLock);
    pthread_mutex_destroy(&s->ioLock);
    tv::stats_destroy(s->stats);
    mem_free(s);
    return TOVANTA_OK;
}

}  // namespace

void set_stop_seam(StopSeam seam) { g_stopSeam.store(seam); }

int raise_event(Session *s, int eventCode, void *payload) {
    if (hold_event(s, eventCode, payload)) return TOVANTA_OK;
    // One install's callback, channel and pointer together; the callback runs unlocked, so it
    // may install another one.
    pthread_mutex_lock(&s->sinkLock);
    const EventSink sink = s->sink;
    pthread_mutex_unlock(&s->sinkLock);
    if (sink.callback == nullptr) return TOVANTA_ERR_NO_CALLBACK;
    // A callback written in C++ may throw; it must not end the push thread.
    return guard("__CALLBACK_EVENT", TOVANTA_ERR_INVALID, [&] {
        sink.callback(sink.channelId, eventCode, payload, sink.userPtr);
        return TOVANTA_OK;
    });
}

}  // namespace tv

using tv::as_session;

extern "C" {

TOVANTA_HANDLE ZarnStreamPusher_Create(void) {
    return tv::guard("ZarnStreamPusher_Create", static_cast<TOVANTA_HANDLE>(nullptr), [&]() -> TOVANTA_HANDLE {
        auto *s = static_cast<tv::Session *>(tv::mem_calloc(1, sizeof(tv::Session)));
        if (s == nullptr) return nullptr;
        s->stats = tv::stats_create();
        if (s->stats == nullptr) {
            free(s);
            return nullptr;
        }
        pthread_mutex_init(&s->sockLock, nullptr);
        pthread_mutex_init(&s->paramLock, nullptr);
        pthread_mutex_init(&s->sinkLock, nullptr);
        pthread_mutex_init(&s->hostLock, nullptr);
        pthread_mutex_init(&s->ioLock, nullptr);
        s->wakeFd.store(-1);
        tv::conn_of(s);
        return static_cast<PUSH_SESSION_T *>(s);  // callers see the public record
    });
}

int ZarnStreamPusher_SetEventCallback(TOVANTA_HANDLE handle, PUSH_EVENT_CALLBACK callback, int channelId,
                                      void *userPtr) {
    tv::Session *s = as_session(handle);
    if (s == nullptr) {
        TV_LOGW("ZarnStreamPusher_SetEventCallback: null handle\n");
        return TOVANTA_ERR_HANDLE;
    }
    return tv::guard("ZarnStreamPusher_SetEventCallback", TOVANTA_ERR_HANDLE, [&] {
        pthread_mutex_lock(&s->sinkLock);
        s->sink = tv::EventSink{callback, channelId, userPtr};
        // The public fields keep showing the install; events never read them.
        s->channelId = channelId;
        s->userPtr = userPtr;
        s->eventCallback = callback;
        pthread_mutex_unlock(&s->sinkLock);
        return TOVANTA_OK;
    });
}

int ZarnStreamPusher_StartStream(TOVANTA_HANDLE handle, const char *serverAddr, int port, const char *streamName,
                                 uint32_t transport, const char *userName, const char *password,
                                 MEDIA_DESC_T *mediaDesc, int queueSizeKB, unsigned char traceFile) {
    tv::Session *s = as_session(handle);
    if (s == nullptr) {
        TV_LOGW("ZarnStreamPusher_StartStream: null handle\n");
        return TOVANTA_ERR_HANDLE;
    }
    return tv::guard("ZarnStreamPusher_StartStream", TOVANTA_ERR_INVALID, [&] {
        return tv::start(s, serverAddr, port, streamName, transport, userName, password, mediaDesc, queueSizeKB,
                         traceFile);
    });
}

int Tovanta_StartUrl(TOVANTA_HANDLE handle, const char *url, uint32_t transport, MEDIA_DESC_T *mediaDesc,
                     int queueSizeKB) {
    tv::Session *s = as_session(handle);
    if (s == nullptr) {
        TV_LOGW("Tovanta_StartUrl: null handle\n");
        return TOVANTA_ERR_HANDLE;
    }
    return tv::guard("Tovanta_StartUrl", TOVANTA_ERR_INVALID,
                     [&] { return tv::start_url(s, url, transport, mediaDesc, queueSizeKB); });
}

int ZarnStreamPusher_StopStream(TOVANTA_HANDLE handle) {
    tv::Session *s = as_session(handle);
    if (s == nullptr) return TOVANTA_ERR_INVALID;
    return tv::guard("ZarnStreamPusher_StopStream", TOVANTA_ERR_INVALID, [&] { return tv::stop(s); });
}

int Tovanta_StopStreamDrained(TOVANTA_HANDLE handle, int timeoutMs) {
    tv::Session *s = as_session(handle);
    if (s == nullptr) return TOVANTA_ERR_INVALID;
    return tv::guard("Tovanta_StopStreamDrained", TOVANTA_ERR_INVALID, [&] { return tv::stop_drained(s, timeoutMs); });
}

int ZarnStreamPusher_Release(TOVANTA_HANDLE handle) {
    tv::Session *s = as_session(handle);
    if (s == nullptr) return TOVANTA_ERR_INVALID;
    return tv::guard("ZarnStreamPusher_Release", TOVANTA_ERR_INVALID, [&] { return tv::release(s); });
}

int __CALLBACK_EVENT(PUSH_SESSION_T *session, int eventCode, void *payload) {
    if (session == nullptr) return TOVANTA_ERR_INVALID;
    return tv::raise_event(tv::Session::of(session), eventCode, payload);
}

TOVANTA_HANDLE Tovanta_Create(void) { return ZarnStreamPusher_Create(); }

int Tovanta_SetEventCallback(TOVANTA_HANDLE handle, PUSH_EVENT_CALLBACK callback, int channelId, void *userPtr) {
    return ZarnStreamPusher_SetEventCallback(handle, callback, channelId, userPtr);
}

int Tovanta_StartStream(TOVANTA_HANDLE handle, const char *serverAddr, uint16_t port, const char *streamName,
                        uint32_t transport, const char *userName, const char *password, MEDIA_DESC_T *mediaDesc,
                        int queueSizeKB, unsigned char traceFile) {
    return ZarnStreamPusher_StartStream(handle, serverAddr, port, streamName, transport, userName, password,
                                        mediaDesc, queueSizeKB, traceFile);
}

int Tovanta_StopStream(TOVANTA_HANDLE handle) { return ZarnStreamPusher_StopStream(handle); }

int Tovanta_Release(TOVANTA_HANDLE handle) { return ZarnStreamPusher_Release(handle); }

}  // extern "C"
