// With TOVANTA_OPT_SEND_FROM_CALLER a push that finds the push thread asleep with nothing queued
// sends its frame itself: the packets leave before PushFrame returns, its FRAME_SENT comes on the
// pushing thread, and the wire keeps queue order. What the socket does not take, a send that
// fails, and pushes racing each other and a stop stay the push thread's, as without the option.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "session/connection.h"
#include "session/session_internal.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"
#include "tovanta/stats.h"

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::RtpPacket;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

struct Seen {
    int code;
    pthread_t thread;
    uint32_t len;
    uint8_t tag;  // the frame's last byte
};

// Every event with the thread that raised it; `onSent` runs inside FRAME_SENT.
class ThreadLog {
public:
    static int callback(int, int code, void *payload, void *user) {
        auto *self = static_cast<ThreadLog *>(user);
        Seen e{code, pthread_self(), 0, 0};
        if (code == PUSH_EVENT_FRAME_SENT && payload != nullptr) {
            const auto *f = static_cast<const MEDIA_FRAME_T *>(payload);
            e.len = f->u32AVFrameLen;
            if (f->data != nullptr && f->u32AVFrameLen > 0) e.tag = f->data[f->u32AVFrameLen - 1];
        }
        {
            std::lock_guard<std::mutex> g(self->lock_);
            self->seen_.push_back(e);
        }
        if (code == PUSH_EVENT_FRAME_SENT && self->onSent) self->onSent();
        return 0;
    }
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }
    int count(int code) const {
        int n = 0;
        for (const Seen &e : seen()) n += e.code == code;
        return n;
    }
    bool wait_count(int code, int n, int ms) const {
        return wait_for([&] { return count(code) >= n; }, ms);
    }
    std::function<void()> onSent;

private:
    mutable std::mutex lock_;
    std::vector<Seen> seen_;
};

struct Caller {
    TOVANTA_HANDLE h = ZarnStreamPusher_Create();
    ThreadLog log;
    explicit Caller(bool fromCaller = true) {
        ZarnStreamPusher_SetEventCallback(h, &ThreadLog::callback, 3, &log);
        if (fromCaller) {
            EXPECT_EQ(Tovanta_SetOption(h, TOVANTA_OPT_SEND_FROM_CALLER, 1), 0);
        }
    }
    ~Caller() {
        ZarnStreamPusher_StopStream(h);
        ZarnStreamPusher_Release(h);
    }
    tv::Session *s() const { return tv::Session::of(h); }
};

// The push thread sleeps in a sending turn with nothing left: the next push sends itself.
bool ready(tv::Session *s) {
    pthread_mutex_lock(&s->ioLock);
    const bool r = s->directReady;
    pthread_mutex_unlock(&s->ioLock);
    return r && s->loopState.load() == tv::kLoopWaiting;
}

std::vector<uint8_t> tagged_idr(size_t len, uint8_t tag) {
    std::vector<uint8_t> f = idr(len);
    f.back() = tag;
    return f;
}

std::vector<uint8_t> tagged_aac(size_t len, uint8_t tag) {
    std::vector<uint8_t> f(len, 0x21);
    f.back() = tag;
    return f;
}

// The packets of one interleaved channel, numbered without a gap.
void expect_consecutive(const std::vector<RtpPacket> &all, int channel) {
    int last = -1;
    for (const RtpPacket &p : all) {
        if (p.channel != channel) continue;
        if (last >= 0) {
            EXPECT_EQ(static_cast<uint16_t>(p.seq() - last), 1) << "channel " << channel;
        }
        last = p.seq();
    }
}

