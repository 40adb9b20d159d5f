#include <cstring>

#include "rtsp/rtsp_internal.h"

namespace tv {
namespace {

constexpr uint32_t kPortMax = 65535;

// White space as scanf skips it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t skip_space(std::string_view s, size_t i) {
    while (i < s.size() && is_space(s[i])) ++i;
    return i;
}

// A decimal number as %d reads it (white space, optional sign, digits), saturated instead of
// overflowing. Returns false when no digit follows; i moves past what was read.
bool read_number(std::string_view s, size_t &i, int64_t &value) {
    size_t p = skip_space(s, i);
    bool negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
        negative = s[p] == '-';
        ++p;
    }
    if (p >= s.size() || !is_digit(s[p])) return false;
    int64_t v = 0;
    for (; p < s.size() && is_digit(s[p]); ++p) {
        if (v <= kPortMax) v = v * 10 + (s[p] - '0');
    }
    value = negative ? -v : v;
    i = p;
    return true;
}

bool port_ok(int64_t v) { return v >= 1 && v <= kPortMax; }

}  // namespace

std::string_view response_text(const char *response, int len) {
    if (response == nullptr || len <= 0) return {};
    return std::string_view(response, strnlen(response, static_cast<size_t>(len)));
}

bool response_ok(std::string_view text) { return text.find("200 OK") != std::string_view::npos; }

bool parse_session_id(std::string_view text, char *out, size_t cap) {
    constexpr std::string_view kKey = "Session:";
    size_t at = text.find(kKey);
    if (at == std::string_view::npos) return false;
    memset(out, 0, cap);
    // Blanks only: an empty header must not take its identifier from the next line.
    size_t b = at + kKey.size();
    while (b < text.size() && (text[b] == ' ' || text[b] == '\t')) ++b;
    size_t e = b;
    // Parameters after the identifier (";timeout=60") are not part of it.
    while (e < text.size() && !is_space(text[e]) && text[e] != ';') ++e;
    size_t n = e - b;
    if (cap > 0 && n > cap - 1) n = cap - 1;
    if (n > 0) memcpy(out, text.data() + b, n);
    return true;
}

PortPair parse_server_port(std::string_view text) {
    constexpr std::string_view kKey = ";server_port=";
    PortPair r;
    size_t at = text.find(kKey);
    if (at == std::string_view::npos) return r;
    size_t i = at + kKey.size();
    int64_t v = 0;
    if (!read_number(text, i, v) || !port_ok(v)) return r;
    r.port[r.count++] = static_cast<int32_t>(v);
    if (i >= text.size() || text[i] != '-') return r;
    ++i;
    if (!read_number(text, i, v) || !port_ok(v)) return r;
    r.port[r.count++] = static_cast<int32_t>(v);
    return r;
}

}  // namespace tv
