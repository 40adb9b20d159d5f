// Why a connect failed, as the caller sees it: a class, the system's code and its text.
#pragma once

#include <netdb.h>

#include <atomic>
#include <cstdint>
#include <memory>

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

// True for a numeric IPv4 or IPv6 address: its lookup needs no network.
bool numeric_address(const char *name);

// A name lookup on a helper thread (through the resolver seam) that nobody waits for: fd()
// turns readable once the result is in. Dropped before that, the lookup is abandoned and its
// helper frees what it finds.
class PendingLookup {
public:
    // Null (the reason logged) when no helper takes it: too many lookups left running, no
    // thread, no descriptor. The caller counts that as EAI_AGAIN, as an abandoned lookup.
    // *busy set: refused only for want of a free helper, nothing logged; a later start may
    // succeed, and refused() logs the refusal of one that gives up.
    static std::unique_ptr<PendingLookup> start(const char *name, const addrinfo *hints, bool *busy);
    static void refused(const char *name);
    ~PendingLookup();
    PendingLookup(const PendingLookup &) = delete;
    PendingLookup &operator=(const PendingLookup &) = delete;

    int fd() const { return fd_; }
    bool done() const;
    // Once done(): the getaddrinfo code, the list in *res (the caller frees it).
    int take(addrinfo **res);

private:
    PendingLookup(void *lookup, int fd) : lookup_(lookup), fd_(fd) {}
    void *lookup_;  // shared with the helper until taken or dropped
    int fd_;
};

// ConvertDomain2IP with the getaddrinfo code of a failed lookup in *gaiError (0 otherwise).
int resolve_ipv4(const char *addr, char *out16, int *gaiError);

}  // namespace net
}  // namespace tv
