// What a session offers servers and networks beside the media, against the scripted server:
// the User-Agent of every request, client UDP ports from a range, the move to TCP when UDP
// media find no route or the server's receiver reports stop, and TEARDOWN on a stop that
// comes during the handshake.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "session/connection.h"
#include "session/session_internal.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rr_builder.h"
#include "support/rtsp_server.h"
#include "tovanta/options.h"
#include "tovanta/rtp.h"
#include "tovanta/rtsp.h"
#include "tovanta/stats.h"

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::Reply;
using tvtest::RtspRequest;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

TOVANTA_STATS_T stats(TOVANTA_HANDLE h) {
    TOVANTA_STATS_T st;
    memset(&st, 0, sizeof st);
    st.size = sizeof st;
    Tovanta_GetStats(h, &st);
    return st;
}

// The two numbers of "client_port=A-B" in a SETUP's Transport; {0, 0} when there are none.
std::pair<int, int> client_ports(const RtspRequest &r) {
    const std::string t = r.header("Transport");
    int a = 0, b = 0;
    const size_t at = t.find("client_port=");
    if (at == std::string::npos || sscanf(t.c_str() + at, "client_port=%d-%d", &a, &b) != 2) return {0, 0};
    return {a, b};
}

int udp_socket_on(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// An even port p with p..p+5 free for UDP on any address just now; 0 when none was found.
int free_udp_run() {
    std::mt19937 rnd(static_cast<uint32_t>(getpid()));
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int base = 20000 + 2 * static_cast<int>(rnd() % 10000);
        std::vector<int> fds;
        for (int k = 0; k < 6; ++k) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(base + k));
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) fds.push_back(fd);
            else if (fd >= 0) close(fd);
        }
        const bool all = fds.size() == 6;
        for (int fd : fds) close(fd);
        if (all) return base;
    }
    return 0;
}

// Every request carries the User-Agent: the caller's text, else the library's; request text
// checked whole for RECORD.
TEST(LiveUserAgent, OnEveryRequestOfTheSession) {
    const char *rows[] = {nullptr, "Cam/1.2 (build 7)"};
    for (const char *agent : rows) {
        SCOPED_TRACE(agent != nullptr ? agent : "default");
        const std::string want = agent != nullptr ? agent : TOVANTA_USER_AGENT;
        FakeClock clock;
        RtspServer server;
        LogCapture logs;
        Pusher p;
        if (agent != nullptr) {
            ASSERT_EQ(Tovanta_SetOptionString(p.h, TOVANTA_OPT_USER_AGENT, agent), 0);
        }
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, 8000)), 0);
        ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
        ASSERT_TRUE(advance_settled(p.s(), clock, 30));  // the keep-alive's period
        ASSERT_TRUE(wait_for([&] { return server.requests().size() == 5; }, 3000));
        ASSERT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
        const std::vector<RtspRequest> reqs = server.requests();
        ASSERT_EQ(methods(reqs),
                  (std::vector<std::string>{"ANNOUNCE", "SETUP", "SETUP", "RECORD", "OPTIONS", "TEARDOWN"}));
        for (const RtspRequest &r : reqs) EXPECT_EQ(r.header("User-Agent"), want) << r.method;
        EXPECT_EQ(reqs[3].text, "RECORD rtsp://127.0.0.1:" + std::to_string(server.port()) +
                                    "/live RTSP/1.0\r\nRange: npt=0.000-\r\nCSeq: 4\r\nUser-Agent: " + want +
                                    "\r\nSession: 12345678\r\n\r\n");
    }
}

