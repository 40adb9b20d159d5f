// Sessions that connect on one shared I/O loop thread (TOVANTA_OPT_IO_THREADS 1): a connect
// waiting for a name, for the server's TCP answer or for its TLS answer holds up no other
// session of the loop, stop ends it at once, and a failed one ends as on a thread of its own.
#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/connect_error.h"
#include "net/tls.h"
#include "session/session_fixture.h"
#include "support/log_capture.h"
#include "tovanta/options.h"

namespace {

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::MuteListener;
using tvtest::wait_for;

class SharedConnect : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Tovanta_SetOption(nullptr, TOVANTA_OPT_IO_THREADS, 1), TOVANTA_OK); }
    void TearDown() override {
        tv::net::set_resolver(nullptr);
        Tovanta_SetOption(nullptr, TOVANTA_OPT_IO_THREADS, 0);
    }
};

int push_idr(TOVANTA_HANDLE h) {
    static uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x40};
    MEDIA_FRAME_T f{MEDIA_TYPE_VIDEO, sizeof idr, FRAME_TYPE_KEY, 0, idr, 1, 0};
    return ZarnStreamPusher_PushFrame(h, &f);
}

// The resolver seam: "held.test" waits for the gate (at most 10 s), "no-such-host.test" is
// unknown, everything else is looked up as a number.
struct Resolver {
    static inline Gate *gate = nullptr;
    static inline std::atomic<int> entered{0};
    static inline std::atomic<int> left{0};
    static int resolve(const char *name, const addrinfo *hints, addrinfo **res) {
        *res = nullptr;
        if (strcmp(name, "no-such-host.test") == 0) return EAI_NONAME;
        addrinfo h = *hints;
        h.ai_flags |= AI_NUMERICHOST;
        if (strcmp(name, "held.test") != 0) return getaddrinfo(name, nullptr, &h, res);
        entered.fetch_add(1);
        if (Gate *g = gate) g->wait(10000);
        const int rc = getaddrinfo("127.0.0.1", nullptr, &h, res);
        left.fetch_add(1);
        return rc;
    }
};

// A listener whose accept queue is full: a client's SYN gets no answer until its time-out.
struct SilentListener {
    int fd = tvtest::loopback_listener(0);
    int port = tvtest::local_port(fd);
    std::vector<int> fillers;
    SilentListener() {
        sockaddr_in sa = tvtest::loopback_addr(port);
        for (int i = 0; i < 3; ++i) {
            const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            fillers.push_back(c);
        }
        pollfd p{fillers[0], POLLOUT, 0};
        poll(&p, 1, 2000);
    }
    ~SilentListener() {
        for (int c : fillers) close(c);
        close(fd);
    }
};

int start_at(TOVANTA_HANDLE h, const char *host, int port) {
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    return ZarnStreamPusher_StartStream(h, host, port, "live", TRANSPORT_TCP, "", "", &d, 1024, 0);
}

int start_tls(TOVANTA_HANDLE h, int port) {
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    const std::string url = "rtsps://127.0.0.1:" + std::to_string(port) + "/live";
    return Tovanta_StartUrl(h, url.c_str(), TRANSPORT_TCP, &d, 1024);
}