// Starts video and audio to the server and waits until the first frame of each stream has
// left and the push thread sleeps again (each stream's first frame starts its report clock,
// which the push thread then times).
void record(Caller &c, RtspServer &server, uint32_t transport = TRANSPORT_TCP) {
    ASSERT_EQ(start(c.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 44100), transport), 0);
    ASSERT_TRUE(c.log.wait_count(PUSH_EVENT_RECORDING, 1, 5000));
    ASSERT_EQ(push(c.h, MEDIA_TYPE_VIDEO, tagged_idr(3000, 0xF0), 0), 0);
    ASSERT_EQ(push(c.h, MEDIA_TYPE_AUDIO, tagged_aac(200, 0xF1), 0), 0);
    ASSERT_TRUE(c.log.wait_count(PUSH_EVENT_FRAME_SENT, 2, 5000));
    ASSERT_TRUE(wait_for([&] { return ready(c.s()); }, 5000));
}

void on_the_pushing_thread(uint32_t transport) {
    RtspServer server;
    Caller c;
    record(c, server, transport);
    const pthread_t me = pthread_self();
    // The frame's last packet on its channel, once the server has it.
    const auto arrived = [&](int channel, int tag) {
        const std::vector<RtpPacket> all = server.rtp();
        for (auto p = all.rbegin(); p != all.rend(); ++p)
            if (p->channel == channel) return p->marker() && p->bytes.back() == tag;
        return false;
    };
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(wait_for([&] { return ready(c.s()); }, 3000));
        const bool video = i % 2 == 0;
        const int64_t ms = 40 + i * 20;
        const uint8_t tag = static_cast<uint8_t>(0x10 + i);  // a video frame's trailing zeros are no part of it
        ASSERT_EQ(video ? push(c.h, MEDIA_TYPE_VIDEO, tagged_idr(1500 + 700 * static_cast<size_t>(i), tag), ms)
                        : push(c.h, MEDIA_TYPE_AUDIO, tagged_aac(200, tag), ms),
                  0);
        // Raised on this thread, before the push returned.
        const std::vector<Seen> seen = c.log.seen();
        ASSERT_EQ(c.log.count(PUSH_EVENT_FRAME_SENT), 3 + i);
        EXPECT_TRUE(pthread_equal(seen.back().thread, me));
        EXPECT_EQ(seen.back().tag, tag);
        // A server that reads as it goes: the socket has room for the next frame.
        ASSERT_TRUE(wait_for([&] { return arrived(video ? 0 : 2, tag); }, 3000));
    }
    // Every frame whole and in order on its channel, none lost or doubled.
    const std::vector<RtpPacket> rtp = server.rtp();
    expect_consecutive(rtp, 0);
    expect_consecutive(rtp, 2);
    std::vector<int> audioTags;
    for (const RtpPacket &p : rtp)
        if (p.channel == 2) audioTags.push_back(p.bytes.back());
    std::vector<int> want{0xF1};
    for (int i = 1; i < 20; i += 2) want.push_back(0x10 + i);
    EXPECT_EQ(audioTags, want);
}

}  // namespace

TEST(SendFromCaller, TheFrameLeavesOnThePushingThreadBeforePushReturns) {
    for (uint32_t transport : {TRANSPORT_TCP, TRANSPORT_UDP}) {
        SCOPED_TRACE(transport == TRANSPORT_TCP ? "TCP" : "UDP");
        on_the_pushing_thread(transport);
    }
}

TEST(SendFromCaller, StopAndReleaseAreRefusedInTheEventsOfAPushesOwnSend) {
    RtspServer server;
    Caller c;
    record(c, server);
    LogCapture logs;
    const pthread_t me = pthread_self();
    std::atomic<int> stopRc{1}, releaseRc{1};
    c.log.onSent = [&] {
        if (!pthread_equal(pthread_self(), me) || stopRc.load() != 1) return;
        stopRc = ZarnStreamPusher_StopStream(c.h);
        releaseRc = ZarnStreamPusher_Release(c.h);
    };
    ASSERT_EQ(push(c.h, MEDIA_TYPE_AUDIO, tagged_aac(200, 1), 40), 0);
    EXPECT_EQ(stopRc.load(), TOVANTA_ERR_INVALID);
    EXPECT_EQ(releaseRc.load(), TOVANTA_ERR_INVALID);
    EXPECT_TRUE(logs.any_contains("ZarnStreamPusher_StopStream: refused on the push thread (event callback)"));
    EXPECT_TRUE(logs.any_contains("ZarnStreamPusher_Release: refused on the push thread (event callback)"));
    c.log.onSent = nullptr;
    // The session goes on.
    ASSERT_TRUE(wait_for([&] { return ready(c.s()); }, 3000));
    ASSERT_EQ(push(c.h, MEDIA_TYPE_AUDIO, tagged_aac(200, 2), 60), 0);
    EXPECT_TRUE(c.log.wait_count(PUSH_EVENT_FRAME_SENT, 4, 3000));
}

