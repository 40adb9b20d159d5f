#include "platform/log.h"

#include "platform/log_limit.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/guard.h"
#include "tovanta/tovanta.h"

#if defined(__ANDROID__)
extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...);
#endif

namespace tv {
namespace {

// One installed sink. Calls run without any lock held, so a sink may log or swap the sink
// itself; an entry that was replaced lives on until its last call has returned.
struct SinkEntry {
    LogSink sink = nullptr;
    TOVANTA_LOG_CALLBACK callback = nullptr;
    void *user = nullptr;
    int calls = 0;  // under SinkSlot::lock
    bool retired = false;
    bool orphaned = false;  // retired while the swapping thread was inside it
    bool threw = false;     // the sink has thrown (said once on the default output)
};

struct SinkSlot {
    std::mutex lock;
    std::condition_variable idle;
    SinkEntry *current = nullptr;
};

SinkSlot &slot() {
    static SinkSlot s;
    return s;
}

std::atomic<int> g_level{TOVANTA_LOG_DEBUG};

// The entry whose sink this thread is running (innermost), and how deep.
thread_local SinkEntry *t_entry = nullptr;
thread_local int t_depth = 0;

int level_of(int prio) {
    if (prio >= kLogError) return TOVANTA_LOG_ERROR;
    if (prio == kLogWarn) return TOVANTA_LOG_WARN;
    if (prio == kLogInfo) return TOVANTA_LOG_INFO;
    return TOVANTA_LOG_DEBUG;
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

// Calls of this thread into e that are still on its stack.
int own_calls(const SinkEntry *e) { return t_entry == e ? t_depth : 0; }

void install(SinkEntry *next) {
    SinkSlot &s = slot();
    std::unique_lock<std::mutex> g(s.lock);
    SinkEntry *old = s.current;
    s.current = next;
    if (old == nullptr) return;
    old->retired = true;
    // Once this returns, the old sink is not called again, except by calls of this very
    // thread still running below (a sink that swaps the sink): those free the entry.
    const int mine = own_calls(old);
    s.idle.wait(g, [&] { return old->calls <= mine; });
    if (old->calls == 0) {
        delete old;
    } else {
        old->orphaned = true;
    }
}

// One call into an entry's sink, counted in by its caller (under the slot's lock) and counted
// out here on every way out, so a swap waiting for the entry to fall idle always gets there.
class SinkCall {
public:
    explicit SinkCall(SinkEntry *e) : e_(e), outer_(t_entry), outerDepth_(t_depth) {
        t_entry = e;
        t_depth = outer_ == e ? outerDepth_ + 1 : 1;
    }
    ~SinkCall() {
        t_entry = outer_;
        t_depth = outerDepth_;
        SinkSlot &s = slot();
        bool orphan;
        {
            std::lock_guard<std::mutex> g(s.lock);
            orphan = --e_->calls == 0 && e_->orphaned;
            if (e_->retired) s.idle.notify_all();
        }
        // Replaced from inside its own call: the swapper left the entry to this, its last call.
        if (orphan) delete e_;
    }
    SinkCall(const SinkCall &) = delete;
    SinkCall &operator=(const SinkCall &) = delete;

private:
    SinkEntry *e_;
    SinkEntry *outer_;
    int outerDepth_;
};

void default_output(int prio, const char *tag, const char *msg) {
#if defined(__ANDROID__)
    __android_log_print(prio, tag, "%s", msg);
#else
    size_t len = strlen(msg);
    bool nl = len > 0 && msg[len - 1] == '\n';
    fprintf(stderr, "%c/%s: %s%s", priority_letter(prio), tag, msg, nl ? "" : "\n");
#endif
}

// The sink's exception stops here: it must not reach the library's code (which logs from
// its own error paths) or the caller's thread. The line goes to the default output.
void sink_threw(SinkEntry *e, int prio, const char *tag, const char *msg) {
    bool first;
    {
        std::lock_guard<std::mutex> g(slot().lock);
        first = !e->threw;
        e->threw = true;
    }
    if (first) default_output(kLogError, kCoreTag, "log callback threw; its lines go to the default output\n");
    default_output(prio, tag, msg);
}

// True when a sink took the line; false when there is none (the default output's turn).
bool deliver(int prio, const char *tag, const char *msg) {
    SinkSlot &s = slot();
    SinkEntry *e;
    {
        std::lock_guard<std::mutex> g(s.lock);
        e = s.current;
        if (e == nullptr) return false;
        ++e->calls;
    }
    SinkCall call(e);
    try {
        if (e->sink != nullptr) {
            e->sink(prio, tag, msg, e->user);
        } else {
            e->callback(level_of(prio), tag, msg, e->user);
        }
    } catch (...) {
        sink_threw(e, prio, tag, msg);
    }
    return true;
}

void emit(int prio, const char *tag, const char *msg) {
    if (!deliver(prio, tag, msg)) default_output(prio, tag, msg);
}

// Lines of this thread kept while a LogDefer lives. Bounded: a section logging without end
// keeps the first lines and counts the others.
constexpr size_t kMaxHeld = 256;
struct HeldLine {
    int prio;
    std::string tag;
    std::string msg;
};
struct Deferred {
    int depth = 0;
    std::vector<HeldLine> lines;
    uint32_t dropped = 0;
};
thread_local Deferred t_deferred;

void hold(Deferred &d, int prio, const char *tag, const char *msg) {
    if (d.lines.size() >= kMaxHeld) {
        ++d.dropped;
        return;
    }
    try {
        d.lines.push_back(HeldLine{prio, tag, msg});
    } catch (...) {
        ++d.dropped;
    }
}

}  // namespace

bool log_enabled(int prio) { return level_of(prio) <= g_level.load(std::memory_order_relaxed); }

int log_vprint(int prio, const char *tag, const char *fmt, va_list ap) {
    if (!log_enabled(prio)) return 0;
    uint32_t leftOut = 0;
    if (!log_limit_pass(&leftOut)) return 0;
    if (leftOut != 0) log_print(prio, tag, "%u log lines suppressed\n", leftOut);
    char msg[kMaxLine];
    int n = vsnprintf(msg, sizeof msg, fmt, ap);
    if (n < 0) return n;
    if (tag == nullptr) tag = "";
    Deferred &d = t_deferred;
    if (d.depth > 0) {
        hold(d, prio, tag, msg);
    } else {
        emit(prio, tag, msg);
    }
    return n;
}

void log_defer_begin() { ++t_deferred.depth; }

void log_defer_end() {
    Deferred &d = t_deferred;
    if (d.depth == 0 || --d.depth != 0) return;
    if (d.lines.empty() && d.dropped == 0) return;
    // Taken out first: a sink that logs, or takes a lock that defers, starts a list of its own.
    std::vector<HeldLine> lines;
    lines.swap(d.lines);
    const uint32_t dropped = d.dropped;
    d.dropped = 0;
    for (const HeldLine &l : lines) emit(l.prio, l.tag.c_str(), l.msg.c_str());
    if (dropped != 0) {
        char note[64];
        snprintf(note, sizeof note, "%u log lines suppressed\n", dropped);
        emit(kLogDebug, kCoreTag, note);
    }
}

LogDefer::LogDefer() { log_defer_begin(); }
LogDefer::~LogDefer() { log_defer_end(); }

int log_print(int prio, const char *tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return n;
}

void log_set_sink(LogSink sink, void *user) {
    SinkEntry *e = nullptr;
    if (sink != nullptr) e = new SinkEntry{sink, nullptr, user};
    install(e);
}

int log_set_level(int level) {
    if (level < TOVANTA_LOG_NONE || level > TOVANTA_LOG_DEBUG) {
        TV_LOGW("Tovanta_SetLogLevel: level %d outside %d..%d\n", level, TOVANTA_LOG_NONE, TOVANTA_LOG_DEBUG);
        return TOVANTA_ERR_HANDLE;
    }
    g_level.store(level, std::memory_order_relaxed);
    return TOVANTA_OK;
}

int log_level() { return g_level.load(std::memory_order_relaxed); }

void log_set_callback(TOVANTA_LOG_CALLBACK callback, void *user) {
    SinkEntry *e = nullptr;
    if (callback != nullptr) e = new SinkEntry{nullptr, callback, user};
    install(e);
}

}  // namespace tv

extern "C" {

int Tovanta_SetLogLevel(int level) {
    return tv::guard("Tovanta_SetLogLevel", TOVANTA_ERR_HANDLE, [&] { return tv::log_set_level(level); });
}

int Tovanta_SetLogCallback(TOVANTA_LOG_CALLBACK callback, void *user) {
    return tv::guard("Tovanta_SetLogCallback", TOVANTA_ERR_INVALID, [&] {
        tv::log_set_callback(callback, user);
        return TOVANTA_OK;
    });
}

}  // extern "C"
