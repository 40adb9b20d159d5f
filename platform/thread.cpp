/*
 * Sends thread creation through an atomically swapped function pointer; with none installed,
 * pthread_create gets the arguments unchanged, and the callee's result code is returned as is.
 */
#include "platform/thread.h"

#include <atomic>

namespace tv {
namespace {
std::atomic<ThreadCreateFn> g_create{nullptr};
}

int thread_create(pthread_t *tid, const pthread_attr_t *attr, void *(*routine)(void *), void *arg) {
    ThreadCreateFn fn = g_create.load(std::memory_order_acquire);
    return fn != nullptr ? fn(tid, attr, routine, arg) : pthread_create(tid, attr, routine, arg);
}

void thread_create_set(ThreadCreateFn fn) { g_create.store(fn, std::memory_order_release); }

}  // namespace tv
