#include <algorithm>
#include <chrono>
#include <climits>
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
#include "link/goodbye.h"
#include "link/redirect.h"
#include "rtsp/url.h"
#include "rtsp/dialogue.h"
#include "rtsp/framing.h"
#include "rtsp/keepalive.h"
#include "rtsp/message.h"
#include "net/connect_error.h"
#include "trace/trace.h"
#include "net/tls.h"
#include "session/connection.h"
#include "session/driver.h"
#include "session/host.h"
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
constexpr int kTlsTimeoutMs = 4000;   // as the socket time-outs

// The cycle's rules as the session's options set them.
link::Settings link_settings(const Session *s) {
    link::Settings t;
    const int64_t max = option(s, TOVANTA_OPT_MAX_ATTEMPTS);
    t.maxAttempts = max > 0 ? static_cast<uint32_t>(max) : 0;
    t.backoff = option(s, TOVANTA_OPT_BACKOFF) != 0;
    t.backoffCapMs = static_cast<uint32_t>(option(s, TOVANTA_OPT_BACKOFF_MAX_MS));
    t.seed = s->stats != nullptr ? s->stats->random : 1;
    return t;
}

// The events of the cycle, each with what the application reads beside it.
void raise_cycle_event(Session *s, int code) {
    switch (code) {
        case PUSH_EVENT_CONNECTING:
            log_limit_arm(true);
            TV_LOGD("init rtspSock: %d\n", net::load_slot(&s->sockets.rtspSock));
            raise_event(s, PUSH_EVENT_CONNECTING, nullptr);
            stats_attempt(s);
            return;
        case PUSH_EVENT_CONNECT_FAILED: raise_event(s, code, &s->connectError); return;
        case PUSH_EVENT_CONNECTED:
            stats_connected(s);
            raise_event(s, PUSH_EVENT_CONNECTED, nullptr);
            TV_LOGI("Connect success\n");
            return;
        case PUSH_EVENT_RECORDING: live_announce_recording(s); return;
        default: raise_event(s, code, nullptr); return;
    }
}

// What the framing hands on: the session, the cycle it reports to, and the turn's time.
struct Reader {
    Session *s;
    link::Link *link;
    uint64_t nowMs;
};

bool sps_present(Session *s) {
    pthread_mutex_lock(&s->paramLock);
    bool present = s->rtsp.spsLen > 0;
    pthread_mutex_unlock(&s->paramLock);
    return present;
}

// The address the description names: the server as given, or for an IPv6 connection the
// address it reached, so the description says IN IP6.
const char *sdp_address(const Session *s) {
    return s->serverFamily == AF_INET6 && s->serverIp[0] != '\0' ? s->serverIp : s->serverAddr;
}

// rtsps: what the handshake checks, the option texts in caFile and caDir.
net::TlsSettings tls_settings(Session *s, char *caFile, char *caDir, size_t size) {
    option_text(s, TOVANTA_OPT_TLS_CA_FILE, caFile, size);
    option_text(s, TOVANTA_OPT_TLS_CA_DIR, caDir, size);
    return net::TlsSettings{s->serverAddr, option(s, TOVANTA_OPT_TLS_VERIFY) != 0, caFile, caDir, kTlsTimeoutMs};
}

// A handshake that failed: its reason logged and kept (the connection's slots are closed).
bool tls_failed(Session *s, const char *why) {
    TV_LOGW("TLS connection to [%s:%d] failed: %s\n", s->serverAddr, s->port, why);
    s->connectError = net::connect_error(TOVANTA_CONNECT_TLS, 0, why);
    return false;
}

// rtsps: the TLS handshake on the connected socket. False (all slots closed, the reason
// logged and kept) when it fails.
bool secure_connection(Session *s) {
    if (s->secure == 0) return true;
    char caFile[sizeof s->optionText[0]];
    char caDir[sizeof s->optionText[0]];
    const net::TlsSettings t = tls_settings(s, caFile, caDir, sizeof caFile);
    char why[sizeof s->connectError.text];
    if (Connection(s).secure(t, why, sizeof why)) return true;
    return tls_failed(s, why);
}

