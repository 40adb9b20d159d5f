/*
 * Builds the keep-alive and TEARDOWN requests of a recording session and, in the send variants,
 * passes them on to send_request. Both paths meet in build_session_request, which gets an
 * Authorization value for the method and URL and hands it to a builder that writes the text and
 * advances ctx.cseq. Arguments are checked first, so a refused call spends neither a CSeq nor a
 * Digest nonce count.
 */
#include "rtsp/keepalive.h"

#include <cstring>
#include <string>

#include "platform/log.h"
#include "rtsp/rtsp_internal.h"
#include "tovanta/codes.h"

namespace tv {
namespace {

using Builder = int (*)(RTSP_CTX_T &, const RtspExtra &, char *, size_t, const char *, const char *);

int build_session_request(RTSP_CTX_T *ctx, const RtspExtra &x, Credentials *cred, char *buf, int size, const char *url,
                          const char *method, Builder build) {
    if (ctx == nullptr || buf == nullptr || size <= 0 || url == nullptr) return TOVANTA_ERR_INVALID;
    // Computed before the build because the value becomes a header line. method must be the one
    // the builder writes, as a Digest answer covers method and URI.
    std::string authorization = authorization_for(cred, method, url);
    int built = build(*ctx, x, buf, static_cast<size_t>(size), url, authorization.c_str());
    // The value is derived from the credentials, so this local copy is wiped before the failure
    // return below as well.
    secure_wipe(&authorization[0], authorization.size());
    if (built < 0) {
        TV_LOGW("RTSP %s fail.\n", method);
        return TOVANTA_ERR_NOT_BUILT;
    }
    return built;
}

int send_session_request(RTSP_CTX_T *ctx, const RtspExtra &x, Credentials *cred, int32_t *sock, char *buf, int size,
                         const char *url, const char *method, Builder build) {
    // Descriptor 0 counts as no connection.
    if (sock == nullptr || *sock <= 0) return TOVANTA_ERR_INVALID;
    const int built = build_session_request(ctx, x, cred, buf, size, url, method, build);
    if (built < 0) return built;
    return send_request(*sock, buf, built);
}

}  // namespace

int rtsp_send_keepalive(RTSP_CTX_T *ctx, const RtspExtra &x, Credentials *cred, int32_t *sock, char *buf, int size,
                        const char *url) {
    if (ctx == nullptr) return TOVANTA_ERR_INVALID;
    return send_session_request(ctx, x, cred, sock, buf, size, url, keepalive_method(x), &build_keepalive);
}

int rtsp_build_keepalive(RTSP_CTX_T *ctx, const RtspExtra &x, Credentials *cred, char *buf, int size, const char *url) {
    if (ctx == nullptr) return TOVANTA_ERR_INVALID;
    return build_session_request(ctx, x, cred, buf, size, url, keepalive_method(x), &build_keepalive);
}

int rtsp_build_teardown(RTSP_CTX_T *ctx, const RtspExtra &x, Credentials *cred, char *buf, int size, const char *url) {
    return build_session_request(ctx, x, cred, buf, size, url, "TEARDOWN", &build_teardown);
}

int rtsp_keepalive_interval(const RtspExtra &x) {
    if (x.sessionTimeout <= 0) return kKeepaliveDefaultSec;
    // A time-out of 60 gives 30 and 3 gives 1; for 1 the integer division would give 0, hence the
    // floor.
    return x.sessionTimeout >= 2 ? x.sessionTimeout / 2 : 1;
}

int rtsp_send_teardown(RTSP_CTX_T *ctx, const RtspExtra &x, Credentials *cred, int32_t *sock, char *buf, int size,
                       const char *url) {
    return send_session_request(ctx, x, cred, sock, buf, size, url, "TEARDOWN", &build_teardown);
}

}  // namespace tv
