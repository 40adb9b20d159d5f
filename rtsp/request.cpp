#include <cstring>

#include "rtsp/rtsp_internal.h"
#include "tovanta/rtsp.h"

namespace tv {
namespace {

constexpr const char *kVersion = "RTSP/1.0";

// Wraps instead of overflowing; the dialogue itself never gets past 5.
void advance_cseq(RTSP_CTX_T &ctx) { ctx.cseq = static_cast<int32_t>(static_cast<uint32_t>(ctx.cseq) + 1u); }

}  // namespace

int build_announce(RTSP_CTX_T &ctx, char *buf, size_t cap, const char *url) {
    if (url == nullptr) return -1;
    TextBuf t(buf, cap);
    t.add("ANNOUNCE %s %s\r\n", url, kVersion);
    t.add("CSeq: %d\r\n", ctx.cseq);
    t.add("User-Agent: %s\r\n", TOVANTA_USER_AGENT);
    t.add("Content-Type: application/sdp\r\n");
    t.add("Content-Length: %u\r\n", ctx.sdpLen);
    t.add("\r\n%.*s", static_cast<int>(strnlen(ctx.sdp, sizeof ctx.sdp)), ctx.sdp);
    if (!t.ok()) return -1;
    advance_cseq(ctx);
    return static_cast<int>(t.len());
}

int build_setup(RTSP_CTX_T &ctx, const PUSH_SOCKETS_T &sockets, char *buf, size_t cap, const char *url,
                int stream) {
    if (url == nullptr) return -1;
    bool video = stream == 1;
    TextBuf t(buf, cap);
    t.add("SETUP %s/streamid=%d %s\r\n", url, stream - 1, kVersion);
    if (ctx.transport == TRANSPORT_TCP) {
        const int32_t *ch = video ? ctx.videoInterleaved : ctx.audioInterleaved;
        t.add("Transport: RTP/AVP/TCP;unicast;mode=record;interleaved=%d-%d\r\n", ch[0], ch[1]);
    } else {
        const int32_t *port = video ? sockets.videoClientPort : sockets.audioClientPort;
        t.add("Transport: RTP/AVP/UDP;unicast;client_port=%d-%d;mode=record\r\n", port[0], port[1]);
    }
    t.add("CSeq: %d\r\n", ctx.cseq);
    t.add("User-Agent: %s\r\n", TOVANTA_USER_AGENT);
    // Only the SETUP that carries CSeq 3 (the audio one) names the session.
    if (ctx.cseq == 3) {
        t.add("Session: %.*s\r\n", static_cast<int>(strnlen(ctx.sessionId, sizeof ctx.sessionId)),
              ctx.sessionId);
    }
    t.add("\r\n");
    if (!t.ok()) return -1;
    advance_cseq(ctx);
    return static_cast<int>(t.len());
}

int build_record(RTSP_CTX_T &ctx, char *buf, size_t cap, const char *url) {
    if (url == nullptr) return -1;
    TextBuf t(buf, cap);
    t.add("RECORD %s %s\r\n", url, kVersion);
    t.add("Range: npt=0.000-\r\n");
    t.add("CSeq: %d\r\n", ctx.cseq);
    t.add("User-Agent: %s\r\n", TOVANTA_USER_AGENT);
    t.add("Session: %.*s\r\n", static_cast<int>(strnlen(ctx.sessionId, sizeof ctx.sessionId)), ctx.sessionId);
    t.add("\r\n");
    if (!t.ok()) return -1;
    advance_cseq(ctx);
    return static_cast<int>(t.len());
}

int build_options(char *buf, size_t cap, const char *url) {
    if (url == nullptr) return -1;
    TextBuf t(buf, cap);
    t.add("OPTIONS %s %s\r\n", url, kVersion);
    t.add("CSeq: %d\r\n", 1);
    t.add("User-Agent: %s\r\n", TOVANTA_USER_AGENT);
    t.add("\r\n");
    return t.ok() ? static_cast<int>(t.len()) : -1;
}

}  // namespace tv

extern "C" {

int RTSP_MAKE_ANNOUNCE(RTSP_CTX_T *ctx, char *buf, int size, const char *url) {
    if (ctx == nullptr || buf == nullptr || size <= 0) return TOVANTA_ERR_INVALID;
    return tv::build_announce(*ctx, buf, static_cast<size_t>(size), url) < 0 ? TOVANTA_ERR_INVALID
                                                                             : TOVANTA_OK;
}

int RTSP_MAKE_SETUP(RTSP_CTX_T *ctx, PUSH_SOCKETS_T *sockets, char *buf, int size, const char *url,
                    int stream) {
    if (ctx == nullptr || sockets == nullptr || buf == nullptr || size <= 0) return TOVANTA_ERR_INVALID;
    return tv::build_setup(*ctx, *sockets, buf, static_cast<size_t>(size), url, stream) < 0
               ? TOVANTA_ERR_INVALID
               : TOVANTA_OK;
}

int RTSP_MAKE_PLAY(RTSP_CTX_T *ctx, char *buf, int size, const char *url) {
    if (ctx == nullptr || buf == nullptr || size <= 0) return TOVANTA_ERR_INVALID;
    return tv::build_record(*ctx, buf, static_cast<size_t>(size), url) < 0 ? TOVANTA_ERR_INVALID : TOVANTA_OK;
}

int RTSP_Make_Header(char *buf, int len) {
    if (buf != nullptr && len > 0) memset(buf, 0, static_cast<size_t>(len));
    return TOVANTA_OK;
}

}  // extern "C"
