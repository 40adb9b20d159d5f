// A descriptor about to be closed by its owner: the I/O loop whose callback runs on this thread
// takes it out of its watch set first. Once closed, its number may be another thread's at once,
// and the loop must not touch it after that.
#pragma once

namespace tv {

using CloseWatcher = void (*)(void *ctx, int fd);

// This thread's watcher; nullptr clears it.
void set_close_watcher(CloseWatcher watcher, void *ctx);

// Called before close(fd) by code that owns descriptors a loop may watch.
void before_close(int fd);

}  // namespace tv
