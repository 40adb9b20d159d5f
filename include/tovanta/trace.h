/* Console trace, the process-wide trace file and reusable buffer records. */
#ifndef TOVANTA_TRACE_H
#define TOVANTA_TRACE_H

#include <stdint.h>
#include <stdio.h>
#include "records.h"
#include "tovanta.h"

#ifdef __cplusplus
extern "C" {
#endif

TOVANTA_API int __ZARN_MALLOC_MEMORY(MEMORY_BUF_T *buf, int size);
TOVANTA_API int __ZARN_FREE_MEMORY(MEMORY_BUF_T *buf);

TOVANTA_API int _TRACE(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
TOVANTA_API int _TRACE_ERR(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
TOVANTA_API int SSQ_TRACE(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
TOVANTA_API FILE *_TRACE_OpenLogFile(const char *baseName);
TOVANTA_API int _TRACE_CloseLogFile(void);

/* The process-wide trace file; null while none is open. */
TOVANTA_API extern FILE *fLog;

#ifdef __cplusplus
}
#endif

#endif
