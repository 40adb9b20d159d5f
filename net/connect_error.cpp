#include "net/connect_error.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tv {
namespace net {
namespace {

std::atomic<Resolver> g_resolver{nullptr};

}  // namespace

int connect_reason(int err) {
    switch (err) {
        case ECONNREFUSED: return TOVANTA_CONNECT_REFUSED;
        case ETIMEDOUT:
        case EINPROGRESS:
        case EAGAIN: return TOVANTA_CONNECT_TIMED_OUT;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN: return TOVANTA_CONNECT_UNREACHABLE;
        default: return TOVANTA_CONNECT_OTHER;
    }
}

int resolve_reason(int gaiError) {
    switch (gaiError) {
        case EAI_NONAME:
        case EAI_NODATA:
        case EAI_AGAIN:
        case EAI_FAIL:
        case EAI_ADDRFAMILY: return TOVANTA_CONNECT_NO_SUCH_HOST;
        default: return TOVANTA_CONNECT_OTHER;
    }
}

TOVANTA_CONNECT_ERROR_T connect_error(int reason, int sysError, const char *text) {
    TOVANTA_CONNECT_ERROR_T e;
    memset(&e, 0, sizeof e);
    e.reason = reason;
    e.sysError = sysError;
    if (text != nullptr) {
        size_t n = strnlen(text, sizeof e.text - 1);
        memcpy(e.text, text, n);
    }
    return e;
}

void set_resolver(Resolver r) { g_resolver.store(r); }

int resolve(const char *name, const addrinfo *hints, addrinfo **res) {
    Resolver r = g_resolver.load();
    return r != nullptr ? r(name, hints, res) : getaddrinfo(name, nullptr, hints, res);
}

}  // namespace net
}  // namespace tv
