// A recording session beside its media, against the scripted server: RTCP sender reports
// (layout, timing, counts, the shared wall clock of both streams, TCP channels and UDP
// ports), RTCP from the server dropped, the RTSP keep-alive, TEARDOWN on stop, and
// authentication with the credentials given at start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/alloc.h"
#include "rtsp/digest.h"
#include "session/live.h"
#include "session/stats.h"
#include "session/session_internal.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rr_builder.h"
#include "support/rtsp_server.h"
#include "tovanta/rtp.h"
#include "tovanta/options.h"
#include "tovanta/rtsp.h"
#include "tovanta/stats.h"

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::Reply;
using tvtest::RtpPacket;
using tvtest::RtspRequest;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

int64_t wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const std::vector<uint8_t> kAac = {0x21, 0x10, 0x05, 0x00, 0xa0, 0x1b, 0x33, 0x44};

uint32_t be32(const std::vector<uint8_t> &b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// A sender report as it came off the wire.
struct Sr {
    int channel;
    int order;
    uint32_t ssrc;
    double wallMs;  // NTP time as milliseconds since 1970
    uint32_t rtp;
    uint32_t packets;
    uint32_t octets;
    std::string cname;
};

Sr parse_sr(const RtpPacket &p) {
    const std::vector<uint8_t> &b = p.bytes;
    Sr r{p.channel, p.order, 0, 0, 0, 0, 0, ""};
    EXPECT_GE(b.size(), 40u);
    if (b.size() < 40) return r;
    // SR: V=2, RC=0, PT=200, length 6 words.
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[1], 200);
    EXPECT_EQ((b[2] << 8) | b[3], 6);
    r.ssrc = be32(b, 4);
    r.wallMs = (static_cast<double>(be32(b, 8)) - 2208988800.0) * 1000.0 + be32(b, 12) * 1000.0 / 4294967296.0;
    r.rtp = be32(b, 16);
    r.packets = be32(b, 20);
    r.octets = be32(b, 24);
    // SDES: V=2, SC=1, PT=202, the same SSRC, a CNAME item, then END and padding to a word.
    EXPECT_EQ(b[28], 0x81);
    EXPECT_EQ(b[29], 202);
    const size_t sdesLen = 4u * (((b[30] << 8) | b[31]) + 1u);
    EXPECT_EQ(28 + sdesLen, b.size());
    EXPECT_EQ(be32(b, 32), r.ssrc);
    EXPECT_EQ(b[36], 1);
    const size_t n = b[37];
    if (38 + n < b.size()) {
        r.cname.assign(b.begin() + 38, b.begin() + 38 + static_cast<long>(n));
        EXPECT_EQ(b[38 + n], 0);
    }
    return r;
}

std::vector<Sr> reports(const RtspServer &server, int channel) {
    std::vector<Sr> out;
    for (const RtpPacket &p : server.rtcp())
        if (p.channel == channel) out.push_back(parse_sr(p));
    return out;
}

std::vector<RtpPacket> on_channel(const std::vector<RtpPacket> &all, int channel) {
    std::vector<RtpPacket> out;
    for (const RtpPacket &p : all)
        if (p.channel == channel) out.push_back(p);
    return out;
}

// Packets and payload octets of a stream that arrived before `order`.
std::pair<uint32_t, uint32_t> sent_before(const std::vector<RtpPacket> &rtp, int channel, int order) {
    uint32_t packets = 0, octets = 0;
    for (const RtpPacket &p : rtp) {
        if (p.channel != channel || p.order > order) continue;
        packets++;
        octets += static_cast<uint32_t>(p.bytes.size() - 12);
    }
    return {packets, octets};
}

