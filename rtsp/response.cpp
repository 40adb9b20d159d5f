/*
 * Reads the server's answers: status, session identifier and time-out, server ports and the chosen
 * transport. response_text bounds a raw buffer at its first NUL, and the status and session
 * functions work on such a view by way of parse_message and find_header. parse_server_port
 * searches the text directly instead, and parse_transport takes a header value already picked out.
 * Nothing is kept between calls, and session_id_of returns a view into the text, which
 * parse_session_id copies out.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "rtsp/message.h"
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
        // Stops growing once above 65535 but still consumes the digits: "99999999" ends as 99999,
        // which port_ok refuses, and i stands behind the whole number.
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

namespace {

// The header lines of a message; text without a status or request line is all headers.
std::string_view header_lines(std::string_view text) {
    Message m = parse_message(text);
    return m.kind == Message::kJunk ? text : m.headers;
}

}  // namespace

bool response_ok(std::string_view text) {
    Message m = parse_message(text);
    return m.kind == Message::kResponse && m.code >= 200 && m.code <= 299;
}

bool session_id_of(std::string_view text, std::string_view &id) {
    std::string_view v;
    if (!find_header(header_lines(text), "Session", v)) return false;
    size_t e = 0;
    // Parameters after the identifier (";timeout=60") are not part of it.
    while (e < v.size() && !is_space(v[e]) && v[e] != ';') ++e;
    // An empty value gives an empty id and still true, so true means that the header is there, not
    // that it names a session.
    id = v.substr(0, e);
    return true;
}

bool parse_session_id(std::string_view text, char *out, size_t cap) {
    std::string_view id;
    if (!session_id_of(text, id)) return false;
    // The zeros also supply the terminator, because the copy below is held to cap - 1: with cap 8,
    // "12345678" is stored as "1234567" and a NUL.
    memset(out, 0, cap);
    size_t n = id.size();
    if (cap > 0 && n > cap - 1) n = cap - 1;
    if (n > 0) memcpy(out, id.data(), n);
    return true;
}

int32_t parse_session_timeout(std::string_view text) {
    std::string_view line;
    if (!find_header(header_lines(text), "Session", line)) return 0;
    // Parameters follow the identifier, each after a ';' ("12345678;timeout=60").
    for (size_t semi = line.find(';'); semi != std::string_view::npos; semi = line.find(';', semi + 1)) {
        size_t i = semi + 1;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        constexpr std::string_view kTimeout = "timeout";
        if (line.size() - i < kTimeout.size()) continue;
        if (!iequals(line.substr(i, kTimeout.size()), kTimeout)) continue;
        i += kTimeout.size();
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // The '=' must come next, blanks aside, so a longer name such as "timeouts=5" is passed
        // over.
        if (i >= line.size() || line[i] != '=') continue;
        ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // A first timeout without digits ends the search with 0, which rtsp_keepalive_interval
        // turns into its default period.
        if (i >= line.size() || !is_digit(line[i])) return 0;
        int64_t v = 0;
        for (; i < line.size() && is_digit(line[i]); ++i) {
            v = v * 10 + (line[i] - '0');
            if (v > INT32_MAX) v = INT32_MAX;
        }
        return static_cast<int32_t>(v);
    }
    return 0;
}

bool response_unauthorized(std::string_view text) {
    Message m = parse_message(text);
    return m.kind == Message::kResponse && m.code == 401;
}

PortPair parse_server_port(std::string_view text) {
    constexpr std::string_view kKey = ";server_port=";
    PortPair r;
    size_t at = text.find(kKey);
    if (at == std::string_view::npos) return r;
    size_t i = at + kKey.size();
    int64_t v = 0;
    // A failure here leaves count at 0, while a bad second number leaves it at 1 and keeps the
    // first port.
    if (!read_number(text, i, v) || !port_ok(v)) return r;
    r.port[r.count++] = static_cast<int32_t>(v);
    if (i >= text.size() || text[i] != '-') return r;
    // Steps over the dash, which read_number would otherwise take as a minus sign: "8000-8001"
    // would give -8001.
    ++i;
    if (!read_number(text, i, v) || !port_ok(v)) return r;
    r.port[r.count++] = static_cast<int32_t>(v);
    return r;
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// One channel number of 0..255: one to three digits, no sign.
bool read_channel(std::string_view s, size_t &i, int32_t &out) {
    size_t p = i;
    int32_t v = 0;
    while (p < s.size() && is_digit(s[p]) && p - i < 3) v = v * 10 + (s[p++] - '0');
    // A fourth digit is refused instead of being left over, so "1234" does not read as 123. i and
    // out change only on success.
    if (p == i || (p < s.size() && is_digit(s[p])) || v > 255) return false;
    out = v;
    i = p;
    return true;
}

}  // namespace

bool parse_transport(std::string_view value, TransportAnswer &out) {
    out = TransportAnswer{};
    const size_t comma = value.find(',');
    std::string_view chosen = comma == std::string_view::npos ? value : value.substr(0, comma);
    size_t semi = chosen.find(';');
    const std::string_view protocol = trim(chosen.substr(0, semi));
    // transport/profile[/lower-transport]: UDP when the lower transport is left out.
    const size_t first = protocol.find('/');
    const size_t second = first == std::string_view::npos ? first : protocol.find('/', first + 1);
    // "RTP/AVP/TCP" has its second slash at index 7 and leaves "TCP"; "RTP/AVP" has none and
    // counts as UDP.
    out.tcp = second != std::string_view::npos && iequals(protocol.substr(second + 1), "TCP");
    while (semi != std::string_view::npos) {
        const size_t from = semi + 1;
        // semi moves on before the parameter is examined, so the continue below cannot repeat the
        // same one.
        semi = chosen.find(';', from);
        const std::string_view param = trim(chosen.substr(from, semi == std::string_view::npos ? semi : semi - from));
        constexpr std::string_view kKey = "interleaved=";
        if (param.size() < kKey.size() || !iequals(param.substr(0, kKey.size()), kKey)) continue;
        const std::string_view range = param.substr(kKey.size());
        size_t i = 0;
        // Set before the numbers are checked, so after a false return out may be partly filled and
        // should not be used.
        out.interleaved = true;
        if (!read_channel(range, i, out.channel[0])) return false;
        if (i == range.size()) {
            // One channel: RTCP goes on the next one.
            if (out.channel[0] == 255) return false;
            // "interleaved=4" gives 4 and 5; 255 was refused because its partner would be 256.
            out.channel[1] = out.channel[0] + 1;
            return true;
        }
        if (range[i] != '-') return false;
        ++i;
        // The range must be used up, so "0-1x" fails.
        return read_channel(range, i, out.channel[1]) && i == range.size();
    }
    return true;
}

}  // namespace tv
