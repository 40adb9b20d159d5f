// A loopback TCP server whose connections are run by a test script byte for byte: replies of
// any shape, floods, silence, resets. Connections are served one after another on the
// server's thread; every wait is bounded and ends when the server is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace hardentest {

class RawConn {
public:
    RawConn(int fd, int index, int listenFd, const std::atomic<bool> *stop)
        : fd_(fd), index_(index), listenFd_(listenFd), stop_(stop) {}
    ~RawConn() { close(); }
    RawConn(const RawConn &) = delete;
    RawConn &operator=(const RawConn &) = delete;

    int index() const { return index_; }
    bool stopping() const { return stop_->load(); }

    // The next request: header block and Content-Length body. Empty when the peer closed,
    // the server stops or timeout_ms passed.
    std::string request(int timeout_ms = 3000);
    bool send(const std::string &bytes);
    // "RTSP/1.0 200 OK", the request's CSeq, "Session: 12345678", extra lines, blank line.
    bool answer_ok(const std::string &req, const std::string &extra = std::string());
    // Answers every request with 200 OK until RECORD has been answered (true), the peer
    // closes or nothing comes for 3 s (false). extra(req) adds header lines to an answer.
    bool handshake(const std::function<std::string(const std::string &)> &extra = {});
    // Reads and discards until the peer closes, the server stops or timeout_ms pass. Returns
    // the bytes read.
    size_t drain(int timeout_ms);
    // Sends `bytes` bytes taken round-robin from `pattern` while reading and discarding what
    // the peer sends, so neither side blocks the other. Returns the bytes sent.
    size_t flood(size_t bytes, const std::string &pattern, int timeout_ms = 10000);
    // Stops reading: the peer's sends back up. Returns when the peer closes or
    // connects anew.
    void stall(int timeout_ms);
    void close();
    void reset();  // SO_LINGER 0: the peer sees a reset, not an end of stream

    static int cseq_of(const std::string &req);
    static std::string method_of(const std::string &req);

private:
    int fd_;
    int index_;
    int listenFd_;
    const std::atomic<bool> *stop_;
    std::string buf_;
};

class RawServer {
public:
    using Script = std::function<void(RawConn &)>;
    explicit RawServer(Script script, int port = 0);
    ~RawServer();
    RawServer(const RawServer &) = delete;
    RawServer &operator=(const RawServer &) = delete;

    int port() const { return port_; }
    int connections() const { return accepted_.load(); }
    int finished() const { return finished_.load(); }

private:
    void run();

    Script script_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    std::thread thread_;
};

// Resident set of the process in bytes.
size_t resident_bytes();

}  // namespace hardentest
