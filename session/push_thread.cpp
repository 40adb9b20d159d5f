#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <initializer_list>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "platform/log_limit.h"
#include "platform/alloc.h"
#include "session/config_frame.h"
#include "session/connection.h"
#include "rtsp/url.h"
#include "rtsp/dialogue.h"
#include "rtsp/framing.h"
#include "rtsp/message.h"
#include "net/connect_error.h"
#include "trace/trace.h"
#include "net/tls.h"
#include "session/connection.h"
#include "session/live.h"
#include "session/options.h"
#include "session/session_internal.h"
#include "session/stats.h"
#include "tovanta/net.h"
#include "tovanta/options.h"
#include "tovanta/rtsp.h"

namespace tv {
namespace {

constexpr int kAllocPauseMs = 1000;
constexpr int kParamWaitMs = 1000;
constexpr int kAllocRetryMs = 10;
constexpr int kFrameBufSize = 0x100000;
constexpr int kRecvBufSize = 4096;
constexpr int kAnswerBufSize = 512;    // an answer to a request of the server's
// Longest time the loop goes without coming round; the watchdog reports a loop silent for 30 s.
constexpr uint32_t kStampSec = 10;
// Frames sent in a row before the loop polls again (at once, while frames wait): every frame
// queued leaves in one turn, in as few sends as the transport allows; the bound keeps the server
// heard when a caller pushes faster than the connection sends.
constexpr int kFramesPerTurn = 64;
constexpr uint32_t kStallLimitSec = 5;
// A connection that was sending this long had a real outage: it is reconnected at once.
constexpr uint32_t kFastReconnectSec = 5;
constexpr int kTlsTimeoutMs = 4000;   // as the socket time-outs

enum class CycleEnd {
    kBeforeSending,  // rtpReady never became 1
    kWhileSending,
};

// True once TOVANTA_OPT_MAX_ATTEMPTS cycles in a row never reached sending.
bool gave_up(const Session *s) {
    const int64_t max = option(s, TOVANTA_OPT_MAX_ATTEMPTS);
    return max > 0 && s->failedAttempts >= max;
}

// Counts a cycle that never reached sending; the one that reaches the limit raises GAVE_UP.
void count_failure(Session *s) {
    ++s->failedAttempts;
    if (!gave_up(s)) return;
    TV_LOGE("giving up after %u failed connection attempts\n", s->failedAttempts);
    if (!stop_requested(s)) __CALLBACK_EVENT(s, PUSH_EVENT_GAVE_UP, nullptr);
}

// The pause after a failed connection, and after a cycle that never reached sending; its
// length comes from pause_ms (fixed, or the back-off), on the loop's clock; stop ends it.
void pause_between_cycles(Session *s) {
    stats_state(s, TOVANTA_STATE_PAUSED);
    sleep_unless_stopped(s, pause_ms(s));
}

bool sps_present(Session *s) {
    pthread_mutex_lock(&s->paramLock);
    bool present = s->rtsp.spsLen > 0;
    pthread_mutex_unlock(&s->paramLock);
    return present;
}

// The handshake stall rule; true when the cycle must end.
bool stalled(Session *s) {
    uint32_t now = now_sec();
    if (now - s->lastActivityTime <= kStallLimitSec) return false;
    TV_LOGW("RTP State error.  %d\n", static_cast<int>(s->rtpReady));
    s->lastActivityTime = now_sec();
    return true;
}

// The address the description names: the server as given, or for an IPv6 connection the
// address it reached, so the description says IN IP6.
const char *sdp_address(const Session *s) {
    return s->serverFamily == AF_INET6 && s->serverIp[0] != '\0' ? s->serverIp : s->serverAddr;
}

// rtsps: the TLS handshake on the connected socket. False (all slots closed, the reason
// logged and kept) when it fails.
bool secure_connection(Session *s) {
    if (s->secure == 0) return true;
    char caFile[sizeof s->optionText[0]];
    char caDir[sizeof s->optionText[0]];
    option_text(s, TOVANTA_OPT_TLS_CA_FILE, caFile, sizeof caFile);
    option_text(s, TOVANTA_OPT_TLS_CA_DIR, caDir, sizeof caDir);
    net::TlsSettings t{s->serverAddr, option(s, TOVANTA_OPT_TLS_VERIFY) != 0, caFile, caDir, kTlsTimeoutMs};
    char why[sizeof s->connectError.text];
    if (Connection(s).secure(t, why, sizeof why)) return true;
    TV_LOGW("TLS connection to [%s:%d] failed: %s\n", s->serverAddr, s->port, why);
    s->connectError = net::connect_error(TOVANTA_CONNECT_TLS, 0, why);
    return false;
}

constexpr uint32_t kMaxRedirects = 3;

bool is_redirect(int code) { return code == 301 || code == 302 || code == 303 || code == 305 || code == 307; }

bool same_host(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

// A redirect with a Location the session may follow: the next connection goes there. The URL
// is read as Tovanta_StartUrl reads one; rtsps is never given up for rtsp; the credentials
// go only to the host they were given for. False (logged) when it is not followed.
bool follow_redirect(Session *s, const Refusal &r) {
    if (s->redirects >= kMaxRedirects) {
        TV_LOGW("RTSP redirect not followed: %u redirects in a row\n", s->redirects);
        return false;
    }
    RtspUrl u;
    if (const char *why = parse_rtsp_url(r.location.c_str(), &u)) {
        TV_LOGW("RTSP redirect not followed: Location %s\n", why);
        return false;
    }
    if (s->secure != 0 && !u.secure) {
        TV_LOGW("RTSP redirect not followed: from rtsps to rtsp\n");
        return false;
    }
    if (u.secure && !net::tls_available()) {
        TV_LOGW("RTSP redirect not followed: rtsps needs TLS, and this library was built without it\n");
        return false;
    }
    const bool literal6 = strchr(u.host, ':') != nullptr;
    char url[sizeof s->serverURL];
    const int n = snprintf(url, sizeof url, "%s://%s%s%s:%d/%s", u.secure ? "rtsps" : "rtsp", literal6 ? "[" : "",
                           u.host, literal6 ? "]" : "", u.port, u.path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof url || strlen(u.host) >= sizeof s->serverAddr) {
        TV_LOGW("RTSP redirect not followed: URL too long\n");
        return false;
    }
    if (!same_host(u.host, s->serverAddr)) rtsp_set_credentials(&s->credentials, nullptr, nullptr);
    if (u.hasUser) rtsp_set_credentials(&s->credentials, u.user, u.password);
    secure_wipe(u.password, sizeof u.password);
    ++s->redirects;
    TV_LOGW("RTSP %d: the next connection goes to %s\n", r.code, url);
    memset(s->serverAddr, 0, sizeof s->serverAddr);
    memcpy(s->serverAddr, u.host, strlen(u.host));
    s->port = u.port;
    memset(s->serverURL, 0, sizeof s->serverURL);
    memcpy(s->serverURL, url, static_cast<size_t>(n));
    s->secure = u.secure ? 1 : 0;
    return true;
}

// The server answered one of our requests with a status other than 2xx.
void on_refusal(Session *s, const Refusal &r) {
    TV_LOGW("RTSP %s refused: %d %s\n", r.method, r.code, r.reason.c_str());
    stats_rtsp_status(s, r.code);
    // A server that takes no UDP media: the next attempt goes interleaved, as other publishers do.
    if (r.code == kStatusUnsupportedTransport && strcmp(r.method, "SETUP") == 0 &&
        option(s, TOVANTA_OPT_UDP_STRICT) == 0)
        fall_back_to_tcp(s, "refused (461)", nullptr);
    if (is_redirect(r.code) && !r.location.empty() && !stop_requested(s)) follow_redirect(s, r);
    if (stop_requested(s)) return;
    TOVANTA_RTSP_STATUS_T status;
    memset(&status, 0, sizeof status);
    memcpy(status.method, r.method, strnlen(r.method, sizeof status.method - 1));
    status.statusCode = r.code;
    status.cseq = r.cseq;
    memcpy(status.reason, r.reason.data(), std::min(r.reason.size(), sizeof status.reason - 1));
    __CALLBACK_EVENT(s, PUSH_EVENT_RTSP_STATUS, &status);
}

// An interleaved frame from the server: RTCP (receiver reports) goes to the statistics.
void on_binary(void *user, int channel, const uint8_t *data, size_t len) {
    on_interleaved(static_cast<Session *>(user), channel, data, len);
}

// Hands one whole message from the server to the dialogue; false ends the cycle.
bool on_message(void *user, const char *msg, size_t len) {
    auto *s = static_cast<Session *>(user);
    int status = 0;
    Refusal refusal;
    Outcome outcome = Outcome::kNothing;
    // While sending, frameBuf holds media; an answer to the server is built apart.
    char answer[kAnswerBufSize];
    MEMORY_BUF_T answerBuf{static_cast<int32_t>(sizeof answer), 0, answer};
    MEMORY_BUF_T *reqBuf = s->rtpReady == 1 ? &answerBuf : &s->frameBuf;
    // The dialogue sends the next request before it returns: a stop that comes once that
    // request is out must already know the server named a session, or it skips the goodbye.
    if (s->rtpReady != 1) {
        const Message m = parse_message(std::string_view(msg, len));
        std::string_view id;
        if (find_header(m.headers, "Session", id) && !id.empty()) s->sessionNamed.store(1);
    }
    int rc = handle_message(&s->rtsp, &s->credentials, &s->sockets, &s->sockets.rtspSock, msg, static_cast<int>(len),
                            reqBuf, s->serverURL, &status, &refusal, &outcome, &conn_of(s));
    if (refusal.code != 0) on_refusal(s, refusal);
    // Stop then waits for the TEARDOWN that frees the session, as it does while recording.
    if (s->rtpReady != 1) s->sessionNamed.store(s->rtsp.sessionId[0] != '\0' ? 1 : 0);
    if (status == TOVANTA_RECORD_ANSWERED && s->rtpReady != 1) {
        s->rtpReady = 1;
        s->sendingSince = now_sec();
        log_limit_arm(false);
        live_begin(s);
        stats_sending(s);
        live_announce_recording(s);
        TV_LOGI("RTSP interaction is complete. Prepare to send RTP...\n");
    }
    // An error answer, and a request or answer that could not be built or sent: nothing more
    // will come of this connection.
    if (rc < 0) return false;
    // A dropped answer is no progress: a server repeating stale answers still stalls.
    if (s->rtpReady != 1 && outcome != Outcome::kNothing) s->lastActivityTime = now_sec();
    return true;
}

// One read from the RTSP connection; true when the cycle must end. What arrives is kept in
// recvBuf until it makes whole messages.
bool receive_step(Session *s, int fd) {
    if (s->recvBuf.data == nullptr &&
        (buf_alloc(&s->recvBuf, kRecvBufSize) != TOVANTA_OK || s->recvBuf.data == nullptr)) {
        trace_line("malloc memory fail.\n");
        // The socket stays readable: without a pause the loop would retry at once, on and on.
        sleep_real_unless_stopped(s, kAllocRetryMs);
        return false;
    }
    if (net::load_slot(&s->sockets.rtspSock) != fd) {
        TV_LOGW("FD_ISSET fail... break;\n");
        return true;
    }
    MEMORY_BUF_T &b = s->recvBuf;
    int n = Connection(s).receive(b.data + b.pos, b.size - b.pos);
    // TLS: what arrived was no data of the connection's (a session ticket), or only part of a record.
    if (n < 0 && errno == EAGAIN) return false;
    if (n <= 0) {
        TV_LOGD("ZarnStreamPusher rcvpos: %d\n", b.pos);
        TV_LOGW("ZarnStreamPusher: %d  exit %d..\n", fd, n);
        close_slot(s, &s->sockets.rtspSock);
        if (!stop_requested(s)) __CALLBACK_EVENT(s, PUSH_EVENT_PEER_CLOSED, nullptr);
        return true;
    }
    size_t have = static_cast<size_t>(b.pos) + static_cast<size_t>(n);
    ReplyFramer framer{s->recvSkip, s->recvScanned};
    FrameResult r = frame_receive_buffer(framer, b, have, &on_message, s, &on_binary);
    s->recvSkip = framer.skip;
    s->recvScanned = framer.scanned;
    if (r == FrameResult::kTooLong) {
        TV_LOGW("ERROR:  Response from Server:\n%.*s\n", b.size, b.data);
        return true;
    }
    return r == FrameResult::kStopped;
}

// Negative descriptors are left out of a poll.
int pollable(const int32_t *slot) {
    int fd = net::load_slot(slot);
    return fd > 0 ? fd : -1;
}

// The now_sec() at which the loop must come round though nothing arrives: the handshake's
// stall rule before sending; reports, keep-alive and the source-lost line while sending; and
// always the stamp the watchdog reads, well within its 30 s rule.
uint32_t next_due(const Session *s, uint32_t now) {
    uint32_t due = now + kStampSec;
    if (s->rtpReady != 1) {
        const uint32_t stall = s->lastActivityTime + kStallLimitSec + 1;
        return static_cast<int32_t>(stall - due) < 0 ? stall : due;
    }
    return pump_next_due(s, now, live_next_due(s, due));
}

// A frame woke the loop: with TOVANTA_OPT_SEND_DELAY_MS it waits that long for more, so they
// leave together. Frames pushed meanwhile do not write the eventfd (the loop is not waiting
// for them); the RTSP socket ends the wait when the server speaks, and stop shuts it down.
void gather_frames(Session *s, int fd) {
    const int64_t delay = option(s, TOVANTA_OPT_SEND_DELAY_MS);
    if (delay <= 0 || clock_is_fake()) return;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(delay));
}

// Runs until the cycle ends; true when it ended because stop was requested (the connection
// still up), false for every other end.
bool push_loop(Session *s) {
    bool gotFrame = false;
    for (;;) {
        if (stop_requested(s)) return true;
        const uint32_t turn = now_sec();
        s->loopTime.store(turn);
        int fd = net::load_slot(&s->sockets.rtspSock);
        if (fd <= 0) return false;

        // The RTCP sockets (UDP transport) are watched so what servers send there is dropped.
        pollfd p[4] = {{fd, POLLIN, 0},
                       {s->wakeFd.load(std::memory_order_acquire), POLLIN, 0},
                       {pollable(&s->videoRtcpSock), POLLIN, 0},
                       {pollable(&s->audioRtcpSock), POLLIN, 0}};
        // Bytes that TLS has already taken off the socket are invisible to poll.
        const bool buffered = Connection(s).buffered();
        int timeout = gotFrame || buffered ? 0 : wait_until_sec(turn, next_due(s, turn));
        if (s->rtpReady == 1 && timeout != 0) {
            const int ticks = stats_wait_ms(s);
            if (ticks >= 0 && (timeout < 0 || ticks < timeout)) timeout = ticks;
        }
        if (timeout != 0 && !loop_may_wait(s)) timeout = 0;  // a frame came since the last look
        if (timeout != 0) loop_turn(s, turn);
        int rc = poll(p, 4, timeout);
        loop_awake(s);  // frames that came meanwhile are taken below
        if (rc < 0 && errno != EINTR) {
            TV_LOGW("ZarnStreamPusher: select error..\n");
            __CALLBACK_EVENT(s, PUSH_EVENT_SELECT_ERROR, nullptr);
            return false;
        }
        if (rc > 0 && (p[1].revents & POLLIN)) {
            drain_wake(s);
            if (s->rtpReady == 1 && !buffered) gather_frames(s, fd);
        }
        // Stop shuts the sockets down; that is no event of the peer's.
        if (stop_requested(s)) return true;
        if (rc > 0) {
            if (p[2].revents != 0) live_drain_rtcp(s, p[2].fd);
            if (p[3].revents != 0) live_drain_rtcp(s, p[3].fd);
        }

        if (rc > 0 && (p[0].revents & POLLNVAL)) {
            TV_LOGW("FD_ISSET fail... break;\n");
            return false;
        }
        const bool readable = (rc > 0 && p[0].revents != 0) || buffered;
        if (readable && receive_step(s, fd)) return false;
        // A time-out or a wake-up: while sending, the queue is emptied before the loop waits
        // again; before sending, the stall rule. While sending the pump
        // runs after a read as well, so a server that keeps talking cannot hold the media back.
        gotFrame = false;
        if (s->rtpReady == 1) {
            int sent = 0;
            for (; sent < kFramesPerTurn; ++sent) {
                PumpResult r = pump_step(s);
                if (r == PumpResult::kEndCycle) return false;
                if (r != PumpResult::kSent) break;
                if (stop_requested(s)) return true;
                // A send the server holds up delays the rest of the turn: congestion is told meanwhile.
                stats_tick(s);
            }
            gotFrame = sent == kFramesPerTurn;  // more may wait: no wait before the next look
            if (pump_flush(s) != TOVANTA_OK) return false;
            if (!live_tick(s)) return false;
            stats_tick(s);
        } else if (!readable && stalled(s)) {
            return false;
        }
    }
}

// ANNOUNCE from a copy of the context taken under paramLock: the description sees complete
// parameter sets, and a caller capturing new ones never waits for this send. What the request
// leaves behind (the description and the dialogue's place) is taken back; the parameter sets,
// which ingest may have renewed meanwhile, are not.
int send_announce(Session *s) {
    RTSP_CTX_T copy;
    pthread_mutex_lock(&s->paramLock);
    memcpy(&copy, &s->rtsp, sizeof copy);
    pthread_mutex_unlock(&s->paramLock);
    int rc = send_command(&copy, &s->credentials, &s->sockets, &s->sockets.rtspSock, RTSP_CMD_ANNOUNCE,
                          s->frameBuf.data, s->frameBuf.size, sdp_address(s), s->serverURL, &conn_of(s));
    RTSP_CTX_T &ctx = s->rtsp;
    // An encoder that gave its AudioSpecificConfig hands out raw access units: sent as they are.
    if (copy.audioConfigLen > 0) ctx.aacRawAu = 1;
    memcpy(ctx.sdp, copy.sdp, sizeof ctx.sdp);
    ctx.sdpLen = copy.sdpLen;
    ctx.cseq = copy.cseq;
    ctx.lastCommand = copy.lastCommand;
    ctx.dialogueStep = copy.dialogueStep;
    memcpy(ctx.sessionId, copy.sessionId, sizeof ctx.sessionId);
    memcpy(ctx.wholeSessionId, copy.wholeSessionId, sizeof ctx.wholeSessionId);
    ctx.sessionTimeout = copy.sessionTimeout;
    ctx.serverMethods = copy.serverMethods;
    return rc;
}

// One connection cycle. False when it ended before ANNOUNCE (its own pause taken); otherwise
// *end says whether it had reached sending.
bool run_cycle(Session *s, CycleEnd *end) {
    log_limit_arm(true);
    const uint32_t transport = s->rtsp.transport;
    TV_LOGD("init rtspSock: %d\n", net::load_slot(&s->sockets.rtspSock));
    __CALLBACK_EVENT(s, PUSH_EVENT_CONNECTING, nullptr);
    stats_attempt(s);

    // A failed connect leaves its reason in s->connectError.
    if (Connection(s).open() < 0 || !secure_connection(s)) {
        TV_LOGW("Connect fail\n");
        TV_LOGW("connection to [%s:%d] failed: %s\n", s->serverAddr, s->port, s->connectError.text);
        stats_connect_reason(s, s->connectError.sysError);
        if (!stop_requested(s)) __CALLBACK_EVENT(s, PUSH_EVENT_CONNECT_FAILED, &s->connectError);
        count_failure(s);
        if (!gave_up(s)) pause_between_cycles(s);
        return false;
    }
    stats_connected(s);
    __CALLBACK_EVENT(s, PUSH_EVENT_CONNECTED, nullptr);
    TV_LOGI("Connect success\n");

    // Allocated once and never cleared: only a frame that wraps in the ring, or a large one, is
    // copied there, so most of its pages are never touched and take no memory.
    if (s->frameBuf.data == nullptr) {
        s->frameBuf.data = static_cast<char *>(mem_alloc(kFrameBufSize));
        s->frameBuf.size = s->frameBuf.data != nullptr ? kFrameBufSize : 0;
        s->frameBuf.pos = 0;
    }
    if (s->frameBuf.data == nullptr) {
        TV_LOGE("__PushProcThread malloc memory fail.\n");
        sleep_real_unless_stopped(s, kAllocPauseMs);
        return false;
    }

    if (s->rtsp.videoCodec == VIDEO_CODEC_H265) {
        // Ingest takes the sets from a key frame and then wakes this wait.
        while (!sps_present(s) && !stop_requested(s)) wait_for_frame(s, kParamWaitMs);
    }
    wait_for_announce_sets(s);

    s->rtpReady = 0;
    // Bytes of the last connection mean nothing on this one.
    pump_drop_pending(s);
    s->recvBuf.pos = 0;
    s->recvSkip = 0;
    s->recvScanned = 0;
    // An ANNOUNCE that could not be built (parameter sets too long for the description) sent
    // nothing, so no answer can come: the cycle ends and the next one tries again.
    const bool announced = send_announce(s) != TOVANTA_ERR_NOT_BUILT;
    // Every handshake, the first one too, is timed from this ANNOUNCE.
    s->lastActivityTime = now_sec();
    s->rtsp.videoSeq = 0;
    s->rtsp.audioSeq = 0;
    s->videoKeySent = 0;
    live_reset(s);
    s->lastFrameTime = now_sec();

    // Goodbye only to a server that records us and is still connected.
    const bool stopped = announced && push_loop(s);
    if (stopped && ((s->rtpReady == 1 && s->recording.load() == 1) || s->sessionNamed.load() == 1)) {
        // Stop waits for this goodbye only once it has begun; it lasts until the socket is
        // closed, so the close_notify of a TLS stream is part of it. A handshake the server has
        // named a session for says goodbye too: else the session holds the path until it times
        // out.
        s->goodbye.store(1);
        live_teardown(s);
    } else if (!stopped && (s->rtpReady != 1 || s->rtsp.transport != transport) && s->rtsp.sessionId[0] != '\0') {
        // A handshake that failed after the server named the session, or a recording that moves
        // to TCP: that session holds the path until it times out, and the next ANNOUNCE would be
        // refused meanwhile. Only requests went on this connection, so the send does not block.
        live_teardown(s);
    }

    *end = s->rtpReady == 1 ? CycleEnd::kWhileSending : CycleEnd::kBeforeSending;
    TV_LOGI("close socket..\n");
    close_slot(s, &s->sockets.rtspSock);
    s->goodbye.store(0);
    s->sessionNamed.store(0);
    live_end(s);
    return true;
}

void end_cut_cycle(Session *s) {
    s->goodbye.store(0);
    s->sessionNamed.store(0);
    live_end(s);
    s->rtpReady = 0;
    close_slot(s, &s->sockets.rtspSock);
}

void run_cycles(Session *s) {
    s->failedAttempts = 0;
    s->redirects = 0;
    s->udpReportSeen = 0;
    while (!stop_requested(s) && !gave_up(s)) {
        CycleEnd end = CycleEnd::kWhileSending;
        bool thrown = true;
        const uint32_t transport = s->rtsp.transport;
        const uint32_t redirects = s->redirects;
        const bool ran = guard("__PushProcThread", false, [&] {
            const bool r = run_cycle(s, &end);
            thrown = false;
            return r;
        });
        if (thrown) {
            // The cycle was cut short: its connection is closed and the next one waits the pause.
            end_cut_cycle(s);
            end = CycleEnd::kBeforeSending;
        }
        if ((!thrown && !ran) || stop_requested(s)) continue;
        if (end == CycleEnd::kWhileSending) {
            s->failedAttempts = 0;
            s->redirects = 0;
            if (now_sec() - s->sendingSince >= kFastReconnectSec || s->rtsp.transport != transport) continue;
        } else {
            count_failure(s);
            if (gave_up(s)) break;
            // The server refused the transport, not the publisher: the other one is tried at once.
            if (s->rtsp.transport != transport || s->redirects != redirects) continue;
        }
        // A server that takes the connection and then refuses the publisher, or drops it
        // soon after RECORD, is not reconnected in a tight loop.
        pause_between_cycles(s);
        if (s->lastActivityTime != 0) s->lastActivityTime = now_sec();
    }
}

}  // namespace
}  // namespace tv

