// A minimal RTSP recording server on 127.0.0.1 for the end-to-end benchmarks: answers
// ANNOUNCE, SETUP and RECORD with 200 OK on any number of connections, then notes for every
// RTP packet the moment its first byte became readable. One poll thread does all of it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace benchrx {

// Seconds on the monotonic clock, which setting the system time does not move. Packet arrivals use
// it too, so a benchmark can subtract its own readings from them.
inline double mono_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// CPU seconds the thread has used so far; time spent asleep does not count. Returns -1 when the
// clock cannot be had, so check for that before taking differences.
inline double thread_cpu(pthread_t t) {
    clockid_t cid;
    timespec ts;
    if (pthread_getcpuclockid(t, &cid) != 0 || clock_gettime(cid, &ts) != 0) return -1;
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Packet {
    int conn;      // connection number in accept order; -1 for UDP
    int channel;   // interleaved channel, or 0/2 for the video/audio UDP port
    uint16_t seq;
    uint32_t ts;
    bool marker;
    uint32_t len;
    double arrival;  // mono_now() when its first byte was read
};

// The poll thread alone works on the connections and sockets while it runs. Other threads see its
// results through the atomic counters and through packets_, which lock_ guards.
class LoopbackReceiver {
public:
    // spin: poll without sleeping, so a packet is seen the moment it is readable (costs a core).
    explicit LoopbackReceiver(bool keep_packets = true, bool spin = false)
        : keep_(keep_packets), spin_(spin) {
        listen_ = tvtest::loopback_listener(256);
        port_ = tvtest::local_port(listen_);
        for (int i = 0; i < 2; ++i) {
            udp_[i] = tvtest::loopback_socket(SOCK_DGRAM);
            // Asks for 4 MiB, so that bursts of datagrams can wait in the socket while the poll
            // thread is busy with other connections.
            int big = 4 << 20;
            setsockopt(udp_[i], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            udpPort_[i] = tvtest::local_port(udp_[i]);
        }
        // Started after the sockets and ports are set, because run() and answer() use them without
        // a lock.
        thread_ = std::thread([this] { run(); });
        tid_ = thread_.native_handle();
    }

    // The join must come before the closes, since the poll thread still uses these descriptors.
    // Without spin, an idle thread notices stop_ within about 20 ms, the poll timeout.
    ~LoopbackReceiver() {
        stop_.store(true);
        thread_.join();
        for (Conn &c : conns_) close(c.fd);
        close(listen_);
        close(udp_[0]);
        close(udp_[1]);
    }

    int port() const { return port_; }
    int recording() const { return recording_.load(); }
    uint64_t packet_count() const { return count_.load(); }
    uint64_t byte_count() const { return bytes_.load(); }
    double cpu_seconds() const { return thread_cpu(tid_); }

    // Returns a copy made under the lock, so the caller can walk it while packets keep arriving.
    std::vector<Packet> packets() const {
        std::lock_guard<std::mutex> g(lock_);
        return packets_;
    }

    // Waits for the number of RECORD requests answered since the start; a connection that has
    // closed still counts. The last check catches one that arrives just as the time runs out.
    bool wait_recording(int n, double timeout_sec) const {
        double end = mono_now() + timeout_sec;
        while (recording() < n && mono_now() < end) usleep(1000);
        return recording() >= n;
    }

private:
    // One entry per recv on a connection. It ties a range of stream bytes to the time they were
    // read.
    struct Chunk {
        uint64_t end;  // stream offset just past the chunk
        double t;
    };
    struct Conn {
        int fd;
        int id;
        std::string buf;
        uint64_t consumed = 0;  // stream offset of buf[0]
        std::deque<Chunk> chunks;
    };

    // Takes one RTP packet from TCP or UDP, without the interleaving prefix. The totals count it
    // even if packets are not kept or it is shorter than the 12-byte RTP header; only the list
    // leaves such packets out.
    void note(int conn, int channel, const uint8_t *p, size_t n, double t) {
        count_.fetch_add(1, std::memory_order_relaxed);
        bytes_.fetch_add(n, std::memory_order_relaxed);
        if (!keep_ || n < 12) return;
        // RTP fields are big-endian: sequence number in bytes 2 and 3, timestamp in 4 to 7, marker
        // in the top bit of byte 1. Bytes 0x12 0x34 give sequence number 0x1234.
        Packet k{conn, channel, static_cast<uint16_t>((p[2] << 8) | p[3]),
                 (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7],
                 (p[1] & 0x80) != 0, static_cast<uint32_t>(n), t};
        std::lock_guard<std::mutex> g(lock_);
        packets_.push_back(k);
    }

    static std::string header(const std::string &req, const char *name) {
        // The leading line break ties the match to the start of a header line, so the name is not
        // found inside another value. The match is case-sensitive, and a missing header gives an
        // empty string.
        std::string key = std::string("\r\n") + name + ":";
        size_t at = req.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        while (at < req.size() && req[at] == ' ') ++at;
        size_t end = req.find("\r\n", at);
        return req.substr(at, end - at);
    }

    void answer(Conn &c, const std::string &req) {
        std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + header(req, "CSeq") + "\r\n";
        if (req.compare(0, 8, "ANNOUNCE") != 0) reply += "Session: 12345678\r\n";
        if (req.compare(0, 5, "SETUP") == 0) {
            std::string tr = header(req, "Transport");
            // An interleaved request gets its own Transport line back, which accepts the channels
            // it asked for. A UDP request is told which of the two server ports belongs to its
            // stream.
            if (tr.find("TCP") != std::string::npos) {
                reply += "Transport: " + tr + "\r\n";
            } else {
                int stream = req.find("streamid=1") != std::string::npos ? 1 : 0;
                size_t cp = tr.find("client_port=");
                // Skips the 12 characters of "client_port=", then cuts at the next semicolon:
                // "client_port=5000-5001;mode=record" leaves "5000-5001".
                std::string ports = cp == std::string::npos ? "0-1" : tr.substr(cp + 12);
                ports = ports.substr(0, ports.find(';'));
                reply += "Transport: RTP/AVP/UDP;unicast;mode=receive;source=127.0.0.1;client_port=" +
                         ports + ";server_port=" + std::to_string(udpPort_[stream]) + "-" +
                         std::to_string(udpPort_[stream] + 1) + "\r\n";
            }
        }
        reply += "\r\n";
        if (send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
        // Counted after the reply has been handed to the socket, so wait_recording() does not
        // report a session whose RECORD is still unanswered.
        if (req.compare(0, 6, "RECORD") == 0) recording_.fetch_add(1);
    }

    // Finds when the byte at offset was read. Offsets must not go down between calls, as passed
    // chunks are discarded. With chunks ending at 1000 and 1500, a packet starting at 900 gets the
    // first time even if it ends in the second chunk; one starting at 1000 gets the second.
    double time_at(Conn &c, uint64_t offset) {
        while (!c.chunks.empty() && c.chunks.front().end <= offset) c.chunks.pop_front();
        return c.chunks.empty() ? mono_now() : c.chunks.front().t;
    }

    // false: drop the connection
    bool on_tcp(Conn &c) {
        char tmp[65536];
        ssize_t n = recv(c.fd, tmp, sizeof tmp, MSG_DONTWAIT);
        // Taken before any parsing, so the work on earlier packets in the buffer does not delay
        // the arrival time of later ones.
        double t = mono_now();
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        c.buf.append(tmp, static_cast<size_t>(n));
        c.chunks.push_back({c.consumed + c.buf.size(), t});
        size_t pos = 0;
        // Takes every complete item off the buffer, interleaved packets and RTSP requests in
        // whatever order they come. A partial item ends the loop and stays buffered until more
        // bytes arrive.
        for (;;) {
            size_t left = c.buf.size() - pos;
            if (left == 0) break;
            if (c.buf[pos] == '$') {
                if (left < 4) break;
                // The casts keep bytes of 0x80 and above from turning negative where char is
                // signed. The length excludes the 4-byte prefix, hence 4 + len.
                size_t len = (uint8_t(c.buf[pos + 2]) << 8) | uint8_t(c.buf[pos + 3]);
                if (left < 4 + len) break;
                note(c.id, uint8_t(c.buf[pos + 1]), reinterpret_cast<const uint8_t *>(c.buf.data() + pos + 4),
                     len, time_at(c, c.consumed + pos));
                pos += 4 + len;
                continue;
            }
            size_t end = c.buf.find("\r\n\r\n", pos);
            if (end == std::string::npos) break;
            std::string head = c.buf.substr(pos, end + 4 - pos);
            // A request without Content-Length gives an empty string, which atoi turns into 0. The
            // body, such as ANNOUNCE's SDP, is skipped unread, but must have arrived in full
            // before the answer goes out.
            size_t body = static_cast<size_t>(atoi(header(head, "Content-Length").c_str()));
            if (c.buf.size() < end + 4 + body) break;
            answer(c, head);
            pos = end + 4 + body;
        }
        c.buf.erase(0, pos);
        // Moves with the erase, so that consumed plus an index into buf remains the stream offset
        // the chunks are measured in.
        c.consumed += pos;
        return true;
    }

    void on_udp(int idx) {
        uint8_t tmp[65536];
        // Reads until the socket is empty, because one poll event can stand for many datagrams.
        // Each is stamped when read, so one that waited behind others shows a slightly later
        // arrival.
        for (;;) {
            ssize_t n = recv(udp_[idx], tmp, sizeof tmp, MSG_DONTWAIT);
            if (n <= 0) return;
            note(-1, idx * 2, tmp, static_cast<size_t>(n), mono_now());
        }
    }

    void run() {
        std::vector<pollfd> fds;
        while (!stop_.load()) {
            // Rebuilt each turn because connections come and go. The first three places are fixed,
            // and connections start at index 3.
            fds.clear();
            fds.push_back({listen_, POLLIN, 0});
            fds.push_back({udp_[0], POLLIN, 0});
            fds.push_back({udp_[1], POLLIN, 0});
            for (Conn &c : conns_) fds.push_back({c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), spin_ ? 0 : 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int fd = accept(listen_, nullptr, nullptr);
                if (fd >= 0) {
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    // The new connection is not in fds yet; it is polled from the next turn on.
                    conns_.push_back(Conn{fd, nextId_++, {}, 0, {}});
                }
            }
            if (fds[1].revents & POLLIN) on_udp(0);
            if (fds[2].revents & POLLIN) on_udp(1);
            for (size_t i = 3; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                // Looks the connection up by descriptor, because an erase earlier in this pass
                // shifts the positions in conns_ away from those in fds. Accepting before this
                // pass also means that a number closed here cannot be reused within the same turn.
                for (size_t k = 0; k < conns_.size(); ++k) {
                    if (conns_[k].fd != fds[i].fd) continue;
                    if (!on_tcp(conns_[k])) {
                        close(conns_[k].fd);
                        conns_.erase(conns_.begin() + static_cast<long>(k));
                    }
                    break;
                }
            }
        }
    }

    bool keep_, spin_;
    int listen_ = -1, port_ = 0;
    int udp_[2] = {-1, -1};
    int udpPort_[2] = {0, 0};
    int nextId_ = 0;
    std::vector<Conn> conns_;
    std::atomic<bool> stop_{false};
    std::atomic<int> recording_{0};
    std::atomic<uint64_t> count_{0}, bytes_{0};
    // Mutable so that the const packets() can lock it.
    mutable std::mutex lock_;
    std::vector<Packet> packets_;
    std::thread thread_;
    pthread_t tid_;
};

}  // namespace benchrx
