// Base64 text of any bytes into an output of exactly the documented size, and a round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tovanta/rtsp.h"

// Decodes the input as base64 text, then encodes the same bytes and decodes them back, aborting on
// a wrong length, a missing final zero or a changed byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 100000) return 0;
    const int len = static_cast<int>(size);
    std::vector<char> text(data, data + size);  // not NUL-terminated
    // Five characters count as two groups: 3 * ((5 + 3) / 4) = 6 bytes, plus the zero.
    std::vector<uint8_t> out(3 * ((size + 3) / 4) + 1);
    int outLen = -1;
    int n = base64_decode(text.data(), len, out.data(), &outLen);
    if (n != outLen || n != 3 * ((len + 3) / 4) || out[static_cast<size_t>(n)] != 0) abort();

    std::vector<char> enc(4 * ((size + 2) / 3) + 1);
    int m = base64_encode(enc.data(), data, static_cast<uint32_t>(size));
    if (m != 4 * ((len + 2) / 3) || enc[static_cast<size_t>(m)] != 0) abort();
    std::vector<uint8_t> back(3 * (static_cast<size_t>(m) / 4) + 1);
    if (base64_decode(enc.data(), m, back.data(), nullptr) != 3 * (m / 4)) abort();
    // One byte returns as three because padding counts, so only the first size bytes are compared.
    if (size > 0 && memcmp(back.data(), data, size) != 0) abort();
    return 0;
}
