/*
 * Checks MakeRtpHeader byte by byte against a table of expected headers, then its handling of null
 * pointers. The length is part of each expectation: payload types 0 and 8 give 8 bytes without an
 * SSRC, the others in the table 12.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "rtp_test_util.h"
#include "tovanta/rtp.h"

namespace {

using rtptest::Bytes;

// Expected bytes follow the RTP fixed header of RFC 3550 section 5.1 with this library's SSRCs.
struct HeaderCase {
    const char *name;
    // Wider than the 16-bit field on purpose: 0x12345 must go out as 0x2345.
    uint32_t seq;
    int pt;
    uint32_t ts;
    int marker;
    Bytes expect;  // 8 or 12 bytes
};

TEST(RtpHeader, MakeRtpHeaderTable) {
    const HeaderCase cases[] = {
        {"video, marker, counter above 16 bits", 0x12345, 96, 0x01020304, 1,
         {0x80, 0xE0, 0x23, 0x45, 0x01, 0x02, 0x03, 0x04, 0x05, 0x5A, 0xAE, 0xE0}},
        {"audio, no marker", 65535, 97, 0xFFFFFFFF, 0,
         {0x80, 0x61, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x5A, 0xAF, 0x60}},
        {"type 0 has no SSRC", 7, 0, 9, 0, {0x80, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09}},
        {"type 8, marker 1", 1, 8, 0, 1, {0x80, 0x88, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {"low 7 bits of the type, lowest bit of the marker", 0, 96 | 0x80, 0, 2,
         {0x80, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x5A, 0xAE, 0xE0}},
        {"marker 3 counts as set", 0, 97, 0, 3,
         {0x80, 0xE1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x5A, 0xAF, 0x60}},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[16];
        // A known pattern fills the buffer, so a byte written past the reported length shows up in
        // the last loop, notably an SSRC after an 8-byte header.
        std::memset(out, 0xAA, sizeof out);
        int len = -1;
        EXPECT_EQ(MakeRtpHeader(c.seq, out, &len, c.pt, c.ts, c.marker), 0);
        EXPECT_EQ(len, static_cast<int>(c.expect.size()));
        EXPECT_EQ(Bytes(out, out + c.expect.size()), c.expect);
        for (size_t i = c.expect.size(); i < sizeof out; ++i) EXPECT_EQ(out[i], 0xAA) << i;
    }
}

TEST(RtpHeader, NullArguments) {
    uint8_t out[12];
    // The length pointer is optional and the header is still written. Without an output buffer the
    // call returns -1 and leaves the length alone.
    EXPECT_EQ(MakeRtpHeader(1, out, nullptr, 96, 0, 0), 0);
    EXPECT_EQ(out[3], 1);
    int len = 0;
    EXPECT_EQ(MakeRtpHeader(1, nullptr, &len, 96, 0, 0), -1);
    EXPECT_EQ(len, 0);
}

}  // namespace