// A sender report names one instant in both clocks: its RTP time is the frame stamp of a
// capture time near the report's, and its NTP time the wall-clock instant of exactly that
// tick, on a grid shared by both streams. So a receiver that maps packets through successive
// reports, of the same stream or of the other one (NTP difference times the clock rate,
// rounded), gets whole ticks with no rounding left to do.
TEST(LiveClock, ReportsAgreeWithFrameStamps) {
    const uint64_t us[] = {0, 1, 999, 1000, 16'777'216'000, 47'721'859'123, 1'700'000'000'123'456ull};
    const int32_t rates[] = {8000, 16000, 44100, 48000, 96000};
    for (uint64_t u : us) {
        SCOPED_TRACE(u);
        EXPECT_EQ(tv::rtp_at_us(u, 90000), tv::video_rtp_timestamp(u));
        for (int32_t r : rates) EXPECT_EQ(tv::rtp_at_us(u, static_cast<uint32_t>(r)), tv::audio_rtp_timestamp(u, r));
    }
    struct Pair {
        uint32_t audio, grid;
    } pairs[] = {{44100, 900}, {48000, 6000}, {8000, 2000}, {44100, 0}, {22050, 450}};
    const int64_t offsets[] = {0, -1'766'000'000'000'000ll + 5'000'123, 3'333'333, -77};
    for (int64_t off : offsets) {
        for (const Pair &pr : pairs) {
            SCOPED_TRACE(testing::Message() << "offset " << off << " audio " << pr.audio << " grid " << pr.grid);
            uint64_t wall = 1'766'000'000'000'000ull + 777;
            uint64_t ntpV0 = 0;
            uint32_t rtpV0 = 0;
            tv::report_clock(wall, off, 90000, pr.grid, &ntpV0, &rtpV0);
            const double sent = static_cast<double>(wall) / 1e6 + 2208988800.0;
            const double grid = pr.grid ? pr.grid : 90000;
            EXPECT_NEAR(static_cast<double>(ntpV0) / 4294967296.0, sent, 0.5 / grid + 2e-6);
            EXPECT_NEAR(static_cast<double>(static_cast<int32_t>(
                            rtpV0 - tv::rtp_at_us(static_cast<uint64_t>(static_cast<int64_t>(wall) + off), 90000))),
                        0.0, 90000 / grid / 2 + 1);
            uint64_t ntpA0 = 0;
            uint32_t rtpA0 = 0;
            tv::report_clock(wall + 3'210, off, pr.audio, pr.grid, &ntpA0, &rtpA0);
            for (int k = 1; k <= 30; ++k) {
                wall += 5'000'000 + 12'345 * static_cast<uint64_t>(k);
                for (uint32_t rate : {90000u, pr.audio}) {
                    const uint64_t ntp0 = rate == 90000 ? ntpV0 : ntpA0;
                    const uint32_t rtp0 = rate == 90000 ? rtpV0 : rtpA0;
                    uint64_t ntp = 0;
                    uint32_t rtp = 0;
                    tv::report_clock(wall, off, rate, pr.grid, &ntp, &rtp);
                    const double ticks = static_cast<double>(ntp - ntp0) * rate / 4294967296.0;
                    EXPECT_NEAR(ticks, static_cast<double>(static_cast<uint32_t>(rtp - rtp0)), 1e-3);
                    if (pr.grid != 0) {
                        // Against the other stream's first report: whole ticks too.
                        const double cross = static_cast<double>(static_cast<int64_t>(ntp - (rate == 90000 ? ntpA0 : ntpV0))) *
                                             rate / 4294967296.0;
                        EXPECT_NEAR(cross, std::round(cross), 1e-3);
                    }
                }
            }
        }
    }
}

// The reports' wall-to-media mapping is the one the timeline took when frames were pushed,
// fixed for a connection from its first frame on: frames sent late, or pushed less delayed
// meanwhile, do not move it; the next connection takes the timeline's as it is then.
TEST(LiveClock, MappingFromThePushesFixedPerConnection) {
    // The zero state, as create makes it, with its statistics (which hold the timeline).
    std::unique_ptr<tv::Session, void (*)(void *)> rec(
        static_cast<tv::Session *>(calloc(1, sizeof(tv::Session))), &free);
    tv::Session &s = *rec;
    s.stats = tv::stats_create();
    ASSERT_NE(s.stats, nullptr);
    auto push = [&](uint64_t stampUs, int64_t monoUs) {
        tv::TimelineIn in{0, true, stampUs, 0, monoUs, 90000, 3600};
        tv::timeline_push(s.stats->timeline, in);
    };
    auto offset_ms = [&] { return static_cast<double>(s.captureOffsetUs) / 1000.0; };
    const int64_t mono = tv::mono_us();
    const double w0 = static_cast<double>(tv::wall_us()) / 1000.0;
    tv::live_reset(&s);
    tv::live_note_frame(&s, true);
    EXPECT_EQ(s.captureAnchored, 0u);  // nothing pushed yet
    push(1'000'000, mono - 300'000);   // captured at 1 s of its clock, pushed 300 ms ago
    tv::live_note_frame(&s, true);
    EXPECT_NEAR(offset_ms(), 1300 - w0, 50.0);
    const int64_t anchored = s.captureOffsetUs;
    push(1'040'000, mono - 520'000);   // 40 ms later, pushed with 260 ms less delay
    tv::live_note_frame(&s, false);
    tv::live_note_frame(&s, true);
    EXPECT_EQ(s.captureOffsetUs, anchored);
    tv::live_reset(&s);
    tv::live_note_frame(&s, true);
    EXPECT_NEAR(offset_ms(), 1560 - w0, 50.0);
    tv::stats_destroy(s.stats);
}

// TCP: one report per stream ahead of its first packet, then every 5 s, also while silent;
// counts equal what went out before each report; both streams map to one wall clock.
TEST(LiveReport, TcpChannelsTimingCountsAndClock) {
    FakeClock clock;
    const uint32_t t0 = clock.get();
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 44100)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_TRUE(server.rtcp().empty());  // nothing before the first packet

    const int64_t w0 = wall_ms();
    auto capture = [&] { return 1000 + (wall_ms() - w0); };  // the caller's clock, from 1 s
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(2500), capture()), 0);
    ASSERT_TRUE(wait_for([&] { return reports(server, 1).size() == 1; }, 2000));
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_TRUE(reports(server, 3).empty());  // no audio sent yet
    ASSERT_EQ(push(p.h, MEDIA_TYPE_AUDIO, kAac, capture()), 0);
    ASSERT_TRUE(wait_for([&] { return reports(server, 3).size() == 1; }, 2000));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(900 + 700 * i), capture()), 0);
    ASSERT_EQ(push(p.h, MEDIA_TYPE_AUDIO, kAac, capture()), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 6, 2000));

    clock.set(t0 + 4);
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_EQ(reports(server, 1).size(), 1u);
    clock.set(t0 + 5);
    ASSERT_TRUE(wait_for([&] { return reports(server, 1).size() == 2 && reports(server, 3).size() == 2; }, 2000));
    clock.set(t0 + 10);  // the source is silent now
    ASSERT_TRUE(wait_for([&] { return reports(server, 1).size() == 3 && reports(server, 3).size() == 3; }, 2000));
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_EQ(reports(server, 1).size(), 3u);

    const std::vector<RtpPacket> rtp = server.rtp();
    const RtpPacket firstVideo = on_channel(rtp, 0).at(0);
    EXPECT_LT(reports(server, 1)[0].order, firstVideo.order);
    EXPECT_LT(reports(server, 3)[0].order, on_channel(rtp, 2).at(0).order);
    for (int ch : {1, 3}) {
        for (const Sr &sr : reports(server, ch)) {
            SCOPED_TRACE(ch);
            EXPECT_EQ(sr.ssrc, ch == 1 ? RTP_SSRC_VIDEO : RTP_SSRC_AUDIO);
            EXPECT_EQ(sr.cname, "tovanta@127.0.0.1");
            auto want = sent_before(rtp, ch - 1, sr.order);
            EXPECT_EQ(sr.packets, want.first);
            EXPECT_EQ(sr.octets, want.second);
            EXPECT_NEAR(sr.wallMs, static_cast<double>(wall_ms()), 5000.0);
        }
    }
    EXPECT_EQ(reports(server, 1)[0].packets, 0u);
    EXPECT_EQ(reports(server, 1)[1].packets, 9u);  // fragments of 2500, 900, 1600 and 2300 bytes: 3 + 1 + 2 + 3
    EXPECT_EQ(reports(server, 1)[2].packets, on_channel(rtp, 0).size());

    // Capture time at each report's NTP instant: the same on both streams, and what the
    // caller's clock said then (send latency aside).
    const Sr v = reports(server, 1)[2];
    const Sr a = reports(server, 3)[2];
    const double vOffset = v.rtp / 90.0 - v.wallMs;
    const double aOffset = a.rtp / 44.1 - a.wallMs;
    EXPECT_NEAR(vOffset, aOffset, 3.0);
    EXPECT_NEAR(vOffset, static_cast<double>(1000 - w0), 50.0);

    // Receiver reports on channels 1 and 3 are read and dropped.
    std::string rr = std::string("$\x01\x00\x08", 4) + std::string("\x80\xc9\x00\x01\x12\x34\x56\x78", 8);
    std::string rr3 = rr;
    rr3[1] = 3;
    for (int i = 0; i < 50; ++i) server.send_to_clients(rr + rr3);
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), capture()), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 7, 2000));
    ASSERT_TRUE(wait_for([&] { return server.rtp().size() == rtp.size() + 1; }, 2000));
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(p.ev.count(PUSH_EVENT_PEER_CLOSED), 0);
    EXPECT_EQ(server.rtp().size(), rtp.size() + 1);
}

