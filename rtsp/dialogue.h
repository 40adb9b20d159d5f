// The thin layer over the dialogue step: it sends what the step returns on the RTSP
// connection. RTSP_SEND_COMMAND and RTSP_HANDLE_COMMAND are these without credentials (a 401 is
// an error answer for them) and without the refusal.
#pragma once

#include <cstdint>

#include "rtsp/handshake.h"
#include "tovanta/records.h"

namespace tv {
namespace net {
class Conn;
}

// One whole message from the server (len bytes, never read past). Results as
// RTSP_HANDLE_COMMAND; *refusal (when given) receives the non-2xx status that refused one
// of our requests, code 0 when none did; *outcome (when given) what the step made of it.
int handle_message(RTSP_CTX_T *ctx, RtspExtra &x, Credentials *cred, PUSH_SOCKETS_T *sockets, int32_t *rtspSock,
                   const char *msg, int len, MEMORY_BUF_T *reqBuf, const char *serverURL, int *result, Refusal *refusal,
                   Outcome *outcome = nullptr, net::Conn *via = nullptr);

// Builds and sends a request of the dialogue; results as RTSP_SEND_COMMAND. cred (or null)
// authenticates the connection. via (or null): the connection the requests go through.
int send_command(RTSP_CTX_T *ctx, RtspExtra &x, Credentials *cred, PUSH_SOCKETS_T *sockets, int32_t *rtspSock, int cmd,
                 char *buf, int size, const char *serverAddr, const char *serverURL, net::Conn *via = nullptr);

// What the exported routines, which see only the caller's record, take for the rest: the zero
// settings, and the step awaiting its answer told by the last command and the CSeq (they take
// no 401 up, so ANNOUNCE is CSeq 1 and the video SETUP CSeq 2).
RtspExtra exported_extra(const RTSP_CTX_T *ctx);

}  // namespace tv
