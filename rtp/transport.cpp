// The single place where a finished packet meets a socket.
#include "rtp/rtp_packet.h"

#include "tovanta/codes.h"
#include "net/socket_util.h"
#include "tovanta/net.h"

namespace tv::rtp {

int SocketSink::send(const uint8_t *packet, int rtpLen) {
    // Stopping the session may close the slot from another thread at any time.
    const int fd = tv::net::load_slot(slot_);
    // On TCP the packets of one frame are handed over as a burst: all but the one carrying
    // the marker (the frame's last) tell the kernel more follows.
    const bool more = rtpLen > 1 && (packet[kPrefixLen + 1] & 0x80) == 0;
    const int ret = interleaved_ ? tv::net::send_stream(fd, packet, kPrefixLen + rtpLen, more)
                                 : Zarn_Socket_Send(fd, packet + kPrefixLen, rtpLen, 0, addr_, port_);
    if (ret == TOVANTA_OK && count_ != nullptr) {
        count_->packets++;
        // Every packet of ours carries the 12-byte header (payload types 96 and 97).
        count_->octets += static_cast<uint32_t>(rtpLen > kHeaderLen ? rtpLen - kHeaderLen : 0);
    }
    return ret;
}

}  // namespace tv::rtp
