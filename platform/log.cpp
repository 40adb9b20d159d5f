#include "platform/log.h"

#include "platform/log_limit.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#if defined(__ANDROID__)
extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...);
#endif

namespace tv {
namespace {

struct SinkSlot {
    std::mutex lock;
    LogSink sink = nullptr;
    void *user = nullptr;
};

SinkSlot &slot() {
    static SinkSlot s;
    return s;
}

#if !defined(__ANDROID__)
char priority_letter(int prio) {
    switch (prio) {
        case 2: return 'V';
        case 3: return 'D';
        case 4: return 'I';
        case 5: return 'W';
        case 6: return 'E';
        case 7: return 'F';
        default: return '?';
    }
}
#endif

// Long enough for a logged request or response of a full receive buffer.
constexpr size_t kMaxLine = 16384;

}  // namespace

int log_vprint(int prio, const char *tag, const char *fmt, va_list ap) {
    uint32_t leftOut = 0;
    if (!log_limit_pass(&leftOut)) return 0;
    if (leftOut != 0) log_print(prio, tag, "%u log lines suppressed\n", leftOut);
    char msg[kMaxLine];
    int n = vsnprintf(msg, sizeof msg, fmt, ap);
    if (n < 0) return n;
    SinkSlot &s = slot();
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.sink) {
            s.sink(prio, tag, msg, s.user);
            return n;
        }
    }
#if defined(__ANDROID__)
    __android_log_print(prio, tag, "%s", msg);
#else
    size_t len = strlen(msg);
    bool nl = len > 0 && msg[len - 1] == '\n';
    fprintf(stderr, "%c/%s: %s%s", priority_letter(prio), tag, msg, nl ? "" : "\n");
#endif
    return n;
}

int log_print(int prio, const char *tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return n;
}

void log_set_sink(LogSink sink, void *user) {
    SinkSlot &s = slot();
    std::lock_guard<std::mutex> g(s.lock);
    s.sink = sink;
    s.user = user;
}

}  // namespace tv
