/*
 * Opens, uses and closes the sockets of a connection: a plain or TLS stream and UDP pairs.
 * Connecting either blocks (open, secure) or goes in steps (start_connect, connect_step,
 * tls_start, tls_step) whose Want says what to wait for. Plain stream sends gather the packets'
 * pieces without a copy; deferred and stepped ones are copied to an outbox, whose bytes leave
 * before newer ones. Datagram sends group packets for the kernel to segment and fall back to
 * single ones. The descriptors live in the owner's slots and are closed and shut down under the
 * slots' lock, if there is one.
 */
#include "net/conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/connect_error.h"
#include "platform/fd_close.h"
#include "platform/log.h"
#include "tovanta/codes.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace tv {
namespace net {
namespace {

// The stuck-outbox rule is real time, as the socket time-outs it stands for.
uint64_t steady_real_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

constexpr int kMaxAddrs = 16;
constexpr int kMaxIov = 1024;            // IOV_MAX, UIO_MAXIOV
constexpr int kMaxSegments = 64;         // datagrams the kernel segments from one send
constexpr int kMaxSegmentBytes = 65000;  // their bytes together, within one IP datagram's limit
constexpr size_t kMaxTurnBytes = 1 << 20;  // bytes of one sendmmsg of several frames

// Shared by the whole process: one refusal turns segmentation off for all sockets until
// set_udp_segmentation(true).
std::atomic<bool> g_udpSegment{true};
std::atomic<SendmsgFn> g_sendmsg{nullptr};
std::atomic<SendmmsgFn> g_sendmmsg{nullptr};

ssize_t do_sendmsg(int fd, const msghdr *m, int flags) {
    const SendmsgFn fn = g_sendmsg.load(std::memory_order_relaxed);
    return fn != nullptr ? fn(fd, m, flags) : sendmsg(fd, m, flags);
}

int do_sendmmsg(int fd, mmsghdr *msgs, unsigned n) {
    const SendmmsgFn fn = g_sendmmsg.load(std::memory_order_relaxed);
    return fn != nullptr ? fn(fd, msgs, n, 0) : sendmmsg(fd, msgs, n, 0);
}

// Moves iov[*first..n) past w written bytes.
void advance(iovec *iov, int n, int *first, size_t w) {
    // With pieces of 12 and 1000 bytes and w = 512, the first is used up and the second starts 500
    // bytes further on, with 500 left. The pieces are changed in place, so they cannot be used for
    // a second send.
    while (*first < n && w >= iov[*first].iov_len) {
        w -= iov[*first].iov_len;
        ++*first;
    }
    if (w > 0) {
        iov[*first].iov_base = static_cast<uint8_t *>(iov[*first].iov_base) + w;
        iov[*first].iov_len -= w;
    }
}

// Sends iov[0..n) whole; a partial write goes on where it stopped. A send that fails is tried
// once more at once, as every stream send of ours.
bool send_all_iov(int fd, iovec *iov, int n, bool more) {
    // MSG_NOSIGNAL makes a write to a closed connection an error instead of a SIGPIPE. MSG_MORE
    // tells TCP that more bytes follow, so it can hold back a part-filled segment.
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    int first = 0;
    bool retried = false;
    while (first < n) {
        msghdr m{};
        m.msg_iov = iov + first;
        m.msg_iovlen = static_cast<size_t>(n - first);
        ssize_t w = do_sendmsg(fd, &m, flags);
        if (w <= 0) {
            TV_LOGW("send data fail: %d    errno: %d\n", static_cast<int>(w), errno);
            if (retried) return false;
            retried = true;
            continue;
        }
        // Progress allows a new retry: two failures in a row end the send, not two in all.
        retried = false;
        advance(iov, n, &first, static_cast<size_t>(w));
    }
    return true;
}

// The pieces of packets: prefix and head from the packet, the body from the frame.
void push_pieces(std::vector<iovec> *iov, const WirePacket *p, size_t n, bool prefix) {
    // The pieces point into the packets and the frame, so both must stay unchanged until the send
    // returns. A packet gives one piece, or two when it has a body; msg_pieces counts by the same
    // rule and must change with it.
    const int skip = prefix ? 0 : kWirePrefix;
    for (size_t i = 0; i < n; ++i) {
        iov->push_back({const_cast<uint8_t *>(p[i].bytes + skip), static_cast<size_t>(kWirePrefix - skip + p[i].headLen)});
        if (p[i].bodyLen > 0) iov->push_back({const_cast<uint8_t *>(p[i].body), static_cast<size_t>(p[i].bodyLen)});
    }
}

// Sends iov whole in calls of at most kMaxIov pieces.
bool send_iov_chunks(int fd, std::vector<iovec> &iov) {
    const int total = static_cast<int>(iov.size());
    // 2500 pieces go as 1024, 1024 and 452, the first two marked as having more to follow. A
    // failure can leave the stream cut inside a packet, so the callers report the connection as
    // lost.
    for (int at = 0; at < total; at += kMaxIov) {
        const int n = total - at < kMaxIov ? total - at : kMaxIov;
        if (!send_all_iov(fd, iov.data() + at, n, at + n < total)) return false;
    }
    return true;
}

// The stream send of one packet at a time, for a TLS stream: the packet laid out whole.
int send_stream_packets(Stream *st, const WirePacket *p, size_t n) {
    uint8_t buf[kWirePrefix + 1500 * 2];
    for (size_t i = 0; i < n; ++i) {
        const int head = kWirePrefix + p[i].headLen;
        if (head + p[i].bodyLen > static_cast<int>(sizeof buf)) return TOVANTA_ERR_CONNECTION;
        memcpy(buf, p[i].bytes, static_cast<size_t>(head));
        if (p[i].bodyLen > 0) memcpy(buf + head, p[i].body, static_cast<size_t>(p[i].bodyLen));
        if (st->send_all(buf, head + p[i].bodyLen, i + 1 < n) != TOVANTA_OK) return TOVANTA_ERR_CONNECTION;
    }
    return TOVANTA_OK;
}

// One message of a UDP send: datagrams [first, first + count) of a run of packets, segmented
// by the kernel when count > 1.
struct Msg {
    size_t run;    // the DatagramRun it belongs to
    size_t first;  // its first packet in that run
    int count;
    int size;      // of each datagram but the last
};

void plan_msgs(const DatagramRun *runs, size_t nRuns, bool segment, std::vector<Msg> *out) {
    // Each message takes packets of its run until a bound is met, a larger one comes or a shorter
    // one closes it. At 1400 bytes each the byte bound comes first: 46 datagrams make 64400, a
    // 47th would make 65800. Runs are not mixed, as each has its own destination.
    out->clear();
    for (size_t r = 0; r < nRuns; ++r) {
        const WirePacket *e = runs[r].packets;
        const size_t n = runs[r].count;
        for (size_t i = 0; i < n;) {
            Msg m{r, i, 1, e[i].rtp_len()};
            int bytes = m.size;
            // All datagrams of a message but the last have the same size; the last may be shorter.
            while (segment && i + static_cast<size_t>(m.count) < n && m.count < kMaxSegments) {
                const int next = e[i + static_cast<size_t>(m.count)].rtp_len();
                if (next > m.size || bytes + next > kMaxSegmentBytes) break;
                bytes += next;
                ++m.count;
                // The kernel cuts the bytes at a fixed step, so a short datagram can stand only at
                // the end. Sizes 1400, 1400, 900, 1400 become a message of three and a message of
                // one.
                if (next < m.size) break;
            }
            out->push_back(m);
            i += static_cast<size_t>(m.count);
        }
    }
}

// The cmsghdr member gives the byte buffer the alignment that the CMSG macros need.
union Control {
    char buf[CMSG_SPACE(sizeof(uint16_t))];
    cmsghdr align;
};

// Fills hdrs and their pieces for msgs[from, to).
void build_msgs(const DatagramRun *runs, const std::vector<Msg> &msgs, size_t from, size_t to,
                std::vector<iovec> *iov, std::vector<mmsghdr> *hdrs, std::vector<Control> *control) {
    iov->clear();
    hdrs->assign(to - from, mmsghdr{});
    control->assign(to - from, Control{});
    // Offsets, not pointers: push_pieces may grow iov and move its storage, so the headers get
    // their addresses in a second pass, once all pieces are in.
    std::vector<size_t> at(to - from);
    for (size_t j = from; j < to; ++j) {
        at[j - from] = iov->size();
        push_pieces(iov, runs[msgs[j].run].packets + msgs[j].first, static_cast<size_t>(msgs[j].count), false);
    }
    for (size_t j = from; j < to; ++j) {
        const Msg &g = msgs[j];
        msghdr &m = (*hdrs)[j - from].msg_hdr;
        m.msg_name = const_cast<sockaddr *>(runs[g.run].dst);
        m.msg_namelen = runs[g.run].dstLen;
        m.msg_iov = iov->data() + at[j - from];
        m.msg_iovlen = (j + 1 < to ? at[j + 1 - from] : iov->size()) - at[j - from];
        if (g.count > 1) {
            m.msg_control = (*control)[j - from].buf;
            m.msg_controllen = sizeof (*control)[j - from].buf;
            cmsghdr *c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // Fits 16 bits, because plan_msgs holds a message of several datagrams to 65000 bytes
            // in all.
            const auto size = static_cast<uint16_t>(g.size);
            memcpy(CMSG_DATA(c), &size, sizeof size);
        }
    }
}

size_t msg_pieces(const DatagramRun *runs, const Msg &g) {
    size_t n = 0;
    for (int k = 0; k < g.count; ++k) n += runs[g.run].packets[g.first + static_cast<size_t>(k)].bodyLen > 0 ? 2 : 1;
    return n;
}

size_t msg_bytes(const DatagramRun *runs, const Msg &g) {
    size_t n = 0;
    for (int k = 0; k < g.count; ++k) n += static_cast<size_t>(runs[g.run].packets[g.first + static_cast<size_t>(k)].rtp_len());
    return n;
}

bool no_segmentation(int why) { return why == EIO || why == EINVAL || why == ENOPROTOOPT || why == EOPNOTSUPP; }

// Sends msgs in as few sendmmsg calls as the piece and byte bounds allow. A message the kernel
// refuses fails its run; the messages of that run after it are not tried, those of later runs
// are. A message it will not segment ends the call with kNoSegmentation: *stopAt is that
// message, everything before it went (or was refused).
enum class MsgsEnd { kDone, kNoSegmentation };

MsgsEnd send_msgs(int fd, const DatagramRun *runs, const std::vector<Msg> &msgs, char *failed, int *err,
                  size_t *stopAt) {
    thread_local std::vector<iovec> iov;
    thread_local std::vector<mmsghdr> hdrs;
    thread_local std::vector<Control> control;
    size_t from = 0;
    while (from < msgs.size()) {
        // Skip what belongs to a run that already failed.
        if (failed[msgs[from].run]) {
            ++from;
            continue;
        }
        size_t to = from, pieces = 0, bytes = 0;
        while (to < msgs.size() && !failed[msgs[to].run]) {
            const size_t p = msg_pieces(runs, msgs[to]), b = msg_bytes(runs, msgs[to]);
            // The first message is taken whatever its size, or one over a bound would stop the
            // loop from advancing. A message has at least one piece, so the piece bound also keeps
            // a batch within the 1024 messages that one sendmmsg takes.
            if (to > from && (pieces + p > static_cast<size_t>(kMaxIov) || bytes + b > kMaxTurnBytes)) break;
            pieces += p;
            bytes += b;
            ++to;
        }
        build_msgs(runs, msgs, from, to, &iov, &hdrs, &control);
        // sendmmsg stops at a message it cannot send: a count short of the messages given is
        // followed by a call that starts at that message and reports its error.
        size_t next = 0;
        bool retried = false;
        while (next < hdrs.size()) {
            const auto left = static_cast<unsigned>(hdrs.size() - next);
            const int n = do_sendmmsg(fd, hdrs.data() + next, left);
            if (n > 0) {
                next += static_cast<size_t>(n < static_cast<int>(left) ? n : static_cast<int>(left));
                retried = false;
                continue;
            }
            // A return of 0 sets no errno, so it counts as EIO; a stale EINTR would otherwise
            // repeat the call without end.
            const int why = n < 0 ? errno : EIO;
            if (why == EINTR) continue;
            const Msg &g = msgs[from + next];
            // EIO: a device without checksum offload; EINVAL/ENOPROTOOPT: a kernel without it.
            if (g.count > 1 && no_segmentation(why)) {
                *stopAt = from + next;
                return MsgsEnd::kNoSegmentation;
            }
            // A port unreachable that came back for an earlier datagram; this one has not been tried.
            if (why == ECONNREFUSED && !retried) {
                // Reporting the pending error clears it, so the same message is offered again; a
                // second refusal with nothing sent in between fails the run.
                retried = true;
                continue;
            }
            failed[g.run] = 1;
            if (err[g.run] == 0) err[g.run] = why;
            break;
        }
        // Goes past the refused message and gathers the rest anew. With from = 0 and a refusal at
        // next = 3, the search goes on at 4, where messages of the failed run are skipped.
        from += next < hdrs.size() ? next + 1 : hdrs.size();
    }
    return MsgsEnd::kDone;
}

}  // namespace

void set_udp_segmentation(bool on) { g_udpSegment.store(on); }
bool udp_segmentation() { return g_udpSegment.load(); }
void set_stream_sendmsg(SendmsgFn fn) { g_sendmsg.store(fn); }
void set_datagram_sendmmsg(SendmmsgFn fn) { g_sendmmsg.store(fn); }

// Expects a blocking descriptor: on a non-blocking one a full send buffer counts as a failure and,
// after the one retry, as a lost connection.
int send_packets_stream(int fd, const WirePacket *p, size_t n) {
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    if (n == 0) return TOVANTA_OK;
    thread_local std::vector<iovec> iov;
    iov.clear();
    push_pieces(&iov, p, n, true);
    if (send_iov_chunks(fd, iov)) return TOVANTA_OK;
    TV_LOGW("send data fail....\n");
    return TOVANTA_ERR_CONNECTION;
}

// Returns the number of runs refused, not of packets. sent[r] is true for a run without a failure,
// an empty one included; a refused run may still have had its first datagrams sent. refusedErrno
// gets the error of the first refused run in run order and is left alone when there is none.
int send_datagram_runs(int fd, const DatagramRun *runs, size_t n, bool *sent, int *refusedErrno, int *runErrno) {
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    thread_local std::vector<Msg> msgs;
    thread_local std::vector<char> failedRuns;
    thread_local std::vector<int> err;
    failedRuns.assign(n, 0);
    err.assign(n, 0);
    char *failed = failedRuns.data();
    plan_msgs(runs, n, g_udpSegment.load(std::memory_order_relaxed), &msgs);
    size_t stopAt = 0;
    if (send_msgs(fd, runs, msgs, failed, err.data(), &stopAt) == MsgsEnd::kNoSegmentation) {
        TV_LOGI("UDP segmentation refused (errno %d), datagrams go one by one\n", errno);
        g_udpSegment.store(false);
        // What the refused message and those after it held, one datagram per message.
        std::vector<Msg> rest;
        // A message of packets 10 to 12 becomes three, at 10, 11 and 12. Their size of 0 is not
        // read, as only a count above 1 sets a segment size. failed and err carry over, so runs
        // already refused are skipped.
        for (size_t j = stopAt; j < msgs.size(); ++j)
            for (int k = 0; k < msgs[j].count; ++k)
                rest.push_back({msgs[j].run, msgs[j].first + static_cast<size_t>(k), 1, 0});
        if (send_msgs(fd, runs, rest, failed, err.data(), &stopAt) == MsgsEnd::kNoSegmentation) {
            failed[rest[stopAt].run] = 1;
            err[rest[stopAt].run] = EIO;
        }
    }
    int refused = 0;
    int first = 0;
    for (size_t r = 0; r < n; ++r) {
        sent[r] = failed[r] == 0;
        if (runErrno != nullptr) runErrno[r] = failed[r] ? err[r] : 0;
        if (failed[r]) {
            ++refused;
            if (first == 0) first = err[r];
        }
    }
    if (refusedErrno != nullptr && refused > 0) *refusedErrno = first;
    return refused;
}

int send_datagrams(int fd, const sockaddr *dst, socklen_t dstLen, const WirePacket *p, size_t n, int *refusedErrno) {
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    const DatagramRun run{dst, dstLen, p, n};
    bool sent = false;
    int err = 0;
    if (send_datagram_runs(fd, &run, 1, &sent, &err) == 0) return TOVANTA_OK;
    if (refusedErrno != nullptr) *refusedErrno = err;
    return kSendRefused;
}

void fit_send_buffer(int fd, size_t bytes) {
    if (fd <= 0 || bytes == 0) return;
    int have = 0;
    socklen_t len = sizeof have;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &have, &len) != 0) return;
    // The kernel reports twice what was set: the other half is its own bookkeeping.
    if (have / 2 >= kMaxSendBuffer || static_cast<size_t>(have / 2) >= bytes) return;
    // Doubles up to the first power of two that holds bytes: 300000 asks for 524288, if
    // kMaxSendBuffer allows that much. The result is not checked; a refused request leaves the
    // buffer as it was.
    int want = 1;
    while (static_cast<size_t>(want) < bytes && want < kMaxSendBuffer) want <<= 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
}

