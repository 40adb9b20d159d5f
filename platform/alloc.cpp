#include "platform/alloc.h"

#include <atomic>
#include <cstdlib>

namespace tv {
namespace {
std::atomic<MemFailHook> g_failHook{nullptr};

bool refused(size_t bytes) {
    MemFailHook hook = g_failHook.load(std::memory_order_acquire);
    return hook != nullptr && hook(bytes);
}
}  // namespace

void *mem_alloc(size_t bytes) { return refused(bytes) ? nullptr : malloc(bytes); }

void *mem_calloc(size_t count, size_t size) {
    // The product is what the hook sees; calloc itself checks it for overflow.
    return refused(count * size) ? nullptr : calloc(count, size);
}

void mem_set_fail_hook(MemFailHook hook) { g_failHook.store(hook, std::memory_order_release); }

}  // namespace tv