// Over TCP the server may choose the interleaved channels in its SETUP answers: media go on
// 4 and 6, sender reports on 5 and 7, and receiver reports are read from 5 and 7 only.
TEST(LiveReport, ChannelsTheServerChose) {
    FakeClock clock;
    RtspServer server;
    server.set_responder([](const RtspRequest &r) {
        Reply ok;
        if (r.method == "SETUP") {
            const bool audio = r.uri.find("streamid=1") != std::string::npos;
            ok.transport = audio ? "RTP/AVP/TCP;unicast;interleaved=6-7" : "RTP/AVP/TCP;unicast;interleaved=4-5";
        }
        return ok;
    });
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 44100)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(2500), 1000), 0);
    ASSERT_EQ(push(p.h, MEDIA_TYPE_AUDIO, kAac, 1000), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 2, 2000));
    ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 4; }, 2000));
    ASSERT_TRUE(wait_for([&] { return reports(server, 5).size() == 1 && reports(server, 7).size() == 1; }, 2000));
    const std::vector<RtpPacket> rtp = server.rtp();
    EXPECT_EQ(on_channel(rtp, 4).size(), 3u);  // 2500 bytes: three fragments
    EXPECT_EQ(on_channel(rtp, 6).size(), 1u);
    EXPECT_EQ(reports(server, 5)[0].ssrc, RTP_SSRC_VIDEO);
    EXPECT_EQ(reports(server, 7)[0].ssrc, RTP_SSRC_AUDIO);
    for (int ch : {0, 1, 2, 3}) {
        EXPECT_TRUE(on_channel(rtp, ch).empty()) << ch;
        EXPECT_TRUE(reports(server, ch).empty()) << ch;
    }

    // A receiver report about video with jitter 111 on channel 1 means nothing now; on 5 it counts.
    auto rr_on = [](int channel, uint32_t jitter) {
        const std::vector<uint8_t> rr = tvtest::receiver_report(1, {{RTP_SSRC_VIDEO, 0, 0, 1, jitter, 0, 0}});
        return std::string{'$', static_cast<char>(channel), 0, static_cast<char>(rr.size())} +
               std::string(rr.begin(), rr.end());
    };
    auto jitter = [&] {
        TOVANTA_STATS_T st{};
        st.size = sizeof st;
        return Tovanta_GetStats(p.h, &st) == 0 ? st.video.jitter : 0u;
    };
    server.send_to_clients(rr_on(1, 111));
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_EQ(jitter(), 0u);
    server.send_to_clients(rr_on(5, 222));
    ASSERT_TRUE(wait_for([&] { return jitter() == 222u; }, 2000));
    EXPECT_EQ(server.connections(), 1);
}

// A SETUP answer that grants another lower transport than the one asked for, or channels
// outside 0-255, fails the handshake.
TEST(LiveReport, TransportAnswerThatDoesNotFit) {
    struct Row {
        uint32_t transport;
        const char *answer;
        const char *line;
    } rows[] = {
        {TRANSPORT_TCP, "RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001",
         "RTSP: SETUP asked for RTP/AVP/TCP, the answer gives RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001\n"},
        {TRANSPORT_TCP, "RTP/AVP/UDP;unicast;server_port=6000-6001",
         "RTSP: SETUP asked for RTP/AVP/TCP, the answer gives RTP/AVP/UDP;unicast;server_port=6000-6001\n"},
        {TRANSPORT_UDP, "RTP/AVP/TCP;unicast;interleaved=0-1",
         "RTSP: SETUP asked for RTP/AVP/UDP, the answer gives RTP/AVP/TCP;unicast;interleaved=0-1\n"},
        {TRANSPORT_TCP, "RTP/AVP/TCP;unicast;interleaved=256-257",
         "RTSP: SETUP answer with interleaved channels outside 0-255: RTP/AVP/TCP;unicast;interleaved=256-257\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.answer);
        RtspServer server;
        server.set_responder([&](const RtspRequest &r) {
            Reply ok;
            if (r.method == "SETUP") ok.transport = row.answer;
            return ok;
        });
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264), row.transport), 0);
        ASSERT_TRUE(wait_for([&] { return logs.contains("close socket..\n"); }, 3000));
        EXPECT_TRUE(logs.contains(row.line));
        // The session the ANNOUNCE answer named is given back.
        EXPECT_EQ(methods(server.requests(0)), (std::vector<std::string>{"ANNOUNCE", "SETUP", "TEARDOWN"}));
        EXPECT_FALSE(logs.contains(kReady));
    }
}

// UDP: reports go from the client RTCP port p + 1 to the second server_port; what the
// server sends to p + 1 is drained without disturbing the stream.
TEST(LiveReportUdp, FromClientRtcpPortToServerRtcpPort) {
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, 8000), TRANSPORT_UDP), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    const tv::Session *s = p.s();
    const int videoRtcp = s->sockets.videoClientPort[1];
    const int audioRtcp = s->sockets.audioClientPort[1];
    EXPECT_EQ(videoRtcp, s->sockets.videoClientPort[0] + 1);

    const std::vector<uint8_t> alaw(160, 0xd5);
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(1500), 1000), 0);
    ASSERT_EQ(push(p.h, MEDIA_TYPE_AUDIO, alaw, 1000), 0);
    ASSERT_TRUE(wait_for([&] { return reports(server, 1).size() == 1 && reports(server, 3).size() == 1; }, 2000));
    for (const RtpPacket &pk : server.rtcp()) {
        EXPECT_EQ(pk.conn, -1);
        EXPECT_EQ(pk.srcPort, pk.channel == 1 ? videoRtcp : audioRtcp);
    }
    const Sr v = reports(server, 1)[0];
    const Sr a = reports(server, 3)[0];
    // Ahead of each stream's first packet.
    EXPECT_EQ(v.packets, 0u);
    EXPECT_EQ(v.octets, 0u);
    EXPECT_EQ(a.packets, 0u);
    EXPECT_EQ(a.octets, 0u);
    EXPECT_NEAR(v.rtp / 90.0 - v.wallMs, a.rtp / 8.0 - a.wallMs, 3.0);

    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    const uint8_t rr[8] = {0x80, 0xc9, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
    for (int port : {videoRtcp, audioRtcp}) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        for (int i = 0; i < 200; ++i) sendto(tx, rr, sizeof rr, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    close(tx);
    auto pending = [](int fd) {
        int n = -1;
        ioctl(fd, FIONREAD, &n);
        return n;
    };
    EXPECT_TRUE(wait_for(
        [&] { return pending(tv::net::load_slot(&s->videoRtcpSock)) == 0 && pending(tv::net::load_slot(&s->audioRtcpSock)) == 0; },
        2000));
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), 1040), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 3, 2000));
    EXPECT_EQ(p.ev.codes(), (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECTED, PUSH_EVENT_RECORDING,
                                              PUSH_EVENT_FRAME_SENT, PUSH_EVENT_FRAME_SENT, PUSH_EVENT_FRAME_SENT}));
}