void close_slot_fd(int32_t *slot) {
    if (slot == nullptr) return;
    int32_t fd = load_slot(slot);
    if (fd <= 0) return;
    // before_close runs while the number still names this socket; after close the system may give
    // it to another. The slot is then set to -1, so a second call finds nothing to close.
    before_close(fd);
    close(fd);
    store_slot(slot, -1);
}

void Outbox::append(const WirePacket *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        bytes_.insert(bytes_.end(), p[i].bytes, p[i].bytes + kWirePrefix + p[i].headLen);
        if (p[i].bodyLen > 0) bytes_.insert(bytes_.end(), p[i].body, p[i].body + p[i].bodyLen);
    }
}

void Outbox::append(const void *data, size_t len) {
    const auto *b = static_cast<const uint8_t *>(data);
    bytes_.insert(bytes_.end(), b, b + len);
}

// Moves a read position instead of shifting bytes; the storage is emptied once the last byte has
// gone. A count above size() is cut to it.
void Outbox::consume(size_t n) {
    head_ += n < size() ? n : size();
    if (head_ == bytes_.size()) clear();
}

void Outbox::clear() {
    bytes_.clear();
    head_ = 0;
}

namespace {

// The outbox of the descriptor-keyed sends: one per thread, for the socket it was filled for.
struct FdOutbox {
    int fd = -1;
    Outbox box;
};

FdOutbox &fd_outbox() {
    thread_local FdOutbox o;
    return o;
}

// The outbox's bytes first, then the packets (no copy).
int send_after_outbox(int fd, const WirePacket *p, size_t n) {
    FdOutbox &o = fd_outbox();
    thread_local std::vector<iovec> iov;
    iov.clear();
    if (o.fd == fd && !o.box.empty()) iov.push_back({const_cast<uint8_t *>(o.box.data()), o.box.size()});
    push_pieces(&iov, p, n, true);
    const bool ok = send_iov_chunks(fd, iov);
    // Cleared after the send, since iov points into it, and after a failure too: part may have
    // gone out, and sending it again would corrupt the stream.
    o.box.clear();
    if (ok) return TOVANTA_OK;
    TV_LOGW("send data fail....\n");
    return TOVANTA_ERR_CONNECTION;
}

}  // namespace

