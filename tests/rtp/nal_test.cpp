/*
 * Runs next_nal over small hand-written frames and compares the NAL units it yields with a table.
 * The scan helper calls it until it returns false, carrying the position from one call to the
 * next; a second test starts from positions outside the frame.
 */
#include <gtest/gtest.h>

#include "rtp_test_util.h"

namespace {

using rtptest::Bytes;

struct NalCase {
    const char *name;
    Bytes frame;
    std::vector<Bytes> nals;
};

std::vector<Bytes> scan(const Bytes &f) {
    std::vector<Bytes> out;
    int pos = 0;
    tv::rtp::NalUnit n;
    // next_nal moves pos past what it has consumed. The guard ends the test with a wrong list,
    // rather than a hang, should pos ever stop advancing; the table needs far fewer than 100
    // calls.
    for (int guard = 0; guard < 100 && tv::rtp::next_nal(f.data(), int(f.size()), &pos, &n); ++guard)
        out.emplace_back(n.data, n.data + n.len);
    return out;
}

TEST(RtpNal, StartCodeScanTable) {
    const NalCase cases[] = {
        {"empty", {}, {}},
        {"no start code", {0x65, 0x11, 0x22, 0x01}, {}},
        {"4-byte start code", {0, 0, 0, 1, 0x65, 0x11}, {{0x65, 0x11}}},
        {"3-byte start code", {0, 0, 1, 0x65, 0x11}, {{0x65, 0x11}}},
        {"mixed codes", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88},
         {{0x67, 0x42}, {0x68, 0xCE}, {0x65, 0x88}}},
        {"leading bytes belong to no NAL unit", {0x12, 0x34, 0, 0, 1, 0x41, 0x9A}, {{0x41, 0x9A}}},
        {"trailing zeros dropped", {0, 0, 1, 0x41, 0x9A, 0, 0, 0, 0, 0, 1, 0x41, 0x9B, 0, 0},
         {{0x41, 0x9A}, {0x41, 0x9B}}},
        {"00 00 02 and 00 01 are payload", {0, 0, 1, 0x41, 0, 0, 2, 0, 1, 5}, {{0x41, 0, 0, 2, 0, 1, 5}}},
        {"emulation prevention kept", {0, 0, 1, 0x41, 0, 0, 3, 1, 7}, {{0x41, 0, 0, 3, 1, 7}}},
        {"empty NAL units between codes", {0, 0, 1, 0, 0, 1, 0x09, 0, 0, 1}, {{}, {0x09}, {}}},
        {"frame ends in a start code", {0, 0, 0, 1, 0x65, 0x01, 0, 0, 1}, {{0x65, 0x01}, {}}},
        {"start code prefix cut short", {0, 0, 1, 0x65, 0x01, 0, 0}, {{0x65, 0x01}}},
    };
    for (const NalCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan(c.frame), c.nals);
    }
}

TEST(RtpNal, PositionOutsideFrame) {
    const Bytes f = {0, 0, 1, 0x65, 0x11};
    tv::rtp::NalUnit n;
    // Before the start, exactly at the end (the frame has 5 bytes) and beyond it: each must end
    // the scan.
    for (int pos : {-1, 5, 6}) {
        int p = pos;
        EXPECT_FALSE(tv::rtp::next_nal(f.data(), int(f.size()), &p, &n)) << pos;
    }
}

}  // namespace
