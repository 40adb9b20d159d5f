// Small socket helpers shared by the network layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <sys/socket.h>

namespace tv {
namespace net {

// socket() that never hands out descriptor 0: a session slot holding 0 counts as closed,
// so such a descriptor would leak. Returns the descriptor or -1.
int open_socket(int type, int family = AF_INET);

// One address of the server, in the order the resolver gave.
struct ResolvedAddr {
    sockaddr_storage addr;
    socklen_t len;
};
// Fills at most max addresses of host (a name, an IPv4 or an IPv6 literal) with port, IPv6 and
// IPv4 (AF_UNSPEC, through the resolver seam of connect_error.h); returns how many. 0 when the
// name does not resolve, with the getaddrinfo code in *gaiError.
int resolve_all(const char *host, int port, ResolvedAddr *out, int max, int *gaiError);
// The lookup's part of resolve_all: the usable addresses of res (which it frees) with port.
int addresses_of(addrinfo *res, int port, ResolvedAddr *out, int max, int *gaiError);
// The hints resolve_all looks names up with.
addrinfo stream_hints();
// Numeric text of an address ("127.0.0.1", "::1").
void address_text(const ResolvedAddr &a, char *out, size_t size);

// Zarn_Socket_Send and Zarn_Socket_Recv (a plain socket of the caller's).
int socket_send(int fd, const void *data, int len, int transport, const char *addr, int port);
int socket_recv(int fd, void *buf, int size);
// socket_bind (IPv4, localAddr null for any) and socket_rand_port.
int bind_ipv4(int fd, const char *localAddr, int port);
int bind_random_port(const int32_t *slot);

// The TCP send of socket_send (whole buffer, one immediate retry after a failed send).
// `more` tells the kernel another packet of the same frame follows at once, so it can fill
// segments instead of sending one per packet; the last packet of a frame goes out without it.
int send_stream(int fd, const void *data, int len, bool more);

// Zarn_Socket_Send's transport argument (not a session's TRANSPORT_*: TRANSPORT_UDP is not 0).
constexpr int kSendDatagram = 0;
constexpr int kSendStream = 1;

// Names longer than this are refused; dotted IPv4 text is at most kMaxDottedLen bytes.
constexpr size_t kMaxNameLen = 127;
constexpr size_t kMaxDottedLen = 15;

// The time-outs, TCP_NODELAY and send buffer of a new RTSP socket.
void configure_stream_socket(int fd);

// Opens the UDP sockets of one stream: RTP on a random even port p, RTCP on p + 1, both
// within lo..hi. A hundred random draws, then every pair in turn from a random one. Returns p
// with the descriptors in *rtpFd and *rtcpFd, or -1 (nothing left open) when no pair is free
// or none can be bound.
constexpr int kLowestClientPort = 1024;
int open_udp_pair(int family, int *rtpFd, int *rtcpFd, int lo = kLowestClientPort, int hi = 65535);
// The pairs (even p, p + 1) within lo..hi.
int udp_pairs_in(int lo, int hi);

// The random numbers of the client ports: 32 bits from the system's random source, different in
// every process (no rand(), whose unseeded sequence every process repeats). Safe on any thread.
uint32_t port_draw();
// One draw of a client port: an even number from 1024 to 65534, or 0 for a draw outside.
int draw_even_port();
// Tests put in a draw of their own (null: the system's).
using PortDrawFn = uint32_t (*)();
void set_port_draw(PortDrawFn fn);

// The address of a UDP destination: numeric IPv4 or IPv6 text and a port. False when either
// is not usable.
bool datagram_address(const char *addr, int port, sockaddr_storage *out, socklen_t *len);

// Loads and stores of a socket slot that another thread may read at the same time.
inline int32_t load_slot(const int32_t *slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }
inline void store_slot(int32_t *slot, int32_t v) { __atomic_store_n(slot, v, __ATOMIC_RELEASE); }

}  // namespace net
}  // namespace tv
