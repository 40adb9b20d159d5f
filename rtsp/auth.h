// RTSP authentication: reading WWW-Authenticate challenges and answering them
// (RFC 7235 framework, RFC 7617 Basic, RFC 7616 Digest with MD5 and SHA-256).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv {
namespace auth {

enum class Scheme { None = 0, Basic = 1, DigestMd5 = 2, DigestSha256 = 3 };  // weakest first

struct Challenge {
    Scheme scheme = Scheme::None;
    bool sess = false;     // algorithm ...-sess
    bool qopAuth = false;  // qop offered and includes "auth"
    bool stale = false;    // Digest stale=true: only the nonce was out of date
    std::string realm, nonce, opaque;
};

// The strongest supported challenge among the WWW-Authenticate headers of a response, each
// of which may hold several challenges (RFC 7235 4.1); at most len bytes of text are read.
// Scheme::None when there is none.
Challenge strongest_challenge(const char *response, size_t len);

// The value of an Authorization header for one request.
std::string authorization(const Challenge &c, const std::string &user, const std::string &password,
                          const char *method, const char *uri, uint32_t nonceCount,
                          const std::string &cnonce);

// A fresh client nonce (hex text).
std::string make_cnonce();

}  // namespace auth
}  // namespace tv
