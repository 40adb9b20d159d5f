// Receiver report blocks out of compound RTCP packets, and the round-trip time they imply.
#include <gtest/gtest.h>

#include <vector>

#include "rtp/rtcp.h"
#include "support/rr_builder.h"

using tv::rtcp::ReportBlock;
using tvtest::RrBlock;
using tvtest::receiver_report;

namespace {

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An SR with one report block, as a server that also sends would: 28 bytes of header and
// sender info, then the block.
std::vector<uint8_t> sender_report_with(const RrBlock &b) {
    std::vector<uint8_t> rr = receiver_report(0x11111111u, {b});
    std::vector<uint8_t> v = {0x81, 200, 0, 12};
    v.insert(v.end(), rr.begin() + 4, rr.begin() + 8);  // sender SSRC
    for (int i = 0; i < 20; ++i) v.push_back(uint8_t(i));  // NTP, RTP ts, counts
    v.insert(v.end(), rr.begin() + 8, rr.end());
    return v;
}

const RrBlock kVideo{0x055AAEE0u, 64, 1000, 0x00010010u, 450, 0x12345678u, 0x00008000u};
const RrBlock kAudio{0xAEE055AAu, 255, -3, 7, 8, 0, 0};

}  // namespace

TEST(RtcpReceiverReport, BlocksOfCompoundPackets) {
    const std::vector<uint8_t> sdes = {0x81, 202, 0, 2, 1, 2, 3, 4, 1, 0, 0, 0};
    struct Row {
        const char *name;
        std::vector<uint8_t> bytes;
        int expected;  // blocks, or -1
    } rows[] = {
        {"one RR, one block", receiver_report(1, {kVideo}), 1},
        {"RR with both streams", receiver_report(1, {kVideo, kAudio}), 2},
        {"RR without blocks", receiver_report(1, {}), 0},
        {"RR then SDES", cat(receiver_report(1, {kVideo}), sdes), 1},
        {"SDES then RR", cat(sdes, receiver_report(1, {kAudio})), 1},
        {"SR carrying a block", sender_report_with(kVideo), 1},
        {"empty", {}, -1},
        {"three bytes", {0x80, 201, 0}, -1},
        {"version 1", [] { auto v = receiver_report(1, {kVideo}); v[0] = 0x41; return v; }(), -1},
        {"length past the end", [] { auto v = receiver_report(1, {kVideo}); v[3] = 9; return v; }(), -1},
        {"count past the length", [] { auto v = receiver_report(1, {kVideo}); v[0] = 0x82; return v; }(), -1},
        {"cut block", [] { auto v = receiver_report(1, {kVideo}); v.resize(v.size() - 4); return v; }(), -1},
        {"good RR then garbage", cat(receiver_report(1, {kVideo}), {0x00, 0x01}), -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ReportBlock out[4];
        EXPECT_EQ(tv::rtcp::parse_report_blocks(r.bytes.data(), r.bytes.size(), out, 4), r.expected);
    }
}

TEST(RtcpReceiverReport, FieldsAndSignedLoss) {
    std::vector<uint8_t> v = receiver_report(1, {kVideo, kAudio});
    ReportBlock out[2];
    ASSERT_EQ(tv::rtcp::parse_report_blocks(v.data(), v.size(), out, 2), 2);
    EXPECT_EQ(out[0].ssrc, kVideo.ssrc);
    EXPECT_EQ(out[0].fractionLost, 64);
    EXPECT_EQ(out[0].cumulativeLost, 1000);
    EXPECT_EQ(out[0].highestSeq, 0x00010010u);
    EXPECT_EQ(out[0].jitter, 450u);
    EXPECT_EQ(out[0].lsr, 0x12345678u);
    EXPECT_EQ(out[0].dlsr, 0x8000u);
    EXPECT_EQ(out[1].fractionLost, 255);
    EXPECT_EQ(out[1].cumulativeLost, -3);  // duplicates outnumber the losses
    // Room for one: the second is not written, the count says what was.
    ReportBlock one[1];
    EXPECT_EQ(tv::rtcp::parse_report_blocks(v.data(), v.size(), one, 1), 1);
}

TEST(RtcpReceiverReport, RoundTripFromLsrAndDlsr) {
    struct Row {
        uint32_t arrival, lsr, dlsr;
        int32_t ms;
    } rows[] = {
        // The example of RFC 3550 section 6.4.1: A 0xb710:8000, LSR 0xb705:2000, DLSR
        // 0x0005:4000 (5.250 s) give 0x0006:2000, 6.125 s.
        {0xB7108000u, 0xB7052000u, 0x00054000u, 6125},
        {0x00010000u, 0x00008000u, 0x00000000u, 500},   // half a second, no delay
        {0x00010000u, 0x00008000u, 0x00004000u, 250},
        {0x00000001u, 0x00000001u, 0x00000000u, 0},     // same instant
        {0x00000100u, 0xFFFFFF00u, 0x00000000u, 7},     // across the wrap: 512/65536 s
        {0x00010000u, 0x00000000u, 0x00001000u, -1},    // no SR received yet
        {0x00010000u, 0x00008000u, 0x00010000u, -1},    // DLSR beyond the arrival: negative
        {0x00010000u, 0x00008000u, 0xF0000000u, -1},    // DLSR that would wrap to an hour
        {0x00008000u, 0x00010000u, 0x00000000u, -1},    // arrival before the LSR
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.arrival);
        EXPECT_EQ(tv::rtcp::rtt_ms(r.arrival, r.lsr, r.dlsr), r.ms);
    }
    EXPECT_EQ(tv::rtcp::ntp_middle32(0x0123456789ABCDEFull), 0x456789ABu);
}

