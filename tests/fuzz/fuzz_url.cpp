// The URL parser on any text: it never reads or writes out of bounds, and what it takes is
// consistent (terminated fields, a port in range, a path).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rtsp/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 2048) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);  // cut at an embedded NUL
    tv::RtspUrl u;
    const char *why = tv::parse_rtsp_url(text.c_str(), &u);
    if (why != nullptr) return 0;
    if (u.port < 1 || u.port > 65535) abort();
    if (strnlen(u.host, sizeof u.host) >= sizeof u.host || u.host[0] == '\0') abort();
    if (strnlen(u.path, sizeof u.path) >= sizeof u.path || u.path[0] == '\0') abort();
    if (strnlen(u.user, sizeof u.user) >= sizeof u.user) abort();
    if (strnlen(u.password, sizeof u.password) >= sizeof u.password) abort();
    if (u.hasUser != (u.user[0] != '\0')) abort();
    return 0;
}
