#include "session/live.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "link/goodbye.h"
#include "link/link.h"
#include "net/conn.h"
#include "platform/clock.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "rtp/rtcp.h"
#include "rtsp/framing.h"
#include "rtp/rtp_packet.h"
#include "rtsp/keepalive.h"
#include "rtsp/message.h"
#include "session/connection.h"
#include "session/options.h"
#include "session/session_internal.h"
#include "session/stats.h"
#include "tovanta/codes.h"
#include "tovanta/net.h"
#include "tovanta/options.h"
#include "tovanta/rtp.h"

namespace tv {

namespace {

constexpr uint32_t kVideoClock = 90000;
constexpr uint64_t kUsPerSec = 1000000;
constexpr int kDrainMax = 64;  // datagrams read per call; the rest waits for the next one

// Ticks of a clockRate Hz clock at captureUs, not wrapped. Split at whole seconds so the
// product stays within 64 bits; the part within the second is rounded to the nearest tick,
// so stamps never drift from the capture clock.
uint64_t ticks_at_us(uint64_t captureUs, uint32_t clockRate) {
    const uint64_t sec = captureUs / kUsPerSec;
    const uint64_t us = captureUs % kUsPerSec;
    return sec * clockRate + (us * clockRate + kUsPerSec / 2) / kUsPerSec;
}

uint32_t gcd(uint32_t a, uint32_t b) {
    while (b != 0) {
        const uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// Reports name instants on a grid whose every point is a whole tick of both clocks (1/900 s
// for 90 kHz and 44.1 kHz), so the NTP distance of any two reports, of either stream, is a
// whole number of ticks of each. A grid coarser than kMinGridHz would move the reports too
// far from the time they are sent; then each stream uses its own clock's ticks.
constexpr uint32_t kMinGridHz = 100;
uint32_t report_grid(const Session *s) {
    const uint32_t video = static_cast<int32_t>(s->rtsp.videoCodec) > 0 ? kVideoClock : 0;
    const uint32_t audio = static_cast<int32_t>(s->rtsp.audioCodec) > 0 ? rtp::audio_clock_rate(s->rtsp) : 0;
    const uint32_t g = gcd(video, audio);
    return g >= kMinGridHz ? g : 0;
}

// "tovanta@" and the local address of the RTSP connection.
void make_cname(const Session *s, char *out, size_t cap) {
    char ip[INET_ADDRSTRLEN] = "localhost";
    if (s->conn != nullptr) s->conn->rtsp_local_ipv4(ip, sizeof ip);
    snprintf(out, cap, "tovanta@%s", ip);
}

// One SR + SDES compound packet for a stream. False when the RTSP connection is unusable.
bool send_report(Session *s, bool video, uint32_t now) {
    RtcpState &st = video ? s->videoRtcp : s->audioRtcp;
    const uint32_t rate = video ? kVideoClock : rtp::audio_clock_rate(s->rtsp);
    // Over UDP without the server's RTCP port there is nowhere to send; an audio clock of
    // no rate has no timestamps to relate.
    if (!Connection(s).has_rtcp_route(video) || rate == 0) return true;

    rtcp::SenderInfo info;
    info.ssrc = video ? RTP_SSRC_VIDEO : RTP_SSRC_AUDIO;
    report_clock(wall_us(), s->captureOffsetUs, rate, report_grid(s), &info.ntp, &info.rtpTimestamp);
    info.packets = st.packets;
    info.octets = st.octets;

    char cname[64];
    make_cname(s, cname, sizeof cname);
    uint8_t pkt[128];
    const size_t len = rtcp::build_sender_report(pkt, sizeof pkt, info, cname);
    rtcp::note_sent(&st.sent, info.ntp);
    if (s->link != nullptr) s->link->reports().sent(video, now);
    return Connection(s).send_rtcp(video, pkt, len);
}

constexpr int kMaxReportBlocks = 31;  // what the 5-bit count of one report can hold

// A report block about one of our streams: the server receives us, and will go on reporting.
bool reports_on_us(const uint8_t *data, size_t len) {
    rtcp::ReportBlock blocks[kMaxReportBlocks];
    const int n = rtcp::parse_report_blocks(data, len, blocks, kMaxReportBlocks);
    for (int i = 0; i < n; ++i)
        if (blocks[i].ssrc == RTP_SSRC_VIDEO || blocks[i].ssrc == RTP_SSRC_AUDIO) return true;
    return false;
}

uint32_t udp_watchdog_sec(const Session *s) {
    return s->link->reports().watchdog_limit(s->rtsp.transport == TRANSPORT_UDP,
                                      static_cast<uint32_t>(option(s, TOVANTA_OPT_UDP_WATCHDOG_S)));
}

struct TeardownRead {
    const link::TeardownWait &wait;
    bool answered = false;
};

bool on_teardown_message(void *user, const char *msg, size_t len) {
    auto *r = static_cast<TeardownRead *>(user);
    if (!r->wait.answers(std::string_view(msg, len))) return true;
    r->answered = true;
    return false;
}

}  // namespace

uint32_t rtp_at_us(uint64_t captureUs, uint32_t clockRate) {
    return static_cast<uint32_t>(ticks_at_us(captureUs, clockRate));
}

void report_clock(uint64_t wallUs, int64_t offsetUs, uint32_t clockRate, uint32_t gridHz, uint64_t *ntp,
                  uint32_t *rtp) {
    const int64_t c = static_cast<int64_t>(wallUs) + offsetUs;
    const uint64_t capture = c > 0 ? static_cast<uint64_t>(c) : 0;
    if (clockRate == 0) {
        *rtp = 0;
        *ntp = rtcp::ntp_from_unix(wallUs / kUsPerSec, static_cast<uint32_t>(wallUs % kUsPerSec));
        return;
    }
    if (gridHz == 0 || clockRate % gridHz != 0) gridHz = clockRate;
    // The grid point nearest to the capture time, as a tick count and as an instant in
    // 1/2^32 s moved back to the wall clock: NTP and RTP time name the same instant to within
    // a nanosecond, and a receiver that maps packets through the reports sees the frame
    // stamps' exact steps.
    const uint64_t points = ticks_at_us(capture, gridHz);
    *rtp = static_cast<uint32_t>(points * (clockRate / gridHz));
    const unsigned __int128 instant = ((static_cast<unsigned __int128>(points) << 32) + gridHz / 2) / gridHz;
    const __int128 offset = static_cast<__int128>(offsetUs) * (static_cast<__int128>(1) << 32) /
                            static_cast<__int128>(kUsPerSec);
    const __int128 wallNtp =
        static_cast<__int128>(instant) - offset + (static_cast<__int128>(rtcp::kNtpUnixOffset) << 32);
    *ntp = wallNtp > 0 ? static_cast<uint64_t>(wallNtp) : 0;
}

uint64_t wall_us() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kUsPerSec + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void live_reset(Session *s) {
    s->videoRtcp = RtcpState{};
    s->audioRtcp = RtcpState{};
    s->captureAnchored = 0;
}

void live_begin(Session *s) { s->recording.store(1); }

void live_end(Session *s) { s->recording.store(0); }

void live_announce_recording(Session *s) {
    TOVANTA_RECORDING_T r;
    r.transport = s->rtsp.transport;
    r.connections = s->stats != nullptr ? static_cast<uint32_t>(s->stats->records.load()) : 1;
    raise_event(s, PUSH_EVENT_RECORDING, &r);
}

bool live_note_frame(Session *s, bool video) {
    if (s->captureAnchored == 0 && stats_report_offset(s, &s->captureOffsetUs)) s->captureAnchored = 1;
    // A receiver that meets a report only after its first packets maps those packets by
    // another rule than the rest, and its timestamps jump where the rules meet.
    if (s->link == nullptr || !s->link->reports().before_first_packet(video)) return true;
    return send_report(s, video, now_sec());
}

bool live_tick(Session *s) {
    if (s->link == nullptr) return true;
    const uint32_t now = now_sec();
    for (const link::Action &a : s->link->reports().tick(now, udp_watchdog_sec(s))) {
        if (a.act == link::Act::kToTcp) {
            char cause[64];
            snprintf(cause, sizeof cause, "unanswered (no receiver report for %d s)", a.code);
            char reason[64];
            snprintf(reason, sizeof reason, "No receiver report over UDP for %d s", a.code);
            fall_back_to_tcp(s, cause, reason);
            return false;
        }
        if (a.act == link::Act::kReport && !send_report(s, a.code == MEDIA_TYPE_VIDEO, now)) return false;
    }
    return true;
}

bool live_keepalive(Session *s) {
    // A buffer of its own: frameBuf holds the frame being sent.
    char req[kRequestBufSize];
    if (net::load_slot(&s->sockets.rtspSock) <= 0) return true;
    const int sent = guard("keep-alive", TOVANTA_ERR_INVALID, [&] {
        const int built = rtsp_build_keepalive(&s->rtsp, s->rtspExtra, &s->credentials, req, sizeof req, s->serverURL);
        return built > 0 ? Connection(s).send_request(req, built) : TOVANTA_OK;
    });
    if (sent == TOVANTA_ERR_CONNECTION) {
        TV_LOGW("Sending keep-alive fails, disconnect...\n");
        return false;
    }
    return true;
}

uint32_t live_next_due(const Session *s, uint32_t due) {
    return s->link != nullptr ? s->link->reports().next_due(due, udp_watchdog_sec(s)) : due;
}

void live_drain_rtcp(Session *s, int fd) {
    if (fd <= 0) return;
    const bool video = fd == net::load_slot(&s->videoRtcpSock);
    uint8_t b[1500];
    for (int i = 0; i < kDrainMax; ++i) {
        const ssize_t n = Connection(s).receive_rtcp(video, b, sizeof b);
        if (n <= 0) return;
        on_rtcp(s, b, static_cast<size_t>(n));
        if (reports_on_us(b, static_cast<size_t>(n)) && s->link != nullptr)
            s->link->reports().receiver_report(now_sec());
    }
}

bool live_teardown_send(Session *s, int32_t *cseq) {
    const int fd = net::load_slot(&s->sockets.rtspSock);
    if (fd <= 0) return false;
    char req[kRequestBufSize];
    const int built = rtsp_build_teardown(&s->rtsp, s->rtspExtra, &s->credentials, req, sizeof req, s->serverURL);
    if (built <= 0 || Connection(s).send_request(req, built) != TOVANTA_OK) return false;
    *cseq = static_cast<int32_t>(static_cast<uint32_t>(s->rtsp.cseq) - 1u);
    return s->recvBuf.data != nullptr;
}

bool live_teardown_read(Session *s, ReplyFramer &framer, const link::TeardownWait &w) {
    const int fd = net::load_slot(&s->sockets.rtspSock);
    MEMORY_BUF_T &b = s->recvBuf;
    if (fd <= 0 || b.data == nullptr) return true;
    ssize_t n = Connection(s).receive_now(b.data + b.pos, b.size - b.pos);
    if (n == 0) return true;
    if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    // The answer may follow RTCP the server still had on its way; it goes through the same
    // framing as every reply.
    TeardownRead wait{w};
    size_t have = static_cast<size_t>(b.pos) + static_cast<size_t>(n);
    FrameResult r = frame_receive_buffer(framer, b, have, &on_teardown_message, &wait);
    return wait.answered || r == FrameResult::kTooLong;
}

void live_teardown_unanswered() {
    TV_LOGI("TEARDOWN: no answer within %d ms\n", static_cast<int>(link::kTeardownWaitMs));
}

}  // namespace tv
