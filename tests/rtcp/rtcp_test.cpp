// Sender report layout.
#include <gtest/gtest.h>

#include <vector>

#include "rtp/rtcp.h"

namespace {
// Reads a big-endian word; the casts come before the shifts so a high first byte never shifts into
// an int's sign bit.
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
}  // namespace

TEST(RtcpSenderReport, LayoutAndCname) {
    tv::rtcp::SenderInfo info{0x055AAEE0u, 0x0102030405060708ull, 90000, 12, 3456};
    uint8_t buf[128];
    size_t n = tv::rtcp::build_sender_report(buf, sizeof buf, info, "tovanta@host");
    // 28 bytes SR + 4 SDES header + 4 SSRC + 2 item header + 12 text + 1 END -> padded to 24.
    ASSERT_EQ(n, 28u + 24u);
    EXPECT_EQ(buf[0], 0x80);
    EXPECT_EQ(buf[1], 200);
    // RTCP counts length in 32-bit words minus one: 28 / 4 - 1 = 6.
    EXPECT_EQ(get32(buf) & 0xFFFF, 6u);
    EXPECT_EQ(get32(buf + 4), 0x055AAEE0u);
    EXPECT_EQ(get32(buf + 8), 0x01020304u);
    EXPECT_EQ(get32(buf + 12), 0x05060708u);
    EXPECT_EQ(get32(buf + 16), 90000u);
    EXPECT_EQ(get32(buf + 20), 12u);
    EXPECT_EQ(get32(buf + 24), 3456u);
    const uint8_t *s = buf + 28;
    EXPECT_EQ(s[0], 0x81);
    EXPECT_EQ(s[1], 202);
    EXPECT_EQ((get32(s) & 0xFFFF) * 4 + 4, 24u);  // length field matches the chunk
    EXPECT_EQ(get32(s + 4), 0x055AAEE0u);
    EXPECT_EQ(s[8], 1);
    EXPECT_EQ(s[9], 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(s + 10), 12), "tovanta@host");
    // Text ends at offset 22, so this covers byte 22 (END) and byte 23 (padding).
    for (size_t i = 10 + 12; i < 24; ++i) EXPECT_EQ(s[i], 0) << i;  // END and padding
    EXPECT_TRUE(tv::rtcp::is_rtcp(buf, n));
}

TEST(RtcpSenderReport, RefusesSmallBuffersAndCutsLongNames) {
    tv::rtcp::SenderInfo info{1, 0, 0, 0, 0};
    uint8_t small[40];
    // This name needs 28 + 28 = 56 bytes after padding, more than the 40 offered; refusal is a
    // return of 0.
    EXPECT_EQ(tv::rtcp::build_sender_report(small, sizeof small, info, "long-enough-name"), 0u);
    std::string huge(400, 'x');
    std::vector<uint8_t> big(600);
    size_t n = tv::rtcp::build_sender_report(big.data(), big.size(), info, huge.c_str());
    ASSERT_GT(n, 0u);
    // The CNAME length is a single byte, so 400 characters are cut to 255.
    EXPECT_EQ(big[28 + 9], 255);
    EXPECT_EQ(n % 4, 0u);
}

TEST(RtcpNtp, FromUnixTime) {
    uint64_t ntp = tv::rtcp::ntp_from_unix(0, 500000);
    EXPECT_EQ(ntp >> 32, 2208988800u);
    // Half a second, 500000 microseconds, is half of 2^32 in the NTP fraction.
    EXPECT_EQ(ntp & 0xFFFFFFFFu, 0x80000000u);
    // Version bits alone are not enough: the second byte, 0x60, is RTP payload type 96.
    EXPECT_FALSE(tv::rtcp::is_rtcp(reinterpret_cast<const uint8_t *>("\x80\x60\x00\x01"), 4));
}
