#include "rtsp/handshake.h"

#include <cstring>
#include <vector>

#include "platform/log.h"
#include "rtsp/auth.h"
#include "rtsp/message.h"
#include "rtsp/rtsp_internal.h"

namespace tv {
namespace {

static_assert(sizeof(RTSP_CTX_T::wholeSessionId) > kMaxSessionId, "room for the longest identifier");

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

const char *method_of(uint32_t step) {
    switch (step) {
        case kStepAnnounce: return "ANNOUNCE";
        case kStepSetupVideo:
        case kStepSetupAudio: return "SETUP";
        case kStepRecord: return "RECORD";
        case kStepRecording: return "OPTIONS";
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

StepResult failed() {
    StepResult r;
    r.outcome = Outcome::kFailed;
    return r;
}

StepResult send_step(RTSP_CTX_T &ctx, const PUSH_SOCKETS_T &sockets, uint32_t step, const char *url) {
    StepResult r;
    r.outcome = Outcome::kSend;
    r.command = command_of(step);
    std::vector<char> buf(kRequestCap);
    int n = dialogue_request(ctx, sockets, step, url, buf.data(), buf.size());
    // An empty text tells the caller the request could not be built.
    if (n > 0) r.text.assign(buf.data(), static_cast<size_t>(n));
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

bool take_session(RTSP_CTX_T &ctx, std::string_view text, bool &present) {
    std::string_view id;
    present = session_id_of(text, id) && !id.empty();
    if (!present) return true;
    if (!store_session_id(ctx, id)) {
        TV_LOGW("RTSP: session identifier longer than %d characters\n", static_cast<int>(kMaxSessionId));
        return false;
    }
    ctx.sessionTimeout = parse_session_timeout(text);
    return true;
}

// A 401 to a request, with the caller's credentials at hand: the same request once more with
// the next CSeq and an Authorization header; once more again when the server only found the
// nonce stale. kFailed when the answer is not taken up.
StepResult on_unauthorized(RTSP_CTX_T &ctx, const PUSH_SOCKETS_T &sockets, std::string_view text,
                           const char *url) {
    const uint32_t step = ctx.dialogueStep;
    if (ctx.userName[0] == '\0' || step < kStepAnnounce || step > kStepRecord) return failed();
    const uint32_t retried = ctx.auth.retried;
    const auth::Challenge c = auth::strongest_challenge(text.data(), text.size());
    const bool staleRetry = c.stale && ctx.auth.scheme != 0 && (retried & kRetriedStale) == 0;
    if (!staleRetry && (retried & kRetriedCredentials) != 0) {
        TV_LOGW("RTSP authentication failed: credentials refused.\n");
        return failed();
    }
    if (!take_challenge(ctx, text)) {
        TV_LOGW("RTSP authentication failed: no usable challenge.\n");
        return failed();
    }
    ctx.auth.retried = retried | (staleRetry ? kRetriedStale : kRetriedCredentials);
    if (staleRetry) {
        TV_LOGD("RTSP 401: stale nonce, repeating the request with the new one.\n");
    } else {
        TV_LOGD("RTSP 401: repeating the request with %s authentication.\n", scheme_name(ctx.auth.scheme));
    }
    return send_step(ctx, sockets, step, url);
}

StepResult on_setup_answer(RTSP_CTX_T &ctx, PUSH_SOCKETS_T &sockets, std::string_view text, const char *url) {
    const bool audioAnswered = ctx.dialogueStep == kStepSetupAudio;
    bool present = false;
    if (!take_session(ctx, text, present)) return failed();
    if (!present && !audioAnswered) {
        TV_LOGW("RTSP: SETUP answer without a Session header\n");
        return failed();
    }
    std::string_view transport = text;
    find_header(parse_message(text).headers, "Transport", transport);
    PortPair ports = parse_server_port(transport);
    if (ctx.transport != TRANSPORT_TCP && ports.count == 0) {
        TV_LOGW("RTSP: SETUP answer without a usable server_port\n");
        return failed();
    }
    int32_t *pair = audioAnswered ? sockets.audioServerPort : sockets.videoServerPort;
    for (int i = 0; i < ports.count; ++i) pair[i] = ports.port[i];
    const bool audioNext = !audioAnswered && static_cast<int32_t>(ctx.audioCodec) >= 1;
    return send_step(ctx, sockets, audioNext ? kStepSetupAudio : kStepRecord, url);
}

}  // namespace

void dialogue_begin(RTSP_CTX_T &ctx) {
    ctx.cseq = 1;
    ctx.auth = RTSP_AUTH_T{};
    ctx.dialogueStep = kStepNone;
}

int dialogue_request(RTSP_CTX_T &ctx, const PUSH_SOCKETS_T &sockets, uint32_t step, const char *url, char *buf,
                     size_t cap) {
    if (url == nullptr || buf == nullptr || cap == 0) return -1;
    const RTSP_AUTH_T authBefore = ctx.auth;  // a Digest nonce count advances per Authorization
    const std::string base(url);
    int built = -1;
    switch (step) {
        case kStepAnnounce:
            built = build_announce(ctx, buf, cap, url, authorization_for(ctx, "ANNOUNCE", base).c_str());
            break;
        case kStepSetupVideo:
        case kStepSetupAudio: {
            const int stream = step == kStepSetupVideo ? 1 : 2;
            const std::string uri = base + "/streamid=" + std::to_string(stream - 1);
            built = build_setup(ctx, sockets, buf, cap, url, stream, setup_names_session(stream),
                                authorization_for(ctx, "SETUP", uri).c_str());
            break;
        }
        case kStepRecord:
            built = build_record(ctx, buf, cap, url, authorization_for(ctx, "RECORD", base).c_str());
            break;
        default: break;
    }
    if (built < 0) {
        ctx.auth = authBefore;
        return -1;
    }
    ctx.dialogueStep = step;
    ctx.lastCommand = command_of(step);
    return built;
}

StepResult dialogue_step(RTSP_CTX_T &ctx, PUSH_SOCKETS_T &sockets, std::string_view text, const char *url) {
    const Message m = parse_message(text);
    if (m.kind == Message::kRequest) return answer_server(m);
    const uint32_t step = ctx.dialogueStep;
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
        StepResult r = on_unauthorized(ctx, sockets, text, url);
        if (r.outcome == Outcome::kSend) return r;
    }
    if (m.code < 200 || m.code > 299) {
        StepResult r = step == kStepRecording ? StepResult{} : failed();
        r.refusal.method = method_of(step);
        r.refusal.code = m.code;
        r.refusal.cseq = m.cseq;
        r.refusal.reason.assign(m.reason.data(), m.reason.size());
        TV_LOGD("ERROR:  Response from Server:\n%.*s\n", static_cast<int>(text.size()), text.data());
        return r;
    }
    ctx.auth.retried = 0;
    switch (step) {
        case kStepAnnounce: {
            bool present = false;
            if (!take_session(ctx, text, present)) return failed();
            return send_step(ctx, sockets, kStepSetupVideo, url);
        }
        case kStepSetupVideo:
        case kStepSetupAudio: return on_setup_answer(ctx, sockets, text, url);
        case kStepRecord: {
            ctx.dialogueStep = kStepRecording;
            StepResult r;
            r.outcome = Outcome::kRecordAnswered;
            return r;
        }
        default: return StepResult{};  // a keep-alive answered
    }
}

std::string_view request_session_id(const RTSP_CTX_T &ctx) {
    const size_t cut = strnlen(ctx.sessionId, sizeof ctx.sessionId);
    const size_t whole = strnlen(ctx.wholeSessionId, sizeof ctx.wholeSessionId);
    if (cut == sizeof ctx.sessionId - 1 && whole > cut && memcmp(ctx.sessionId, ctx.wholeSessionId, cut) == 0)
        return std::string_view(ctx.wholeSessionId, whole);
    return std::string_view(ctx.sessionId, cut);
}

bool store_session_id(RTSP_CTX_T &ctx, std::string_view id) {
    if (id.size() > kMaxSessionId || id.find('\0') != std::string_view::npos) return false;
    memset(ctx.wholeSessionId, 0, sizeof ctx.wholeSessionId);
    memcpy(ctx.wholeSessionId, id.data(), id.size());
    memset(ctx.sessionId, 0, sizeof ctx.sessionId);
    memcpy(ctx.sessionId, id.data(), id.size() < sizeof ctx.sessionId ? id.size() : sizeof ctx.sessionId - 1);
    return true;
}

}  // namespace tv
