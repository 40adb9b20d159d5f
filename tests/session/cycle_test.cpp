// The connection cycle against the scripted server: refused connections, peer close,
// handshake stall and failures, H.265 parameter-set wait, stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "net/socket_util.h"
#include "session/session_internal.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"
#include "tovanta/rtsp.h"

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::Reply;
using tvtest::RtspRequest;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

const char *kStall = "RTP State error.  0\n";

int push_idr(TOVANTA_HANDLE h) {
    static uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x40};
    MEDIA_FRAME_T f{MEDIA_TYPE_VIDEO, sizeof idr, FRAME_TYPE_KEY, 0, idr, 1, 0};
    return ZarnStreamPusher_PushFrame(h, &f);
}

std::vector<uint16_t> seqs(const std::vector<tvtest::RtpPacket> &pkts, int conn) {
    std::vector<uint16_t> out;
    for (const auto &p : pkts)
        if (p.conn == conn) out.push_back(p.seq());
    return out;
}

// The pause lasts 4 s of the loop's clock. Under the test clock it never ends by itself, so
// a stop that returns inside it has ended it.
TEST(CycleConnect, RefusedPausesThenRetriesAndStopEndsThePause) {
    FakeClock clock;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, closed_port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_CONNECT_FAILED, 1, 3000));
    ASSERT_TRUE(settle(p.s(), clock));  // the pause has begun
    ASSERT_TRUE(advance_settled(p.s(), clock, 3));
    EXPECT_EQ(p.ev.count(PUSH_EVENT_CONNECTING), 1) << "3 s into the pause";
    clock.advance(1);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_CONNECT_FAILED, 2, 3000));
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_EQ(p.ev.codes(), (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECT_FAILED,
                                              PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECT_FAILED}));
    EXPECT_TRUE(logs.contains("init rtspSock: 0\n"));
    EXPECT_TRUE(logs.contains("init rtspSock: -1\n"));
    EXPECT_EQ(logs.count("Connect fail\n"), 2);

    ASSERT_TRUE(advance_settled(p.s(), clock, 2));  // inside the second pause
    EXPECT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
    EXPECT_EQ(p.ev.codes().back(), PUSH_EVENT_STOPPED);
    EXPECT_EQ(p.ev.count(PUSH_EVENT_CONNECTING), 2);
}

TEST(CycleStreaming, PeerCloseReconnectsAtOnceWithSequenceFromZero) {
    FakeClock clock;
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 1; }, 3000));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(push_idr(p.h), 0);
    ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 3; }, 3000));
    EXPECT_EQ(seqs(server.rtp(), 0), (std::vector<uint16_t>{0, 1, 2}));

    ASSERT_TRUE(advance_settled(p.s(), clock, 5));  // sending long enough for an outage
    // The reports that time made due are read: a close with unread bytes would be a reset.
    ASSERT_TRUE(wait_for([&] { return server.rtcp().size() == 2; }, 3000));
    server.close_clients();
    // Under the test clock a pause would never end: the reconnection comes without one.
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_CONNECTING, 2, 3000));
    auto ev = p.ev.events();
    // CONNECTING, CONNECTED, RECORDING, three FRAME_SENT, PEER_CLOSED, then CONNECTING.
    ASSERT_GE(ev.size(), 8u);
    EXPECT_EQ(ev[2].code, PUSH_EVENT_RECORDING);
    EXPECT_EQ(ev[6].code, PUSH_EVENT_PEER_CLOSED);
    EXPECT_EQ(ev[7].code, PUSH_EVENT_CONNECTING);
    EXPECT_TRUE(logs.contains("ZarnStreamPusher rcvpos: 0\n"));
    EXPECT_TRUE(logs.any_contains("  exit 0..\n"));

    ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 2; }, 3000));
    EXPECT_EQ(server.connections(), 2);
    ASSERT_EQ(push_idr(p.h), 0);
    ASSERT_TRUE(wait_for([&] { return seqs(server.rtp(), 1).size() == 1; }, 3000));
    EXPECT_EQ(seqs(server.rtp(), 1), std::vector<uint16_t>{0});
}

