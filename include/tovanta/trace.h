/* Console trace, the process-wide trace file and reusable buffer records. */
#ifndef TOVANTA_TRACE_H
#define TOVANTA_TRACE_H

#include <stdint.h>
#include <stdio.h>
#include "tovanta.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A heap block allocated once and cleared on every later request. */
typedef struct MEMORY_BUF_T {
    int32_t size;   /* bytes at data; 0 when nothing is allocated */
    int32_t pos;    /* fill position */
    char *data;
} MEMORY_BUF_T;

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
