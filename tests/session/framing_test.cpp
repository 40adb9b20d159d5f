// Servers that write their answers one line at a time, or put RTCP between them: the
// dialogue is the one a server writing whole answers gets, and media flows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::Reply;
using tvtest::RtspRequest;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

// Both arrays are 9 bytes long and must stay equal in length, because the size passed below is
// that of the H.264 one for either codec. Each holds one IDR slice behind a 4-byte start code:
// 0x65 & 0x1f gives H.264 type 5, and (0x26 >> 1) & 0x3f gives H.265 type 19.
int push_key(TOVANTA_HANDLE h, bool h265) {
    static uint8_t h264[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x40};
    static uint8_t hevc[] = {0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x06, 0xb8};
    uint8_t *f = h265 ? hevc : h264;
    MEDIA_FRAME_T m{MEDIA_TYPE_VIDEO, sizeof h264, FRAME_TYPE_KEY, 0, f, 1, 0};
    return ZarnStreamPusher_PushFrame(h, &m);
}

// The payload goes in bare: no start code as in push_key, and no ADTS header, whose sync word
// would make the first byte 0xff.
int push_aac(TOVANTA_HANDLE h) {
    static uint8_t aac[] = {0x21, 0x10, 0x05, 0x00, 0xa0, 0x1b};
    MEDIA_FRAME_T m{MEDIA_TYPE_AUDIO, sizeof aac, 0, 0, aac, 1, 20000};
    return ZarnStreamPusher_PushFrame(h, &m);
}

// Looks at the packets of every connection so far. Callers poll it through wait_for, since a frame
// reaches the server some time after its push has returned.
bool rtp_on(const RtspServer &server, int channel) {
    for (const tvtest::RtpPacket &p : server.rtp())
        if (p.channel == channel) return true;
    return false;
}

// Runs 3 modes by 4 streams, 12 sessions, each with its own server and pusher. There is no test
// clock here, so the line gaps and the session's own timing pass in real time.
TEST(CycleFraming, LinePerSendAndRtcpBetweenAnswers) {
    struct Mode {
        const char *what;
        int lineGapMs;
        bool rtcp;
    } modes[] = {{"one line per send", 3, false}, {"RTCP between answers", 0, true}, {"both", 2, true}};
    struct Stream {
        const char *what;
        bool h265;
        uint32_t transport;
    } streams[] = {{"H.264+AAC over TCP", false, TRANSPORT_TCP},
                   {"H.264+AAC over UDP", false, TRANSPORT_UDP},
                   {"H.265 over TCP", true, TRANSPORT_TCP},
                   {"H.265 over UDP", true, TRANSPORT_UDP}};
    for (const Mode &m : modes) {
        for (const Stream &st : streams) {
            SCOPED_TRACE(std::string(m.what) + ", " + st.what);
            RtspServer server;
            server.line_per_send(m.lineGapMs);
            server.rtcp_between_replies(m.rtcp);
            LogCapture logs;
            // Declared last, so destroyed first: the session is gone before the log capture and
            // the server it talks to.
            Pusher p;
            // The dialogue has to finish before the first push below, so the H.265 case takes
            // h265_desc(). With desc(VIDEO_CODEC_H265) the ANNOUNCE would wait for parameter sets
            // from the stream, and kReady would not come.
            const MEDIA_DESC_T d = st.h265 ? h265_desc() : desc(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 44100);
            ASSERT_EQ(start(p.h, server.port(), d, st.transport), 0);
            ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
            EXPECT_FALSE(logs.any_contains("ERROR:  Response from Server:"));
            EXPECT_EQ(server.connections(), 1);

            const std::vector<RtspRequest> reqs = server.requests(0);
            // One SETUP per track: H.264 with AAC has two, while the H.265 description carries
            // video alone.
            const std::vector<std::string> expected =
                st.h265 ? std::vector<std::string>{"ANNOUNCE", "SETUP", "RECORD"}
                        : std::vector<std::string>{"ANNOUNCE", "SETUP", "SETUP", "RECORD"};
            ASSERT_EQ(methods(reqs), expected);
            // CSeq starts at 1 and grows by one per request, so the four requests of the H.264
            // case carry 1 to 4. A request sent again, or a number skipped because of a split
            // answer or RTCP in between, would break the match.
            for (size_t i = 0; i < reqs.size(); ++i) {
                EXPECT_EQ(reqs[i].cseq, static_cast<int>(i) + 1);
                // Every request after the ANNOUNCE answer names the session it gave.
                EXPECT_EQ(reqs[i].header("Session"), i >= 1 ? "12345678" : "") << i;
            }

            ASSERT_EQ(push_key(p.h, st.h265), 0);
            if (!st.h265) {
                ASSERT_EQ(push_aac(p.h), 0);
            }
            // Video is expected on channel 0 and audio on channel 2, over UDP as well as TCP.
            EXPECT_TRUE(wait_for([&] { return rtp_on(server, 0); }, 3000));
            if (!st.h265) {
                EXPECT_TRUE(wait_for([&] { return rtp_on(server, 2); }, 3000));
            }
        }
    }
}

