#include "session/connection.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/connect_error.h"
#include "net/socket_util.h"
#include "net/stream.h"
#include "platform/clock.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "rtp/av1.h"
#include "rtp/vp8.h"
#include "rtp/vp9.h"
#include "rtsp/rtsp_internal.h"
#include "session/options.h"
#include "session/session_internal.h"
#include "session/stats.h"
#include "tovanta/codes.h"
#include "tovanta/net.h"
#include "tovanta/options.h"
#include "tovanta/rtp.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace tv {
namespace {

constexpr int kMaxAddrs = 16;
constexpr int kMaxIov = 1024;         // IOV_MAX
constexpr int kMaxSegments = 64;      // datagrams the kernel segments from one send
constexpr int kMaxSegmentBytes = 65000;  // their bytes together, within one IP datagram's limit

std::atomic<bool> g_udpSegment{true};
std::atomic<SendmsgFn> g_sendmsg{nullptr};
std::atomic<SendmmsgFn> g_sendmmsg{nullptr};

void put_be16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The stream send of one packet at a time, for a TLS stream: the packet laid out whole.
int send_stream_packets(net::Stream *st, const FrameBatch &b) {
    uint8_t buf[rtp::kPrefixLen + RTP_PACKET_BUFFER_SIZE];
    const auto &e = b.entries();
    for (size_t i = 0; i < e.size(); ++i) {
        const int head = rtp::kPrefixLen + e[i].headLen;
        if (head + e[i].bodyLen > static_cast<int>(sizeof buf)) return TOVANTA_ERR_CONNECTION;
        memcpy(buf, e[i].bytes, static_cast<size_t>(head));
        if (e[i].bodyLen > 0) memcpy(buf + head, e[i].body, static_cast<size_t>(e[i].bodyLen));
        if (st->send_all(buf, head + e[i].bodyLen, i + 1 < e.size()) != TOVANTA_OK) return TOVANTA_ERR_CONNECTION;
    }
    return TOVANTA_OK;
}

// Sends iov[0..n) whole; a partial write goes on where it stopped. A send that fails is tried
// once more at once, as every stream send of ours.
bool send_all_iov(int fd, iovec *iov, int n, bool more) {
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    int first = 0;
    bool retried = false;
    while (first < n) {
        msghdr m{};
        m.msg_iov = iov + first;
        m.msg_iovlen = static_cast<size_t>(n - first);
        const SendmsgFn fn = g_sendmsg.load(std::memory_order_relaxed);
        ssize_t w = fn != nullptr ? fn(fd, &m, flags) : sendmsg(fd, &m, flags);
        if (w <= 0) {
            TV_LOGW("send data fail: %d    errno: %d\n", static_cast<int>(w), errno);
            if (retried) return false;
            retried = true;
            continue;
        }
        retried = false;
        auto left = static_cast<size_t>(w);
        while (first < n && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (left > 0) {
            iov[first].iov_base = static_cast<uint8_t *>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

// One message of a UDP send: datagrams [first, first + count) of the batch, segmented by the
// kernel when count > 1.
struct Run {
    size_t first;
    int count;
    int size;  // of each datagram but the last
};

void plan_runs(const FrameBatch &b, bool segment, std::vector<Run> *runs) {
    runs->clear();
    const auto &e = b.entries();
    for (size_t i = 0; i < e.size();) {
        Run r{i, 1, e[i].rtp_len()};
        int bytes = r.size;
        // All datagrams of a run but the last have the same size; the last may be shorter.
        while (segment && i + static_cast<size_t>(r.count) < e.size() && r.count < kMaxSegments) {
            const int next = e[i + static_cast<size_t>(r.count)].rtp_len();
            if (next > r.size || bytes + next > kMaxSegmentBytes) break;
            bytes += next;
            ++r.count;
            if (next < r.size) break;
        }
        runs->push_back(r);
        i += static_cast<size_t>(r.count);
    }
}

enum class RunsEnd {
    kSent,            // every datagram taken
    kNoSegmentation,  // the kernel would not segment: *done datagrams went, the caller sends the rest without
    kRefused,         // a datagram refused with *err: the frame is not sent whole, the rest not tried
};

RunsEnd send_runs(int fd, const sockaddr *dst, socklen_t dstLen, const FrameBatch &b, const std::vector<Run> &runs,
                  size_t *done, int *err) {
    thread_local std::vector<iovec> iov;
    thread_local std::vector<mmsghdr> msgs;
    union Control {
        char buf[CMSG_SPACE(sizeof(uint16_t))];
        cmsghdr align;
    };
    thread_local std::vector<Control> control;
    const auto &e = b.entries();
    iov.clear();
    msgs.assign(runs.size(), mmsghdr{});
    control.assign(runs.size(), Control{});
    for (const Run &r : runs) {
        for (int k = 0; k < r.count; ++k) {
            const FrameBatch::Entry &x = e[r.first + static_cast<size_t>(k)];
            iov.push_back({const_cast<uint8_t *>(x.bytes + rtp::kPrefixLen), static_cast<size_t>(x.headLen)});
            if (x.bodyLen > 0) iov.push_back({const_cast<uint8_t *>(x.body), static_cast<size_t>(x.bodyLen)});
        }
    }
    size_t at = 0;
    for (size_t j = 0; j < runs.size(); ++j) {
        const Run &r = runs[j];
        size_t pieces = 0;
        for (int k = 0; k < r.count; ++k) pieces += e[r.first + static_cast<size_t>(k)].bodyLen > 0 ? 2 : 1;
        msghdr &m = msgs[j].msg_hdr;
        m.msg_name = const_cast<sockaddr *>(dst);
        m.msg_namelen = dstLen;
        m.msg_iov = iov.data() + at;
        m.msg_iovlen = pieces;
        at += pieces;
        if (r.count > 1) {
            m.msg_control = control[j].buf;
            m.msg_controllen = sizeof control[j].buf;
            cmsghdr *c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto size = static_cast<uint16_t>(r.size);
            memcpy(CMSG_DATA(c), &size, sizeof size);
        }
    }
    // sendmmsg stops at a message it cannot send: a count short of the messages given is
    // followed by a call that starts at that message and reports its error.
    size_t next = 0;
    bool retried = false;
    while (next < msgs.size()) {
        const SendmmsgFn fn = g_sendmmsg.load(std::memory_order_relaxed);
        const auto left = static_cast<unsigned>(msgs.size() - next);
        const int n = fn != nullptr ? fn(fd, msgs.data() + next, left, 0) : sendmmsg(fd, msgs.data() + next, left, 0);
        if (n > 0) {
            next += static_cast<size_t>(n < static_cast<int>(left) ? n : static_cast<int>(left));
            retried = false;
            continue;
        }
        const int why = n < 0 ? errno : EIO;
        if (why == EINTR) continue;
        // EIO: a device without checksum offload; EINVAL/ENOPROTOOPT: a kernel without it.
        if (runs[next].count > 1 && (why == EIO || why == EINVAL || why == ENOPROTOOPT || why == EOPNOTSUPP)) {
            *done = runs[next].first;
            return RunsEnd::kNoSegmentation;
        }
        // A port unreachable that came back for an earlier datagram; this one has not been tried.
        if (why == ECONNREFUSED && !retried) {
            retried = true;
            continue;
        }
        *done = runs[next].first;
        *err = why;
        return RunsEnd::kRefused;
    }
    *done = e.size();
    return RunsEnd::kSent;
}

}  // namespace

int FrameBatch::send(const rtp::Packet &p) {
    Entry e;
    const int len = p.rtp_len();
    e.bytes[0] = '$';
    e.bytes[1] = p.channel;
    put_be16(e.bytes + 2, static_cast<uint32_t>(len));
    memcpy(e.bytes + rtp::kPrefixLen, p.head, static_cast<size_t>(p.headLen));
    e.headLen = p.headLen;
    e.body = p.body;
    e.bodyLen = p.bodyLen;
    entries_.push_back(e);
    return TOVANTA_OK;
}

size_t FrameBatch::wire_bytes() const {
    size_t n = 0;
    for (const Entry &e : entries_) n += static_cast<size_t>(rtp::kPrefixLen + e.rtp_len());
    return n;
}

rtp::SendCount FrameBatch::count() const {
    rtp::SendCount c;
    for (const Entry &e : entries_) {
        c.packets++;
        // Every packet of ours carries the 12-byte header (payload types 96 and 97).
        const int len = e.rtp_len();
        c.octets += static_cast<uint32_t>(len > rtp::kHeaderLen ? len - rtp::kHeaderLen : 0);
    }
    return c;
}

FrameBatch &frame_batch() {
    thread_local FrameBatch b;
    return b;
}

void set_udp_segmentation(bool on) { g_udpSegment.store(on); }
bool udp_segmentation() { return g_udpSegment.load(); }
void set_stream_sendmsg(SendmsgFn fn) { g_sendmsg.store(fn); }
void set_datagram_sendmmsg(SendmmsgFn fn) { g_sendmmsg.store(fn); }

namespace {

// The packets of the frames of one turn of the push loop, copied: they leave with the frame that
// does not fit any more, or when the turn ends, in one sendmsg.
struct Outbox {
    int fd = -1;
    std::vector<uint8_t> bytes;
};

Outbox &outbox() {
    thread_local Outbox o;
    return o;
}

void append_wire(std::vector<uint8_t> *out, const FrameBatch &b) {
    for (const FrameBatch::Entry &e : b.entries()) {
        out->insert(out->end(), e.bytes, e.bytes + rtp::kPrefixLen + e.headLen);
        if (e.bodyLen > 0) out->insert(out->end(), e.body, e.body + e.bodyLen);
    }
}

// The outbox's bytes first, then the batch's packets (no copy), in sendmsg calls of at most
// kMaxIov pieces.
int send_with_outbox(int fd, const FrameBatch *b) {
    Outbox &o = outbox();
    thread_local std::vector<iovec> iov;
    iov.clear();
    if (o.fd == fd && !o.bytes.empty()) iov.push_back({o.bytes.data(), o.bytes.size()});
    if (b != nullptr) {
        for (const FrameBatch::Entry &e : b->entries()) {
            iov.push_back({const_cast<uint8_t *>(e.bytes), static_cast<size_t>(rtp::kPrefixLen + e.headLen)});
            if (e.bodyLen > 0) iov.push_back({const_cast<uint8_t *>(e.body), static_cast<size_t>(e.bodyLen)});
        }
    }
    const int total = static_cast<int>(iov.size());
    bool ok = true;
    for (int at = 0; at < total && ok; at += kMaxIov) {
        const int n = total - at < kMaxIov ? total - at : kMaxIov;
        ok = send_all_iov(fd, iov.data() + at, n, at + n < total);
    }
    o.bytes.clear();
    if (ok) return TOVANTA_OK;
    TV_LOGW("send data fail....\n");
    return TOVANTA_ERR_CONNECTION;
}

}  // namespace

int send_batch_stream(int fd, const FrameBatch &b, bool defer) {
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    if (b.entries().empty()) return TOVANTA_OK;
    if (net::Stream *st = net::stream_of(fd)) return send_stream_packets(st, b);
    Outbox &o = outbox();
    if (o.fd != fd) {
        o.fd = fd;
        o.bytes.clear();
    }
    const size_t wire = b.wire_bytes();
    if (defer && o.bytes.size() + wire <= kOutboxBytes) {
        append_wire(&o.bytes, b);
        return TOVANTA_OK;
    }
    fit_send_buffer(fd, o.bytes.size() + wire);
    return send_with_outbox(fd, &b);
}

int flush_stream(int fd) {
    Outbox &o = outbox();
    if (o.bytes.empty()) return TOVANTA_OK;
    if (o.fd != fd || fd <= 0) {
        o.bytes.clear();
        return TOVANTA_ERR_CONNECTION;
    }
    fit_send_buffer(fd, o.bytes.size());
    return send_with_outbox(fd, nullptr);
}

void drop_pending_stream() { outbox().bytes.clear(); }

bool stream_pending() { return !outbox().bytes.empty(); }

int send_batch_stream_now(int fd, const FrameBatch &b) {
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    if (b.entries().empty()) return TOVANTA_OK;
    if (net::Stream *st = net::stream_of(fd)) return send_stream_packets(st, b);
    thread_local std::vector<iovec> iov;
    iov.clear();
    for (const FrameBatch::Entry &e : b.entries()) {
        iov.push_back({const_cast<uint8_t *>(e.bytes), static_cast<size_t>(rtp::kPrefixLen + e.headLen)});
        if (e.bodyLen > 0) iov.push_back({const_cast<uint8_t *>(e.body), static_cast<size_t>(e.bodyLen)});
    }
    const int total = static_cast<int>(iov.size());
    for (int at = 0; at < total; at += kMaxIov) {
        const int n = total - at < kMaxIov ? total - at : kMaxIov;
        if (!send_all_iov(fd, iov.data() + at, n, at + n < total)) {
            TV_LOGW("send data fail....\n");
            return TOVANTA_ERR_CONNECTION;
        }
    }
    return TOVANTA_OK;
}

void fit_send_buffer(int fd, size_t bytes) {
    if (fd <= 0 || bytes == 0) return;
    int have = 0;
    socklen_t len = sizeof have;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &have, &len) != 0) return;
    // The kernel reports twice what was set: the other half is its own bookkeeping.
    if (have / 2 >= kMaxSendBuffer || static_cast<size_t>(have / 2) >= bytes) return;
    int want = 1;
    while (static_cast<size_t>(want) < bytes && want < kMaxSendBuffer) want <<= 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
}

int send_batch_datagrams(int fd, const sockaddr *dst, socklen_t dstLen, const FrameBatch &b, int *refusedErrno) {
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    thread_local std::vector<Run> runs;
    thread_local FrameBatch rest;
    plan_runs(b, g_udpSegment.load(std::memory_order_relaxed), &runs);
    size_t done = 0;
    int err = 0;
    RunsEnd end = send_runs(fd, dst, dstLen, b, runs, &done, &err);
    if (end == RunsEnd::kSent) return TOVANTA_OK;
    if (end == RunsEnd::kRefused) {
        if (refusedErrno != nullptr) *refusedErrno = err;
        return kSendRefused;
    }
    TV_LOGI("UDP segmentation refused (errno %d), datagrams go one by one\n", errno);
    g_udpSegment.store(false);
    // What the refused message and those after it held, one datagram per message.
    rest.clear();
    const auto &e = b.entries();
    for (size_t i = done; i < e.size(); ++i) {
        rtp::Packet p;
        p.channel = e[i].bytes[1];
        p.headLen = e[i].headLen;
        memcpy(p.head, e[i].bytes + rtp::kPrefixLen, static_cast<size_t>(e[i].headLen));
        p.body = e[i].body;
        p.bodyLen = e[i].bodyLen;
        rest.send(p);
    }
    plan_runs(rest, false, &runs);
    end = send_runs(fd, dst, dstLen, rest, runs, &done, &err);
    if (end == RunsEnd::kSent) return TOVANTA_OK;
    if (refusedErrno != nullptr) *refusedErrno = end == RunsEnd::kRefused ? err : EIO;
    return kSendRefused;
}

bool Connection::interleaved() const { return s_->rtsp.transport == TRANSPORT_TCP; }

void FrameBatch::set_channel(uint8_t channel) {
    for (Entry &e : entries_) e.bytes[1] = channel;
}

namespace {

// The packetizers frame RTP on channels 0 and 2; the SETUP answer may have named others.
const FrameBatch &on_channel(const FrameBatch &b, int32_t channel) {
    const auto ch = static_cast<uint8_t>(channel);
    if (b.entries().empty() || b.entries().front().bytes[1] == ch) return b;
    thread_local FrameBatch moved;
    moved = b;
    moved.set_channel(ch);
    return moved;
}

}  // namespace

int Connection::send_frame(bool video, const FrameBatch &b, bool defer) {
    if (interleaved()) {
        const int32_t channel = video ? s_->rtsp.videoInterleaved[0] : s_->rtsp.audioInterleaved[0];
        const int fd = net::load_slot(&s_->sockets.rtspSock);
        return send_batch_stream(fd, on_channel(b, channel), defer);
    }
    const int32_t *slot = video ? &s_->sockets.videoSock : &s_->sockets.audioSock;
    const int port = video ? s_->sockets.videoServerPort[0] : s_->sockets.audioServerPort[0];
    sockaddr_storage dst;
    socklen_t dstLen = 0;
    if (!net::datagram_address(s_->serverIp, port, &dst, &dstLen)) return TOVANTA_ERR_INVALID;
    int err = 0;
    const int rc = send_batch_datagrams(net::load_slot(slot), reinterpret_cast<const sockaddr *>(&dst), dstLen, b, &err);
    return datagram_outcome(video, rc, err);
}

bool no_udp_route(int err) { return err == ENETUNREACH || err == EHOSTUNREACH || err == EACCES || err == EPERM; }

void fall_back_to_tcp(Session *s, const char *cause, const char *reason) {
    if (s->rtsp.transport == TRANSPORT_TCP) return;
    TV_LOGW("RTSP: UDP transport %s, the next connection uses TCP\n", cause);
    s->rtsp.transport = TRANSPORT_TCP;
    if (reason == nullptr || stop_requested(s)) return;
    stats_rtsp_status(s, kStatusUnsupportedTransport);
    TOVANTA_RTSP_STATUS_T status;
    memset(&status, 0, sizeof status);
    memcpy(status.method, "RTP", 3);
    status.statusCode = kStatusUnsupportedTransport;
    status.cseq = -1;
    memcpy(status.reason, reason, strnlen(reason, sizeof status.reason - 1));
    __CALLBACK_EVENT(s, PUSH_EVENT_RTSP_STATUS, &status);
}

// Refused sends drop their frames but keep the connection: a firewall rule or a route may come
// back at once, and the RTSP session is still fine. Only a refusal that lasts is handed on as a
// failed send; or one that meets the first datagrams of a stream for want of a route, which
// says UDP never worked on this path.
int Connection::datagram_outcome(bool video, int rc, int err) {
    uint32_t &frames = s_->udpRefusedFrames[video ? 0 : 1];
    uint64_t &since = s_->udpRefusedSinceMs[video ? 0 : 1];
    uint32_t &delivered = s_->udpDelivered[video ? 0 : 1];
    const char *stream = video ? "video" : "audio";
    if (rc == TOVANTA_OK) delivered = 1;
    if (rc == kSendRefused && delivered == 0 && no_udp_route(err) && option(s_, TOVANTA_OPT_UDP_STRICT) == 0) {
        char cause[96];
        snprintf(cause, sizeof cause, "has no route for %s (%s, errno %d)", stream, strerror(err), err);
        char reason[96];
        snprintf(reason, sizeof reason, "No route for UDP media (%s)", strerror(err));
        fall_back_to_tcp(s_, cause, reason);
        frames = 0;
        return TOVANTA_ERR_CONNECTION;
    }
    if (rc != kSendRefused) {
        if (rc == TOVANTA_OK && frames > 0) {
            TV_LOGI("UDP %s sends go through again, %u frames dropped\n", stream, frames);
            frames = 0;
        }
        return rc;
    }
    const uint64_t now = steady_ms();
    if (frames++ == 0) {
        since = now;
        TV_LOGW("UDP %s send refused: %s (errno %d); frames are dropped while it lasts\n", stream, strerror(err), err);
    }
    if (now - since < kRefusedRebuildMs) return kSendRefused;
    TV_LOGW("UDP %s sends refused for %u ms (%u frames), reconnecting\n", stream, static_cast<unsigned>(now - since),
            frames);
    frames = 0;
    return TOVANTA_ERR_CONNECTION;
}

bool Connection::has_rtcp_route(bool video) const {
    if (interleaved()) return true;
    const int32_t port = video ? s_->sockets.videoServerPort[1] : s_->sockets.audioServerPort[1];
    return port >= 1 && port <= 65535;
}

int Connection::flush() {
    if (!interleaved()) return TOVANTA_OK;
    const int rc = flush_stream(net::load_slot(&s_->sockets.rtspSock));
    if (rc != TOVANTA_OK) TV_LOGW("Sending data fails, disconnect...\n");
    return rc;
}

bool Connection::send_rtcp(bool video, const uint8_t *packet, size_t len) {
    if (len == 0 || len > 0xFFFF) return true;
    if (interleaved() && flush() != TOVANTA_OK) return false;
    if (interleaved()) {
        // Framed like RTP, on the stream's RTCP channel (1 and 3 unless the SETUP answer named others).
        const int32_t channel = video ? s_->rtsp.videoInterleaved[1] : s_->rtsp.audioInterleaved[1];
        uint8_t prefix[rtp::kPrefixLen] = {'$', static_cast<uint8_t>(channel), 0, 0};
        put_be16(prefix + 2, static_cast<uint32_t>(len));
        const int fd = net::load_slot(&s_->sockets.rtspSock);
        int rc = TOVANTA_ERR_INVALID;
        if (net::Stream *st = net::stream_of(fd)) {
            uint8_t buf[rtp::kPrefixLen + 256];
            if (len + rtp::kPrefixLen <= sizeof buf) {
                memcpy(buf, prefix, sizeof prefix);
                memcpy(buf + rtp::kPrefixLen, packet, len);
                rc = st->send_all(buf, static_cast<int>(len) + rtp::kPrefixLen, false);
            }
        } else if (fd > 0) {
            iovec iov[2] = {{prefix, sizeof prefix}, {const_cast<uint8_t *>(packet), len}};
            rc = send_all_iov(fd, iov, 2, false) ? TOVANTA_OK : TOVANTA_ERR_CONNECTION;
        }
        if (rc == TOVANTA_ERR_CONNECTION) {
            TV_LOGW("Sending RTCP fails, disconnect...\n");
            return false;
        }
        return true;
    }
    const int32_t port = video ? s_->sockets.videoServerPort[1] : s_->sockets.audioServerPort[1];
    const int32_t *slot = video ? &s_->videoRtcpSock : &s_->audioRtcpSock;
    Zarn_Socket_Send(net::load_slot(slot), packet, static_cast<int>(len), net::kSendDatagram, s_->serverIp, port);
    return true;
}

int Connection::send_request(const char *text, int len) {
    if (interleaved() && flush() != TOVANTA_OK) return TOVANTA_ERR_CONNECTION;
    return tv::send_request(net::load_slot(&s_->sockets.rtspSock), text, len);
}

void Connection::close_all() {
    pthread_mutex_lock(&s_->sockLock);
    for (int32_t *slot : {&s_->sockets.rtspSock, &s_->sockets.videoSock, &s_->sockets.audioSock, &s_->videoRtcpSock,
                          &s_->audioRtcpSock})
        __CLOSE_SOCKET(slot);
    pthread_mutex_unlock(&s_->sockLock);
}

int Connection::open() {
    Session *s = s_;
    close_all();
    for (int i = 0; i < 2; ++i) {
        s->udpRefusedFrames[i] = 0;
        s->udpRefusedSinceMs[i] = 0;
        s->udpDelivered[i] = 0;
    }

    // Names resolve to IPv6 and IPv4 addresses; each is tried in turn, the next one when a
    // connect fails.
    net::ResolvedAddr addrs[kMaxAddrs];
    int count = 0;
    int gaiError = 0;
    const size_t nameLen = strnlen(s->serverAddr, net::kMaxNameLen + 1);
    if (nameLen > 0 && nameLen <= net::kMaxNameLen) {
        count = net::resolve_all(s->serverAddr, s->port, addrs, kMaxAddrs, &gaiError);
        if (isalpha(static_cast<unsigned char>(s->serverAddr[0]))) _TRACE("HOSTNAME: %s\n", s->serverAddr);
    }
    if (count == 0) {
        TV_LOGW("Cannot get ip address\n");
        TV_LOGW("DNS failure. %s\n", s->serverAddr);
        s->connectError = gaiError != 0
                              ? net::connect_error(net::resolve_reason(gaiError), gaiError, gai_strerror(gaiError))
                              : net::connect_error(TOVANTA_CONNECT_NO_SUCH_HOST, 0, "not a usable address");
        return TOVANTA_ERR_INVALID;
    }

    int connectedFamily = 0;
    char ip[INET6_ADDRSTRLEN] = {0};
    for (int i = 0; i < count && connectedFamily == 0; ++i) {
        if (s->pushThreadFlag.load() == THREAD_STOP) break;
        const int family = addrs[i].addr.ss_family;
        close_all();
        int fd = net::open_socket(SOCK_STREAM, family);
        net::store_slot(&s->sockets.rtspSock, fd);
        if (fd <= 0) {
            s->connectError = net::connect_error(TOVANTA_CONNECT_OTHER, errno, strerror(errno));
            continue;
        }
        net::configure_stream_socket(fd);

        net::address_text(addrs[i], ip, sizeof ip);
        TV_LOGD("IP address: %s\n", ip);
        TV_LOGI("Connecting [%s:%d]\n", ip, s->port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addrs[i].addr), addrs[i].len) != 0) {
            const int err = errno;
            TV_LOGW("Connect server failed.[%s:%d]\n", ip, s->port);
            // EINPROGRESS here is the send time-out expiring, not a connect still under way.
            s->connectError = net::connect_error(net::connect_reason(err), err,
                                                 err == EINPROGRESS ? "Connection timed out" : strerror(err));
            continue;
        }
        connectedFamily = family;
    }
    if (connectedFamily == 0) {
        close_all();
        return TOVANTA_ERR_INVALID;
    }
    // UDP packets go to the address this connection reached, also when the server was named.
    s->serverFamily = connectedFamily;
    memcpy(s->serverIp, ip, sizeof ip < sizeof s->serverIp ? sizeof ip : sizeof s->serverIp);
    s->serverIp[sizeof s->serverIp - 1] = '\0';
    memset(s->udpDestAddr, 0, sizeof s->udpDestAddr);
    if (connectedFamily == AF_INET) memcpy(s->udpDestAddr, ip, strnlen(ip, net::kMaxDottedLen));

