// Start, stream and stop a thousand times while another thread keeps taking the descriptor
// numbers that stop gives back: nothing of the session may touch them, STOPPED comes exactly
// once per run, and (under the sanitizers) no race or use after free shows. Also: the event
// callback swapped while events flow, and start / give-up / stop from several threads.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "net/connect_error.h"

#include "harden_util.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"

using namespace hardentest;
using sessiontest::desc;
using sessiontest::open_fds;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

struct Taken {
    int fd;
    ino_t ino;
};

// Opens socket pairs and pipes, holds them briefly and checks that none was closed, replaced
// or written to by anyone else.
class Squatter {
public:
    Squatter() : thread_([this] { run(); }) {}
    ~Squatter() {
        done_ = true;
        thread_.join();
    }
    int faults() const { return faults_.load(); }
    int rounds() const { return rounds_.load(); }

private:
    static bool intact(const Taken &t) {
        struct stat st;
        return fstat(t.fd, &st) == 0 && st.st_ino == t.ino;
    }
    static bool empty(int fd) {
        char b[64];
        ssize_t n = read(fd, b, sizeof b);
        return n < 0 && errno == EAGAIN;
    }
    void run() {
        while (!done_) {
            int sp[2], pp[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp) != 0) continue;
            if (pipe2(pp, O_NONBLOCK | O_CLOEXEC) != 0) {
                close(sp[0]);
                close(sp[1]);
                continue;
            }
            std::vector<Taken> taken;
            for (int fd : {sp[0], sp[1], pp[0], pp[1]}) {
                struct stat st;
                fstat(fd, &st);
                taken.push_back({fd, st.st_ino});
            }
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
            bool ok = true;
            for (const Taken &t : taken) ok = ok && intact(t);
            ok = ok && empty(sp[0]) && empty(sp[1]) && empty(pp[0]);
            if (!ok) faults_.fetch_add(1);
            for (int fd : {sp[0], sp[1], pp[0], pp[1]}) close(fd);
            rounds_.fetch_add(1);
        }
    }

    std::atomic<bool> done_{false};
    std::atomic<int> faults_{0};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

TEST(HardenRace, ThousandRunsWhileDescriptorsAreReused) {
    constexpr int kRuns = 1000;
    RtspServer server;
    const int fdsBefore = open_fds();
    tvtest::LogCapture logs;  // keeps the thousand runs' lines off the console
    Pusher p;
    std::vector<uint8_t> f = video_frame(3000);
    int selectErrors = 0;
    {
        Squatter squatter;
        const auto t0 = Clock::now();
        // A fresh event log per run; the previous run's log must not grow after its stop.
        std::unique_ptr<EventLog> prev;
        size_t prevSize = 0;
        for (int i = 0; i < kRuns; ++i) {
            SCOPED_TRACE(i);
            auto cur = std::make_unique<EventLog>();
            cur->attach(p.h);
            ASSERT_EQ(start_at(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, 8000),
                               i % 2 ? TRANSPORT_UDP : TRANSPORT_TCP),
                      0);
            EXPECT_EQ(push(p.h, f), 0);
            // Every tenth run streams for real before it stops.
            if (i % 10 == 0) {
                EXPECT_TRUE(cur->wait_count(PUSH_EVENT_FRAME_SENT, 1, 3000));
            }
            ASSERT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
            ASSERT_EQ(p.s()->pushThreadFlag.load(), THREAD_IDLE);
            const auto ev = cur->events();
            ASSERT_FALSE(ev.empty());
            ASSERT_EQ(ev.back().code, PUSH_EVENT_STOPPED);
            ASSERT_EQ(cur->count(PUSH_EVENT_STOPPED), 1);
            if (prev) {
                ASSERT_EQ(prev->events().size(), prevSize) << "an event after STOPPED";
            }
            selectErrors += cur->count(PUSH_EVENT_SELECT_ERROR);
            EXPECT_EQ(ZarnStreamPusher_PushFrame(p.h, nullptr), -1);
            EXPECT_EQ(push(p.h, f), -1);  // no queue after stop
            prevSize = ev.size();
            prev = std::move(cur);
            logs.clear();
        }
        printf("%d runs in %.2f s, %d descriptor rounds\n", kRuns, sessiontest::secs_since(t0), squatter.rounds());
        EXPECT_GT(squatter.rounds(), 0);
        EXPECT_EQ(squatter.faults(), 0);
        ZarnStreamPusher_SetEventCallback(p.h, nullptr, 0, nullptr);
    }
    EXPECT_EQ(selectErrors, 0);
    EXPECT_TRUE(wait_for([&] { return open_fds() <= fdsBefore; }, 3000)) << open_fds() << " vs " << fdsBefore;
}

// One install of the event callback: its channel id and user pointer must come with it.
struct Install {
    int channel;
    std::atomic<int> calls{0};
    std::atomic<int> mismatched{0};
    void check(int ch, void *user) {
        calls.fetch_add(1);
        if (ch != channel || user != this) mismatched.fetch_add(1);
    }
};
Install g_first{1};
Install g_second{2};
int on_first(int ch, int, void *, void *user) {
    g_first.check(ch, user);
    return 0;
}
int on_second(int ch, int, void *, void *user) {
    g_second.check(ch, user);
    return 0;
}