// Client ports come from the range: each stream's RTP port even, its RTCP port the next one,
// both pairs inside, an odd lower bound moved up to the next even port.
TEST(LivePorts, ClientPairsFromTheRange) {
    const int base = free_udp_run();
    ASSERT_NE(base, 0) << "no free run of UDP ports";
    const struct {
        int lo, hi;
    } rows[] = {{base, base + 3}, {base + 1, base + 5}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.lo) + "-" + std::to_string(row.hi));
        RtspServer server;
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_UDP_PORT_MIN, row.lo), 0);
        ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_UDP_PORT_MAX, row.hi), 0);
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, 8000), TRANSPORT_UDP), 0);
        ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
        const std::vector<RtspRequest> reqs = server.requests();
        ASSERT_EQ(methods(reqs), (std::vector<std::string>{"ANNOUNCE", "SETUP", "SETUP", "RECORD"}));
        const auto video = client_ports(reqs[1]), audio = client_ports(reqs[2]);
        for (const auto &pair : {video, audio}) {
            EXPECT_EQ(pair.first % 2, 0) << pair.first;
            EXPECT_EQ(pair.second, pair.first + 1);
            EXPECT_GE(pair.first, row.lo);
            EXPECT_LE(pair.second, row.hi);
        }
        EXPECT_NE(video.first, audio.first);
        EXPECT_EQ(reqs[1].header("Transport"), "RTP/AVP/UDP;unicast;client_port=" + std::to_string(video.first) +
                                                   "-" + std::to_string(video.second) + ";mode=record");
    }
}

// A range without room for a pair per stream cannot work: a UDP start is refused with the
// reason; a TCP session opens no UDP ports and starts.
TEST(LivePorts, RangeTooSmallRefusesAUdpStart) {
    const struct {
        int lo, hi;
    } rows[] = {{5000, 5000}, {5000, 5002}, {5001, 5004}, {6000, 5000}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.lo) + "-" + std::to_string(row.hi));
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_UDP_PORT_MIN, row.lo), 0);
        ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_UDP_PORT_MAX, row.hi), 0);
        EXPECT_EQ(start(p.h, closed_port(), desc(VIDEO_CODEC_H264), TRANSPORT_UDP), TOVANTA_ERR_HANDLE);
        EXPECT_TRUE(logs.contains("ZarnStreamPusher_StartStream: UDP ports " + std::to_string(row.lo) + "-" +
                                  std::to_string(row.hi) +
                                  " hold fewer than 2 RTP/RTCP pairs (an even port and the next, for video and "
                                  "for audio)\n"));
        EXPECT_EQ(p.s()->pushThread, pthread_t{});
        RtspServer server;
        EXPECT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264), TRANSPORT_TCP), 0);
        EXPECT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    }
}

// A range whose pairs are taken by others: the connect fails with that reason (event and log
// line), and the session tries again after the pause.
TEST(LivePorts, TakenRangeFailsTheConnectWithItsReason) {
    const int base = free_udp_run();
    ASSERT_NE(base, 0) << "no free run of UDP ports";
    const int held = udp_socket_on(base + 3);  // the second pair's RTCP port
    ASSERT_GE(held, 0);
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_UDP_PORT_MIN, base), 0);
    ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_UDP_PORT_MAX, base + 3), 0);
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264), TRANSPORT_UDP), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_CONNECT_FAILED, 1, 3000));
    const std::string why = "no free UDP port pair in " + std::to_string(base) + "-" + std::to_string(base + 3);
    EXPECT_TRUE(logs.contains("UDP ports: " + why + "\n"));
    EXPECT_TRUE(logs.any_contains("failed: " + why));
    EXPECT_TRUE(server.requests().empty());
    close(held);
}

std::atomic<int> g_refusal{0};

int refusing_sendmmsg(int, mmsghdr *, unsigned, int) {
    errno = g_refusal.load();
    return -1;
}

struct RefusedDatagrams {
    explicit RefusedDatagrams(int err) {
        g_refusal = err;
        tv::set_datagram_sendmmsg(&refusing_sendmmsg);
    }
    ~RefusedDatagrams() { tv::set_datagram_sendmmsg(nullptr); }
};

