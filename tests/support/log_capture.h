// Captures the library's log lines for the duration of a test.
#pragma once

#include <memory>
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
    // On the heap: TSan tracks mutexes by address, and a capture on one test's stack would
    // otherwise share an address with unrelated mutexes of later tests.
    struct State {
        std::mutex lock;
        std::vector<LogLine> lines;
    };
    std::unique_ptr<State> st_ = std::make_unique<State>();
};

}  // namespace tvtest
