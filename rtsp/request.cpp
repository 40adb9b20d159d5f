/*
 * Writes the RTSP requests of the publishing dialogue as text into a caller's buffer and wraps
 * some of them as exported C routines. Builders that take a context append their lines to a
 * TextBuf, test ok() once at the end, and only then advance ctx.cseq, so a request that did not
 * fit leaves its number for the next attempt. RECORD, keep-alive and TEARDOWN share
 * build_session_request; ANNOUNCE and SETUP have their own line order, and build_options uses no
 * context at all.
 */
#include <cstring>

#include "platform/guard.h"
#include "rtsp/handshake.h"
#include "rtsp/rtsp_extra.h"
#include "rtsp/rtsp_internal.h"
#include "tovanta/rtsp.h"

namespace tv {
namespace {

constexpr const char *kVersion = "RTSP/1.0";

// Wraps instead of overflowing.
void advance_cseq(RTSP_CTX_T &ctx) { ctx.cseq = static_cast<int32_t>(static_cast<uint32_t>(ctx.cseq) + 1u); }

// The caller's User-Agent (TOVANTA_OPT_USER_AGENT), else ours.
const char *user_agent(const RtspExtra &x) {
    // The terminator is searched within the field because the name is later printed with %s, which
    // would read past a full array. An empty or unterminated name falls back to the fixed one.
    return x.userAgent[0] != '\0' && memchr(x.userAgent, '\0', sizeof x.userAgent) != nullptr ? x.userAgent
                                                                                              : TOVANTA_USER_AGENT;
}

void add_authorization(TextBuf &t, const char *authorization) {
    if (authorization != nullptr && authorization[0] != '\0') t.add("Authorization: %s\r\n", authorization);
}

void add_session(TextBuf &t, const RTSP_CTX_T &ctx, const RtspExtra &x) {
    const std::string_view id = request_session_id(ctx, x);
    t.add("Session: %.*s\r\n", static_cast<int>(id.size()), id.data());
}

// A request of the recording session: request line, an optional header line, CSeq, User-Agent,
// Authorization, Session.
int build_session_request(RTSP_CTX_T &ctx, const RtspExtra &x, const char *method, char *buf, size_t cap,
                          const char *url, const char *authorization, const char *extraLine = nullptr) {
    if (url == nullptr) return -1;
    TextBuf t(buf, cap);
    t.add("%s %s %s\r\n", method, url, kVersion);
    if (extraLine != nullptr) t.add("%s", extraLine);
    t.add("CSeq: %d\r\n", ctx.cseq);
    t.add("User-Agent: %s\r\n", user_agent(x));
    add_authorization(t, authorization);
    add_session(t, ctx, x);
    t.add("\r\n");
    if (!t.ok()) return -1;
    advance_cseq(ctx);
    return static_cast<int>(t.len());
}

}  // namespace

int build_announce(RTSP_CTX_T &ctx, const RtspExtra &x, char *buf, size_t cap, const char *url,
                   const char *authorization) {
    if (url == nullptr) return -1;
    TextBuf t(buf, cap);
    t.add("ANNOUNCE %s %s\r\n", url, kVersion);
    t.add("CSeq: %d\r\n", ctx.cseq);
    t.add("User-Agent: %s\r\n", user_agent(x));
    add_authorization(t, authorization);
    t.add("Content-Type: application/sdp\r\n");
    t.add("Content-Length: %u\r\n", ctx.sdpLen);
    // The blank line ends the headers and the description follows as the body. The precision keeps
    // the read inside ctx.sdp even if the field holds no NUL.
    t.add("\r\n%.*s", static_cast<int>(strnlen(ctx.sdp, sizeof ctx.sdp)), ctx.sdp);
    if (!t.ok()) return -1;
    advance_cseq(ctx);
    return static_cast<int>(t.len());
}

int build_setup(RTSP_CTX_T &ctx, const RtspExtra &x, const PUSH_SOCKETS_T &sockets, char *buf, size_t cap,
                const char *url, int stream, bool withSession, const char *authorization) {
    if (url == nullptr) return -1;
    bool video = stream == 1;
    TextBuf t(buf, cap);
    // Streams count from 1 in the code and from 0 in the URL: video, stream 1, becomes streamid=0
    // and stream 2 becomes streamid=1.
    t.add("SETUP %s/streamid=%d %s\r\n", url, stream - 1, kVersion);
    if (ctx.transport == TRANSPORT_TCP) {
        const int32_t *ch = video ? ctx.videoInterleaved : ctx.audioInterleaved;
        t.add("Transport: RTP/AVP/TCP;unicast;mode=record;interleaved=%d-%d\r\n", ch[0], ch[1]);
    } else {
        const int32_t *port = video ? sockets.videoClientPort : sockets.audioClientPort;
        t.add("Transport: RTP/AVP/UDP;unicast;client_port=%d-%d;mode=record\r\n", port[0], port[1]);
    }
    t.add("CSeq: %d\r\n", ctx.cseq);
    t.add("User-Agent: %s\r\n", user_agent(x));
    add_authorization(t, authorization);
    if (withSession) add_session(t, ctx, x);
    t.add("\r\n");
    if (!t.ok()) return -1;
    advance_cseq(ctx);
    return static_cast<int>(t.len());
}

int build_record(RTSP_CTX_T &ctx, const RtspExtra &x, char *buf, size_t cap, const char *url,
                 const char *authorization) {
    // An open range from time zero. The literal carries its own CRLF because extraLine is appended
    // as it stands.
    return build_session_request(ctx, x, "RECORD", buf, cap, url, authorization, "Range: npt=0.000-\r\n");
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

const char *keepalive_method(const RtspExtra &x) {
    // serverMethods is tested as a bit set, so a zeroed RtspExtra selects OPTIONS. Callers that
    // compute an Authorization value ask here too, so that its method equals the one in the
    // request line.
    return (x.serverMethods & kServerGetParameter) != 0 ? "GET_PARAMETER" : "OPTIONS";
}

int build_keepalive(RTSP_CTX_T &ctx, const RtspExtra &x, char *buf, size_t cap, const char *url,
                    const char *authorization) {
    return build_session_request(ctx, x, keepalive_method(x), buf, cap, url, authorization);
}

int build_teardown(RTSP_CTX_T &ctx, const RtspExtra &x, char *buf, size_t cap, const char *url,
                   const char *authorization) {
    return build_session_request(ctx, x, "TEARDOWN", buf, cap, url, authorization);
}

std::string hide_authorization(std::string_view request) {
    // The leading CRLF ties the match to the start of a header line, so the same word inside a URL
    // is not taken for the header.
    constexpr std::string_view kName = "\r\nAuthorization:";
    std::string out;
    size_t from = 0;
    for (size_t at = request.find(kName); at != std::string_view::npos; at = request.find(kName, from)) {
        size_t value = at + kName.size();
        size_t eol = request.find_first_of("\r\n", value);
        if (eol == std::string_view::npos) eol = request.size();
        // Keeps the text up to and including the colon: "Authorization: Basic abc" becomes
        // "Authorization: <hidden>".
        out.append(request.substr(from, value - from));
        out.append(" <hidden>");
        // Resumes at the line end, not after it, because that CRLF is the start of the match for
        // an Authorization header on the next line.
        from = eol;
    }
    out.append(request.substr(from));
    return out;
}

}  // namespace tv

extern "C" {

int RTSP_MAKE_ANNOUNCE(RTSP_CTX_T *ctx, char *buf, int size, const char *url) {
    return tv::guard("RTSP_MAKE_ANNOUNCE", TOVANTA_ERR_INVALID, [&] {
        // size is checked before the cast below, which would turn a negative value into a huge
        // capacity.
        if (ctx == nullptr || buf == nullptr || size <= 0) return TOVANTA_ERR_INVALID;
        // A zeroed RtspExtra stands for no session settings. The length is dropped: the caller
        // gets TOVANTA_OK and finds the end of the text by its NUL.
        return tv::build_announce(*ctx, tv::RtspExtra{}, buf, static_cast<size_t>(size), url) < 0 ? TOVANTA_ERR_INVALID
                                                                                                  : TOVANTA_OK;
    });
}

int RTSP_MAKE_SETUP(RTSP_CTX_T *ctx, PUSH_SOCKETS_T *sockets, char *buf, int size, const char *url,
                    int stream) {
    return tv::guard("RTSP_MAKE_SETUP", TOVANTA_ERR_INVALID, [&] {
        if (ctx == nullptr || sockets == nullptr || buf == nullptr || size <= 0) return TOVANTA_ERR_INVALID;
        return tv::build_setup(*ctx, tv::RtspExtra{}, *sockets, buf, static_cast<size_t>(size), url, stream,
                               tv::setup_names_session(stream)) < 0
                   ? TOVANTA_ERR_INVALID
                   : TOVANTA_OK;
    });
}

int RTSP_MAKE_PLAY(RTSP_CTX_T *ctx, char *buf, int size, const char *url) {
    return tv::guard("RTSP_MAKE_PLAY", TOVANTA_ERR_INVALID, [&] {
        if (ctx == nullptr || buf == nullptr || size <= 0) return TOVANTA_ERR_INVALID;
        return tv::build_record(*ctx, tv::RtspExtra{}, buf, static_cast<size_t>(size), url) < 0 ? TOVANTA_ERR_INVALID
                                                                                                : TOVANTA_OK;
    });
}

int RTSP_Make_Header(char *buf, int len) {
    return tv::guard("RTSP_Make_Header", TOVANTA_ERR_INVALID, [&] {
        // Only clears the buffer; a null buffer or a length of 0 or less is skipped and still
        // gives TOVANTA_OK.
        if (buf != nullptr && len > 0) memset(buf, 0, static_cast<size_t>(len));
        return TOVANTA_OK;
    });
}

}  // extern "C"
