// The connection of a session: the RTSP socket (with its TLS stream), the UDP sockets and their
// destinations. Everything the push thread sends while recording goes through it: RTP, RTCP,
// the keep-alive and TEARDOWN; it is the only writer of the interleaved framing.
//
// A frame's packets are gathered in a FrameBatch first and leave in one system call: on TCP
// one sendmsg whose iovecs are the packets' heads and slices of the frame (no copy of the
// frame), resumed after a partial write, so no other frame or RTCP packet ever comes between
// them on the wire; on UDP one sendmmsg, each message a run of equal datagrams that the kernel
// segments (UDP_SEGMENT) where it can, else one datagram per message.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtp/rtp_packet.h"
#include "session/session_state.h"

namespace tv {

// The packets of one frame; the heads are kept here, the bodies stay in the frame.
class FrameBatch final : public rtp::Sink {
public:
    struct Entry {
        uint8_t bytes[rtp::kPrefixLen + rtp::kMaxHead];  // interleaved prefix, then the head
        int headLen;                                      // of the head, prefix not counted
        const uint8_t *body;
        int bodyLen;
        int rtp_len() const { return headLen + bodyLen; }
    };

    int send(const rtp::Packet &p) override;
    void clear() { entries_.clear(); }
    // Every packet on this interleaved channel.
    void set_channel(uint8_t channel);
    const std::vector<Entry> &entries() const { return entries_; }
    // What the sender reports count for the batch: packets, and payload octets.
    rtp::SendCount count() const;
    // Its bytes on an interleaved stream, prefixes included.
    size_t wire_bytes() const;

private:
    std::vector<Entry> entries_;
};

// The push thread's batch, reused frame after frame.
FrameBatch &frame_batch();

// All packets of a batch on a stream socket, interleaved: one sendmsg (or a few for frames of
// more than kMaxIov pieces), resumed after partial writes; a TLS stream gets the packets one by
// one and batches them into records itself. TOVANTA_OK, or TOVANTA_ERR_CONNECTION.
int send_batch_stream_now(int fd, const FrameBatch &b);
// The same for the push thread, which sends every queued frame in one go: with defer, a batch
// that fits the outbox (this thread's, kOutboxBytes) is copied there and leaves with the next
// batch sent without defer, or with flush_stream; a batch that does not fit leaves at once,
// after what the outbox holds, in the same sendmsg. A TLS stream sends at once.
constexpr size_t kOutboxBytes = 256 * 1024;
int send_batch_stream(int fd, const FrameBatch &b, bool defer = false);
// Sends what the outbox holds for fd. TOVANTA_ERR_CONNECTION (the bytes dropped) when the send
// fails or the outbox was filled for another socket.
int flush_stream(int fd);
// Forgets what the outbox holds: its connection is gone.
void drop_pending_stream();
// True while the outbox holds bytes.
bool stream_pending();
// Grows the send buffer of a stream socket to hold a frame of this many bytes (a power of two,
// at most kMaxSendBuffer); it never shrinks. The buffer set at connect (32 kB) holds a single
// segment on loopback and other large-MTU paths: a bigger frame then leaves one buffer's worth
// per ACK, and a receiver that delays its ACKs (40 ms on Linux) takes a key frame in over
// hundreds of ms and stamps its packets by that late arrival. Sized to the frame, the kernel
// takes the frame whole and sends it at the path's pace.
constexpr int kMaxSendBuffer = 4 << 20;
void fit_send_buffer(int fd, size_t bytes);

// The kernel refused a datagram of the frame (EPERM of a firewall, ENETUNREACH, ENOBUFS...): the
// frame did not leave whole and counts as not sent; what follows it was not tried.
constexpr int kSendRefused = -4;

// All packets of a batch as UDP datagrams to dst: TOVANTA_OK when the kernel took every one,
// else kSendRefused with its errno in *refusedErrno (when given). An ECONNREFUSED (the ICMP
// report of an earlier datagram) gives the datagram in hand one more try first.
int send_batch_datagrams(int fd, const sockaddr *dst, socklen_t dstLen, const FrameBatch &b,
                         int *refusedErrno = nullptr);

// The sendmsg of the stream sends; tests put one in that writes less than asked (null: the
// system's).
using SendmsgFn = ssize_t (*)(int fd, const msghdr *m, int flags);
void set_stream_sendmsg(SendmsgFn fn);

// The sendmmsg of the datagram sends; tests put in one that fails (null: the system's).
using SendmmsgFn = int (*)(int fd, mmsghdr *msgs, unsigned n, int flags);
void set_datagram_sendmmsg(SendmmsgFn fn);

// Off: datagrams go without UDP_SEGMENT (as after a kernel refused it). For the tests of the
// fallback.
void set_udp_segmentation(bool on);
bool udp_segmentation();

// How long every UDP send of a stream may be refused before the connection is rebuilt.
constexpr uint64_t kRefusedRebuildMs = 3000;

// The server or the network takes no UDP media: the next connection (at once) and every later
// one use TCP. Logs the cause ("RTSP: UDP transport <cause>, the next connection uses TCP");
// with a reason, raises PUSH_EVENT_RTSP_STATUS with 461 and that reason (a refusal of the
// server's has its own event). Nothing on a TCP session.
constexpr int kStatusUnsupportedTransport = 461;
void fall_back_to_tcp(Session *s, const char *cause, const char *reason);

// Errors of a UDP send that say no datagram of ours can reach the server: no route, or a
// firewall rule.
bool no_udp_route(int err);

class Connection {
public:
    explicit Connection(Session *s) : s_(s) {}

    // Resolves the server, connects (each address in turn) and, for UDP transport, opens the
    // sockets of both streams; initsock2ConnectServer.
    int open();
    // Closes every socket of the connection.
    void close_all();

    bool interleaved() const;
    // A frame's packets on the stream's route. TOVANTA_OK, TOVANTA_ERR_CONNECTION,
    // TOVANTA_ERR_INVALID for a UDP destination that is not usable (nothing sent), or
    // kSendRefused. A run of refused UDP sends is logged once when it begins and once when it
    // ends; one that lasts kRefusedRebuildMs, with every frame of the stream refused, gives
    // TOVANTA_ERR_CONNECTION, so the connection is rebuilt (a new route, maybe another address).
    // A stream whose first datagrams find no route (no_udp_route) moves the session to TCP
    // (fall_back_to_tcp) unless TOVANTA_OPT_UDP_STRICT, and gives TOVANTA_ERR_CONNECTION.
    // With defer, a TCP frame may wait in the outbox until flush (or the next frame sent).
    int send_frame(bool video, const FrameBatch &b, bool defer = false);
    // What waits in the outbox, on the RTSP connection: TOVANTA_OK or TOVANTA_ERR_CONNECTION.
    // RTCP and requests flush it first, so the wire keeps the order of sending.
    int flush();
    // False over UDP without the server's RTCP port: there is nowhere to send reports.
    bool has_rtcp_route(bool video) const;
    // One RTCP compound packet of a stream: on its interleaved channel, or to the server's RTCP
    // port. False when the RTSP connection is unusable.
    bool send_rtcp(bool video, const uint8_t *packet, size_t len);
    // A request of ours (keep-alive, TEARDOWN) on the RTSP connection: as send_request.
    int send_request(const char *text, int len);

private:
    int datagram_outcome(bool video, int rc, int err);

    Session *s_;
};

}  // namespace tv
