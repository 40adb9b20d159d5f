// TLS 1.2/1.3 client over a connected TCP socket (RTSPS).
#pragma once

#include <cstddef>
#include <memory>

#include "net/stream.h"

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

// A handshake in steps on a connected socket, which is non-blocking from its start on.
class TlsHandshake {
public:
    virtual ~TlsHandshake() = default;
    // Null, with the reason in why, when the set-up fails.
    static std::unique_ptr<TlsHandshake> begin(int fd, const TlsSettings &settings, char *why, size_t whySize);
    // One go: kDone, kRead/kWrite (the readiness to wait for), or kFailed with the reason.
    virtual Want step(char *why, size_t whySize) = 0;
    // The stream once step gave kDone; the handshake is spent.
    virtual std::unique_ptr<Stream> take() = 0;
};

// Runs the whole handshake on fd (connected) within settings.timeoutMs and gives its stream.
// The descriptor is non-blocking afterwards; shutdown() of it by another thread ends a handshake
// or a blocked write at once. Null, with the reason in why, on failure.
std::unique_ptr<Stream> tls_connect(int fd, const TlsSettings &settings, char *why, size_t whySize);

}  // namespace net
}  // namespace tv
