// Thread creation with a seam so tests can make it fail.
#pragma once

#include <pthread.h>

namespace tv {

using ThreadCreateFn = int (*)(pthread_t *tid, const pthread_attr_t *attr, void *(*routine)(void *), void *arg);

// pthread_create, or the installed replacement.
int thread_create(pthread_t *tid, const pthread_attr_t *attr, void *(*routine)(void *), void *arg);
void thread_create_set(ThreadCreateFn fn);  // null restores pthread_create

}  // namespace tv
