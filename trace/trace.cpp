#include "trace/trace.h"

#include "tovanta/trace.h"

#include "platform/alloc.h"
#include "platform/guard.h"
#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {
// Every use of fLog inside the library holds this: a session's release may close the file
// while another session's thread traces.
std::mutex g_fileLock;
}  // namespace

extern "C" {
FILE *fLog = nullptr;
}

namespace tv {

int buf_alloc(MEMORY_BUF_T *buf, int size) {
    if (buf == nullptr || size <= 0) return TOVANTA_ERR_INVALID;
    if (buf->data == nullptr) {
        char *block = static_cast<char *>(mem_alloc(static_cast<size_t>(size)));
        if (block == nullptr) return TOVANTA_ERR_ALLOC;
        buf->data = block;
        buf->size = size;
    }
    memset(buf->data, 0, static_cast<size_t>(buf->size));
    buf->pos = 0;
    return TOVANTA_OK;
}

int buf_free(MEMORY_BUF_T *buf) {
    if (buf == nullptr) return TOVANTA_ERR_INVALID;
    mem_free(buf->data);
    buf->data = nullptr;
    buf->pos = 0;
    buf->size = 0;
    return TOVANTA_OK;
}

int trace_va(const char *fmt, va_list ap) {
    char text[1024] = {0};
    vsnprintf(text, sizeof text, fmt, ap);
    // Written as plain text: a '%' inside an argument stays literal. To the trace file while
    // one is open, else to the console.
    std::lock_guard<std::mutex> g(g_fileLock);
    FILE *out = fLog != nullptr ? fLog : stdout;
    // On the console the trace is debug output: a quieter log level silences it; a trace file
    // the caller asked for keeps everything.
    if (out == stdout && !log_enabled(kLogDebug)) return 0;
    int n = fputs(text, out) < 0 ? 0 : static_cast<int>(strlen(text));
    fflush(out);
    return n;
}

int trace_line(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = trace_va(fmt, ap);
    va_end(ap);
    return n;
}

FILE *trace_open_file(const char *baseName) {
    char stamp[32] = {0};
    time_t now = time(nullptr);
    struct tm tmv;
    if (localtime_r(&now, &tmv) != nullptr) strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tmv);
    std::lock_guard<std::mutex> g(g_fileLock);
    if (fLog != nullptr) return fLog;
    char path[260];
    snprintf(path, sizeof path, "%s.%s.push.log", baseName ? baseName : "", stamp);
    fLog = fopen(path, "wb");
    return fLog;
}

int trace_close_file() {
    std::lock_guard<std::mutex> g(g_fileLock);
    if (fLog == nullptr) return 0;
    int rc = fclose(fLog);
    fLog = nullptr;
    return rc;
}

}  // namespace tv

extern "C" {

int __ZARN_MALLOC_MEMORY(MEMORY_BUF_T *buf, int size) {
    return tv::guard("__ZARN_MALLOC_MEMORY", TOVANTA_ERR_ALLOC, [&] { return tv::buf_alloc(buf, size); });
}

int __ZARN_FREE_MEMORY(MEMORY_BUF_T *buf) {
    return tv::guard("__ZARN_FREE_MEMORY", TOVANTA_ERR_INVALID, [&] { return tv::buf_free(buf); });
}

int _TRACE(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = tv::guard("_TRACE", 0, [&] { return tv::trace_va(fmt, ap); });
    va_end(ap);
    return n;
}

int _TRACE_ERR(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = tv::guard("_TRACE_ERR", 0, [&] { return tv::trace_va(fmt, ap); });
    va_end(ap);
    return n;
}

int SSQ_TRACE(const char *, ...) { return 0; }

FILE *_TRACE_OpenLogFile(const char *baseName) {
    return tv::guard("_TRACE_OpenLogFile", static_cast<FILE *>(nullptr), [&] { return tv::trace_open_file(baseName); });
}

int _TRACE_CloseLogFile(void) {
    return tv::guard("_TRACE_CloseLogFile", EOF, [&] { return tv::trace_close_file(); });
}

}  // extern "C"