// The round trip counts only for a block that answers one of the last reports we sent, and
// only when its DLSR fits between that report and the arrival. Times are middle 32 bits of
// NTP (1/65536 s); the ring holds the reports sent at `sent`.
TEST(RtcpReceiverReport, RoundTripOnlyForReportsWeSent) {
    constexpr uint32_t kSec = 65536;
    constexpr uint32_t kNow = 0x8000'0000u;
    struct Row {
        const char *name;
        std::vector<uint32_t> sent;  // oldest first
        uint32_t arrival, lsr, dlsr;
        int32_t ms;
    } rows[] = {
        {"matching LSR, small DLSR", {kNow - 5 * kSec, kNow - kSec}, kNow, kNow - kSec, kSec / 2, 500},
        {"an older report still kept", {kNow - 5 * kSec, kNow - kSec}, kNow, kNow - 5 * kSec, 4 * kSec, 1000},
        {"DLSR the whole time since the LSR", {kNow - kSec}, kNow, kNow - kSec, kSec, 0},
        {"DLSR one unit too long", {kNow - kSec}, kNow, kNow - kSec, kSec + 1, -1},
        {"unknown LSR", {kNow - 5 * kSec, kNow - kSec}, kNow, kNow - 2 * kSec, kSec / 2, -1},
        {"LSR one hour old", {kNow - 3600 * kSec}, kNow, kNow - 3600 * kSec, kSec / 2, -1},
        {"LSR just within the age limit", {kNow - 60 * kSec}, kNow, kNow - 60 * kSec, 59 * kSec, 1000},
        {"DLSR 0xF0000000", {kNow - kSec}, kNow, kNow - kSec, 0xF000'0000u, -1},
        {"LSR 0", {0, kNow - kSec}, kNow, 0, 0, -1},
        {"LSR after the arrival", {kNow + kSec}, kNow, kNow + kSec, 0, -1},
        {"nothing sent", {}, kNow, kNow - kSec, 0, -1},
        // 0xFFFF8000 is 0.5 s before the middle word wraps, the arrival 0.25 s after it.
        {"across the wrap of the middle word", {0xFFFF'8000u}, 0x0000'4000u, 0xFFFF'8000u, kSec / 4, 500},
        {"evicted by eight later reports", {kNow - 9 * kSec, kNow - 8 * kSec, kNow - 7 * kSec, kNow - 6 * kSec,
                                            kNow - 5 * kSec, kNow - 4 * kSec, kNow - 3 * kSec, kNow - 2 * kSec,
                                            kNow - kSec},
         kNow, kNow - 9 * kSec, 8 * kSec, -1},
        {"the oldest of eight kept", {kNow - 9 * kSec, kNow - 8 * kSec, kNow - 7 * kSec, kNow - 6 * kSec,
                                      kNow - 5 * kSec, kNow - 4 * kSec, kNow - 3 * kSec, kNow - 2 * kSec,
                                      kNow - kSec},
         kNow, kNow - 8 * kSec, 7 * kSec, 1000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        tv::rtcp::SentReports sent{};
        for (uint32_t lsr : r.sent) tv::rtcp::note_sent(&sent, uint64_t{lsr} << 16 | 0x1234u);
        EXPECT_EQ(tv::rtcp::checked_rtt_ms(sent, r.arrival, r.lsr, r.dlsr), r.ms);
    }
}