// With defer, packets that fit are copied and reported as sent though nothing has reached the
// socket; a later call or flush_deferred on this same thread must send them. When they no longer
// fit, held bytes and new packets leave together. Bytes held for another descriptor are dropped,
// not sent to this one.
int send_packets_deferred(int fd, const WirePacket *p, size_t n, bool defer) {
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    if (n == 0) return TOVANTA_OK;
    FdOutbox &o = fd_outbox();
    if (o.fd != fd) {
        o.fd = fd;
        o.box.clear();
    }
    size_t wire = 0;
    for (size_t i = 0; i < n; ++i) wire += static_cast<size_t>(kWirePrefix + p[i].rtp_len());
    if (defer && o.box.size() + wire <= Conn::kOutboxBytes) {
        o.box.append(p, n);
        return TOVANTA_OK;
    }
    fit_send_buffer(fd, o.box.size() + wire);
    return send_after_outbox(fd, p, n);
}

int flush_deferred(int fd) {
    FdOutbox &o = fd_outbox();
    if (o.box.empty()) return TOVANTA_OK;
    if (o.fd != fd || fd <= 0) {
        o.box.clear();
        return TOVANTA_ERR_CONNECTION;
    }
    fit_send_buffer(fd, o.box.size());
    return send_after_outbox(fd, nullptr, 0);
}

