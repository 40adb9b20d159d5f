/*
 * Splits the text of an RTSP message into first line and headers without copying: the results are
 * views into the caller's text, which must outlive them. parse_message takes off the first line
 * with take_line, decides from it between response, request and junk, and then looks up CSeq
 * through find_header. content_length does a similar lookup on a raw header block, so a body size
 * can be had without a full parse.
 */
#include "rtsp/message.h"

namespace tv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The line at the front of s without its end; s moves past it.
std::string_view take_line(std::string_view &s) {
    // Without a line feed find gives npos: substr then returns the whole rest and s becomes empty,
    // which lets a loop over the lines end.
    size_t eol = s.find('\n');
    std::string_view line = s.substr(0, eol);
    s.remove_prefix(eol == std::string_view::npos ? s.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool is_version(std::string_view v) {
    return v.size() == 8 && v.substr(0, 7) == "RTSP/1." && is_digit(v[7]);
}

// Token characters of a method name (RFC 2326 15.1).
bool is_token(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        // Through unsigned char, so bytes from 0x80 up compare as large values and are refused
        // even where char is signed.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) return false;
        switch (c) {
            case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
            case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
                return false;
            default: break;
        }
    }
    return true;
}

bool parse_decimal(std::string_view s, int64_t limit, int64_t &out) {
    if (s.empty()) return false;
    int64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return false;
        v = v * 10 + (c - '0');
        // Checked after each digit, so v is within limit before the next multiplication; with
        // limits up to INT32_MAX that stays well inside 64 bits. out is written only on success.
        if (v > limit) return false;
    }
    out = v;
    return true;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool find_header(std::string_view headers, std::string_view name, std::string_view &value) {
    while (!headers.empty()) {
        std::string_view line = take_line(headers);
        if (line.empty()) return false;  // the end of the header block
        size_t colon = line.find(':');
        // A line without a colon is skipped; it does not end the search.
        if (colon == std::string_view::npos) continue;
        if (iequals(trim(line.substr(0, colon)), name)) {
            value = trim(line.substr(colon + 1));
            return true;
        }
    }
    return false;
}

int64_t content_length(std::string_view headerBlock) {
    take_line(headerBlock);
    std::string_view v;
    if (!find_header(headerBlock, "Content-Length", v)) return 0;
    int64_t n = 0;
    // 16777216 is accepted; 16777217 and "-5" give -1, as does an empty value.
    return parse_decimal(v, kMaxBodyLength, n) ? n : -1;
}

Message parse_message(std::string_view text) {
    Message m;
    std::string_view rest = text;
    std::string_view line = take_line(rest);
    m.headers = rest;

    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return m;
    std::string_view first = line.substr(0, sp1);
    if (is_version(first)) {
        std::string_view after = line.substr(sp1 + 1);
        if (after.size() < 3 || !is_digit(after[0]) || !is_digit(after[1]) || !is_digit(after[2])) return m;
        // A fourth digit, as in "RTSP/1.0 2000", makes the line junk, while "RTSP/1.0 200" passes
        // with an empty reason.
        if (after.size() > 3 && after[3] != ' ') return m;
        m.kind = Message::kResponse;
        m.code = (after[0] - '0') * 100 + (after[1] - '0') * 10 + (after[2] - '0');
        m.reason = after.size() > 4 ? after.substr(4) : std::string_view();
    } else {
        size_t sp2 = line.find(' ', sp1 + 1);
        // The version must be all that follows the second blank, so a URI containing a blank
        // leaves the message junk.
        if (sp2 == std::string_view::npos || !is_token(first) || !is_version(line.substr(sp2 + 1))) return m;
        m.kind = Message::kRequest;
        m.method = first;
        m.uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    std::string_view cseq;
    int64_t n = 0;
    if (find_header(m.headers, "CSeq", cseq) && parse_decimal(cseq, INT32_MAX, n)) m.cseq = static_cast<int32_t>(n);
    return m;
}

}  // namespace tv