TEST(LiveReportUdp, NoReportWithoutServerRtcpPort) {
    FakeClock clock;
    RtspServer server;
    server.single_server_port(true);
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264), TRANSPORT_UDP), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), 1000), 0);
    ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 1; }, 2000));
    ASSERT_TRUE(advance_settled(p.s(), clock, 6));
    EXPECT_TRUE(server.rtcp().empty());
}

// Keep-alive: OPTIONS or GET_PARAMETER with the next CSeq and the bare session id, every 30 s or at
// half the announced time-out; the answers are dropped.
TEST(LiveKeepalive, PeriodCseqAndSession) {
    struct Row {
        const char *session;
        uint32_t period;
    } rows[] = {{"12345678", 30}, {"12345678;timeout=20", 10}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.session);
        FakeClock clock;
        RtspServer server;
        server.set_responder([&](const RtspRequest &) {
            Reply r;
            r.session = row.session;
            return r;
        });
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
        ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
        auto keepalives = [&] {
            std::vector<RtspRequest> out;
            for (const RtspRequest &r : server.requests())
                if (r.method == "GET_PARAMETER" || r.method == "OPTIONS") out.push_back(r);
            return out;
        };
        ASSERT_TRUE(advance_settled(p.s(), clock, row.period - 1));
        EXPECT_TRUE(keepalives().empty());
        clock.advance(1);
        ASSERT_TRUE(wait_for([&] { return keepalives().size() == 1; }, 2000));
        clock.advance(row.period);
        ASSERT_TRUE(wait_for([&] { return keepalives().size() == 2; }, 2000));
        const std::vector<RtspRequest> k = keepalives();
        EXPECT_EQ(k[0].cseq, 4);  // after ANNOUNCE 1, SETUP 2, RECORD 3
        EXPECT_EQ(k[1].cseq, 5);
        EXPECT_EQ(k[0].uri, "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live");
        EXPECT_EQ(k[0].header("Session"), "12345678");

        ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), 1000), 0);
        ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 1; }, 2000));
        EXPECT_EQ(server.connections(), 1);
        EXPECT_EQ(p.ev.count(PUSH_EVENT_PEER_CLOSED), 0);
    }
}

// GET_PARAMETER once the server lists it in the Public header of its ANNOUNCE or keep-alive
// answer, else OPTIONS; each connection starts over with OPTIONS.
TEST(LiveKeepalive, MethodFromTheServersPublicHeader) {
    const std::string withGet = "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, GET_PARAMETER, TEARDOWN\r\n";
    const std::string without = "Public: OPTIONS,ANNOUNCE,SETUP,RECORD,TEARDOWN,GET_PARAMETERS\r\n";
    struct Row {
        const char *what;
        std::string announce, keepalive;  // Public lines of the answers
        std::vector<std::string> methods;  // of the first two keep-alives
    } rows[] = {
        {"none", "", "", {"OPTIONS", "OPTIONS"}},
        {"in the ANNOUNCE answer", withGet, "", {"GET_PARAMETER", "GET_PARAMETER"}},
        {"in the keep-alive answer", "", withGet, {"OPTIONS", "GET_PARAMETER"}},
        {"a near name", without, without, {"OPTIONS", "OPTIONS"}},
        {"taken back", withGet, without, {"GET_PARAMETER", "OPTIONS"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        FakeClock clock;
        RtspServer server;
        server.set_responder([&](const RtspRequest &r) {
            Reply a;
            if (r.method == "ANNOUNCE") a.extra = row.announce;
            if (r.method == "OPTIONS" || r.method == "GET_PARAMETER") a.extra = row.keepalive;
            return a;
        });
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
        ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
        // The answers the session has read: its Public line must be in before the next keep-alive.
        auto answersRead = [&] {
            int n = 0;
            for (const tvtest::LogLine &l : logs.lines()) n += l.msg.rfind("RECV[", 0) == 0;
            return n;
        };
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(advance_settled(p.s(), clock, 30));
            ASSERT_TRUE(wait_for([&] { return server.requests().size() == 4u + static_cast<size_t>(i); }, 2000));
            ASSERT_TRUE(wait_for([&] { return answersRead() == 4 + i; }, 2000));
        }
        ASSERT_TRUE(settle(p.s(), clock));
        const std::vector<RtspRequest> reqs = server.requests();
        ASSERT_EQ(reqs.size(), 5u);
        EXPECT_EQ(std::vector<std::string>({reqs[3].method, reqs[4].method}), row.methods);
        EXPECT_EQ(reqs[3].header("Session"), "12345678");
        EXPECT_EQ(reqs[4].cseq, 5);
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST(LiveKeepalive, FailedSendEndsTheCycle) {
    FakeClock clock;
    RtspServer server;
    server.keep_open_on_eof(true);  // the pusher sees only its failing send
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    shutdown(tv::net::load_slot(&p.s()->sockets.rtspSock), SHUT_WR);
    clock.advance(30);
    ASSERT_TRUE(wait_for([&] { return logs.contains("Sending keep-alive fails, disconnect...\n"); }, 2000));
    ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 2; }, 2000));  // at once, no pause
    EXPECT_EQ(p.ev.codes(), (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECTED, PUSH_EVENT_RECORDING,
                                              PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECTED, PUSH_EVENT_RECORDING}));
}

// A keep-alive answered 454: the server no longer knows the session. The connection ends at
// once (one status event, no media after it) and the next one sets up a new session.
TEST(LiveKeepalive, SessionNotFoundEndsTheConnection) {
    FakeClock clock;
    RtspServer server;
    server.set_responder([](const RtspRequest &r) {
        return r.method == "OPTIONS" && r.conn == 0 ? Reply::error(454) : Reply::ok();
    });
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), 1000), 0);
    ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 1; }, 2000));

    ASSERT_TRUE(advance_settled(p.s(), clock, 30));
    ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 2; }, 3000));
    EXPECT_EQ(methods(server.requests(1)), (std::vector<std::string>{"ANNOUNCE", "SETUP", "RECORD"}));
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), 2000), 0);
    ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 2; }, 2000));
    EXPECT_EQ(server.rtp()[1].conn, 1);

    // The new session's keep-alive is answered: it stays.
    ASSERT_TRUE(advance_settled(p.s(), clock, 30));
    ASSERT_TRUE(wait_for([&] { return methods(server.requests(1)).size() == 4; }, 2000));
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(p.ev.codes(), (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECTED, PUSH_EVENT_RECORDING,
                                              PUSH_EVENT_FRAME_SENT, PUSH_EVENT_RTSP_STATUS, PUSH_EVENT_CONNECTING,
                                              PUSH_EVENT_CONNECTED, PUSH_EVENT_RECORDING, PUSH_EVENT_FRAME_SENT}));
    EXPECT_TRUE(logs.contains("RTSP OPTIONS refused: 454 Session Not Found\n"));
}

