// Exact request texts of the builders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rtsp/rtsp_internal.h"
#include "tovanta/rtsp.h"

namespace {

const char *kUrl = "rtsp://127.0.0.1:554/live";

RTSP_CTX_T ctx_with(uint32_t transport) {
    RTSP_CTX_T c{};
    c.transport = transport;
    c.videoInterleaved[0] = 0;
    c.videoInterleaved[1] = 1;
    c.audioInterleaved[0] = 2;
    c.audioInterleaved[1] = 3;
    strcpy(c.sessionId, "12345678");
    return c;
}

PUSH_SOCKETS_T sockets_with_ports() {
    PUSH_SOCKETS_T s{};
    s.videoClientPort[0] = 30000;
    s.videoClientPort[1] = 30001;
    s.audioClientPort[0] = 30002;
    s.audioClientPort[1] = 30003;
    return s;
}

TEST(RtspRequest, Announce) {
    RTSP_CTX_T c = ctx_with(TRANSPORT_TCP);
    strcpy(c.sdp, "v=0\r\n");
    c.sdpLen = 5;
    c.cseq = 1;
    char buf[512];
    ASSERT_EQ(RTSP_MAKE_ANNOUNCE(&c, buf, sizeof buf, kUrl), 0);
    EXPECT_STREQ(buf,
                 "ANNOUNCE rtsp://127.0.0.1:554/live RTSP/1.0\r\n"
                 "CSeq: 1\r\n"
                 "User-Agent: Tovanta v2.0.19.0415\r\n"
                 "Content-Type: application/sdp\r\n"
                 "Content-Length: 5\r\n"
                 "\r\n"
                 "v=0\r\n");
    EXPECT_EQ(c.cseq, 2);
}

TEST(RtspRequest, SetupByTransportAndStream) {
    struct Case {
        uint32_t transport;
        int cseq;
        int stream;
        const char *text;
    } cases[] = {
        {TRANSPORT_TCP, 2, 1,
         "SETUP rtsp://127.0.0.1:554/live/streamid=0 RTSP/1.0\r\n"
         "Transport: RTP/AVP/TCP;unicast;mode=record;interleaved=0-1\r\n"
         "CSeq: 2\r\n"
         "User-Agent: Tovanta v2.0.19.0415\r\n"
         "\r\n"},
        {TRANSPORT_TCP, 3, 2,
         "SETUP rtsp://127.0.0.1:554/live/streamid=1 RTSP/1.0\r\n"
         "Transport: RTP/AVP/TCP;unicast;mode=record;interleaved=2-3\r\n"
         "CSeq: 3\r\n"
         "User-Agent: Tovanta v2.0.19.0415\r\n"
         "Session: 12345678\r\n"
         "\r\n"},
        {TRANSPORT_UDP, 2, 1,
         "SETUP rtsp://127.0.0.1:554/live/streamid=0 RTSP/1.0\r\n"
         "Transport: RTP/AVP/UDP;unicast;client_port=30000-30001;mode=record\r\n"
         "CSeq: 2\r\n"
         "User-Agent: Tovanta v2.0.19.0415\r\n"
         "\r\n"},
        {TRANSPORT_UDP, 3, 2,
         "SETUP rtsp://127.0.0.1:554/live/streamid=1 RTSP/1.0\r\n"
         "Transport: RTP/AVP/UDP;unicast;client_port=30002-30003;mode=record\r\n"
         "CSeq: 3\r\n"
         "User-Agent: Tovanta v2.0.19.0415\r\n"
         "Session: 12345678\r\n"
         "\r\n"},
        // The Session line follows the stream, whatever the CSeq: the dialogue's one rule.
        {7, 5, 2,
         "SETUP rtsp://127.0.0.1:554/live/streamid=1 RTSP/1.0\r\n"
         "Transport: RTP/AVP/UDP;unicast;client_port=30002-30003;mode=record\r\n"
         "CSeq: 5\r\n"
         "User-Agent: Tovanta v2.0.19.0415\r\n"
         "Session: 12345678\r\n"
         "\r\n"},
        {7, 3, 1,
         "SETUP rtsp://127.0.0.1:554/live/streamid=0 RTSP/1.0\r\n"
         "Transport: RTP/AVP/UDP;unicast;client_port=30000-30001;mode=record\r\n"
         "CSeq: 3\r\n"
         "User-Agent: Tovanta v2.0.19.0415\r\n"
         "\r\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        RTSP_CTX_T c = ctx_with(k.transport);
        c.cseq = k.cseq;
        PUSH_SOCKETS_T s = sockets_with_ports();
        char buf[512];
        ASSERT_EQ(RTSP_MAKE_SETUP(&c, &s, buf, sizeof buf, kUrl, k.stream), 0);
        EXPECT_STREQ(buf, k.text);
        EXPECT_EQ(c.cseq, k.cseq + 1);
    }
}

TEST(RtspRequest, RecordCarriesTheSessionAlways) {
    for (const char *id : {"12345678", ""}) {
        RTSP_CTX_T c = ctx_with(TRANSPORT_TCP);
        strcpy(c.sessionId, id);
        c.cseq = 3;
        char buf[512];
        ASSERT_EQ(RTSP_MAKE_PLAY(&c, buf, sizeof buf, kUrl), 0);
        EXPECT_EQ(std::string(buf), std::string("RECORD rtsp://127.0.0.1:554/live RTSP/1.0\r\n"
                                                "Range: npt=0.000-\r\n"
                                                "CSeq: 3\r\n"
                                                "User-Agent: Tovanta v2.0.19.0415\r\n"
                                                "Session: ") +
                                        id + "\r\n\r\n");
        EXPECT_EQ(c.cseq, 4);
    }
}

// The context's User-Agent replaces the library's in every request of the session; a context
// without one (or with one that is not terminated) keeps the library's.
TEST(RtspRequest, UserAgentOfTheContextInEveryRequest) {
    const std::string mine = "Cam/1.2 (build 7)";
    for (bool set : {true, false}) {
        SCOPED_TRACE(set ? "set" : "unset");
        RTSP_CTX_T c = ctx_with(TRANSPORT_UDP);
        tv::RtspExtra x{};
        if (set) memcpy(x.userAgent, mine.c_str(), mine.size() + 1);
        const std::string line = "\r\nUser-Agent: " + (set ? mine : std::string(TOVANTA_USER_AGENT)) + "\r\n";
        char buf[2048];
        ASSERT_GT(tv::build_announce(c, x, buf, sizeof buf, kUrl), 0);
        EXPECT_NE(std::string(buf).find(line), std::string::npos) << buf;
        ASSERT_GT(tv::build_setup(c, x, sockets_with_ports(), buf, sizeof buf, kUrl, 1, true), 0);
        EXPECT_NE(std::string(buf).find(line), std::string::npos) << buf;
        ASSERT_GT(tv::build_record(c, x, buf, sizeof buf, kUrl), 0);
        EXPECT_NE(std::string(buf).find(line), std::string::npos) << buf;
        ASSERT_GT(tv::build_keepalive(c, x, buf, sizeof buf, kUrl), 0);
        EXPECT_NE(std::string(buf).find(line), std::string::npos) << buf;
        ASSERT_GT(tv::build_teardown(c, x, buf, sizeof buf, kUrl), 0);
        EXPECT_NE(std::string(buf).find(line), std::string::npos) << buf;
    }
    RTSP_CTX_T c = ctx_with(TRANSPORT_TCP);
    tv::RtspExtra x{};
    memset(x.userAgent, 'u', sizeof x.userAgent);  // no terminator
    char buf[2048];
    ASSERT_GT(tv::build_record(c, x, buf, sizeof buf, kUrl), 0);
    EXPECT_NE(std::string(buf).find("\r\nUser-Agent: " TOVANTA_USER_AGENT "\r\n"), std::string::npos) << buf;
}

TEST(RtspRequest, Options) {
    char buf[256];
    ASSERT_GT(tv::build_options(buf, sizeof buf, kUrl), 0);
    EXPECT_STREQ(buf,
                 "OPTIONS rtsp://127.0.0.1:554/live RTSP/1.0\r\n"
                 "CSeq: 1\r\n"
                 "User-Agent: Tovanta v2.0.19.0415\r\n"
                 "\r\n");
}

TEST(RtspRequest, AuthorizationValueIsHiddenForTheLog) {
    struct Case {
        const char *request;
        const char *shown;
    } cases[] = {
        {"RECORD u RTSP/1.0\r\nCSeq: 3\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nSession: 1\r\n\r\n",
         "RECORD u RTSP/1.0\r\nCSeq: 3\r\nAuthorization: <hidden>\r\nSession: 1\r\n\r\n"},
        {"SETUP u RTSP/1.0\r\nAuthorization: Digest username=\"a\", response=\"00\"\r\n\r\n",
         "SETUP u RTSP/1.0\r\nAuthorization: <hidden>\r\n\r\n"},
        {"X u RTSP/1.0\r\nAuthorization: cut", "X u RTSP/1.0\r\nAuthorization: <hidden>"},
        {"OPTIONS u RTSP/1.0\r\nCSeq: 1\r\n\r\n", "OPTIONS u RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
    };
    for (const Case &k : cases) EXPECT_EQ(tv::hide_authorization(k.request), k.shown) << k.request;
}

TEST(RtspRequest, SmallBufferIsRefusedWithinItsSize) {
    RTSP_CTX_T c = ctx_with(TRANSPORT_TCP);
    c.cseq = 4;
    char full[512];
    ASSERT_EQ(RTSP_MAKE_PLAY(&c, full, sizeof full, kUrl), 0);
    const int need = static_cast<int>(strlen(full)) + 1;
    c.cseq = 4;
    char buf[512];
    for (int size : {1, 10, need - 1}) {
        memset(buf, 'x', sizeof buf);
        EXPECT_LT(RTSP_MAKE_PLAY(&c, buf, size, kUrl), 0) << size;
        EXPECT_EQ(c.cseq, 4);  // a request not built uses no number
        EXPECT_EQ(buf[size], 'x') << size;
    }
    EXPECT_EQ(RTSP_MAKE_PLAY(&c, buf, need, kUrl), 0);
    EXPECT_STREQ(buf, full);
    PUSH_SOCKETS_T s{};
    EXPECT_LT(RTSP_MAKE_SETUP(&c, &s, buf, 0, kUrl, 1), 0);
    EXPECT_LT(RTSP_MAKE_ANNOUNCE(&c, buf, 100, nullptr), 0);
    EXPECT_LT(RTSP_MAKE_ANNOUNCE(nullptr, buf, 100, kUrl), 0);
}

TEST(RtspRequest, MakeHeaderClearsOnlyTheGivenLength) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(RTSP_Make_Header(buf, 5), 0);
    EXPECT_EQ(std::string(buf, 8), std::string("\0\0\0\0\0xxx", 8));
    EXPECT_EQ(RTSP_Make_Header(buf + 5, 0), 0);
    EXPECT_EQ(RTSP_Make_Header(buf + 5, -3), 0);
    EXPECT_EQ(buf[5], 'x');
    EXPECT_EQ(RTSP_Make_Header(nullptr, 5), 0);
}

}  // namespace
