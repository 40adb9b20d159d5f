#include "net/tls.h"

#include <cstdio>

#include "net/stream.h"

#if TOVANTA_HAVE_TLS

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/log.h"
#include "tovanta/codes.h"

namespace tv {
namespace net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatchBytes = 16 * 1024;  // one TLS record at most
constexpr int kCloseNotifyMs = 50;       // longest wait for room to write our close_notify

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd can go on with what OpenSSL asked for. False on time-out, or when the
// socket was shut down or failed.
bool wait_for(int fd, int sslError, Clock::time_point deadline) {
    for (;;) {
        // Worked out anew on each pass, so signals that interrupt poll() cannot stretch the wait
        // past the deadline.
        int left = ms_left(deadline);
        if (left == 0) return false;
        pollfd p{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        int rc = poll(&p, 1, left);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        // A shut-down socket reads as hung up; the next OpenSSL call sees it as closed.
        return true;
    }
}

void openssl_reason(char *why, size_t size, const char *what) {
    // Takes the oldest queued error, usually the nearest to the cause; the rest are dropped at the
    // end so they cannot colour a later call.
    unsigned long e = ERR_get_error();
    if (e != 0) {
        char text[160];
        ERR_error_string_n(e, text, sizeof text);
        snprintf(why, size, "%s: %s", what, text);
    } else {
        snprintf(why, size, "%s", what);
    }
    ERR_clear_error();
}

// Owns the SSL and SSL_CTX objects but not the descriptor, which must still be open when the
// stream is destroyed because the destructor may write to it.
class TlsStream final : public Stream {
public:
    TlsStream(int fd, SSL_CTX *ctx, SSL *ssl, int timeoutMs) : fd_(fd), ctx_(ctx), ssl_(ssl), timeoutMs_(timeoutMs) {}
    ~TlsStream() override {
        close_notify();
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }

    int send_all(const void *data, int len, bool more) override {
        // The packets of one frame go out as few records: a record per packet would double
        // the framing and the system calls.
        if (more && len <= kBatchBytes) {
            // With 16000 bytes batched, a packet of 1000 would make 17000, over 16384, so the
            // batch is written first and the packet starts a new one. TOVANTA_OK for a batched
            // packet means it was copied; a failure to send it shows up in a later call.
            if (fill_ + len > kBatchBytes && flush() != TOVANTA_OK) return TOVANTA_ERR_CONNECTION;
            memcpy(batch_ + fill_, data, static_cast<size_t>(len));
            fill_ += len;
            return TOVANTA_OK;
        }
        // The batch must leave before this packet to keep the byte order. Three packets of 1000
        // bytes, the last without `more`, go out as one write of 2000 and one of 1000.
        if (flush() != TOVANTA_OK) return TOVANTA_ERR_CONNECTION;
        return write(data, len);
    }

    int receive(void *buf, int size) override {
        ERR_clear_error();
        int n = SSL_read(ssl_, buf, size);
        if (n > 0) return n;
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            errno = EAGAIN;
            return -1;
        }
        ERR_clear_error();
        // An orderly close by the peer (SSL_ERROR_ZERO_RETURN) does not set broken_, so our own
        // close_notify can still be sent.
        if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) broken_ = true;
        if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) return 0;
        return -1;
    }

    // OpenSSL decrypts a whole record at a time: after a read of 1000 bytes from a record of 3000,
    // 2000 wait here while poll() may see nothing on the socket.
    bool buffered() const override { return SSL_pending(ssl_) > 0; }

    int write_now(const void *data, int len) override {
        if (flush() != TOVANTA_OK) return -1;
        ERR_clear_error();
        int n = SSL_write(ssl_, data, len);
        if (n > 0) return n;
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
            // broken_ stays false here: the session is intact and expects the same bytes again.
            errno = EAGAIN;
            return -1;
        }
        TV_LOGW("send data fail: TLS error %d  / %d    errno: %d\n", err, len, errno);
        ERR_clear_error();
        broken_ = true;
        return -1;
    }