// Answers ANNOUNCE, then never the SETUP. The second connection's ANNOUNCE answer is late,
// so a stall stamp left stale by the pause would end that cycle before the answer.
TEST(CycleHandshake, StallAfterAnswerEndsCycleAndPauseRenewsStamp) {
    FakeClock clock;
    RtspServer server;
    server.set_responder([](const RtspRequest &r) {
        if (r.method != "ANNOUNCE") return Reply::silence();
        Reply ok;
        if (r.conn > 0) ok.delay_ms = 400;
        return ok;
    });
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return server.requests().size() == 2; }, 3000));

    ASSERT_TRUE(advance_settled(p.s(), clock, 5));
    EXPECT_FALSE(logs.contains(kStall));
    clock.advance(1);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kStall); }, 3000));
    ASSERT_TRUE(wait_for([&] { return logs.contains("close socket..\n"); }, 3000));
    EXPECT_EQ(p.ev.codes(), (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECTED}));

    // Time passes during the pause: 10 s, in two steps, the first within the pause.
    ASSERT_TRUE(settle(p.s(), clock));
    ASSERT_TRUE(advance_settled(p.s(), clock, 3));
    EXPECT_EQ(server.connections(), 1);
    clock.advance(7);
    ASSERT_TRUE(wait_for([&] { return server.connections() == 2; }, 3000));
    ASSERT_TRUE(wait_for([&] { return server.requests(1).size() == 2; }, 3000));
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_EQ(logs.count(kStall), 1);
    EXPECT_EQ(p.ev.codes(), (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECTED, PUSH_EVENT_CONNECTING,
                                              PUSH_EVENT_CONNECTED}));
}

TEST(CycleHandshake, FirstHandshakeTimesOutAfterFiveSecondsThenPauses) {
    FakeClock clock;
    RtspServer server;
    server.script(Reply::silence());
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return server.requests().size() == 1; }, 3000));

    ASSERT_TRUE(advance_settled(p.s(), clock, 5));
    EXPECT_FALSE(logs.contains(kStall)) << "5 s are not over the limit";
    clock.advance(1);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kStall); }, 3000));
    ASSERT_TRUE(wait_for([&] { return logs.contains("close socket..\n"); }, 3000));
    EXPECT_EQ(p.ev.codes(), (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECTED}));

    ASSERT_TRUE(settle(p.s(), clock));
    ASSERT_TRUE(advance_settled(p.s(), clock, 3));
    EXPECT_EQ(server.connections(), 1) << "3 s into the pause";
    clock.advance(1);
    ASSERT_TRUE(wait_for([&] { return server.connections() == 2; }, 3000));
}

// Each answer arrives in two writes 100 ms apart: the halves are joined, the dialogue runs on.
TEST(CycleHandshake, SplitAnswersAreJoined) {
    RtspServer server;
    server.script(Reply::split(), Reply::split(), Reply::split());
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains("RTSP interaction is complete. Prepare to send RTP...\n"); }, 3000));
    EXPECT_EQ(methods(server.requests(0)), (std::vector<std::string>{"ANNOUNCE", "SETUP", "RECORD"}));
    EXPECT_FALSE(logs.any_contains("ERROR:  Response from Server:"));
    EXPECT_EQ(server.connections(), 1);
}

TEST(CycleHandshake, ErrorAnswerPausesBeforeNextConnection) {
    FakeClock clock;
    RtspServer server;
    server.script(Reply::error(401));
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_RTSP_STATUS, 1, 3000));
    ASSERT_TRUE(wait_for([&] { return logs.contains("close socket..\n"); }, 3000));
    expect_one_pause_after_refusal(p, clock, server);
}

// A request or answer of ours that cannot be sent ends the cycle at once: the client's sending
// side is shut just before the server answers (or asks), so nothing but the failing send shows
// it. The test clock stands still, so the stall rule cannot be what ends the cycle.
TEST(CycleHandshake, FailedSendEndsTheCycleAtOnce) {
    struct Row {
        const char *shutBefore;  // the answer to this request goes out after the shut
        const char *line;
    } rows[] = {
        {"ANNOUNCE", "Sending SETUP fails, disconnect...\n"},
        {"SETUP", "Sending RECORD fails, disconnect...\n"},
        {"", "Sending answer fails, disconnect...\n"},  // to an OPTIONS of the server's while recording
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        FakeClock clock;
        RtspServer server;
        server.keep_open_on_eof(true);
        std::atomic<tv::Session *> session{nullptr};
        server.set_responder([&](const RtspRequest &r) {
            if (r.method == row.shutBefore) shutdown(tv::net::load_slot(&session.load()->sockets.rtspSock), SHUT_WR);
            return Reply::ok();
        });
        LogCapture logs;
        Pusher p;
        session = p.s();
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
        if (row.shutBefore[0] == '\0') {
            ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
            shutdown(tv::net::load_slot(&p.s()->sockets.rtspSock), SHUT_WR);
            server.send_to_clients("OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n");
        }
        ASSERT_TRUE(wait_for([&] { return logs.contains("close socket..\n"); }, 3000));
        EXPECT_TRUE(logs.contains(row.line));
        EXPECT_FALSE(logs.contains(kStall));
        EXPECT_EQ(p.ev.count(PUSH_EVENT_PEER_CLOSED), 0);
    }
}

