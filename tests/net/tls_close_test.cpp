// Closing a TLS stream: the peer receives close_notify before the connection ends, also when a
// session stops; a socket that stop has shut down gets no write; and a peer that reads nothing
// does not hold the close.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "net/socket_util.h"
#include "net/stream.h"
#include "net/conn.h"
#include "net/tls.h"
#include "session/session_fixture.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/rtsp_server.h"
#include "tovanta/options.h"

using namespace sessiontest;
using tvtest::wait_for;

namespace {

// A server context with a self-signed P-256 certificate made in memory.
SSL_CTX *server_ctx() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// One TLS connection on 127.0.0.1: the handshake, then what the client sends goes to a plain
// TCP port (the scripted RTSP server) and back, or nowhere. It tells how the client's stream
// ended. Every wait is bounded.
class TlsPeer {
public:
    enum End { kRunning, kCloseNotify, kWithoutCloseNotify };

    // forwardPort 0: what arrives is read and dropped. reading false: nothing is read after the
    // handshake (the client's sends back up).
    explicit TlsPeer(int forwardPort = 0, bool reading = true) : forwardPort_(forwardPort), reading_(reading) {
        listen_ = tvtest::loopback_listener(1);
        port_ = tvtest::local_port(listen_);
        thread_ = std::thread([this] { run(); });
    }
    ~TlsPeer() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }
    bool handshaken() const { return handshaken_.load(); }
    End end() const { return end_.load(); }

private:
    void run() {
        // OpenSSL answers a broken connection with an alert; its write must not end the test
        // program, while the client's side keeps SIGPIPE as a caller may have it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        SSL_CTX *ctx = server_ctx();
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        pollfd l{listen_, POLLIN, 0};
        while (!stop_ && Clock::now() < deadline && poll(&l, 1, 50) == 0) {
        }
        const int fd = l.revents != 0 ? accept(listen_, nullptr, nullptr) : -1;
        if (fd >= 0) serve(ctx, fd, deadline);
        if (fd >= 0) close(fd);
        SSL_CTX_free(ctx);
    }

    void serve(SSL_CTX *ctx, int fd, Clock::time_point deadline) {
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return;
        }
        handshaken_ = true;
        int plain = -1;
        if (forwardPort_ > 0) {
            plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = tvtest::loopback_addr(forwardPort_);
            if (connect(plain, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) stop_ = true;
        }
        char buf[16384];
        while (!stop_ && Clock::now() < deadline) {
            pollfd p[2] = {{fd, POLLIN, 0}, {plain, POLLIN, 0}};
            if (!reading_) p[0].fd = -1;
            if (!reading_ || SSL_pending(ssl) == 0) poll(p, 2, 50);
            if (reading_ && (SSL_pending(ssl) > 0 || p[0].revents != 0)) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) {
                    const int e = SSL_get_error(ssl, n);
                    if (e == SSL_ERROR_WANT_READ) continue;
                    end_ = e == SSL_ERROR_ZERO_RETURN ? kCloseNotify : kWithoutCloseNotify;
                    break;
                }
                if (plain >= 0 && !write_all(plain, buf, static_cast<size_t>(n))) break;
            }
            if (p[1].revents != 0) {
                const ssize_t n = recv(plain, buf, sizeof buf, 0);
                if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
            }
        }
        ERR_clear_error();
        if (plain >= 0) close(plain);
        SSL_free(ssl);
    }

    int listen_ = -1;
    int port_ = 0;
    const int forwardPort_;
    const bool reading_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> handshaken_{false};
    std::atomic<End> end_{kRunning};
    std::thread thread_;
};

// A client socket with its TLS stream, connected to the peer.
// A connection to the peer over TLS; its slot holds the descriptor.
struct TlsClient {
    int32_t slot = -1;
    tv::net::Conn conn{tv::net::Slots{&slot, {nullptr, nullptr}, {nullptr, nullptr}, nullptr}};