// A redirect the session may follow: the next connection goes there, the credentials only
// to the host they were given for. False (logged) when it is not followed.
bool follow_redirect(Session *s, link::Link &k, const Refusal &r) {
    if (!k.redirect_allowed()) {
        TV_LOGW("RTSP redirect not followed: %u redirects in a row\n", k.redirects());
        return false;
    }
    const link::RedirectFrom from{s->secure != 0, s->serverAddr, net::tls_available(), sizeof s->serverURL,
                                  sizeof s->serverAddr};
    link::Redirect to;
    if (!link::redirect_target(r.location.c_str(), from, &to)) return false;
    RtspUrl &u = to.url;
    if (!to.sameHost) rtsp_set_credentials(&s->credentials, nullptr, nullptr);
    if (u.hasUser) rtsp_set_credentials(&s->credentials, u.user, u.password);
    secure_wipe(u.password, sizeof u.password);
    k.redirected();
    TV_LOGW("RTSP %d: the next connection goes to %s\n", r.code, to.text);
    memset(s->serverAddr, 0, sizeof s->serverAddr);
    memcpy(s->serverAddr, u.host, strlen(u.host));
    s->port = u.port;
    memset(s->serverURL, 0, sizeof s->serverURL);
    memcpy(s->serverURL, to.text, strlen(to.text));
    s->secure = u.secure ? 1 : 0;
    return true;
}

// The server answered one of our requests with a status other than 2xx.
void on_refusal(Session *s, link::Link &k, const Refusal &r) {
    TV_LOGW("RTSP %s refused: %d %s\n", r.method, r.code, r.reason.c_str());
    stats_rtsp_status(s, r.code);
    const link::RefusalSteps steps = link::refusal_steps(r.code, r.method, !r.location.empty(),
                                                         option(s, TOVANTA_OPT_UDP_STRICT) != 0, stop_requested(s));
    if (steps.toTcp) fall_back_to_tcp(s, "refused (461)", nullptr);
    if (steps.redirect) follow_redirect(s, k, r);
    if (!steps.status) return;
    TOVANTA_RTSP_STATUS_T status;
    memset(&status, 0, sizeof status);
    memcpy(status.method, r.method, strnlen(r.method, sizeof status.method - 1));
    status.statusCode = r.code;
    status.cseq = r.cseq;
    memcpy(status.reason, r.reason.data(), std::min(r.reason.size(), sizeof status.reason - 1));
    raise_event(s, PUSH_EVENT_RTSP_STATUS, &status);
}

// An interleaved frame from the server: RTCP (receiver reports) goes to the statistics.
void on_binary(void *user, int channel, const uint8_t *data, size_t len) {
    on_interleaved(static_cast<Reader *>(user)->s, channel, data, len);
}

// Hands one whole message from the server to the dialogue and performs what the cycle makes
// of it; false ends the cycle.
bool on_message(void *user, const char *msg, size_t len) {
    auto *reader = static_cast<Reader *>(user);
    Session *s = reader->s;
    link::Link &k = *reader->link;
    int status = 0;
    Refusal refusal;
    Outcome outcome = Outcome::kNothing;
    // While sending, frameBuf holds media; an answer to the server is built apart.
    char answer[kAnswerBufSize];
    MEMORY_BUF_T answerBuf{static_cast<int32_t>(sizeof answer), 0, answer};
    MEMORY_BUF_T *reqBuf = s->rtpReady == 1 ? &answerBuf : &s->frameBuf;
    // The dialogue sends the next request before it returns: stop's thread must already know
    // then that the server named a session.
    k.heard(std::string_view(msg, len));
    s->sessionNamed.store(k.session_named() ? 1 : 0);
    int rc = handle_message(&s->rtsp, s->rtspExtra, &s->credentials, &s->sockets, &s->sockets.rtspSock, msg,
                            static_cast<int>(len), reqBuf, s->serverURL, &status, &refusal, &outcome, &conn_of(s));
    if (refusal.code != 0) on_refusal(s, k, refusal);
    link::Answer a;
    a.moved = outcome != Outcome::kNothing;
    a.recordAnswered = status == TOVANTA_RECORD_ANSWERED;
    a.failed = rc < 0;
    a.hasSessionId = s->rtsp.sessionId[0] != '\0';
    const link::Actions told = k.answered(reader->nowMs, a);
    s->sessionNamed.store(k.session_named() ? 1 : 0);
    for (const link::Action &act : told) {
        if (act.act == link::Act::kClose) return false;
        if (act.act != link::Act::kEvent) continue;
        if (act.code == PUSH_EVENT_RECORDING) {
            s->rtpReady = 1;
            k.reports().recording(now_sec());
            log_limit_arm(false);
            live_begin(s);
            stats_sending(s);
            raise_cycle_event(s, act.code);
            TV_LOGI("RTSP interaction is complete. Prepare to send RTP...\n");
        } else {
            raise_cycle_event(s, act.code);
        }
    }
    return true;
}