    if (s->rtsp.transport != TRANSPORT_UDP) return TOVANTA_OK;

    struct StreamPorts {
        int32_t *rtpSlot, *rtcpSlot, *clientPort;
    } streams[] = {{&s->sockets.videoSock, &s->videoRtcpSock, s->sockets.videoClientPort},
                   {&s->sockets.audioSock, &s->audioRtcpSock, s->sockets.audioClientPort}};
    int lo = 0, hi = 0;
    udp_port_range(s, &lo, &hi);
    for (const StreamPorts &sp : streams) {
        int rtpFd = -1, rtcpFd = -1;
        const int p = net::open_udp_pair(connectedFamily, &rtpFd, &rtcpFd, lo, hi);
        if (p < 0) {
            char why[64];
            snprintf(why, sizeof why, "no free UDP port pair in %d-%d", lo, hi);
            TV_LOGW("UDP ports: %s\n", why);
            s->connectError = net::connect_error(TOVANTA_CONNECT_OTHER, 0, why);
            close_all();
            return TOVANTA_ERR_INVALID;
        }
        net::store_slot(sp.rtpSlot, rtpFd);
        net::store_slot(sp.rtcpSlot, rtcpFd);
        sp.clientPort[0] = p;
        sp.clientPort[1] = p + 1;
    }
    return TOVANTA_OK;
}

}  // namespace tv