    explicit TlsClient(const TlsPeer &peer) {
        slot = tv::net::open_socket(SOCK_STREAM);
        sockaddr_in a = tvtest::loopback_addr(peer.port());
        if (connect(slot, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            conn.close_all();
            return;
        }
        tv::net::TlsSettings st{"127.0.0.1", false, nullptr, nullptr, 2000};
        char why[256];
        conn.secure(st, why, sizeof why);
    }
};

TEST(TlsClose, ClosingAStreamSendsCloseNotify) {
    struct Case {
        const char *name;
        bool shutDownFirst;  // as stop does to wake a blocked thread
        bool peerReads;
        TlsPeer::End want;
    } cases[] = {
        {"open connection", false, true, TlsPeer::kCloseNotify},
        // No write goes to a socket that takes none: a SIGPIPE would end this program, which does
        // not ignore it.
        {"socket shut down first", true, true, TlsPeer::kWithoutCloseNotify},
        {"peer reads nothing", false, false, TlsPeer::kRunning},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TlsPeer peer(0, c.peerReads);
        TlsClient client(peer);
        const int32_t slot = client.slot;
        ASSERT_GT(slot, 0);
        ASSERT_TRUE(wait_for([&] { return peer.handshaken(); }, 3000));
        if (!c.peerReads) {
            // The socket's buffers full, so close_notify finds no room.
            char junk[65536] = {};
            for (int i = 0; i < 10000 && send(slot, junk, sizeof junk, MSG_DONTWAIT | MSG_NOSIGNAL) > 0; ++i) {
            }
        }
        if (c.shutDownFirst) shutdown(slot, SHUT_RDWR);
        const auto t0 = Clock::now();
        client.conn.close_rtsp();
        EXPECT_LT(secs_since(t0), 1.0);
        EXPECT_EQ(client.slot, -1);
        if (c.want != TlsPeer::kRunning) {
            ASSERT_TRUE(wait_for([&] { return peer.end() != TlsPeer::kRunning; }, 3000));
        }
        EXPECT_EQ(peer.end(), c.want);
    }
}

// The handshake in steps, as a shared loop runs it: each step names the readiness to wait for,
// the connection ends up holding the stream, and its close says close_notify.
TEST(TlsClose, HandshakeInStepsGivesTheConnectionItsStream) {
    TlsPeer peer;
    int32_t slot = tv::net::open_socket(SOCK_STREAM);
    tv::net::Conn conn(tv::net::Slots{&slot, {nullptr, nullptr}, {nullptr, nullptr}, nullptr});
    sockaddr_in a = tvtest::loopback_addr(peer.port());
    ASSERT_EQ(connect(slot, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    tv::net::TlsSettings st{"127.0.0.1", false, nullptr, nullptr, 2000};
    char why[256] = {};
    tv::net::Want w = conn.tls_start(st, why, sizeof why);
    int waits = 0;
    for (; waits < 50 && (w == tv::net::Want::kRead || w == tv::net::Want::kWrite); ++waits) {
        pollfd p{slot, static_cast<short>(w == tv::net::Want::kRead ? POLLIN : POLLOUT), 0};
        ASSERT_GT(poll(&p, 1, 2000), 0);
        w = conn.tls_step(why, sizeof why);
    }
    ASSERT_EQ(w, tv::net::Want::kDone) << why;
    EXPECT_GT(waits, 0);
    EXPECT_TRUE(conn.secured());
    ASSERT_TRUE(wait_for([&] { return peer.handshaken(); }, 3000));
    conn.close_rtsp();
    EXPECT_EQ(slot, -1);
    ASSERT_TRUE(wait_for([&] { return peer.end() != TlsPeer::kRunning; }, 3000));
    EXPECT_EQ(peer.end(), TlsPeer::kCloseNotify);
}

// A recording session over rtsps stops: TEARDOWN, then close_notify, then the close.
TEST(TlsClose, StoppedSessionSendsCloseNotify) {
    tvtest::RtspServer server;
    TlsPeer peer(server.port());
    tvtest::LogCapture logs;
    Pusher p;
    ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_TLS_VERIFY, 0), 0);
    const std::string url = "rtsps://127.0.0.1:" + std::to_string(peer.port()) + "/live";
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    ASSERT_EQ(Tovanta_StartUrl(p.h, url.c_str(), TRANSPORT_TCP, &d, 1024), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 5000));
    uint8_t frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3, 4};
    MEDIA_FRAME_T m{};
    m.mediaType = MEDIA_TYPE_VIDEO;
    m.frameType = FRAME_TYPE_KEY;
    m.data = frame;
    m.u32AVFrameLen = sizeof frame;
    m.timestampSec = 1;
    ASSERT_EQ(ZarnStreamPusher_PushFrame(p.h, &m), 0);
    ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 1; }, 3000));

    ASSERT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
    ASSERT_TRUE(wait_for([&] { return peer.end() != TlsPeer::kRunning; }, 3000));
    EXPECT_EQ(peer.end(), TlsPeer::kCloseNotify);
    EXPECT_EQ(methods(server.requests()).back(), "TEARDOWN");
}

}  // namespace
