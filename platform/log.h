// Stand-in for the platform log: one formatted line with a priority and a tag.
// On Android it forwards to liblog; elsewhere it writes to standard error.
#pragma once

#include <cstdarg>

namespace tv {

enum LogPriority { kLogDebug = 3, kLogError = 6 };

constexpr const char *kCoreTag = "libTovanta";
constexpr const char *kJniTag = "tovanta_jni";

// A sink receives every formatted line (tests install one to read the lines back).
using LogSink = void (*)(int prio, const char *tag, const char *msg, void *user);

int log_print(int prio, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int log_vprint(int prio, const char *tag, const char *fmt, va_list ap);

// Replaces the default output; null restores it. Not meant to race with logging threads'
// first use, but swapping while they log is safe.
void log_set_sink(LogSink sink, void *user);

}  // namespace tv

#define TV_LOGD(...) ::tv::log_print(::tv::kLogDebug, ::tv::kCoreTag, __VA_ARGS__)