TEST(SendFromCaller, ASocketThatTakesNothingNeverHoldsUpAPush) {
    RtspServer server;
    server.receive_buffer(65536);
    Caller c;
    record(c, server);
    server.pause_reading(true);
    // Far more than the socket and the queue hold: each push returns, the full queue drops.
    TOVANTA_STATS_T st{};
    st.size = sizeof st;
    uint8_t last = 0;
    for (int i = 0; i < 400 && st.video.droppedOverflow == 0; ++i) {
        last = static_cast<uint8_t>(1 + i % 250);
        push(c.h, MEDIA_TYPE_VIDEO, tagged_idr(20000, last), 40 + 40 * i);
        ASSERT_EQ(Tovanta_GetStats(c.h, &st), 0);
    }
    EXPECT_GT(st.video.droppedOverflow, 0u) << "the socket took everything";
    server.pause_reading(false);
    // The push thread sends what waited, on the same connection.
    EXPECT_TRUE(c.log.wait_count(PUSH_EVENT_FRAME_SENT, 2 + 1, 5000));
    // The newest frame is never the one a full queue drops; once the server has it the socket
    // is empty again.
    const auto newest = [&] {
        const std::vector<RtpPacket> all = server.rtp();
        return !all.empty() && all.back().marker() && all.back().bytes.back() == last;
    };
    ASSERT_TRUE(wait_for(newest, 8000));
    ASSERT_TRUE(wait_for([&] { return ready(c.s()); }, 3000));
    EXPECT_EQ(c.log.count(PUSH_EVENT_CONNECTING), 1);
    expect_consecutive(server.rtp(), 0);
    const int before = c.log.count(PUSH_EVENT_FRAME_SENT);
    ASSERT_EQ(push(c.h, MEDIA_TYPE_AUDIO, tagged_aac(200, 9), 40 + 40 * 400), 0);
    EXPECT_EQ(c.log.count(PUSH_EVENT_FRAME_SENT), before + 1);
}

namespace {
ssize_t broken_sendmsg(int, const msghdr *, int) {
    errno = EPIPE;
    return -1;
}
}  // namespace

TEST(SendFromCaller, ASendThatFailsEndsTheConnectionAndTheNextOneRecords) {
    RtspServer server;
    Caller c;
    record(c, server);
    tv::set_stream_sendmsg(&broken_sendmsg);
    EXPECT_EQ(push(c.h, MEDIA_TYPE_AUDIO, tagged_aac(200, 1), 40), 0);
    tv::set_stream_sendmsg(nullptr);
    // Nothing of that frame is reported sent; the push thread ends the connection and records
    // on the next one, where pushes send themselves again.
    EXPECT_EQ(c.log.count(PUSH_EVENT_FRAME_SENT), 2);
    ASSERT_TRUE(c.log.wait_count(PUSH_EVENT_RECORDING, 2, 10000));
    EXPECT_EQ(server.connections(), 2);
    ASSERT_EQ(push(c.h, MEDIA_TYPE_VIDEO, tagged_idr(3000, 5), 80), 0);
    ASSERT_TRUE(c.log.wait_count(PUSH_EVENT_FRAME_SENT, 3, 5000));
    ASSERT_TRUE(wait_for([&] { return ready(c.s()); }, 5000));
    ASSERT_EQ(push(c.h, MEDIA_TYPE_AUDIO, tagged_aac(200, 6), 100), 0);
    const std::vector<Seen> seen = c.log.seen();
    EXPECT_EQ(c.log.count(PUSH_EVENT_FRAME_SENT), 4);
    EXPECT_TRUE(pthread_equal(seen.back().thread, pthread_self()));
    EXPECT_EQ(seen.back().tag, 6);
}

