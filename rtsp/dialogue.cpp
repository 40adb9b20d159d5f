// The publishing dialogue: each "200 OK" is answered at once with the next request,
// ANNOUNCE -> SETUP video -> [SETUP audio] -> RECORD. A 401 answered with the caller's
// credentials repeats the refused request once, with the next CSeq.
#include <cstring>
#include <string>

#include "platform/log.h"
#include "rtsp/auth.h"
#include "rtsp/rtsp_internal.h"
#include "tovanta/net.h"
#include "tovanta/rtsp.h"

namespace tv {
namespace {

constexpr int kStreamMode = 1;  // Zarn_Socket_Send: whole buffer on the TCP connection

const char *scheme_name(uint32_t scheme) {
    switch (static_cast<auth::Scheme>(scheme)) {
        case auth::Scheme::Basic: return "Basic";
        case auth::Scheme::DigestMd5: return "Digest MD5";
        case auth::Scheme::DigestSha256: return "Digest SHA-256";
        default: return "no";
    }
}

// Builds the request of a step with the current CSeq (and Authorization once the connection is
// authenticated), sends it and records the step. 0, -2 (not built) or -1000.
int send_step(RTSP_CTX_T &ctx, const PUSH_SOCKETS_T &sockets, int32_t fd, uint32_t step, char *buf,
              size_t cap, const char *url) {
    const std::string base(url);
    int built = -1;
    uint32_t cmd = RTSP_CMD_SETUP;
    switch (step) {
        case kStepAnnounce:
            cmd = RTSP_CMD_ANNOUNCE;
            built = build_announce(ctx, buf, cap, url, authorization_for(ctx, "ANNOUNCE", base).c_str());
            break;
        case kStepSetupVideo:
        case kStepSetupAudio: {
            const int stream = step == kStepSetupVideo ? 1 : 2;
            const std::string uri = base + "/streamid=" + std::to_string(stream - 1);
            built = build_setup(ctx, sockets, buf, cap, url, stream, stream == 2,
                                authorization_for(ctx, "SETUP", uri).c_str());
            break;
        }
        case kStepRecord:
            cmd = RTSP_CMD_RECORD;
            built = build_record(ctx, buf, cap, url, authorization_for(ctx, "RECORD", base).c_str());
            break;
        default: break;
    }
    if (built < 0) {
        TV_LOGD("RTSP_SEND_COMMAND fail.\n");
        return TOVANTA_ERR_NOT_BUILT;
    }
    int rc = send_request(fd, buf, built);
    if (rc != TOVANTA_OK) return rc;
    ctx.lastCommand = cmd;
    ctx.dialogueStep = step;
    return TOVANTA_OK;
}

struct Answer {
    RTSP_CTX_T *ctx;
    PUSH_SOCKETS_T *sockets;
    int32_t *rtspSock;
    std::string_view text;
    MEMORY_BUF_T *reqBuf;
    const char *serverAddr;
    const char *serverURL;
    int *result;
};

int send_next(const Answer &a, uint32_t step) {
    if (a.sockets == nullptr || a.rtspSock == nullptr || *a.rtspSock <= 0 || a.reqBuf == nullptr ||
        a.reqBuf->data == nullptr || a.reqBuf->size <= 0 || a.serverURL == nullptr) {
        return TOVANTA_ERR_INVALID;
    }
    return send_step(*a.ctx, *a.sockets, *a.rtspSock, step, a.reqBuf->data, static_cast<size_t>(a.reqBuf->size),
                     a.serverURL);
}

void take_session_id(const Answer &a) {
    if (parse_session_id(a.text, a.ctx->sessionId, sizeof a.ctx->sessionId)) {
        a.ctx->sessionTimeout = parse_session_timeout(a.text);
    }
}

int on_announce_answer(const Answer &a) {
    take_session_id(a);
    return send_next(a, kStepSetupVideo);
}

int on_setup_answer(const Answer &a) {
    const bool audioAnswered = a.ctx->dialogueStep == kStepSetupAudio;
    take_session_id(a);
    bool audio_next = !audioAnswered && static_cast<int32_t>(a.ctx->audioCodec) >= 1;
    int rc = send_next(a, audio_next ? kStepSetupAudio : kStepRecord);

    PortPair ports = parse_server_port(a.text);
    int32_t *pair = nullptr;
    if (a.sockets != nullptr) pair = audioAnswered ? a.sockets->audioServerPort : a.sockets->videoServerPort;
    for (int i = 0; pair != nullptr && i < ports.count; ++i) pair[i] = ports.port[i];
    return rc;
}

int on_record_answer(const Answer &a) {
    if (a.result != nullptr) *a.result = TOVANTA_RECORD_ANSWERED;
    return TOVANTA_OK;
}

// A 401 to a request sent with the caller's credentials at hand: the same request once more
// with the next CSeq and an Authorization header. 1 when the answer is not taken up.
constexpr int kNotAnswered = 1;

int on_unauthorized(const Answer &a) {
    RTSP_CTX_T &ctx = *a.ctx;
    const uint32_t step = ctx.dialogueStep;
    if (ctx.userName[0] == '\0' || step < kStepAnnounce || step > kStepRecord) return kNotAnswered;
    if (ctx.auth.retried != 0) {
        TV_LOGD("RTSP authentication failed: credentials refused.\n");
        return kNotAnswered;
    }
    if (!take_challenge(ctx, a.text)) {
        TV_LOGD("RTSP authentication failed: no usable challenge.\n");
        return kNotAnswered;
    }
    ctx.auth.retried = 1;
    TV_LOGD("RTSP 401: repeating the request with %s authentication.\n", scheme_name(ctx.auth.scheme));
    return send_next(a, step);
}

}  // namespace

int send_request(int32_t fd, const char *text, int len) {
    if (Zarn_Socket_Send(fd, text, len, kStreamMode, nullptr, 0) == TOVANTA_ERR_CONNECTION) {
        return TOVANTA_ERR_CONNECTION;
    }
    const std::string_view req(text, static_cast<size_t>(len));
    if (req.find("\r\nAuthorization:") == std::string_view::npos) {
        TV_LOGD("SEND[%d]\n%s\n", len, text);
    } else {
        TV_LOGD("SEND[%d]\n%s\n", len, hide_authorization(req).c_str());
    }
    return TOVANTA_OK;
}

}  // namespace tv