// A header block that does not end within the largest receive buffer (64 KB) is refused: the
// cycle ends without anything reaching the handler.
TEST(CycleHandshake, AnswerOverflowingTheReceiveBuffer) {
    RtspServer server;
    server.set_responder([](const RtspRequest &r) {
        if (r.method != "ANNOUNCE") return Reply::silence();
        Reply ok;
        ok.extra = "X-Pad: " + std::string(70000, 'p') + "\r\n";
        return ok;
    });
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains("close socket..\n"); }, 3000));
    EXPECT_TRUE(logs.any_contains("ERROR:  Response from Server:"));
    EXPECT_FALSE(logs.any_contains("RECV["));
    EXPECT_EQ(methods(server.requests(0)), (std::vector<std::string>{"ANNOUNCE"}));
}

// VPS, SPS, PPS and an IDR slice, each behind a 4-byte start code.
std::vector<uint8_t> h265_key_frame(std::vector<uint8_t> *sps) {
    const std::vector<uint8_t> vps = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff};
    *sps = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03};
    const std::vector<uint8_t> pps = {0x44, 0x01, 0xc1, 0x72};
    const std::vector<uint8_t> idr = {0x26, 0x01, 0xaf, 0x06, 0xb8};
    std::vector<uint8_t> f;
    for (const std::vector<uint8_t> *nal : {&vps, static_cast<const std::vector<uint8_t> *>(sps), &pps, &idr}) {
        f.insert(f.end(), {0, 0, 0, 1});
        f.insert(f.end(), nal->begin(), nal->end());
    }
    return f;
}

TEST(CycleH265, AnnounceWaitsForParameterSetsFromTheStream) {
    FakeClock clock;
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H265)), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_CONNECTED, 1, 3000));
    ASSERT_TRUE(advance_settled(p.s(), clock, 2));
    EXPECT_TRUE(server.requests().empty());

    std::vector<uint8_t> sps;
    std::vector<uint8_t> frame = h265_key_frame(&sps);
    MEDIA_FRAME_T f{MEDIA_TYPE_VIDEO, static_cast<uint32_t>(frame.size()), FRAME_TYPE_KEY, 0, frame.data(), 1, 0};
    ASSERT_EQ(ZarnStreamPusher_PushFrame(p.h, &f), 0);
    ASSERT_TRUE(wait_for([&] { return !server.requests().empty(); }, 2000));
    char b64[64] = {0};
    base64_encode(b64, sps.data(), static_cast<uint32_t>(sps.size()));
    const RtspRequest announce = server.requests()[0];
    EXPECT_EQ(announce.method, "ANNOUNCE");
    EXPECT_NE(announce.text.find(std::string("sprop-sps=") + b64 + ";"), std::string::npos) << announce.text;
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    ASSERT_TRUE(wait_for([&] { return server.rtp_count() > 0; }, 3000));
}

// Under the test clock the wait never ends by itself: stop ends it.
TEST(CycleH265, StopDuringParameterSetWait) {
    FakeClock clock;
    RtspServer server;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H265)), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_CONNECTED, 1, 3000));
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
    EXPECT_EQ(p.ev.codes(), (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECTED, PUSH_EVENT_STOPPED}));
}

TEST(CycleStop, WhileStreaming) {
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    ASSERT_EQ(push_idr(p.h), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 3000));
    EXPECT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
    EXPECT_EQ(p.s()->pushThreadFlag.load(), THREAD_IDLE);

    auto msgs = logs.messages();
    auto at = [&](const char *m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
    ASSERT_LT(at("close socket..\n"), static_cast<long>(msgs.size()));
    EXPECT_LT(at("close socket..\n"), at("Push Thread exit...\n"));
    EXPECT_EQ(p.ev.codes(), (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECTED, PUSH_EVENT_RECORDING,
                                              PUSH_EVENT_FRAME_SENT, PUSH_EVENT_STOPPED}));
}

// Descriptors above what a select() set holds: the wait still works.
TEST(CycleStreaming, SocketAboveFdSetsize) {
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max < FD_SETSIZE + 64) GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = lim;
    raised.rlim_cur = FD_SETSIZE + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> fillers;
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < FD_SETSIZE + 8; fd = open("/dev/null", O_RDONLY))
        fillers.push_back(fd);
    RtspServer server;  // its sockets too lie above FD_SETSIZE
    {
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
        ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
        EXPECT_GE(tv::net::load_slot(&p.s()->sockets.rtspSock), FD_SETSIZE);
        ASSERT_EQ(push_idr(p.h), 0);
        ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 1; }, 3000));
        EXPECT_EQ(p.ev.count(PUSH_EVENT_SELECT_ERROR), 0);
    }
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace
