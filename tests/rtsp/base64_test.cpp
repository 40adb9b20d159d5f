/*
 * Checks the Base64 encoder and decoder against fixed tables, then against each other. Both tables
 * put filler bytes behind the result, so a write past the terminating zero shows up as well as
 * wrong output. The calls return the number of bytes produced, and a negative value when the
 * output buffer is null. The round trip feeds encoder output straight to the decoder and so ties
 * the two size formulas together.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tovanta/rtsp.h"

namespace {

TEST(Base64, Encode) {
    struct Case {
        std::vector<uint8_t> in;
        const char *out;
    } cases[] = {
        {{'a', 'b', 'c'}, "YWJj"},
        {{0xFF}, "/w=="},
        {{}, ""},
        {{0xFF, 0xFE}, "//4="},
        {{0x67, 0x42, 0x00, 0x1F}, "Z0IAHw=="},
        {{0xFB, 0xEF, 0xBE}, "++++"},  // the two last alphabet characters
        {{0x00, 0x00, 0x00}, "AAAA"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.out);
        char out[32];
        memset(out, 'x', sizeof out);
        int n = base64_encode(out, k.in.data(), static_cast<uint32_t>(k.in.size()));
        EXPECT_EQ(n, static_cast<int>(strlen(k.out)));
        EXPECT_STREQ(out, k.out);
        EXPECT_EQ(out[n + 1], 'x');  // exactly one NUL after the text
    }
    EXPECT_LT(base64_encode(nullptr, cases[0].in.data(), 3), 0);
    EXPECT_LT(base64_encode(nullptr, nullptr, 0), 0);
}

TEST(Base64, Decode) {
    struct Case {
        const char *in;
        int len;
        std::vector<uint8_t> out;  // padding is not subtracted: three bytes per group
    } cases[] = {
        {"QUJD", 4, {'A', 'B', 'C'}},
        {"QUJDR", 5, {'A', 'B', 'C', 0x44, 0x00, 0x00}},
        {"QQ==", 4, {0x41, 0x00, 0x00}},
        {"QUJDxxxx", 4, {'A', 'B', 'C'}},  // nothing beyond len is read
        {"Z0IAHw==", 8, {0x67, 0x42, 0x00, 0x1F, 0x00, 0x00}},
        {"+/+/", 4, {0xFB, 0xFF, 0xBF}},
        // Outside the alphabet: 255 goes into the shifts, each byte cut to 8 bits.
        {"!!!!", 4, {0xFF, 0xFF, 0xFF}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.in);
        // Two bytes beyond the result: one for the terminating zero, one that must keep 0xAA. For
        // "QUJDR" the lone R (17) begins a second group and gives 17 << 2 = 0x44, then two zeros.
        std::vector<uint8_t> out(k.out.size() + 2, 0xAA);
        int outLen = -7;
        int n = base64_decode(k.in, k.len, out.data(), &outLen);
        EXPECT_EQ(n, static_cast<int>(k.out.size()));
        EXPECT_EQ(outLen, n);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), k.out);
        EXPECT_EQ(out[n], 0);
        EXPECT_EQ(out[n + 1], 0xAA);
    }
}

TEST(Base64, DecodeNothing) {
    for (int len : {0, -1, -100}) {
        uint8_t out[2] = {0xAA, 0xAA};
        int outLen = 99;
        EXPECT_EQ(base64_decode("QUJD", len, out, &outLen), 0);
        EXPECT_EQ(outLen, 0);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], 0xAA);
    }
    int outLen = 99;
    uint8_t out[8];
    // A null input still sets outLen to 0, whereas a null outLen is accepted.
    EXPECT_LT(base64_decode(nullptr, 4, out, &outLen), 0);
    EXPECT_EQ(outLen, 0);
    EXPECT_LT(base64_decode("QUJD", 4, nullptr, &outLen), 0);
    EXPECT_EQ(base64_decode("QUJD", 4, out, nullptr), 3);
}

TEST(Base64, RoundTripAllLengths) {
    std::vector<uint8_t> in;
    for (int len = 0; len < 300; ++len) {
        // Four characters for each three bytes begun, plus the NUL: len 4 gives 8 characters.
        std::string text(4 * ((len + 2) / 3) + 1, '\0');
        int n = base64_encode(&text[0], in.data(), static_cast<uint32_t>(in.size()));
        ASSERT_EQ(n, 4 * ((len + 2) / 3));
        std::vector<uint8_t> back(3 * ((n + 3) / 4) + 1);
        int m = base64_decode(text.data(), n, back.data(), nullptr);
        ASSERT_EQ(m, 3 * (n / 4));
        // Decoding yields whole groups, so 4 bytes come back as 6; the comparison covers the
        // input's length alone.
        ASSERT_TRUE(std::equal(in.begin(), in.end(), back.begin())) << len;
        // Appended last, so that in holds len bytes at the top of each pass. As 37 is odd, the
        // values run through all 256 bytes before repeating.
        in.push_back(static_cast<uint8_t>(len * 37 + 11));
    }
}

}  // namespace
