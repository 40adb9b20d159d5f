/*
 * Converts between bytes and Base64 text, for the library through b64_encode() and b64_decode()
 * and for C callers through base64_encode() and base64_decode(). The exported pair checks
 * arguments and result range, then calls the internal pair, which trusts its caller to supply a
 * large enough buffer.
 */
#include <climits>
#include <cstring>

#include "platform/guard.h"
#include "platform/log.h"
#include "rtsp/rtsp_internal.h"
#include "tovanta/rtsp.h"

namespace tv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' maps to 0 like a missing character; bytes outside the alphabet give 255.
struct DecodeTable {
    uint8_t v[256];
    constexpr DecodeTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 255;
        // The index of a character in the alphabet is its 6-bit value: 'A' is 0, 'a' is 26, '/' is
        // 63.
        for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
        v[static_cast<uint8_t>('=')] = 0;
    }
};
constexpr DecodeTable kDecode;

}  // namespace

// `out` must hold 4 characters for each started group of 3 bytes, plus the NUL, which the result
// does not count.
size_t b64_encode(char *out, const uint8_t *in, size_t n) {
    size_t o = 0;
    size_t i = 0;
    // i never passes n, so the unsigned difference cannot wrap. "Man" is 4D 61 6E, split into 19,
    // 22, 5, 46: "TWFu".
    for (; n - i > 2; i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    // One byte left fills two characters and two pads: "M" gives "TQ==". Two bytes left give three
    // and one: "Ma" gives "TWE=".
    if (n - i == 1) {
        uint32_t v = uint32_t{in[i]} << 16;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (n - i == 2) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = '=';
    }
    out[o] = '\0';
    return o;
}

// Every started group of 4 characters writes 3 bytes, padded or not: "TQ==" yields 4D 00 00 and
// returns 3. `out` needs one byte more for the closing zero.
size_t b64_decode(const char *in, size_t len, uint8_t *out) {
    size_t o = 0;
    for (size_t g = 0; g < len; g += 4) {
        uint32_t q[4] = {0, 0, 0, 0};
        for (size_t k = 0; k < 4 && g + k < len; ++k) q[k] = kDecode.v[static_cast<uint8_t>(in[g + k])];
        out[o++] = static_cast<uint8_t>((q[0] << 2) | (q[1] >> 4));
        out[o++] = static_cast<uint8_t>((q[1] << 4) | (q[2] >> 2));
        out[o++] = static_cast<uint8_t>((q[2] << 6) | q[3]);
    }
    out[o] = '\0';
    return o;
}

}  // namespace tv

extern "C" {

// Returns the character count, 0 for empty input. The limit is 1610612733 bytes with a 32-bit int,
// which become 2147483644 characters.
int base64_encode(char *out, const uint8_t *in, uint32_t count) {
    return tv::guard("base64_encode", TOVANTA_ERR_INVALID, [&] {
        if (out == nullptr || (in == nullptr && count > 0)) {
            TV_LOGW("base64_encode: invalid argument\n");
            return TOVANTA_ERR_INVALID;
        }
        // The character count must fit the int result.
        if (count > static_cast<uint32_t>(INT_MAX / 4) * 3) {
            TV_LOGW("base64_encode: input of %u bytes too long\n", count);
            return TOVANTA_ERR_INVALID;
        }
        return static_cast<int>(tv::b64_encode(out, in, count));
    });
}

int base64_decode(const char *in, int len, uint8_t *out, int *outLen) {
    return tv::guard("base64_decode", TOVANTA_ERR_INVALID, [&] {
        // Empty input is a success and is tested before the pointers, so null is accepted for any
        // of them here.
        if (len <= 0) {
            if (outLen != nullptr) *outLen = 0;
            if (out != nullptr) out[0] = 0;
            return 0;
        }
        if (in == nullptr || out == nullptr) {
            if (outLen != nullptr) *outLen = 0;
            TV_LOGW("base64_decode: invalid argument\n");
            return TOVANTA_ERR_INVALID;
        }
        int n = static_cast<int>(tv::b64_decode(in, static_cast<size_t>(len), out));
        if (outLen != nullptr) *outLen = n;
        return n;
    });
}

}  // extern "C"
