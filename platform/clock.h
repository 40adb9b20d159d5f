// Wall-clock seconds, with a seam so tests can move time without waiting.
#pragma once

#include <cstdint>

namespace tv {

// The wall clock's seconds as an unsigned 32-bit number, or the test clock when one is installed.
uint32_t now_sec();

using ClockFn = uint32_t (*)();
void clock_set(ClockFn fn);  // null restores the wall clock

// True while a test clock is installed: waits that follow the clock then last until the clock
// is moved (clock_moved) or something else wakes them, never a span of real time.
bool clock_is_fake();

// Milliseconds of a steady clock; under a test clock, its seconds times 1000.
uint64_t steady_ms();

// Real milliseconds until now_sec() turns to its next second (1..1000).
int ms_to_next_sec();

// A test moved its clock: the listener (the session layer) wakes every wait that follows it.
using MovedFn = void (*)();
void clock_on_moved(MovedFn fn);
void clock_moved();

}  // namespace tv
