/*
 * Runs test scripts against real TCP connections, one at a time, on a single server thread. The
 * thread accepts a connection, wraps it in a RawConn and hands it to the script, which reads
 * requests and sends back whatever bytes it likes. Bytes received but not yet consumed wait in the
 * connection's buffer, so one request can span several reads and one read can hold several
 * requests. The socket helpers poll in slices of at most 50 ms and check the shared stop flag in
 * between, which lets the destructor join the thread while a script is waiting in one of them.
 */
#include "raw_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/loopback.h"

namespace hardentest {

namespace {

using Clock = std::chrono::steady_clock;

// The cap of 50 ms keeps a long wait responsive to the stop flag: with 3000 ms left the result is
// 50, with 20 ms left 20, past the deadline 0.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left > 50 ? 50 : left);
}

// The leading CRLF in the key keeps the start line and the middle of a line from matching. The
// match is case-sensitive, and a missing header looks the same as a blank one.
std::string header_value(const std::string &req, const char *name) {
    std::string key = std::string("\r\n") + name + ":";
    size_t at = req.find(key);
    if (at == std::string::npos) return std::string();
    size_t b = at + key.size();
    while (b < req.size() && req[b] == ' ') ++b;
    size_t e = req.find("\r\n", b);
    return req.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

}  // namespace

// Gives -1 without a CSeq header, but 0 for one that is not a number, as atoi does.
int RawConn::cseq_of(const std::string &req) {
    std::string v = header_value(req, "CSeq");
    return v.empty() ? -1 : atoi(v.c_str());
}

std::string RawConn::method_of(const std::string &req) { return req.substr(0, req.find(' ')); }

std::string RawConn::request(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Interleaved "$" frames in front of a request are skipped.
        while (!buf_.empty() && buf_[0] == '$' && buf_.size() >= 4) {
            // Big-endian length, cast to unsigned first so that a byte above 0x7F is not
            // sign-extended: 0x03 0xE8 gives 1000, and 1004 bytes are erased with the header.
            size_t len = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
            if (buf_.size() < 4 + len) break;
            buf_.erase(0, 4 + len);
        }
        size_t end = buf_.find("\r\n\r\n");
        // A buffer still starting with "$" holds an incomplete frame, whose payload may contain a
        // blank line of its own; that must not end a request.
        if (end != std::string::npos && buf_[0] != '$') {
            size_t body = 0;
            // Keeping two bytes past `end` leaves the last header line its CRLF, and the body
            // stays out of the search.
            std::string cl = header_value(buf_.substr(0, end + 2), "Content-Length");
            if (!cl.empty()) body = static_cast<size_t>(strtoul(cl.c_str(), nullptr, 10));
            if (buf_.size() >= end + 4 + body) {
                std::string req = buf_.substr(0, end + 4 + body);
                buf_.erase(0, end + 4 + body);
                return req;
            }
        }
        // Checked only after parsing, so a request already buffered whole is returned even when
        // time is up or the peer has closed.
        if (fd_ < 0 || stopping() || Clock::now() >= deadline) return std::string();
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) <= 0) continue;
        char b[8192];
        ssize_t n = recv(fd_, b, sizeof b, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return std::string();
        if (n > 0) buf_.append(b, static_cast<size_t>(n));
    }
}

// The 5 seconds cover the whole string, not each write. On false, part of it may already have gone
// out.
bool RawConn::send(const std::string &bytes) {
    size_t off = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (off < bytes.size()) {
        if (fd_ < 0 || stopping() || Clock::now() >= deadline) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Each line in `extra` must bring its own CRLF, because the blank line follows it directly.
bool RawConn::answer_ok(const std::string &req, const std::string &extra) {
    return send("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq_of(req)) + "\r\nSession: 12345678\r\n" + extra +
                "\r\n");
}

bool RawConn::handshake(const std::function<std::string(const std::string &)> &extra) {
    for (int i = 0; i < 8; ++i) {
        std::string req = request();
        if (req.empty()) return false;
        if (!answer_ok(req, extra ? extra(req) : std::string())) return false;
        if (method_of(req) == "RECORD") return true;
    }
    return false;
}

// Bytes left over from earlier request() calls count towards the total and are dropped.
size_t RawConn::drain(int timeout_ms) {
    size_t total = buf_.size();
    buf_.clear();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fd_ >= 0 && !stopping() && Clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms_left(deadline)) <= 0) continue;
        char b[65536];
        ssize_t n = recv(fd_, b, sizeof b, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) total += static_cast<size_t>(n);
    }
    return total;
}

