// Tovanta_StartUrl: what it refuses (and that the password never reaches the log), the session
// URL it builds, and stop during a TLS handshake with a server that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/tls.h"
#include "session/session_state.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"
#include "tovanta/options.h"

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

constexpr char kSecret[] = "Sup3rSecret";

tv::Session *S(TOVANTA_HANDLE h) { return tv::Session::of(h); }

struct Handle {
    TOVANTA_HANDLE h = Tovanta_Create();
    ~Handle() {
        Tovanta_StopStream(h);
        Tovanta_Release(h);
    }
};

void expect_no_secret(const LogCapture &logs) {
    for (const std::string &m : logs.messages()) EXPECT_EQ(m.find(kSecret), std::string::npos) << m;
}

TEST(StartUrl, RefusesWithTheReasonAndNeverLogsThePassword) {
    const struct {
        const char *url;
        uint32_t transport;
        const char *reason;
    } cases[] = {
        {"rtsp://u:Sup3rSecret@host:0/live", TRANSPORT_TCP, "Tovanta_StartUrl: bad port: out of range 1..65535\n"},
        {"rtsp://u:Sup3rSecret@[::1/live", TRANSPORT_TCP, "Tovanta_StartUrl: IPv6 address without its closing ']'\n"},
        {"rtsp:/u:Sup3rSecret@host/live", TRANSPORT_TCP, "Tovanta_StartUrl: URL does not begin with rtsp:// or rtsps://\n"},
        {"rtsp://u:Sup3rSecret@host/live ", TRANSPORT_TCP,
         "Tovanta_StartUrl: URL holds a space, a control or a non-ASCII character\n"},
        {"rtsp://u:Sup3rSecret@host", TRANSPORT_TCP, "Tovanta_StartUrl: no stream name after the host\n"},
        {"rtsps://u:Sup3rSecret@host/live", TRANSPORT_UDP,
         tv::net::tls_available()
             ? "Tovanta_StartUrl: rtsps:// with UDP transport would send the media in the clear; refused "
               "(TOVANTA_OPT_ALLOW_PLAIN_UDP allows it)\n"
             : "Tovanta_StartUrl: rtsps:// needs TLS, and this library was built without it\n"},
    };
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture logs;
        Handle h;
        EXPECT_EQ(Tovanta_StartUrl(h.h, c.url, c.transport, &d, 1024), -10);
        EXPECT_TRUE(logs.contains(c.reason)) << logs.messages().size();
        expect_no_secret(logs);
        EXPECT_EQ(S(h.h)->pushThread, pthread_t{});
    }
    EXPECT_EQ(Tovanta_StartUrl(nullptr, "rtsp://host/live", TRANSPORT_TCP, &d, 1024), -10);
    Handle h;
    EXPECT_EQ(Tovanta_StartUrl(h.h, "rtsp://host/live", TRANSPORT_TCP, nullptr, 1024), -10);
}

TEST(StartUrl, PlainUdpWithRtspsWhenAllowed) {
    if (!tv::net::tls_available()) GTEST_SKIP() << "built without TLS";
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    Handle h;
    ASSERT_EQ(Tovanta_SetOption(h.h, TOVANTA_OPT_ALLOW_PLAIN_UDP, 1), 0);
    const std::string url = "rtsps://127.0.0.1:" + std::to_string(closed_port()) + "/live";
    EXPECT_EQ(Tovanta_StartUrl(h.h, url.c_str(), TRANSPORT_UDP, &d, 1024), 0);
    EXPECT_STREQ(S(h.h)->serverURL, url.c_str());
}

// The requests name the URL without its credentials; the credentials answer the challenge.
TEST(StartUrl, RequestsCarryTheUrlWithoutCredentials) {
    RtspServer server;
    server.script(tvtest::Reply::silence());
    LogCapture logs;
    Handle h;
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    const std::string url = "rtsp://pub:" + std::string(kSecret) + "@" + hostPort + "/app/cam?token=a%20b";
    ASSERT_EQ(Tovanta_StartUrl(h.h, url.c_str(), TRANSPORT_TCP, &d, 1024), 0);
    ASSERT_TRUE(wait_for([&] { return server.requests().size() == 1; }, 3000));
    EXPECT_EQ(server.requests()[0].uri, "rtsp://" + hostPort + "/app/cam?token=a%20b");
    EXPECT_STREQ(S(h.h)->credentials.password, kSecret);
    Tovanta_StopStream(h.h);
    expect_no_secret(logs);
}

TEST(StartUrl, Ipv6LiteralIsBracketedInTheSessionUrl) {
    Handle h;
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    ASSERT_EQ(Tovanta_StartUrl(h.h, "rtsp://[::1]:1/live", TRANSPORT_TCP, &d, 1024), 0);
    EXPECT_STREQ(S(h.h)->serverAddr, "::1");
    EXPECT_STREQ(S(h.h)->serverURL, "rtsp://[::1]:1/live");
    Tovanta_StopStream(h.h);
    Handle g;
    ASSERT_EQ(Tovanta_StartStream(g.h, "::1", 1, "live", TRANSPORT_TCP, "", "", &d, 1024, 0), 0);
    EXPECT_STREQ(S(g.h)->serverURL, "rtsp://[::1]:1/live");
}

// A TCP server that takes the connection, reads the ClientHello and never answers.
TEST(StartUrl, StopDuringTlsHandshakeReturnsPromptly) {
    if (!tv::net::tls_available()) GTEST_SKIP() << "built without TLS";
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t len = sizeof sa;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len);

    LogCapture logs;
    Handle h;
    EventLog events;
    events.attach(h.h);
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    const std::string url = "rtsps://localhost:" + std::to_string(ntohs(sa.sin_port)) + "/live";
    ASSERT_EQ(Tovanta_StartUrl(h.h, url.c_str(), TRANSPORT_TCP, &d, 1024), 0);

    pollfd p{lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    int cfd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(cfd, 0);
    p = {cfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    unsigned char hello[1];
    ASSERT_EQ(recv(cfd, hello, 1, MSG_PEEK), 1);
    EXPECT_EQ(hello[0], 0x16);  // a TLS handshake record

    auto t0 = Clock::now();
    EXPECT_EQ(Tovanta_StopStream(h.h), 0);
    EXPECT_LT(secs_since(t0), 2.0);  // well before the 4 s handshake time-out
    EXPECT_EQ(events.count(PUSH_EVENT_CONNECTED), 0);
    EXPECT_EQ(events.codes().back(), PUSH_EVENT_STOPPED);
    close(cfd);
    close(lfd);
}

}  // namespace
