/*
 * Collects log messages in memory while a LogCapture exists: the constructor registers a static
 * sink with the object as its user pointer, the sink appends under a mutex, and the queries read
 * under the same mutex.
 */
#include "support/log_capture.h"

#include "platform/log.h"

namespace tvtest {

LogCapture::LogCapture() { tv::log_set_sink(&LogCapture::sink, this); }

LogCapture::~LogCapture() { tv::log_set_sink(nullptr, nullptr); }

void LogCapture::sink(int prio, const char *tag, const char *msg, void *user) {
    auto *self = static_cast<LogCapture *>(user);
    std::lock_guard<std::mutex> g(self->st_->lock);
    // A null tag or text is stored as empty, since a std::string cannot be built from null.
    self->st_->lines.push_back({prio, tag ? tag : "", msg ? msg : ""});
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> g(st_->lock);
    return st_->lines;
}

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard<std::mutex> g(st_->lock);
    std::vector<std::string> out;
    for (const auto &l : st_->lines) out.push_back(l.msg);
    return out;
}

// Must not lock here: count takes the mutex, which is not recursive.
bool LogCapture::contains(const std::string &msg) const { return count(msg) > 0; }

int LogCapture::count(const std::string &msg) const {
    std::lock_guard<std::mutex> g(st_->lock);
    int n = 0;
    for (const auto &l : st_->lines) n += l.msg == msg;
    return n;
}

bool LogCapture::any_contains(const std::string &part) const {
    std::lock_guard<std::mutex> g(st_->lock);
    for (const auto &l : st_->lines)
        if (l.msg.find(part) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(st_->lock);
    st_->lines.clear();
}

}  // namespace tvtest
