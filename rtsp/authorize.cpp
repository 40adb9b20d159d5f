// The connection's authentication state in RTSP_CTX_T and the Authorization value of each request.
#include <atomic>
#include <cstring>

#include "rtsp/auth.h"
#include "rtsp/rtsp_internal.h"

namespace tv {
namespace {

std::atomic<CnonceSource> g_cnonce{nullptr};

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

bool take_challenge(RTSP_CTX_T &ctx, std::string_view text) {
    auth::Challenge c = auth::strongest_challenge(text.data(), text.size());
    if (c.scheme == auth::Scheme::None) return false;
    // A connection that answered Digest never falls back to a weaker scheme.
    if (static_cast<uint32_t>(c.scheme) < ctx.auth.scheme) return false;
    CnonceSource source = g_cnonce.load();
    std::string cnonce = source != nullptr ? source() : auth::make_cnonce();
    RTSP_AUTH_T a{};
    if (!store(a.realm, c.realm) || !store(a.nonce, c.nonce) || !store(a.opaque, c.opaque) ||
        !store(a.cnonce, cnonce)) {
        return false;
    }
    a.scheme = static_cast<uint32_t>(c.scheme);
    a.sess = c.sess ? 1u : 0u;
    a.qopAuth = c.qopAuth ? 1u : 0u;
    a.retried = ctx.auth.retried;
    ctx.auth = a;
    return true;
}

std::string authorization_for(RTSP_CTX_T &ctx, const char *method, const std::string &uri) {
    RTSP_AUTH_T &a = ctx.auth;
    if (ctx.userName[0] == '\0') return std::string();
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
    if (c.scheme != auth::Scheme::Basic) ++a.nonceCount;
    return auth::authorization(c, text_of(ctx.userName), text_of(ctx.password), method, uri.c_str(),
                               a.nonceCount, text_of(a.cnonce));
}

}  // namespace tv