// Session A waits in one phase of its connect; session B, on the same loop thread, connects,
// records and delivers frames meanwhile (a connect that blocked the loop would hold B until
// A's connect ended, 4 s or more, and A would have failed by then). Stop then ends A where it
// waits, at once, with STOPPED last and no CONNECT_FAILED.
TEST_F(SharedConnect, AConnectThatWaitsHoldsUpNoOtherSessionAndStopEndsIt) {
    struct Rig {
        LogCapture logs;
        Gate gate;
        SilentListener silent;
        MuteListener mute;
    };
    struct Row {
        const char *phase;
        std::function<int(Rig &, TOVANTA_HANDLE)> start;
        std::function<bool(Rig &)> reached;
    };
    const Row rows[] = {
        {"name lookup",
         [](Rig &r, TOVANTA_HANDLE h) {
             Resolver::gate = &r.gate;
             tv::net::set_resolver(&Resolver::resolve);
             return start_at(h, "held.test", 554);
         },
         [](Rig &) { return Resolver::entered.load() > Resolver::left.load(); }},
        {"TCP handshake", [](Rig &r, TOVANTA_HANDLE h) { return start_at(h, "127.0.0.1", r.silent.port); },
         [](Rig &r) { return r.logs.any_contains("Connecting [127.0.0.1:" + std::to_string(r.silent.port) + "]"); }},
        {"TLS handshake", [](Rig &r, TOVANTA_HANDLE h) { return start_tls(h, r.mute.port); },
         [](Rig &r) { return r.mute.client_spoke(); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.phase);
        if (std::string(row.phase) == "TLS handshake" && !tv::net::tls_available()) continue;
        Rig r;
        const int lookupsLeft = Resolver::left.load();
        Pusher a;
        ASSERT_EQ(row.start(r, a.h), 0);
        ASSERT_TRUE(wait_for([&] { return row.reached(r); }, 3000));

        tvtest::RtspServer server;
        Pusher b;
        ASSERT_EQ(start(b.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
        ASSERT_TRUE(pthread_equal(a.s()->pushThread, b.s()->pushThread));
        ASSERT_TRUE(b.ev.wait_count(PUSH_EVENT_RECORDING, 1, 3000));
        for (int i = 0; i < 3; ++i) ASSERT_EQ(push_idr(b.h), 0);
        ASSERT_TRUE(b.ev.wait_count(PUSH_EVENT_FRAME_SENT, 3, 3000));
        ASSERT_TRUE(wait_for([&] { return server.rtp_count() >= 3u; }, 3000));
        // A still waits where it was.
        EXPECT_EQ(a.ev.codes(), std::vector<int>{PUSH_EVENT_CONNECTING});
        EXPECT_FALSE(r.logs.contains("Connect fail\n"));

        const auto t0 = Clock::now();
        EXPECT_EQ(ZarnStreamPusher_StopStream(a.h), 0);
        EXPECT_LT(secs_since(t0), 0.25);
        EXPECT_EQ(a.ev.codes(), (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_STOPPED}));
        // B goes on after A's stop.
        ASSERT_EQ(push_idr(b.h), 0);
        EXPECT_TRUE(b.ev.wait_count(PUSH_EVENT_FRAME_SENT, 4, 3000));
        EXPECT_EQ(ZarnStreamPusher_StopStream(b.h), 0);
        EXPECT_EQ(b.ev.codes().back(), PUSH_EVENT_STOPPED);
        EXPECT_EQ(b.ev.count(PUSH_EVENT_STOPPED), 1);

        if (Resolver::gate == &r.gate) {
            // The abandoned lookup ends by itself; its helper frees what it found.
            r.gate.open();
            EXPECT_TRUE(wait_for([&] { return Resolver::left.load() > lookupsLeft; }, 3000));
            tv::net::set_resolver(nullptr);
            Resolver::gate = nullptr;
        }
    }
}

// The failed connect's reason, as the CONNECT_FAILED payload carries it.
struct FailLog {
    EventLog ev;
    std::mutex lock;
    std::vector<TOVANTA_CONNECT_ERROR_T> reasons;
    static int callback(int ch, int code, void *payload, void *user) {
        auto *self = static_cast<FailLog *>(user);
        if (code == PUSH_EVENT_CONNECT_FAILED && payload != nullptr) {
            std::lock_guard<std::mutex> g(self->lock);
            self->reasons.push_back(*static_cast<TOVANTA_CONNECT_ERROR_T *>(payload));
        }
        return EventLog::callback(ch, code, payload, &self->ev);
    }
};

// Connects that fail in every phase, all at once on the one loop: each ends with its reason,
// codes and log lines as a connect on a thread of its own gives them, in the event order of a
// session that gives up after one attempt.
TEST_F(SharedConnect, FailedConnectsKeepTheirReasonsAndLines) {
    tv::net::set_resolver(&Resolver::resolve);
    LogCapture logs;
    SilentListener silent;
    MuteListener mute;
    const int refused = closed_port();
    struct Row {
        const char *name;
        std::function<int(TOVANTA_HANDLE)> start;
        int reason;
        int sysError;
        std::string text;
        std::string line;
    };
    const std::string at = "connection to [127.0.0.1:";
    const std::vector<Row> rows = {
        {"refused", [&](TOVANTA_HANDLE h) { return start_at(h, "127.0.0.1", refused); }, TOVANTA_CONNECT_REFUSED,
         ECONNREFUSED, "Connection refused", at + std::to_string(refused) + "] failed: Connection refused\n"},
        {"unresolvable", [&](TOVANTA_HANDLE h) { return start_at(h, "no-such-host.test", 554); },
         TOVANTA_CONNECT_NO_SUCH_HOST, EAI_NONAME, gai_strerror(EAI_NONAME),
         "connection to [no-such-host.test:554] failed: " + std::string(gai_strerror(EAI_NONAME)) + "\n"},
        {"no TCP answer", [&](TOVANTA_HANDLE h) { return start_at(h, "127.0.0.1", silent.port); },
         TOVANTA_CONNECT_TIMED_OUT, EINPROGRESS, "Connection timed out",
         at + std::to_string(silent.port) + "] failed: Connection timed out\n"},
        {"no TLS answer", [&](TOVANTA_HANDLE h) { return start_tls(h, mute.port); }, TOVANTA_CONNECT_TLS, 0,
         "TLS handshake timed out", at + std::to_string(mute.port) + "] failed: TLS handshake timed out\n"},
    };
    std::vector<std::unique_ptr<FailLog>> logsOf;
    std::vector<TOVANTA_HANDLE> hs;
    for (const Row &row : rows) {
        if (std::string(row.name) == "no TLS answer" && !tv::net::tls_available()) break;
        logsOf.push_back(std::make_unique<FailLog>());
        hs.push_back(ZarnStreamPusher_Create());
        ZarnStreamPusher_SetEventCallback(hs.back(), &FailLog::callback, 1, logsOf.back().get());
        ASSERT_EQ(Tovanta_SetOption(hs.back(), TOVANTA_OPT_MAX_ATTEMPTS, 1), 0);
        ASSERT_EQ(row.start(hs.back()), 0);
    }
    // The time-outs run side by side: 4 s each, on the one loop.
    for (size_t i = 0; i < hs.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        ASSERT_TRUE(logsOf[i]->ev.wait_count(PUSH_EVENT_STOPPED, 1, 8000));
        EXPECT_EQ(logsOf[i]->ev.codes(), (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECT_FAILED,
                                                           PUSH_EVENT_GAVE_UP, PUSH_EVENT_STOPPED}));
        std::lock_guard<std::mutex> g(logsOf[i]->lock);
        ASSERT_EQ(logsOf[i]->reasons.size(), 1u);
        const TOVANTA_CONNECT_ERROR_T &e = logsOf[i]->reasons[0];
        EXPECT_EQ(e.reason, rows[i].reason);
        EXPECT_EQ(e.sysError, rows[i].sysError);
        EXPECT_EQ(std::string(e.text), rows[i].text);
        EXPECT_TRUE(logs.contains(rows[i].line)) << rows[i].line;
        if (std::string(rows[i].name) == "no TLS answer") {
            EXPECT_TRUE(logs.contains("TLS connection to [127.0.0.1:" + std::to_string(mute.port) +
                                      "] failed: TLS handshake timed out\n"));
        }
    }
    EXPECT_EQ(logs.count("Connect fail\n"), static_cast<int>(hs.size()));
    for (TOVANTA_HANDLE h : hs) {
        ZarnStreamPusher_StopStream(h);
        ZarnStreamPusher_Release(h);
    }
}

// A server named by a name that resolves: the lookup off the loop, then the connect in steps,
// and the session records as any other.
TEST_F(SharedConnect, ANamedServerIsLookedUpOffTheLoopAndRecords) {
    Gate gate;
    gate.open();
    Resolver::gate = &gate;
    tv::net::set_resolver(&Resolver::resolve);
    tvtest::RtspServer server;
    Pusher p;
    ASSERT_EQ(start_at(p.h, "held.test", server.port()), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_RECORDING, 1, 3000));
    EXPECT_STREQ(p.s()->serverIp, "127.0.0.1");
    ASSERT_EQ(push_idr(p.h), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 3000));
    EXPECT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
    EXPECT_EQ(p.ev.codes().back(), PUSH_EVENT_STOPPED);
    Resolver::gate = nullptr;
}

}  // namespace
