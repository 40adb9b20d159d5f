// The thin layer of the publishing dialogue: the step (rtsp/handshake.cpp) decides, this
// sends what it returns.
#include "rtsp/dialogue.h"

#include <cstring>
#include <string>

#include "net/conn.h"
#include "net/socket_util.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "rtsp/rtsp_internal.h"
#include "tovanta/net.h"
#include "tovanta/rtsp.h"

namespace tv {
namespace {

// Used for log text only. Command 0 marks a reply that is not one of the client's own requests,
// hence "answer".
const char *command_name(uint32_t command) {
    switch (command) {
        case RTSP_CMD_ANNOUNCE: return "ANNOUNCE";
        case RTSP_CMD_SETUP: return "SETUP";
        case RTSP_CMD_RECORD: return "RECORD";
        default: return "answer";
    }
}

// A descriptor of 0 or below counts as not connected.
bool can_send(const PUSH_SOCKETS_T *sockets, const int32_t *rtspSock, const MEMORY_BUF_T *reqBuf,
              const char *serverURL) {
    return sockets != nullptr && rtspSock != nullptr && *rtspSock > 0 && reqBuf != nullptr &&
           reqBuf->data != nullptr && reqBuf->size > 0 && serverURL != nullptr;
}

}  // namespace

// Rebuilds the dialogue step from the public context, because the exported functions below have no
// place to keep a RtspExtra between calls. lastCommand alone cannot tell the two SETUP requests
// apart, so the CSeq decides: with ctx->cseq at 3 the awaited request is 2, the video SETUP; at 4
// it is 3, the audio SETUP. The other fields stay zero. The subtraction is unsigned because signed
// overflow would be undefined.
RtspExtra exported_extra(const RTSP_CTX_T *ctx) {
    RtspExtra x{};
    if (ctx == nullptr) return x;
    // The request awaiting its answer carries the CSeq before the counter.
    const int32_t awaited = static_cast<int32_t>(static_cast<uint32_t>(ctx->cseq) - 1u);
    switch (ctx->lastCommand) {
        case RTSP_CMD_ANNOUNCE: x.dialogueStep = kStepAnnounce; break;
        case RTSP_CMD_SETUP: x.dialogueStep = awaited >= 3 ? kStepSetupAudio : kStepSetupVideo; break;
        case RTSP_CMD_RECORD: x.dialogueStep = kStepRecord; break;
        default: break;
    }
    return x;
}

// Runs one received message through dialogue_step() and sends the text that step returns, if any.
// `refusal`, `outcome` and `result` may be null; `result` is written only when the RECORD answer
// arrives, so the caller has to preset it. `reqBuf` is needed only when there is something to
// send.
int handle_message(RTSP_CTX_T *ctx, RtspExtra &x, Credentials *cred, PUSH_SOCKETS_T *sockets, int32_t *rtspSock,
                   const char *msg, int len, MEMORY_BUF_T *reqBuf, const char *serverURL, int *result, Refusal *refusal,
                   Outcome *outcome, net::Conn *via) {
    if (refusal != nullptr) *refusal = Refusal{};
    // Preset so that the early return for a null context also reports a failure.
    if (outcome != nullptr) *outcome = Outcome::kFailed;
    // Never read past len, whether or not the text is NUL-terminated within it.
    std::string_view text = response_text(msg, len);
    TV_LOGD("RECV[%d]\n%.*s\n", len, static_cast<int>(text.size()), text.data());
    if (ctx == nullptr) return TOVANTA_ERR_INVALID;
    // Stands in for missing sockets, so a message that calls for no reply can still be processed;
    // can_send() refuses later if one is due.
    PUSH_SOCKETS_T none{};
    // Taken before dialogue_step(), which may move both on, so that unsent() can put them back.
    const uint32_t stepBefore = x.dialogueStep;
    const uint32_t commandBefore = ctx->lastCommand;
    StepResult r = dialogue_step(*ctx, x, cred, sockets != nullptr ? *sockets : none, text, serverURL);
    if (refusal != nullptr) *refusal = r.refusal;
    if (outcome != nullptr) *outcome = r.outcome;
    switch (r.outcome) {
        case Outcome::kFailed: return TOVANTA_ERR_INVALID;
        case Outcome::kNothing: return TOVANTA_OK;
        case Outcome::kRecordAnswered:
            if (result != nullptr) *result = TOVANTA_RECORD_ANSWERED;
            return TOVANTA_OK;
        case Outcome::kSend: break;
    }
    if (r.text.empty()) {
        TV_LOGW("RTSP_SEND_COMMAND fail.\n");
        return TOVANTA_ERR_NOT_BUILT;
    }
    // What was not sent was not asked: the step stays the one whose answer came.
    auto unsent = [&] {
        // A reply with command 0 is not a request of the dialogue, so there is no step to take
        // back.
        if (r.command == 0) return;
        x.dialogueStep = stepBefore;
        ctx->lastCommand = commandBefore;
    };
    if (!can_send(sockets, rtspSock, reqBuf, serverURL)) {
        unsent();
        return TOVANTA_ERR_INVALID;
    }
    // Equal is already too long, since the NUL needs a byte: a buffer of 10 holds 9 characters.
    if (r.text.size() >= static_cast<size_t>(reqBuf->size)) {
        unsent();
        TV_LOGW("RTSP_SEND_COMMAND fail.\n");
        return TOVANTA_ERR_NOT_BUILT;
    }
    memcpy(reqBuf->data, r.text.data(), r.text.size());
    reqBuf->data[r.text.size()] = '\0';
    // The text may carry an Authorization value, and the string's memory would otherwise be freed
    // with it inside. Wiping leaves the length intact, so size() still holds for the send below.
    secure_wipe(&r.text[0], r.text.size());
    int rc = send_request(*rtspSock, reqBuf->data, static_cast<int>(r.text.size()), via);
    // send_request() returns only TOVANTA_OK or TOVANTA_ERR_CONNECTION, so this branch means the
    // connection is gone.
    if (rc != TOVANTA_OK) {
        unsent();
        TV_LOGW("Sending %s fails, disconnect...\n", command_name(r.command));
    }
    return rc;
}

namespace {

// Builds the request for `cmd` in the caller's buffer and sends it, without waiting for the
// answer. ANNOUNCE opens a new dialogue; SETUP and RECORD continue the one recorded in x and ctx.
int send_command_unguarded(RTSP_CTX_T *ctx, RtspExtra &x, Credentials *cred, PUSH_SOCKETS_T *sockets, int32_t *rtspSock,
                           int cmd, char *buf, int size, const char *serverAddr, const char *serverURL,
                           net::Conn *via) {
    if (ctx == nullptr || sockets == nullptr || rtspSock == nullptr || *rtspSock <= 0 || buf == nullptr ||
        size <= 0 || serverURL == nullptr) {
        return TOVANTA_ERR_INVALID;
    }
    uint32_t step = kStepNone;
    switch (cmd) {
        case RTSP_CMD_ANNOUNCE:
            // Checked before dialogue_begin(), so an unusable SDP leaves the running dialogue as
            // it was.
            if (check_sdp(ctx, x, serverAddr) != 0) {
                TV_LOGW("RTSP_SEND_COMMAND fail.\n");
                return TOVANTA_ERR_NOT_BUILT;
            }
            dialogue_begin(*ctx, x, cred);
            ctx->lastCommand = RTSP_CMD_ANNOUNCE;
            step = kStepAnnounce;
            break;
        case RTSP_CMD_SETUP:
            // Video first; audio once the video SETUP has been sent.
            step = x.dialogueStep == kStepSetupVideo ? kStepSetupAudio : kStepSetupVideo;
            break;
        case RTSP_CMD_RECORD:
            // Next CSeq in sequence: 3 without audio, 4 with it.
            step = kStepRecord;
            break;
        default:
            TV_LOGW("RTSP_SEND_COMMAND fail.\n");
            return TOVANTA_ERR_NOT_BUILT;
    }
    // Taken after the switch: when an ANNOUNCE cannot be sent, the state goes back to the freshly
    // begun dialogue, not to the one before it.
    const uint32_t stepBefore = x.dialogueStep;
    const uint32_t commandBefore = ctx->lastCommand;
    int built = dialogue_request(*ctx, x, cred, *sockets, step, serverURL, buf, static_cast<size_t>(size));
    if (built < 0) {
        TV_LOGW("RTSP_SEND_COMMAND fail.\n");
        return TOVANTA_ERR_NOT_BUILT;
    }
    int rc = send_request(*rtspSock, buf, built, via);
    if (rc != TOVANTA_OK) {
        // As in handle_message(), a request that did not go out must not count as the one awaiting
        // its answer; the next SETUP picks video or audio by this step.
        x.dialogueStep = stepBefore;
        ctx->lastCommand = commandBefore;
    }
    return rc;
}

}  // namespace

int send_command(RTSP_CTX_T *ctx, RtspExtra &x, Credentials *cred, PUSH_SOCKETS_T *sockets, int32_t *rtspSock, int cmd,
                 char *buf, int size, const char *serverAddr, const char *serverURL, net::Conn *via) {
    return guard("RTSP_SEND_COMMAND", TOVANTA_ERR_NOT_BUILT, [&] {
        return send_command_unguarded(ctx, x, cred, sockets, rtspSock, cmd, buf, size, serverAddr, serverURL, via);
    });
}

// Sends through `via` when given, and `fd` is then ignored. Only TOVANTA_ERR_CONNECTION is
// reported; other results count as sent. `text` must be NUL-terminated as well as len long,
// because the log prints it as a string.
int send_request(int32_t fd, const char *text, int len, net::Conn *via) {
    const int rc = via != nullptr ? via->send_bytes(text, len) : net::socket_send(fd, text, len, net::kSendStream, nullptr, 0);
    if (rc == TOVANTA_ERR_CONNECTION) return TOVANTA_ERR_CONNECTION;
    const std::string_view req(text, static_cast<size_t>(len));
    // The leading line break makes the search match only at the start of a header line, not inside
    // a URL or a value. Requests with that header are logged through hide_authorization(), to keep
    // the credentials out of the log.
    if (req.find("\r\nAuthorization:") == std::string_view::npos) {
        TV_LOGD("SEND[%d]\n%s\n", len, text);
    } else {
        TV_LOGD("SEND[%d]\n%s\n", len, hide_authorization(req).c_str());
    }
    return TOVANTA_OK;
}

}  // namespace tv

extern "C" {

// Passes no credentials, and authorization_for() yields an empty value for null. Changes to x end
// with the call, so only ctx carries the dialogue to the next one.
int RTSP_SEND_COMMAND(RTSP_CTX_T *ctx, PUSH_SOCKETS_T *sockets, int32_t *rtspSock, int cmd, char *buf,
                      int size, const char *serverAddr, const char *serverURL) {
    tv::RtspExtra x = tv::exported_extra(ctx);
    return tv::send_command(ctx, x, nullptr, sockets, rtspSock, cmd, buf, size, serverAddr, serverURL);
}

// Takes the step from ctx as it stands on entry, so the same context must be passed for the whole
// dialogue. The unnamed address parameter is ignored.
int RTSP_HANDLE_COMMAND(RTSP_CTX_T *ctx, PUSH_SOCKETS_T *sockets, int32_t *rtspSock, const char *response,
                        int len, MEMORY_BUF_T *reqBuf, const char *, const char *serverURL, int *result) {
    return tv::guard("RTSP_HANDLE_COMMAND", TOVANTA_ERR_INVALID, [&] {
        tv::RtspExtra x = tv::exported_extra(ctx);
        return tv::handle_message(ctx, x, nullptr, sockets, rtspSock, response, len, reqBuf, serverURL, result,
                                  nullptr);
    });
}

// Sends one OPTIONS request and does not read the answer. The first parameter is ignored. With a
// size of 0 or less, `buf` must hold the URL length plus 128 bytes: 168 for a URL of 40
// characters.
int RTSP_SEND_HEARTBEAT_PACKET(void *, int32_t *rtspSock, char *buf, int size, const char *url) {
    return tv::guard("RTSP_SEND_HEARTBEAT_PACKET", TOVANTA_ERR_INVALID, [&] {
        if (rtspSock == nullptr || *rtspSock <= 0 || buf == nullptr || url == nullptr) return TOVANTA_ERR_INVALID;
        // A positive size bounds the text; otherwise the caller's buffer must hold the request.
        size_t cap = size > 0 ? static_cast<size_t>(size) : strlen(url) + 128;
        int built = tv::build_options(buf, cap, url);
        if (built < 0) return TOVANTA_ERR_INVALID;
        // Only a lost connection is reported; other send results are returned as success.
        return tv::net::socket_send(*rtspSock, buf, built, tv::net::kSendStream, nullptr, 0) == TOVANTA_ERR_CONNECTION
                   ? TOVANTA_ERR_CONNECTION
                   : TOVANTA_OK;
    });
}

}  // extern "C"
