// The single place where a finished packet meets a socket.
#include "rtp/rtp_packet.h"

#include "tovanta/net.h"

namespace tv::rtp {

int SocketSink::send(const uint8_t *packet, int rtpLen) {
    // Stopping the session may close the slot from another thread at any time.
    const int fd = __atomic_load_n(slot_, __ATOMIC_ACQUIRE);
    if (interleaved_) return Zarn_Socket_Send(fd, packet, kPrefixLen + rtpLen, 1, nullptr, 0);
    return Zarn_Socket_Send(fd, packet + kPrefixLen, rtpLen, 0, addr_, port_);
}

}  // namespace tv::rtp
