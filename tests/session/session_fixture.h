// Shared pieces of the session tests: an event recorder, a movable clock, descriptions.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "support/loopback.h"
#include "support/rtsp_server.h"
#include "session/session_state.h"
#include "tovanta/session.h"
#include "tovanta/tovanta.h"

namespace sessiontest {

using Clock = std::chrono::steady_clock;

struct Event {
    int code;
    Clock::time_point at;
    MEDIA_FRAME_T frame;  // copied for PUSH_EVENT_FRAME_SENT (data pointer not kept valid)
    uint8_t firstByte;
};

class EventLog {
public:
    static int callback(int, int code, void *payload, void *user) {
        auto *self = static_cast<EventLog *>(user);
        Event e{code, Clock::now(), {}, 0};
        if (code == PUSH_EVENT_FRAME_SENT && payload != nullptr) {
            e.frame = *static_cast<MEDIA_FRAME_T *>(payload);
            if (e.frame.data != nullptr && e.frame.u32AVFrameLen > 0) e.firstByte = e.frame.data[0];
        }
        std::lock_guard<std::mutex> g(self->lock_);
        self->events_.push_back(e);
        return 0;
    }
    void attach(TOVANTA_HANDLE h) { ZarnStreamPusher_SetEventCallback(h, &EventLog::callback, 7, this); }

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }
    std::vector<int> codes() const {
        std::vector<int> out;
        for (const Event &e : events()) out.push_back(e.code);
        return out;
    }
    int count(int code) const {
        int n = 0;
        for (const Event &e : events()) n += e.code == code;
        return n;
    }
    bool wait_count(int code, int n, int timeout_ms) const {
        return tvtest::wait_for([&] { return count(code) >= n; }, timeout_ms);
    }

private:
    mutable std::mutex lock_;
    std::vector<Event> events_;
};

// A clock the test moves; installed for the life of the object. While it is, the push loop's
// waits and pauses last until the clock moves (or a frame, a byte or stop wakes them).
class FakeClock {
public:
    explicit FakeClock(uint32_t start = 1'700'000'000u) {
        now_.store(start);
        tv::clock_set(&FakeClock::read);
    }
    ~FakeClock() {
        tv::clock_set(nullptr);
        tv::clock_moved();
    }
    void set(uint32_t t) {
        now_.store(t);
        tv::clock_moved();
    }
    void advance(uint32_t d) {
        now_.fetch_add(d);
        tv::clock_moved();
    }
    uint32_t get() const { return now_.load(); }

private:
    static uint32_t read() { return now_.load(); }
    static inline std::atomic<uint32_t> now_{0};
};

// Waits until the push thread has come round at the clock's present time and begun to wait
// again: whatever that time made due has been done by then, and what has not happened will
// not happen before the clock moves or something arrives.
inline bool settle(tv::Session *s, const FakeClock &clock, int timeout_ms = 5000) {
    const uint32_t t0 = s->loopTurns.load();
    tv::clock_moved();
    return tvtest::wait_for([&] { return s->loopTurns.load() != t0 && s->loopWaitSec.load() == clock.get(); },
                            timeout_ms);
}

// Settles, moves the clock by d seconds, and settles again: what the thread was doing is done
// at the old time, and what the new time makes due is done too.
inline bool advance_settled(tv::Session *s, FakeClock &clock, uint32_t d) {
    if (!settle(s, clock)) return false;
    clock.advance(d);
    return settle(s, clock);
}

inline MEDIA_DESC_T desc(uint32_t video, uint32_t audio = 0, uint32_t rate = 0) {
    MEDIA_DESC_T d;
    memset(&d, 0, sizeof d);
    d.videoCodec = video;
    d.audioCodec = audio;
    d.samplerate = rate;
    d.channels = audio ? 1 : 0;
    d.bitsPerSample = audio ? 16 : 0;
    return d;
}

