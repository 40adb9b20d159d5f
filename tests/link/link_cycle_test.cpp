// The connection cycle as a table: scripted inputs (time in ms, server bytes, stop) in, the
// action lists and deadlines out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/link.h"
#include "support/log_capture.h"
#include "tovanta/rtsp.h"
#include "tovanta/tovanta.h"

namespace {

using tv::link::Act;
using tv::link::Action;
using tv::link::Actions;
using tv::link::Link;
using tv::link::Phase;
using tv::link::Settings;

const char *kUrl = "rtsp://127.0.0.1:8554/live";

std::string ok(int cseq, const std::string &extra = "") {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

std::string status(int code, const char *reason, int cseq, const std::string &extra = "") {
    return "RTSP/1.0 " + std::to_string(code) + " " + reason + "\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra +
           "\r\n";
}

// One letter per action, with the event code or the request's method: a whole list reads as a
// line, "E1 C" is CONNECTING then connect.
std::string shape(const Actions &as) {
    std::string out;
    for (const Action &a : as) {
        if (!out.empty()) out += ' ';
        switch (a.act) {
            case Act::kConnect: out += "C"; break;
            case Act::kSendRequest: out += "S:" + a.text.substr(0, a.text.find(' ')); break;
            case Act::kSendMedia: out += "M"; break;
            case Act::kSendReport: out += a.video ? "Rv" : "Ra"; break;
            case Act::kInterleaved: out += "I" + std::to_string(a.code); break;
            case Act::kClose: out += "X"; break;
            case Act::kPause: out += "P"; break;
            case Act::kEvent: out += "E" + std::to_string(a.code); break;
            case Act::kGiveUp: out += "G"; break;
            case Act::kFallBackToTcp: out += "T"; break;
            case Act::kRedirect: out += "D"; break;
            case Act::kDone: out += "Z"; break;
        }
    }
    return out;
}

class LinkCycle : public ::testing::Test {
protected:
    void SetUp() override { make(Settings{}); }

    void make(const Settings &s) {
        ctx = RTSP_CTX_T{};
        x = tv::RtspExtra{};
        cred = tv::Credentials{};
        sockets = PUSH_SOCKETS_T{};
        ctx.videoCodec = VIDEO_CODEC_H264;
        ctx.transport = TRANSPORT_TCP;
        ctx.videoInterleaved[0] = 0;
        ctx.videoInterleaved[1] = 1;
        ctx.audioInterleaved[0] = 2;
        ctx.audioInterleaved[1] = 3;
        const uint8_t sps[] = {0x67, 0x42, 0x00, 0x1F}, pps[] = {0x68, 0xCE, 0x3C, 0x80};
        memcpy(ctx.sps, sps, 4);
        memcpy(ctx.pps, pps, 4);
        ctx.spsLen = ctx.ppsLen = 4;
        link = std::make_unique<Link>(ctx, x, &cred, sockets, s);
        link->set_url(kUrl);
    }

    void with_audio() {
        ctx.audioCodec = AUDIO_CODEC_AAC;
        ctx.samplerate = 44100;
        ctx.channels = 2;
    }

    Actions rx(uint64_t now, const std::string &text) { return link->received(now, text.data(), text.size()); }

    // Start and connect: the ANNOUNCE goes out at `now`.
    Actions connect(uint64_t now) {
        EXPECT_EQ(shape(link->start(now)), "E1 C");
        EXPECT_EQ(RTSP_CHECK_SDP(&ctx, "127.0.0.1"), 0);
        return link->connected(now);
    }

    // Start to recording over TCP, video only: RECORD answered at `now`.
    void record(uint64_t now, const std::string &setupExtra = "Session: 7;timeout=60\r\n") {
        EXPECT_EQ(shape(connect(now)), "E2 S:ANNOUNCE");
        EXPECT_EQ(shape(rx(now, ok(1))), "S:SETUP");
        EXPECT_EQ(shape(rx(now, ok(2, setupExtra))), "S:RECORD");
        EXPECT_EQ(shape(rx(now, ok(3))), "E12 M");
        EXPECT_EQ(link->phase(), Phase::kRecording);
    }

    RTSP_CTX_T ctx{};
    tv::RtspExtra x{};
    tv::Credentials cred{};
    PUSH_SOCKETS_T sockets{};
    std::unique_ptr<Link> link;
    tvtest::LogCapture log;
};

// The handshakes a server can lead: each row is the answers in order and the action lists
// they give.
TEST_F(LinkCycle, HandshakeTable) {
    struct Row {
        const char *name;
        bool audio;
        bool credentials;
        uint32_t transport;
        std::vector<std::string> answers;
        std::vector<std::string> shapes;
        Phase end;
    };
    const std::string udp = "Transport: RTP/AVP/UDP;unicast;client_port=40000-40001;server_port=6000-6001\r\n";
    const std::vector<Row> rows = {
        {"video only", false, false, TRANSPORT_TCP, {ok(1), ok(2, "Session: 9\r\n"), ok(3)},
         {"S:SETUP", "S:RECORD", "E12 M"}, Phase::kRecording},
        {"video and audio", true, false, TRANSPORT_TCP, {ok(1), ok(2, "Session: 9\r\n"), ok(3), ok(4)},
         {"S:SETUP", "S:SETUP", "S:RECORD", "E12 M"}, Phase::kRecording},
        {"401 then credentials", false, true, TRANSPORT_TCP,
         {status(401, "Unauthorized", 1, "WWW-Authenticate: Basic realm=\"live\"\r\n"), ok(2),
          ok(3, "Session: 9\r\n"), ok(4)},
         {"S:ANNOUNCE", "S:SETUP", "S:RECORD", "E12 M"}, Phase::kRecording},
        // The refusal is told, the connection is freed of its session and the next one goes
        // interleaved at once.
        {"461 to SETUP over UDP", false, false, TRANSPORT_UDP,
         {ok(1, "Session: 9\r\n"), status(461, "Unsupported Transport", 2)},
         {"S:SETUP", "T E8 S:TEARDOWN X E1 C"}, Phase::kConnecting},
        {"error answer", false, false, TRANSPORT_TCP, {ok(1), status(404, "Not Found", 2)},
         {"S:SETUP", "E8 X P"}, Phase::kPaused},
        {"302 redirect", false, false, TRANSPORT_TCP,
         {status(302, "Found", 1, "Location: rtsp://127.0.0.2:9554/other\r\n")}, {"D E8 X E1 C"},
         Phase::kConnecting},
        {"garbage", false, false, TRANSPORT_TCP, {"HELLO\r\n\r\n"}, {"X P"}, Phase::kPaused},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        make(Settings{});
        if (row.audio) with_audio();
        ctx.transport = row.transport;
        sockets.videoClientPort[0] = 40000;
        sockets.videoClientPort[1] = 40001;
        if (row.credentials) tv::rtsp_set_credentials(&cred, "user", "secret");
        EXPECT_EQ(shape(connect(100)), "E2 S:ANNOUNCE");
        ASSERT_EQ(row.answers.size(), row.shapes.size());
        for (size_t i = 0; i < row.answers.size(); ++i) EXPECT_EQ(shape(rx(200, row.answers[i])), row.shapes[i]) << i;
        EXPECT_EQ(link->phase(), row.end);
    }
}

TEST_F(LinkCycle, RequestsCarryTheirCSeqAndCredentials) {
    tv::rtsp_set_credentials(&cred, "user", "secret");
    connect(0);
    const Actions a = rx(1, status(401, "Unauthorized", 1, "WWW-Authenticate: Basic realm=\"live\"\r\n"));
    ASSERT_EQ(shape(a), "S:ANNOUNCE");
    EXPECT_NE(a[0].text.find("CSeq: 2\r\n"), std::string::npos);
    EXPECT_NE(a[0].text.find("Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);
    // Credentials refused twice: the cycle ends.
    EXPECT_EQ(shape(rx(2, status(401, "Unauthorized", 2, "WWW-Authenticate: Basic realm=\"live\"\r\n"))), "E8 X P");
}

TEST_F(LinkCycle, RedirectGoesToTheNewUrlAndStopsAfterThree) {
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        if (i == 0) {
            connect(0);
        } else {
            ASSERT_EQ(RTSP_CHECK_SDP(&ctx, "127.0.0.2"), 0);
            ASSERT_EQ(shape(link->connected(0)), "E2 S:ANNOUNCE");
        }
        const std::string to = "rtsp://127.0.0.2:9554/x" + std::to_string(i);
        const Actions a = rx(0, status(302, "Found", 1, "Location: " + to + "\r\n"));
        if (i < 3) {
            ASSERT_EQ(shape(a), "D E8 X E1 C");
            EXPECT_EQ(a[0].text, to);
            EXPECT_EQ(link->url(), a[0].text);
        } else {
            EXPECT_EQ(shape(a), "E8 X P");
            EXPECT_TRUE(log.contains("RTSP redirect not followed: 3 redirects in a row\n"));
        }
    }
}

TEST_F(LinkCycle, RedirectFromRtspsToRtspIsRefused) {
    link->set_url("rtsps://127.0.0.1:322/live");
    connect(0);
    EXPECT_EQ(shape(rx(0, status(302, "Found", 1, "Location: rtsp://127.0.0.2/x\r\n"))), "E8 X P");
    EXPECT_TRUE(log.contains("RTSP redirect not followed: from rtsps to rtsp\n"));
}

// The stall rule: no progress for exactly the limit is still alive; one ms more ends the cycle.
TEST_F(LinkCycle, HandshakeStallsJustPastTheLimit) {
    connect(1000);
    EXPECT_EQ(link->next_deadline(), 1000 + tv::link::kStallLimitMs + 1);
    EXPECT_EQ(shape(link->tick(1000 + tv::link::kStallLimitMs)), "");
    // A stale duplicate is no progress.
    EXPECT_EQ(shape(rx(3000, ok(7))), "");
    EXPECT_EQ(shape(link->tick(1000 + tv::link::kStallLimitMs + 1)), "X P");
    EXPECT_EQ(log.count("RTP State error.  0\n"), 1);
    // An answer that moves the dialogue restarts the clock.
    make(Settings{});
    connect(1000);
    rx(4000, ok(1));
    EXPECT_EQ(shape(link->tick(6001)), "");
    EXPECT_EQ(link->next_deadline(), 4000 + tv::link::kStallLimitMs + 1);
}

// The keep-alive's method follows the server's Public header; its period is half the
// session's time-out, or 30 s without one.
TEST_F(LinkCycle, KeepAliveMethodAndPeriod) {
    struct Row {
        const char *session;
        const char *publicHeader;
        uint64_t periodMs;
        const char *method;
    };
    const Row rows[] = {
        {"Session: 7;timeout=60\r\n", "", 30000, "OPTIONS"},
        {"Session: 7;timeout=10\r\n", "", 5000, "OPTIONS"},
        {"Session: 7\r\n", "", 30000, "OPTIONS"},
        {"Session: 7;timeout=1\r\n", "", 1000, "OPTIONS"},
        {"Session: 7;timeout=20\r\n", "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, GET_PARAMETER\r\n", 10000,
         "GET_PARAMETER"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.session + std::string(row.publicHeader));
        make(Settings{});
        EXPECT_EQ(shape(connect(0)), "E2 S:ANNOUNCE");
        rx(0, ok(1, row.publicHeader));
        rx(0, ok(2, row.session));
        ASSERT_EQ(shape(rx(0, ok(3))), "E12 M");
        EXPECT_EQ(link->next_deadline(), row.periodMs);
        EXPECT_EQ(shape(link->tick(row.periodMs - 1)), "");
        const Actions a = link->tick(row.periodMs);
        ASSERT_EQ(shape(a), std::string("S:") + row.method);
        EXPECT_NE(a[0].text.find("CSeq: 4\r\nUser-Agent"), std::string::npos);
        EXPECT_NE(a[0].text.find("Session: 7\r\n"), std::string::npos);
        EXPECT_EQ(link->next_deadline(), 2 * row.periodMs);
        // Its answer is taken quietly.
        EXPECT_EQ(shape(rx(row.periodMs + 1, ok(4))), "");
    }
}

// The first report of each stream goes ahead of its first packet, then one every 5 s.
TEST_F(LinkCycle, SenderReportSchedule) {
    with_audio();
    connect(0);
    rx(0, ok(1));
    rx(0, ok(2, "Session: 7;timeout=600\r\n"));
    rx(0, ok(3));
    ASSERT_EQ(shape(rx(0, ok(4))), "E12 M");
    EXPECT_EQ(shape(link->tick(4000)), "") << "no report before the first packet";
    EXPECT_EQ(shape(link->first_packet(100, true)), "Rv");
    EXPECT_EQ(shape(link->first_packet(150, true)), "");
    EXPECT_EQ(shape(link->first_packet(300, false)), "Ra");
    EXPECT_EQ(link->next_deadline(), 5100u);
    EXPECT_EQ(shape(link->tick(5099)), "");
    EXPECT_EQ(shape(link->tick(5100)), "Rv");
    EXPECT_EQ(link->next_deadline(), 5300u);
    EXPECT_EQ(shape(link->tick(5300)), "Ra");
    EXPECT_EQ(shape(link->tick(10300)), "Rv Ra");
}

// Stop while recording: TEARDOWN with the next CSeq, then the answer or the bound ends it.
TEST_F(LinkCycle, TeardownAndItsBoundedWait) {
    struct Row {
        const char *name;
        std::string answer;  // empty: silence
        const char *shape;
    };
    const Row rows[] = {
        {"answered", ok(4), "X Z"},
        {"answered 501", status(501, "Not Implemented", 4), "X Z"},
        {"stale answer is not it", ok(3), ""},
        {"silence", "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        make(Settings{});
        record(0);
        const Actions a = link->stop(1000);
        ASSERT_EQ(shape(a), "S:TEARDOWN");
        EXPECT_NE(a[0].text.find("CSeq: 4\r\n"), std::string::npos);
        EXPECT_NE(a[0].text.find("Session: 7\r\n"), std::string::npos);
        EXPECT_EQ(link->next_deadline(), 1000 + tv::link::kTeardownWaitMs);
        if (!row.answer.empty()) {
            EXPECT_EQ(shape(rx(1100, row.answer)), row.shape);
        }
        if (link->phase() == Phase::kTeardown) {
            EXPECT_EQ(shape(link->tick(1000 + tv::link::kTeardownWaitMs - 1)), "");
            EXPECT_EQ(shape(link->tick(1000 + tv::link::kTeardownWaitMs)), "X Z");
            EXPECT_TRUE(log.contains("TEARDOWN: no answer within 200 ms\n"));
        }
        EXPECT_EQ(link->phase(), Phase::kDone);
        EXPECT_EQ(link->next_deadline(), tv::link::kNever);
    }
}

// Stop in every phase: a goodbye only where the server holds a session for us, never an
// event after it, and the cycle ends.
TEST_F(LinkCycle, StopInEveryPhase) {
    struct Row {
        const char *name;
        int upTo;  // 0 idle, 1 connecting, 2 handshake, 3 session named, 4 recording, 5 paused
        const char *stop;
    };
    const Row rows[] = {
        {"idle", 0, "Z"},
        {"connecting", 1, "X Z"},
        {"handshake, no session", 2, "X Z"},
        {"handshake, session named", 3, "S:TEARDOWN"},
        {"recording", 4, "S:TEARDOWN"},
        {"paused", 5, "Z"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        make(Settings{});
        if (row.upTo >= 1) link->start(0);
        if (row.upTo >= 2 && row.upTo != 5) {
            ASSERT_EQ(RTSP_CHECK_SDP(&ctx, "127.0.0.1"), 0);
            link->connected(0);
        }
        if (row.upTo >= 3 && row.upTo != 5) rx(0, ok(1, "Session: 5\r\n"));
        if (row.upTo == 4) {
            rx(0, ok(2));
            rx(0, ok(3));
        }
        if (row.upTo == 5) link->connect_failed(0);
        EXPECT_EQ(shape(link->stop(10)), row.stop);
        EXPECT_EQ(shape(link->stop(11)), "") << "a second stop adds nothing";
        // Whatever comes after stop raises no event.
        Actions late = link->peer_closed(20);
        for (const Action &a : late) EXPECT_NE(a.act, Act::kEvent);
        if (link->phase() == Phase::kTeardown) link->tick(1000);
        EXPECT_EQ(link->phase(), Phase::kDone);
        EXPECT_EQ(shape(link->tick(100000)), "");
    }
}

// Failed attempts: the pause grows with each, up to the cap; the last allowed one gives up.
TEST_F(LinkCycle, BackOffGrowsAndGivesUp) {
    Settings s;
    s.backoff = true;
    s.backoffCapMs = 4000;
    s.maxAttempts = 5;
    make(s);
    const uint32_t floors[] = {500, 1000, 2000, 4000};
    uint64_t now = 0;
    link->start(now);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Actions a = link->connect_failed(now);
        ASSERT_EQ(shape(a), "E3 P");
        const uint64_t pause = a[1].at - now;
        EXPECT_GE(pause, floors[i]);
        EXPECT_LE(pause, std::min<uint64_t>(floors[i] + floors[i] / 4, 4000));
        EXPECT_EQ(link->next_deadline(), a[1].at);
        EXPECT_EQ(shape(link->tick(a[1].at - 1)), "");
        now = a[1].at;
        EXPECT_EQ(shape(link->tick(now)), "E1 C");
    }
    EXPECT_EQ(shape(link->connect_failed(now)), "E3 E9 G");
    EXPECT_EQ(link->phase(), Phase::kGaveUp);
    EXPECT_TRUE(log.contains("giving up after 5 failed connection attempts\n"));
    EXPECT_EQ(link->next_deadline(), tv::link::kNever);
}

// A connection that reached recording resets the count; one that sent for long reconnects at
// once, one dropped soon after RECORD waits the pause.
TEST_F(LinkCycle, AfterRecordingTheCountStartsOver) {
    Settings s;
    s.maxAttempts = 2;
    make(s);
    link->start(0);
    link->connect_failed(0);
    EXPECT_EQ(link->failed_attempts(), 1u);
    link->tick(tv::link::kFixedPauseMs);
    ASSERT_EQ(RTSP_CHECK_SDP(&ctx, "127.0.0.1"), 0);
    link->connected(1000);
    rx(1000, ok(1));
    rx(1000, ok(2, "Session: 1\r\n"));
    rx(1000, ok(3));
    EXPECT_EQ(shape(link->peer_closed(1000 + tv::link::kFastReconnectMs)), "E4 X E1 C");
    EXPECT_EQ(link->failed_attempts(), 0u);
    link->connected(7000);
    rx(7000, ok(1));
    rx(7000, ok(2, "Session: 1\r\n"));
    rx(7000, ok(3));
    EXPECT_EQ(shape(link->broken(7001)), "X P");
}

// Bytes come in any split; interleaved frames come out beside the replies.
TEST_F(LinkCycle, RepliesInPiecesAndInterleavedFrames) {
    connect(0);
    const std::string bytes = std::string("$\x01\x00\x03" "abc", 7) + ok(1);
    Actions all;
    for (char c : bytes) {
        Actions a = link->received(0, &c, 1);
        all.insert(all.end(), a.begin(), a.end());
    }
    ASSERT_EQ(shape(all), "I1 S:SETUP");
    EXPECT_EQ(all[0].text, "abc");
}

// A server's own OPTIONS is answered while recording; media flows only there.
TEST_F(LinkCycle, ServerRequestsAndFrames) {
    EXPECT_EQ(shape(link->frames_available(0)), "");
    connect(0);
    EXPECT_EQ(shape(link->frames_available(0)), "");
    rx(0, ok(1));
    rx(0, ok(2, "Session: 1\r\n"));
    rx(0, ok(3));
    EXPECT_EQ(shape(link->frames_available(1)), "M");
    const Actions a = rx(2, "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n");
    ASSERT_EQ(shape(a), "S:RTSP/1.0");
    EXPECT_EQ(a[0].text, "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n");
    EXPECT_TRUE(link->awaiting_key());
    link->key_sent();
    EXPECT_FALSE(link->awaiting_key());
}

// Over UDP a server that reported and then went silent moves the session to TCP.
TEST_F(LinkCycle, UdpWatchdog) {
    Settings s;
    s.udpWatchdogSec = 3;
    make(s);
    ctx.transport = TRANSPORT_UDP;
    sockets.videoClientPort[0] = 40000;
    sockets.videoClientPort[1] = 40001;
    connect(0);
    rx(0, ok(1));
    rx(0, ok(2, "Session: 1;timeout=600\r\nTransport: RTP/AVP/UDP;unicast;client_port=40000-40001;"
                "server_port=6000-6001\r\n"));
    ASSERT_EQ(shape(rx(0, ok(3))), "E12 M");
    EXPECT_EQ(shape(link->tick(10000)), "") << "no report seen yet: no watchdog";
    link->udp_report(10000);
    EXPECT_EQ(link->next_deadline(), 13000u);
    EXPECT_EQ(shape(link->tick(12999)), "");
    const Actions a = link->tick(13000);
    EXPECT_EQ(shape(a), "T S:TEARDOWN X E1 C");
    EXPECT_EQ(a[0].text, "unanswered (no receiver report for 3 s)");
    // The move itself is the driver's: the record still says UDP.
    EXPECT_EQ(ctx.transport, static_cast<uint32_t>(TRANSPORT_UDP));
}

}  // namespace
