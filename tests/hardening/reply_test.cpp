// Hostile server replies through a running session: malformed answers, long session ids,
// unusable server ports, floods during the handshake and while sending.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "harden_util.h"
#include "support/log_capture.h"

using namespace hardentest;
using sessiontest::desc;
using tvtest::LogCapture;
using tvtest::wait_for;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

std::string bytes(const char *p, size_t n) { return std::string(p, n); }

// Answers to ANNOUNCE; `accepted` says whether the client must go on with SETUP.
TEST(HardenReply, MalformedAnswersToAnnounce) {
    std::string garbage;
    for (int i = 0; i < 600; ++i) garbage += static_cast<char>((i * 151 + 7) & 0xFF);
    garbage += "\r\n\r\n";
    // 200 OK answers of exactly n bytes, none of them NUL: the receive buffer grows for a
    // header block of up to 64 KB, a longer one is refused.
    auto padded = [](size_t n) {
        std::string head = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 80\r\nX-Pad: ";
        return head + std::string(n - head.size() - 4, 'p') + "\r\n\r\n";
    };
    struct Case {
        const char *what;
        std::string answer;
        bool accepted;
        const char *sessionAfter;
    } cases[] = {
        {"answer of 4096 bytes", padded(4096), true, "80"},
        {"answer of 5000 bytes", padded(5000), true, "80"},
        {"answer of 60000 bytes", padded(60000), true, "80"},
        {"answer of 65536 bytes", padded(65536), true, "80"},
        {"answer of 65537 bytes", padded(65537), false, ""},
        {"no status line", "CSeq: 1\r\nSession: 99\r\n\r\n", false, ""},
        {"error status", "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\nSession: 99\r\n\r\n", false, ""},
        {"lower-case reason", "RTSP/1.0 200 ok\r\nCSeq: 1\r\nSession: 99\r\n\r\n", true, "99"},
        {"binary garbage with NULs", garbage, false, ""},
        {"200 OK behind a NUL", bytes("RTSP/1.0 \0 200 OK\r\nCSeq: 1\r\nSession: 99\r\n\r\n", 43), false, ""},
        {"interleaved frame in front",
         bytes("$\0\0\x10" "0123456789abcdef", 20) + "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 81\r\n\r\n", true, "81"},
        {"an answer to another request in front",
         "RTSP/1.0 200 OK\r\nCSeq: 99\r\nSession: 98\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 82\r\n\r\n", true,
         "82"},
        {"negative Content-Length", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: -5\r\nSession: 77\r\n\r\n", false,
         ""},
        {"huge Content-Length",
         "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 99999999999999999999\r\nSession: 78\r\n\r\n", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Notes seen;
        RawServer server([&](RawConn &conn) {
            std::string req = conn.request();
            if (req.empty()) return;
            seen.add(RawConn::method_of(req));
            conn.send(c.answer);
            std::string next = conn.request(1000);
            if (!next.empty()) seen.add(RawConn::method_of(next));
            conn.drain(3000);
        });
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(start_at(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
        if (c.accepted) {
            ASSERT_TRUE(wait_for([&] { return seen.size() == 2; }, 3000));
            EXPECT_EQ(seen.all()[1], "SETUP");
        } else {
            ASSERT_TRUE(wait_for([&] { return logs.contains("close socket..\n"); }, 3000));
            EXPECT_TRUE(logs.any_contains("ERROR:  Response from Server:"));
            EXPECT_EQ(seen.all(), std::vector<std::string>{"ANNOUNCE"});
        }
        ASSERT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
        EXPECT_STREQ(p.s()->rtsp.sessionId, c.sessionAfter);
        EXPECT_EQ(p.s()->rtpReady, 0u);
        EXPECT_EQ(p.ev.count(PUSH_EVENT_PEER_CLOSED), 0);
    }
}

// The identifier of the SETUP answer goes out whole in RECORD (up to 256 characters); the
// record's field holds its first 63. A longer one ends the cycle.
TEST(HardenReply, SessionIdentifiersOfAnyLength) {
    struct Case {
        size_t length;
        bool recorded;
    } cases[] = {{63, true}, {64, true}, {100, true}, {256, true}, {257, false}, {3000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        const std::string id(c.length, 'k');
        Notes record;
        LogCapture logs;
        RawServer server([&](RawConn &conn) {
            std::string req = conn.request();
            if (req.empty()) return;
            conn.send("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
            req = conn.request();
            if (req.empty()) return;
            conn.send("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(RawConn::cseq_of(req)) + "\r\nSession: " + id +
                      ";timeout=60\r\n\r\n");
            req = conn.request(c.recorded ? 3000 : 500);
            if (RawConn::method_of(req) == "RECORD") record.add(req);
            conn.drain(3000);
        });
        Pusher p;
        ASSERT_EQ(start_at(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
        if (c.recorded) {
            ASSERT_TRUE(wait_for([&] { return record.size() == 1; }, 3000));
            EXPECT_EQ(header_of(record.all()[0], "Session"), id);
        } else {
            ASSERT_TRUE(wait_for([&] { return logs.contains("close socket..\n"); }, 3000));
            EXPECT_TRUE(logs.contains("RTSP: session identifier longer than 256 characters\n") ||
                        logs.any_contains("ERROR:  Response from Server:"));
        }
        ASSERT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
        EXPECT_EQ(record.size(), c.recorded ? 1u : 0u);
        ASSERT_NE(memchr(p.s()->rtsp.sessionId, 0, sizeof p.s()->rtsp.sessionId), nullptr);
        EXPECT_EQ(std::string(p.s()->rtsp.sessionId), c.recorded ? id.substr(0, 63) : std::string());
    }
}

int udp_receiver(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int bound_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

bool got_datagram(int fd, int timeout_ms) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char b[2048];
    return recv(fd, b, sizeof b, MSG_DONTWAIT) > 0;
}

// server_port values that are not a port in 1..65535 are never stored nor sent to (the SETUP
// answer fails, the cycle ends); the low 16 bits of the wide ones name receivers that must
// stay silent.
TEST(HardenReply, UnusableServerPortsAreNeverDestinations) {
    const int good = udp_receiver(0);
    ASSERT_GE(good, 0);
    const int goodPort = bound_port(good);
    const int low70000 = udp_receiver(70000 & 0xFFFF);
    const int lowHuge = udp_receiver(static_cast<int>(99999999999LL & 0xFFFF));
    struct Case {
        std::string value;
        int32_t first, second;
        int listener;  // receiver that a datagram must reach (good) or must not (others)
        bool expectData;
    } cases[] = {
        {"abc", 0, 0, good, false},
        {"-1-70000", 0, 0, low70000, false},
        {"99999999999", 0, 0, lowHuge, false},
        {"70000-70001", 0, 0, low70000, false},
        {std::to_string(goodPort), goodPort, 0, good, true},
        {std::to_string(goodPort) + "-" + std::to_string(goodPort + 1), goodPort, goodPort + 1, good, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        RawServer server([&](RawConn &conn) {
            conn.handshake([&](const std::string &req) {
                if (RawConn::method_of(req) != "SETUP") return std::string();
                return "Transport: " + header_of(req, "Transport") + ";server_port=" + c.value + "\r\n";
            });
            conn.drain(5000);
        });
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(start_at(p.h, server.port(), desc(VIDEO_CODEC_H264), TRANSPORT_UDP), 0);
        if (c.expectData) {
            ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
        } else {
            ASSERT_TRUE(wait_for([&] { return logs.contains("close socket..\n"); }, 3000));
            EXPECT_TRUE(logs.contains("RTSP: SETUP answer without a usable server_port\n"));
            EXPECT_FALSE(logs.contains(kReady));
        }
        std::vector<uint8_t> f = video_frame(200);
        ASSERT_EQ(push(p.h, f), 0);
        if (c.expectData) {
            ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 3000));
        }
        if (c.listener >= 0) {
            EXPECT_EQ(got_datagram(c.listener, c.expectData ? 1000 : 200), c.expectData);
        }
        ASSERT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
        EXPECT_EQ(p.s()->sockets.videoServerPort[0], c.first);
        EXPECT_EQ(p.s()->sockets.videoServerPort[1], c.second);
        while (got_datagram(good, 0)) {
        }
    }
    for (int fd : {good, low70000, lowHuge})
        if (fd >= 0) close(fd);
}

// Megabytes of interleaved frames and answers to other requests during the handshake, then
// a flood of RTCP, 64 KB frames, stray answers and requests of the server's while sending:
// reads stay at the receive buffer's size, the dialogue and the frames go on, memory stays
// flat.
TEST(HardenReply, FloodsDuringHandshakeAndWhileSending) {
    std::atomic<int> phase{0};
    const std::string stray = "RTSP/1.0 200 OK\r\nCSeq: 99\r\nSession: 5\r\n\r\n";
    std::string handshakeJunk;
    for (int i = 0; i < 8; ++i) handshakeJunk += std::string("$\x01\x03\xe8", 4) + std::string(1000, '\x80');
    handshakeJunk += stray;
    // Whole patterns only: the answer that follows must not land inside a frame.
    const size_t kHandshakeFlood = handshakeJunk.size() * 1000;
    std::string sendingJunk = std::string("$\x01\x00\x20", 4) + std::string(32, '\x81');
    for (int i = 0; i < 8; ++i) sendingJunk += std::string("$\x00\xff\xff", 4) + std::string(65535, '\0');
    sendingJunk += stray + "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 7\r\n\r\n";
    std::atomic<size_t> handshakeFlood{0}, sendingFlood{0};
    RawServer server([&](RawConn &conn) {
        if (conn.index() != 0) return;
        std::string announce = conn.request();
        handshakeFlood = conn.flood(kHandshakeFlood, handshakeJunk);
        conn.answer_ok(announce);
        conn.handshake();
        // Once before the measure, so first-time work of the sending phase is not counted.
        conn.send(sendingJunk.substr(sendingJunk.find(stray)));
        phase = 1;
        while (phase.load() < 2 && !conn.stopping()) usleep(1000);
        sendingFlood = conn.flood(size_t{1} << 40, sendingJunk, 1000);
        phase = 3;
        conn.drain(5000);
    });
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start_at(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return phase.load() == 1; }, 10000));
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    std::vector<uint8_t> f = video_frame(1000);
    ASSERT_EQ(push(p.h, f), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 3000));
    ASSERT_TRUE(wait_for([&] { return logs.any_contains("RTSP/1.0 501 Not Implemented\r\nCSeq: 7\r\n"); }, 3000));
    const size_t rssBefore = resident_bytes();

    phase = 2;
    int pushed = 1;
    int sentDuringFlood = 0;
    const auto t0 = Clock::now();
    // The log lines are looked at as they come and let go, so the capture does not count as
    // the library's memory.
    size_t longestRecv = 0, seenLines = 0;
    bool strayDropped = false, refused = false;
    auto look = [&] {
        for (const std::string &m : logs.messages()) {
            if (m.rfind("RECV[", 0) == 0) longestRecv = std::max(longestRecv, static_cast<size_t>(atoi(m.c_str() + 5)));
            ++seenLines;
            strayDropped = strayDropped || m.find("RTSP: answer with CSeq 99 dropped") != std::string::npos;
            refused = refused || m.find("ERROR:  Response from Server:") != std::string::npos;
        }
        logs.clear();
    };
    look();
    while (phase.load() != 3 && sessiontest::secs_since(t0) < 5) {
        if (push(p.h, f) == 0) ++pushed;
        sentDuringFlood = p.ev.count(PUSH_EVENT_FRAME_SENT) - 1;
        look();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(phase.load(), 3);
    EXPECT_EQ(handshakeFlood.load(), kHandshakeFlood);
    EXPECT_GT(sendingFlood.load(), size_t{8} << 20);
    EXPECT_GE(sentDuringFlood, (pushed - 1) / 2) << pushed;
    EXPECT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, pushed, 5000));
    EXPECT_EQ(p.ev.count(PUSH_EVENT_PEER_CLOSED), 0);
    EXPECT_EQ(server.connections(), 1);
    look();
    // Every message reached the handler whole and within the receive buffer; the strays
    // were dropped, the session stayed the one of the SETUP answer.
    EXPECT_LE(longestRecv, 4096u);
    EXPECT_TRUE(strayDropped);
    EXPECT_FALSE(refused);
    EXPECT_STREQ(p.s()->rtsp.sessionId, "12345678");
    const size_t rssAfter = resident_bytes();
    // Under ASan the quarantine and the fake stacks keep memory the program has given back,
    // so the resident set measures traffic there, not what the library holds.
    if (!kAddressSanitizer) {
        EXPECT_LT(rssAfter, rssBefore + (8u << 20)) << rssBefore << " -> " << rssAfter << ", log lines " << seenLines;
    }
}

}  // namespace
