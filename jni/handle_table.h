// The handles Java holds: numbers that name a context in a table, never its address, so a
// stale or made-up handle finds nothing, and a context is freed only after every call that
// found it has returned.
#pragma once

#include <cstdint>

namespace tv {

// Contexts at once; a handle carries its slot and the slot's generation.
constexpr uint32_t kJniHandleSlots = 1024;

// A new handle for ctx (never 0), or 0 when every slot is taken.
int64_t handle_add(void *ctx);

// The context of a live handle with one more reference on it, or null (0, unknown, stopped,
// or being closed). Every non-null result is given back with handle_release.
void *handle_acquire(int64_t handle);
void handle_release(int64_t handle);

// The context a handle names, for comparison only (no reference taken); null when none.
void *handle_peek(int64_t handle);

// Ends a handle: new acquires fail from now on; waits until the references taken before
// have been released, then forgets the slot and returns the context for the caller to free.
// Null when the handle is unknown or already being closed by another caller.
void *handle_close(int64_t handle);

// A reference for the span of one call.
class HandleRef {
public:
    explicit HandleRef(int64_t handle) : handle_(handle), ctx_(handle_acquire(handle)) {}
    ~HandleRef() {
        if (ctx_ != nullptr) handle_release(handle_);
    }
    HandleRef(const HandleRef &) = delete;
    HandleRef &operator=(const HandleRef &) = delete;
    template <typename T>
    T *get() const {
        return static_cast<T *>(ctx_);
    }

private:
    int64_t handle_;
    void *ctx_;
};

}  // namespace tv
