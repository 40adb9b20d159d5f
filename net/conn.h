// One connection to a server: the RTSP socket with its TLS stream, the UDP sockets of both
// streams (RTP on p, RTCP on p + 1) and their destinations. It makes every system call of the
// connection: resolving and connecting, the TLS handshake, every receive and every send, the
// requests included. It is the only writer of the interleaved framing.
//
// Two ways to drive it. The blocking one (open, secure, the sends) waits within the 4 s socket
// time-outs and is what a thread of its own uses. The stepping one (start_connect,
// connect_step, tls_start, tls_step, the sends with wants_write/on_writable) never blocks: a
// shared loop waits for the readiness each step names.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/connect_error.h"
#include "net/socket_util.h"
#include "net/stream.h"
#include "net/tls.h"
#include "tovanta/tovanta.h"

struct mmsghdr;

namespace tv {
namespace net {

// A packet as it goes on the wire: the interleaved prefix and the RTP head laid out here, the
// body a slice of the frame (no copy).
constexpr int kWirePrefix = 4;
constexpr int kWireHeadMax = 23;
struct WirePacket {
    uint8_t bytes[kWirePrefix + kWireHeadMax];  // '$', channel, length, then the head
    int headLen;                                // of the head, prefix not counted
    const uint8_t *body;
    int bodyLen;
    int rtp_len() const { return headLen + bodyLen; }
};

// The kernel refused a datagram (EPERM of a firewall, ENETUNREACH, ENOBUFS...).
constexpr int kSendRefused = -4;
// The stepping sends: the kernel took part of the bytes, the rest waits in the outbox.
constexpr int kSendPending = 1;

// The sendmsg of the stream sends; tests put one in that writes less than asked or returns
// EAGAIN (null: the system's).
using SendmsgFn = ssize_t (*)(int fd, const msghdr *m, int flags);
void set_stream_sendmsg(SendmsgFn fn);
// The sendmmsg of the datagram sends; tests put in one that fails or counts (null: the system's).
using SendmmsgFn = int (*)(int fd, mmsghdr *msgs, unsigned n, int flags);
void set_datagram_sendmmsg(SendmmsgFn fn);
// Off: datagrams go without UDP_SEGMENT (as after a kernel refused it).
void set_udp_segmentation(bool on);
bool udp_segmentation();

// Packets of several frames bound for one UDP destination, sent together.
struct DatagramRun {
    const sockaddr *dst;
    socklen_t dstLen;
    const WirePacket *packets;
    size_t count;
};

// The packets on a stream socket, interleaved, whole (partial writes resumed, one immediate
// retry of a failed send). TOVANTA_OK or TOVANTA_ERR_CONNECTION.
int send_packets_stream(int fd, const WirePacket *p, size_t n);
// Datagrams to dst: TOVANTA_OK when the kernel took every one, else kSendRefused with its errno
// in *refusedErrno. An ECONNREFUSED (the report of an earlier datagram) gives the datagram in
// hand one more try first.
int send_datagrams(int fd, const sockaddr *dst, socklen_t dstLen, const WirePacket *p, size_t n,
                   int *refusedErrno = nullptr);
// Several frames' datagrams on one socket in as few sendmmsg calls as fit (UIO_MAXIOV pieces, a
// byte bound). *sent[i] tells for each run whether all its datagrams left; a refused datagram
// fails its run, the runs after it are tried. Returns how many runs were refused; the errno of
// the first refusal in *refusedErrno, and with runErrno each run's (0 for one that left).
int send_datagram_runs(int fd, const DatagramRun *runs, size_t n, bool *sent, int *refusedErrno = nullptr,
                       int *runErrno = nullptr);

// The same for a thread sending every queued frame in one go on a socket of its own: with
// defer, packets that fit this thread's outbox (Conn::kOutboxBytes) are copied there and leave
// with the next send without defer, or with flush_deferred; packets that do not fit leave at
// once, after what the outbox holds, in the same sendmsg.
int send_packets_deferred(int fd, const WirePacket *p, size_t n, bool defer);
// Sends what the outbox holds for fd. TOVANTA_ERR_CONNECTION (the bytes dropped) when the send
// fails or the outbox was filled for another socket.
int flush_deferred(int fd);
void drop_deferred();
bool deferred_pending();

// Grows the send buffer of a stream socket to hold this many bytes (a power of two, at most
// kMaxSendBuffer); it never shrinks.
constexpr int kMaxSendBuffer = 4 << 20;
void fit_send_buffer(int fd, size_t bytes);

// Closes the descriptor in a slot and marks it closed (-1).
void close_slot_fd(int32_t *slot);

// Bytes taken for sending that the kernel has not taken yet, in order.
class Outbox {
public:
    void append(const WirePacket *p, size_t n);
    void append(const void *data, size_t len);
    size_t size() const { return bytes_.size() - head_; }
    bool empty() const { return size() == 0; }
    const uint8_t *data() const { return bytes_.data() + head_; }
    void consume(size_t n);
    void clear();

private:
    std::vector<uint8_t> bytes_;
    size_t head_ = 0;
};

// Where the connection keeps its descriptors: slots that stop and the public record read. A
// close takes `lock`, so stop's shutdown never meets a descriptor number already reused.
struct Slots {
    int32_t *rtsp;
    int32_t *rtp[2];   // video, audio
    int32_t *rtcp[2];
    pthread_mutex_t *lock;
};

// shutdown() of the RTSP and RTP sockets under the lock: a blocked connect, send or recv returns
// at once, and the owner still closes the descriptors. Safe on any thread.
void shutdown_slots(const Slots &slots);

struct ConnectParams {
    const char *host;  // name or literal
    int port;
    bool udp;          // open the UDP sockets of both streams too
    int portLo, portHi;  // the client port range
    const std::atomic<uint32_t> *stop;  // non-zero: no further address is tried
};

// What a connect reached.
struct Connected {
    int family;            // AF_INET or AF_INET6
    char ip[48];           // numeric address of the server
    int clientPort[2];     // video, audio: RTP port (RTCP is one above), UDP only
    TOVANTA_CONNECT_ERROR_T error;  // why it failed
};

class Conn {
public:
    explicit Conn(const Slots &slots);
    ~Conn();
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    // Blocking: resolves (abandoned on stop, see connect_error.h), connects to each address in
    // turn and, for UDP, opens both streams' sockets. TOVANTA_OK, or TOVANTA_ERR_INVALID with
    // the reason in out->error.
    int open(const ConnectParams &p, Connected *out);
    // Blocking TLS handshake on the connected socket; the stream is this connection's from now
    // on. False, every socket closed and the reason in why, when it fails.
    bool secure(const TlsSettings &t, char *why, size_t whySize);

