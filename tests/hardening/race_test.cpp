// Start, stream and stop a thousand times while another thread keeps taking the descriptor
// numbers that stop gives back: nothing of the session may touch them, STOPPED comes exactly
// once per run, and (under the sanitizers) no race or use after free shows.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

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

}  // namespace