extern "C" void *__PushProcThread(void *arg) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        printf("block sigpipe error/n");
        fflush(stdout);
    }
    if (arg == nullptr) return reinterpret_cast<void *>(static_cast<intptr_t>(TOVANTA_ERR_INVALID));
    auto *s = tv::Session::of(arg);

    s->pushThreadFlag.store(THREAD_RUNNING);
    s->rtsp.videoInterleaved[0] = 0;
    s->rtsp.videoInterleaved[1] = 1;
    s->rtsp.audioInterleaved[0] = 2;
    s->rtsp.audioInterleaved[1] = 3;
    s->sourceLostLogged = 0;
    tv::LogLimit logLimit;
    tv::log_limit_attach(&logLimit);
    // A name lookup of this thread is abandoned when stop is requested.
    const tv::net::Interrupt lookupStop{&s->stopRequest, &s->wakeFd};
    tv::net::interrupt_attach(&lookupStop);

    tv::guard_void("__PushProcThread", [&] { tv::run_cycles(s); });

    tv::net::interrupt_attach(nullptr);
    tv::log_limit_arm(false);
    tv::stats_state(s, TOVANTA_STATE_IDLE);
    TV_LOGI("Push Thread exit...\n");
    __CALLBACK_EVENT(s, PUSH_EVENT_STOPPED, nullptr);
    tv::log_limit_attach(nullptr);
    s->pushThreadFlag.store(THREAD_IDLE);
    return nullptr;
}
