// The publishing dialogue against a scripted peer on a socket pair: canned answers in,
// the exact requests the client sent out.
#include <cstring>
#include <string>
#include <vector>

#include "rtsp/handshake.h"
#include "scripted_peer.h"
#include "support/log_capture.h"
#include "tovanta/rtsp.h"

namespace {

using namespace rtsptest;

// ANNOUNCE goes out first, the first three answers each trigger the next request, and the answer
// to RECORD sets res instead. SETUP and RECORD are compared as whole texts, so header order and
// line ends matter too.
TEST_F(RtspDialogue, VideoAndAudioOverTcp) {
    with_audio();
    tvtest::LogCapture log;
    int res = 0;
    auto reqs = run({ok(1), ok(2, "Session: 87654321\r\n"), ok(3), ok(4)}, &res);
    ASSERT_EQ(reqs.size(), 4u);
    // Searching from position 0 backwards can match nowhere but at the start, which makes this a
    // prefix test.
    EXPECT_EQ(reqs[0].rfind("ANNOUNCE rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 1\r\n", 0), 0u);
    EXPECT_TRUE(has(reqs[0], "Content-Length: " + std::to_string(ctx.sdpLen) + "\r\n\r\nv=0\r\n"));
    EXPECT_EQ(reqs[0].substr(reqs[0].size() - ctx.sdpLen), std::string(ctx.sdp));
    // There is no Session line here: the identifier arrives with the answer to this request, and
    // the audio SETUP is the first to carry it.
    EXPECT_EQ(reqs[1], std::string("SETUP rtsp://127.0.0.1:8554/live/streamid=0 RTSP/1.0\r\n"
                                   "Transport: RTP/AVP/TCP;unicast;mode=record;interleaved=0-1\r\n"
                                   "CSeq: 2\r\n") +
                           kUA + "\r\n");
    EXPECT_EQ(reqs[2], std::string("SETUP rtsp://127.0.0.1:8554/live/streamid=1 RTSP/1.0\r\n"
                                   "Transport: RTP/AVP/TCP;unicast;mode=record;interleaved=2-3\r\n"
                                   "CSeq: 3\r\n") +
                           kUA + "Session: 87654321\r\n\r\n");
    EXPECT_EQ(reqs[3], std::string("RECORD rtsp://127.0.0.1:8554/live RTSP/1.0\r\n"
                                   "Range: npt=0.000-\r\n"
                                   "CSeq: 4\r\n") +
                           kUA + "Session: 87654321\r\n\r\n");
    EXPECT_FALSE(has(reqs[0], "Session:"));
    EXPECT_EQ(res, TOVANTA_RECORD_ANSWERED);
    // CSeq 1 to 4 were used; the field holds the number the next request would take.
    EXPECT_EQ(ctx.cseq, 5);
    EXPECT_EQ(ctx.lastCommand, static_cast<uint32_t>(RTSP_CMD_RECORD));
    EXPECT_TRUE(nothing_sent());  // the RECORD answer is not answered

    for (const std::string &r : reqs) {
        EXPECT_TRUE(log.contains("SEND[" + std::to_string(r.size()) + "]\n" + r + "\n"));
    }
    EXPECT_TRUE(log.contains("RECV[" + std::to_string(ok(4).size()) + "]\n" + ok(4) + "\n"));
    EXPECT_EQ(log.count("RTSP_SEND_COMMAND fail.\n"), 0);
}

// Without audio there is no second SETUP, so RECORD follows directly on the video answer and takes
// CSeq 3 instead of 4.
TEST_F(RtspDialogue, VideoOnlyNumbersOneTwoThree) {
    int res = 0;
    auto reqs = run({ok(1), ok(2, "Session: 42\r\n"), ok(3)}, &res);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_TRUE(has(reqs[0], "\r\nCSeq: 1\r\n"));
    EXPECT_TRUE(has(reqs[1], "SETUP rtsp://127.0.0.1:8554/live/streamid=0 RTSP/1.0\r\n"));
    EXPECT_TRUE(has(reqs[1], "\r\nCSeq: 2\r\n"));
    EXPECT_FALSE(has(reqs[1], "Session:"));
    EXPECT_EQ(reqs[2], std::string("RECORD rtsp://127.0.0.1:8554/live RTSP/1.0\r\n"
                                   "Range: npt=0.000-\r\n"
                                   "CSeq: 3\r\n") +
                           kUA + "Session: 42\r\n\r\n");
    EXPECT_EQ(res, TOVANTA_RECORD_ANSWERED);
}

TEST_F(RtspDialogue, UdpServerPortsLandInTheirPairs) {
    // The answers repeat the client's ports in front of the server's. Taking the first port pair
    // of the line would store 40000 rather than 6000.
    const std::string t0 = "Transport: RTP/AVP/UDP;unicast;mode=receive;source=127.0.0.1;client_port=";
    for (bool audio : {true, false}) {
        SCOPED_TRACE(audio ? "video and audio" : "video only");
        // The fixture is rebuilt by hand so that the second pass does not start with the ports,
        // session and CSeq the first one left.
        TearDown();
        SetUp();
        if (audio) with_audio();
        ctx.transport = TRANSPORT_UDP;
        sockets.videoClientPort[0] = 40000;
        sockets.videoClientPort[1] = 40001;
        sockets.audioClientPort[0] = 40002;
        sockets.audioClientPort[1] = 40003;
        // Marker values that no answer contains: with audio they are replaced by 6002 and 6003, in
        // the video-only pass they must survive.
        sockets.audioServerPort[0] = -7;
        sockets.audioServerPort[1] = -8;
        std::vector<std::string> answers = {ok(1), ok(2, t0 + "40000-40001;server_port=6000-6001\r\nSession: 9\r\n")};
        if (audio) answers.push_back(ok(3, t0 + "40002-40003;server_port=6002-6003\r\n"));
        // The RECORD answer has to carry the CSeq that is awaited: 4 after two SETUPs, 3 after
        // one. An answer with another number would be dropped and res would stay 0.
        answers.push_back(ok(audio ? 4 : 3));
        int res = 0;
        auto reqs = run(answers, &res);
        EXPECT_TRUE(has(reqs[1], "Transport: RTP/AVP/UDP;unicast;client_port=40000-40001;mode=record\r\n"));
        EXPECT_EQ(sockets.videoServerPort[0], 6000);
        EXPECT_EQ(sockets.videoServerPort[1], 6001);
        if (audio) {
            EXPECT_TRUE(
                has(reqs[2], "Transport: RTP/AVP/UDP;unicast;client_port=40002-40003;mode=record\r\n"));
            EXPECT_EQ(sockets.audioServerPort[0], 6002);
            EXPECT_EQ(sockets.audioServerPort[1], 6003);
        } else {
            EXPECT_EQ(sockets.audioServerPort[0], -7);
            EXPECT_EQ(sockets.audioServerPort[1], -8);
        }
        EXPECT_EQ(res, TOVANTA_RECORD_ANSWERED);
    }
}

// Over UDP the first SETUP answer must name the session and give a usable server port.
TEST_F(RtspDialogue, SetupAnswersThatCannotBeUsed) {
    // Each row gives the headers of the video SETUP answer and what it must leave behind. With
    // server_port=6000 alone, the RTP entry becomes 6000 and the RTCP entry keeps 2222. 70000 is
    // above the largest UDP port, 65535, so neither entry changes. A missing Session leaves even
    // usable ports unstored, and an empty Session value counts as missing.
    struct Case {
        const char *what;
        uint32_t transport;
        std::string extra;  // header lines of the video SETUP answer
        int rc;
        int32_t rtp, rtcp;  // videoServerPort afterwards
        const char *log;
    } cases[] = {
        {"udp, both ports", TRANSPORT_UDP, "Session: 1\r\nTransport: RTP/AVP/UDP;server_port=6000-6001\r\n", 0, 6000,
         6001, nullptr},
        {"udp, one port", TRANSPORT_UDP, "Session: 1\r\nTransport: RTP/AVP/UDP;server_port=6000\r\n", 0, 6000, 2222,
         nullptr},
        {"udp, port out of range", TRANSPORT_UDP, "Session: 1\r\nTransport: RTP/AVP/UDP;server_port=70000-70001\r\n",
         -1, 1111, 2222, "RTSP: SETUP answer without a usable server_port\n"},
        {"udp, no server_port", TRANSPORT_UDP, "Session: 1\r\nTransport: RTP/AVP/UDP;client_port=4000-4001\r\n", -1,
         1111, 2222, "RTSP: SETUP answer without a usable server_port\n"},
        {"udp, no Session", TRANSPORT_UDP, "Transport: RTP/AVP/UDP;server_port=6000-6001\r\n", -1, 1111, 2222,
         "RTSP: SETUP answer without a Session header\n"},
        {"tcp, no Session", TRANSPORT_TCP, "Transport: RTP/AVP/TCP;interleaved=0-1\r\n", -1, 1111, 2222,
         "RTSP: SETUP answer without a Session header\n"},
        {"tcp, empty Session", TRANSPORT_TCP, "Session: \r\n", -1, 1111, 2222,
         "RTSP: SETUP answer without a Session header\n"},
        {"tcp, lower-case names", TRANSPORT_TCP, "session: 5\r\ntransport: RTP/AVP/TCP;interleaved=0-1\r\n", 0, 1111,
         2222, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        SetUp();
        tvtest::LogCapture log;
        ctx.transport = k.transport;
        sockets.videoServerPort[0] = 1111;
        sockets.videoServerPort[1] = 2222;
        ASSERT_EQ(announce(), 0);
        sent();
        ASSERT_EQ(answer(ok(1), nullptr), 0);
        sent();
        EXPECT_EQ(answer(ok(2, k.extra), nullptr), k.rc);
        EXPECT_EQ(sockets.videoServerPort[0], k.rtp);
        EXPECT_EQ(sockets.videoServerPort[1], k.rtcp);
        if (k.rc == 0) {
            // No audio is set up in this test, so an accepted video answer leads straight to
            // RECORD.
            EXPECT_EQ(sent().rfind("RECORD ", 0), 0u);
        } else {
            EXPECT_TRUE(nothing_sent());
            EXPECT_TRUE(log.contains(k.log));
        }
    }
}

// Over TCP the channels of the SETUP answers are the stream's; the audio SETUP asks for a
// pair the video was not given, and an audio answer on the video's channels is refused.
TEST_F(RtspDialogue, InterleavedChannelsOfTheAnswers) {
    // In the first row the server moves video to 4-5; audio still asks for 2-3 and then accepts
    // 6-7. In the second, video receives 2-3, so audio asks for the free pair 0-1. In the third,
    // 1-2 shares channel 1 with the video's 0-1 and is refused; audio keeps the 2-3 it asked for.
    // In the last, both channels of the video pair are 10, so the pair collides with itself.
    struct Case {
        const char *video, *audio;  // interleaved= of the answers
        const char *audioAsked;     // in the audio SETUP
        int audioRc;
        int32_t channels[4];  // video RTP/RTCP, audio RTP/RTCP afterwards
    } cases[] = {
        {"4-5", "6-7", "2-3", 0, {4, 5, 6, 7}},
        {"2-3", "0-1", "0-1", 0, {2, 3, 0, 1}},
        {"0-1", "1-2", "2-3", -1, {0, 1, 2, 3}},
        {"10-10", nullptr, nullptr, -1, {0, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.video);
        TearDown();
        SetUp();
        with_audio();
        tvtest::LogCapture log;
        ASSERT_EQ(announce(), 0);
        sent();
        ASSERT_EQ(answer(ok(1), nullptr), 0);
        sent();
        const int videoRc = answer(ok(2, std::string("Session: 1\r\nTransport: RTP/AVP/TCP;interleaved=") + c.video +
                                             "\r\n"),
                                   nullptr);
        // A null audio entry marks the row that ends at the video answer; no audio SETUP follows
        // to be examined.
        if (c.audio == nullptr) {
            EXPECT_EQ(videoRc, -1);
            EXPECT_TRUE(log.contains("RTSP: SETUP answer with interleaved channels 10-10 already in use\n"));
        } else {
            ASSERT_EQ(videoRc, 0);
            EXPECT_TRUE(has(sent(), std::string(";interleaved=") + c.audioAsked + "\r\n"));
            EXPECT_EQ(answer(ok(3, std::string("Transport: RTP/AVP/TCP;interleaved=") + c.audio + "\r\n"), nullptr),
                      c.audioRc);
        }
        const int32_t got[4] = {ctx.videoInterleaved[0], ctx.videoInterleaved[1], ctx.audioInterleaved[0],
                                ctx.audioInterleaved[1]};
        EXPECT_EQ(std::vector<int32_t>(got, got + 4), std::vector<int32_t>(c.channels, c.channels + 4));
    }
}

// A server that names the session in its ANNOUNCE answer finds it on every later request,
// and need not repeat it in the SETUP answers; a SETUP answer naming another one moves it.
// A new connection starts without one.
TEST_F(RtspDialogue, SessionFromTheAnnounceAnswer) {
    // The identifier in force is the one from the latest answer that named any. An empty
    // setupVideo leaves 77 in place; Session: 88 replaces it from the audio SETUP on.
    struct Case {
        const char *what;
        std::string setupVideo;  // header lines of the video SETUP answer
        const char *later;       // the session of the audio SETUP and RECORD
    } cases[] = {
        {"not repeated", "", "77"},
        {"repeated", "Session: 77\r\n", "77"},
        {"moved", "Session: 88;timeout=40\r\n", "88"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        with_audio();
        int res = 0;
        auto reqs = run({ok(1, "Session: 77;timeout=20\r\n"), ok(2, c.setupVideo), ok(3), ok(4)}, &res);
        ASSERT_EQ(reqs.size(), 4u);
        EXPECT_FALSE(has(reqs[0], "Session:"));
        EXPECT_TRUE(has(reqs[1], "SETUP rtsp://127.0.0.1:8554/live/streamid=0 RTSP/1.0\r\n"));
        // The video SETUP already carries 77, and the timeout parameter is cut off rather than
        // sent back.
        EXPECT_TRUE(has(reqs[1], "\r\nSession: 77\r\n\r\n"));
        EXPECT_TRUE(has(reqs[2], std::string("\r\nSession: ") + c.later + "\r\n\r\n"));
        EXPECT_TRUE(has(reqs[3], std::string("\r\nSession: ") + c.later + "\r\n\r\n"));
        EXPECT_EQ(res, TOVANTA_RECORD_ANSWERED);

        // The next connection: its ANNOUNCE answer names none, so the SETUP answer must.
        tvtest::LogCapture log;
        // The same record is used again without a fixture reset. Announcing must clear the session
        // and its timeout, and the numbering starts at 1 again, which the answers below rely on.
        ASSERT_EQ(announce(), 0);
        sent();
        EXPECT_STREQ(ctx.sessionId, "");
        EXPECT_EQ(x.sessionTimeout, 0);
        ASSERT_EQ(answer(ok(1), nullptr), 0);
        EXPECT_FALSE(has(sent(), "Session:"));
        EXPECT_EQ(answer(ok(2), nullptr), -1);
        EXPECT_TRUE(log.contains("RTSP: SETUP answer without a Session header\n"));
    }
}

TEST_F(RtspDialogue, SessionIdentifierIsSentBare) {
    // The header with a parameter and the one without must give the same stored and sent text: the
    // identifier ends at the semicolon.
    for (const char *header : {"Session: 12345678;timeout=60", "Session: 12345678"}) {
        SCOPED_TRACE(header);
        TearDown();
        SetUp();
        with_audio();
        int res = 0;
        std::string h = std::string(header) + "\r\n";
        auto reqs = run({ok(1), ok(2, h), ok(3, h), ok(4)}, &res);
        ASSERT_EQ(reqs.size(), 4u);
        EXPECT_STREQ(ctx.sessionId, "12345678");
        EXPECT_TRUE(has(reqs[2], "\r\nSession: 12345678\r\n\r\n"));
        EXPECT_TRUE(has(reqs[3], "\r\nSession: 12345678\r\n\r\n"));
    }
}

// Identifiers up to 256 characters go out whole in every later request; the record's
// field keeps the first 63. A longer one is refused.
TEST_F(RtspDialogue, LongSessionIdentifiersGoOutWhole) {
    // 63 and 64 lie on either side of the record field's limit, and 256 is the longest length
    // accepted. From 64 on, sessionId holds a shortened copy, so a request built from that field
    // would name a session the server did not give.
    for (size_t n : {63u, 64u, 100u, 256u}) {
        SCOPED_TRACE(n);
        TearDown();
        SetUp();
        with_audio();
        int res = 0;
        const std::string id(n, 'k');
        auto reqs = run({ok(1), ok(2, "Session: " + id + ";timeout=60\r\n"), ok(3), ok(4)}, &res);
        ASSERT_EQ(reqs.size(), 4u);
        EXPECT_EQ(std::string(ctx.sessionId), id.substr(0, 63));
        EXPECT_TRUE(has(reqs[2], "\r\nSession: " + id + "\r\n\r\n"));
        EXPECT_TRUE(has(reqs[3], "\r\nSession: " + id + "\r\n\r\n"));
        EXPECT_EQ(x.sessionTimeout, 60);
        EXPECT_EQ(res, TOVANTA_RECORD_ANSWERED);
    }
    TearDown();
    SetUp();
    tvtest::LogCapture log;
    ASSERT_EQ(announce(), 0);
    sent();
    ASSERT_EQ(answer(ok(1), nullptr), 0);
    sent();
    // One character over the limit ends the dialogue with -1. A shortened identifier sent instead
    // would not name the server's session.
    EXPECT_EQ(answer(ok(2, "Session: " + std::string(257, 'k') + "\r\n"), nullptr), -1);
    EXPECT_TRUE(log.contains("RTSP: session identifier longer than 256 characters\n"));
    EXPECT_TRUE(nothing_sent());
}

// An answer is taken only when it carries the CSeq of the request awaiting it; others (a
// late duplicate, an answer to another request) are logged and dropped.
TEST_F(RtspDialogue, AnswersAreMatchedByCSeq) {
    tvtest::LogCapture log;
    with_audio();
    ASSERT_EQ(announce(), 0);
    sent();
    int res = 0;
    // An answer with a foreign number is no error: the call returns 0, and step and session stay
    // as they were. CSeq 0, which no request of this dialogue carries, is treated alike.
    EXPECT_EQ(answer(ok(99, "Session: 99\r\n"), &res), 0);
    EXPECT_EQ(answer(ok(0, "Session: 98\r\n"), &res), 0);
    EXPECT_TRUE(nothing_sent());
    EXPECT_TRUE(log.contains("RTSP: answer with CSeq 99 dropped, awaiting CSeq 1\n"));
    EXPECT_STREQ(ctx.sessionId, "");
    ASSERT_EQ(answer(ok(1), &res), 0);
    EXPECT_TRUE(has(sent(), "\r\nCSeq: 2\r\n"));
    // The answer to ANNOUNCE again, now that SETUP waits: dropped, its session not taken.
    EXPECT_EQ(answer(ok(1, "Session: 97\r\n"), &res), 0);
    EXPECT_TRUE(nothing_sent());
    ASSERT_EQ(answer(ok(2, "Session: 42\r\n"), &res), 0);
    const std::string audioSetup = sent();
    // 42 came with the matching answer; 99, 98 and 97 came with dropped ones and must not have
    // been stored.
    EXPECT_TRUE(has(audioSetup, "\r\nSession: 42\r\n"));
    // An error answer with another CSeq does not end the dialogue either.
    EXPECT_EQ(answer("RTSP/1.0 454 Session Not Found\r\nCSeq: 2\r\n\r\n", &res), 0);
    // CSeq 3 is still awaited after the 454 with CSeq 2, so a foreign number outweighs an error
    // status.
    ASSERT_EQ(answer(ok(3), &res), 0);
    EXPECT_TRUE(has(sent(), "RECORD "));
    ASSERT_EQ(answer(ok(4), &res), 0);
    EXPECT_EQ(res, TOVANTA_RECORD_ANSWERED);
}

// Requests of the server's get an answer with their CSeq (200 for OPTIONS, 501 otherwise)
// and leave the dialogue where it was, during the handshake and while recording.
TEST_F(RtspDialogue, RequestsOfTheServerAreAnswered) {
    // The CSeq of the request is copied into the answer, also from a lower-case name on bare LF
    // lines; the answer itself uses CRLF and the spelling CSeq. The last row has no CSeq, and its
    // answer has none either.
    struct Case {
        std::string request;
        std::string answer;
    } cases[] = {
        {"OPTIONS rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 5\r\n\r\n", "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n"},
        {"GET_PARAMETER rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 6\r\nSession: 1\r\n\r\n",
         "RTSP/1.0 501 Not Implemented\r\nCSeq: 6\r\n\r\n"},
        {"ANNOUNCE rtsp://127.0.0.1:8554/live RTSP/1.0\ncseq: 7\nContent-Length: 3\n\nv=0",
         "RTSP/1.0 501 Not Implemented\r\nCSeq: 7\r\n\r\n"},
        {"SET_PARAMETER * RTSP/1.0\r\n\r\n", "RTSP/1.0 501 Not Implemented\r\n\r\n"},
    };
    ASSERT_EQ(announce(), 0);
    sent();
    int res = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(answer(c.request, &res), 0);
        EXPECT_EQ(sent(), c.answer);
        // The server numbers its requests on its own. Answering its CSeq 5 must not touch the
        // client's counter, which stays at 2 after the ANNOUNCE, or the next awaited answer would
        // no longer match.
        EXPECT_EQ(ctx.cseq, 2);
        EXPECT_EQ(x.dialogueStep, static_cast<uint32_t>(tv::kStepAnnounce));
    }
    ASSERT_EQ(answer(ok(1), &res), 0);
    sent();
    ASSERT_EQ(answer(ok(2, "Session: 1\r\n"), &res), 0);
    sent();
    ASSERT_EQ(answer(ok(3), &res), 0);
    ASSERT_EQ(res, TOVANTA_RECORD_ANSWERED);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(answer(c.request, &res), 0);
        EXPECT_EQ(sent(), c.answer);
        EXPECT_EQ(ctx.cseq, 4);
    }
    // While recording, an error answer to the keep-alive ends the connection: the server has
    // lost the session, or refuses it. One saying only that OPTIONS is not taken keeps it.
    const struct {
        const char *status;
        int result;
    } keepalive[] = {
        {"454 Session Not Found", -1}, {"401 Unauthorized", -1}, {"500 Internal Server Error", -1},
        {"503 Service Unavailable", -1}, {"301 Moved Permanently", -1}, {"405 Method Not Allowed", 0},
        {"501 Not Implemented", 0}, {"100 Continue", 0},
    };
    for (const auto &k : keepalive) {
        SCOPED_TRACE(k.status);
        tvtest::LogCapture log;
        EXPECT_EQ(answer(std::string("RTSP/1.0 ") + k.status + "\r\nCSeq: 3\r\n\r\n", &res), k.result);
        // Being logged and ending the connection are separate matters: 405 and 501 are logged as
        // errors and still return 0, while 100 is not logged as an error at all.
        EXPECT_EQ(log.any_contains("ERROR:  Response from Server:"), k.status[0] != '1');
        EXPECT_TRUE(nothing_sent());
        // The step stays at recording even when -1 is returned; ending the connection is left to
        // the caller.
        EXPECT_EQ(x.dialogueStep, static_cast<uint32_t>(tv::kStepRecording));
    }
}

TEST_F(RtspDialogue, ErrorAnswerSendsNothingAndChangesNothing) {
    tvtest::LogCapture log;
    ASSERT_EQ(announce(), 0);
    sent();
    // Copies of both records for a bytewise comparison at the end: after four failed answers no
    // field may differ, counter and session included.
    const RTSP_CTX_T before = ctx;
    const PUSH_SOCKETS_T sbefore = sockets;
    for (const std::string &text :
         {std::string("RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nSession: 99\r\n\r\n"),
          std::string("RTSP/1.0 20"), std::string("RTSP/2.0 200 OK\r\nCSeq: 1\r\n\r\n"), std::string()}) {
        // 7 is a marker: on failure the result must stay as the caller set it. The four texts are
        // an error status with the awaited CSeq, a status code cut to two digits, another protocol
        // version and an empty input.
        int res = 7;
        EXPECT_EQ(answer(text, &res), -1);
        EXPECT_EQ(res, 7);
        EXPECT_TRUE(log.contains("ERROR:  Response from Server:\n" + text + "\n"));
        EXPECT_TRUE(log.contains("RECV[" + std::to_string(text.size()) + "]\n" + text + "\n"));
    }
    EXPECT_TRUE(nothing_sent());
    EXPECT_EQ(memcmp(&before, &ctx, sizeof ctx), 0);
    EXPECT_EQ(memcmp(&sbefore, &sockets, sizeof sockets), 0);
}

TEST_F(RtspDialogue, RecordAnswerAndUnknownState) {
    // Step and counter are set directly, without a handshake. The awaited CSeq is one less than
    // ctx.cseq, so 5 makes ok(4) the answer to RECORD.
    x.dialogueStep = tv::kStepRecord;
    ctx.cseq = 5;
    int res = 0;
    EXPECT_EQ(answer(ok(4, "Session: 1\r\n"), &res), 0);
    EXPECT_EQ(res, TOVANTA_RECORD_ANSWERED);
    EXPECT_EQ(answer(ok(4), nullptr), 0);
    EXPECT_STREQ(ctx.sessionId, "");  // a RECORD answer's Session header is not read
    // With cseq at 2, ok(1) has the awaited number. The -1 in the loop therefore comes from the
    // step, and res shows that no result is reported.
    ctx.cseq = 2;
    for (uint32_t step : {0u, 6u, 0xFFFFFFFFu}) {
        x.dialogueStep = step;
        res = 0;
        EXPECT_EQ(answer(ok(1), &res), -1);
        EXPECT_EQ(res, 0);
    }
    EXPECT_TRUE(nothing_sent());
}

TEST_F(RtspDialogue, ResponseIsNotReadPastItsLength) {
    ASSERT_EQ(announce(), 0);
    sent();
    // No NUL anywhere: the handler may look at exactly these bytes.
    const std::string text = "RTSP/1.0 200 OK\r\nSession: abcdef";
    // The vector holds exactly these bytes, without the terminator that std::string keeps behind
    // its text, so a read beyond the length leaves its elements, where a memory checker can report
    // it.
    std::vector<char> raw(text.begin(), text.end());
    EXPECT_EQ(RTSP_HANDLE_COMMAND(&ctx, &sockets, &sockets.rtspSock, raw.data(), static_cast<int>(raw.size()),
                                  &reqBuf, kAddr, kUrl, nullptr),
              0);
    // The Session line has no line end; its value runs to the last byte given. The text has no
    // CSeq either, and the handler still takes it as the awaited answer.
    EXPECT_STREQ(ctx.sessionId, "abcdef");
    EXPECT_TRUE(has(sent(), "SETUP "));
    // A length that cuts the status code short makes it no answer at all.
    EXPECT_EQ(
        RTSP_HANDLE_COMMAND(&ctx, &sockets, &sockets.rtspSock, raw.data(), 11, &reqBuf, kAddr, kUrl, nullptr),
        -1);
    EXPECT_EQ(
        RTSP_HANDLE_COMMAND(&ctx, &sockets, &sockets.rtspSock, nullptr, 10, &reqBuf, kAddr, kUrl, nullptr),
        -1);
}

// The exported routines see only the caller's record: the step awaiting its answer follows
// from the last command and the CSeq, and the requests carry the library's User-Agent.
TEST_F(RtspDialogue, ExportedRoutinesWalkTheHandshakeFromTheRecordAlone) {
    with_audio();
    memcpy(x.userAgent, "Not/Used", 9);  // the session's setting; the exported path has none
    ASSERT_EQ(
        RTSP_SEND_COMMAND(&ctx, &sockets, &sockets.rtspSock, RTSP_CMD_ANNOUNCE, reqBuf.data, reqBuf.size, kAddr, kUrl),
        0);
    std::vector<std::string> reqs{sent()};
    const std::vector<std::string> answers = {ok(1), ok(2, "Session: 77\r\n"), ok(3), ok(4)};
    int res = 0;
    // Both SETUPs leave the same last command, so it is the CSeq that tells an answer to the video
    // SETUP (2) from one to the audio SETUP (3).
    for (const std::string &a : answers) {
        EXPECT_EQ(RTSP_HANDLE_COMMAND(&ctx, &sockets, &sockets.rtspSock, a.c_str(), static_cast<int>(a.size()), &reqBuf,
                                      kAddr, kUrl, &res),
                  0);
        if (res == 0) reqs.push_back(sent());
    }
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_TRUE(has(reqs[1], "SETUP rtsp://127.0.0.1:8554/live/streamid=0 RTSP/1.0\r\n"));
    EXPECT_TRUE(has(reqs[2], "SETUP rtsp://127.0.0.1:8554/live/streamid=1 RTSP/1.0\r\n"));
    EXPECT_TRUE(has(reqs[2], "Session: 77\r\n"));
    EXPECT_TRUE(has(reqs[3], "RECORD rtsp://127.0.0.1:8554/live RTSP/1.0\r\n"));
    for (const std::string &r : reqs) EXPECT_TRUE(has(r, kUA)) << r;
    EXPECT_EQ(res, TOVANTA_RECORD_ANSWERED);
    EXPECT_EQ(ctx.cseq, 5);
}

TEST_F(RtspDialogue, SendCommandArgumentErrorsChangeNothing) {
    tvtest::LogCapture log;
    // These values must be found unchanged at the end. An invalid argument gives -1 without taking
    // a number from the counter, logging a line or sending anything.
    ctx.cseq = 3;
    ctx.lastCommand = RTSP_CMD_SETUP;
    int32_t closed = -1, zero = 0;
    char *buf = reqBuf.data;
    EXPECT_EQ(RTSP_SEND_COMMAND(&ctx, &sockets, &closed, RTSP_CMD_RECORD, buf, 4096, kAddr, kUrl), -1);
    EXPECT_EQ(RTSP_SEND_COMMAND(&ctx, &sockets, &zero, RTSP_CMD_RECORD, buf, 4096, kAddr, kUrl), -1);
    EXPECT_EQ(RTSP_SEND_COMMAND(&ctx, &sockets, nullptr, RTSP_CMD_RECORD, buf, 4096, kAddr, kUrl), -1);
    EXPECT_EQ(
        RTSP_SEND_COMMAND(&ctx, &sockets, &sockets.rtspSock, RTSP_CMD_RECORD, nullptr, 4096, kAddr, kUrl),
        -1);
    EXPECT_EQ(RTSP_SEND_COMMAND(&ctx, &sockets, &sockets.rtspSock, RTSP_CMD_RECORD, buf, 0, kAddr, kUrl), -1);
    EXPECT_EQ(
        RTSP_SEND_COMMAND(&ctx, &sockets, &sockets.rtspSock, RTSP_CMD_RECORD, buf, 4096, kAddr, nullptr), -1);
    EXPECT_EQ(
        RTSP_SEND_COMMAND(nullptr, &sockets, &sockets.rtspSock, RTSP_CMD_RECORD, buf, 4096, kAddr, kUrl), -1);
    EXPECT_EQ(ctx.cseq, 3);
    EXPECT_EQ(ctx.lastCommand, static_cast<uint32_t>(RTSP_CMD_SETUP));
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(nothing_sent());
}

TEST_F(RtspDialogue, RequestsThatCannotBeBuilt) {
    tvtest::LogCapture log;
    ctx.cseq = 3;
    ctx.lastCommand = RTSP_CMD_SETUP;
    // Commands outside the known ones give -2, not the -1 that stands for an invalid argument.
    for (int cmd : {4, 0, -1}) {
        EXPECT_EQ(
            RTSP_SEND_COMMAND(&ctx, &sockets, &sockets.rtspSock, cmd, reqBuf.data, reqBuf.size, kAddr, kUrl),
            -2);
    }
    // A buffer too small for the request.
    EXPECT_EQ(
        RTSP_SEND_COMMAND(&ctx, &sockets, &sockets.rtspSock, RTSP_CMD_RECORD, reqBuf.data, 40, kAddr, kUrl),
        -2);
    EXPECT_EQ(ctx.cseq, 3);
    // A description that does not fit the SDP field.
    ctx.videoCodec = VIDEO_CODEC_H265;
    // Three parameter sets of 255 bytes. In Base64 each takes 255 / 3 * 4 = 340 characters, 1020
    // together, before the other lines of the description.
    ctx.vpsLen = ctx.spsLen = ctx.ppsLen = 255;
    EXPECT_EQ(announce(), -2);
    // Three unknown commands, the short buffer and the description: five failures with one log
    // line each.
    EXPECT_EQ(log.count("RTSP_SEND_COMMAND fail.\n"), 5);
    EXPECT_EQ(ctx.lastCommand, static_cast<uint32_t>(RTSP_CMD_SETUP));
    EXPECT_TRUE(nothing_sent());
}

TEST_F(RtspDialogue, BrokenConnectionIsPassedUp) {
    tvtest::LogCapture log;
    ASSERT_EQ(announce(), 0);
    sent();
    log.clear();
    close(peer);
    peer = -1;
    EXPECT_EQ(answer(ok(1), nullptr), TOVANTA_ERR_CONNECTION);
    // The failed SETUP used up CSeq 2 but is not recorded as the last command, so the two fields
    // move at different moments.
    EXPECT_EQ(ctx.lastCommand, static_cast<uint32_t>(RTSP_CMD_ANNOUNCE));
    EXPECT_EQ(ctx.cseq, 3);  // the number was used up by the request that failed
    int sends = 0;
    for (const std::string &m : log.messages()) sends += m.rfind("SEND[", 0) == 0;
    EXPECT_EQ(sends, 0);
}

TEST_F(RtspDialogue, OptionsAlwaysCarriesCSeqOne) {
    ctx.cseq = 5;
    char buf[256];
    const std::string expected =
        std::string("OPTIONS rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 1\r\n") + kUA + "\r\n";
    // A size of 0 is accepted and sends the whole request, while the 20 used below is refused as
    // too small. The array has 256 bytes in both passes.
    for (int size : {0, 256}) {
        EXPECT_EQ(RTSP_SEND_HEARTBEAT_PACKET(&ctx, &sockets.rtspSock, buf, size, kUrl), 0);
        EXPECT_EQ(sent(), expected);
    }
    // The keep-alive has its own fixed number and leaves the counter alone, so it cannot shift the
    // numbers of the dialogue.
    EXPECT_EQ(ctx.cseq, 5);
    EXPECT_EQ(RTSP_SEND_HEARTBEAT_PACKET(nullptr, &sockets.rtspSock, buf, 20, kUrl), -1);  // too small
    int32_t closed = -1;
    EXPECT_EQ(RTSP_SEND_HEARTBEAT_PACKET(nullptr, &closed, buf, 256, kUrl), -1);
    EXPECT_TRUE(nothing_sent());
    close(peer);
    peer = -1;
    // The call gets as far as sending even with a null context, and the closed peer comes back as
    // the connection error.
    EXPECT_EQ(RTSP_SEND_HEARTBEAT_PACKET(nullptr, &sockets.rtspSock, buf, 256, kUrl), TOVANTA_ERR_CONNECTION);
}

}  // namespace
