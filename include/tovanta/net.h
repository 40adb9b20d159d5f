/* Sockets, resolving, sending and receiving (IPv4, blocking). */
#ifndef TOVANTA_NET_H
#define TOVANTA_NET_H

#include <stdint.h>
#include "records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The session record (session.h); only passed through. */
typedef struct PUSH_SESSION_T PUSH_SESSION_T;

TOVANTA_API int ConvertDomain2IP(const char *addr, char *out16);
TOVANTA_API int socket_bind(int fd, const char *localAddr, int port);
TOVANTA_API int socket_rand_port(int32_t *slot);
TOVANTA_API int initsock2ConnectServer(PUSH_SESSION_T *session);
/* transport 0: one UDP datagram to addr:port; any other value: the whole buffer over TCP
 * (one immediate retry of a failed send). This is not a session's TRANSPORT_*: TRANSPORT_UDP is
 * not 0 and sends on TCP. Returns 0; -1 for a bad descriptor or UDP destination, -2/-3 for a
 * missing buffer or length; -1000 when the TCP connection is unusable. */
TOVANTA_API int Zarn_Socket_Send(int fd, const void *data, int len, int transport, const char *addr,
                                 int port);
TOVANTA_API int Zarn_Socket_Recv(int fd, void *buf, int size);

#ifdef __cplusplus
}
#endif

#endif
