/*
 * Splits an RTSP URL into the fixed-size fields of RtspUrl, and checks and escapes plain stream
 * names for use in a URL. The parser narrows the text in stages (length and characters, scheme,
 * fragment, user part, host, port, path), and each stage relies on the bounds set before it. The
 * first failure returns its text at once and can leave the record partly filled, so the fields
 * count only after nullptr. User and password are percent-decoded, while the path stays URL text,
 * which start() puts into the server URL unencoded.
 */
#include "rtsp/url.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

#include "rtsp/rtsp_internal.h"

namespace tv {
namespace {

constexpr size_t kMaxUrl = 1024;  // longer text is refused before it is looked at

// Folds only s, so prefix must be given in lower case. A shorter s fails at its NUL, which matches
// no prefix character, so nothing past it is read.
bool lower_prefix(const char *s, const char *prefix) {
    for (; *prefix; ++s, ++prefix) {
        char c = *s;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *prefix) return false;
    }
    return true;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes [b, e) into out (cap bytes with the NUL). False for a bad escape, an
// escaped NUL or text that does not fit.
bool decode(const char *b, const char *e, char *out, size_t cap) {
    size_t n = 0;
    for (const char *p = b; p < e; ++p) {
        char c = *p;
        if (c == '%') {
            // The length test comes first, so p[1] and p[2] stay inside the range: "%4" at the end
            // is refused.
            if (e - p < 3 || hex(p[1]) < 0 || hex(p[2]) < 0) return false;
            // "%40" gives 4 * 16 + 0 = 64, an '@'.
            c = static_cast<char>(hex(p[1]) * 16 + hex(p[2]));
            if (c == '\0') return false;
            p += 2;
        }
        // Keeps one byte for the NUL: a 128-byte field takes 127 decoded characters.
        if (n + 1 >= cap) return false;
        out[n++] = c;
    }
    out[n] = '\0';
    return true;
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool path_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating NUL, hence the test before it. '%', '?' and '#' are not in
    // the set, so in a plain name they get escaped; '/' stays a separator.
    return c != '\0' && strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

}  // namespace

const char *parse_rtsp_url(const char *url, RtspUrl *out) {
    if (out == nullptr) return "no result record";
    // The host and path copies below add no NUL of their own: they end in the zeros written here.
    memset(out, 0, sizeof *out);
    if (url == nullptr || url[0] == '\0') return "empty URL";
    const size_t len = strnlen(url, kMaxUrl + 1);
    if (len > kMaxUrl) return "URL too long";
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (c <= 0x20 || c >= 0x7F) return "URL holds a space, a control or a non-ASCII character";
    }

    const char *p;
    if (lower_prefix(url, "rtsps://")) {
        out->secure = true;
        p = url + 8;
    } else if (lower_prefix(url, "rtsp://")) {
        p = url + 7;
    } else {
        return "URL does not begin with rtsp:// or rtsps://";
    }
    // A fragment names a part of what the server sends back (RFC 3986 3.5); it never goes to
    // the server (4.3), so the URL ends before it.
    const char *hash = static_cast<const char *>(memchr(p, '#', static_cast<size_t>(url + len - p)));
    const char *end = hash != nullptr ? hash : url + len;

    // The authority ends at the first '/' or '?'; a '@' in it ends the user part (the last
    // one, so an unescaped '@' in a password still parses).
    const char *authEnd = p;
    while (authEnd < end && *authEnd != '/' && *authEnd != '?') ++authEnd;
    const char *hostBegin = p;
    for (const char *q = p; q < authEnd; ++q)
        if (*q == '@') hostBegin = q + 1;
    if (hostBegin != p) {
        const char *credEnd = hostBegin - 1;
        // The first colon splits, so a password may hold more: "u:a:b@h" gives user "u" and
        // password "a:b".
        const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(credEnd - p)));
        const char *userEnd = colon ? colon : credEnd;
        if (userEnd == p) return "empty user name before '@'";
        if (!decode(p, userEnd, out->user, sizeof out->user)) return "bad user name (escape or length)";
        if (colon && !decode(colon + 1, credEnd, out->password, sizeof out->password))
            return "bad password (escape or length)";
        out->hasUser = true;
    }

    const char *portText = nullptr;
    if (hostBegin < authEnd && *hostBegin == '[') {
        const char *close = static_cast<const char *>(memchr(hostBegin, ']', static_cast<size_t>(authEnd - hostBegin)));
        if (close == nullptr) return "IPv6 address without its closing ']'";
        const size_t n = static_cast<size_t>(close - hostBegin - 1);
        if (n == 0) return "empty host";
        if (n >= sizeof out->host) return "host longer than 127 characters";
        memcpy(out->host, hostBegin + 1, n);
        in6_addr a;
        if (inet_pton(AF_INET6, out->host, &a) != 1) return "bad IPv6 address";
        out->ipv6 = true;
        // close[1] belongs to the authority only if something follows the bracket. "[::1]:" leaves
        // portText at authEnd, refused below as an empty port.
        if (close + 1 < authEnd) {
            if (close[1] != ':') return "text after the IPv6 address";
            portText = close + 2;
        }
    } else {
        const char *first = static_cast<const char *>(memchr(hostBegin, ':', static_cast<size_t>(authEnd - hostBegin)));
        if (first && memchr(first + 1, ':', static_cast<size_t>(authEnd - first - 1)))
            return "IPv6 address not in brackets";
        const char *q = hostBegin;
        while (q < authEnd && *q != ':') {
            if (!host_char(*q)) return "bad character in the host";
            ++q;
        }
        const size_t n = static_cast<size_t>(q - hostBegin);
        if (n == 0) return "empty host";
        if (n >= sizeof out->host) return "host longer than 127 characters";
        memcpy(out->host, hostBegin, n);
        if (q < authEnd) portText = q + 1;
    }

    out->port = out->secure ? kRtspsPort : kRtspPort;
    if (portText != nullptr) {
        if (portText == authEnd) return "empty port";
        long v = 0;
        for (const char *q = portText; q < authEnd; ++q) {
            if (*q < '0' || *q > '9') return "bad port";
            v = v * 10 + (*q - '0');
            // Checked at each digit, so a long run of digits cannot overflow v.
            if (v > 65535) return "bad port: out of range 1..65535";
        }
        if (v == 0) return "bad port: out of range 1..65535";
        out->port = static_cast<int>(v);
    }

    const char *path = authEnd;
    // Drops one slash only: "//a" leaves "/a". A query straight after the host keeps its '?' in
    // the path.
    if (path < end && *path == '/') ++path;
    if (path == end) return "no stream name after the host";
    const size_t n = static_cast<size_t>(end - path);
    if (n >= sizeof out->path) return "path longer than 127 characters";
    memcpy(out->path, path, n);
    return nullptr;
}

// An empty name passes; start() refuses it separately. Spaces and bytes from 0x80 up pass too, as
// url_path_encode escapes them.
bool stream_name_ok(const char *name) {
    if (name == nullptr) return false;
    for (const char *p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Not for text already encoded: "a b" becomes "a%20b", and a second pass would make it "a%2520b".
std::string url_path_encode(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (char ch : name) {
        // Unsigned, so bytes from 0x80 up give valid table indexes: 0xE9 becomes "%E9".
        const auto c = static_cast<unsigned char>(ch);
        if (path_char(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace tv
