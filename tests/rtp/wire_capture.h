// What reaches the far end of a loopback TCP connection and of a UDP socket, read on threads of
// their own so the sender never waits for the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace rtptest {

class WireCapture {
public:
    // sndbuf > 0: the sending TCP socket's buffer; readDelayUs: a pause before every read of
    // at most readChunk bytes (a slow reader).
    explicit WireCapture(int sndbuf = 0, int readDelayUs = 0, size_t readChunk = 65536)
        : delayUs_(readDelayUs), chunk_(readChunk) {
        int l = tvtest::loopback_listener(1);
        sockaddr_in a = tvtest::loopback_addr(tvtest::local_port(l));
        tcpSend = socket(AF_INET, SOCK_STREAM, 0);
        if (sndbuf > 0) setsockopt(tcpSend, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        connect(tcpSend, reinterpret_cast<sockaddr *>(&a), sizeof a);
        tcpRecv_ = accept(l, nullptr, nullptr);
        close(l);
        if (sndbuf > 0) {
            // Small, so the sender meets a full buffer soon; not the minimum, where TCP falls back
            // to probing a closed window with growing pauses.
            int rcv = 16384;
            setsockopt(tcpRecv_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        }

        udpRecv_ = tvtest::loopback_socket(SOCK_DGRAM);
        udpPort = tvtest::local_port(udpRecv_);
        int big = 8 << 20;
        setsockopt(udpRecv_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        udpSend = socket(AF_INET, SOCK_DGRAM, 0);

        tcpThread_ = std::thread([this] { read_tcp(); });
        udpThread_ = std::thread([this] { read_udp(); });
    }
    ~WireCapture() {
        finish();
        if (tcpSend > 0) close(tcpSend);
        if (udpSend > 0) close(udpSend);
        close(tcpRecv_);
        close(udpRecv_);
    }

    // Ends both streams (the TCP sender shuts down, a marker datagram ends the UDP side) and
    // waits for the readers.
    void finish() {
        if (finished_) return;
        finished_ = true;
        shutdown(tcpSend, SHUT_WR);
        sockaddr_in u = tvtest::loopback_addr(udpPort);
        static const char kEnd[] = "end of capture";
        sendto(udpSend, kEnd, sizeof kEnd, 0, reinterpret_cast<sockaddr *>(&u), sizeof u);
        tcpThread_.join();
        udpThread_.join();
    }

    int tcpSend = -1;
    int udpSend = -1;
    int udpPort = 0;
    std::vector<uint8_t> tcpBytes;
    std::vector<std::vector<uint8_t>> datagrams;
    bool timedOut = false;

private:
    // Bounded: a reader that sees nothing for 10 s gives up and says so.
    bool wait_readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) > 0) return true;
        timedOut = true;
        return false;
    }
    void read_tcp() {
        std::vector<uint8_t> b(chunk_);
        while (wait_readable(tcpRecv_)) {
            if (delayUs_ > 0) usleep(static_cast<useconds_t>(delayUs_));
            ssize_t n = recv(tcpRecv_, b.data(), b.size(), 0);
            if (n <= 0) return;
            tcpBytes.insert(tcpBytes.end(), b.begin(), b.begin() + n);
        }
    }
    void read_udp() {
        std::vector<uint8_t> b(70000);
        while (wait_readable(udpRecv_)) {
            ssize_t n = recv(udpRecv_, b.data(), b.size(), 0);
            if (n < 0) return;
            if (n == sizeof "end of capture" && memcmp(b.data(), "end of capture", static_cast<size_t>(n)) == 0)
                return;
            datagrams.emplace_back(b.begin(), b.begin() + n);
        }
    }

    int tcpRecv_ = -1;
    int udpRecv_ = -1;
    int delayUs_;
    size_t chunk_;
    bool finished_ = false;
    std::thread tcpThread_, udpThread_;
};

// Datagrams as one file: each one as a 16-bit big-endian length and its bytes.
inline std::vector<uint8_t> datagram_file(const std::vector<std::vector<uint8_t>> &d) {
    std::vector<uint8_t> out;
    for (const auto &g : d) {
        out.push_back(static_cast<uint8_t>(g.size() >> 8));
        out.push_back(static_cast<uint8_t>(g.size()));
        out.insert(out.end(), g.begin(), g.end());
    }
    return out;
}

}  // namespace rtptest
