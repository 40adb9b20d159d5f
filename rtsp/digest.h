// Hashes for RTSP Digest authentication (RFC 1321 MD5, FIPS 180-4 SHA-256).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv {
namespace digest {

// Lower-case hexadecimal digests.
std::string md5_hex(const void *data, size_t len);
std::string sha256_hex(const void *data, size_t len);

inline std::string md5_hex(const std::string &s) { return md5_hex(s.data(), s.size()); }
inline std::string sha256_hex(const std::string &s) { return sha256_hex(s.data(), s.size()); }

}  // namespace digest
}  // namespace tv
