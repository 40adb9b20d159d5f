#include "session/live.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "net/stream.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "rtp/rtcp.h"
#include "rtsp/keepalive.h"
#include "session/session_internal.h"
#include "tovanta/codes.h"
#include "tovanta/net.h"
#include "tovanta/rtp.h"

namespace tv {

namespace {

constexpr uint32_t kVideoClock = 90000;
constexpr uint64_t kUsPerSec = 1000000;
constexpr int kDrainMax = 64;  // datagrams read per call; the rest waits for the next one

// "tovanta@" and the local address of the RTSP connection.
void make_cname(const PUSH_SESSION_T *s, char *out, size_t cap) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    char ip[INET_ADDRSTRLEN] = "localhost";
    int fd = slot_get(&s->sockets.rtspSock);
    if (fd > 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0 && sa.sin_family == AF_INET)
        inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    snprintf(out, cap, "tovanta@%s", ip);
}

// One SR + SDES compound packet for a stream. False when the RTSP connection is unusable.
bool send_report(PUSH_SESSION_T *s, bool video, uint32_t now) {
    PUSH_RTCP_T &st = video ? s->videoRtcp : s->audioRtcp;
    const bool tcp = s->rtsp.transport == TRANSPORT_TCP;
    const int32_t serverRtcp = video ? s->sockets.videoServerPort[1] : s->sockets.audioServerPort[1];
    const uint32_t rate = video ? kVideoClock : static_cast<uint32_t>(s->rtsp.samplerate);
    // Over UDP without the server's RTCP port there is nowhere to send; an audio clock of
    // no rate has no timestamps to relate.
    if ((!tcp && (serverRtcp < 1 || serverRtcp > 65535)) || (!video && s->rtsp.samplerate <= 0)) return true;

    const uint64_t wall = wall_us();
    const int64_t capture = static_cast<int64_t>(wall) + s->captureOffsetUs;
    rtcp::SenderInfo info;
    info.ssrc = video ? RTP_SSRC_VIDEO : RTP_SSRC_AUDIO;
    info.ntp = rtcp::ntp_from_unix(wall / kUsPerSec, static_cast<uint32_t>(wall % kUsPerSec));
    info.rtpTimestamp = rtp_at_us(capture > 0 ? static_cast<uint64_t>(capture) : 0, rate);
    info.packets = st.packets;
    info.octets = st.octets;

    char cname[64];
    make_cname(s, cname, sizeof cname);
    uint8_t pkt[RTP_INTERLEAVED_PREFIX + 128];
    const size_t len = rtcp::build_sender_report(pkt + RTP_INTERLEAVED_PREFIX, sizeof pkt - RTP_INTERLEAVED_PREFIX,
                                                 info, cname);
    st.reports++;
    st.reportTime = now;
    if (len == 0) return true;

    if (tcp) {
        // Framed like RTP, on the stream's RTCP channel (1 or 3).
        const int32_t channel = video ? s->rtsp.videoInterleaved[1] : s->rtsp.audioInterleaved[1];
        pkt[0] = '$';
        pkt[1] = static_cast<uint8_t>(channel);
        pkt[2] = static_cast<uint8_t>(len >> 8);
        pkt[3] = static_cast<uint8_t>(len);
        int rc = Zarn_Socket_Send(slot_get(&s->sockets.rtspSock), pkt, static_cast<int>(len) + RTP_INTERLEAVED_PREFIX,
                                  1, nullptr, 0);
        if (rc == TOVANTA_ERR_CONNECTION) {
            TV_LOGD("Sending RTCP fails, disconnect...\n");
            return false;
        }
        return true;
    }
    int32_t *slot = video ? &s->videoRtcpSock : &s->audioRtcpSock;
    Zarn_Socket_Send(slot_get(slot), pkt + RTP_INTERLEAVED_PREFIX, static_cast<int>(len), 0, s->serverIp,
                     serverRtcp);
    return true;
}

bool report_if_due(PUSH_SESSION_T *s, bool video, uint32_t now) {
    const PUSH_RTCP_T &st = video ? s->videoRtcp : s->audioRtcp;
    if (st.packets == 0) return true;  // the first report follows the stream's first packet
    if (st.reports != 0 && now - st.reportTime < kReportIntervalSec) return true;
    return send_report(s, video, now);
}

}  // namespace

uint32_t rtp_at_us(uint64_t captureUs, uint32_t clockRate) {
    // Split at whole seconds so the product stays within 64 bits.
    const uint64_t sec = captureUs / kUsPerSec;
    const uint64_t us = captureUs % kUsPerSec;
    return static_cast<uint32_t>(sec * clockRate + us * clockRate / kUsPerSec);
}

uint64_t wall_us() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kUsPerSec + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void live_reset(PUSH_SESSION_T *s) {
    s->videoRtcp = PUSH_RTCP_T{};
    s->audioRtcp = PUSH_RTCP_T{};
    s->captureAnchored = 0;
}

void live_begin(PUSH_SESSION_T *s) {
    s->keepaliveTime = now_sec();
    s->recording.store(1);
}

void live_end(PUSH_SESSION_T *s) { s->recording.store(0); }

void live_note_frame(PUSH_SESSION_T *s, uint64_t captureMs) {
    const int64_t offset = static_cast<int64_t>(captureMs * 1000u) - static_cast<int64_t>(wall_us());
    const int64_t moved = offset - s->captureOffsetUs;
    if (s->captureAnchored == 0 || moved > kReanchorMs * 1000 || moved < -kReanchorMs * 1000) {
        s->captureOffsetUs = offset;
        s->captureAnchored = 1;
    }
}

bool live_tick(PUSH_SESSION_T *s) {
    const uint32_t now = now_sec();
    if (!report_if_due(s, true, now) || !report_if_due(s, false, now)) return false;

    const uint32_t period = static_cast<uint32_t>(rtsp_keepalive_interval(&s->rtsp));
    if (now - s->keepaliveTime < period) return true;
    s->keepaliveTime = now;
    // A buffer of its own: frameBuf holds the frame being sent.
    char req[kRequestBufSize];
    if (rtsp_send_keepalive(&s->rtsp, &s->sockets.rtspSock, req, sizeof req, s->serverURL) ==
        TOVANTA_ERR_CONNECTION) {
        TV_LOGD("Sending keep-alive fails, disconnect...\n");
        return false;
    }
    return true;
}

void live_drain_rtcp(int fd) {
    if (fd <= 0) return;
    uint8_t b[1500];
    for (int i = 0; i < kDrainMax; ++i) {
        if (recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0) return;
    }
}

void live_teardown(PUSH_SESSION_T *s) {
    const int fd = slot_get(&s->sockets.rtspSock);
    if (fd <= 0) return;
    char req[kRequestBufSize];
    if (rtsp_send_teardown(&s->rtsp, &s->sockets.rtspSock, req, sizeof req, s->serverURL) != TOVANTA_OK) return;

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(kTeardownWaitMs);
    static constexpr char kStatus[] = "RTSP/1.0";
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            TV_LOGD("TEARDOWN: no answer within %d ms\n", kTeardownWaitMs);
            return;
        }
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno != EINTR) return;
        if (rc <= 0) continue;
        // The answer may follow RTCP the server still had on its way; any status will do
        // (some servers answer TEARDOWN on an interleaved session with 501).
        ssize_t n = net::receive_now(fd, req, sizeof req);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return;
        }
        if (memmem(req, static_cast<size_t>(n), kStatus, sizeof kStatus - 1) != nullptr) return;
    }
}

}  // namespace tv
