// The exported packetizers on real sockets: UDP datagrams on loopback, interleaved TCP on a
// socket pair, and a closed slot.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "av1_depay.h"
#include "rtp_test_util.h"
#include "support/log_capture.h"
#include "tovanta/codes.h"
#include "tovanta/rtp.h"

namespace {

using rtptest::annexb;
using rtptest::Bytes;
using rtptest::make_nal;

// Closes its descriptor at the end of the scope, including when a failed ASSERT returns from the
// test early.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Bounds each blocking recv, so a missing packet fails the test instead of hanging it. The time is
// split into seconds and microseconds: 2000 ms becomes 2 s and 0 µs.
void set_timeout(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RTSP_CTX_T aac_ctx() {
    RTSP_CTX_T c;
    std::memset(&c, 0, sizeof c);
    c.audioCodec = AUDIO_CODEC_AAC;
    c.samplerate = 44100;
    c.channels = 2;
    c.audioTimestamp = 4410;
    return c;
}

// The first two fit a single packet each; 3000 bytes exceed the 1002-byte limit and are
// fragmented. make_nal fills the bodies with non-zero bytes, so no start code appears inside them.
const Bytes kSps = make_nal(12, {0x67, 0x42}), kPps = make_nal(4, {0x68}), kIdr = make_nal(3000, {0x65});

TEST(RtpTransport, UdpDatagramsToTheGivenPort) {
    Fd rx(socket(AF_INET, SOCK_DGRAM, 0)), tx(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_GE(rx.fd, 0);
    // Strictly above 0, unlike the receiver, because this descriptor becomes the slot value and a
    // slot of 0 counts as closed.
    ASSERT_GT(tx.fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so the system picks a free one; getsockname then reads back which.
    ASSERT_EQ(bind(rx.fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    ASSERT_EQ(getsockname(rx.fd, reinterpret_cast<sockaddr *>(&a), &alen), 0);
    const int port = ntohs(a.sin_port);
    set_timeout(rx.fd, 2000);

    int32_t slot = tx.fd;
    uint32_t vseq = 500, aseq = 70;
    const Bytes frame = annexb({kSps, kPps, kIdr});
    ASSERT_EQ(RTSP_SEND_RTP_VIDEO_PACKET(&slot, 0, "127.0.0.1", port, &vseq, frame.data(),
                                         int(frame.size()), 9000, nullptr, VIDEO_CODEC_H264), 0);
    RTSP_CTX_T ctx = aac_ctx();
    const Bytes au = make_nal(200, {0x21});
    ASSERT_EQ(RTSP_SEND_RTP_AUDIO_PACKET(&slot, 0, "127.0.0.1", port, &ctx, &aseq, au.data(), 200), 0);
    // One packet each for SPS and PPS and three for the IDR unit, whose 2999 bytes after the NAL
    // header split into 1001 + 1002 + 996.
    EXPECT_EQ(vseq, 505u);
    EXPECT_EQ(aseq, 71u);

    std::vector<rtptest::Packet> video;
    for (int i = 0; i < 6; ++i) {
        uint8_t buf[2048];
        const ssize_t n = recv(rx.fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 12) << "datagram " << i;
        EXPECT_EQ(buf[0], 0x80) << i;
        // Give it the prefix the depacketizer expects.
        Bytes b = {0x24, 0, uint8_t(n >> 8), uint8_t(n)};
        b.insert(b.end(), buf, buf + n);
        // The five video datagrams were sent first and the audio one last, so the index tells them
        // apart.
        if (i < 5) video.push_back({b});
        else {
            EXPECT_EQ(n, 223);
            // Marker bit plus payload type 97: 0x80 | 0x61.
            EXPECT_EQ(buf[1], 0xE1);
        }
    }
    const rtptest::Depacketized d = rtptest::depacketize(video, false, 500, 9000);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.nals, (std::vector<Bytes>{kSps, kPps, kIdr}));
    uint8_t extra[16];
    // Nothing may be left in the socket after the six expected datagrams; MSG_DONTWAIT makes the
    // check return at once.
    EXPECT_LT(recv(rx.fd, extra, sizeof extra, MSG_DONTWAIT), 0);
}

TEST(RtpTransport, InterleavedOnTheTcpConnection) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    set_timeout(b.fd, 2000);
    int32_t slot = a.fd;
    uint32_t vseq = 0, aseq = 0;
    const Bytes frame = annexb({kSps, kPps, kIdr});
    ASSERT_EQ(RTSP_SEND_RTP_VIDEO_PACKET(&slot, 1, nullptr, 0, &vseq, frame.data(),
                                         int(frame.size()), 1, nullptr, VIDEO_CODEC_H264), 0);
    RTSP_CTX_T ctx = aac_ctx();
    const Bytes au = make_nal(200, {0x21});
    ASSERT_EQ(RTSP_SEND_RTP_AUDIO_PACKET(&slot, 1, nullptr, 0, &ctx, &aseq, au.data(), 200), 0);

    Bytes stream;
    // 5 video packets (SPS, PPS, 3 fragments) and 1 audio packet, each behind its prefix.
    const size_t total = (16 + 12) + (16 + 4) + (16 + 1003) + (16 + 1004) + (16 + 998) + (4 + 223);
    // A stream keeps no packet boundaries, so one recv may return part of a packet or several;
    // bytes are gathered until the total is reached.
    for (int guard = 0; guard < 100 && stream.size() < total; ++guard) {
        uint8_t buf[4096];
        const ssize_t n = recv(b.fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        stream.insert(stream.end(), buf, buf + n);
    }
    ASSERT_EQ(stream.size(), total);
    std::vector<rtptest::Packet> video;
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        ASSERT_LE(pos + 4, stream.size());
        EXPECT_EQ(stream[pos], 0x24) << i;
        // Video travels on channel 0 and audio on channel 2.
        EXPECT_EQ(stream[pos + 1], i < 5 ? 0 : 2) << i;
        // The prefix holds the length of the RTP packet in big-endian order, without the four
        // prefix bytes themselves.
        const size_t len = size_t(stream[pos + 2] << 8 | stream[pos + 3]);
        ASSERT_LE(pos + 4 + len, stream.size());
        EXPECT_EQ(stream[pos + 4], 0x80);
        if (i < 5) video.push_back({Bytes(stream.begin() + long(pos), stream.begin() + long(pos + 4 + len))});
        pos += 4 + len;
    }
    const rtptest::Depacketized d = rtptest::depacketize(video, false, 0, 1);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.nals, (std::vector<Bytes>{kSps, kPps, kIdr}));
}

// Stopping the session sets the slot to -1; the frame's packets fail one by one and the frame
// still counts as sent.
TEST(RtpTransport, ClosedSlot) {
    const Bytes frame = annexb({kIdr});  // three packets
    RTSP_CTX_T ctx = aac_ctx();
    // Both values mean that there is no connection.
    for (int32_t closed : {-1, 0}) {
        SCOPED_TRACE(closed);
        tvtest::LogCapture log;
        int32_t slot = closed;
        uint32_t seq = 20;
        EXPECT_EQ(RTSP_SEND_RTP_VIDEO_PACKET(&slot, 1, nullptr, 0, &seq, frame.data(),
                                             int(frame.size()), 0, nullptr, VIDEO_CODEC_H265), 0);
        // The counter moves on although no packet got out. Sent as H.265, the unit has a 2-byte
        // header and 2998 bytes after it, split 1000 + 1002 + 996, so 20 becomes 23.
        EXPECT_EQ(seq, 23u);
        EXPECT_EQ(log.count("send error[ret:-1]\n"), 1);  // once for the frame
        // Cleared so that the check below sees only what the audio call logs, which must be
        // nothing.
        log.clear();
        EXPECT_EQ(RTSP_SEND_RTP_AUDIO_PACKET(&slot, 0, "127.0.0.1", 9, &ctx, &seq, frame.data(), 100), 0);
        EXPECT_EQ(seq, 24u);
        EXPECT_TRUE(log.lines().empty());
    }
}

}  // namespace

// The exported video send takes AV1 temporal units by the codec id: aggregation header and OBU
// elements on the wire, the unit rebuilt whole.
TEST(RtpTransport, Av1TemporalUnitByTheCodecId) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    set_timeout(b.fd, 2000);
    int32_t slot = a.fd;
    uint32_t seq = 5;
    Bytes tu = {0x12, 0x00, 0x32, 0x83, 0x0C};  // delimiter; frame OBU of 1539 bytes
    // The first payload byte, 0x30, marks a shown inter frame. The size before it, 83 0C, is 3 +
    // 12 * 128 = 1539.
    for (int i = 0; i < 1539; ++i) tu.push_back(static_cast<uint8_t>(i == 0 ? 0x30 : i * 13 + 1));
    ASSERT_EQ(RTSP_SEND_RTP_VIDEO_PACKET(&slot, 1, nullptr, 0, &seq, tu.data(), int(tu.size()), 1, nullptr,
                                         VIDEO_CODEC_AV1), 0);
    EXPECT_EQ(seq, 7u);
    Bytes stream;
    // On the wire the frame loses its two size bytes but keeps its header byte, hence 1540. Each
    // packet adds one byte of aggregation header: 1 + 1001 and 1 + 539.
    const size_t total = (4 + 12 + 1002) + (4 + 12 + 540);  // 1540 element bytes: 1001, then 539
    for (int guard = 0; guard < 100 && stream.size() < total; ++guard) {
        uint8_t buf[4096];
        const ssize_t n = recv(b.fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        stream.insert(stream.end(), buf, buf + n);
    }
    ASSERT_EQ(stream.size(), total);
    std::vector<Bytes> payloads;
    for (size_t pos = 0; pos < stream.size();) {
        const size_t len = size_t(stream[pos + 2] << 8 | stream[pos + 3]);
        EXPECT_EQ(stream[pos], 0x24);
        EXPECT_EQ(stream[pos + 1], 0);
        // Skips the 4-byte prefix and 12-byte RTP header. The length covers the RTP header but not
        // the prefix, so the packet ends at pos + 4 + len.
        payloads.emplace_back(stream.begin() + long(pos + 16), stream.begin() + long(pos + 4 + len));
        pos += 4 + len;
    }
    const av1test::Unit u = av1test::depacketize(payloads);
    EXPECT_EQ(u.error, "");
    EXPECT_EQ(u.obus, tu);
}

TEST(RtpTransport, Vp8FrameByTheCodecId) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    set_timeout(b.fd, 2000);
    int32_t slot = a.fd;
    uint32_t seq = 9;
    Bytes frame = {0x50, 0x01, 0x00, 0x9D, 0x01, 0x2A};  // key frame tag and start code
    for (int i = 0; i < 20; ++i) frame.push_back(static_cast<uint8_t>(i));
    ASSERT_EQ(RTSP_SEND_RTP_VIDEO_PACKET(&slot, 1, nullptr, 0, &seq, frame.data(), int(frame.size()), 1, nullptr,
                                         VIDEO_CODEC_VP8), 0);
    // 26 frame bytes fit one packet, so the counter moves by one.
    EXPECT_EQ(seq, 10u);
    const size_t total = 4 + 12 + 4 + frame.size();  // one packet: descriptor of 4 bytes, then the frame
    Bytes stream;
    for (int guard = 0; guard < 100 && stream.size() < total; ++guard) {
        uint8_t buf[256];
        const ssize_t n = recv(b.fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        stream.insert(stream.end(), buf, buf + n);
    }
    ASSERT_EQ(stream.size(), total);
    // Offset 5 is the second byte of the RTP header, after the 4-byte prefix. The descriptor
    // follows at 16 to 19 and the frame itself at 20.
    EXPECT_EQ(stream[4 + 1] & 0x80, 0x80) << "marker on the frame's only packet";
    EXPECT_EQ(stream[16], 0x90) << "X and S set, partition 0";
    EXPECT_EQ(stream[17], 0x80) << "I: a picture ID follows";
    EXPECT_EQ(stream[18] & 0x80, 0x80) << "M: the 15-bit form";
    EXPECT_EQ(Bytes(stream.begin() + 20, stream.end()), frame) << "not packetized as H.264";
}
