// Wall-clock seconds, with a seam so tests can move time without waiting.
#pragma once

#include <cstdint>

namespace tv {

// time() as an unsigned 32-bit number, or the test clock when one is installed.
uint32_t now_sec();

using ClockFn = uint32_t (*)();
void clock_set(ClockFn fn);  // null restores time()

}  // namespace tv