// UDP media without a route (no route to the network or the host, a firewall's EPERM or
// EACCES) on the first packets: the session tears the session down, moves to TCP at once (log
// line and a 461 status event) and records there; with TOVANTA_OPT_UDP_STRICT it stays with
// UDP and drops the frames.
TEST(LiveTransport, NoUdpRouteFallsBackToTcpUnlessStrict) {
    const struct {
        int err;
        int strict;
    } rows[] = {{EPERM, 0}, {ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {EACCES, 0}, {EPERM, 1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(strerror(row.err)) + (row.strict ? ", strict" : ""));
        FakeClock clock;
        RtspServer server;
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_UDP_STRICT, row.strict), 0);
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264), TRANSPORT_UDP), 0);
        ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
        {
            RefusedDatagrams refused(row.err);
            ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), 1000), 0);
            ASSERT_TRUE(wait_for([&] { return logs.any_contains("UDP video send refused") ||
                                              logs.any_contains("RTSP: UDP transport has no route"); },
                                 3000));
            ASSERT_TRUE(settle(p.s(), clock));
        }
        const std::string line = "RTSP: UDP transport has no route for video (" + std::string(strerror(row.err)) +
                                 ", errno " + std::to_string(row.err) + "), the next connection uses TCP\n";
        if (row.strict == 0) {
            // No clock step: no pause.
            ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 2; }, 3000));
            EXPECT_TRUE(logs.contains(line));
            EXPECT_EQ(p.ev.count(PUSH_EVENT_RTSP_STATUS), 1);
            EXPECT_EQ(stats(p.h).lastRtspStatus, 461);
            EXPECT_EQ(methods(server.requests(0)),
                      (std::vector<std::string>{"ANNOUNCE", "SETUP", "RECORD", "TEARDOWN"}));
            EXPECT_EQ(server.requests(0)[3].header("Session"), "12345678");
            const std::vector<RtspRequest> second = server.requests(1);
            ASSERT_EQ(methods(second), (std::vector<std::string>{"ANNOUNCE", "SETUP", "RECORD"}));
            EXPECT_EQ(second[1].header("Transport"), "RTP/AVP/TCP;unicast;mode=record;interleaved=0-1");
            ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), 1040), 0);
            ASSERT_TRUE(wait_for([&] { return server.rtp_count() >= 1; }, 2000));
            EXPECT_EQ(server.rtp()[0].conn, 1);
        } else {
            EXPECT_FALSE(logs.contains(line));
            EXPECT_EQ(server.connections(), 1);
            EXPECT_EQ(p.ev.count(PUSH_EVENT_RTSP_STATUS), 0);
            EXPECT_EQ(p.s()->rtsp.transport, static_cast<uint32_t>(TRANSPORT_UDP));
        }
    }
}

// A route that worked and then fails is no reason to leave UDP: the refusal is waited out as
// before.
TEST(LiveTransport, RefusalAfterDeliveredDatagramsKeepsUdp) {
    FakeClock clock;
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264), TRANSPORT_UDP), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), 1000), 0);
    ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 1; }, 2000));
    {
        RefusedDatagrams refused(EPERM);
        ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), 1040), 0);
        ASSERT_TRUE(wait_for([&] { return logs.any_contains("UDP video send refused"); }, 3000));
        ASSERT_TRUE(settle(p.s(), clock));
    }
    EXPECT_FALSE(logs.any_contains("RTSP: UDP transport has no route"));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(p.s()->rtsp.transport, static_cast<uint32_t>(TRANSPORT_UDP));
}

// Sends one receiver report about our video stream to the client's RTCP port of the video
// SETUP, as a server would.
bool send_receiver_report(const RtspRequest &videoSetup) {
    const int rtcpPort = client_ports(videoSetup).second;
    if (rtcpPort <= 0) return false;
    const std::vector<uint8_t> rr = tvtest::receiver_report(0x5e5e5e5e, {{RTP_SSRC_VIDEO, 0, 0, 1, 0, 0, 0}});
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(rtcpPort));
    const bool sent = sendto(fd, rr.data(), rr.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa) ==
                      static_cast<ssize_t>(rr.size());
    close(fd);
    return sent;
}

