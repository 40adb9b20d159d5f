// Requests of a recording session, for the push thread: the keep-alive and TEARDOWN.
// Both take the next CSeq of the connection, carry the bare session identifier and, once the
// connection is authenticated, an Authorization header. The caller passes a request buffer
// of at least kRequestBufSize bytes (its contents are overwritten) and reads and drops the
// answers itself.
#pragma once

#include <cstdint>

#include "rtsp/credentials.h"
#include "rtsp/rtsp_extra.h"
#include "tovanta/records.h"

namespace tv {

// Enough for any request of the dialogue except ANNOUNCE with its description.
constexpr int kRequestBufSize = 4096;

// Keep-alive period when the server announced no session time-out.
constexpr int kKeepaliveDefaultSec = 30;

// Sends OPTIONS with the Session header for url (the session URL); cred (or null) authenticates
// it. 0 sent; -1 argument error (nothing changes); -2 the request does not fit buf; -1000 the
// connection is unusable (end the cycle).
int rtsp_send_keepalive(RTSP_CTX_T *ctx, const RtspExtra &x, Credentials *cred, int32_t *sock, char *buf, int size,
                        const char *url);

// The same requests built into buf for a connection that sends them itself: the length, or
// -1 / -2 as above (-2 logged).
int rtsp_build_keepalive(RTSP_CTX_T *ctx, const RtspExtra &x, Credentials *cred, char *buf, int size, const char *url);
int rtsp_build_teardown(RTSP_CTX_T *ctx, const RtspExtra &x, Credentials *cred, char *buf, int size, const char *url);

// Seconds between keep-alives: half the time-out of the Session header (at least 1), else 30.
int rtsp_keepalive_interval(const RtspExtra &x);

// Sends TEARDOWN for url. Results as rtsp_send_keepalive.
int rtsp_send_teardown(RTSP_CTX_T *ctx, const RtspExtra &x, Credentials *cred, int32_t *sock, char *buf, int size,
                       const char *url);

}  // namespace tv