// Several capture threads push while the push thread and the pushes take turns at sending:
// every frame reported sent reaches the server once, each thread's frames in its order. Then
// they push again and a stop comes in the middle: STOPPED comes once and last.
TEST(SendFromCaller, PushersOnSeveralThreadsAndAStopMeanwhile) {
    RtspServer server;
    Caller c;
    record(c, server);
    constexpr int kThreads = 3, kFrames = 300;
    std::atomic<int> pushedOk{0};
    const auto pushers = [&](int round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t, round] {
                for (int i = 0; i < kFrames; ++i) {
                    std::vector<uint8_t> au = tagged_aac(60, static_cast<uint8_t>(i));
                    au[0] = static_cast<uint8_t>(round * kThreads + t);
                    au[1] = static_cast<uint8_t>(i >> 8);
                    MEDIA_FRAME_T f{};
                    f.mediaType = MEDIA_TYPE_AUDIO;
                    f.data = au.data();
                    f.u32AVFrameLen = static_cast<uint32_t>(au.size());
                    const int rc = ZarnStreamPusher_PushFrame(c.h, &f);
                    EXPECT_TRUE(rc == TOVANTA_OK || rc == TOVANTA_ERR_INVALID) << rc;
                    if (rc == TOVANTA_OK) pushedOk.fetch_add(1);
                }
            });
        }
        return threads;
    };

    for (std::thread &t : pushers(0)) t.join();
    // Frames whose bytes wait behind others are reported once those have left.
    ASSERT_TRUE(c.log.wait_count(PUSH_EVENT_FRAME_SENT, 2 + pushedOk.load(), 5000));
    const int sent = c.log.count(PUSH_EVENT_FRAME_SENT) - 2;  // the two of record()
    EXPECT_EQ(sent, pushedOk.load());
    const auto threads_audio = [&] {
        std::vector<std::pair<int, int>> out;  // (thread, frame) in arrival order
        for (const RtpPacket &p : server.rtp()) {
            if (p.channel != 2 || p.bytes.size() < 16 + 60) continue;
            const uint8_t *au = p.bytes.data() + p.bytes.size() - 60;
            if (au[0] < kThreads) out.push_back({au[0], au[1] << 8 | au[59]});
        }
        return out;
    };
    ASSERT_TRUE(wait_for([&] { return static_cast<int>(threads_audio().size()) >= sent; }, 5000));
    const std::vector<std::pair<int, int>> got = threads_audio();
    EXPECT_EQ(static_cast<int>(got.size()), sent);
    std::map<int, int> next;  // thread -> its next frame number
    for (const auto &f : got) {
        EXPECT_GE(f.second, next[f.first]) << "thread " << f.first;
        next[f.first] = f.second + 1;
    }
    expect_consecutive(server.rtp(), 2);

    pushedOk.store(0);
    std::vector<std::thread> again = pushers(1);
    ASSERT_TRUE(wait_for([&] { return pushedOk.load() >= kThreads * kFrames / 3; }, 10000));
    EXPECT_EQ(ZarnStreamPusher_StopStream(c.h), 0);
    for (std::thread &t : again) t.join();
    const std::vector<Seen> seen = c.log.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().code, PUSH_EVENT_STOPPED);
    EXPECT_EQ(c.log.count(PUSH_EVENT_STOPPED), 1);
}