// H.265 with short VPS, SPS and PPS.
inline MEDIA_DESC_T h265_desc() {
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H265);
    const uint8_t vps[] = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff};
    const uint8_t sps[] = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03};
    const uint8_t pps[] = {0x44, 0x01, 0xc1, 0x72};
    memcpy(d.vps, vps, sizeof vps);
    memcpy(d.sps, sps, sizeof sps);
    memcpy(d.pps, pps, sizeof pps);
    d.vpsLen = sizeof vps;
    d.spsLen = sizeof sps;
    d.ppsLen = sizeof pps;
    return d;
}

inline int start(TOVANTA_HANDLE h, int port, const MEDIA_DESC_T &d, uint32_t transport = TRANSPORT_TCP,
                 int queueKB = 1024) {
    MEDIA_DESC_T copy = d;
    return ZarnStreamPusher_StartStream(h, "127.0.0.1", port, "live", transport, "", "", &copy, queueKB, 0);
}

inline int open_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// A loopback port on which nothing listens (bound, then released).
inline int closed_port() {
    int fd = tvtest::loopback_socket(SOCK_STREAM);
    const int port = tvtest::local_port(fd);
    close(fd);
    return port;
}

inline std::vector<std::string> methods(const std::vector<tvtest::RtspRequest> &reqs) {
    std::vector<std::string> out;
    for (const auto &r : reqs) out.push_back(r.method);
    return out;
}

inline double secs_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The line the push thread logs when RECORD was answered.
inline const char *const kReady = "RTSP interaction is complete. Prepare to send RTP...\n";

// A created session whose events are recorded; stopped and released at the end of the test.
struct Pusher {
    TOVANTA_HANDLE h = ZarnStreamPusher_Create();
    EventLog ev;
    Pusher() { ev.attach(h); }
    ~Pusher() {
        if (h == nullptr) return;
        ZarnStreamPusher_StopStream(h);
        ZarnStreamPusher_Release(h);
    }
    tv::Session *s() const { return tv::Session::of(h); }
};

// After a handshake the server refused: no new connection 3 s into the pause, the next one when
// it ends, and the first connection's events closed by its status event.
inline void expect_one_pause_after_refusal(Pusher &p, FakeClock &clock, const tvtest::RtspServer &server) {
    ASSERT_TRUE(settle(p.s(), clock));
    ASSERT_TRUE(advance_settled(p.s(), clock, 3));
    EXPECT_EQ(server.connections(), 1) << "3 s into the pause";
    clock.advance(1);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_CONNECTED, 2, 3000));
    // The second connection's refusal may already have come in.
    std::vector<int> codes = p.ev.codes();
    if (codes.size() > 5) codes.resize(5);
    EXPECT_EQ(codes, (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECTED, PUSH_EVENT_RTSP_STATUS,
                                       PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECTED}));
}

// An IDR slice of `len` bytes behind a start code: more than one packet when long.
inline std::vector<uint8_t> idr(size_t len) {
    std::vector<uint8_t> f(len, 0x5a);
    f[0] = f[1] = f[2] = 0;
    f[3] = 1;
    f[4] = 0x65;
    return f;
}

// One frame stamped with its capture time in ms; video frames go as key frames.
inline int push(TOVANTA_HANDLE h, uint32_t type, std::vector<uint8_t> bytes, int64_t captureMs) {
    MEDIA_FRAME_T f{};
    f.mediaType = type;
    f.frameType = type == MEDIA_TYPE_VIDEO ? FRAME_TYPE_KEY : 0;
    f.data = bytes.data();
    f.u32AVFrameLen = static_cast<uint32_t>(bytes.size());
    f.timestampSec = static_cast<uint32_t>(captureMs / 1000);
    f.timestampUsec = static_cast<uint32_t>(captureMs % 1000) * 1000;
    return ZarnStreamPusher_PushFrame(h, &f);
}

// A one-way gate between two threads; every wait on it is bounded.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> g(lock_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(int timeout_ms) {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return open_; });
    }
    bool is_open() {
        std::lock_guard<std::mutex> g(lock_);
        return open_;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace sessiontest
