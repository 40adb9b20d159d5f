// Why a connect failed, as the caller sees it: a class, the system's code and its text.
#pragma once

#include <netdb.h>

#include <atomic>
#include <cstdint>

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
// A name (not a numeric address) looked up on a thread with an interrupt attached runs on a
// helper thread; the caller waits on it and on the interrupt, and on a stop abandons it
// (EAI_AGAIN): the helper frees what it finds.
int resolve(const char *name, const addrinfo *hints, addrinfo **res);

// What ends a wait of the calling thread: a word that turns non-zero, and a descriptor that is
// written when it does (an eventfd; -1 when there is none).
struct Interrupt {
    const std::atomic<uint32_t> *stop;
    const std::atomic<int32_t> *wakeFd;
};
// The interrupt of this thread's lookups (nullptr: none, a lookup blocks). The pointee must
// outlive the attachment.
void interrupt_attach(const Interrupt *in);

// ConvertDomain2IP with the getaddrinfo code of a failed lookup in *gaiError (0 otherwise).
int resolve_ipv4(const char *addr, char *out16, int *gaiError);

}  // namespace net
}  // namespace tv