extern "C" {

int RTSP_SEND_COMMAND(RTSP_CTX_T *ctx, PUSH_SOCKETS_T *sockets, int32_t *rtspSock, int cmd, char *buf,
                      int size, const char *serverAddr, const char *serverURL) {
    if (ctx == nullptr || sockets == nullptr || rtspSock == nullptr || *rtspSock <= 0 || buf == nullptr ||
        size <= 0 || serverURL == nullptr) {
        return TOVANTA_ERR_INVALID;
    }
    uint32_t step = tv::kStepNone;
    switch (cmd) {
        case RTSP_CMD_ANNOUNCE:
            if (RTSP_CHECK_SDP(ctx, serverAddr) != 0) {
                TV_LOGD("RTSP_SEND_COMMAND fail.\n");
                return TOVANTA_ERR_NOT_BUILT;
            }
            // A new connection: numbering and authentication start over.
            ctx->cseq = 1;
            ctx->auth = RTSP_AUTH_T{};
            ctx->lastCommand = RTSP_CMD_ANNOUNCE;
            ctx->dialogueStep = tv::kStepAnnounce;
            step = tv::kStepAnnounce;
            break;
        case RTSP_CMD_SETUP:
            // Video first; audio once the video SETUP has been sent.
            step = ctx->dialogueStep == tv::kStepSetupVideo ? tv::kStepSetupAudio : tv::kStepSetupVideo;
            break;
        case RTSP_CMD_RECORD:
            // Next CSeq in sequence: 3 without audio, 4 with it.
            step = tv::kStepRecord;
            break;
        default:
            TV_LOGD("RTSP_SEND_COMMAND fail.\n");
            return TOVANTA_ERR_NOT_BUILT;
    }
    return tv::send_step(*ctx, *sockets, *rtspSock, step, buf, static_cast<size_t>(size), serverURL);
}

int RTSP_HANDLE_COMMAND(RTSP_CTX_T *ctx, PUSH_SOCKETS_T *sockets, int32_t *rtspSock, const char *response,
                        int len, MEMORY_BUF_T *reqBuf, const char *serverAddr, const char *serverURL,
                        int *result) {
    // Never read past len, whether or not the text is NUL-terminated within it.
    std::string_view text = tv::response_text(response, len);
    TV_LOGD("RECV[%d]\n%.*s\n", len, static_cast<int>(text.size()), text.data());
    const tv::Answer a{ctx, sockets, rtspSock, text, reqBuf, serverAddr, serverURL, result};
    if (!tv::response_ok(text)) {
        if (ctx != nullptr && tv::response_unauthorized(text)) {
            int rc = tv::on_unauthorized(a);
            if (rc != tv::kNotAnswered) return rc;
        }
        TV_LOGD("ERROR:  Response from Server:\n%.*s\n", static_cast<int>(text.size()), text.data());
        return TOVANTA_ERR_INVALID;
    }
    if (ctx == nullptr) return TOVANTA_ERR_INVALID;
    ctx->auth.retried = 0;
    switch (ctx->lastCommand) {
        case RTSP_CMD_ANNOUNCE: return tv::on_announce_answer(a);
        case RTSP_CMD_SETUP: return tv::on_setup_answer(a);
        case RTSP_CMD_RECORD: return tv::on_record_answer(a);
        default: return TOVANTA_ERR_INVALID;
    }
}

int RTSP_SEND_HEARTBEAT_PACKET(void *, int32_t *rtspSock, char *buf, int size, const char *url) {
    if (rtspSock == nullptr || *rtspSock <= 0 || buf == nullptr || url == nullptr) return TOVANTA_ERR_INVALID;
    // A positive size bounds the text; otherwise the caller's buffer must hold the request.
    size_t cap = size > 0 ? static_cast<size_t>(size) : strlen(url) + 128;
    int built = tv::build_options(buf, cap, url);
    if (built < 0) return TOVANTA_ERR_INVALID;
    return Zarn_Socket_Send(*rtspSock, buf, built, tv::kStreamMode, nullptr, 0) == TOVANTA_ERR_CONNECTION
               ? TOVANTA_ERR_CONNECTION
               : TOVANTA_OK;
}

}  // extern "C"
