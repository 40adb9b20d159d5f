// The RTSP URL a session is started with: rtsp[s]://[user[:password]@]host[:port]/path.
#pragma once

#include <cstddef>

namespace tv {

constexpr int kRtspPort = 554;
constexpr int kRtspsPort = 322;

struct RtspUrl {
    bool secure;        // rtsps://
    bool hasUser;       // a user[:password]@ part was given
    bool ipv6;          // the host was a bracketed IPv6 literal
    int port;           // the given port, or 554 / 322
    char user[128];     // percent-decoded
    char password[128]; // percent-decoded; empty when the URL gives none
    char host[128];     // without brackets
    char path[128];     // what follows the authority, without its leading '/'; may hold '/' and a query
};

// Parses url into *out. Returns nullptr on success, else a static text naming what is wrong; the
// text never repeats a part of the URL, so it can be logged whatever the URL held.
const char *parse_rtsp_url(const char *url, RtspUrl *out);

}  // namespace tv