// TEARDOWN on stop while recording: next CSeq, the session id; stop stays prompt however
// the server answers, or when it never does.
TEST(LiveTeardown, SentOnStopAndStopStaysPrompt) {
    struct Row {
        const char *name;
        Reply answer;
        double minSec, maxSec;
    } rows[] = {
        // An answer ends the wait (the log line shows which way it ended); silence lasts the
        // 200 ms wait, and no wait reaches the socket time-outs.
        {"200", Reply::ok(), 0.0, 2.0},
        {"501", Reply::error(501), 0.0, 2.0},
        {"silence", Reply::silence(), 0.15, 2.0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RtspServer server;
        server.set_responder([&](const RtspRequest &r) { return r.method == "TEARDOWN" ? row.answer : Reply::ok(); });
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 44100)), 0);
        ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
        ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), 1000), 0);
        ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 2000));

        auto t0 = Clock::now();
        EXPECT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
        const double took = secs_since(t0);
        EXPECT_GE(took, row.minSec);
        EXPECT_LT(took, row.maxSec);
        const std::vector<RtspRequest> reqs = server.requests();
        ASSERT_EQ(methods(reqs), (std::vector<std::string>{"ANNOUNCE", "SETUP", "SETUP", "RECORD", "TEARDOWN"}));
        EXPECT_EQ(reqs[4].cseq, 5);
        EXPECT_EQ(reqs[4].header("Session"), "12345678");
        EXPECT_EQ(reqs[4].uri, "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live");
        EXPECT_EQ(logs.any_contains("TEARDOWN: no answer"), row.answer.kind == Reply::kSilence);
        auto msgs = logs.messages();
        auto at = [&](const std::string &m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
        EXPECT_LT(at("close socket..\n"), at("Push Thread exit...\n"));
        EXPECT_EQ(p.ev.codes(), (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECTED, PUSH_EVENT_RECORDING,
                                                  PUSH_EVENT_FRAME_SENT, PUSH_EVENT_STOPPED}));
    }
}

// No TEARDOWN once the recording connection is gone, nor on a connection still in its
// handshake.
TEST(LiveTeardown, NoneAfterPeerClosedOrBeforeRecording) {
    FakeClock clock;
    RtspServer server;
    server.set_responder([](const RtspRequest &r) {
        return r.conn > 0 && r.method == "ANNOUNCE" ? Reply::silence() : Reply::ok();
    });
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    server.close_clients();
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_PEER_CLOSED, 1, 2000));
    ASSERT_TRUE(settle(p.s(), clock));
    clock.advance(4);  // the pause
    ASSERT_TRUE(wait_for([&] { return server.requests(1).size() == 1; }, 3000));
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_EQ(p.s()->recording.load(), 0u) << "stop leaves no time for a TEARDOWN";
    EXPECT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
    for (const RtspRequest &r : server.requests()) EXPECT_NE(r.method, "TEARDOWN");
}

// A server that names the session only in its ANNOUNCE answer and holds the path for it
// until TEARDOWN: a refused SETUP ends the first connection with TEARDOWN of that session,
// and the next connection records with the session on every request after ANNOUNCE.
TEST(LiveSession, NamedInTheAnnounceAnswerAndGivenBack) {
    FakeClock clock;
    RtspServer server;
    std::atomic<bool> held{false};
    server.set_responder([&](const RtspRequest &r) {
        Reply a;
        a.session = r.method == "ANNOUNCE" ? "S" + std::to_string(r.conn) + ";timeout=60" : "";
        if (r.method == "ANNOUNCE" && held.load()) return Reply::error(503);
        if (r.method == "ANNOUNCE") held = true;
        if (r.method == "TEARDOWN" && r.header("Session") == "S" + std::to_string(r.conn)) held = false;
        if (r.method == "SETUP" && r.conn == 0 && r.uri.find("streamid=1") != std::string::npos)
            return Reply::error(500);
        return a;
    });
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 44100)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains("close socket..\n"); }, 3000));
    const std::vector<RtspRequest> first = server.requests(0);
    ASSERT_EQ(methods(first), (std::vector<std::string>{"ANNOUNCE", "SETUP", "SETUP", "TEARDOWN"}));
    EXPECT_EQ(first[3].cseq, 4);
    for (size_t i = 1; i < first.size(); ++i) EXPECT_EQ(first[i].header("Session"), "S0") << i;
    EXPECT_FALSE(held.load());

    ASSERT_TRUE(settle(p.s(), clock));
    clock.advance(4);  // the pause after a cycle that never reached sending
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    const std::vector<RtspRequest> second = server.requests(1);
    ASSERT_EQ(methods(second), (std::vector<std::string>{"ANNOUNCE", "SETUP", "SETUP", "RECORD"}));
    EXPECT_EQ(second[0].header("Session"), "");
    for (size_t i = 1; i < second.size(); ++i) EXPECT_EQ(second[i].header("Session"), "S1") << i;
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), 1000), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 2000));
    EXPECT_EQ(p.s()->rtspExtra.sessionTimeout, 60);
}

// A server that refuses UDP (461 to the SETUP): the next connection follows at once over TCP
// and records; with TOVANTA_OPT_UDP_STRICT the session stays with UDP and pauses as after any
// refusal.
TEST(LiveTransport, RefusedUdpFallsBackToTcpUnlessStrict) {
    for (int strict : {0, 1}) {
        SCOPED_TRACE(strict);
        FakeClock clock;
        RtspServer server;
        server.set_responder([](const RtspRequest &r) {
            const bool udp = r.header("Transport").find("RTP/AVP/UDP") != std::string::npos;
            return r.method == "SETUP" && udp ? Reply::error(461) : Reply::ok();
        });
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_UDP_STRICT, strict), 0);
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_G711A, 8000), TRANSPORT_UDP), 0);
        ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_RTSP_STATUS, 1, 3000));
        EXPECT_TRUE(wait_for([&] { return logs.contains("RTSP SETUP refused: 461 Unsupported Transport\n"); }, 2000));
        const char *line = "RTSP: UDP transport refused (461), the next connection uses TCP\n";
        if (strict == 0) {
            // No clock step: no pause.
            ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
            EXPECT_TRUE(logs.contains(line));
            const std::vector<RtspRequest> second = server.requests(1);
            ASSERT_EQ(methods(second), (std::vector<std::string>{"ANNOUNCE", "SETUP", "SETUP", "RECORD"}));
            EXPECT_EQ(second[1].header("Transport"), "RTP/AVP/TCP;unicast;mode=record;interleaved=0-1");
            EXPECT_EQ(p.s()->rtsp.transport, static_cast<uint32_t>(TRANSPORT_TCP));
            ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), 1000), 0);
            ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 1; }, 2000));
            EXPECT_EQ(server.rtp()[0].conn, 1);
        } else {
            expect_one_pause_after_refusal(p, clock, server);
            ASSERT_TRUE(wait_for([&] { return server.requests(1).size() >= 2; }, 3000));
            EXPECT_EQ(server.requests(1)[1].header("Transport").rfind("RTP/AVP/UDP;", 0), 0u);
            EXPECT_FALSE(logs.contains(line));
        }
        EXPECT_EQ(methods(server.requests(0)), (std::vector<std::string>{"ANNOUNCE", "SETUP", "TEARDOWN"}));
    }
}

