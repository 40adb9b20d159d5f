// AV1 end to end: tovanta-push reads tests/data/clip.obu and publishes it to the scripted
// server, over TCP and UDP. Neither FFmpeg 5.1 nor this GStreamer depacketizes AV1, so every
// packet is checked against the payload format by the test's own depacketizer, the temporal
// units it rebuilds must equal the source's byte for byte, and FFmpeg's decode of the rebuilt
// stream must give the same frame checksums as the decode of the source.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "obu.h"
#include "rtp/av1_depay.h"
#include "support/rtsp_server.h"

using namespace interop;

namespace {

std::string clip(const char *name) { return std::string(TOVANTA_TEST_DATA) + "/" + name; }

std::vector<tvpush::TemporalUnitData> source_units(const std::string &path) {
    std::vector<tvpush::TemporalUnitData> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    tvpush::ObuReader r(f);
    tvpush::TemporalUnitData tu;
    while (out.size() < 10000 && r.next(tu) > 0) out.push_back(tu);
    fclose(f);
    return out;
}

// FFmpeg's frame checksums of a decode, the header lines left out.
std::vector<std::string> decoded_md5(const std::string &path, const std::string &dir) {
    const std::string out = dir + "/" + path.substr(path.find_last_of('/') + 1) + ".md5";
    Process p;
    std::vector<std::string> lines;
    if (!p.start({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "framemd5", "-y", out}, out + ".out",
                 out + ".err"))
        return lines;
    int status = -1;
    if (!p.wait(60, &status)) p.stop(2.0);
    if (status != 0) return lines;
    std::string text = read_file(out);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (!line.empty() && line[0] != '#') lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

}  // namespace

TEST(InteropAv1, EveryPacketToTheFormatAndTheRebuiltStreamDecodesLikeTheSource) {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    const std::vector<tvpush::TemporalUnitData> src = source_units(clip("clip.obu"));
    ASSERT_EQ(src.size(), 50u);
    const std::vector<std::string> want = decoded_md5(clip("clip.obu"), work_dir("av1_source"));
    ASSERT_EQ(want.size(), 50u) << "ffmpeg cannot decode AV1 here";

    // The same units in an IVF file, as FFmpeg writes one.
    const std::string ivf = work_dir("av1_ivf") + "/clip.av1.ivf";
    {
        Process p;
        int status = -1;
        ASSERT_TRUE(p.start({"ffmpeg", "-nostdin", "-v", "error", "-i", clip("clip.obu"), "-c", "copy", "-f", "ivf",
                             "-y", ivf},
                            ivf + ".out", ivf + ".err"));
        if (!p.wait(60, &status)) p.stop(2.0);
        ASSERT_EQ(status, 0) << read_file(ivf + ".err");
    }

    for (const std::string &input : {clip("clip.obu"), ivf})
    for (const char *mode : {"--tcp", "--udp"}) {
        const bool fromIvf = input == ivf;
        SCOPED_TRACE(std::string(mode) + (fromIvf ? " IVF" : " OBU"));
        const std::string dir = work_dir(std::string("av1") + (mode + 1) + (fromIvf ? "_ivf" : ""));
        tvtest::RtspServer server;
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live";
        PushResult r = run_push({"--fast", mode, "-i", input, url}, dir, 60);
        ASSERT_TRUE(r.ended) << r.err;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.num("video_pushed"), 50);
        EXPECT_EQ(r.num("video_sent"), 50) << r.out;

        std::string sdp;
        for (const auto &q : server.requests())
            if (q.method == "ANNOUNCE") sdp = q.text;
        // An .obu stream's sequence header is read before the announcement; an IVF file's
        // comes with its first unit.
        EXPECT_NE(sdp.find(fromIvf ? "\r\na=rtpmap:96 AV1/90000\r\n"
                                   : "\r\na=rtpmap:96 AV1/90000\r\na=fmtp:96 profile=0;level-idx=0;tier=0\r\n"),
                  std::string::npos)
            << sdp;

        // Datagrams may still be in the server's socket when the tool has ended: wait (bounded)
        // until the last unit's marker is in.
        auto markers = [&server] {
            size_t n = 0;
            for (const tvtest::RtpPacket &p : server.rtp()) n += p.channel == 0 && p.marker();
            return n;
        };
        tvtest::wait_for([&] { return markers() >= src.size(); }, 5000);

        // The video packets in arrival order, cut into units at the marker.
        std::vector<std::vector<av1test::Bytes>> units(1);
        std::vector<uint32_t> stamps;
        int prevSeq = -1;
        for (const tvtest::RtpPacket &p : server.rtp()) {
            if (p.channel != 0) continue;
            ASSERT_GE(p.bytes.size(), 14u);
            EXPECT_EQ(p.payload_type(), 96);
            EXPECT_LE(p.bytes.size() - 12, 1002u) << "payload over the default bound";
            if (prevSeq >= 0) {
                EXPECT_EQ(p.seq(), static_cast<uint16_t>(prevSeq + 1));
            }
            prevSeq = p.seq();
            if (units.back().empty()) stamps.push_back(p.timestamp());
            EXPECT_EQ(p.timestamp(), stamps.back()) << "a unit's packets share its timestamp";
            units.back().emplace_back(p.bytes.begin() + 12, p.bytes.end());
            if (p.marker()) units.emplace_back();
        }
        EXPECT_TRUE(units.back().empty()) << "the last unit has no marker";
        units.pop_back();
        ASSERT_EQ(units.size(), src.size());

        av1test::Bytes rebuilt;
        for (size_t i = 0; i < units.size(); ++i) {
            const av1test::Unit u = av1test::depacketize(units[i]);
            ASSERT_EQ(u.error, "") << "unit " << i;
            EXPECT_EQ(u.newSequence, src[i].key) << "unit " << i;
            EXPECT_EQ(u.obus, src[i].data) << "unit " << i << " differs from the source";
            if (i > 0) {
                EXPECT_EQ(stamps[i] - stamps[i - 1], 3600u) << "unit " << i;  // 25 fps at 90 kHz
            }
            rebuilt.insert(rebuilt.end(), u.obus.begin(), u.obus.end());
        }
        const std::string path = dir + "/rebuilt.obu";
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(rebuilt.data(), 1, rebuilt.size(), f);
        fclose(f);
        EXPECT_EQ(decoded_md5(path, dir), want) << "the rebuilt stream decodes to other frames";
    }
}
