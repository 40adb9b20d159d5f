#include "link/link.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "platform/log.h"
#include "rtsp/framing.h"
#include "rtsp/keepalive.h"
#include "rtsp/message.h"
#include "rtsp/url.h"
#include "rtsp/rtsp_internal.h"
#include "link/backoff.h"
#include "tovanta/tovanta.h"

namespace tv {
namespace link {
namespace {

constexpr int kUnsupportedTransport = 461;

bool is_redirect(int code) { return code == 301 || code == 302 || code == 303 || code == 305 || code == 307; }

Action event(int code) {
    Action a{Act::kEvent};
    a.code = code;
    return a;
}

Action plain(Act act) { return Action{act}; }

bool due(uint64_t at, uint64_t now) { return at != kNever && now >= at; }

struct Sink {
    Link *link;
    uint64_t now;
    Actions *out;
};

}  // namespace

const char *phase_name(Phase p) {
    switch (p) {
        case Phase::kIdle: return "idle";
        case Phase::kConnecting: return "connecting";
        case Phase::kHandshake: return "handshake";
        case Phase::kRecording: return "recording";
        case Phase::kTeardown: return "teardown";
        case Phase::kPaused: return "paused";
        case Phase::kGaveUp: return "gave up";
        case Phase::kDone: return "done";
    }
    return "";
}

Link::Link(RTSP_CTX_T &ctx, RtspExtra &x, Credentials *cred, PUSH_SOCKETS_T &sockets, const Settings &settings)
    : ctx_(ctx), x_(x), cred_(cred), sockets_(sockets), settings_(settings), random_(settings.seed) {}

uint32_t Link::pause_ms() {
    if (!settings_.backoff) return kFixedPauseMs;
    random_ = random_ * 1664525u + 1013904223u;
    return backoff_ms(failedAttempts_, settings_.backoffCapMs, random_ >> 8);
}

void Link::begin_attempt(uint64_t now, Actions &out) {
    (void)now;
    phase_ = Phase::kConnecting;
    transportAtStart_ = ctx_.transport;
    tcpNext_ = false;
    redirectsAtStart_ = redirects_;
    out.push_back(event(PUSH_EVENT_CONNECTING));
    out.push_back(plain(Act::kConnect));
}

Actions Link::start(uint64_t now) {
    Actions out;
    failedAttempts_ = 0;
    redirects_ = 0;
    udpReportSeen_ = false;
    stopping_ = false;
    begin_attempt(now, out);
    return out;
}

void Link::send(std::string text, Actions &out) {
    Action a{Act::kSendRequest};
    a.text = std::move(text);
    out.push_back(std::move(a));
}

Actions Link::connected(uint64_t now) {
    Actions out;
    if (phase_ != Phase::kConnecting) return out;
    out.push_back(event(PUSH_EVENT_CONNECTED));
    phase_ = Phase::kHandshake;
    have_ = 0;
    skip_ = 0;
    scanned_ = 0;
    keySent_ = false;
    reportAt_[0] = reportAt_[1] = 0;
    cycleFailed_ = false;
    // Every handshake, the first one too, is timed from its ANNOUNCE.
    lastActivity_ = now;
    dialogue_begin(ctx_, x_, cred_);
    std::string text(kRecvCap, '\0');
    const int n = dialogue_request(ctx_, x_, cred_, sockets_, kStepAnnounce, url_.c_str(), &text[0], text.size());
    if (n <= 0) {
        TV_LOGW("RTSP_SEND_COMMAND fail.\n");
        end_cycle(now, out);
        return out;
    }
    text.resize(static_cast<size_t>(n));
    send(std::move(text), out);
    return out;
}

void Link::count_failure(Actions &out) {
    ++failedAttempts_;
    if (!gave_up()) return;
    TV_LOGE("giving up after %u failed connection attempts\n", failedAttempts_);
    if (!stopping_) out.push_back(event(PUSH_EVENT_GAVE_UP));
}

void Link::pause(uint64_t now, Actions &out) {
    phase_ = Phase::kPaused;
    pauseUntil_ = now + pause_ms();
    Action a{Act::kPause};
    a.at = pauseUntil_;
    out.push_back(a);
}

Actions Link::connect_failed(uint64_t now) {
    Actions out;
    if (phase_ != Phase::kConnecting) return out;
    if (!stopping_) {
        Action a = event(PUSH_EVENT_CONNECT_FAILED);
        out.push_back(a);
    }
    count_failure(out);
    if (stopping_) {
        phase_ = Phase::kDone;
        out.push_back(plain(Act::kDone));
    } else if (gave_up()) {
        phase_ = Phase::kGaveUp;
        out.push_back(plain(Act::kGiveUp));
    } else {
        pause(now, out);
    }
    return out;
}

// The connection is over: what comes next depends on how far it got.
void Link::end_cycle(uint64_t now, Actions &out) {
    const bool sent = phase_ == Phase::kRecording;
    // A handshake that failed after the server named the session, or a recording that moves to
    // TCP: that session holds the path until it times out, so it is freed first.
    if (!stopping_ && (!sent || transport_moved()) && session_named()) {
        std::string req(kRequestBufSize, '\0');
        const int n = rtsp_build_teardown(&ctx_, x_, cred_, &req[0], static_cast<int>(req.size()), url_.c_str());
        if (n > 0) {
            req.resize(static_cast<size_t>(n));
            send(std::move(req), out);
        }
    }
    out.push_back(plain(Act::kClose));
    if (stopping_) {
        phase_ = Phase::kDone;
        out.push_back(plain(Act::kDone));
        return;
    }
    if (sent) {
        failedAttempts_ = 0;
        redirects_ = 0;
        if (now - sendingSince_ >= kFastReconnectMs || transport_moved()) {
            begin_attempt(now, out);
            return;
        }
    } else {
        count_failure(out);
        if (gave_up()) {
            phase_ = Phase::kGaveUp;
            out.push_back(plain(Act::kGiveUp));
            return;
        }
        // The server refused the transport or sent us elsewhere, not the publisher: at once.
        if (transport_moved() || redirects_ != redirectsAtStart_) {
            begin_attempt(now, out);
            return;
        }
    }
    pause(now, out);
}

bool Link::follow_redirect(const Refusal &r, Actions &out) {
    if (redirects_ >= kMaxRedirects) {
        TV_LOGW("RTSP redirect not followed: %u redirects in a row\n", redirects_);
        return false;
    }
    RtspUrl u;
    if (const char *why = parse_rtsp_url(r.location.c_str(), &u)) {
        TV_LOGW("RTSP redirect not followed: Location %s\n", why);
        return false;
    }
    const bool secureNow = url_.compare(0, 6, "rtsps:") == 0;
    if (secureNow && !u.secure) {
        TV_LOGW("RTSP redirect not followed: from rtsps to rtsp\n");
        return false;
    }
    if (u.secure && !settings_.tlsAvailable) {
        TV_LOGW("RTSP redirect not followed: rtsps needs TLS, and this library was built without it\n");
        return false;
    }
    const bool literal6 = strchr(u.host, ':') != nullptr;
    char url[512];
    const int n = snprintf(url, sizeof url, "%s://%s%s%s:%d/%s", u.secure ? "rtsps" : "rtsp", literal6 ? "[" : "",
                           u.host, literal6 ? "]" : "", u.port, u.path);
    secure_wipe(u.password, sizeof u.password);
    if (n < 0 || static_cast<size_t>(n) >= sizeof url) {
        TV_LOGW("RTSP redirect not followed: URL too long\n");
        return false;
    }
    ++redirects_;
    TV_LOGW("RTSP %d: the next connection goes to %s\n", r.code, url);
    url_.assign(url, static_cast<size_t>(n));
    Action a{Act::kRedirect};
    a.text = url_;
    out.push_back(std::move(a));
    return true;
}

void Link::on_refusal(const Refusal &r, Actions &out) {
    TV_LOGW("RTSP %s refused: %d %s\n", r.method, r.code, r.reason.c_str());
    // A server that takes no UDP media: the next attempt goes interleaved.
    if (r.code == kUnsupportedTransport && strcmp(r.method, "SETUP") == 0 && !settings_.udpStrict &&
        ctx_.transport != TRANSPORT_TCP) {
        tcpNext_ = true;
        Action a{Act::kFallBackToTcp};
        a.text = "refused (461)";
        out.push_back(std::move(a));
    }
    if (is_redirect(r.code) && !r.location.empty() && !stopping_) follow_redirect(r, out);
    if (stopping_) return;
    Action a = event(PUSH_EVENT_RTSP_STATUS);
    a.status = r;
    out.push_back(std::move(a));
}

void Link::on_message(uint64_t now, const char *msg, size_t len, Actions &out) {
    if (phase_ == Phase::kTeardown) {
        const Message m = parse_message(std::string_view(msg, len));
        if (m.kind != Message::kResponse || (m.cseq >= 0 && m.cseq != teardownCseq_)) return;
        out.push_back(plain(Act::kClose));
        phase_ = Phase::kDone;
        out.push_back(plain(Act::kDone));
        return;
    }
    if (phase_ != Phase::kHandshake && phase_ != Phase::kRecording) return;
    StepResult r = dialogue_step(ctx_, x_, cred_, sockets_, std::string_view(msg, len), url_.c_str());
    if (r.refusal.code != 0) on_refusal(r.refusal, out);
    switch (r.outcome) {
        case Outcome::kFailed: cycleFailed_ = true; return;
        case Outcome::kNothing: return;
        case Outcome::kRecordAnswered:
            if (phase_ == Phase::kHandshake) {
                phase_ = Phase::kRecording;
                sendingSince_ = now;
                keepaliveAt_ = now;
                udpReportAt_ = now;
                TV_LOGI("RTSP interaction is complete. Prepare to send RTP...\n");
                out.push_back(event(PUSH_EVENT_RECORDING));
                out.push_back(plain(Act::kSendMedia));
            }
            return;
        case Outcome::kSend:
            if (r.text.empty()) {
                TV_LOGW("RTSP_SEND_COMMAND fail.\n");
                cycleFailed_ = true;
                return;
            }
            if (phase_ == Phase::kHandshake) lastActivity_ = now;
            send(std::move(r.text), out);
            return;
    }
}

Actions Link::received(uint64_t now, const char *bytes, size_t len) {
    Actions out;
    if (recv_.empty()) recv_.resize(kRecvCap);
    while (len > 0 && phase_ != Phase::kDone && !cycleFailed_) {
        const size_t n = std::min(len, recv_.size() - have_);
        memcpy(recv_.data() + have_, bytes, n);
        have_ += n;
        bytes += n;
        len -= n;
        Sink sink{this, now, &out};
        ReplyFramer f{skip_, scanned_};
        const FrameResult r = frame_replies(
            f, recv_.data(), recv_.size(), have_,
            [](void *user, const char *msg, size_t size) {
                auto *k = static_cast<Sink *>(user);
                k->link->on_message(k->now, msg, size, *k->out);
                return !k->link->cycleFailed_ && k->link->phase_ != Phase::kDone;
            },
            &sink,
            [](void *user, int channel, const uint8_t *data, size_t size) {
                Action a{Act::kInterleaved};
                a.code = channel;
                a.text.assign(reinterpret_cast<const char *>(data), size);
                static_cast<Sink *>(user)->out->push_back(std::move(a));
            });
        skip_ = f.skip;
        scanned_ = f.scanned;
        if (r == FrameResult::kTooLong || r == FrameResult::kFull) {
            TV_LOGW("ERROR:  Response from Server:\n%.*s\n", static_cast<int>(have_), recv_.data());
            cycleFailed_ = true;
        }
    }
    if (cycleFailed_ && phase_ != Phase::kDone) end_cycle(now, out);
    return out;
}

Actions Link::frames_available(uint64_t now) {
    (void)now;
    Actions out;
    if (phase_ == Phase::kRecording) out.push_back(plain(Act::kSendMedia));
    return out;
}

Actions Link::first_packet(uint64_t now, bool video) {
    Actions out;
    uint64_t &at = reportAt_[video ? 0 : 1];
    if (phase_ != Phase::kRecording || at != 0) return out;
    // A receiver that meets a report only after its first packets maps those by another rule.
    at = now != 0 ? now : 1;
    Action a{Act::kSendReport};
    a.video = video;
    out.push_back(a);
    return out;
}

void Link::udp_report(uint64_t now) {
    udpReportSeen_ = true;
    udpReportAt_ = now;
}

Actions Link::broken(uint64_t now) {
    Actions out;
    if (phase_ == Phase::kTeardown) {
        out.push_back(plain(Act::kClose));
        phase_ = Phase::kDone;
        out.push_back(plain(Act::kDone));
    } else if (phase_ == Phase::kHandshake || phase_ == Phase::kRecording) {
        end_cycle(now, out);
    }
    return out;
}

Actions Link::peer_closed(uint64_t now) {
    Actions out;
    if (phase_ != Phase::kHandshake && phase_ != Phase::kRecording && phase_ != Phase::kTeardown) return out;
    if (!stopping_) out.push_back(event(PUSH_EVENT_PEER_CLOSED));
    Actions rest = broken(now);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

void Link::teardown(uint64_t now, Actions &out) {
    std::string req(kRequestBufSize, '\0');
    const int n = rtsp_build_teardown(&ctx_, x_, cred_, &req[0], static_cast<int>(req.size()), url_.c_str());
    if (n <= 0) {
        out.push_back(plain(Act::kClose));
        phase_ = Phase::kDone;
        out.push_back(plain(Act::kDone));
        return;
    }
    req.resize(static_cast<size_t>(n));
    teardownCseq_ = static_cast<int32_t>(static_cast<uint32_t>(ctx_.cseq) - 1u);
    send(std::move(req), out);
    phase_ = Phase::kTeardown;
    teardownUntil_ = now + kTeardownWaitMs;
}

Actions Link::stop(uint64_t now) {
    Actions out;
    if (stopping_) return out;
    stopping_ = true;
    switch (phase_) {
        case Phase::kRecording:
        case Phase::kHandshake:
            // Goodbye to a server that records us, or that already named a session.
            if (phase_ == Phase::kRecording || session_named()) {
                teardown(now, out);
                return out;
            }
            out.push_back(plain(Act::kClose));
            break;
        case Phase::kConnecting: out.push_back(plain(Act::kClose)); break;
        case Phase::kTeardown: return out;
        case Phase::kDone: return out;
        default: break;
    }
    phase_ = Phase::kDone;
    out.push_back(plain(Act::kDone));
    return out;
}

Actions Link::tick(uint64_t now) {
    Actions out;
    switch (phase_) {
        case Phase::kPaused:
            if (due(pauseUntil_, now)) begin_attempt(now, out);
            break;
        case Phase::kTeardown:
            if (due(teardownUntil_, now)) {
                TV_LOGI("TEARDOWN: no answer within %d ms\n", static_cast<int>(kTeardownWaitMs));
                out.push_back(plain(Act::kClose));
                phase_ = Phase::kDone;
                out.push_back(plain(Act::kDone));
            }
            break;
        case Phase::kHandshake:
            if (now - lastActivity_ > kStallLimitMs) {
                TV_LOGW("RTP State error.  %d\n", 0);
                lastActivity_ = now;
                end_cycle(now, out);
            }
            break;
        case Phase::kRecording: {
            if (settings_.udpWatchdogSec != 0 && ctx_.transport == TRANSPORT_UDP && udpReportSeen_ &&
                now - udpReportAt_ >= settings_.udpWatchdogSec * 1000ull) {
                tcpNext_ = true;
                Action a{Act::kFallBackToTcp};
                char cause[64];
                snprintf(cause, sizeof cause, "unanswered (no receiver report for %u s)", settings_.udpWatchdogSec);
                a.text = cause;
                out.push_back(std::move(a));
                end_cycle(now, out);
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (reportAt_[i] == 0 || now - reportAt_[i] < kReportIntervalMs) continue;
                reportAt_[i] = now;
                Action a{Act::kSendReport};
                a.video = i == 0;
                out.push_back(a);
            }
            const uint64_t period = static_cast<uint64_t>(rtsp_keepalive_interval(x_)) * 1000u;
            if (now - keepaliveAt_ >= period) {
                keepaliveAt_ = now;
                std::string req(kRequestBufSize, '\0');
                const int n =
                    rtsp_build_keepalive(&ctx_, x_, cred_, &req[0], static_cast<int>(req.size()), url_.c_str());
                if (n > 0) {
                    req.resize(static_cast<size_t>(n));
                    send(std::move(req), out);
                }
            }
            break;
        }
        default: break;
    }
    return out;
}

uint64_t Link::next_deadline() const {
    switch (phase_) {
        case Phase::kPaused: return pauseUntil_;
        case Phase::kTeardown: return teardownUntil_;
        case Phase::kHandshake: return lastActivity_ + kStallLimitMs + 1;
        case Phase::kRecording: {
            uint64_t d = keepaliveAt_ + static_cast<uint64_t>(rtsp_keepalive_interval(x_)) * 1000u;
            for (uint64_t at : reportAt_)
                if (at != 0 && at + kReportIntervalMs < d) d = at + kReportIntervalMs;
            if (settings_.udpWatchdogSec != 0 && ctx_.transport == TRANSPORT_UDP && udpReportSeen_) {
                const uint64_t w = udpReportAt_ + settings_.udpWatchdogSec * 1000ull;
                if (w < d) d = w;
            }
            return d;
        }
        default: return kNever;
    }
}

}  // namespace link
}  // namespace tv