namespace {

// The exported senders: a frame on a socket of the caller's, through the same send path.
int send_on_slot(const int32_t *slot, int interleaved, const char *addr, int port, const tv::FrameBatch &b) {
    const int fd = tv::net::load_slot(slot);
    if (interleaved) return tv::send_batch_stream_now(fd, b);
    sockaddr_storage dst;
    socklen_t dstLen = 0;
    if (fd <= 0) return TOVANTA_ERR_INVALID;
    if (!tv::net::datagram_address(addr, port, &dst, &dstLen)) return TOVANTA_ERR_INVALID;
    return tv::send_batch_datagrams(fd, reinterpret_cast<const sockaddr *>(&dst), dstLen, b);
}

}  // namespace

extern "C" int initsock2ConnectServer(PUSH_SESSION_T *session) {
    return tv::guard("initsock2ConnectServer", TOVANTA_ERR_INVALID, [&] {
        if (session == nullptr) return TOVANTA_ERR_INVALID;
        return tv::Connection(tv::Session::of(session)).open();
    });
}

extern "C" int RTSP_SEND_RTP_VIDEO_PACKET(int32_t *slot, int interleaved, const char *addr, int port, uint32_t *seq,
                                          const uint8_t *frame, int len, uint32_t timestamp, PUSH_SESSION_T *session,
                                          uint32_t codec) {
    return tv::guard("RTSP_SEND_RTP_VIDEO_PACKET", TOVANTA_ERR_INVALID, [&] {
        if (!slot || !seq || len < 0 || (len > 0 && !frame)) {
            TV_LOGW("RTSP_SEND_RTP_VIDEO_PACKET: invalid argument\n");
            return TOVANTA_ERR_INVALID;
        }
        tv::FrameBatch &b = tv::frame_batch();
        b.clear();
        uint32_t next = *seq;
        const TV_ATOMIC_U32 *stop = session ? &session->pushThreadFlag : nullptr;
        int rc;
        if (codec == VIDEO_CODEC_AV1) {
            static thread_local tv::rtp::av1::Scratch scratch;
            tv::rtp::av1::Av1Args args;
            args.timestamp = timestamp;
            args.threadFlag = stop;
            rc = tv::rtp::av1::packetize(b, &next, frame, len, args, scratch);
        } else if (codec == VIDEO_CODEC_VP8 || codec == VIDEO_CODEC_VP9) {
            // Without a session the picture ID runs per calling thread: one stream per sender.
            static thread_local uint16_t pictureId = 0;
            rc = codec == VIDEO_CODEC_VP8
                     ? tv::rtp::packetize_vp8(b, &next, &pictureId, frame, len, timestamp, stop, 0)
                     : tv::rtp::packetize_vp9(b, &next, &pictureId, frame, len,
                                              tv::rtp::vp9_frame_info(frame, len).predicted, timestamp, stop, 0);
        } else {
            rc = tv::rtp::packetize_video(b, &next, frame, len, timestamp, codec == VIDEO_CODEC_H265, stop);
        }
        // A stop request seen while packetizing leaves the counter and sends nothing.
        if (rc != TOVANTA_OK || next == *seq || b.entries().empty()) return rc;
        rc = send_on_slot(slot, interleaved, addr, port, b);
        if (rc == TOVANTA_ERR_CONNECTION) return rc;
        if (rc != TOVANTA_OK) TV_LOGW("send error[ret:%d]\n", rc);
        *seq = next;
        return TOVANTA_OK;
    });
}

extern "C" int RTSP_SEND_RTP_AUDIO_PACKET(int32_t *slot, int interleaved, const char *addr, int port, RTSP_CTX_T *ctx,
                                          uint32_t *seq, const uint8_t *frame, int len) {
    return tv::guard("RTSP_SEND_RTP_AUDIO_PACKET", TOVANTA_ERR_INVALID, [&] {
        if (!slot || !ctx || !seq || len < 0 || (len > 0 && !frame)) {
            TV_LOGW("RTSP_SEND_RTP_AUDIO_PACKET: invalid argument\n");
            return TOVANTA_ERR_INVALID;
        }
        tv::FrameBatch &b = tv::frame_batch();
        b.clear();
        uint32_t next = *seq;
        int rc = tv::rtp::packetize_audio(b, &next, *ctx, false, frame, len);
        if (rc != TOVANTA_OK) return rc;
        // Like every audio send before: only an unusable connection counts.
        if (send_on_slot(slot, interleaved, addr, port, b) == TOVANTA_ERR_CONNECTION) return TOVANTA_ERR_CONNECTION;
        *seq = next;
        return TOVANTA_OK;
    });
}
