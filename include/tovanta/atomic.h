/* A 32-bit word shared between threads, usable in records seen from C and C++. */
#ifndef TOVANTA_ATOMIC_H
#define TOVANTA_ATOMIC_H

#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
typedef std::atomic<uint32_t> TV_ATOMIC_U32;
typedef std::atomic<int32_t> TV_ATOMIC_I32;
static_assert(sizeof(TV_ATOMIC_U32) == 4 && alignof(TV_ATOMIC_U32) == 4, "atomic word layout");
static_assert(sizeof(TV_ATOMIC_I32) == 4 && alignof(TV_ATOMIC_I32) == 4, "atomic word layout");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L && !defined(__STDC_NO_ATOMICS__)
#include <stdatomic.h>
typedef _Atomic uint32_t TV_ATOMIC_U32;
typedef _Atomic int32_t TV_ATOMIC_I32;
#else
/* C99 has no atomics. Only the library touches these words, so a caller's C99 code needs just
 * their size and alignment, which are those of the plain 32-bit type. */
typedef uint32_t TV_ATOMIC_U32;
typedef int32_t TV_ATOMIC_I32;
#endif

#endif
