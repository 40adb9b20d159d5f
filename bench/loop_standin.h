// A stand-in for a recording session's send phase as a loop client, to measure the I/O loop
// before sessions run on it: one TCP connection to the loopback receiver (the handshake done
// blocking before it joins), frames handed in by callers (copied in, then post()), cut into
// interleaved RTP packets and sent with MSG_DONTWAIT, the rest kept in an outbox until the
// socket is writable again. A deadline each second stands for the session's timers.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "loop/loop.h"
#include "platform/clock.h"
#include "support/loopback.h"

namespace benchloop {

class StandIn : public tv::loop::Client {
public:
    static constexpr uint64_t kPeriodMs = 1000;

    // Connects and records "name" on the receiver at port; false when that failed.
    bool open(int port, const std::string &name) {
        fd_ = tvtest::loopback_socket(SOCK_STREAM);
        if (fd_ < 0) return false;
        sockaddr_in a = tvtest::loopback_addr(port);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + name;
        const char *reqs[] = {"ANNOUNCE", "SETUP", "RECORD"};
        for (int i = 0; i < 3; ++i) {
            std::string r = std::string(reqs[i]) + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(i + 1) + "\r\n";
            if (i == 1) r += "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n";
            r += "\r\n";
            if (send(fd_, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) return false;
            std::string reply;
            char buf[2048];
            while (reply.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) return false;
                reply.append(buf, static_cast<size_t>(n));
            }
            if (reply.compare(0, 15, "RTSP/1.0 200 OK") != 0) return false;
        }
        next_ = tv::steady_ms() + kPeriodMs;
        return true;
    }
    ~StandIn() override {
        if (fd_ >= 0) close(fd_);
    }

    // The caller's side (PushFrame): the frame is copied in, the loop told.
    void push(const uint8_t *data, uint32_t len, bool video, uint32_t ts) {
        {
            std::lock_guard<std::mutex> g(lock_);
            const uint32_t head[3] = {len, video ? 1u : 0u, ts};
            inbox_.insert(inbox_.end(), reinterpret_cast<const uint8_t *>(head),
                          reinterpret_cast<const uint8_t *>(head) + sizeof head);
            inbox_.insert(inbox_.end(), data, data + len);
        }
        loop_->post(member_);
    }
    void join(tv::loop::Loop *l) {
        loop_ = l;
        member_ = l->add(this);
    }
    void leave() {
        if (loop_) loop_->remove(member_);
        loop_ = nullptr;
    }

    uint64_t frames_sent() const { return sent_.load(std::memory_order_relaxed); }
    uint64_t would_block() const { return eagain_.load(std::memory_order_relaxed); }

    void on_post(uint64_t) override {
        {
            std::lock_guard<std::mutex> g(lock_);
            work_.swap(inbox_);
        }
        size_t at = 0;
        uint64_t frames = 0;
        while (at + 12 <= work_.size()) {
            uint32_t head[3];
            memcpy(head, work_.data() + at, sizeof head);
            at += sizeof head;
            packetize(work_.data() + at, head[0], head[1] != 0, head[2]);
            at += head[0];
            ++frames;
        }
        work_.clear();
        flush();
        // Reported sent once handed to the socket or queued behind what waits.
        sent_.fetch_add(frames, std::memory_order_relaxed);
    }
    void on_ready(int, uint32_t events, uint64_t) override {
        if (events & tv::loop::kWrite) flush();
        if (events & (tv::loop::kRead | tv::loop::kHangup | tv::loop::kError)) {
            char buf[512];
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) dead_ = true;
        }
    }
    void on_deadline(uint64_t now) override { next_ = now + kPeriodMs; }
    int watches(tv::loop::Watch *out, int max) override {
        if (max < 1 || dead_) return 0;
        out[0] = {fd_, tv::loop::kRead | (outbox_.size() > sentAt_ ? tv::loop::kWrite : 0u), 0};
        return 1;
    }
    uint64_t deadline() override { return next_; }
    uint32_t deadline_slack() override { return slack_; }
    // ms its timer may be taken late, to share the loop's wake-ups.
    void set_slack(uint32_t ms) { slack_ = ms; }

private:
    void packetize(const uint8_t *p, uint32_t len, bool video, uint32_t ts) {
        constexpr uint32_t kPayload = 1400;
        uint32_t off = 0;
        do {
            const uint32_t n = std::min(kPayload, len - off);
            const uint16_t total = static_cast<uint16_t>(12 + n);
            const uint8_t pre[4] = {'$', static_cast<uint8_t>(video ? 0 : 2), static_cast<uint8_t>(total >> 8),
                                    static_cast<uint8_t>(total)};
            const uint16_t seq = seq_[video ? 0 : 1]++;
            const bool last = off + n == len;
            const uint8_t rtp[12] = {0x80, static_cast<uint8_t>((last ? 0x80 : 0) | (video ? 96 : 97)),
                                     static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                                     static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                                     static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 0x12, 0x34, 0x56,
                                     static_cast<uint8_t>(video ? 0x78 : 0x79)};
            outbox_.insert(outbox_.end(), pre, pre + 4);
            outbox_.insert(outbox_.end(), rtp, rtp + 12);
            outbox_.insert(outbox_.end(), p + off, p + off + n);
            off += n;
        } while (off < len);
    }
    void flush() {
        while (sentAt_ < outbox_.size()) {
            ssize_t n = send(fd_, outbox_.data() + sentAt_, outbox_.size() - sentAt_, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sentAt_ += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) eagain_.fetch_add(1, std::memory_order_relaxed);
            if (n < 0 && errno != EAGAIN) dead_ = true;
            return;
        }
        outbox_.clear();
        sentAt_ = 0;
    }

    int fd_ = -1;
    bool dead_ = false;
    tv::loop::Loop *loop_ = nullptr;
    tv::loop::Member member_ = 0;
    std::mutex lock_;
    std::vector<uint8_t> inbox_, work_, outbox_;
    size_t sentAt_ = 0;
    uint64_t next_ = 0;
    uint32_t slack_ = 0;
    uint16_t seq_[2] = {0, 0};
    std::atomic<uint64_t> sent_{0}, eagain_{0};
};

}  // namespace benchloop
