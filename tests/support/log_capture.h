// Captures the library's log lines for the duration of a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tvtest {

struct LogLine {
    int prio;
    std::string tag;
    std::string msg;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const;
    std::vector<std::string> messages() const;  // message texts only, in order
    bool contains(const std::string &msg) const;  // an exact message
    int count(const std::string &msg) const;
    bool any_contains(const std::string &part) const;  // a message holding this text
    void clear();

private:
    static void sink(int prio, const char *tag, const char *msg, void *user);
    mutable std::mutex lock_;
    std::vector<LogLine> lines_;
};

}  // namespace tvtest
