/*
 * Sorts a refused request into the steps the driver takes, and turns a redirect's Location into
 * the next URL. redirect_target parses, checks the rules, rebuilds the text and compares hosts;
 * each of its refusals goes through refuse().
 */
#include "link/redirect.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "platform/log.h"
#include "rtsp/credentials.h"

namespace tv {
namespace link {

bool is_redirect(int code) { return code == 301 || code == 302 || code == 303 || code == 305 || code == 307; }

RefusalSteps refusal_steps(int code, const char *method, bool hasLocation, bool udpStrict, bool stopping) {
    RefusalSteps s;
    // As other publishers do: a refused UDP transport is retried interleaved.
    s.toTcp = code == kStatusUnsupportedTransport && strcmp(method, "SETUP") == 0 && !udpStrict;
    s.redirect = is_redirect(code) && hasLocation && !stopping;
    s.status = !stopping;
    return s;
}

namespace {

bool refuse(Redirect *out, const char *why, const char *detail = "") {
    secure_wipe(out->url.password, sizeof out->url.password);
    TV_LOGW("RTSP redirect not followed: %s%s\n", why, detail);
    return false;
}

}  // namespace

bool redirect_target(const char *location, const RedirectFrom &from, Redirect *out) {
    RtspUrl &u = out->url;
    if (const char *why = parse_rtsp_url(location, &u)) return refuse(out, "Location ", why);
    if (from.secure && !u.secure) return refuse(out, "from rtsps to rtsp");
    if (u.secure && !from.tlsAvailable)
        return refuse(out, "rtsps needs TLS, and this library was built without it");
    const bool literal6 = strchr(u.host, ':') != nullptr;
    // The smaller of both buffers, so the text fits here and in the session.
    const size_t cap = from.urlCap < sizeof out->text ? from.urlCap : sizeof out->text;
    const int n = snprintf(out->text, cap, "%s://%s%s%s:%d/%s", u.secure ? "rtsps" : "rtsp", literal6 ? "[" : "",
                           u.host, literal6 ? "]" : "", u.port, u.path);
    // snprintf returns the length it wanted, without the terminator, so n equal to cap is already
    // cut off.
    if (n < 0 || static_cast<size_t>(n) >= cap || strlen(u.host) >= from.hostCap) return refuse(out, "URL too long");
    out->sameHost = strcasecmp(u.host, from.host) == 0;
    return true;
}

}  // namespace link
}  // namespace tv