// The pattern must not be empty, or filling the chunk would never end.
size_t RawConn::flood(size_t bytes, const std::string &pattern, int timeout_ms) {
    std::string chunk;
    while (chunk.size() < 65536) chunk += pattern;
    size_t sent = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fd_ >= 0 && sent < bytes && !stopping() && Clock::now() < deadline) {
        pollfd p{fd_, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, ms_left(deadline)) <= 0) continue;
        if (p.revents & POLLIN) {
            char b[65536];
            ssize_t n = recv(fd_, b, sizeof b, MSG_DONTWAIT);
            if (n == 0) break;
        }
        if (p.revents & (POLLERR | POLLHUP)) break;
        if (p.revents & POLLOUT) {
            // The chunk holds whole patterns, so a partial send resumes in step: with a 1000-byte
            // pattern the chunk is 66000 bytes, and after 70500 sent the next write starts at
            // offset 500 and takes at most 65500.
            size_t off = sent % pattern.size();
            size_t want = bytes - sent < chunk.size() - off ? bytes - sent : chunk.size() - off;
            ssize_t n = ::send(fd_, chunk.data() + off, want, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            if (n > 0) sent += static_cast<size_t>(n);
        }
    }
    return sent;
}

void RawConn::stall(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fd_ >= 0 && !stopping() && Clock::now() < deadline) {
        // Nothing is read; the peer's close shows as RDHUP, unless its FIN is stuck behind the
        // data it could not send, so a new connection waiting counts as the end too.
        pollfd p[2] = {{fd_, POLLRDHUP, 0}, {listenFd_, POLLIN, 0}};
        if (poll(p, 2, ms_left(deadline)) <= 0) continue;
        if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) || (p[1].revents & POLLIN)) return;
    }
}

void RawConn::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless: the script, run() and the destructor may each call it, and
    // the number may belong to another descriptor by then.
    fd_ = -1;
}

void RawConn::reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

// If listening fails, the port stays 0 and no thread starts, which the destructor allows for.
RawServer::RawServer(Script script, int port) : script_(std::move(script)) {
    listenFd_ = tvtest::loopback_listener(64, port);
    if (listenFd_ < 0) {
        perror("RawServer bind/listen");
        return;
    }
    port_ = tvtest::local_port(listenFd_);
    thread_ = std::thread([this] { run(); });
}

// The listener is closed only after the join, since the thread polls it until then. A script that
// waits by its own means has to watch stopping(), or the join blocks.
RawServer::~RawServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

void RawServer::run() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            usleep(1000);  // EMFILE and the like: try again shortly
            continue;
        }
        RawConn conn(fd, accepted_.load(), listenFd_, &stop_);
        // Only this thread writes the counters, so a separate load and store lose nothing. The
        // first connection has index 0, and connections() already reads 1 while its script runs.
        accepted_.store(accepted_.load() + 1);
        if (script_) script_(conn);
        conn.close();
        finished_.store(finished_.load() + 1);
    }
}

// The second statm field counts resident pages: 2560 pages of 4096 bytes give 10485760. The result
// is 0 if the file cannot be read.
size_t resident_bytes() {
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long pages = 0, rss = 0;
    int n = fscanf(f, "%lu %lu", &pages, &rss);
    fclose(f);
    return n == 2 ? rss * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace hardentest