    // Stepping connect, as open but never waiting: a name is looked up on a helper thread
    // (kRead: wait for connect_wait_fd() to be readable), a numeric address at once; then a
    // non-blocking connect to each address in turn (kWrite: wait for connect_wait_fd() to be
    // writable, or until step_due_ms()). Call connect_step after each wait. A lookup that finds
    // every helper busy waits for one (kRead with connect_wait_fd() -1: until step_due_ms()),
    // at most the connect's time-out. kDone: connected
    // (the socket blocking again, as open leaves it; for UDP both streams' sockets open).
    // kFailed: out->error says why, every socket closed.
    Want start_connect(const ConnectParams &p, Connected *out);
    Want connect_step(Connected *out);
    // Stop: the lookup is dropped (EAI_AGAIN) or the connect cut (ECONNRESET), as the blocking
    // form ends; the reason in out->error, every socket closed.
    void abandon_connect(Connected *out);
    int connect_wait_fd() const;
    // Stepping handshake: kRead / kWrite name the readiness to wait for before tls_step. A
    // step after settings.timeoutMs from tls_start fails ("TLS handshake timed out").
    Want tls_start(const TlsSettings &t, char *why, size_t whySize);
    Want tls_step(char *why, size_t whySize);
    // Real steady ms at which the connect or handshake in hand times out; 0 when none is.
    uint64_t step_due_ms() const;
    // Changes whenever the stepping connect waits on a new descriptor, which may carry the
    // number of one just closed: a loop registers it anew.
    uint32_t watch_serial() const { return serial_; }

    void close_all();
    void close_rtsp();
    // From any thread: ends every wait on the connection's sockets at once.
    void shutdown_all();

    int rtsp_fd() const { return load_slot(slots_.rtsp); }
    int rtcp_fd(int stream) const { return load_slot(slots_.rtcp[stream]); }
    bool secured() const { return tls_ != nullptr; }
    // The local IPv4 address of the RTSP connection as text; false (out untouched) for none.
    bool rtsp_local_ipv4(char *out, size_t cap) const;

    // As recv() on the RTSP connection: bytes, 0 when the peer closed, -1 on error; -1 with
    // EAGAIN when nothing for the caller is there yet. receive() may wait (SO_RCVTIMEO);
    // receive_now() never does.
    int receive(void *buf, int size);
    int receive_now(void *buf, int size);
    // Bytes TLS took off the socket that receive has not handed out: a poll does not see them.
    bool buffered() const;
    // One datagram from a stream's RTCP socket, never waiting: as recv().
    int receive_rtcp(int stream, void *buf, int size);