// Redirects are followed at once, up to three in a row, each to the URL its Location names;
// the credentials go only to the host they were given for.
TEST(LiveRedirect, ChainOfThreeFollowedAFourthNot) {
    for (bool endless : {false, true}) {
        SCOPED_TRACE(endless ? "four redirects" : "three redirects");
        FakeClock clock;
        RtspServer servers[4];
        const int codes[4] = {301, 302, 307, 303};
        for (int i = 0; i < 4; ++i) {
            const bool redirects = i < 3 || endless;
            // The second hop names the host as "localhost": another host than the one given.
            const std::string next = std::string("rtsp://") + (i == 1 ? "localhost" : "127.0.0.1") + ":" +
                                     std::to_string(servers[(i + 1) % 4].port()) + "/hop" + std::to_string(i + 1);
            servers[i].set_responder([=](const RtspRequest &r) {
                if (r.method != "ANNOUNCE" || !redirects) return Reply::ok();
                Reply a = Reply::error(codes[i]);
                a.session.clear();
                a.extra = "Location: " + next + "\r\n";
                return a;
            });
        }
        LogCapture logs;
        Pusher p;
        MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
        ASSERT_EQ(ZarnStreamPusher_StartStream(p.h, "127.0.0.1", servers[0].port(), "live", TRANSPORT_TCP, "user",
                                               "secret", &d, 1024, 0),
                  0);
        if (!endless) {
            // No clock step: no pause between the hops.
            ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
            for (int i = 1; i < 4; ++i) {
                ASSERT_EQ(servers[i].requests().size() >= 1, true) << i;
                EXPECT_EQ(servers[i].requests()[0].uri, std::string("rtsp://") + (i == 2 ? "localhost" : "127.0.0.1") +
                                                            ":" + std::to_string(servers[i].port()) + "/hop" +
                                                            std::to_string(i));
            }
            EXPECT_TRUE(logs.contains("RTSP 302: the next connection goes to rtsp://localhost:" +
                                      std::to_string(servers[2].port()) + "/hop2\n"));
            EXPECT_EQ(p.s()->credentials.userName[0], '\0') << "given for another host";
            EXPECT_EQ(p.ev.count(PUSH_EVENT_RTSP_STATUS), 3);
        } else {
            // Log lines of a handshake are rate-limited: the events tell.
            ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_RTSP_STATUS, 4, 3000));
            ASSERT_TRUE(settle(p.s(), clock));
            EXPECT_EQ(servers[0].connections(), 1) << "the pause of a refused handshake";
            EXPECT_EQ(p.ev.count(PUSH_EVENT_RTSP_STATUS), 4);
        }
    }
}

// Redirects that are not followed: the refusal pauses as any other, the server stays the same.
TEST(LiveRedirect, LocationsNotFollowed) {
    const char *rows[] = {"http://127.0.0.1/live", "rtsp://", ""};
    for (const char *location : rows) {
        SCOPED_TRACE(location);
        FakeClock clock;
        RtspServer server;
        server.set_responder([&](const RtspRequest &r) {
            if (r.method != "ANNOUNCE") return Reply::ok();
            Reply a = Reply::error(302);
            if (location[0] != '\0') a.extra = std::string("Location: ") + location + "\r\n";
            return a;
        });
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
        ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_RTSP_STATUS, 1, 3000));
        expect_one_pause_after_refusal(p, clock, server);
        ASSERT_TRUE(wait_for([&] { return !server.requests(1).empty(); }, 3000));
        EXPECT_EQ(server.requests(1)[0].uri, "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live");
        EXPECT_EQ(logs.any_contains("RTSP redirect not followed: Location "), location[0] != '\0');
    }
}

// TOVANTA_OPT_RTP_PAYLOAD bounds every video payload, FU header included; over UDP at most 1472
// bytes are used. The fragments, put together, are the NAL unit.
TEST(LivePayload, SizeOptionBoundsEveryPacket) {
    struct Row {
        uint32_t transport;
        int64_t option;
        size_t used;  // the longest payload
    } rows[] = {{TRANSPORT_TCP, 0, 1004}, {TRANSPORT_TCP, 200, 200}, {TRANSPORT_TCP, 65000, 65000},
                {TRANSPORT_UDP, 1200, 1200}, {TRANSPORT_UDP, 9000, 1472}};
    EXPECT_NE(Tovanta_SetOption(Pusher().h, TOVANTA_OPT_RTP_PAYLOAD, 199), 0);
    EXPECT_NE(Tovanta_SetOption(Pusher().h, TOVANTA_OPT_RTP_PAYLOAD, 65001), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.transport) + " " + std::to_string(row.option));
        RtspServer server;
        LogCapture logs;
        Pusher p;
        ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_RTP_PAYLOAD, row.option), 0);
        ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264), row.transport), 0);
        ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
        // Over UDP a burst the size of the TCP frames could overflow the server's socket buffer.
        std::vector<uint8_t> f = idr(row.transport == TRANSPORT_UDP ? 20000 : 150000);
        for (size_t i = 5; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7 + 1);
        ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, f, 1000), 0);
        ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 3000));
        // The NAL body after its header, in chunks of the payload less the FU header (by default
        // the first chunk is one byte shorter: 1001, then 1002).
        const size_t body = f.size() - 5, room = row.used - 2;
        const size_t packets = row.option == 0 ? 1 + body / 1002 : (body + room - 1) / room;
        ASSERT_TRUE(wait_for([&] { return server.rtp_count() >= packets; }, 3000));
        std::vector<uint8_t> nal;
        size_t longest = 0;
        std::vector<RtpPacket> pkts = server.rtp();
        // Datagrams may arrive out of order; the numbers of a connection start at 0.
        std::sort(pkts.begin(), pkts.end(), [](const RtpPacket &a, const RtpPacket &b) { return a.seq() < b.seq(); });
        for (const RtpPacket &pk : pkts) {
            const std::vector<uint8_t> &b = pk.bytes;
            ASSERT_GT(b.size(), 14u);
            longest = std::max(longest, b.size() - 12);
            ASSERT_EQ(b[12] & 0x1F, 28);  // FU-A
            if (b[13] & 0x80) nal.push_back(static_cast<uint8_t>((b[12] & 0xE0) | (b[13] & 0x1F)));
            nal.insert(nal.end(), b.begin() + 14, b.end());
        }
        EXPECT_EQ(longest, row.used);
        EXPECT_EQ(pkts.size(), packets);
        EXPECT_TRUE(nal == std::vector<uint8_t>(f.begin() + 4, f.end()));
    }
}