void drop_deferred() { fd_outbox().box.clear(); }

bool deferred_pending() { return !fd_outbox().box.empty(); }

Conn::Conn(const Slots &slots) : slots_(slots) {}

Conn::~Conn() { close_all(); }

void Conn::fit(int fd, size_t bytes) {
    // Saves the system calls when this socket was already fitted for as much: after 40000, a
    // request for 30000 does nothing, while 90000 asks again.
    if (fd == fitFd_ && bytes <= fitBytes_) return;
    fit_send_buffer(fd, bytes);
    fitBytes_ = fd == fitFd_ ? std::max(fitBytes_, bytes) : bytes;
    fitFd_ = fd;
}

void Conn::close_rtsp() {
    // The next socket may get the same number but has a buffer of its own, so the remembered fit
    // must go with this one.
    fitFd_ = -1;
    fitBytes_ = 0;
    // close_notify goes before the close, on the descriptor it belongs to.
    tls_.reset();
    hs_.reset();
    outbox_.clear();
    failed_ = false;
    if (slots_.lock != nullptr) pthread_mutex_lock(slots_.lock);
    close_slot_fd(slots_.rtsp);
    if (slots_.lock != nullptr) pthread_mutex_unlock(slots_.lock);
}

// Can be repeated, as empty slots are passed over. Both ways of connecting start here and end here
// on failure, so a new attempt inherits no lookup, stream or UDP socket from the one before.
void Conn::close_all() {
    lookup_.reset();
    slotDueMs_ = 0;
    close_rtsp();
    if (slots_.lock != nullptr) pthread_mutex_lock(slots_.lock);
    for (int i = 0; i < 2; ++i) {
        close_slot_fd(slots_.rtp[i]);
        close_slot_fd(slots_.rtcp[i]);
    }
    if (slots_.lock != nullptr) pthread_mutex_unlock(slots_.lock);
}

void shutdown_slots(const Slots &slots) {
    // The lock keeps a descriptor from being closed, and its number reused, between reading the
    // slot and shutting it down. shutdown makes a thread blocked on the socket return but leaves
    // the number taken; closing stays with close_all.
    if (slots.lock != nullptr) pthread_mutex_lock(slots.lock);
    for (int32_t *slot : {slots.rtsp, slots.rtp[0], slots.rtp[1]}) {
        const int32_t fd = slot != nullptr ? load_slot(slot) : -1;
        if (fd > 0) shutdown(fd, SHUT_RDWR);
    }
    if (slots.lock != nullptr) pthread_mutex_unlock(slots.lock);
}

void Conn::shutdown_all() { shutdown_slots(slots_); }

