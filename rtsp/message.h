// One RTSP message as the framer hands it out: its first line and its headers, parsed
// (RFC 2326 6, 7): header names compare without regard to case, lines may end in LF alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tv {

// Largest body a message may announce; a larger Content-Length is refused.
constexpr int64_t kMaxBodyLength = 16 * 1024 * 1024;

struct Message {
    enum Kind { kJunk, kResponse, kRequest };
    Kind kind = kJunk;
    int code = 0;              // responses: the three-digit status code
    std::string_view reason;   // responses: the reason phrase
    std::string_view method;   // requests
    std::string_view uri;      // requests
    std::string_view headers;  // the header lines after the first line, up to the empty line
    int32_t cseq = -1;         // the CSeq header; -1 when absent or not a number
};

// A response needs "RTSP/1.<digit>", a blank, three digits and then a blank or the line end;
// a request a method token, a URI and "RTSP/1.<digit>".
Message parse_message(std::string_view text);

// The value of the first header called name among the header lines, blanks trimmed.
// False when there is none.
bool find_header(std::string_view headers, std::string_view name, std::string_view &value);

// Content-Length of a header block (the first line included): 0 when absent, -1 when it is
// not a decimal number or above kMaxBodyLength.
int64_t content_length(std::string_view headerBlock);

// Case-insensitive equality of ASCII text.
bool iequals(std::string_view a, std::string_view b);

}  // namespace tv