// One read from the RTSP connection; true when the cycle must end. What arrives is kept in
// recvBuf until it makes whole messages.
bool receive_step(Session *s, link::Link &k, int fd) {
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
        if (!stop_requested(s)) raise_event(s, PUSH_EVENT_PEER_CLOSED, nullptr);
        return true;
    }
    size_t have = static_cast<size_t>(b.pos) + static_cast<size_t>(n);
    Reader reader{s, &k, steady_ms()};
    FrameResult r = frame_receive_buffer(k.framer(), b, have, &on_message, &reader, &on_binary);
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
uint32_t next_due(const Session *s, uint32_t now, uint64_t cycleDueMs) {
    uint32_t due = now + kStampSec;
    if (cycleDueMs != link::kNever) {
        const uint64_t at = steady_ms();
        // In whole seconds, rounded up: the cycle's rule is never met early.
        const uint64_t left = cycleDueMs > at ? (cycleDueMs - at + 999) / 1000 : 0;
        if (left < kStampSec) due = now + static_cast<uint32_t>(left);
    }
    if (s->rtpReady != 1) return due;
    return pump_next_due(s, now, live_next_due(s, due));
}

int64_t real_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ANNOUNCE from a copy of the context taken under paramLock: the description sees complete
// parameter sets, and a caller capturing new ones never waits for this send. What the request
// leaves behind (the description and the dialogue's place) is taken back; the parameter sets,
// which ingest may have renewed meanwhile, are not.
int send_announce(Session *s) {
    RTSP_CTX_T copy;
    RtspExtra extra;
    pthread_mutex_lock(&s->paramLock);
    memcpy(&copy, &s->rtsp, sizeof copy);
    memcpy(&extra, &s->rtspExtra, sizeof extra);
    pthread_mutex_unlock(&s->paramLock);
    int rc = send_command(&copy, extra, &s->credentials, &s->sockets, &s->sockets.rtspSock, RTSP_CMD_ANNOUNCE,
                          s->frameBuf.data, s->frameBuf.size, sdp_address(s), s->serverURL, &conn_of(s));
    RTSP_CTX_T &ctx = s->rtsp;
    RtspExtra &x = s->rtspExtra;
    // An encoder that gave its AudioSpecificConfig hands out raw access units: sent as they are.
    if (extra.audioConfigLen > 0) x.aacRawAu = 1;
    memcpy(ctx.sdp, copy.sdp, sizeof ctx.sdp);
    ctx.sdpLen = copy.sdpLen;
    ctx.cseq = copy.cseq;
    ctx.lastCommand = copy.lastCommand;
    x.dialogueStep = extra.dialogueStep;
    memcpy(ctx.sessionId, copy.sessionId, sizeof ctx.sessionId);
    memcpy(x.wholeSessionId, extra.wholeSessionId, sizeof x.wholeSessionId);
    x.sessionTimeout = extra.sessionTimeout;
    x.serverMethods = extra.serverMethods;
    return rc;
}

void end_cut_cycle(Session *s) {
    s->goodbye.store(0);
    s->sessionNamed.store(0);
    live_end(s);
    s->rtpReady = 0;
    close_slot(s, &s->sockets.rtspSock);
}

}  // namespace

SessionDriver::SessionDriver(Session *s) : s_(s), link_(link_settings(s)) { s->link = &link_; }

SessionDriver::~SessionDriver() { s_->link = nullptr; }

// Performs what the cycle decided, in its order.
void SessionDriver::perform(const link::Actions &actions) {
    for (const link::Action &a : actions) {
        switch (a.act) {
            case link::Act::kEvent: raise_cycle_event(s_, a.code); break;
            case link::Act::kConnect: step_ = Step::kConnect; break;
            case link::Act::kClose: closeAsked_ = true; break;
            case link::Act::kKeepAlive:
                if (!live_keepalive(s_)) closeAsked_ = true;
                break;
            case link::Act::kPause:
                // Its length comes from the cycle (fixed, or the back-off), on the loop's clock;
                // stop ends it.
                stats_state(s_, TOVANTA_STATE_PAUSED);
                pauseDue_ = a.at;
                step_ = Step::kPause;
                break;
            case link::Act::kGiveUp:
            case link::Act::kDone: step_ = Step::kDone; break;
            // The report clock's: live_tick performs them.
            case link::Act::kReport:
            case link::Act::kToTcp: break;
        }
    }
}

