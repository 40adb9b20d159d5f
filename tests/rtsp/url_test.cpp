// The URL parser: a table of good and bad URLs.
#include <gtest/gtest.h>

#include <string>

#include "rtsp/url.h"

namespace {

struct Good {
    const char *url;
    bool secure;
    const char *user;
    const char *password;
    const char *host;
    bool ipv6;
    int port;
    const char *path;
};

const std::string k127(127, 'h');
const std::string k128(128, 'h');

TEST(RtspUrl, TakesGoodUrls) {
    const std::string longHost = "rtsp://" + k127 + "/s";
    const Good cases[] = {
        {"rtsp://example.com/live", false, "", "", "example.com", false, 554, "live"},
        {"rtsps://example.com/live", true, "", "", "example.com", false, 322, "live"},
        {"RTSP://Example.COM:8554/a/b/c", false, "", "", "Example.COM", false, 8554, "a/b/c"},
        {"rtsp://10.0.0.1:1/s", false, "", "", "10.0.0.1", false, 1, "s"},
        {"rtsp://10.0.0.1:65535/s", false, "", "", "10.0.0.1", false, 65535, "s"},
        {"rtsp://[::1]/s", false, "", "", "::1", true, 554, "s"},
        {"rtsps://[2001:db8::7]:8322/app/stream", true, "", "", "2001:db8::7", true, 8322, "app/stream"},
        {"rtsp://user:pass@host/s", false, "user", "pass", "host", false, 554, "s"},
        {"rtsp://user@host/s", false, "user", "", "host", false, 554, "s"},
        {"rtsp://user:@host/s", false, "user", "", "host", false, 554, "s"},
        {"rtsp://u%40x:p%40ss%3a%25@host/s", false, "u@x", "p@ss:%", "host", false, 554, "s"},
        {"rtsp://u:p@ss@host/s", false, "u", "p@ss", "host", false, 554, "s"},
        {"rtsp://u:p@[::1]:9/s", false, "u", "p", "::1", true, 9, "s"},
        {"rtsp://host/live/cam?token=abc&x=1", false, "", "", "host", false, 554, "live/cam?token=abc&x=1"},
        {"rtsp://host:8554/s?a=b", false, "", "", "host", false, 8554, "s?a=b"},
        {longHost.c_str(), false, "", "", k127.c_str(), false, 554, "s"},
        // A fragment is not part of the Request-URI.
        {"rtsp://host/path#frag", false, "", "", "host", false, 554, "path"},
        {"rtsp://host:8554/s?a=b#f?g/h", false, "", "", "host", false, 8554, "s?a=b"},
        {"rtsp://u:p@host/s#", false, "u", "p", "host", false, 554, "s"},
    };
    for (const Good &c : cases) {
        SCOPED_TRACE(c.url);
        tv::RtspUrl u;
        const char *why = tv::parse_rtsp_url(c.url, &u);
        ASSERT_EQ(why, nullptr) << why;
        EXPECT_EQ(u.secure, c.secure);
        EXPECT_STREQ(u.user, c.user);
        EXPECT_EQ(u.hasUser, c.user[0] != '\0');
        EXPECT_STREQ(u.password, c.password);
        EXPECT_STREQ(u.host, c.host);
        EXPECT_EQ(u.ipv6, c.ipv6);
        EXPECT_EQ(u.port, c.port);
        EXPECT_STREQ(u.path, c.path);
    }
}

TEST(RtspUrl, RefusesBadUrlsWithAReason) {
    const std::string tooLongHost = "rtsp://" + k128 + "/s";
    const std::string tooLongPath = "rtsp://h/" + std::string(128, 'p');
    const std::string tooLongPass = "rtsp://u:" + std::string(128, 'p') + "@h/s";
    const struct {
        const char *url;
        const char *reason;
    } cases[] = {
        {nullptr, "empty URL"},
        {"", "empty URL"},
        {"rtsp:/x", "URL does not begin with rtsp:// or rtsps://"},
        {"http://host/s", "URL does not begin with rtsp:// or rtsps://"},
        {"rtspx://host/s", "URL does not begin with rtsp:// or rtsps://"},
        {"rtsp://host/s ", "URL holds a space, a control or a non-ASCII character"},
        {" rtsp://host/s", "URL holds a space, a control or a non-ASCII character"},
        {"rtsp://ho\tst/s", "URL holds a space, a control or a non-ASCII character"},
        {"rtsp://h\xc3\xa4st/s", "URL holds a space, a control or a non-ASCII character"},
        {"rtsp:///s", "empty host"},
        {"rtsp://:554/s", "empty host"},
        {"rtsp://u:p@/s", "empty host"},
        {"rtsp://[]/s", "empty host"},
        {"rtsp://host:0/s", "bad port: out of range 1..65535"},
        {"rtsp://host:65536/s", "bad port: out of range 1..65535"},
        {"rtsp://host:99999999999999999999/s", "bad port: out of range 1..65535"},
        {"rtsp://host:/s", "empty port"},
        {"rtsp://host:12a/s", "bad port"},
        {"rtsp://host:-1/s", "bad port"},
        {"rtsp://::1/s", "IPv6 address not in brackets"},
        {"rtsp://2001:db8::1:554/s", "IPv6 address not in brackets"},
        {"rtsp://[::1/s", "IPv6 address without its closing ']'"},
        {"rtsp://[::1]x/s", "text after the IPv6 address"},
        {"rtsp://[zz::1]/s", "bad IPv6 address"},
        {"rtsp://[127.0.0.1]/s", "bad IPv6 address"},
        {"rtsp://ho$t/s", "bad character in the host"},
        {"rtsp://host", "no stream name after the host"},
        {"rtsp://host/", "no stream name after the host"},
        {"rtsp://host:554", "no stream name after the host"},
        {"rtsp://host#live", "no stream name after the host"},
        {"rtsp://host/#live", "no stream name after the host"},
        {"rtsp://@host/s", "empty user name before '@'"},
        {"rtsp://:pw@host/s", "empty user name before '@'"},
        {"rtsp://u:p%4@host/s", "bad password (escape or length)"},
        {"rtsp://u:p%zz@host/s", "bad password (escape or length)"},
        {"rtsp://u:p%00@host/s", "bad password (escape or length)"},
        {"rtsp://u%@host/s", "bad user name (escape or length)"},
        {tooLongPass.c_str(), "bad password (escape or length)"},
        {tooLongHost.c_str(), "host longer than 127 characters"},
        {tooLongPath.c_str(), "path longer than 127 characters"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url ? c.url : "(null)");
        tv::RtspUrl u;
        const char *why = tv::parse_rtsp_url(c.url, &u);
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, c.reason);
    }
}

}  // namespace