// TOVANTA_OPT_UDP_WATCHDOG_S: a server that sent receiver reports and then sends none for that
// long gets TEARDOWN, and the session republishes over TCP at once (log line, 461 status
// event). A server that never sent one, or a session without the watchdog, stays on UDP.
TEST(LiveWatchdog, SilentReceiverReportsMoveTheSessionToTcp) {
    const struct {
        const char *name;
        int64_t watchdog;
        bool report;
        bool moves;
    } rows[] = {{"reports stop", 3, true, true}, {"never reported", 3, false, false}, {"off", 0, true, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        FakeClock clock;
        RtspServer server;
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_UDP_WATCHDOG_S, row.watchdog), 0);
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264), TRANSPORT_UDP), 0);
        ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
        ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), 1000), 0);
        ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 1; }, 2000));
        if (row.report) {
            ASSERT_TRUE(send_receiver_report(server.requests(0)[1]));
            ASSERT_TRUE(wait_for([&] { return stats(p.h).video.reportsReceived == 1; }, 2000));
        }
        ASSERT_TRUE(advance_settled(p.s(), clock, 2));
        EXPECT_EQ(server.connections(), 1) << "2 s of 3 without a report";
        clock.advance(1);
        const char *line = "RTSP: UDP transport unanswered (no receiver report for 3 s), the next connection uses TCP\n";
        if (row.moves) {
            ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 2; }, 3000));
            EXPECT_TRUE(logs.contains(line));
            EXPECT_EQ(p.ev.count(PUSH_EVENT_RTSP_STATUS), 1);
            EXPECT_EQ(stats(p.h).lastRtspStatus, 461);
            EXPECT_EQ(methods(server.requests(0)).back(), "TEARDOWN");
            EXPECT_EQ(server.requests(1)[1].header("Transport"), "RTP/AVP/TCP;unicast;mode=record;interleaved=0-1");
        } else {
            ASSERT_TRUE(advance_settled(p.s(), clock, 30));
            EXPECT_FALSE(logs.contains(line));
            EXPECT_EQ(server.connections(), 1);
            EXPECT_EQ(p.ev.count(PUSH_EVENT_RTSP_STATUS), 0);
        }
    }
}

// A stop during the handshake, once the server has named the session: TEARDOWN of that
// session goes out before the connection closes (the server frees the path), and stop stays
// within the goodbye's bound however the server answers. Without a session named, nothing
// goes out.
TEST(LiveTeardown, SentOnStopDuringTheHandshake) {
    const struct {
        const char *name;
        bool named;
        Reply teardown;
        double minSec;
    } rows[] = {
        {"answered", true, Reply::ok(), 0.0},
        {"unanswered", true, Reply::silence(), 0.15},
        {"no session", false, Reply::ok(), 0.0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        RtspServer server;
        server.set_responder([&](const RtspRequest &r) {
            if (r.method == "TEARDOWN") return row.teardown;
            if (r.method == "SETUP") return Reply::silence();  // the handshake waits here
            Reply a;
            a.session = row.named ? "S7;timeout=60" : "";
            return a;
        });
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, 8000)), 0);
        ASSERT_TRUE(wait_for([&] { return server.requests().size() == 2; }, 3000));
        const auto t0 = Clock::now();
        EXPECT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
        const double took = secs_since(t0);
        EXPECT_GE(took, row.minSec);
        EXPECT_LT(took, 0.5) << "stop waits for the goodbye at most its bound";
        const std::vector<RtspRequest> reqs = server.requests();
        if (!row.named) {
            EXPECT_EQ(methods(reqs), (std::vector<std::string>{"ANNOUNCE", "SETUP"}));
            continue;
        }
        ASSERT_EQ(methods(reqs), (std::vector<std::string>{"ANNOUNCE", "SETUP", "TEARDOWN"}));
        EXPECT_EQ(reqs[2].header("Session"), "S7");
        EXPECT_EQ(reqs[2].cseq, 3);
        EXPECT_EQ(reqs[2].uri, "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live");
        EXPECT_EQ(p.ev.count(PUSH_EVENT_RECORDING), 0);
    }
}

}  // namespace