// Stop as the cycle's input, once, before it decides anything more.
void SessionDriver::note_stop() {
    if (stop_requested(s_) && !link_.stopping()) perform(link_.stop(steady_ms()));
}

int SessionDriver::fds(pollfd *out) {
    switch (step_) {
        case Step::kLoop:
            for (int i = 0; i < kMaxFds; ++i) out[i] = loopFds_[i];
            return kMaxFds;
        case Step::kGather:
        case Step::kTeardown: out[0] = {net::load_slot(&s_->sockets.rtspSock), POLLIN, 0}; return 1;
        case Step::kParamWait:
        case Step::kPause: out[0] = {s_->wakeFd.load(std::memory_order_acquire), POLLIN, 0}; return 1;
        case Step::kDial:
        case Step::kSecure: {
            net::Conn &c = conn_of(s_);
            const int fd = step_ == Step::kDial ? c.connect_wait_fd() : c.rtsp_fd();
            out[0] = {fd, static_cast<short>(want_ == net::Want::kRead ? POLLIN : POLLOUT), 0};
            return 1;
        }
        default: return 0;
    }
}

uint64_t SessionDriver::deadline(uint64_t nowMs) {
    Session *s = s_;
    timeout_ = 0;
    switch (step_) {
        case Step::kLoop: {
            // Bytes that TLS has already taken off the socket are invisible to poll.
            buffered_ = Connection(s_).buffered();
            link_.keepalive_every(static_cast<uint64_t>(rtsp_keepalive_interval(s->rtspExtra)) * 1000u);
            int timeout =
                gotFrame_ || buffered_ ? 0 : wait_until_sec(turnSec_, next_due(s, turnSec_, link_.next_deadline()));
            if (s->rtpReady == 1 && timeout != 0) {
                const int ticks = stats_wait_ms(s, pushesSend_);
                if (ticks >= 0 && (timeout < 0 || ticks < timeout)) timeout = ticks;
            }
            if (timeout != 0 && !loop_may_wait(s)) timeout = 0;  // a frame came since the last look
            if (timeout != 0) loop_turn(s, turnSec_);
            timeout_ = timeout;
            break;
        }
        case Step::kGather:
        case Step::kTeardown: {
            const int64_t left = static_cast<int64_t>(realDue_) - real_ms();
            timeout_ = left > 0 ? static_cast<int>(left) : 0;
            break;
        }
        case Step::kParamWait:
            if (stop_requested(s)) break;
            paramWaited_ = loop_may_wait(s);
            if (paramWaited_) {
                loop_turn(s, now_sec());
                timeout_ = clock_is_fake() ? -1 : kParamWaitMs;
            }
            break;
        case Step::kDial:
        case Step::kSecure: {
            // A lookup has no time-out of its own (its descriptor or stop ends the wait); a
            // connect and a handshake theirs, in real time as the socket time-outs.
            if (stop_requested(s)) break;
            const uint64_t due = conn_of(s).step_due_ms();
            const int64_t left = static_cast<int64_t>(due) - real_ms();
            timeout_ = due == 0 ? -1 : left > 0 ? static_cast<int>(left) : 0;
            break;
        }
        case Step::kPause: {
            const uint64_t now = steady_ms();
            if (stop_requested(s) || now >= pauseDue_) break;
            loop_turn(s, now_sec());
            timeout_ = clock_is_fake() ? -1 : static_cast<int>(pauseDue_ - now);
            break;
        }
        default: break;
    }
    return timeout_ < 0 ? kNoDeadline : nowMs + static_cast<uint64_t>(timeout_);
}

void SessionDriver::on_ready(const pollfd *ready, int n) {
    int rc = 0;
    for (int i = 0; i < n; ++i)
        if (ready[i].revents != 0) ++rc;
    turn(rc, ready);
}

void SessionDriver::on_deadline() { turn(0, nullptr); }

