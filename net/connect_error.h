// Why a connect failed, as the caller sees it: a class, the system's code and its text.
#pragma once

#include <netdb.h>

#include "tovanta/tovanta.h"

namespace tv {
namespace net {

// The class of a connect() errno. SO_SNDTIMEO expiring during connect shows as EINPROGRESS.
int connect_reason(int err);

// The class of a getaddrinfo() result other than 0.
int resolve_reason(int gaiError);

// A filled record: reason, code and text (cut to fit, always NUL-terminated).
TOVANTA_CONNECT_ERROR_T connect_error(int reason, int sysError, const char *text);

// The name lookup of the connect; tests install one (nullptr restores getaddrinfo).
using Resolver = int (*)(const char *name, const addrinfo *hints, addrinfo **res);
void set_resolver(Resolver r);
int resolve(const char *name, const addrinfo *hints, addrinfo **res);

// ConvertDomain2IP with the getaddrinfo code of a failed lookup in *gaiError (0 otherwise).
int resolve_ipv4(const char *addr, char *out16, int *gaiError);

}  // namespace net
}  // namespace tv
