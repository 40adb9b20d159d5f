// The one guard of the C boundary: whatever the body throws stays inside the library, is
// logged with the function's name, and turns into the function's documented failure result.
#pragma once

#include <exception>
#include <new>

#include "platform/log.h"

namespace tv {

template <class R, class F>
R guard(const char *name, R failure, F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        log_print(kLogError, kCoreTag, "%s: out of memory\n", name);
    } catch (const std::exception &e) {
        log_print(kLogError, kCoreTag, "%s: %s\n", name, e.what());
    } catch (...) {
        log_print(kLogError, kCoreTag, "%s: unexpected exception\n", name);
    }
    return failure;
}

// For bodies that return nothing.
template <class F>
void guard_void(const char *name, F &&body) noexcept {
    guard(name, 0, [&] {
        body();
        return 0;
    });
}

}  // namespace tv