// A first SETUP answer without a session, or over UDP without a server port, fails: the
// cycle ends with its log line, and the next connection follows the pause.
TEST(CycleFraming, UnusableSetupAnswerEndsTheCycleAndPauses) {
    struct Case {
        const char *what;
        uint32_t transport;
        Reply setup;
        const char *log;
        std::vector<std::string> methods;  // a session named is torn down
    } cases[] = {
        {"no Session", TRANSPORT_TCP, Reply::ok(), "RTSP: SETUP answer without a Session header\n",
         {"ANNOUNCE", "SETUP"}},
        {"no server_port", TRANSPORT_UDP, Reply::ok(), "RTSP: SETUP answer without a usable server_port\n",
         {"ANNOUNCE", "SETUP", "TEARDOWN"}},
    };
    // The first SETUP answer loses its session. The second keeps the session and loses only the
    // port, which is why a TEARDOWN is expected there and not in the first case.
    cases[0].setup.session = "";
    cases[1].setup.serverPort = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock clock;
        RtspServer server;
        server.line_per_send(1);
        // Neither answer names the session: nothing to use, nothing to tear down.
        Reply announce = Reply::ok();
        // A session named by the ANNOUNCE answer would already be in use by the time of SETUP, so
        // it is blanked here to leave the SETUP answer as the sole source.
        announce.session = "";
        server.script(announce, c.setup);
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264), c.transport), 0);
        ASSERT_TRUE(wait_for([&] { return logs.contains("close socket..\n"); }, 3000));
        EXPECT_TRUE(logs.contains(c.log));
        EXPECT_EQ(methods(server.requests(0)), c.methods);
        // The pause must have begun before the clock moves, or the seconds added would not count
        // towards it. It lasts 4 s: after 3 there is still one connection, and the fourth brings
        // the second.
        ASSERT_TRUE(settle(p.s(), clock));
        ASSERT_TRUE(advance_settled(p.s(), clock, 3));
        EXPECT_EQ(server.connections(), 1) << "3 s into the pause";
        clock.advance(1);
        ASSERT_TRUE(wait_for([&] { return server.connections() == 2; }, 3000));
    }
}

// Answers dropped for their CSeq are no progress of the handshake: the stall rule still
// counts from the last answer taken.
TEST(CycleFraming, DroppedAnswersDoNotHoldOffTheStall) {
    FakeClock clock;
    RtspServer server;
    server.set_responder([](const RtspRequest &r) { return r.method == "ANNOUNCE" ? Reply::ok() : Reply::silence(); });
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    // Two requests seen means that ANNOUNCE was answered and SETUP, with CSeq 2, is now the one
    // left waiting.
    ASSERT_TRUE(wait_for([&] { return server.requests().size() == 2; }, 3000));
    ASSERT_TRUE(advance_settled(p.s(), clock, 3));  // the ANNOUNCE answer taken before the clock moves
    // CSeq 99 belongs to no request sent, so this answer has to be dropped despite its 200 and its
    // session.
    server.send_to_clients("RTSP/1.0 200 OK\r\nCSeq: 99\r\nSession: 5\r\n\r\n");
    ASSERT_TRUE(wait_for([&] { return logs.any_contains("RTSP: answer with CSeq 99 dropped"); }, 3000));
    EXPECT_FALSE(logs.contains("RTP State error.  0\n"));
    // The stall needs more than 5 s. Counted from the ANNOUNCE answer, 3 + 3 = 6 s is over the
    // limit; had the dropped answer renewed the stamp, only 3 s would have passed and the line
    // would not appear.
    clock.advance(3);
    EXPECT_TRUE(wait_for([&] { return logs.contains("RTP State error.  0\n"); }, 2000));
    // The clock now stands still, so the pause after the stall cannot end and no second connection
    // can come.
    EXPECT_EQ(server.connections(), 1);
}

// Requests of the server's while media flows are answered with their CSeq; the media goes on.
TEST(CycleFraming, ServerRequestsWhileSending) {
    RtspServer server;
    server.rtcp_between_replies(true);
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    ASSERT_EQ(push_key(p.h, false), 0);
    ASSERT_TRUE(wait_for([&] { return server.rtp_count() >= 1; }, 3000));

    // Three messages go out in one send and must be told apart: a request the client does not
    // implement, an OPTIONS with bare LF line ends, and a late answer reusing CSeq 2, which the
    // SETUP had.
    server.send_to_clients("GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 41\r\n\r\n"
                           "OPTIONS * RTSP/1.0\nCSeq: 42\n\n"
                           "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 666\r\n\r\n");
    // The server records what the client sends back among its requests, so the client's answers
    // are found there by their whole text. They end in CRLF even where the request used bare LF.
    auto answered = [&](const std::string &text) {
        for (const RtspRequest &r : server.requests(0))
            if (r.text == text) return true;
        return false;
    };
    EXPECT_TRUE(wait_for([&] { return answered("RTSP/1.0 501 Not Implemented\r\nCSeq: 41\r\n\r\n"); }, 3000));
    EXPECT_TRUE(wait_for([&] { return answered("RTSP/1.0 200 OK\r\nCSeq: 42\r\n\r\n"); }, 3000));
    EXPECT_TRUE(logs.any_contains("RTSP: answer with CSeq 2 dropped"));
    // The dropped answer named session 666; the one from the handshake must still be in place.
    EXPECT_STREQ(p.s()->rtsp.sessionId, "12345678");
    // Counted before the push, so that only a packet sent after the exchange can satisfy the wait.
    const size_t before = server.rtp_count();
    ASSERT_EQ(push_key(p.h, false), 0);
    EXPECT_TRUE(wait_for([&] { return server.rtp_count() > before; }, 3000));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(p.ev.count(PUSH_EVENT_PEER_CLOSED), 0);
}

}  // namespace
