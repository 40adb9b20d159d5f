// The publishing dialogue: each "200 OK" is answered at once with the next request,
// ANNOUNCE -> SETUP video -> [SETUP audio] -> RECORD.
#include <cstring>

#include "platform/log.h"
#include "rtsp/rtsp_internal.h"
#include "tovanta/net.h"
#include "tovanta/rtsp.h"

namespace tv {
namespace {

constexpr int kStreamMode = 1;  // Zarn_Socket_Send: whole buffer on the TCP connection

int send_text(int fd, const char *text, int len) {
    return Zarn_Socket_Send(fd, text, len, kStreamMode, nullptr, 0);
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

int send_next(const Answer &a, int cmd) {
    char *buf = a.reqBuf ? a.reqBuf->data : nullptr;
    int size = a.reqBuf ? a.reqBuf->size : 0;
    return RTSP_SEND_COMMAND(a.ctx, a.sockets, a.rtspSock, cmd, buf, size, a.serverAddr, a.serverURL);
}

void take_session_id(const Answer &a) { parse_session_id(a.text, a.ctx->sessionId, sizeof a.ctx->sessionId); }

int on_announce_answer(const Answer &a) {
    take_session_id(a);
    return send_next(a, RTSP_CMD_SETUP);
}

int on_setup_answer(const Answer &a) {
    // cseq tells the two SETUP answers apart: 3 after the video one, 4 after the audio one.
    const int32_t arrival = a.ctx->cseq;
    take_session_id(a);
    bool audio_next = arrival == 3 && static_cast<int32_t>(a.ctx->audioCodec) >= 1;
    int rc = send_next(a, audio_next ? RTSP_CMD_SETUP : RTSP_CMD_RECORD);

    PortPair ports = parse_server_port(a.text);
    int32_t *pair = nullptr;
    if (a.sockets != nullptr) {
        if (arrival == 3) pair = a.sockets->videoServerPort;
        if (arrival == 4) pair = a.sockets->audioServerPort;
    }
    for (int i = 0; pair != nullptr && i < ports.count; ++i) pair[i] = ports.port[i];
    return rc;
}

int on_record_answer(const Answer &a) {
    if (a.result != nullptr) *a.result = TOVANTA_RECORD_ANSWERED;
    return TOVANTA_OK;
}

}  // namespace
}  // namespace tv

extern "C" {

int RTSP_SEND_COMMAND(RTSP_CTX_T *ctx, PUSH_SOCKETS_T *sockets, int32_t *rtspSock, int cmd, char *buf,
                      int size, const char *serverAddr, const char *serverURL) {
    if (ctx == nullptr || sockets == nullptr || rtspSock == nullptr || *rtspSock <= 0 || buf == nullptr ||
        size <= 0 || serverURL == nullptr) {
        return TOVANTA_ERR_INVALID;
    }
    const size_t cap = static_cast<size_t>(size);
    int built = -1;
    switch (cmd) {
        case RTSP_CMD_ANNOUNCE:
            if (RTSP_CHECK_SDP(ctx, serverAddr) != 0) {
                TV_LOGD("RTSP_SEND_COMMAND fail.\n");
                return TOVANTA_ERR_NOT_BUILT;
            }
            ctx->cseq = 1;
            built = tv::build_announce(*ctx, buf, cap, serverURL);
            ctx->lastCommand = RTSP_CMD_ANNOUNCE;
            break;
        case RTSP_CMD_SETUP:
            built = tv::build_setup(*ctx, *sockets, buf, cap, serverURL, ctx->cseq == 2 ? 1 : 2);
            break;
        case RTSP_CMD_RECORD:
            // Next CSeq in sequence: 3 without audio, 4 with it.
            built = tv::build_record(*ctx, buf, cap, serverURL);
            break;
        default: break;
    }
    if (built < 0) {
        TV_LOGD("RTSP_SEND_COMMAND fail.\n");
        return TOVANTA_ERR_NOT_BUILT;
    }
    int rc = tv::send_text(*rtspSock, buf, built);
    if (rc == TOVANTA_ERR_CONNECTION) return rc;
    TV_LOGD("SEND[%d]\n%s\n", built, buf);
    ctx->lastCommand = static_cast<uint32_t>(cmd);
    return TOVANTA_OK;
}

int RTSP_HANDLE_COMMAND(RTSP_CTX_T *ctx, PUSH_SOCKETS_T *sockets, int32_t *rtspSock, const char *response,
                        int len, MEMORY_BUF_T *reqBuf, const char *serverAddr, const char *serverURL,
                        int *result) {
    // Never read past len, whether or not the text is NUL-terminated within it.
    std::string_view text = tv::response_text(response, len);
    TV_LOGD("RECV[%d]\n%.*s\n", len, static_cast<int>(text.size()), text.data());
    if (!tv::response_ok(text)) {
        TV_LOGD("ERROR:  Response from Server:\n%.*s\n", static_cast<int>(text.size()), text.data());
        return TOVANTA_ERR_INVALID;
    }
    if (ctx == nullptr) return TOVANTA_ERR_INVALID;
    const tv::Answer a{ctx, sockets, rtspSock, text, reqBuf, serverAddr, serverURL, result};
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
    return tv::send_text(*rtspSock, buf, built) == TOVANTA_ERR_CONNECTION ? TOVANTA_ERR_CONNECTION
                                                                          : TOVANTA_OK;
}

}  // extern "C"
