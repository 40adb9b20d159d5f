#include <algorithm>
#include <cstdint>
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

bool parse_refusal(std::string_view text, uint32_t dialogueStep, TOVANTA_RTSP_STATUS_T *out) {
    // "RTSP/1.0 454 Session Not Found\r\n"
    constexpr std::string_view kVersion = "RTSP/";
    if (out == nullptr || text.substr(0, kVersion.size()) != kVersion) return false;
    const size_t eol = std::min(text.find_first_of("\r\n"), text.size());
    const std::string_view line = text.substr(0, eol);
    size_t i = line.find(' ');
    if (i == std::string_view::npos) return false;
    while (i < line.size() && line[i] == ' ') ++i;
    int code = 0, digits = 0;
    for (; i < line.size() && is_digit(line[i]) && digits < 3; ++i, ++digits) code = code * 10 + (line[i] - '0');
    if (digits != 3 || (i < line.size() && line[i] != ' ') || code == 200) return false;
    while (i < line.size() && line[i] == ' ') ++i;
    const std::string_view reason = line.substr(i);

    TOVANTA_RTSP_STATUS_T r;
    memset(&r, 0, sizeof r);
    const char *method = "";
    switch (dialogueStep) {
        case kStepAnnounce: method = "ANNOUNCE"; break;
        case kStepSetupVideo:
        case kStepSetupAudio: method = "SETUP"; break;
        case kStepRecord: method = "RECORD"; break;
        default: break;
    }
    memcpy(r.method, method, strlen(method));
    r.statusCode = code;
    r.cseq = -1;
    memcpy(r.reason, reason.data(), std::min(reason.size(), sizeof r.reason - 1));
    // The first CSeq header, at the start of a line.
    for (size_t at = text.find("CSeq:"); at != std::string_view::npos; at = text.find("CSeq:", at + 1)) {
        if (at == 0 || (text[at - 1] != '\n' && text[at - 1] != '\r')) continue;
        size_t p = at + 5;
        int64_t v = 0;
        if (read_number(text, p, v) && v >= 0 && v <= INT32_MAX) r.cseq = static_cast<int32_t>(v);
        break;
    }
    *out = r;
    return true;
}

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

int32_t parse_session_timeout(std::string_view text) {
    constexpr std::string_view kKey = "Session:";
    size_t at = text.find(kKey);
    if (at == std::string_view::npos) return 0;
    const size_t from = at + kKey.size();
    const size_t eol = text.find_first_of("\r\n", from);
    std::string_view line = text.substr(from, eol == std::string_view::npos ? eol : eol - from);
    // Parameters follow the identifier, each after a ';' ("12345678;timeout=60").
    for (size_t semi = line.find(';'); semi != std::string_view::npos; semi = line.find(';', semi + 1)) {
        size_t i = semi + 1;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        constexpr std::string_view kTimeout = "timeout";
        if (line.size() - i < kTimeout.size()) continue;
        bool match = true;
        for (size_t k = 0; k < kTimeout.size(); ++k) match = match && (line[i + k] | 0x20) == kTimeout[k];
        if (!match) continue;
        i += kTimeout.size();
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] != '=') continue;
        ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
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
    // "RTSP/1.0 401 Unauthorized": the code after the version on the status line.
    constexpr std::string_view kVersion = "RTSP/";
    if (text.substr(0, kVersion.size()) != kVersion) return false;
    size_t sp = text.find(' ');
    if (sp == std::string_view::npos) return false;
    size_t eol = text.find_first_of("\r\n");
    if (eol != std::string_view::npos && eol < sp) return false;
    std::string_view code = text.substr(sp + 1, 4);
    return code == "401" || code == "401 " || code == "401\r" || code == "401\n";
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
