// TLS 1.2/1.3 client over a connected TCP socket (RTSPS).
#pragma once

#include <cstddef>

namespace tv {
namespace net {

// False in a build without TLS (TOVANTA_TLS=OFF, or AUTO without OpenSSL).
bool tls_available();

struct TlsSettings {
    const char *host;    // the name or literal of the URL: SNI (names only) and the certificate check
    bool verify;         // false: no certificate check at all (a warning at every connect)
    const char *caFile;  // PEM file of trusted CAs, or null / ""
    const char *caDir;   // hashed CA directory, or null / ""
    int timeoutMs;       // bound of the handshake and of one blocked write
};

// Runs the handshake on fd (connected, blocking) and attaches the TLS stream to it (stream.h).
// The descriptor is non-blocking afterwards; shutdown() of it by another thread ends a handshake
// or a blocked write at once. On failure returns -1 and writes the reason into why.
int tls_connect(int fd, const TlsSettings &settings, char *why, size_t whySize);

}  // namespace net
}  // namespace tv
