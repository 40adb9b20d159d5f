// The library's own trace calls; the exported _TRACE family and the buffer records wrap them.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "tovanta/records.h"

namespace tv {

// A line of trace: to the trace file while one is open, else to the console at debug level.
int trace_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int trace_va(const char *fmt, va_list ap);
// Opens the process-wide trace file "<baseName>.<stamp>.push.log" (the open one if there is).
FILE *trace_open_file(const char *baseName);
int trace_close_file();

// A buffer record of size bytes (allocated once, zeroed at every call); TOVANTA_OK,
// TOVANTA_ERR_INVALID or TOVANTA_ERR_ALLOC.
int buf_alloc(MEMORY_BUF_T *buf, int size);
int buf_free(MEMORY_BUF_T *buf);

}  // namespace tv
