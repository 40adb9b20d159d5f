// What a session keeps to authenticate its RTSP connections: the caller's credentials and the
// challenge being answered. It lives in the library's private session state, never in a record
// the caller can see, and is wiped when it is replaced and when the session stops.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

// The challenge being answered on one connection. Zero: none.
struct AuthState {
    uint32_t scheme;      // 0 none, 1 Basic, 2 Digest MD5, 3 Digest SHA-256
    uint32_t sess;        // Digest algorithm ...-sess
    uint32_t qopAuth;     // Digest qop=auth
    uint32_t nonceCount;  // Digest requests sent with this nonce
    uint32_t retried;     // bits: the request awaiting its answer repeats one refused with 401 (1), with a stale nonce (2)
    char realm[128];
    char nonce[256];
    char opaque[256];
    char cnonce[64];
};

struct Credentials {
    char userName[128];  // an empty userName asks for no authentication
    char password[128];
    AuthState auth;
};

// Zero-fills n bytes at p with stores the compiler keeps even when the block is freed or
// overwritten next.
void secure_wipe(void *p, size_t n);

// Wipes the credentials and the authentication state.
void rtsp_clear_credentials(Credentials *c);

// Wipes what c held and copies the caller's credentials in (null means empty). -1, leaving
// both empty, when one does not fit its field: a cut password could only be refused by the server.
int rtsp_set_credentials(Credentials *c, const char *userName, const char *password);

}  // namespace tv