private:
    // Both sides must say close_notify before they close (RFC 8446, 6.1). Ours is sent once and
    // the peer's answer is not awaited. OpenSSL forbids it after a fatal error, and a stream
    // whose write failed or that stop has shut down could not carry it.
    void close_notify() {
        // The empty send transmits nothing but fails once the socket is shut down for writing;
        // MSG_NOSIGNAL keeps that failure from raising SIGPIPE.
        if (broken_ || send(fd_, nullptr, 0, MSG_NOSIGNAL | MSG_DONTWAIT) != 0) return;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kCloseNotifyMs);
        for (;;) {
            ERR_clear_error();
            int rc = SSL_shutdown(ssl_);
            // 0 means ours is sent and the peer's has not come, 1 that both are done; either is
            // enough here.
            if (rc >= 0) break;
            int err = SSL_get_error(ssl_, rc);
            if (err != SSL_ERROR_WANT_WRITE || !wait_for(fd_, err, deadline)) break;
        }
        ERR_clear_error();
    }

    int flush() {
        if (fill_ == 0) return TOVANTA_OK;
        int n = fill_;
        // Reset before the write, so a failed batch is dropped and not sent a second time.
        fill_ = 0;
        return write(batch_, n);
    }

    int write(const void *data, int len) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
        for (;;) {
            ERR_clear_error();
            int n = SSL_write(ssl_, data, len);
            if (n > 0) return TOVANTA_OK;  // without partial writes a success is the whole buffer
            int err = SSL_get_error(ssl_, n);
            // The retry passes the same pointer and length, as OpenSSL requires of a write it
            // could not finish. The deadline covers the whole buffer and does not restart with
            // each wait.
            if ((err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) && wait_for(fd_, err, deadline)) continue;
            TV_LOGW("send data fail: TLS error %d  / %d    errno: %d\n", err, len, errno);
            ERR_clear_error();
            broken_ = true;
            TV_LOGW("send data fail....\n");
            return TOVANTA_ERR_CONNECTION;
        }
    }

    int fd_;
    SSL_CTX *ctx_;
    SSL *ssl_;
    int timeoutMs_;
    // Bytes waiting in batch_, from 0 to kBatchBytes.
    int fill_ = 0;
    bool broken_ = false;  // a fatal error or a failed write: no close_notify
    unsigned char batch_[kBatchBytes];
};

bool is_ip_literal(const char *host) {
    unsigned char a[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, a) == 1 || inet_pton(AF_INET6, host, a) == 1;
}

// Owns the SSL and SSL_CTX objects until take() passes them on, so an abandoned handshake frees
// them. The descriptor stays the caller's.
class Handshake final : public TlsHandshake {
public:
    Handshake(int fd, SSL_CTX *ctx, SSL *ssl, int timeoutMs) : fd_(fd), ctx_(ctx), ssl_(ssl), timeoutMs_(timeoutMs) {}
    ~Handshake() override {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }

    Want step(char *why, size_t whySize) override {
        ERR_clear_error();
        int rc = SSL_connect(ssl_);
        if (rc == 1) {
            TV_LOGI("TLS: %s, %s\n", SSL_get_version(ssl_), SSL_get_cipher_name(ssl_));
            return Want::kDone;
        }
        // Must directly follow SSL_connect, as it judges by that call's result and the error
        // queue. The two WANT results are no failure and leave why untouched.
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ) return Want::kRead;
        if (err == SSL_ERROR_WANT_WRITE) return Want::kWrite;
        if (SSL_get_verify_result(ssl_) != X509_V_OK) {
            snprintf(why, whySize, "certificate verify failed: %s",
                     X509_verify_cert_error_string(SSL_get_verify_result(ssl_)));
        } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            snprintf(why, whySize, "TLS handshake failed: connection closed by the server");
        } else {
            openssl_reason(why, whySize, "TLS handshake failed");
        }
        ERR_clear_error();
        return Want::kFailed;
    }

    std::unique_ptr<Stream> take() override {
        std::unique_ptr<Stream> st(new TlsStream(fd_, ctx_, ssl_, timeoutMs_));
        // The stream owns both objects now. The destructor's free calls ignore null; without these
        // resets they would release what the stream still uses.
        ctx_ = nullptr;
        ssl_ = nullptr;
        return st;
    }