    // Interleaved packets. With defer, a batch that fits the outbox (kOutboxBytes) waits there
    // for the next send without defer or for flush; one that does not fit leaves at once, after
    // the outbox, in the same call. TOVANTA_OK or TOVANTA_ERR_CONNECTION.
    static constexpr size_t kOutboxBytes = 256 * 1024;
    int send_packets(const WirePacket *p, size_t n, bool defer);
    // Raw bytes on the RTSP connection (a request, an RTCP packet), after what waits.
    int send_bytes(const void *data, int len);
    // An interleaved packet that is not RTP (RTCP): its 4-byte prefix and the packet, after what
    // waits, in one write.
    int send_framed(const uint8_t *prefix, const uint8_t *packet, size_t len);
    int flush();
    bool pending() const { return !outbox_.empty(); }
    void drop_pending() {
        outbox_.clear();
        failed_ = false;
    }

    // Stepping sends: never block. What the kernel does not take stays in the outbox; a send
    // gives kSendPending then. wants_write() says to watch for writability, on_writable() goes
    // on (TOVANTA_OK when the outbox is empty, kSendPending, or TOVANTA_ERR_CONNECTION). A
    // packet is only ever sent whole, so a frame has left when the outbox has drained past it.
    int queue_packets(const WirePacket *p, size_t n);
    int queue_bytes(const void *data, int len);
    bool wants_write() const { return !outbox_.empty(); }
    // The stream's datagram socket has room for this many bytes of datagrams: a send of them
    // then takes no wait.
    bool datagram_room(int stream, size_t bytes) const;
    int on_writable();

    // Sends that never block (a connection served by a shared loop): media, requests and
    // reports join the outbox and leave as the socket takes them. flush() then gives
    // kSendPending while bytes wait, and TOVANTA_ERR_CONNECTION once the outbox has not moved
    // for kStuckMs (a server that stops reading) or a write failed.
    static constexpr int kStuckMs = 4000;
    void set_stepping(bool on) { stepping_ = on; }
    bool stepping() const { return stepping_; }
    size_t outbox_bytes() const { return outbox_.size(); }
    // Steady ms (real clock) at which bytes waiting now count as stuck; 0 when none wait.
    uint64_t stuck_due() const { return outbox_.empty() ? 0 : movedMs_ + kStuckMs; }

    // Datagrams of a stream to dst on its RTP socket (as send_datagrams).
    int send_datagrams(int stream, const sockaddr *dst, socklen_t dstLen, const WirePacket *p, size_t n,
                       int *refusedErrno);
    // Several frames' datagrams of a stream on its RTP socket (as send_datagram_runs).
    int send_datagram_runs(int stream, const DatagramRun *runs, size_t n, bool *sent, int *runErrno);
    // An RTCP packet to dst from the stream's RTCP socket; a datagram that is lost is lost.
    void send_rtcp_datagram(int stream, const sockaddr *dst, socklen_t dstLen, const uint8_t *packet, size_t len);

private:
    int send_now(const WirePacket *p, size_t n);
    int write_some();  // one non-blocking write of the outbox
    int queue_stepping(const void *data, size_t len, const WirePacket *p, size_t n);
    bool open_datagram_sockets(Connected *out);
    Want take_lookup(Connected *out);
    Want begin_lookup(Connected *out);
    // fit_send_buffer for the RTSP socket, asked of the kernel only for a size not fitted yet.
    void fit(int fd, size_t bytes);

    Slots slots_;
    std::unique_ptr<Stream> tls_;
    Outbox outbox_;
    // Stepping connect: the addresses still to try.
    ResolvedAddr addrs_[16];
    size_t count_ = 0;
    size_t next_ = 0;
    ConnectParams params_{};
    std::unique_ptr<PendingLookup> lookup_;
    uint64_t connectDueMs_ = 0;
    uint64_t slotDueMs_ = 0;     // waiting for a free lookup helper: when to look again
    uint64_t slotGiveUpMs_ = 0;
    uint64_t tlsDueMs_ = 0;
    uint32_t serial_ = 0;
    // Stepping handshake.
    std::unique_ptr<TlsHandshake> hs_;
    bool stepping_ = false;
    bool failed_ = false;     // stepping: a write failed; the connection is done
    uint64_t movedMs_ = 0;    // stepping: when the outbox last shrank or began to fill
    int fitFd_ = -1;          // the socket fit() last fitted, and the bytes it takes
    size_t fitBytes_ = 0;
};

}  // namespace net
}  // namespace tv
