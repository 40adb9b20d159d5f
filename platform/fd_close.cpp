/*
 * Keeps a watcher and its context per thread; before_close() passes non-negative descriptors to
 * the calling thread's watcher alone.
 */
#include "platform/fd_close.h"

namespace tv {
namespace {

thread_local CloseWatcher t_watcher = nullptr;
thread_local void *t_ctx = nullptr;

}  // namespace

void set_close_watcher(CloseWatcher watcher, void *ctx) {
    t_watcher = watcher;
    t_ctx = watcher != nullptr ? ctx : nullptr;
}

void before_close(int fd) {
    if (t_watcher != nullptr && fd >= 0) t_watcher(t_ctx, fd);
}

}  // namespace tv
