// Stand-in for the platform log: one formatted line with a priority and a tag.
// On Android it forwards to liblog; elsewhere it writes to standard error.
#pragma once

#include <cstdarg>

#include "tovanta/tovanta.h"

namespace tv {

enum LogPriority { kLogDebug = 3, kLogInfo = 4, kLogWarn = 5, kLogError = 6 };

constexpr const char *kCoreTag = "libTovanta";
constexpr const char *kJniTag = "tovanta_jni";

// A sink receives every formatted line (tests install one to read the lines back).
using LogSink = void (*)(int prio, const char *tag, const char *msg, void *user);

int log_print(int prio, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int log_vprint(int prio, const char *tag, const char *fmt, va_list ap);

// Replaces the default output; null restores it. Safe while other threads log; once it has
// returned the old sink is not called again (apart from calls running below on this thread).
// Sinks run with no lock of the library held, so a sink may itself log. A sink that throws
// loses nothing but its line, which goes to the default output instead.
void log_set_sink(LogSink sink, void *user);

// While one lives on a thread, that thread's lines are formatted at once and kept; the
// outermost one hands them to the sink as it ends. A section under a library lock holds one
// from before it locks until after it unlocks, so no sink runs under the lock.
class LogDefer {
public:
    LogDefer();
    ~LogDefer();
    LogDefer(const LogDefer &) = delete;
    LogDefer &operator=(const LogDefer &) = delete;
};
// The same as calls, for holds that cannot be a scope (QueueLock).
void log_defer_begin();
void log_defer_end();

// The caller's sink (Tovanta_SetLogCallback): the same slot, with TOVANTA_LOG_* levels.
void log_set_callback(TOVANTA_LOG_CALLBACK callback, void *user);

// Process-wide level, TOVANTA_LOG_NONE..TOVANTA_LOG_DEBUG (the default: every line).
// 0, or TOVANTA_ERR_HANDLE for a level out of range.
int log_set_level(int level);
int log_level();
// True when a line of this priority passes the level.
bool log_enabled(int prio);

}  // namespace tv

// ERROR: the session fails; WARN: a refused or failed attempt, a risky setting; INFO: a state
// change; DEBUG: protocol text and detail.
#define TV_LOGE(...) ::tv::log_print(::tv::kLogError, ::tv::kCoreTag, __VA_ARGS__)
#define TV_LOGW(...) ::tv::log_print(::tv::kLogWarn, ::tv::kCoreTag, __VA_ARGS__)
#define TV_LOGI(...) ::tv::log_print(::tv::kLogInfo, ::tv::kCoreTag, __VA_ARGS__)
#define TV_LOGD(...) ::tv::log_print(::tv::kLogDebug, ::tv::kCoreTag, __VA_ARGS__)
