// Loopback sockets for the scripted peers of the tests and benchmarks: every one of them
// listens or receives on 127.0.0.1 only, on a port the system picks unless one is asked for.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tvtest {

inline sockaddr_in loopback_addr(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// The local port a socket is bound to.
inline int local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A socket of this type (SOCK_STREAM or SOCK_DGRAM) bound to 127.0.0.1:port, port 0 for any
// free one; -1 when it cannot be had.
inline int loopback_socket(int type, int port = 0) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Only for TCP: UDP ports with SO_REUSEADDR are shared with any other socket that sets it,
    // and a test running beside this one could take this one's datagrams.
    int one = 1;
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback_addr(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listening TCP socket on 127.0.0.1:port (0: any free port), or -1.
inline int loopback_listener(int backlog, int port = 0) {
    int fd = loopback_socket(SOCK_STREAM, port);
    if (fd >= 0 && listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listener whose connection the test accepts and never answers: a TLS handshake stalls.
struct MuteListener {
    int fd = loopback_listener(4);
    int port = local_port(fd);
    int conn = -1;
    ~MuteListener() {
        if (conn >= 0) close(conn);
        close(fd);
    }
    // True once a client is connected and has sent something (a TLS ClientHello).
    bool client_spoke() {
        if (conn < 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) != 1) return false;
            conn = accept(fd, nullptr, nullptr);
            if (conn < 0) return false;
        }
        char b[16];
        return recv(conn, b, sizeof b, MSG_DONTWAIT | MSG_PEEK) > 0;
    }
};

}  // namespace tvtest