// --- authentication -------------------------------------------------------------------

// "k=v" and k="v" pairs of an Authorization value after its scheme.
std::map<std::string, std::string> auth_params(const std::string &v) {
    std::map<std::string, std::string> out;
    size_t i = v.find(' ');
    while (i != std::string::npos && i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == ',')) ++i;
        size_t eq = v.find('=', i);
        if (eq == std::string::npos) break;
        std::string key = v.substr(i, eq - i);
        std::string val;
        i = eq + 1;
        if (i < v.size() && v[i] == '"') {
            size_t end = v.find('"', i + 1);
            if (end == std::string::npos) break;
            val = v.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            size_t end = v.find(',', i);
            val = v.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end;
        }
        out[key] = val;
    }
    return out;
}

const char *kUser = "Mufasa";
const char *kPassword = "Circle Of Life";
const char *kRealm = "tovanta-test";
const char *kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";

// What a server expecting kUser / kPassword accepts for a request.
bool authorized(const RtspRequest &r, const std::string &scheme) {
    const std::string v = r.header("Authorization");
    if (scheme == "Basic") {
        const std::string plain = std::string(kUser) + ":" + kPassword;
        char b64[128] = {0};
        base64_encode(b64, reinterpret_cast<const uint8_t *>(plain.data()), static_cast<uint32_t>(plain.size()));
        return v == std::string("Basic ") + b64;
    }
    if (v.rfind("Digest ", 0) != 0) return false;
    auto kv = auth_params(v);
    const bool sha = scheme == "SHA-256";
    auto H = [&](const std::string &t) { return sha ? tv::digest::sha256_hex(t) : tv::digest::md5_hex(t); };
    if (kv["username"] != kUser || kv["realm"] != kRealm || kv["nonce"] != kNonce || kv["uri"] != r.uri ||
        kv["qop"] != "auth" || kv["opaque"] != "0pq")
        return false;
    if (kv["algorithm"] != (sha ? "SHA-256" : "MD5")) return false;
    const std::string ha1 = H(std::string(kUser) + ":" + kRealm + ":" + kPassword);
    const std::string ha2 = H(r.method + ":" + r.uri);
    return kv["response"] == H(ha1 + ":" + kNonce + ":" + kv["nc"] + ":" + kv["cnonce"] + ":auth:" + ha2);
}

std::string challenge(const std::string &scheme) {
    const std::string digest = std::string("Digest realm=\"") + kRealm + "\", nonce=\"" + kNonce +
                               "\", qop=\"auth\", opaque=\"0pq\"";
    if (scheme == "Basic") return std::string("WWW-Authenticate: Basic realm=\"") + kRealm + "\"\r\n";
    if (scheme == "MD5") return "WWW-Authenticate: " + digest + "\r\n";
    // Two challenges: the stronger one is to be taken.
    return "WWW-Authenticate: " + digest + "\r\nWWW-Authenticate: " + digest + ", algorithm=SHA-256\r\n";
}

// 401 with the challenge for every request that lacks valid credentials.
tvtest::Responder auth_responder(const std::string &scheme) {
    return [scheme](const RtspRequest &r) {
        if (authorized(r, scheme)) return Reply::ok();
        Reply no = Reply::error(401);
        no.session.clear();
        no.extra = challenge(scheme);
        return no;
    };
}

// Credentials given at start carry the session through a server that asks for them; every
// request after the 401 is authorized, TEARDOWN included; no log line holds a secret.
TEST(LiveAuth, StartedSessionAuthenticates) {
    for (const char *scheme : {"Basic", "MD5", "SHA-256"}) {
        SCOPED_TRACE(scheme);
        RtspServer server;
        server.set_responder(auth_responder(scheme));
        LogCapture logs;
        Pusher p;
        MEDIA_DESC_T d = desc(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 44100);
        ASSERT_EQ(ZarnStreamPusher_StartStream(p.h, "127.0.0.1", server.port(), "live", TRANSPORT_TCP, kUser,
                                               kPassword, &d, 1024, 0),
                  0);
        ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
        ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), 1000), 0);
        ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 1; }, 2000));
        ASSERT_EQ(ZarnStreamPusher_StopStream(p.h), 0);

        const std::vector<RtspRequest> reqs = server.requests();
        ASSERT_EQ(methods(reqs),
                  (std::vector<std::string>{"ANNOUNCE", "ANNOUNCE", "SETUP", "SETUP", "RECORD", "TEARDOWN"}));
        for (size_t i = 0; i < reqs.size(); ++i) {
            EXPECT_EQ(reqs[i].cseq, static_cast<int>(i + 1));
            EXPECT_EQ(authorized(reqs[i], scheme), i > 0) << reqs[i].text;
        }
        EXPECT_EQ(server.connections(), 1);
        for (const std::string &m : logs.messages()) {
            EXPECT_EQ(m.find(kPassword), std::string::npos) << m;
            const std::string value = reqs[1].header("Authorization");
            EXPECT_EQ(m.find(value.substr(value.find(' ') + 1)), std::string::npos) << m;
        }
    }
}

// What the library frees last: the bytes of the session's credentials in the block that
// release gives back.
std::atomic<const void *> g_watched{nullptr};
std::vector<uint8_t> g_freedCredentials;
void look_at_freed(void *block) {
    if (block != g_watched.load()) return;
    const auto *c = reinterpret_cast<const uint8_t *>(&static_cast<tv::Session *>(block)->credentials);
    g_freedCredentials.assign(c, c + sizeof(tv::Credentials));
}

bool all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
}

// Credentials and the Digest challenge live in the private session only, never in the public
// record; stop wipes them, and so does release before it frees the session.
TEST(LiveAuth, SecretsStayPrivateAndAreWipedOnStopAndRelease) {
    RtspServer server;
    server.set_responder(auth_responder("MD5"));
    LogCapture logs;
    Pusher p;
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    tv::Session *s = p.s();
    auto start_recording = [&](int nth) {
        ASSERT_EQ(ZarnStreamPusher_StartStream(p.h, "127.0.0.1", server.port(), "live", TRANSPORT_TCP, kUser,
                                               kPassword, &d, 1024, 0),
                  0);
        ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == nth; }, 3000));
        ASSERT_STREQ(s->credentials.password, kPassword);
        ASSERT_STREQ(s->credentials.auth.nonce, kNonce);
    };
    auto in_public_record = [&](const std::string &text) {
        return memmem(static_cast<PUSH_SESSION_T *>(s), sizeof(PUSH_SESSION_T), text.data(), text.size()) != nullptr;
    };

    start_recording(1);
    ASSERT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
    // Stop wipes only the private state: what the public record had taken would still be there.
    EXPECT_FALSE(in_public_record(kPassword));
    EXPECT_FALSE(in_public_record(kNonce));
    EXPECT_FALSE(in_public_record(kRealm));
    EXPECT_TRUE(all_zero(&s->credentials, sizeof s->credentials));

    start_recording(2);
    g_watched = s;
    tv::mem_set_free_hook(&look_at_freed);
    ASSERT_EQ(ZarnStreamPusher_Release(p.h), 0);
    tv::mem_set_free_hook(nullptr);
    g_watched = nullptr;
    p.h = nullptr;
    ASSERT_EQ(g_freedCredentials.size(), sizeof(tv::Credentials));
    EXPECT_TRUE(all_zero(g_freedCredentials.data(), g_freedCredentials.size()));
}