namespace {

// The connect resolves without allocating: an allocation that fails must meet the request
// builder first, where the guard of the exported call reports it.
bool name_usable(const ConnectParams &p) {
    // Reads at most kMaxNameLen + 1 bytes, enough to tell a name that is too long without walking
    // to its end.
    const size_t nameLen = p.host != nullptr ? strnlen(p.host, kMaxNameLen + 1) : 0;
    return nameLen > 0 && nameLen <= kMaxNameLen;
}

// What a lookup found (count addresses, or none with gaiError): TOVANTA_OK, or the reason in
// out->error.
int resolved(const ConnectParams &p, int count, int gaiError, size_t *n, Connected *out) {
    if (name_usable(p) && isalpha(static_cast<unsigned char>(p.host[0]))) TV_LOGD("HOSTNAME: %s\n", p.host);
    *n = static_cast<size_t>(count);
    if (count > 0) return TOVANTA_OK;
    TV_LOGW("Cannot get ip address\n");
    TV_LOGW("DNS failure. %s\n", p.host != nullptr ? p.host : "");
    out->error = gaiError != 0 ? connect_error(resolve_reason(gaiError), gaiError, gai_strerror(gaiError))
                               : connect_error(TOVANTA_CONNECT_NO_SUCH_HOST, 0, "not a usable address");
    return TOVANTA_ERR_INVALID;
}

int resolve_into(const ConnectParams &p, ResolvedAddr *addrs, size_t *n, Connected *out) {
    int count = 0;
    int gaiError = 0;
    if (name_usable(p)) count = resolve_all(p.host, p.port, addrs, kMaxAddrs, &gaiError);
    return resolved(p, count, gaiError, n, out);
}

bool stopped(const ConnectParams &p) { return p.stop != nullptr && p.stop->load(std::memory_order_acquire) != 0; }

// The time-out of a connect that does not complete: the send time-out, as a blocking connect has.
constexpr int kConnectTimeoutMs = 4000;

}  // namespace

// For UDP, both streams' sockets on free port pairs of the family the connect reached.
bool Conn::open_datagram_sockets(Connected *out) {
    for (int st = 0; st < 2; ++st) {
        int rtpFd = -1, rtcpFd = -1;
        const int port = open_udp_pair(out->family, &rtpFd, &rtcpFd, params_.portLo, params_.portHi);
        if (port < 0) {
            char why[64];
            snprintf(why, sizeof why, "no free UDP port pair in %d-%d", params_.portLo, params_.portHi);
            TV_LOGW("UDP ports: %s\n", why);
            out->error = connect_error(TOVANTA_CONNECT_OTHER, 0, why);
            // Gives up the connected stream too and sets family back to 0, so the caller does not
            // see a connection that lacks its media ports.
            close_all();
            out->family = 0;
            return false;
        }
        store_slot(slots_.rtp[st], rtpFd);
        store_slot(slots_.rtcp[st], rtcpFd);
        out->clientPort[st] = port;
    }
    return true;
}

// Blocks through lookup and connect. family is set only when an address accepts, which ends the
// loop; a failed address leaves its reason in out->error, so the last one's stands when all fail.
// Stop is looked at between addresses.
int Conn::open(const ConnectParams &p, Connected *out) {
    close_all();
    memset(out, 0, sizeof *out);
    params_ = p;
    if (resolve_into(p, addrs_, &count_, out) != TOVANTA_OK) return TOVANTA_ERR_INVALID;

    // Names resolve to IPv6 and IPv4 addresses; each is tried in turn, the next one when a
    // connect fails.
    for (size_t i = 0; i < count_ && out->family == 0; ++i) {
        if (stopped(p)) break;
        const int family = addrs_[i].addr.ss_family;
        close_all();
        int fd = open_socket(SOCK_STREAM, family);
        store_slot(slots_.rtsp, fd);
        if (fd <= 0) {
            out->error = connect_error(TOVANTA_CONNECT_OTHER, errno, strerror(errno));
            continue;
        }
        configure_stream_socket(fd);
        address_text(addrs_[i], out->ip, sizeof out->ip);
        TV_LOGD("IP address: %s\n", out->ip);
        TV_LOGI("Connecting [%s:%d]\n", out->ip, p.port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addrs_[i].addr), addrs_[i].len) != 0) {
            const int err = errno;
            TV_LOGW("Connect server failed.[%s:%d]\n", out->ip, p.port);
            // EINPROGRESS here is the send time-out expiring, not a connect still under way.
            out->error = connect_error(connect_reason(err), err, err == EINPROGRESS ? "Connection timed out" : strerror(err));
            continue;
        }
        out->family = family;
    }
    if (out->family == 0) {
        close_all();
        return TOVANTA_ERR_INVALID;
    }
    if (!p.udp) return TOVANTA_OK;
    return open_datagram_sockets(out) ? TOVANTA_OK : TOVANTA_ERR_INVALID;
}

// Begins a connect that the caller drives. On kRead or kWrite it waits on connect_wait_fd or until
// step_due_ms, then calls connect_step; kDone and kFailed end it. The 4000 ms set below bound the
// wait for a free helper, and each connect later gets its own.
Want Conn::start_connect(const ConnectParams &p, Connected *out) {
    close_all();
    memset(out, 0, sizeof *out);
    params_ = p;
    next_ = 0;
    count_ = 0;
    connectDueMs_ = 0;
    // A name is looked up on a helper thread: the step waits for its descriptor, and stop drops it.
    if (name_usable(p) && !numeric_address(p.host)) {
        slotGiveUpMs_ = steady_real_ms() + kConnectTimeoutMs;
        return begin_lookup(out);
    }
    if (resolve_into(p, addrs_, &count_, out) != TOVANTA_OK) return Want::kFailed;
    return connect_step(out);
}

