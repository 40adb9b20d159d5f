#include "net/connect_error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/fd_close.h"
#include "platform/log.h"

namespace tv {
namespace net {
namespace {

std::atomic<Resolver> g_resolver{nullptr};
thread_local const Interrupt *t_interrupt = nullptr;

// Lookups a stop left behind may hang as long as the system's resolver does; beyond this many
// at once a new one is refused rather than another thread started.
constexpr int kMaxLookups = 16;
// The wait looks at the stop word at least this often, wake-up descriptor or not.
constexpr int kRecheckMs = 100;
std::atomic<int> g_lookups{0};

int call_resolver(Resolver r, const char *name, const addrinfo *hints, addrinfo **res) {
    return r != nullptr ? r(name, hints, res) : getaddrinfo(name, nullptr, hints, res);
}

// One lookup shared by the waiting thread and its helper; the last of the two to let go frees
// it, and with it a result nobody took.
struct Lookup {
    std::string name;
    addrinfo hints;
    Resolver resolver;
    int doneFd;                      // eventfd: written once the result is in
    std::atomic<bool> done{false};   // rc and res are the helper's until this is set
    int rc = EAI_SYSTEM;
    addrinfo *res = nullptr;
    std::atomic<int> owners{2};
};

void let_go(Lookup *l) {
    if (l->owners.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (l->res != nullptr) freeaddrinfo(l->res);
    close(l->doneFd);
    delete l;
}

void *run_lookup(void *arg) {
    auto *l = static_cast<Lookup *>(arg);
    l->rc = call_resolver(l->resolver, l->name.c_str(), &l->hints, &l->res);
    l->done.store(true, std::memory_order_release);
    const uint64_t one = 1;
    ssize_t n = write(l->doneFd, &one, sizeof one);
    (void)n;
    g_lookups.fetch_sub(1);
    let_go(l);
    return nullptr;
}

bool numeric(const char *name) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

// The result of l once it is in, or EAI_AGAIN when the stop word is set first.
int wait_lookup(Lookup *l, const Interrupt &in, addrinfo **res) {
    for (;;) {
        if (l->done.load(std::memory_order_acquire)) {
            const int rc = l->rc;
            *res = l->res;
            l->res = nullptr;
            let_go(l);
            return rc;
        }
        if (in.stop->load(std::memory_order_acquire) != 0) {
            let_go(l);
            return EAI_AGAIN;
        }
        const int wakeFd = in.wakeFd != nullptr ? in.wakeFd->load(std::memory_order_acquire) : -1;
        pollfd p[2] = {{l->doneFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int rc = poll(p, 2, kRecheckMs);
        if (rc > 0 && (p[1].revents & POLLIN) != 0) {
            uint64_t count;
            ssize_t n = read(wakeFd, &count, sizeof count);
            (void)n;
        }
    }
}

void log_refused(const char *name) {
    TV_LOGW("name lookup of %s refused: %d lookups still running\n", name, kMaxLookups);
}

// A lookup on a helper thread, shared with it until the result is in; null, with the reason
// logged, when no helper can take it. With busy, a refusal for want of a free helper is told
// there instead of logged.
Lookup *start_lookup(Resolver r, const char *name, const addrinfo *hints, bool *busy = nullptr) {
    std::unique_ptr<Lookup> l(new Lookup);
    l->name = name;
    memset(&l->hints, 0, sizeof l->hints);
    l->hints.ai_flags = hints->ai_flags;
    l->hints.ai_family = hints->ai_family;
    l->hints.ai_socktype = hints->ai_socktype;
    l->hints.ai_protocol = hints->ai_protocol;
    l->resolver = r;
    l->doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (l->doneFd < 0) {
        TV_LOGW("name lookup of %s: no eventfd (errno %d)\n", name, errno);
        return nullptr;
    }
    if (g_lookups.fetch_add(1) >= kMaxLookups) {
        g_lookups.fetch_sub(1);
        close(l->doneFd);
        if (busy != nullptr) {
            *busy = true;
        } else {
            log_refused(name);
        }
        return nullptr;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t helper;
    const int err = pthread_create(&helper, &attr, &run_lookup, l.get());
    pthread_attr_destroy(&attr);
    if (err != 0) {
        g_lookups.fetch_sub(1);
        close(l->doneFd);
        TV_LOGW("name lookup of %s: no helper thread (%d)\n", name, err);
        return nullptr;
    }
    return l.release();
}

int resolve_interruptible(Resolver r, const char *name, const addrinfo *hints, addrinfo **res, const Interrupt &in) {
    if (in.stop->load(std::memory_order_acquire) != 0) return EAI_AGAIN;
    Lookup *l = start_lookup(r, name, hints);
    if (l == nullptr) return EAI_AGAIN;
    return wait_lookup(l, in, res);
}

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
    const Interrupt *in = t_interrupt;
    // A numeric address needs no network: looked up here, at once.
    if (in == nullptr || in->stop == nullptr || numeric(name)) return call_resolver(r, name, hints, res);
    *res = nullptr;
    return resolve_interruptible(r, name, hints, res, *in);
}

void interrupt_attach(const Interrupt *in) { t_interrupt = in; }

bool numeric_address(const char *name) { return numeric(name); }

std::unique_ptr<PendingLookup> PendingLookup::start(const char *name, const addrinfo *hints, bool *busy) {
    if (busy != nullptr) *busy = false;
    Lookup *l = start_lookup(g_resolver.load(), name, hints, busy);
    if (l == nullptr) return nullptr;
    // The owner watches a descriptor of its own: the helper may close the lookup's at any time.
    const int fd = fcntl(l->doneFd, F_DUPFD_CLOEXEC, 1);
    if (fd < 0) {
        TV_LOGW("name lookup of %s: no descriptor (errno %d)\n", name, errno);
        let_go(l);
        return nullptr;
    }
    return std::unique_ptr<PendingLookup>(new PendingLookup(l, fd));
}

void PendingLookup::refused(const char *name) { log_refused(name); }

PendingLookup::~PendingLookup() {
    if (lookup_ != nullptr) let_go(static_cast<Lookup *>(lookup_));
    before_close(fd_);
    close(fd_);
}

bool PendingLookup::done() const {
    return lookup_ == nullptr || static_cast<const Lookup *>(lookup_)->done.load(std::memory_order_acquire);
}

int PendingLookup::take(addrinfo **res) {
    *res = nullptr;
    auto *l = static_cast<Lookup *>(lookup_);
    if (l == nullptr || !l->done.load(std::memory_order_acquire)) return EAI_AGAIN;
    const int rc = l->rc;
    *res = l->res;
    l->res = nullptr;
    let_go(l);
    lookup_ = nullptr;
    return rc;
}

}  // namespace net
}  // namespace tv