// A thread swaps between two installs while frames flow: every call sees the channel id and
// pointer of the install whose callback runs.
TEST(HardenRace, CallbackSwappedWhileEventsFlow) {
    constexpr int kCalls = 3000;
    RtspServer server;
    tvtest::LogCapture logs;
    Pusher p;
    ASSERT_EQ(start_at(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    std::atomic<bool> done{false};
    std::thread capture([&] {
        std::vector<uint8_t> f = video_frame(200);
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (!done.load() && Clock::now() < end) push(p.h, f);
    });
    const auto end = Clock::now() + std::chrono::seconds(20);
    int swaps = 0;
    // Bounded: a callback that is never called again fails the counts below, not the run.
    auto until_called = [](const Install &in, int seen) {
        const auto limit = Clock::now() + std::chrono::seconds(2);
        while (in.calls.load() == seen && Clock::now() < limit) std::this_thread::yield();
    };
    while (g_first.calls.load() + g_second.calls.load() < kCalls && Clock::now() < end) {
        // Now and then each install stays until it is called, so both take events however the
        // threads are scheduled; in between they swap as fast as they can.
        const bool hold = swaps % 4096 == 0;
        const int firstSeen = g_first.calls.load();
        ZarnStreamPusher_SetEventCallback(p.h, &on_first, g_first.channel, &g_first);
        if (hold) until_called(g_first, firstSeen);
        const int secondSeen = g_second.calls.load();
        ZarnStreamPusher_SetEventCallback(p.h, &on_second, g_second.channel, &g_second);
        if (hold) until_called(g_second, secondSeen);
        swaps += 2;
    }
    done = true;
    capture.join();
    ZarnStreamPusher_SetEventCallback(p.h, nullptr, 0, nullptr);
    EXPECT_GE(g_first.calls.load() + g_second.calls.load(), kCalls);
    EXPECT_GT(g_first.calls.load(), 0);
    EXPECT_GT(g_second.calls.load(), 0);
    EXPECT_EQ(g_first.mismatched.load(), 0);
    EXPECT_EQ(g_second.mismatched.load(), 0);
    printf("%d swaps, %d + %d calls\n", swaps, g_first.calls.load(), g_second.calls.load());
}

// A lookup that takes a little while, so stops land on resolving threads too.
std::atomic<int> g_lookupsIn{0};
std::atomic<int> g_lookupsOut{0};
int slowish_resolver(const char *, const addrinfo *hints, addrinfo **res) {
    g_lookupsIn.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    addrinfo h = *hints;
    h.ai_flags |= AI_NUMERICHOST;
    const int rc = getaddrinfo("127.0.0.1", nullptr, &h, res);
    g_lookupsOut.fetch_add(1);
    return rc;
}

// Sessions on several threads start, give up after one refused attempt and stop, in every
// order (stop at once, during the give-up, after it), while other threads keep the cores busy:
// each stop returns, STOPPED comes once per run, and the sanitizers stay quiet.
TEST(HardenRace, StartGiveUpStopFromThreads) {
    constexpr int kWorkers = 4;
    constexpr int kRounds = 30;
    const int closed = sessiontest::closed_port();
    tvtest::LogCapture logs;
    tv::net::set_resolver(&slowish_resolver);
    std::atomic<bool> done{false};
    std::vector<std::thread> spinners;
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i)
        spinners.emplace_back([&] {
            volatile uint64_t x = 0;
            while (!done.load(std::memory_order_relaxed)) x = x + 1;
        });
    std::atomic<int> failures{0};
    std::atomic<int64_t> slowestUs{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            Pusher p;
            if (Tovanta_SetOption(p.h, TOVANTA_OPT_MAX_ATTEMPTS, 1) != 0) failures.fetch_add(1);
            for (int i = 0; i < kRounds; ++i) {
                MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
                const char *host = (i + w) % 2 ? "stress.test" : "127.0.0.1";
                if (ZarnStreamPusher_StartStream(p.h, host, closed, "live", TRANSPORT_TCP, "", "", &d, 512, 0) != 0) {
                    failures.fetch_add(1);
                    continue;
                }
                if (i % 3 == 1) {
                    if (!p.ev.wait_count(PUSH_EVENT_GAVE_UP, 1 + i / 3, 5000)) failures.fetch_add(1);
                } else if (i % 3 == 2) {
                    std::this_thread::yield();
                }
                const auto t0 = Clock::now();
                if (ZarnStreamPusher_StopStream(p.h) != 0) failures.fetch_add(1);
                const int64_t us =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
                int64_t prev = slowestUs.load();
                while (us > prev && !slowestUs.compare_exchange_weak(prev, us)) {
                }
                if (p.s()->pushThreadFlag.load() != THREAD_IDLE) failures.fetch_add(1);
                if (p.ev.count(PUSH_EVENT_STOPPED) != i + 1) failures.fetch_add(1);
            }
        });
    for (std::thread &t : workers) t.join();
    done = true;
    for (std::thread &t : spinners) t.join();
    tv::net::set_resolver(nullptr);
    // Abandoned lookups end by themselves.
    EXPECT_TRUE(wait_for([&] { return g_lookupsOut.load() == g_lookupsIn.load(); }, 3000));
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LT(slowestUs.load(), 2'000'000);
    printf("%d runs, slowest stop %.1f ms, %d lookups\n", kWorkers * kRounds, slowestUs.load() / 1000.0,
           g_lookupsIn.load());
}

}  // namespace