void SessionDriver::on_wait_error(int err) {
    if (step_ == Step::kLoop && err != EINTR) {
        loop_awake(s_);
        TV_LOGW("ZarnStreamPusher: select error..\n");
        raise_event(s_, PUSH_EVENT_SELECT_ERROR, nullptr);
        guard_void("__PushProcThread", [&] { end_loop(false); });
        return;
    }
    turn(0, nullptr);
}

void SessionDriver::turn(int rc, const pollfd *p) {
    bool thrown = true;
    guard_void("__PushProcThread", [&] {
        dispatch(rc, p);
        thrown = false;
    });
    if (!thrown) return;
    // The cycle was cut short: its connection is closed and the next one waits the pause.
    end_cut_cycle(s_);
    guard_void("__PushProcThread", [&] { after_cycle(true); });
}

void SessionDriver::dispatch(int rc, const pollfd *p) {
    Session *s = s_;
    switch (step_) {
        case Step::kStart:
            if (stop_requested(s)) {
                note_stop();
            } else {
                perform(link_.start(steady_ms()));
            }
            return;
        case Step::kConnect: connect(); return;
        case Step::kDial: dial(); return;
        case Step::kSecure: secure_step(); return;
        case Step::kParamWait:
            if (paramWaited_ && rc > 0 && (p[0].revents & POLLIN)) drain_wake(s);
            loop_awake(s);
            // Ingest takes the sets from a key frame and then wakes this wait.
            if (sps_present(s) || stop_requested(s)) begin_sending();
            return;
        case Step::kLoop: after_wait(rc, p); return;
        case Step::kGather:
            step_ = Step::kLoop;
            after_gather(gatherRc_, gatherFds_);
            return;
        case Step::kTeardown:
            if (rc > 0 ? live_teardown_read(s, link_.framer(), teardown_) : false) {
                finish_cycle();
            } else if (rc <= 0 && teardown_.expired(static_cast<uint64_t>(real_ms()))) {
                live_teardown_unanswered();
                finish_cycle();
            }
            return;
        case Step::kPause:
            if (rc > 0 && (p[0].revents & POLLIN)) drain_wake(s);
            note_stop();
            if (step_ == Step::kPause) perform(link_.tick(steady_ms()));
            return;
        case Step::kDone: return;
    }
}

void SessionDriver::connect() {
    Session *s = s_;
    transport_ = s->rtsp.transport;
    link_.configure(link_settings(s));

    // A shared loop connects in steps, so its other sessions go on meanwhile.
    if (conn_of(s).stepping()) {
        dialed_ = net::Connected{};
        step_ = Step::kDial;
        want_ = Connection(s).start_open(&dialed_);
        after_dial();
        return;
    }
    // A failed connect leaves its reason in s->connectError.
    if (Connection(s).open() < 0 || !secure_connection(s)) return connect_failed();
    on_connected();
}

// A wait of the connect ended: readiness, its time-out, or stop.
void SessionDriver::dial() {
    Connection c(s_);
    if (!stop_requested(s_)) {
        want_ = c.open_step(&dialed_);
    } else {
        // A socket stop has shut down tells its end as a blocking connect does; a lookup is
        // dropped where it is.
        if (want_ == net::Want::kWrite) want_ = c.open_step(&dialed_);
        if (want_ == net::Want::kRead || want_ == net::Want::kWrite) {
            c.abandon_open(&dialed_);
            want_ = net::Want::kFailed;
        }
    }
    after_dial();
}

void SessionDriver::after_dial() {
    if (want_ == net::Want::kRead || want_ == net::Want::kWrite) return;
    if (want_ == net::Want::kFailed) return connect_failed();
    if (s_->secure == 0) return on_connected();
    char caFile[sizeof s_->optionText[0]];
    char caDir[sizeof s_->optionText[0]];
    const net::TlsSettings t = tls_settings(s_, caFile, caDir, sizeof caFile);
    why_[0] = '\0';
    step_ = Step::kSecure;
    want_ = Connection(s_).start_secure(t, why_, sizeof why_);
    after_secure();
}

void SessionDriver::secure_step() {
    Connection c(s_);
    want_ = c.secure_step(why_, sizeof why_);
    if (stop_requested(s_) && (want_ == net::Want::kRead || want_ == net::Want::kWrite)) {
        snprintf(why_, sizeof why_, "TLS handshake interrupted");
        c.close_all();
        want_ = net::Want::kFailed;
    }
    after_secure();
}

