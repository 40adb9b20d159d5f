#include "rtsp/handshake.h"

#include <cstring>
#include <vector>

#include "platform/log.h"
#include "rtsp/auth.h"
#include "rtsp/message.h"
#include "rtsp/rtsp_internal.h"

namespace tv {
namespace {

static_assert(sizeof(RtspExtra::wholeSessionId) > kMaxSessionId, "room for the longest identifier");

// Enough for ANNOUNCE with the longest description and a Digest Authorization.
constexpr size_t kRequestCap = 8192;

const char *scheme_name(uint32_t scheme) {
    switch (static_cast<auth::Scheme>(scheme)) {
        case auth::Scheme::Basic: return "Basic";
        case auth::Scheme::DigestMd5: return "Digest MD5";
        case auth::Scheme::DigestSha256: return "Digest SHA-256";
        default: return "no";
    }
}

const char *method_of(const RtspExtra &x, uint32_t step) {
    switch (step) {
        case kStepAnnounce: return "ANNOUNCE";
        case kStepSetupVideo:
        case kStepSetupAudio: return "SETUP";
        case kStepRecord: return "RECORD";
        case kStepRecording: return keepalive_method(x);
        default: return "";
    }
}

uint32_t command_of(uint32_t step) {
    switch (step) {
        case kStepAnnounce: return RTSP_CMD_ANNOUNCE;
        case kStepRecord: return RTSP_CMD_RECORD;
        default: return RTSP_CMD_SETUP;
    }
}

// An error answer to the keep-alive: the server no longer knows the session (454), refuses our
// credentials, moved or failed. Media sent on would go nowhere, so the connection ends and the next
// one sets up a new session. Only an answer that says the server does not take the keep-alive's
// method (405, 501) leaves the session as it was: RTP and RTCP keep it alive.
bool keepalive_refusal_ends(int code) { return code != 405 && code != 501; }

StepResult failed() {
    StepResult r;
    r.outcome = Outcome::kFailed;
    return r;
}

StepResult send_step(RTSP_CTX_T &ctx, RtspExtra &x, Credentials *cred, const PUSH_SOCKETS_T &sockets, uint32_t step,
                     const char *url) {
    StepResult r;
    r.outcome = Outcome::kSend;
    r.command = command_of(step);
    std::vector<char> buf(kRequestCap);
    int n = dialogue_request(ctx, x, cred, sockets, step, url, buf.data(), buf.size());
    // An empty text tells the caller the request could not be built.
    if (n > 0) r.text.assign(buf.data(), static_cast<size_t>(n));
    // The request may carry an Authorization header.
    secure_wipe(buf.data(), buf.size());
    return r;
}

// A request of the server's: OPTIONS is answered, anything else is not implemented here.
StepResult answer_server(const Message &m) {
    StepResult r;
    r.outcome = Outcome::kSend;
    const bool options = m.method == "OPTIONS";
    r.text = options ? "RTSP/1.0 200 OK\r\n" : "RTSP/1.0 501 Not Implemented\r\n";
    if (m.cseq >= 0) r.text += "CSeq: " + std::to_string(m.cseq) + "\r\n";
    r.text += "\r\n";
    return r;
}

bool take_session(RTSP_CTX_T &ctx, RtspExtra &x, std::string_view text, bool &present) {
    std::string_view id;
    present = session_id_of(text, id) && !id.empty();
    if (!present) return true;
    if (!store_session_id(ctx, x, id)) {
        TV_LOGW("RTSP: session identifier longer than %d characters\n", static_cast<int>(kMaxSessionId));
        return false;
    }
    x.sessionTimeout = parse_session_timeout(text);
    return true;
}

// A 401 to a request, with the caller's credentials at hand: the same request once more with
// the next CSeq and an Authorization header; once more again when the server only found the
// nonce stale. kFailed when the answer is not taken up.
StepResult on_unauthorized(RTSP_CTX_T &ctx, RtspExtra &x, Credentials *cred, const PUSH_SOCKETS_T &sockets,
                           std::string_view text, const char *url) {
    const uint32_t step = x.dialogueStep;
    if (cred == nullptr || cred->userName[0] == '\0' || step < kStepAnnounce || step > kStepRecord) return failed();
    const uint32_t retried = cred->auth.retried;
    const auth::Challenge c = auth::strongest_challenge(text.data(), text.size());
    const bool staleRetry = c.stale && cred->auth.scheme != 0 && (retried & kRetriedStale) == 0;
    if (!staleRetry && (retried & kRetriedCredentials) != 0) {
        TV_LOGW("RTSP authentication failed: credentials refused.\n");
        return failed();
    }
    if (!take_challenge(*cred, text)) {
        TV_LOGW("RTSP authentication failed: no usable challenge.\n");
        return failed();
    }
    cred->auth.retried = retried | (staleRetry ? kRetriedStale : kRetriedCredentials);
    if (staleRetry) {
        TV_LOGD("RTSP 401: stale nonce, repeating the request with the new one.\n");
    } else {
        TV_LOGD("RTSP 401: repeating the request with %s authentication.\n", scheme_name(cred->auth.scheme));
    }
    return send_step(ctx, x, cred, sockets, step, url);
}

// The transport a SETUP answer grants must be the one asked for; over TCP the server may
// choose the interleaved channels, and RTP, RTCP and the reading of its '$' frames use them.
bool take_transport(RTSP_CTX_T &ctx, std::string_view value, bool audio) {
    TransportAnswer t;
    const bool askedTcp = ctx.transport == TRANSPORT_TCP;
    if (!parse_transport(value, t)) {
        TV_LOGW("RTSP: SETUP answer with interleaved channels outside 0-255: %.*s\n", static_cast<int>(value.size()),
                value.data());
        return false;
    }
    if (t.tcp != askedTcp) {
        TV_LOGW("RTSP: SETUP asked for %s, the answer gives %.*s\n", askedTcp ? "RTP/AVP/TCP" : "RTP/AVP/UDP",
                static_cast<int>(value.size()), value.data());
        return false;
    }
    if (!askedTcp || !t.interleaved) return true;
    const int32_t *video = ctx.videoInterleaved;
    const bool clash = t.channel[0] == t.channel[1] ||
                       (audio && (t.channel[0] == video[0] || t.channel[0] == video[1] || t.channel[1] == video[0] ||
                                  t.channel[1] == video[1]));
    if (clash) {
        TV_LOGW("RTSP: SETUP answer with interleaved channels %d-%d already in use\n", static_cast<int>(t.channel[0]),
                static_cast<int>(t.channel[1]));
        return false;
    }
    int32_t *mine = audio ? ctx.audioInterleaved : ctx.videoInterleaved;
    mine[0] = t.channel[0];
    mine[1] = t.channel[1];
    // The audio SETUP asks for a pair the video does not use.
    int32_t *next = ctx.audioInterleaved;
    auto used = [&](int32_t c) { return c == video[0] || c == video[1]; };
    for (int32_t c = 0; !audio && (used(next[0]) || used(next[1])) && c + 1 <= 255; c += 2) {
        next[0] = c;
        next[1] = c + 1;
    }
    return true;
}

StepResult on_setup_answer(RTSP_CTX_T &ctx, RtspExtra &x, Credentials *cred, PUSH_SOCKETS_T &sockets,
                           std::string_view text, const char *url) {
    const bool audioAnswered = x.dialogueStep == kStepSetupAudio;
    bool present = false;
    if (!take_session(ctx, x, text, present)) return failed();
    // A server that named the session in its ANNOUNCE answer need not repeat it.
    if (!present && !audioAnswered && request_session_id(ctx, x).empty()) {
        TV_LOGW("RTSP: SETUP answer without a Session header\n");
        return failed();
    }
    std::string_view transport = text;
    if (find_header(parse_message(text).headers, "Transport", transport) &&
        !take_transport(ctx, transport, audioAnswered))
        return failed();
    PortPair ports = parse_server_port(transport);
    if (ctx.transport != TRANSPORT_TCP && ports.count == 0) {
        TV_LOGW("RTSP: SETUP answer without a usable server_port\n");
        return failed();
    }
    int32_t *pair = audioAnswered ? sockets.audioServerPort : sockets.videoServerPort;
    for (int i = 0; i < ports.count; ++i) pair[i] = ports.port[i];
    const bool audioNext = !audioAnswered && static_cast<int32_t>(ctx.audioCodec) >= 1;
    return send_step(ctx, x, cred, sockets, audioNext ? kStepSetupAudio : kStepRecord, url);
}

}  // namespace

void dialogue_begin(RTSP_CTX_T &ctx, RtspExtra &x, Credentials *cred) {
    ctx.cseq = 1;
    // A new connection has no session yet: one the last connection held is the server's to drop.
    memset(ctx.sessionId, 0, sizeof ctx.sessionId);
    memset(x.wholeSessionId, 0, sizeof x.wholeSessionId);
    x.sessionTimeout = 0;
    x.serverMethods = 0;
    auth_reset(cred);
    x.dialogueStep = kStepNone;
}

int dialogue_request(RTSP_CTX_T &ctx, RtspExtra &x, Credentials *cred, const PUSH_SOCKETS_T &sockets, uint32_t step,
                     const char *url, char *buf, size_t cap) {
    if (url == nullptr || buf == nullptr || cap == 0) return -1;
    // A Digest nonce count advances per Authorization; a request not built takes it back.
    const uint32_t countBefore = cred != nullptr ? cred->auth.nonceCount : 0;
    const std::string base(url);
    std::string authorization;  // Basic carries the password itself: wiped once used
    int built = -1;
    switch (step) {
        case kStepAnnounce:
            authorization = authorization_for(cred, "ANNOUNCE", base);
            built = build_announce(ctx, x, buf, cap, url, authorization.c_str());
            break;
        case kStepSetupVideo:
        case kStepSetupAudio: {
            const int stream = step == kStepSetupVideo ? 1 : 2;
            const std::string uri = base + "/streamid=" + std::to_string(stream - 1);
            authorization = authorization_for(cred, "SETUP", uri);
            // Once the server has named the session, every request of it carries it.
            const bool named = setup_names_session(stream) || !request_session_id(ctx, x).empty();
            built = build_setup(ctx, x, sockets, buf, cap, url, stream, named, authorization.c_str());
            break;
        }
        case kStepRecord:
            authorization = authorization_for(cred, "RECORD", base);
            built = build_record(ctx, x, buf, cap, url, authorization.c_str());
            break;
        default: break;
    }
    secure_wipe(&authorization[0], authorization.size());
    if (built < 0) {
        if (cred != nullptr) cred->auth.nonceCount = countBefore;
        return -1;
    }
    x.dialogueStep = step;
    ctx.lastCommand = command_of(step);
    return built;
}

StepResult dialogue_step(RTSP_CTX_T &ctx, RtspExtra &x, Credentials *cred, PUSH_SOCKETS_T &sockets,
                         std::string_view text, const char *url) {
    const Message m = parse_message(text);
    if (m.kind == Message::kRequest) return answer_server(m);
    const uint32_t step = x.dialogueStep;
    if (m.kind == Message::kJunk) {
        TV_LOGW("ERROR:  Response from Server:\n%.*s\n", static_cast<int>(text.size()), text.data());
        return step == kStepRecording ? StepResult{} : failed();
    }
    // The request awaiting its answer carries the CSeq before the counter.
    const int32_t awaited = static_cast<int32_t>(static_cast<uint32_t>(ctx.cseq) - 1u);
    if (m.cseq >= 0 && m.cseq != awaited) {
        TV_LOGD("RTSP: answer with CSeq %d dropped, awaiting CSeq %d\n", static_cast<int>(m.cseq),
                static_cast<int>(awaited));
        return StepResult{};
    }
    if (step < kStepAnnounce || step > kStepRecording) {
        TV_LOGW("ERROR:  Response from Server:\n%.*s\n", static_cast<int>(text.size()), text.data());
        return failed();
    }
    if (m.code == 401 && step != kStepRecording) {
        StepResult r = on_unauthorized(ctx, x, cred, sockets, text, url);
        if (r.outcome == Outcome::kSend) return r;
    }
    // A provisional answer to the keep-alive says nothing about the session.
    if (step == kStepRecording && m.code >= 100 && m.code <= 199) return StepResult{};
    if (m.code < 200 || m.code > 299) {
        StepResult r = step == kStepRecording && !keepalive_refusal_ends(m.code) ? StepResult{} : failed();
        r.refusal.method = method_of(x, step);
        r.refusal.code = m.code;
        r.refusal.cseq = m.cseq;
        r.refusal.reason.assign(m.reason.data(), m.reason.size());
        std::string_view location;
        if (m.code >= 300 && m.code <= 399 && find_header(m.headers, "Location", location))
            r.refusal.location.assign(location.data(), location.size());
        TV_LOGW("ERROR:  Response from Server:\n%.*s\n", static_cast<int>(text.size()), text.data());
        return r;
    }
    if (cred != nullptr) cred->auth.retried = 0;
    take_public(x, m.headers);
    switch (step) {
        case kStepAnnounce: {
            bool present = false;
            if (!take_session(ctx, x, text, present)) return failed();
            return send_step(ctx, x, cred, sockets, kStepSetupVideo, url);
        }
        case kStepSetupVideo:
        case kStepSetupAudio: return on_setup_answer(ctx, x, cred, sockets, text, url);
        case kStepRecord: {
            x.dialogueStep = kStepRecording;
            StepResult r;
            r.outcome = Outcome::kRecordAnswered;
            return r;
        }
        default: return StepResult{};  // a keep-alive answered
    }
}

void take_public(RtspExtra &x, std::string_view headers) {
    std::string_view list;
    if (!find_header(headers, "Public", list)) return;
    const uint32_t before = x.serverMethods;
    x.serverMethods &= ~kServerGetParameter;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view name = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (name == "GET_PARAMETER") x.serverMethods |= kServerGetParameter;
    }
    if (x.serverMethods != before)
        TV_LOGI("RTSP: keep-alive with %s, as the server's Public header says\n", keepalive_method(x));
}

std::string_view request_session_id(const RTSP_CTX_T &ctx, const RtspExtra &x) {
    const size_t cut = strnlen(ctx.sessionId, sizeof ctx.sessionId);
    const size_t whole = strnlen(x.wholeSessionId, sizeof x.wholeSessionId);
    if (cut == sizeof ctx.sessionId - 1 && whole > cut && memcmp(ctx.sessionId, x.wholeSessionId, cut) == 0)
        return std::string_view(x.wholeSessionId, whole);
    return std::string_view(ctx.sessionId, cut);
}

bool store_session_id(RTSP_CTX_T &ctx, RtspExtra &x, std::string_view id) {
    if (id.size() > kMaxSessionId || id.find('\0') != std::string_view::npos) return false;
    memset(x.wholeSessionId, 0, sizeof x.wholeSessionId);
    memcpy(x.wholeSessionId, id.data(), id.size());
    memset(ctx.sessionId, 0, sizeof ctx.sessionId);
    memcpy(ctx.sessionId, id.data(), id.size() < sizeof ctx.sessionId ? id.size() : sizeof ctx.sessionId - 1);
    return true;
}

}  // namespace tv