private:
    int fd_;
    SSL_CTX *ctx_;
    SSL *ssl_;
    int timeoutMs_;
};

}  // namespace

bool tls_available() { return true; }

std::unique_ptr<TlsHandshake> TlsHandshake::begin(int fd, const TlsSettings &st, char *why, size_t whySize) {
    why[0] = '\0';
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        openssl_reason(why, whySize, "TLS set-up failed");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Lets a postponed write be repeated from a buffer at another address, which OpenSSL otherwise
    // rejects as a bad retry. The bytes must still be the same.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A record that carries no data (a session ticket) must not make a read wait for the next.
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    // A server that closes without close_notify has closed all the same.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Null and "" both count as not given. One usable entry is enough to replace the system store,
    // which is then not loaded.
    const bool ownCa = (st.caFile && st.caFile[0]) || (st.caDir && st.caDir[0]);
    if (st.verify) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        int ok = ownCa ? SSL_CTX_load_verify_locations(ctx, st.caFile && st.caFile[0] ? st.caFile : nullptr,
                                                       st.caDir && st.caDir[0] ? st.caDir : nullptr)
                       : SSL_CTX_set_default_verify_paths(ctx);
        if (ok != 1) {
            openssl_reason(why, whySize, ownCa ? "cannot load the CA file or directory" : "cannot load the system CA store");
            SSL_CTX_free(ctx);
            return nullptr;
        }
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        TV_LOGW("TLS: certificate verification is off; the server is not authenticated\n");
    }

    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        openssl_reason(why, whySize, "TLS set-up failed");
        // Covers both failures of the condition, since SSL_free ignores null. The context is
        // released separately because SSL_new takes a reference of its own.
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    const bool literal = is_ip_literal(st.host);
    // RFC 6066: no SNI for an address.
    if (!literal) SSL_set_tlsext_host_name(ssl, st.host);
    // The chain check alone would accept a trusted certificate issued for a different host, so the
    // expected name or address is set too. With partial wildcards off, "*.example.com" can match
    // but "w*.example.com" cannot.
    if (st.verify) {
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, st.host) : X509_VERIFY_PARAM_set1_host(param, st.host, 0);
        if (ok != 1) {
            openssl_reason(why, whySize, "TLS set-up failed (host name)");
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            return nullptr;
        }
    }

    // Non-blocking from here: every wait is a poll with a deadline, which a shutdown() ends.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<TlsHandshake>(new Handshake(fd, ctx, ssl, st.timeoutMs));
}

std::unique_ptr<Stream> tls_connect(int fd, const TlsSettings &st, char *why, size_t whySize) {
    std::unique_ptr<TlsHandshake> hs = TlsHandshake::begin(fd, st, why, whySize);
    if (hs == nullptr) return nullptr;
    // One deadline for all steps together: with 5000 ms, a first wait of 3000 leaves about 2000
    // for the rest.
    const auto deadline = Clock::now() + std::chrono::milliseconds(st.timeoutMs);
    for (;;) {
        const Want w = hs->step(why, whySize);
        if (w == Want::kDone) return hs->take();
        if (w == Want::kFailed) return nullptr;
        if (!wait_for(fd, w == Want::kWrite ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ, deadline)) {
            // wait_for returns false for an expired deadline as well as for a failed poll(); the
            // time left tells them apart.
            snprintf(why, whySize, "TLS handshake %s", ms_left(deadline) == 0 ? "timed out" : "interrupted");
            return nullptr;
        }
    }
}

}  // namespace net
}  // namespace tv

#else  // no TLS in this build

namespace tv {
namespace net {

bool tls_available() { return false; }

// Null with a filled why, the same failure contract as in the TLS build, so callers need no
// special case.
std::unique_ptr<TlsHandshake> TlsHandshake::begin(int, const TlsSettings &, char *why, size_t whySize) {
    snprintf(why, whySize, "this library was built without TLS");
    return nullptr;
}

std::unique_ptr<Stream> tls_connect(int, const TlsSettings &, char *why, size_t whySize) {
    snprintf(why, whySize, "this library was built without TLS");
    return nullptr;
}

}  // namespace net
}  // namespace tv

#endif
