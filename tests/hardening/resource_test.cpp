// Descriptor limits: no descriptor left when connecting hits EMFILE, and a socket that the
// system hands out as descriptor 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "harden_util.h"
#include "session/session_internal.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"

using namespace hardentest;
using sessiontest::desc;
using sessiontest::open_fds;
using tvtest::LogCapture;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

// Runs a hook on the push thread at chosen events, before the thread acts on them.
struct Hooked {
    EventLog ev;
    std::function<void(int code)> hook;
    static int callback(int ch, int code, void *payload, void *user) {
        auto *self = static_cast<Hooked *>(user);
        if (self->hook) self->hook(code);
        return EventLog::callback(ch, code, payload, &self->ev);
    }
};

// Connecting raises CONNECTING just before it creates its socket; the hook uses up every
// descriptor there, so socket() fails with EMFILE, and gives them back at CONNECT_FAILED.
TEST(HardenFd, EmfileAtConnectFailsTheAttemptAndLeaksNothing) {
    RtspServer server;
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(open_fds() + 64);
    ASSERT_LE(low.rlim_cur, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int fdsBefore = open_fds();
    {
        LogCapture logs;
        std::vector<int> fillers;
        Hooked hk;
        hk.hook = [&](int code) {
            if (code == PUSH_EVENT_CONNECTING && hk.ev.count(PUSH_EVENT_CONNECTING) == 0) {
                for (int fd; (fd = dup(2)) >= 0;) fillers.push_back(fd);
            }
            if (code == PUSH_EVENT_CONNECT_FAILED) {
                for (int fd : fillers) close(fd);
                fillers.clear();
            }
        };
        TOVANTA_HANDLE h = ZarnStreamPusher_Create();
        ZarnStreamPusher_SetEventCallback(h, &Hooked::callback, 0, &hk);
        ASSERT_EQ(start_at(h, server.port(), desc(VIDEO_CODEC_H264)), 0);
        ASSERT_TRUE(hk.ev.wait_count(PUSH_EVENT_CONNECT_FAILED, 1, 2000));
        EXPECT_TRUE(logs.contains("Connect fail\n"));
        EXPECT_FALSE(logs.any_contains("Connecting ["));
        // After the pause the next attempt connects and streams.
        ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 6000));
        std::vector<uint8_t> f = video_frame(800);
        ASSERT_EQ(push(h, f), 0);
        EXPECT_TRUE(hk.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 3000));
        EXPECT_EQ(hk.ev.count(PUSH_EVENT_CONNECT_FAILED), 1);
        EXPECT_EQ(ZarnStreamPusher_StopStream(h), 0);
        EXPECT_EQ(ZarnStreamPusher_Release(h), 0);
    }
    EXPECT_TRUE(wait_for([&] { return open_fds() <= fdsBefore; }, 3000)) << open_fds() << " vs " << fdsBefore;
    setrlimit(RLIMIT_NOFILE, &saved);
}

// Standard input closed just before connecting: the TCP socket would be descriptor 0, which a
// slot cannot hold (0 counts as closed). It is moved off 0, streams, and nothing is left.
// True when descriptor 0 is a socket the session made: connected to the server's RTSP port,
// or bound to one of the session's client ports.
bool session_socket_on_zero(const std::vector<int> &clientPorts, int serverPort) {
    if (fcntl(0, F_GETFD) == -1) return false;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getpeername(0, reinterpret_cast<sockaddr *>(&a), &len) == 0 && ntohs(a.sin_port) == serverPort) return true;
    len = sizeof a;
    if (getsockname(0, reinterpret_cast<sockaddr *>(&a), &len) != 0) return false;
    const int local = ntohs(a.sin_port);
    for (int p : clientPorts)
        if (p != 0 && p == local) return true;
    return false;
}

TEST(HardenFd, SocketOnDescriptorZeroIsMovedAndReleased) {
    // Standard input may be closed (as under CI); then /dev/null stands in for it, before the
    // server opens its sockets.
    const bool hadStdin = fcntl(0, F_GETFD) != -1;
    if (!hadStdin) {
        ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
    }
    RtspServer server;
    const int savedStdin = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(savedStdin, 0);
    const int fdsBefore = open_fds();
    for (uint32_t transport : {TRANSPORT_TCP, TRANSPORT_UDP}) {
        SCOPED_TRACE(transport);
        LogCapture logs;
        Hooked hk;
        std::atomic<bool> zeroFree{false};
        hk.hook = [&](int code) {
            if (code != PUSH_EVENT_CONNECTING || hk.ev.count(PUSH_EVENT_CONNECTING) != 0) return;
            close(0);
            zeroFree = fcntl(0, F_GETFD) == -1;
        };
        TOVANTA_HANDLE h = ZarnStreamPusher_Create();
        auto *s = tv::Session::of(h);
        ZarnStreamPusher_SetEventCallback(h, &Hooked::callback, 0, &hk);
        ASSERT_EQ(start_at(h, server.port(), desc(VIDEO_CODEC_H264), transport), 0);
        ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
        EXPECT_TRUE(zeroFree.load());
        EXPECT_GT(tv::net::load_slot(&s->sockets.rtspSock), 0);
        std::vector<uint8_t> f = video_frame(800);
        ASSERT_EQ(push(h, f), 0);
        EXPECT_TRUE(hk.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 3000));
        EXPECT_TRUE(wait_for([&] { return server.rtp_count() > 0; }, 2000));
        const std::vector<int> clientPorts = {s->sockets.videoClientPort[0], s->sockets.videoClientPort[1],
                                              s->sockets.audioClientPort[0], s->sockets.audioClientPort[1]};
        EXPECT_EQ(ZarnStreamPusher_StopStream(h), 0);
        EXPECT_EQ(ZarnStreamPusher_Release(h), 0);
        server.clear_rtp();
        // Nothing of the session stayed on descriptor 0. The in-process test server may have
        // been given it since (its accepted or UDP sockets), which is not the session's.
        EXPECT_FALSE(session_socket_on_zero(clientPorts, server.port()));
        ASSERT_EQ(dup2(savedStdin, 0), 0);
    }
    EXPECT_TRUE(wait_for([&] { return open_fds() <= fdsBefore; }, 3000)) << open_fds() << " vs " << fdsBefore;
    close(savedStdin);
    if (!hadStdin) close(0);
}

}  // namespace
