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
#else
#include <stdatomic.h>
typedef _Atomic uint32_t TV_ATOMIC_U32;
typedef _Atomic int32_t TV_ATOMIC_I32;
#endif

#endif