// While every helper is busy the lookup waits for one (looking again every kSlotRetryMs), up
// to the connect's time-out; many sessions connecting at once so wait their turn.
Want Conn::begin_lookup(Connected *out) {
    constexpr uint64_t kSlotRetryMs = 20;
    const addrinfo hints = stream_hints();
    bool busy = false;
    // A stop starts no lookup and leaves busy false, so the call fails with EAI_AGAIN. If helpers
    // are busy at 1000, slotGiveUpMs_ is 5000 and the next look is at 1020, and so on until 5000.
    if (!stopped(params_)) lookup_ = PendingLookup::start(params_.host, &hints, &busy);
    slotDueMs_ = 0;
    if (lookup_ != nullptr) {
        // A new descriptor gets a new serial_, since its number may be that of one just closed.
        ++serial_;
        return Want::kRead;
    }
    const uint64_t now = steady_real_ms();
    if (busy && now < slotGiveUpMs_) {
        slotDueMs_ = now + kSlotRetryMs;
        return Want::kRead;
    }
    if (busy) PendingLookup::refused(params_.host);
    resolved(params_, 0, EAI_AGAIN, &count_, out);
    return Want::kFailed;
}

// kDone means that addresses are at hand, not that anything is connected. The lookup is dropped
// with its result taken, so its descriptor must not be waited on afterwards.
Want Conn::take_lookup(Connected *out) {
    if (!lookup_->done()) return Want::kRead;
    addrinfo *res = nullptr;
    const int rc = lookup_->take(&res);
    lookup_.reset();
    int gaiError = rc;
    int count = 0;
    if (rc == 0 && res != nullptr) {
        count = addresses_of(res, params_.port, addrs_, kMaxAddrs, &gaiError);
    } else {
        if (res != nullptr) freeaddrinfo(res);
        if (gaiError == 0) gaiError = EAI_NONAME;
    }
    if (resolved(params_, count, gaiError, &count_, out) != TOVANTA_OK) return Want::kFailed;
    next_ = 0;
    return Want::kDone;
}

// Goes through the stages in order: wait for a helper, take the lookup's result, follow a connect,
// start the next one. A finished stage falls through, so one call can lead from a finished lookup
// to a started connect. poll gets no wait and the connects are non-blocking, so a shared loop is
// not held up.
Want Conn::connect_step(Connected *out) {
    if (slotDueMs_ != 0) {
        if (steady_real_ms() < slotDueMs_) return Want::kRead;
        const Want w = begin_lookup(out);
        if (w != Want::kRead || lookup_ == nullptr) return w;
    }
    if (lookup_ != nullptr) {
        const Want w = take_lookup(out);
        if (w != Want::kDone) return w;
    }
    int fd = rtsp_fd();
    // next_ is one past the address being tried, so 0 means that no connect has begun, and next_ -
    // 1 is the address to report.
    if (fd > 0 && next_ > 0) {
        // The connect under way has ended once the socket is writable, with its outcome in
        // SO_ERROR; before that, only its time-out ends it.
        pollfd pf{fd, POLLOUT, 0};
        const bool ended = poll(&pf, 1, 0) > 0;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        // No error and not writable means still connecting. Once connectDueMs_ has passed it
        // counts as EINPROGRESS, reported below as a time-out: begun at 1000, it fails at the
        // first step from 5000 on.
        if (err == 0 && !ended) {
            if (steady_real_ms() < connectDueMs_) return Want::kWrite;
            err = EINPROGRESS;
        }
        if (err == 0) {
            out->family = addrs_[next_ - 1].addr.ss_family;
            address_text(addrs_[next_ - 1], out->ip, sizeof out->ip);
            connectDueMs_ = 0;
            // The connection goes on as a blocking one connects it: the sends never wait on a
            // shared loop, and the TLS handshake makes the socket its own way.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            if (!params_.udp || open_datagram_sockets(out)) return Want::kDone;
            return Want::kFailed;
        }
        if (err == EALREADY) return Want::kWrite;
        TV_LOGW("Connect server failed.[%s:%d]\n", out->ip, params_.port);
        out->error = connect_error(connect_reason(err), err, err == EINPROGRESS ? "Connection timed out" : strerror(err));
    }
    // Also reached when the connect above failed, so the next address is tried in the same call.
    // next_ moves before the attempt, so none is tried twice. Each has its own 4000 ms: three
    // silent addresses take about 12 seconds.
    while (next_ < count_) {
        if (stopped(params_)) break;
        const ResolvedAddr &a = addrs_[next_++];
        close_rtsp();
        fd = open_socket(SOCK_STREAM, a.addr.ss_family);
        store_slot(slots_.rtsp, fd);
        if (fd <= 0) {
            out->error = connect_error(TOVANTA_CONNECT_OTHER, errno, strerror(errno));
            continue;
        }
        configure_stream_socket(fd);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        address_text(a, out->ip, sizeof out->ip);
        TV_LOGD("IP address: %s\n", out->ip);
        TV_LOGI("Connecting [%s:%d]\n", out->ip, params_.port);
        connectDueMs_ = steady_real_ms() + kConnectTimeoutMs;
        // A connect that succeeds at once is treated like one under way: the next step finds the
        // socket writable without an error and finishes it there.
        if (connect(fd, reinterpret_cast<const sockaddr *>(&a.addr), a.len) == 0 || errno == EINPROGRESS) {
            ++serial_;
            return Want::kWrite;
        }
        const int err = errno;
        TV_LOGW("Connect server failed.[%s:%d]\n", out->ip, params_.port);
        out->error = connect_error(connect_reason(err), err, strerror(err));
    }
    close_all();
    return Want::kFailed;
}

// Stop: the connect ends where it is, as a blocking one does once stop shuts its socket down.
void Conn::abandon_connect(Connected *out) {
    if (lookup_ != nullptr || slotDueMs_ != 0) {
        lookup_.reset();
        resolved(params_, 0, EAI_AGAIN, &count_, out);
    } else if (hs_ == nullptr && rtsp_fd() > 0) {
        TV_LOGW("Connect server failed.[%s:%d]\n", out->ip, params_.port);
        out->error = connect_error(connect_reason(ECONNRESET), ECONNRESET, strerror(ECONNRESET));
    }
    close_all();
}

bool Conn::rtsp_local_ipv4(char *out, size_t cap) const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const int fd = rtsp_fd();
    char ip[INET_ADDRSTRLEN];
    if (fd <= 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0 || sa.sin_family != AF_INET ||
        inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip) == nullptr || strlen(ip) >= cap)
        return false;
    memcpy(out, ip, strlen(ip) + 1);
    return true;
}

