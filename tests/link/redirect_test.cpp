// A refused request and a redirect's Location as tables: what follows, and where the session goes.
#include <gtest/gtest.h>

#include <string>

#include "link/redirect.h"
#include "support/log_capture.h"

namespace {

using tv::link::Redirect;
using tv::link::RedirectFrom;
using tv::link::RefusalSteps;

// 461 to a SETUP moves to TCP unless UDP is strict; a 3xx with a Location is a redirect; every
// refusal is told, and nothing is followed or told once stop was asked for.
TEST(LinkRefusal, WhatFollowsAnErrorAnswer) {
    struct Row {
        int code;
        const char *method;
        bool location;
        bool strict;
        bool stopping;
        const char *steps;  // t: to TCP, r: redirect, s: status event
    };
    const Row rows[] = {
        {461, "SETUP", false, false, false, "ts"},  {461, "SETUP", false, true, false, "s"},
        {461, "ANNOUNCE", false, false, false, "s"}, {461, "SETUP", false, false, true, "t"},
        {302, "ANNOUNCE", true, false, false, "rs"}, {302, "ANNOUNCE", false, false, false, "s"},
        {301, "SETUP", true, false, false, "rs"},    {303, "RECORD", true, false, false, "rs"},
        {305, "ANNOUNCE", true, false, false, "rs"}, {307, "ANNOUNCE", true, false, false, "rs"},
        {300, "ANNOUNCE", true, false, false, "s"},  {304, "ANNOUNCE", true, false, false, "s"},
        {302, "ANNOUNCE", true, false, true, ""},    {404, "ANNOUNCE", false, false, false, "s"},
        {401, "SETUP", false, false, false, "s"},    {500, "RECORD", true, false, false, "s"},
    };
    for (const Row &row : rows) {
        const RefusalSteps s = tv::link::refusal_steps(row.code, row.method, row.location, row.strict, row.stopping);
        std::string got = std::string(s.toTcp ? "t" : "") + (s.redirect ? "r" : "") + (s.status ? "s" : "");
        EXPECT_EQ(got, row.steps) << row.code << " " << row.method << " strict " << row.strict << " stop "
                                  << row.stopping;
    }
}

// Where a Location takes the session, and the Locations it refuses with the line it logs.
TEST(LinkRedirect, LocationRules) {
    struct Row {
        const char *location;
        bool secure;        // the session runs rtsps now
        bool tls;           // TLS built in
        const char *url;    // the next connection's, or "" when not followed
        bool sameHost;
        const char *why;    // logged when not followed
    };
    const std::string longPath(120, 'p');
    const std::string tooLong = "rtsp://b.example/" + longPath;
    const Row rows[] = {
        {"rtsp://b.example:8554/live/x", false, true, "rtsp://b.example:8554/live/x", false, ""},
        {"rtsp://A.Example/x", false, true, "rtsp://A.Example:554/x", true, ""},
        {"rtsp://[::1]:8554/x", false, true, "rtsp://[::1]:8554/x", false, ""},
        {"rtsps://b.example/x", true, true, "rtsps://b.example:322/x", false, ""},
        {"rtsps://b.example/x", false, true, "rtsps://b.example:322/x", false, ""},
        {"rtsp://b.example/x", true, true, "", false, "RTSP redirect not followed: from rtsps to rtsp\n"},
        {"rtsps://b.example/x", false, false, "", false,
         "RTSP redirect not followed: rtsps needs TLS, and this library was built without it\n"},
        {"http://b.example/x", false, true, "", false, "RTSP redirect not followed: Location "},
        {tooLong.c_str(), false, true, "", false, "RTSP redirect not followed: URL too long\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.location);
        tvtest::LogCapture log;
        const RedirectFrom from{row.secure, "a.example", row.tls, 128, 128};
        Redirect to{};
        const bool followed = tv::link::redirect_target(row.location, from, &to);
        EXPECT_EQ(followed, row.url[0] != '\0');
        if (followed) {
            EXPECT_STREQ(to.text, row.url);
            EXPECT_EQ(to.sameHost, row.sameHost);
            EXPECT_FALSE(log.any_contains("RTSP redirect not followed"));
        } else {
            EXPECT_TRUE(log.any_contains(row.why));
        }
    }
    // The URL is measured against what the session holds, not against a buffer of its own.
    const RedirectFrom small{false, "a.example", true, 24, 128};
    Redirect to{};
    EXPECT_TRUE(tv::link::redirect_target("rtsp://b.example/x", small, &to));
    EXPECT_FALSE(tv::link::redirect_target("rtsp://b.example/abcdef", small, &to));
}

// The credentials of a Location are handed on as read; a refused one leaves no password behind.
TEST(LinkRedirect, CredentialsOfTheLocation) {
    const RedirectFrom from{false, "a.example", true, 128, 128};
    Redirect to{};
    ASSERT_TRUE(tv::link::redirect_target("rtsp://u:p%40ss@a.example/x", from, &to));
    EXPECT_TRUE(to.url.hasUser);
    EXPECT_STREQ(to.url.user, "u");
    EXPECT_STREQ(to.url.password, "p@ss");
    EXPECT_TRUE(to.sameHost);
    EXPECT_STREQ(to.text, "rtsp://a.example:554/x") << "the credentials stay out of the URL";
    const RedirectFrom secure{true, "a.example", true, 128, 128};
    ASSERT_FALSE(tv::link::redirect_target("rtsp://u:secret@b.example/x", secure, &to));
    EXPECT_STREQ(to.url.password, "");
}

}  // namespace
