// Text routines take char, which is signed on x86-64 and unsigned on AArch64: bytes of 0x80 and
// above must mean the same on both.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "tovanta/rtsp.h"

#if defined(__aarch64__)
static_assert(std::is_unsigned<char>::value, "AArch64 Linux: plain char is unsigned");
#elif defined(__x86_64__)
static_assert(std::is_signed<char>::value, "x86-64: plain char is signed");
#endif

namespace {

std::vector<uint8_t> decode(const std::string &text) {
    std::vector<uint8_t> out(text.size() / 4 * 3 + 4, 0);
    int outLen = -1;
    int n = base64_decode(text.data(), static_cast<int>(text.size()), out.data(), &outLen);
    EXPECT_EQ(n, outLen);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

TEST(CharSignedness, HighBytesInBase64TextCountAsOutsideTheAlphabet) {
    const std::vector<uint8_t> outside = decode("!!!!");
    for (int b = 0x80; b <= 0xFF; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(decode(std::string(4, static_cast<char>(b))), outside);
        // Mixed with alphabet characters, the high byte takes the same place in the shifts.
        std::string mixed = "QU";
        mixed += static_cast<char>(b);
        mixed += '!';
        EXPECT_EQ(decode(mixed), decode("QU!!"));
    }
}

TEST(CharSignedness, EveryByteValueSurvivesABase64RoundTrip) {
    std::vector<uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(255 - i);
    for (size_t len : {size_t{1}, size_t{2}, size_t{3}, size_t{128}, size_t{256}}) {
        SCOPED_TRACE(len);
        std::vector<char> text((len + 2) / 3 * 4 + 1, 'x');
        int n = base64_encode(text.data(), bytes.data(), static_cast<uint32_t>(len));
        ASSERT_EQ(n, static_cast<int>((len + 2) / 3 * 4));
        std::vector<uint8_t> back = decode(std::string(text.data(), static_cast<size_t>(n)));
        ASSERT_GE(back.size(), len);  // padding is not subtracted
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + len),
                  std::vector<uint8_t>(bytes.begin(), bytes.begin() + len));
    }
}

}  // namespace