// While it waits for a free helper there is nothing to poll, so this is -1 and the time from
// step_due_ms must wake the caller.
int Conn::connect_wait_fd() const {
    if (lookup_ != nullptr) return lookup_->fd();
    return slotDueMs_ != 0 ? -1 : rtsp_fd();
}

// 0 means no time to wake at: a running lookup is waited for through its descriptor.
uint64_t Conn::step_due_ms() const {
    if (hs_ != nullptr) return tlsDueMs_;
    if (slotDueMs_ != 0) return slotDueMs_;
    return lookup_ != nullptr ? 0 : connectDueMs_;
}

bool Conn::secure(const TlsSettings &t, char *why, size_t whySize) {
    tls_ = tls_connect(rtsp_fd(), t, why, whySize);
    if (tls_ != nullptr) return true;
    close_all();
    return false;
}

Want Conn::tls_start(const TlsSettings &t, char *why, size_t whySize) {
    // A timeoutMs of 0 or less puts the deadline at now, so the handshake fails unless its first
    // step completes it.
    tlsDueMs_ = steady_real_ms() + static_cast<uint64_t>(t.timeoutMs > 0 ? t.timeoutMs : 0);
    hs_ = TlsHandshake::begin(rtsp_fd(), t, why, whySize);
    if (hs_ == nullptr) {
        close_all();
        return Want::kFailed;
    }
    return tls_step(why, whySize);
}

Want Conn::tls_step(char *why, size_t whySize) {
    if (hs_ == nullptr) return tls_ != nullptr ? Want::kDone : Want::kFailed;
    Want w = hs_->step(why, whySize);
    // Checked after the step, so a handshake that completes late still counts.
    if ((w == Want::kRead || w == Want::kWrite) && steady_real_ms() >= tlsDueMs_) {
        snprintf(why, whySize, "TLS handshake timed out");
        w = Want::kFailed;
    }
    if (w == Want::kDone) {
        tls_ = hs_->take();
        hs_.reset();
    } else if (w == Want::kFailed) {
        close_all();
    }
    return w;
}

int Conn::receive(void *buf, int size) {
    const int fd = rtsp_fd();
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    if (tls_ != nullptr) return tls_->receive(buf, size);
    return static_cast<int>(recv(fd, buf, static_cast<size_t>(size), 0));
}

int Conn::receive_now(void *buf, int size) {
    const int fd = rtsp_fd();
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    if (tls_ != nullptr) return tls_->receive(buf, size);
    return static_cast<int>(recv(fd, buf, static_cast<size_t>(size), MSG_DONTWAIT));
}

// Bytes that TLS has already decrypted do not make the descriptor readable, so a caller that waits
// on it alone would leave them unread.
bool Conn::buffered() const { return tls_ != nullptr && tls_->buffered(); }

int Conn::receive_rtcp(int stream, void *buf, int size) {
    const int fd = rtcp_fd(stream);
    if (fd <= 0) return -1;
    return static_cast<int>(recv(fd, buf, static_cast<size_t>(size), MSG_DONTWAIT));
}

// Held bytes go ahead of the packets to keep the order of the calls. The outbox is emptied whether
// or not the send worked, since a failure means a lost connection. With n = 0 it just sends what
// was held, as flush needs.
int Conn::send_now(const WirePacket *p, size_t n) {
    const int fd = rtsp_fd();
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    if (tls_ != nullptr) {
        if (!outbox_.empty()) {
            const int len = static_cast<int>(outbox_.size());
            const int rc = tls_->send_all(outbox_.data(), len, n > 0);
            outbox_.clear();
            if (rc != TOVANTA_OK) return TOVANTA_ERR_CONNECTION;
        }
        return send_stream_packets(tls_.get(), p, n);
    }
    thread_local std::vector<iovec> iov;
    iov.clear();
    if (!outbox_.empty()) iov.push_back({const_cast<uint8_t *>(outbox_.data()), outbox_.size()});
    push_pieces(&iov, p, n, true);
    const bool ok = send_iov_chunks(fd, iov);
    outbox_.clear();
    if (ok) return TOVANTA_OK;
    TV_LOGW("send data fail....\n");
    return TOVANTA_ERR_CONNECTION;
}

int Conn::send_packets(const WirePacket *p, size_t n, bool defer) {
    const int fd = rtsp_fd();
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    if (n == 0) return TOVANTA_OK;
    if (stepping_) return queue_stepping(nullptr, 0, p, n);
    size_t wire = 0;
    for (size_t i = 0; i < n; ++i) wire += static_cast<size_t>(kWirePrefix + p[i].rtp_len());
    // wire counts the same bytes that append stores, so packets that fill kOutboxBytes exactly are
    // still held. A TLS stream does not defer here.
    if (tls_ == nullptr && defer && outbox_.size() + wire <= kOutboxBytes) {
        outbox_.append(p, n);
        return TOVANTA_OK;
    }
    if (tls_ == nullptr) fit(fd, outbox_.size() + wire);
    return send_now(p, n);
}

int Conn::send_bytes(const void *data, int len) {
    const int fd = rtsp_fd();
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    if (data == nullptr) return TOVANTA_ERR_ARG2;
    if (len <= 0) return TOVANTA_ERR_ARG3;
    if (stepping_) return queue_stepping(data, static_cast<size_t>(len), nullptr, 0);
    if (flush() != TOVANTA_OK) return TOVANTA_ERR_CONNECTION;
    if (tls_ != nullptr) return tls_->send_all(data, len, false);
    return send_stream(fd, data, len, false);
}

