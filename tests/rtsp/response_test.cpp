// Parsing of response texts: the status test, the session identifier, the server ports.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "rtsp/rtsp_internal.h"

namespace {

TEST(RtspResponse, TextStopsAtLengthOrNul) {
    const char raw[] = {'R', 'T', 'S', 'P', '\0', 'x'};
    EXPECT_EQ(tv::response_text(raw, 6), "RTSP");
    EXPECT_EQ(tv::response_text(raw, 3), "RTS");
    EXPECT_EQ(tv::response_text(raw, 0), "");
    EXPECT_EQ(tv::response_text(raw, -5), "");
    EXPECT_EQ(tv::response_text(nullptr, 6), "");
}

// The status is the code of the status line; nothing else in the text counts.
TEST(RtspResponse, StatusLine) {
    struct Case {
        const char *text;
        bool ok;
        bool unauthorized;
    } cases[] = {
        {"RTSP/1.0 200 OK\r\n", true, false},
        {"RTSP/1.0 200 Success\r\nCSeq: 1\r\n\r\n", true, false},
        {"RTSP/1.0 200 ok\r\n", true, false},
        {"RTSP/1.0 200\r\n", true, false},
        {"RTSP/1.0 204 No Content\n\n", true, false},
        {"RTSP/1.1 200 OK\r\n", true, false},
        {"RTSP/1.0 404 Not Found\r\nX-Note: 200 OK\r\n\r\n", false, false},
        {"RTSP/1.0 302 Moved\r\n", false, false},
        {"RTSP/1.0 401 Unauthorized\r\n", false, true},
        {"RTSP/2.0 200 OK\r\n", false, false},
        {"HTTP/1.1 200 OK\r\n", false, false},
        {"garbage 200 OK garbage", false, false},
        {"RTSP/1.0 2000 OK\r\n", false, false},
        {"RTSP/1.0 20 OK\r\n", false, false},
        {"RTSP/1.0  200 OK\r\n", false, false},
        {"CSeq: 1\r\nRTSP/1.0 200 OK\r\n", false, false},
        {"", false, false},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(tv::response_ok(k.text), k.ok) << k.text;
        EXPECT_EQ(tv::response_unauthorized(k.text), k.unauthorized) << k.text;
    }
}

TEST(RtspResponse, SessionIdentifier) {
    struct Case {
        const char *text;
        bool found;
        const char *id;
    } cases[] = {
        {"RTSP/1.0 200 OK\r\nSession: 12345678\r\n\r\n", true, "12345678"},
        {"RTSP/1.0 200 OK\r\nSession: 12345678;timeout=60\r\n\r\n", true, "12345678"},
        {"RTSP/1.0 200 OK\r\nSession:abc\r\n", true, "abc"},
        {"RTSP/1.0 200 OK\r\nSession: \t abc def\r\n", true, "abc"},
        {"RTSP/1.0 200 OK\r\nSession:", true, ""},
        {"RTSP/1.0 200 OK\r\nSession: ;timeout=60\r\n", true, ""},
        {"RTSP/1.0 200 OK\r\nSession: \r\nCSeq: 2\r\n", true, ""},  // the value never runs into the next line
        {"RTSP/1.0 200 OK\r\nSession: 42\rCSeq: 2\r\n", true, "42"},
        {"RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n", false, "old"},
        {"RTSP/1.0 200 OK\r\nsession: 99\r\n", true, "99"},  // header names in any case
        {"RTSP/1.0 200 OK\nSESSION:77\n\n", true, "77"},
        {"RTSP/1.0 200 OK\r\nX-Session: 5\r\n\r\n", false, "old"},
        {"RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\nSession: 5\r\n", false, "old"},  // the body is no header
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        char id[64];
        memset(id, 'z', sizeof id);
        strcpy(id, "old");
        EXPECT_EQ(tv::parse_session_id(k.text, id, sizeof id), k.found);
        EXPECT_STREQ(id, k.id);
        if (k.found) {
            for (size_t i = strlen(id); i < sizeof id; ++i) ASSERT_EQ(id[i], 0);
        }
    }
}

TEST(RtspResponse, SessionTimeout) {
    struct Case {
        const char *text;
        int32_t timeout;
    } cases[] = {
        {"RTSP/1.0 200 OK\r\nSession: 12345678;timeout=60\r\n\r\n", 60},
        {"RTSP/1.0 200 OK\r\nSession: 12345678\r\n\r\n", 0},
        {"RTSP/1.0 200 OK\r\nSession: 1;x=y; Timeout = 10\r\n", 10},
        {"RTSP/1.0 200 OK\r\nSession: 1;timeouts=10\r\n", 0},
        {"RTSP/1.0 200 OK\r\nSession: 1;timeout=-5\r\n", 0},
        {"RTSP/1.0 200 OK\r\nSession: 1;timeout=99999999999\r\n", INT32_MAX},
        {"RTSP/1.0 200 OK\r\nSession: 1;timeout=", 0},
        {"RTSP/1.0 200 OK\r\nSession: 1\r\nX: a;timeout=60\r\n", 0},  // another header's parameter
        {"RTSP/1.0 200 OK\r\nCSeq: 2;timeout=60\r\n", 0},
    };
    for (const Case &k : cases) EXPECT_EQ(tv::parse_session_timeout(k.text), k.timeout) << k.text;
}

TEST(RtspResponse, UnauthorizedStatus) {
    struct Case {
        const char *text;
        bool unauthorized;
    } cases[] = {
        {"RTSP/1.0 401 Unauthorized\r\n", true},
        {"RTSP/1.0 401\r\n", true},
        {"RTSP/1.0 401", true},
        {"RTSP/1.0 4010 x\r\n", false},
        {"RTSP/1.0 400 Bad Request\r\nX: 401 \r\n", false},
        {"HTTP/1.1 401 Unauthorized\r\n", false},
        {"RTSP/1.0\r\n401 x", false},
        {"", false},
    };
    for (const Case &k : cases) EXPECT_EQ(tv::response_unauthorized(k.text), k.unauthorized) << k.text;
}

TEST(RtspResponse, LongSessionIdentifierIsCut) {
    std::string longId(200, 'A');
    std::string text = "RTSP/1.0 200 OK\r\nSession: " + longId + "\r\n";
    char buf[64 + 8];
    memset(buf, 'x', sizeof buf);
    ASSERT_TRUE(tv::parse_session_id(text, buf, 64));
    EXPECT_EQ(std::string(buf), std::string(63, 'A'));
    EXPECT_EQ(buf[64], 'x');
}

TEST(RtspResponse, ServerPorts) {
    struct Case {
        const char *text;
        int count;
        int32_t first, second;
    } cases[] = {
        {"Transport: RTP/AVP/UDP;unicast;client_port=4000-4001;server_port=5000-5001\r\n", 2, 5000, 5001},
        {";server_port=5000-5001", 2, 5000, 5001},  // no CR LF: the numbers still read
        {";server_port=5000\r\n", 1, 5000, 0},
        {";server_port=5000;ssrc=1\r\n", 1, 5000, 0},
        {";server_port= 5000- 5001\r\n", 2, 5000, 5001},  // white space before a number is skipped
        {";server_port=5000 -5001\r\n", 1, 5000, 0},
        {";server_port=+5000-5001", 2, 5000, 5001},
        {";server_port=1-65535", 2, 1, 65535},
        {";server_port=0-5001", 0, 0, 0},  // outside 1..65535: the pair stays as it was
        {";server_port=65536-5001", 0, 0, 0},
        {";server_port=-5000-5001", 0, 0, 0},
        {";server_port=99999999999999999999-1", 0, 0, 0},
        {";server_port=5000-99999999999999999999", 1, 5000, 0},
        {";server_port=5000-0", 1, 5000, 0},
        {";server_port=x", 0, 0, 0},
        {";server_port=", 0, 0, 0},
        {"server_port=5000-5001", 0, 0, 0},  // the semicolon is part of the key
        {";server_port=5000-5001;server_port=6000-6001", 2, 5000, 5001},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        tv::PortPair p = tv::parse_server_port(k.text);
        EXPECT_EQ(p.count, k.count);
        if (k.count >= 1) {
            EXPECT_EQ(p.port[0], k.first);
        }
        if (k.count >= 2) {
            EXPECT_EQ(p.port[1], k.second);
        }
    }
    // Only the given length is looked at.
    const char raw[] = ";server_port=5000-5001";
    EXPECT_EQ(tv::parse_server_port(tv::response_text(raw, 18)).count, 1);
    EXPECT_EQ(tv::parse_server_port(tv::response_text(raw, 16)).port[0], 500);
}

// The Transport value of a SETUP answer: its lower transport, and the interleaved channels.
TEST(RtspResponse, TransportOfTheAnswer) {
    struct Case {
        const char *value;
        bool parsed, tcp, interleaved;
        int32_t rtp, rtcp;
    } cases[] = {
        {"RTP/AVP/TCP;unicast;interleaved=4-5", true, true, true, 4, 5},
        {"rtp/avp/tcp;unicast;Interleaved=0-1;mode=record", true, true, true, 0, 1},
        {"RTP/AVP/TCP;unicast;mode=record", true, true, false, -1, -1},
        {"RTP/AVP/TCP;interleaved=8", true, true, true, 8, 9},
        {"RTP/AVP/TCP;interleaved=254-255", true, true, true, 254, 255},
        {" RTP/AVP/TCP ; interleaved=2-3 ", true, true, true, 2, 3},
        {"RTP/AVP/TCP;interleaved=2-3,RTP/AVP;unicast;client_port=1-2", true, true, true, 2, 3},
        {"RTP/AVP;unicast;server_port=6000-6001", true, false, false, -1, -1},
        {"RTP/AVP/UDP;unicast;server_port=6000-6001", true, false, false, -1, -1},
        {"RTP/AVP", true, false, false, -1, -1},
        {"RTP/AVP/TCP;interleaved=256-257", false, true, true, -1, -1},
        {"RTP/AVP/TCP;interleaved=255", false, true, true, 255, -1},
        {"RTP/AVP/TCP;interleaved=4-256", false, true, true, 4, -1},
        {"RTP/AVP/TCP;interleaved=-1-0", false, true, true, -1, -1},
        {"RTP/AVP/TCP;interleaved=0004-5", false, true, true, -1, -1},
        {"RTP/AVP/TCP;interleaved=4-5x", false, true, true, 4, 5},
        {"RTP/AVP/TCP;interleaved=", false, true, true, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        tv::TransportAnswer t;
        EXPECT_EQ(tv::parse_transport(c.value, t), c.parsed);
        EXPECT_EQ(t.tcp, c.tcp);
        EXPECT_EQ(t.interleaved, c.interleaved);
        if (c.parsed) {
            EXPECT_EQ(t.channel[0], c.rtp);
            EXPECT_EQ(t.channel[1], c.rtcp);
        }
    }
}

}  // namespace
