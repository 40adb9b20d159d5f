/*
 * Puts malloc, calloc and free behind hooks kept in process-wide atomics. Both allocators ask
 * refused() before they touch the heap, and it turns the hook's answer into a null result or a
 * thrown std::bad_alloc. mem_free shows a non-null block to its own hook while the contents are
 * still intact, then releases it.
 */
#include "platform/alloc.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace tv {
namespace {
std::atomic<MemFailHook> g_failHook{nullptr};
std::atomic<bool> g_failThrows{false};
std::atomic<MemFreeHook> g_freeHook{nullptr};

bool refused(size_t bytes) {
    if (!mem_refused(bytes)) return false;
    // Thrown here and not in mem_refused(), so the throw setting does not affect a caller asking
    // that directly.
    if (g_failThrows.load(std::memory_order_acquire)) throw std::bad_alloc();
    return true;
}
}  // namespace

bool mem_refused(size_t bytes) {
    MemFailHook hook = g_failHook.load(std::memory_order_acquire);
    return hook != nullptr && hook(bytes);
}

void *mem_alloc(size_t bytes) { return refused(bytes) ? nullptr : malloc(bytes); }

void *mem_calloc(size_t count, size_t size) {
    // The product is what the hook sees; calloc itself checks it for overflow.
    return refused(count * size) ? nullptr : calloc(count, size);
}

void mem_set_fail_throws(bool throws) { g_failThrows.store(throws, std::memory_order_release); }

void mem_set_fail_hook(MemFailHook hook) { g_failHook.store(hook, std::memory_order_release); }

void mem_free(void *p) {
    MemFreeHook hook = g_freeHook.load(std::memory_order_acquire);
    if (hook != nullptr && p != nullptr) hook(p);
    free(p);
}

void mem_set_free_hook(MemFreeHook hook) { g_freeHook.store(hook, std::memory_order_release); }

}  // namespace tv
