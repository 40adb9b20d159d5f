// What follows a refusal of one of our requests, and where a redirect may take the session.
// Pure: the session's place comes in, the decision goes out; the driver applies it.
#pragma once

#include <cstddef>

#include "rtsp/url.h"

namespace tv {
namespace link {

constexpr int kStatusUnsupportedTransport = 461;

bool is_redirect(int code);

// What the driver does about a non-2xx answer to one of its requests.
struct RefusalSteps {
    bool toTcp = false;     // a server that takes no UDP media: the next attempt goes interleaved
    bool redirect = false;  // a redirect with a Location: redirect_target decides whether to follow it
    bool status = false;    // PUSH_EVENT_RTSP_STATUS with the answer's method, code, CSeq and reason
};

// method: the request it answers; udpStrict: TOVANTA_OPT_UDP_STRICT; stopping: stop was asked
// for, so nothing is followed or told any more.
RefusalSteps refusal_steps(int code, const char *method, bool hasLocation, bool udpStrict, bool stopping);

// The session's place when the redirect comes.
struct RedirectFrom {
    bool secure;        // the connection runs rtsps
    const char *host;   // the server as the session names it
    bool tlsAvailable;  // the library was built with TLS
    size_t urlCap;      // what the session's URL and host fields hold, their terminators included
    size_t hostCap;
};

struct Redirect {
    RtspUrl url;     // the Location as read; the caller wipes url.password once it is used
    char text[256];  // the URL the next connection names
    bool sameHost;   // the credentials given may follow the session there
};

// The Location rules: it is read as Tovanta_StartUrl reads a URL; rtsps is never given up for
// rtsp; rtsps needs TLS built in; the URL and host must fit the session. False (logged, the
// password read wiped) when the redirect is not to be followed.
bool redirect_target(const char *location, const RedirectFrom &from, Redirect *out);

}  // namespace link
}  // namespace tv
