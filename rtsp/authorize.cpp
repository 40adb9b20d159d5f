// The caller's credentials, the connection's authentication state and the Authorization value of
// each request.
#include <atomic>
#include <cstring>

#include "platform/log.h"
#include "rtsp/auth.h"
#include "rtsp/rtsp_internal.h"
#include "tovanta/codes.h"

namespace tv {
namespace {

// Null selects auth::make_cnonce(). Atomic, so it can be replaced while another thread is in
// take_challenge().
std::atomic<CnonceSource> g_cnonce{nullptr};

// Refuses a value that would leave no room for the NUL, or that contains one, since text_of()
// would read it back cut short. A realm may thus have at most 127 bytes.
template <size_t N>
bool store(char (&field)[N], const std::string &value) {
    if (value.size() >= N || value.find('\0') != std::string::npos) return false;
    memset(field, 0, N);
    memcpy(field, value.data(), value.size());
    return true;
}

template <size_t N>
std::string text_of(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

}  // namespace

void set_cnonce_source(CnonceSource source) { g_cnonce.store(source); }

void secure_wipe(void *p, size_t n) {
    volatile unsigned char *b = static_cast<volatile unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) b[i] = 0;
    // The stores are done before whatever frees or reuses the block.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

void rtsp_clear_credentials(Credentials *c) {
    if (c != nullptr) secure_wipe(c, sizeof *c);
}

// Wipes before it copies, so the arguments must not point into *c. The zeros left by the wipe also
// terminate both strings, as the copies below bring no NUL.
int rtsp_set_credentials(Credentials *c, const char *userName, const char *password) {
    if (c == nullptr) return TOVANTA_ERR_INVALID;
    rtsp_clear_credentials(c);
    const char *user = userName != nullptr ? userName : "";
    const char *pass = password != nullptr ? password : "";
    const size_t ul = strlen(user), pl = strlen(pass);
    // Both lengths are checked before either copy, so a user name is never stored without its
    // password.
    if (ul >= sizeof c->userName || pl >= sizeof c->password) {
        TV_LOGW("RTSP credentials too long, authentication disabled.\n");
        return TOVANTA_ERR_INVALID;
    }
    memcpy(c->userName, user, ul);
    memcpy(c->password, pass, pl);
    return TOVANTA_OK;
}

// Forgets the challenge but keeps user name and password, so a new connection can be authenticated
// afresh.
void auth_reset(Credentials *cred) {
    if (cred != nullptr) secure_wipe(&cred->auth, sizeof cred->auth);
}

// Returns true once the challenge is stored and authorization_for() can answer it. On false
// cred.auth is unchanged.
bool take_challenge(Credentials &cred, std::string_view text) {
    auth::Challenge c = auth::strongest_challenge(text.data(), text.size());
    if (c.scheme == auth::Scheme::None) return false;
    // A connection that answered Digest never falls back to a weaker scheme.
    if (static_cast<uint32_t>(c.scheme) < cred.auth.scheme) return false;
    CnonceSource source = g_cnonce.load();
    std::string cnonce = source != nullptr ? source() : auth::make_cnonce();
    // Built aside and copied over only when all four texts fit: a shortened nonce or realm would
    // give a wrong hash. nonceCount starts again at 0 for the new nonce.
    AuthState a{};
    const bool stored = store(a.realm, c.realm) && store(a.nonce, c.nonce) && store(a.opaque, c.opaque) &&
                        store(a.cnonce, cnonce);
    if (stored) {
        a.scheme = static_cast<uint32_t>(c.scheme);
        a.sess = c.sess ? 1u : 0u;
        a.qopAuth = c.qopAuth ? 1u : 0u;
        // The retry bits describe the request in flight, not the challenge, so they outlive the
        // replacement.
        a.retried = cred.auth.retried;
        secure_wipe(&cred.auth, sizeof cred.auth);
        cred.auth = a;
    }
    secure_wipe(&a, sizeof a);
    return stored;
}

// An empty result means the request carries no Authorization. Call it once for each request sent,
// because every Digest call uses up a nonce count.
std::string authorization_for(Credentials *cred, const char *method, const std::string &uri) {
    if (cred == nullptr || cred->userName[0] == '\0') return std::string();
    AuthState &a = cred->auth;
    auth::Challenge c;
    switch (a.scheme) {
        case static_cast<uint32_t>(auth::Scheme::Basic): c.scheme = auth::Scheme::Basic; break;
        case static_cast<uint32_t>(auth::Scheme::DigestMd5): c.scheme = auth::Scheme::DigestMd5; break;
        case static_cast<uint32_t>(auth::Scheme::DigestSha256): c.scheme = auth::Scheme::DigestSha256; break;
        default: return std::string();
    }
    c.sess = a.sess != 0;
    c.qopAuth = a.qopAuth != 0;
    c.realm = text_of(a.realm);
    c.nonce = text_of(a.nonce);
    c.opaque = text_of(a.opaque);
    // Counted before use, so the first request with a nonce carries nc=00000001. Basic has no
    // nonce to count.
    if (c.scheme != auth::Scheme::Basic) ++a.nonceCount;
    return auth::authorization(c, text_of(cred->userName), text_of(cred->password), method, uri.c_str(),
                               a.nonceCount, text_of(a.cnonce));
}

}  // namespace tv
