#include "session/connection.h"

#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "net/connect_error.h"
#include "net/socket_util.h"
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

namespace tv {
namespace {

void put_be16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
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

int send_batch_stream(int fd, const FrameBatch &b, bool defer) {
    return net::send_packets_deferred(fd, b.entries().data(), b.entries().size(), defer);
}

int send_batch_stream_now(int fd, const FrameBatch &b) {
    return net::send_packets_stream(fd, b.entries().data(), b.entries().size());
}

int send_batch_datagrams(int fd, const sockaddr *dst, socklen_t dstLen, const FrameBatch &b, int *refusedErrno) {
    return net::send_datagrams(fd, dst, dstLen, b.entries().data(), b.entries().size(), refusedErrno);
}

net::Conn &conn_of(Session *s) {
    if (s->conn == nullptr) {
        net::Slots slots{&s->sockets.rtspSock,
                         {&s->sockets.videoSock, &s->sockets.audioSock},
                         {&s->videoRtcpSock, &s->audioRtcpSock},
                         &s->sockLock};
        s->conn = new net::Conn(slots);
    }
    return *s->conn;
}

void conn_release(Session *s) {
    delete s->conn;
    s->conn = nullptr;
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

namespace {

// UDP frames of the push thread's turn, held to leave together: their packets with the bodies
// copied here, in the order taken. One per thread, for the session that filled it.
struct HeldFrame {
    int stream;  // 0 video, 1 audio
    size_t first;
    size_t count;
    int ticket;
};

struct DatagramHold {
    const Session *owner = nullptr;
    std::unique_ptr<uint8_t[]> bytes;
    size_t used = 0;
    std::vector<net::WirePacket> packets;
    std::vector<HeldFrame> frames;
    std::vector<int> outcomes;  // by ticket
    std::vector<net::DatagramRun> runs;
    std::unique_ptr<bool[]> sent;
    size_t sentCap = 0;
    std::vector<int> errs;
    std::vector<HeldFrame> rest;

    void clear() {
        used = 0;
        packets.clear();
        frames.clear();
        outcomes.clear();
    }
};

DatagramHold &held_for(const Session *s) {
    thread_local DatagramHold h;
    if (h.owner != s) {
        h.clear();
        h.owner = s;
    }
    return h;
}

bool holds(const Session *s, int stream) {
    const DatagramHold &h = held_for(s);
    for (const HeldFrame &f : h.frames)
        if (f.stream == stream) return true;
    return false;
}

size_t body_bytes(const FrameBatch &b) {
    size_t n = 0;
    for (const FrameBatch::Entry &e : b.entries()) n += static_cast<size_t>(e.bodyLen > 0 ? e.bodyLen : 0);
    return n;
}

// False when the frame does not fit what is left of the buffer.
bool hold_frame(const Session *s, int stream, const FrameBatch &b, int *ticket) {
    DatagramHold &h = held_for(s);
    const size_t need = body_bytes(b);
    if (h.used + need > kHeldBytes) return false;
    if (!h.bytes) h.bytes.reset(new uint8_t[kHeldBytes]);
    const size_t first = h.packets.size();
    for (const FrameBatch::Entry &e : b.entries()) {
        net::WirePacket p = e;
        if (e.bodyLen > 0) {
            memcpy(h.bytes.get() + h.used, e.body, static_cast<size_t>(e.bodyLen));
            p.body = h.bytes.get() + h.used;
            h.used += static_cast<size_t>(e.bodyLen);
        }
        h.packets.push_back(p);
    }
    *ticket = static_cast<int>(h.outcomes.size());
    h.outcomes.push_back(kFrameHeld);
    h.frames.push_back({stream, first, b.entries().size(), *ticket});
    return true;
}

}  // namespace

// Until a stream's datagrams have gone through on this connection, and while they are refused,
// its frames go one by one: a path without a route moves the session to TCP at the first frame,
// and the frames behind it wait in the queue for that connection; a refusal run is counted and
// timed frame by frame.
int Connection::send_frame(bool video, const FrameBatch &b, bool defer, int *ticket) {
    if (ticket != nullptr) *ticket = -1;
    if (interleaved()) {
        const int32_t channel = video ? s_->rtsp.videoInterleaved[0] : s_->rtsp.audioInterleaved[0];
        const FrameBatch &moved = on_channel(b, channel);
        return conn_of(s_).send_packets(moved.entries().data(), moved.entries().size(), defer);
    }
    const int stream = video ? 0 : 1;
    const int port = video ? s_->sockets.videoServerPort[0] : s_->sockets.audioServerPort[0];
    sockaddr_storage dst;
    socklen_t dstLen = 0;
    if (!net::datagram_address(s_->serverIp, port, &dst, &dstLen)) return TOVANTA_ERR_INVALID;
    const bool holdable = ticket != nullptr && s_->udpDelivered[stream] != 0 && s_->udpRefusedFrames[stream] == 0;
    if (holdable && hold_frame(s_, stream, b, ticket)) {
        if (defer) return TOVANTA_OK;
        // The last frame of the turn takes what is held along.
        const int rc = flush();
        const int mine = outcome(*ticket);
        *ticket = -1;
        return rc == TOVANTA_ERR_CONNECTION ? rc : mine;
    }
    // A frame too big to hold leaves at once, after what is held of its stream, in the same call.
    if (holds(s_, stream)) {
        int mine = TOVANTA_OK;
        const int rc = flush_held(stream, &b, &mine);
        return rc == TOVANTA_ERR_CONNECTION ? rc : mine;
    }
    int err = 0;
    const int rc = conn_of(s_).send_datagrams(stream, reinterpret_cast<const sockaddr *>(&dst), dstLen,
                                               b.entries().data(), b.entries().size(), &err);
    return datagram_outcome(video, rc, err);
}

// The frames held of a stream in one go; each gets the outcome its own send would have had, in
// order. After one that ends the connection the rest are not judged (they are lost with it).
int Connection::flush_held(int stream, const FrameBatch *extra, int *extraRc) {
    DatagramHold &h = held_for(s_);
    const int port = stream == 0 ? s_->sockets.videoServerPort[0] : s_->sockets.audioServerPort[0];
    sockaddr_storage dst;
    socklen_t dstLen = 0;
    const bool usable = net::datagram_address(s_->serverIp, port, &dst, &dstLen);
    h.runs.clear();
    for (const HeldFrame &f : h.frames)
        if (f.stream == stream)
            h.runs.push_back({reinterpret_cast<const sockaddr *>(&dst), dstLen, h.packets.data() + f.first, f.count});
    if (extra != nullptr)
        h.runs.push_back({reinterpret_cast<const sockaddr *>(&dst), dstLen, extra->entries().data(),
                          extra->entries().size()});
    if (h.runs.empty()) return TOVANTA_OK;
    if (h.sentCap < h.runs.size()) {
        h.sentCap = h.runs.size() * 2;
        h.sent.reset(new bool[h.sentCap]);
    }
    h.errs.assign(h.runs.size(), 0);
    int all = TOVANTA_ERR_INVALID;
    if (usable) {
        const int r =
            conn_of(s_).send_datagram_runs(stream, h.runs.data(), h.runs.size(), h.sent.get(), h.errs.data());
        all = r < 0 ? r : TOVANTA_OK;
    }
    int result = TOVANTA_OK;
    size_t run = 0;
    const auto judge = [&] {
        int rc = all;
        if (rc == TOVANTA_OK && !h.sent[run]) rc = kSendRefused;
        if (result == TOVANTA_ERR_CONNECTION) {
            if (rc != TOVANTA_OK) rc = TOVANTA_ERR_CONNECTION;
        } else {
            rc = datagram_outcome(stream == 0, rc, h.errs[run]);
            if (rc == TOVANTA_ERR_CONNECTION) result = rc;
        }
        ++run;
        return rc;
    };
    h.rest.clear();
    for (const HeldFrame &f : h.frames) {
        if (f.stream != stream) {
            h.rest.push_back(f);
            continue;
        }
        h.outcomes[static_cast<size_t>(f.ticket)] = judge();
    }
    if (extra != nullptr) *extraRc = judge();
    h.frames.swap(h.rest);
    if (h.frames.empty()) {
        h.used = 0;
        h.packets.clear();
    }
    return result;
}

int Connection::outcome(int ticket) const {
    const DatagramHold &h = held_for(s_);
    if (ticket < 0 || static_cast<size_t>(ticket) >= h.outcomes.size()) return TOVANTA_ERR_CONNECTION;
    return h.outcomes[static_cast<size_t>(ticket)];
}

void Connection::forget_outcomes() {
    DatagramHold &h = held_for(s_);
    if (h.frames.empty()) h.outcomes.clear();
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
    raise_event(s, PUSH_EVENT_RTSP_STATUS, &status);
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
    if (!interleaved()) {
        const int video = flush_held(0);
        const int audio = flush_held(1);
        return video == TOVANTA_ERR_CONNECTION || audio == TOVANTA_ERR_CONNECTION ? TOVANTA_ERR_CONNECTION
                                                                                  : TOVANTA_OK;
    }
    // Bytes a shared loop's connection still holds leave as the socket takes them.
    const int rc = conn_of(s_).flush();
    if (rc == net::kSendPending) return TOVANTA_OK;
    if (rc != TOVANTA_OK) TV_LOGW("Sending data fails, disconnect...\n");
    return rc;
}

bool Connection::send_rtcp(bool video, const uint8_t *packet, size_t len) {
    if (len == 0 || len > 0xFFFF) return true;
    net::Conn &c = conn_of(s_);
    if (interleaved()) {
        if (flush() != TOVANTA_OK) return false;
        // Framed like RTP, on the stream's RTCP channel (1 and 3 unless the SETUP answer named others).
        const int32_t channel = video ? s_->rtsp.videoInterleaved[1] : s_->rtsp.audioInterleaved[1];
        uint8_t prefix[rtp::kPrefixLen] = {'$', static_cast<uint8_t>(channel), 0, 0};
        put_be16(prefix + 2, static_cast<uint32_t>(len));
        if (c.send_framed(prefix, packet, len) == TOVANTA_ERR_CONNECTION) {
            TV_LOGW("Sending RTCP fails, disconnect...\n");
            return false;
        }
        return true;
    }
    // A report goes after the stream's media sent before it.
    if (holds(s_, video ? 0 : 1) && flush_held(video ? 0 : 1) == TOVANTA_ERR_CONNECTION) return false;
    const int32_t port = video ? s_->sockets.videoServerPort[1] : s_->sockets.audioServerPort[1];
    sockaddr_storage dst;
    socklen_t dstLen = 0;
    if (!net::datagram_address(s_->serverIp, port, &dst, &dstLen)) return true;
    c.send_rtcp_datagram(video ? 0 : 1, reinterpret_cast<const sockaddr *>(&dst), dstLen, packet, len);
    return true;
}

int Connection::send_request(const char *text, int len) {
    if (interleaved() && flush() != TOVANTA_OK) return TOVANTA_ERR_CONNECTION;
    // Held media goes before TEARDOWN, as on TCP; a datagram lost is no reason to keep a request.
    if (!interleaved()) flush();
    return tv::send_request(net::load_slot(&s_->sockets.rtspSock), text, len, &conn_of(s_));
}

bool Connection::secure(const net::TlsSettings &t, char *why, size_t whySize) {
    return conn_of(s_).secure(t, why, whySize);
}

int Connection::receive(void *buf, int size) { return conn_of(s_).receive(buf, size); }

int Connection::receive_now(void *buf, int size) { return conn_of(s_).receive_now(buf, size); }

bool Connection::buffered() const { return s_->conn != nullptr && s_->conn->buffered(); }

int Connection::receive_rtcp(bool video, void *buf, int size) {
    return conn_of(s_).receive_rtcp(video ? 0 : 1, buf, size);
}

bool Connection::pending() const {
    return (s_->conn != nullptr && s_->conn->pending()) || !held_for(s_).frames.empty();
}

bool Connection::holds_datagrams() const { return !held_for(s_).frames.empty(); }

bool Connection::backed_up() const {
    // Frames stay in the queue while the socket refuses bytes, where the latency cap and the
    // overflow rules reach them, as for a send that blocks.
    return s_->conn != nullptr && s_->conn->stepping() && s_->conn->outbox_bytes() > 0;
}

void Connection::drop_pending() {
    if (s_->conn != nullptr) s_->conn->drop_pending();
    held_for(s_).clear();
}

void Connection::close_rtsp() { conn_of(s_).close_rtsp(); }

void Connection::close_all() { conn_of(s_).close_all(); }

namespace {

net::ConnectParams connect_params(Session *s) {
    for (int i = 0; i < 2; ++i) {
        s->udpRefusedFrames[i] = 0;
        s->udpRefusedSinceMs[i] = 0;
        s->udpDelivered[i] = 0;
    }
    net::ConnectParams p{};
    p.host = s->serverAddr;
    p.port = s->port;
    p.udp = s->rtsp.transport == TRANSPORT_UDP;
    udp_port_range(s, &p.portLo, &p.portHi);
    p.stop = &s->stopRequest;
    return p;
}

// What a connect reached, into the session; or its reason.
int take_connected(Session *s, int rc, const net::Connected &out) {
    if (rc != TOVANTA_OK) {
        s->connectError = out.error;
        return rc;
    }
    // UDP packets go to the address this connection reached, also when the server was named.
    s->serverFamily = out.family;
    memcpy(s->serverIp, out.ip, sizeof out.ip < sizeof s->serverIp ? sizeof out.ip : sizeof s->serverIp);
    s->serverIp[sizeof s->serverIp - 1] = '\0';
    memset(s->udpDestAddr, 0, sizeof s->udpDestAddr);
    if (out.family == AF_INET) memcpy(s->udpDestAddr, out.ip, strnlen(out.ip, net::kMaxDottedLen));
    if (s->rtsp.transport != TRANSPORT_UDP) return TOVANTA_OK;
    s->sockets.videoClientPort[0] = out.clientPort[0];
    s->sockets.videoClientPort[1] = out.clientPort[0] + 1;
    s->sockets.audioClientPort[0] = out.clientPort[1];
    s->sockets.audioClientPort[1] = out.clientPort[1] + 1;
    return TOVANTA_OK;
}

// A step's end into the session: kDone and kFailed as open gives them.
net::Want after_step(Session *s, net::Want w, const net::Connected &out) {
    if (w == net::Want::kDone) take_connected(s, TOVANTA_OK, out);
    if (w == net::Want::kFailed) take_connected(s, TOVANTA_ERR_INVALID, out);
    return w;
}

}  // namespace

int Connection::open() {
    const net::ConnectParams p = connect_params(s_);
    net::Connected out{};
    return take_connected(s_, conn_of(s_).open(p, &out), out);
}

net::Want Connection::start_open(net::Connected *out) {
    const net::ConnectParams p = connect_params(s_);
    return after_step(s_, conn_of(s_).start_connect(p, out), *out);
}

net::Want Connection::open_step(net::Connected *out) { return after_step(s_, conn_of(s_).connect_step(out), *out); }

void Connection::abandon_open(net::Connected *out) {
    conn_of(s_).abandon_connect(out);
    take_connected(s_, TOVANTA_ERR_INVALID, *out);
}

net::Want Connection::start_secure(const net::TlsSettings &t, char *why, size_t whySize) {
    return conn_of(s_).tls_start(t, why, whySize);
}

net::Want Connection::secure_step(char *why, size_t whySize) { return conn_of(s_).tls_step(why, whySize); }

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