void SessionDriver::after_secure() {
    if (want_ == net::Want::kRead || want_ == net::Want::kWrite) return;
    if (want_ == net::Want::kFailed) {
        tls_failed(s_, why_);
        return connect_failed();
    }
    on_connected();
}

void SessionDriver::connect_failed() {
    Session *s = s_;
    TV_LOGW("Connect fail\n");
    TV_LOGW("connection to [%s:%d] failed: %s\n", s->serverAddr, s->port, s->connectError.text);
    stats_connect_reason(s, s->connectError.sysError);
    note_stop();
    perform(link_.connect_failed(steady_ms()));
}

void SessionDriver::on_connected() {
    Session *s = s_;
    perform(link_.connected(steady_ms()));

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
        note_stop();
        perform(link_.retry(steady_ms()));
        return;
    }
    if (s->rtsp.videoCodec == VIDEO_CODEC_H265 && !sps_present(s) && !stop_requested(s)) {
        step_ = Step::kParamWait;
        return;
    }
    begin_sending();
}

void SessionDriver::begin_sending() {
    Session *s = s_;
    wait_for_announce_sets(s);

    s->rtpReady = 0;
    s->directEnded = false;
    // Bytes of the last connection mean nothing on this one.
    pump_drop_pending(s);
    s->recvBuf.pos = 0;
    // An ANNOUNCE that could not be built (parameter sets too long for the description) sent
    // nothing, so no answer can come: the cycle ends and the next one tries again.
    const bool announced = send_announce(s) != TOVANTA_ERR_NOT_BUILT;
    // Every handshake, the first one too, is timed from this ANNOUNCE.
    link_.progressed(steady_ms());
    s->lastActivityTime = now_sec();
    s->rtsp.videoSeq = 0;
    s->rtsp.audioSeq = 0;
    live_reset(s);
    s->lastFrameTime = now_sec();
    gotFrame_ = false;
    if (!announced) {
        end_loop(false);
        return;
    }
    step_ = Step::kLoop;
    loop_top();
}

void SessionDriver::loop_top() {
    Session *s = s_;
    if (stop_requested(s)) {
        end_loop(true);
        return;
    }
    turnSec_ = now_sec();
    s->loopTime.store(turnSec_);
    const int fd = net::load_slot(&s->sockets.rtspSock);
    if (fd <= 0) {
        end_loop(false);
        return;
    }
    // The RTCP sockets (UDP transport) are watched so what servers send there is dropped.
    loopFds_[0] = {fd, POLLIN, 0};
    loopFds_[1] = {s->wakeFd.load(std::memory_order_acquire), POLLIN, 0};
    loopFds_[2] = {pollable(&s->videoRtcpSock), POLLIN, 0};
    loopFds_[3] = {pollable(&s->audioRtcpSock), POLLIN, 0};
}

void SessionDriver::after_wait(int rc, const pollfd *p) {
    Session *s = s_;
    loop_awake(s);  // frames that came meanwhile are taken below
    if (rc > 0 && (p[1].revents & POLLIN)) {
        drain_wake(s);
        // A frame woke the loop: with TOVANTA_OPT_SEND_DELAY_MS it waits that long for more, so
        // they leave together. Frames pushed meanwhile do not write the eventfd (the loop is
        // not waiting for them); the RTSP socket ends the wait when the server speaks, and stop
        // shuts it down.
        const int64_t delay = option(s, TOVANTA_OPT_SEND_DELAY_MS);
        if (s->rtpReady == 1 && !buffered_ && delay > 0 && !clock_is_fake()) {
            gatherRc_ = rc;
            for (int i = 0; i < kMaxFds; ++i) gatherFds_[i] = p[i];
            realDue_ = static_cast<uint64_t>(real_ms() + delay);
            step_ = Step::kGather;
            return;
        }
    }
    after_gather(rc, p);
}

bool SessionDriver::sending_idle() const {
    return step_ == Step::kLoop && s_->rtpReady == 1 && !gotFrame_ && !buffered_ && timeout_ != 0;
}

