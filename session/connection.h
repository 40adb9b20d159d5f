// The connection of a session: an adapter from the session record to its net::Conn, which owns
// the RTSP socket (with its TLS stream), the UDP sockets and their destinations and makes every
// system call. Everything the push thread sends while recording goes through it: RTP, RTCP, the
// keep-alive and TEARDOWN.
//
// A frame's packets are gathered in a FrameBatch first and leave in one system call: on TCP
// one sendmsg whose iovecs are the packets' heads and slices of the frame (no copy of the
// frame), resumed after a partial write, so no other frame or RTCP packet ever comes between
// them on the wire; on UDP one sendmmsg, each message a run of equal datagrams that the kernel
// segments (UDP_SEGMENT) where it can, else one datagram per message. The frames of a turn go
// together: in one sendmsg through the outbox, or in one sendmmsg per stream socket.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/conn.h"
#include "rtp/rtp_packet.h"
#include "session/session_state.h"

namespace tv {

static_assert(rtp::kPrefixLen == net::kWirePrefix && rtp::kMaxHead <= net::kWireHeadMax,
              "a packet's prefix and head fit the wire record");

// The packets of one frame; the heads are kept here, the bodies stay in the frame.
class FrameBatch final : public rtp::Sink {
public:
    using Entry = net::WirePacket;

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

// The batch sends on a socket of the caller's (the exported senders and the tests), through
// the connection's send path (net/conn.h): all packets interleaved, whole; with defer, through
// this thread's outbox.
int send_batch_stream_now(int fd, const FrameBatch &b);
constexpr size_t kOutboxBytes = net::Conn::kOutboxBytes;
int send_batch_stream(int fd, const FrameBatch &b, bool defer = false);
inline int flush_stream(int fd) { return net::flush_deferred(fd); }
inline void drop_pending_stream() { net::drop_deferred(); }
// Grows the send buffer of a stream socket to hold a frame of this many bytes. The buffer set at
// connect (32 kB) holds a single segment on loopback and other large-MTU paths: a bigger frame
// then leaves one buffer's worth per ACK, and a receiver that delays its ACKs (40 ms on Linux)
// takes a key frame in over hundreds of ms and stamps its packets by that late arrival. Sized to
// the frame, the kernel takes the frame whole and sends it at the path's pace.
using net::fit_send_buffer;
using net::kMaxSendBuffer;

// The kernel refused a datagram of the frame: the frame did not leave whole and counts as not
// sent; what follows it was not tried.
using net::kSendRefused;

// All packets of a batch as UDP datagrams to dst (net::send_datagrams).
int send_batch_datagrams(int fd, const sockaddr *dst, socklen_t dstLen, const FrameBatch &b,
                         int *refusedErrno = nullptr);

using net::SendmmsgFn;
using net::SendmsgFn;
using net::set_datagram_sendmmsg;
using net::set_stream_sendmsg;
using net::set_udp_segmentation;
using net::udp_segmentation;

// A UDP frame waits to leave with the others of its turn (Connection::outcome).
constexpr int kFrameHeld = 2;
// The bytes of the UDP frames held for one turn; a frame that does not fit goes at once.
constexpr size_t kHeldBytes = net::Conn::kOutboxBytes;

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

// The session's connection, made at its first use.
net::Conn &conn_of(Session *s);
// Frees it (release; fixtures that make sessions of their own).
void conn_release(Session *s);

class Connection {
public:
    explicit Connection(Session *s) : s_(s) {}

    // Resolves the server, connects (each address in turn) and, for UDP transport, opens the
    // sockets of both streams; initsock2ConnectServer.
    int open();
    // The same without waiting, for a shared loop: start_open, then open_step after each wait
    // for the readiness it names (net::Conn::start_connect). kDone and kFailed leave the
    // session as open does; abandon_open ends it on stop as a failed open.
    net::Want start_open(net::Connected *out);
    net::Want open_step(net::Connected *out);
    void abandon_open(net::Connected *out);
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
    // A UDP frame of a stream whose datagrams go through is held instead (its bytes copied, so
    // the frame may be overwritten): the frames held leave at flush, or with a frame sent without
    // defer, in one sendmmsg per stream socket. *ticket then names the frame (else -1) and
    // outcome() tells, after the send, what send_frame would have returned for it alone.
    int send_frame(bool video, const FrameBatch &b, bool defer = false, int *ticket = nullptr);
    // What waits in the outbox, on the RTSP connection, or the UDP frames held: TOVANTA_OK or
    // TOVANTA_ERR_CONNECTION (a held frame's outcome). RTCP and requests flush it first, so the
    // wire keeps the order of sending.
    int flush();
    // A held frame's outcome: kFrameHeld until it was sent; TOVANTA_ERR_CONNECTION for a ticket
    // dropped. Kept until forget_outcomes (nothing held then).
    int outcome(int ticket) const;
    void forget_outcomes();
    // False over UDP without the server's RTCP port: there is nowhere to send reports.
    bool has_rtcp_route(bool video) const;
    // One RTCP compound packet of a stream: on its interleaved channel, or to the server's RTCP
    // port. False when the RTSP connection is unusable.
    bool send_rtcp(bool video, const uint8_t *packet, size_t len);
    // A request of ours (keep-alive, TEARDOWN) on the RTSP connection: as send_request.
    int send_request(const char *text, int len);
    // TLS on the connected socket (rtsps). False, every socket closed, the reason in why.
    bool secure(const net::TlsSettings &t, char *why, size_t whySize);
    // The handshake in steps (net::Conn::tls_start, tls_step).
    net::Want start_secure(const net::TlsSettings &t, char *why, size_t whySize);
    net::Want secure_step(char *why, size_t whySize);
    // Receives on the RTSP connection (net::Conn::receive, receive_now).
    int receive(void *buf, int size);
    int receive_now(void *buf, int size);
    // Bytes TLS holds that a poll does not see.
    bool buffered() const;
    // One datagram from a stream's RTCP socket, never waiting.
    int receive_rtcp(bool video, void *buf, int size);
    // True while the outbox holds bytes or UDP frames are held; drop_pending forgets them (the
    // connection is gone).
    bool pending() const;
    void drop_pending();
    // UDP frames held for the end of the turn.
    bool holds_datagrams() const;
    // A connection that never blocks holds a turn's bytes or more: the pump takes no frames.
    bool backed_up() const;
    // Closes the RTSP socket (its TLS stream says close_notify first).
    void close_rtsp();

private:
    int datagram_outcome(bool video, int rc, int err);
    // The frames held of a stream, and extra after them (not held), in one go; *extraRc gets
    // extra's outcome.
    int flush_held(int stream, const FrameBatch *extra = nullptr, int *extraRc = nullptr);

    Session *s_;
};

}  // namespace tv
