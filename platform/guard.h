// The one guard of the C boundary: whatever the body throws stays inside the library, is
// logged with the function's name, and turns into the function's documented failure result.
#pragma once

#include <cstdio>
#include <exception>
#include <new>

#include "platform/log.h"

namespace tv {

template <class R, class F>
R guard(const char *name, R failure, F &&body) noexcept {
    // Logged once the handler is left: a log sink runs outside any catch of the library.
    char why[128];
    try {
        return body();
    } catch (const std::bad_alloc &) {
        snprintf(why, sizeof why, "out of memory");
    } catch (const std::exception &e) {
        snprintf(why, sizeof why, "%s", e.what());
    } catch (...) {
        snprintf(why, sizeof why, "unexpected exception");
    }
    log_print(kLogError, kCoreTag, "%s: %s\n", name, why);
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
