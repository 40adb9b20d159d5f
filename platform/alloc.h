// Heap allocation of the library's records and buffers, with a seam so tests can make a
// chosen allocation fail.
#pragma once

#include <cstddef>

namespace tv {

// malloc and calloc, unless the installed hook refuses the request (then null).
void *mem_alloc(size_t bytes);
void *mem_calloc(size_t count, size_t size);

// Called with the size of every request; true makes that request fail. Null removes it.
using MemFailHook = bool (*)(size_t bytes);
void mem_set_fail_hook(MemFailHook hook);

// A refused request returns null, or with throws set raises std::bad_alloc as operator new
// would: that probes the guard of the C boundary.
void mem_set_fail_throws(bool throws);

// free, once the installed hook has seen the block: tests look at what a freed record held.
void mem_free(void *p);
using MemFreeHook = void (*)(void *p);
void mem_set_free_hook(MemFreeHook hook);

// The hook's answer for a request of this size, so a test's replacement of operator new can
// send the library's C++ allocations through the same seam.
bool mem_refused(size_t bytes);

}  // namespace tv