void SessionDriver::after_gather(int rc, const pollfd *p) {
    Session *s = s_;
    const int fd = loopFds_[0].fd;
    // Stop shuts the sockets down; that is no event of the peer's.
    if (stop_requested(s)) return end_loop(true);
    // A push that sent for the loop found the connection broken.
    if (s->directEnded) {
        s->directEnded = false;
        return end_loop(false);
    }
    if (rc > 0) {
        if (p[2].revents != 0) live_drain_rtcp(s, p[2].fd);
        if (p[3].revents != 0) live_drain_rtcp(s, p[3].fd);
    }
    if (rc > 0 && (p[0].revents & POLLNVAL)) {
        TV_LOGW("FD_ISSET fail... break;\n");
        return end_loop(false);
    }
    const bool readable = (rc > 0 && p[0].revents != 0) || buffered_;
    if (readable && receive_step(s, link_, fd)) return end_loop(false);
    // A time-out or a wake-up: while sending, the queue is emptied before the loop waits
    // again; before sending, the stall rule. While sending the pump runs after a read as well,
    // so a server that keeps talking cannot hold the media back.
    gotFrame_ = false;
    if (s->rtpReady == 1) {
        int sent = 0;
        for (; sent < kFramesPerTurn; ++sent) {
            PumpResult r = pump_step(s);
            if (r == PumpResult::kEndCycle) return end_loop(false);
            if (r != PumpResult::kSent) break;
            if (stop_requested(s)) return end_loop(true);
            // A send the server holds up delays the rest of the turn: congestion is told meanwhile.
            stats_tick(s);
        }
        gotFrame_ = sent == kFramesPerTurn;  // more may wait: no wait before the next look
        if (pump_flush(s) != TOVANTA_OK) return end_loop(false);
        if (!live_tick(s)) return end_loop(false);
        closeAsked_ = false;
        link_.keepalive_every(static_cast<uint64_t>(rtsp_keepalive_interval(s->rtspExtra)) * 1000u);
        perform(link_.tick(steady_ms()));
        if (closeAsked_) return end_loop(false);
        stats_tick(s);
    } else if (!readable) {
        closeAsked_ = false;
        perform(link_.tick(steady_ms()));
        if (closeAsked_) return end_loop(false);
    }
    loop_top();
}

// The loop is over; stopped: it ended on stop with the connection still up.
void SessionDriver::end_loop(bool stopped) {
    Session *s = s_;
    const link::GoodbyeIn in{stopped,
                             s->rtpReady == 1,
                             s->recording.load() == 1,
                             link_.session_named(),
                             s->rtsp.sessionId[0] != '\0',
                             s->rtsp.transport != transport_};
    switch (link::goodbye_rule(in)) {
        case link::Goodbye::kOnStop:
            // Stop waits for this goodbye only once it has begun; it lasts until the socket is
            // closed, so the close_notify of a TLS stream is part of it.
            s->goodbye.store(1);
            return teardown();
        case link::Goodbye::kFreePath: return teardown();
        case link::Goodbye::kNone: return finish_cycle();
    }
}

void SessionDriver::teardown() {
    int32_t cseq = 0;
    if (!live_teardown_send(s_, &cseq)) return finish_cycle();
    teardown_.sent(cseq, static_cast<uint64_t>(real_ms()));
    realDue_ = teardown_.due();
    step_ = Step::kTeardown;
}

void SessionDriver::finish_cycle() {
    Session *s = s_;
    TV_LOGI("close socket..\n");
    close_slot(s, &s->sockets.rtspSock);
    s->goodbye.store(0);
    s->sessionNamed.store(0);
    live_end(s);
    after_cycle(false);
}

// What follows a cycle: at once the next, a pause, or the end. cut: it ended by an exception.
void SessionDriver::after_cycle(bool cut) {
    note_stop();
    perform(link_.closed(steady_ms(), s_->rtsp.transport != transport_, cut));
}

namespace {

// The session's own thread runs its driver on a loop of its own until the cycles are over.
void run_own_loop(Session *s) {
    SessionHost host(s, false);
    loop::Loop own;
    if (!own.ok() || !host.join(&own)) {
        TV_LOGE("__PushProcThread: no I/O loop (%s)\n", strerror(errno));
        return;
    }
    set_host(s, &host);
    // The bound keeps the driver's real-time waits (send delay, TEARDOWN) under a test clock.
    while (!host.done()) {
        const int bound = host.wait_bound();
        if (own.turn(bound) == 0 && bound > 0 && clock_is_fake()) {
            host.expire_on_post();
            host.post();
        }
    }
    set_host(s, nullptr);
    host.leave();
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

    tv::host_begin(s);
    tv::guard_void("__PushProcThread", [&] { tv::run_own_loop(s); });
    tv::host_end(s);
    return nullptr;
}