// A Basic Authorization header carries the password in Base64; the requests were built in the
// frame buffer, which stop wipes before it frees it.
std::atomic<const void *> g_watchedBuf{nullptr};
std::vector<uint8_t> g_freedBuf;
size_t g_watchedBufSize = 0;
void look_at_freed_buffer(void *block) {
    if (block != g_watchedBuf.load()) return;
    const auto *b = static_cast<const uint8_t *>(block);
    g_freedBuf.assign(b, b + g_watchedBufSize);
}

TEST(LiveAuth, BasicHeaderLeavesNoTraceInTheFreedFrameBuffer) {
    RtspServer server;
    server.set_responder(auth_responder("Basic"));
    LogCapture logs;
    Pusher p;
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    tv::Session *s = p.s();
    ASSERT_EQ(ZarnStreamPusher_StartStream(p.h, "127.0.0.1", server.port(), "live", TRANSPORT_TCP, kUser, kPassword,
                                           &d, 1024, 0),
              0);
    ASSERT_TRUE(wait_for([&] { return logs.count(kReady) == 1; }, 3000));
    const std::string value = server.requests()[1].header("Authorization");
    const std::string secret = value.substr(value.find(' ') + 1);
    ASSERT_FALSE(secret.empty());
    // The push thread owns the buffer while it runs; its address and size stay until stop.
    g_watchedBufSize = static_cast<size_t>(s->frameBuf.size);
    g_watchedBuf = s->frameBuf.data;
    tv::mem_set_free_hook(&look_at_freed_buffer);
    ASSERT_EQ(ZarnStreamPusher_StopStream(p.h), 0);
    tv::mem_set_free_hook(nullptr);
    g_watchedBuf = nullptr;
    ASSERT_EQ(g_freedBuf.size(), g_watchedBufSize);
    EXPECT_EQ(std::search(g_freedBuf.begin(), g_freedBuf.end(), secret.begin(), secret.end()), g_freedBuf.end());
}

// Wrong credentials: one repeat, then the cycle ends with the pause of a failed handshake.
TEST(LiveAuth, RefusedCredentialsRetryOnceThenPause) {
    FakeClock clock;
    RtspServer server;
    server.set_responder([](const RtspRequest &) {
        Reply no = Reply::error(401);
        no.session.clear();
        no.extra = challenge("MD5");
        return no;
    });
    LogCapture logs;
    Pusher p;
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    ASSERT_EQ(ZarnStreamPusher_StartStream(p.h, "127.0.0.1", server.port(), "live", TRANSPORT_TCP, kUser, "wrong",
                                           &d, 1024, 0),
              0);
    ASSERT_TRUE(wait_for([&] { return logs.contains("close socket..\n"); }, 3000));
    EXPECT_EQ(methods(server.requests(0)), (std::vector<std::string>{"ANNOUNCE", "ANNOUNCE"}));
    expect_one_pause_after_refusal(p, clock, server);
    for (const std::string &m : logs.messages()) EXPECT_EQ(m.find("wrong"), std::string::npos) << m;
}

TEST(LiveAuth, CredentialsThatDoNotFitAreRefused) {
    LogCapture logs;
    Pusher p;
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    const std::string longPassword(128, 'k');
    const std::string fits(127, 'u');
    EXPECT_EQ(ZarnStreamPusher_StartStream(p.h, "127.0.0.1", 554, "live", TRANSPORT_TCP, "user",
                                           longPassword.c_str(), &d, 1024, 0),
              -10);
    EXPECT_EQ(ZarnStreamPusher_StartStream(p.h, "127.0.0.1", 554, "live", TRANSPORT_TCP, longPassword.c_str(), "",
                                           &d, 1024, 0),
              -10);
    EXPECT_EQ(p.s()->pushThread, pthread_t{});
    EXPECT_TRUE(logs.any_contains("user name or password longer than 127 characters"));
    for (const std::string &m : logs.messages()) EXPECT_EQ(m.find(longPassword), std::string::npos) << m;

    RtspServer server;
    ASSERT_EQ(ZarnStreamPusher_StartStream(p.h, "127.0.0.1", server.port(), "live", TRANSPORT_TCP, fits.c_str(),
                                           fits.c_str(), &d, 1024, 0),
              0);
    EXPECT_STREQ(p.s()->credentials.userName, fits.c_str());
    EXPECT_STREQ(p.s()->credentials.password, fits.c_str());
}

// A frame the packetizer refuses is dropped without an event and without a disconnect.
TEST(LivePump, RefusedFrameDroppedWithoutEvent) {
    FakeClock clock;
    RtspServer server;
    LogCapture logs;
    Pusher p;
    ASSERT_EQ(Tovanta_SetOption(p.h, TOVANTA_OPT_AAC_RAW_AU, 1), 0);
    ASSERT_EQ(start(p.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 8000)), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains(kReady); }, 3000));
    std::vector<uint8_t> lying(1600, 0xd5);  // an ADTS header that gives another length
    lying[0] = 0xFF, lying[1] = 0xF1;
    ASSERT_EQ(push(p.h, MEDIA_TYPE_AUDIO, lying, 1000), 0);
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, std::vector<uint8_t>(40, 0x65), 1000), 0);    // no start code
    ASSERT_EQ(push(p.h, MEDIA_TYPE_VIDEO, idr(100), 1040), 0);
    ASSERT_TRUE(p.ev.wait_count(PUSH_EVENT_FRAME_SENT, 1, 2000));
    ASSERT_TRUE(wait_for([&] { return server.rtp_count() == 1; }, 2000));
    ASSERT_TRUE(settle(p.s(), clock));
    EXPECT_EQ(p.ev.count(PUSH_EVENT_FRAME_SENT), 1);
    const auto ev = p.ev.events();
    EXPECT_EQ(ev.back().frame.u32AVFrameLen, 100u);
    EXPECT_EQ(server.rtp_count(), 1u);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_FALSE(logs.contains("Sending data fails, disconnect...\n"));
}

}  // namespace
