// The C boundary under exceptions: with every allocation of a thread made to throw
// std::bad_alloc (the allocation seam, and operator new replaced below so that the library's
// strings and objects meet the same seam), each exported function returns its failure
// result and logs one line with its name; the push thread lives on and tries again.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "harden_util.h"
#include "platform/alloc.h"
#include "platform/guard.h"
#include "tovanta/net.h"
#include "tovanta/rtsp.h"
#include "session/session_state.h"
#include "tovanta/session.h"

namespace {

// Allocations of this thread fail while set.
thread_local bool t_refuse = false;
// The push thread marks itself from its event callback; it then fails this many allocations.
thread_local bool t_pushThread = false;
std::atomic<int> g_pushShots{0};
// The test's own log sink and event callback allocate freely.
thread_local bool t_exempt = false;

bool refuse(size_t) { return t_refuse && !t_exempt; }

// The push thread's shots hit operator new only: the library's strings and objects.
bool push_shot() {
    if (!t_pushThread || t_exempt) return false;
    int left = g_pushShots.load();
    while (left > 0) {
        if (g_pushShots.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

void *checked_alloc(size_t n) {
    if (tv::mem_refused(n) || push_shot()) throw std::bad_alloc();
    if (void *p = malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void *operator new(size_t n) { return checked_alloc(n); }
void *operator new[](size_t n) { return checked_alloc(n); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
// The nothrow forms answer a refusal with null, as the library expects of them.
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    return tv::mem_refused(n) || push_shot() ? nullptr : malloc(n != 0 ? n : 1);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    return tv::mem_refused(n) || push_shot() ? nullptr : malloc(n != 0 ? n : 1);
}
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }

namespace {

using hardentest::Pusher;
using hardentest::start_at;
using sessiontest::desc;

// The library's log, kept by a sink that takes its own allocations out of the probe.
class Lines {
public:
    Lines() { Tovanta_SetLogCallback(&Lines::sink, this); }
    ~Lines() { Tovanta_SetLogCallback(nullptr, nullptr); }
    bool contains(const std::string &part) const {
        std::lock_guard<std::mutex> g(lock_);
        for (const std::string &l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::lock_guard<std::mutex> g(lock_);
        std::string out;
        for (const std::string &l : lines_) out += l;
        return out;
    }

private:
    static void sink(int, const char *, const char *line, void *user) {
        t_exempt = true;
        auto *self = static_cast<Lines *>(user);
        {
            std::lock_guard<std::mutex> g(self->lock_);
            self->lines_.emplace_back(line);
        }
        t_exempt = false;
    }
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

class Probe : public ::testing::Test {
protected:
    void SetUp() override {
        tv::mem_set_fail_hook(&refuse);
        tv::mem_set_fail_throws(true);
    }
    void TearDown() override {
        tv::mem_set_fail_throws(false);
        tv::mem_set_fail_hook(nullptr);
    }
    // Runs call with every allocation of this thread throwing.
    template <class F>
    static auto refused(F &&call) {
        t_refuse = true;
        auto rc = call();
        t_refuse = false;
        return rc;
    }
};

struct EntryCase {
    const char *name;  // the name the guard logs
    int failure;       // the documented failure result
    std::function<int()> call;
};

TEST_F(Probe, EveryAllocatingEntryPointReturnsItsFailureAndLogs) {
    Lines log;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    tv::Session *s = static_cast<tv::Session *>(ZarnStreamPusher_Create());
    ASSERT_NE(s, nullptr);
    RTSP_CTX_T ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.videoCodec = VIDEO_CODEC_H264;
    ctx.transport = TRANSPORT_TCP;
    PUSH_SOCKETS_T socks;
    memset(&socks, 0, sizeof socks);
    int32_t rtspSock = pair[0];
    char buf[2048];
    MEMORY_BUF_T reqBuf{0, 0, nullptr};
    ASSERT_EQ(__ZARN_MALLOC_MEMORY(&reqBuf, 2048), 0);
    SS_QUEUE_OBJ_T queue;
    memset(&queue, 0, sizeof queue);
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    // An answer to ANNOUNCE: the next request is built on the heap.
    const std::string announced = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 1\r\n\r\n";
    auto throwing_callback = [](int, int, void *, void *) -> int { throw std::runtime_error("callback failed"); };

    const EntryCase cases[] = {
        {"ZarnStreamPusher_Create", 0, [] { return ZarnStreamPusher_Create() == nullptr ? 0 : 1; }},
        {"SSQ_Init", TOVANTA_ERR_INVALID, [&] { return SSQ_Init(&queue, 0, 1, "probe", 512 * 1024, 64, 1); }},
        {"__ZARN_MALLOC_MEMORY", TOVANTA_ERR_ALLOC,
         [] {
             MEMORY_BUF_T b{0, 0, nullptr};
             return __ZARN_MALLOC_MEMORY(&b, 64);
         }},
        {"Tovanta_SetLogCallback", TOVANTA_ERR_INVALID,
         [] { return Tovanta_SetLogCallback([](int, const char *, const char *, void *) {}, nullptr); }},
        {"ZarnStreamPusher_StartStream", TOVANTA_ERR_INVALID,
         [&] { return ZarnStreamPusher_StartStream(s, "127.0.0.1", 9, "live", TRANSPORT_TCP, "", "", &d, 1024, 0); }},
        {"Tovanta_StartUrl", TOVANTA_ERR_INVALID,
         [&] { return Tovanta_StartUrl(s, "rtsp://user:pw@127.0.0.1:9/live", TRANSPORT_TCP, &d, 1024); }},
        {"RTSP_SEND_COMMAND", TOVANTA_ERR_NOT_BUILT,
         [&] {
             ctx.lastCommand = RTSP_CMD_ANNOUNCE;
             return RTSP_SEND_COMMAND(&ctx, &socks, &rtspSock, RTSP_CMD_SETUP, buf, sizeof buf, "127.0.0.1",
                                      "rtsp://127.0.0.1/live");
         }},
        {"RTSP_HANDLE_COMMAND", TOVANTA_ERR_INVALID,
         [&] {
             int result = 0;
             ctx.lastCommand = RTSP_CMD_ANNOUNCE;
             ctx.cseq = 2;
             return RTSP_HANDLE_COMMAND(&ctx, &socks, &rtspSock, announced.c_str(),
                                        static_cast<int>(announced.size()), &reqBuf, "127.0.0.1",
                                        "rtsp://127.0.0.1/live", &result);
         }},
    };
    for (const EntryCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refused(c.call), c.failure);
        EXPECT_TRUE(log.contains(std::string(c.name) + ": out of memory")) << log.all();
    }

    // A callback that throws is caught where the library calls it.
    ZarnStreamPusher_SetEventCallback(s, throwing_callback, 1, nullptr);
    EXPECT_EQ(__CALLBACK_EVENT(s, PUSH_EVENT_CONNECTING, nullptr), TOVANTA_ERR_INVALID);
    EXPECT_TRUE(log.contains("__CALLBACK_EVENT: callback failed"));

    // Nothing of the refused calls stays behind: the session starts and stops as usual.
    EXPECT_EQ(ZarnStreamPusher_Release(s), 0);
    __ZARN_FREE_MEMORY(&reqBuf);
    close(pair[0]);
    close(pair[1]);
}

// Any kind of exception becomes the failure result, with the function's name in the log.
TEST(Guard, CatchesEveryKind) {
    Lines log;
    EXPECT_EQ(tv::guard("f1", -7, []() -> int { throw std::runtime_error("broken"); }), -7);
    EXPECT_EQ(tv::guard("f2", -7, []() -> int { throw 42; }), -7);
    EXPECT_EQ(tv::guard("f3", -7, [] { return 5; }), 5);
    bool ran = false;
    tv::guard_void("f4", [&] {
        ran = true;
        throw std::bad_alloc();
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(log.contains("f1: broken"));
    EXPECT_TRUE(log.contains("f2: unexpected exception"));
    EXPECT_TRUE(log.contains("f4: out of memory"));
}

int mark_push_thread(int channel, int code, void *payload, void *user) {
    t_pushThread = true;
    t_exempt = true;
    const int rc = sessiontest::EventLog::callback(channel, code, payload, user);
    t_exempt = false;
    return rc;
}

// An allocation of the push thread throws at two points of a cycle: inside an exported call
// (the request builder) and inside the thread's own handling of an answer. Each time the
// thread logs, closes the connection, waits the pause and reaches sending on a new one.
TEST_F(Probe, PushThreadSurvivesAndRetriesAfterThePause) {
    struct Point {
        const char *what;
        bool onAnnounce;   // the shot is armed when the server sees ANNOUNCE, else at once
        const char *line;  // what the guard that caught it logs
    };
    for (const Point &p : {Point{"building the first request", false, "RTSP_SEND_COMMAND: out of memory"},
                           Point{"handling the ANNOUNCE answer", true, "__PushProcThread: out of memory"}}) {
        SCOPED_TRACE(p.what);
        Lines log;
        tvtest::RtspServer server;
        std::atomic<bool> armed{false};
        server.set_responder([&](const tvtest::RtspRequest &r) {
            if (p.onAnnounce && r.method == "ANNOUNCE" && !armed.exchange(true)) g_pushShots.store(1);
            return tvtest::Reply::ok();
        });
        g_pushShots.store(p.onAnnounce ? 0 : 1);
        Pusher ps;
        ZarnStreamPusher_SetEventCallback(ps.h, &mark_push_thread, 7, &ps.ev);
        const auto started = sessiontest::Clock::now();
        ASSERT_EQ(start_at(ps.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
        ASSERT_TRUE(tvtest::wait_for([&] { return log.contains(p.line); }, 10000)) << log.all();
        ASSERT_TRUE(tvtest::wait_for([&] { return server.connections() >= 2; }, 15000)) << log.all();
        // The pause of about 4 s comes between the attempts.
        EXPECT_GE(sessiontest::secs_since(started), 3.5);
        EXPECT_TRUE(tvtest::wait_for([&] { return log.contains(hardentest::kReady); }, 10000));
        EXPECT_EQ(g_pushShots.load(), 0);
        EXPECT_EQ(ZarnStreamPusher_StopStream(ps.h), 0);
        EXPECT_EQ(ps.ev.count(PUSH_EVENT_STOPPED), 1);
    }
}

}  // namespace