int Conn::send_framed(const uint8_t *prefix, const uint8_t *packet, size_t len) {
    const int fd = rtsp_fd();
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    if (stepping_) {
        // Two queue calls still make one unbroken frame: what the socket does not take of the
        // prefix stays in the outbox, ahead of the packet.
        if (queue_stepping(prefix, kWirePrefix, nullptr, 0) == TOVANTA_ERR_CONNECTION) return TOVANTA_ERR_CONNECTION;
        return queue_stepping(packet, len, nullptr, 0);
    }
    if (flush() != TOVANTA_OK) return TOVANTA_ERR_CONNECTION;
    if (tls_ != nullptr) {
        uint8_t buf[kWirePrefix + 1500];
        if (len + kWirePrefix > sizeof buf) return TOVANTA_ERR_INVALID;
        memcpy(buf, prefix, kWirePrefix);
        memcpy(buf + kWirePrefix, packet, len);
        return tls_->send_all(buf, static_cast<int>(len) + kWirePrefix, false);
    }
    iovec iov[2] = {{const_cast<uint8_t *>(prefix), kWirePrefix}, {const_cast<uint8_t *>(packet), len}};
    return send_all_iov(fd, iov, 2, false) ? TOVANTA_OK : TOVANTA_ERR_CONNECTION;
}

int Conn::flush() {
    if (stepping_) {
        if (failed_) return TOVANTA_ERR_CONNECTION;
        if (outbox_.empty()) return TOVANTA_OK;
        const int rc = write_some();
        // A stalled server is noticed here and not in write_some, so a stepping caller must keep
        // calling flush. Time counts from the last bytes taken: with movedMs_ at 10000, the
        // connection fails from 10000 + kStuckMs on.
        if (rc != kSendPending || steady_real_ms() < movedMs_ + kStuckMs) return rc;
        TV_LOGW("send data fail: the server took nothing for %d ms\n", kStuckMs);
        outbox_.clear();
        failed_ = true;
        return TOVANTA_ERR_CONNECTION;
    }
    if (outbox_.empty()) return TOVANTA_OK;
    const int fd = rtsp_fd();
    if (fd <= 0) {
        outbox_.clear();
        return TOVANTA_ERR_CONNECTION;
    }
    if (tls_ == nullptr) fit(fd, outbox_.size());
    return send_now(nullptr, 0);
}

int Conn::write_some() {
    const int fd = rtsp_fd();
    if (fd <= 0) return TOVANTA_ERR_CONNECTION;
    // Bounded: a socket that keeps taking bytes ends the loop when the outbox is empty.
    for (int i = 0; i < 1024 && !outbox_.empty(); ++i) {
        const size_t left = outbox_.size();
        ssize_t w;
        if (tls_ != nullptr) {
            // One record at a time, so a refused record is offered again whole.
            const int len = left < 16384 ? static_cast<int>(left) : 16384;
            w = tls_->write_now(outbox_.data(), len);
        } else {
            iovec iov{const_cast<uint8_t *>(outbox_.data()), left};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            w = do_sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (w > 0) {
            outbox_.consume(static_cast<size_t>(w));
            movedMs_ = steady_real_ms();
            continue;
        }
        // Pending keeps the bytes for a later call. Other errors, and a write of 0, drop them and
        // set failed_, which refuses stepped sends until close_rtsp clears it.
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return kSendPending;
        TV_LOGW("send data fail: %d    errno: %d\n", static_cast<int>(w), errno);
        outbox_.clear();
        failed_ = true;
        return TOVANTA_ERR_CONNECTION;
    }
    return outbox_.empty() ? TOVANTA_OK : kSendPending;
}

// What the socket does not take now waits; a send is refused only by a failed connection.
int Conn::queue_stepping(const void *data, size_t len, const WirePacket *p, size_t n) {
    if (failed_) return TOVANTA_ERR_CONNECTION;
    // Nothing was waiting, so the stuck time starts now; otherwise the first bytes after a long
    // idle time could count as stuck at once.
    if (outbox_.empty()) movedMs_ = steady_real_ms();
    if (p != nullptr) outbox_.append(p, n);
    if (data != nullptr && len > 0) outbox_.append(data, len);
    const int rc = write_some();
    return rc == kSendPending ? TOVANTA_OK : rc;
}

// Unlike queue_stepping it hands kSendPending on to the caller, who waits until the socket is
// writable and calls on_writable. Queued packets are copied and need not be kept.
int Conn::queue_packets(const WirePacket *p, size_t n) {
    if (rtsp_fd() <= 0) return TOVANTA_ERR_INVALID;
    outbox_.append(p, n);
    return write_some();
}

int Conn::queue_bytes(const void *data, int len) {
    if (rtsp_fd() <= 0) return TOVANTA_ERR_INVALID;
    if (data == nullptr || len <= 0) return TOVANTA_ERR_INVALID;
    outbox_.append(data, static_cast<size_t>(len));
    return write_some();
}

int Conn::on_writable() { return write_some(); }

// An empty slot or a failed query counts as no room. With a buffer of 212992 and 200000 queued,
// 12992 are left: 10000 fits, 13000 does not.
bool Conn::datagram_room(int stream, size_t bytes) const {
    const int fd = load_slot(slots_.rtp[stream & 1]);
    if (fd <= 0) return false;
    int queued = 0, size = 0;
    socklen_t len = sizeof size;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0) return false;
    return queued >= 0 && size > queued && static_cast<size_t>(size - queued) >= bytes;
}

int Conn::send_datagrams(int stream, const sockaddr *dst, socklen_t dstLen, const WirePacket *p, size_t n,
                         int *refusedErrno) {
    // Needs the net:: prefix, as the plain name would find this member and not the free function.
    return net::send_datagrams(load_slot(slots_.rtp[stream]), dst, dstLen, p, n, refusedErrno);
}

int Conn::send_datagram_runs(int stream, const DatagramRun *runs, size_t n, bool *sent, int *runErrno) {
    return net::send_datagram_runs(load_slot(slots_.rtp[stream]), runs, n, sent, nullptr, runErrno);
}

void Conn::send_rtcp_datagram(int stream, const sockaddr *dst, socklen_t dstLen, const uint8_t *packet, size_t len) {
    const int fd = rtcp_fd(stream);
    if (fd <= 0 || len == 0) return;
    // The result is dropped: a packet that cannot be sent is neither retried nor reported.
    sendto(fd, packet, len, 0, dst, dstLen);
}

}  // namespace net
}  // namespace tv
