// The file readers of tovanta-push: access-unit splitting, ADTS framing, G.711 chunks, Ogg Opus.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "media_reader.h"

using namespace tvpush;

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps the bytes and the stream over them together, because the stream reads from the vector's
// own storage. It should stay where it is built: a copy would share f and close it a second time.
struct MemFile {
    explicit MemFile(Bytes b) : bytes(std::move(b)) {
        // fmemopen may refuse a size of 0. Empty input then falls back to /dev/null, which reports
        // the end of the file on the first read, as an empty file does.
        f = fmemopen(bytes.empty() ? nullptr : bytes.data(), bytes.size(), "rb");
        if (!f) f = fopen("/dev/null", "rb");
    }
    // The destructor body runs before the members are destroyed, so the stream is closed while its
    // buffer still exists.
    ~MemFile() {
        if (f) fclose(f);
    }
    Bytes bytes;
    FILE *f = nullptr;
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes sc4 = {0, 0, 0, 1};
const Bytes sc3 = {0, 0, 1};

// Runs a reader over the bytes and collects the units until next() returns 0 or less. That final
// result goes to last, so a caller can tell a clean end (0) from an error; a positive value there
// means the cap of 10000 stopped the loop.
std::vector<AccessUnit> split(VideoCodec c, const Bytes &in, int *last = nullptr) {
    MemFile m(in);
    AnnexBReader r(c, m.f);
    std::vector<AccessUnit> out;
    AccessUnit au;
    int rc;
    for (int i = 0; i < 10000 && (rc = r.next(au)) > 0; ++i) out.push_back(au);
    if (last) *last = rc;
    return out;
}

struct AdtsResult {
    std::vector<AudioFrame> frames;
    uint32_t rate = 0, channels = 0;
    uint64_t skipped = 0;
};

// Rate, channels and skipped bytes are taken after the loop, when the reader has seen the whole
// input. The final result of next() is not kept, so callers judge by the frames and the skipped
// count.
AdtsResult read_adts(const Bytes &in) {
    MemFile m(in);
    AdtsReader r(m.f);
    AdtsResult out;
    AudioFrame fr;
    for (int i = 0; i < 100000 && r.next(fr) > 0; ++i) out.frames.push_back(fr);
    out.rate = r.samplerate();
    out.channels = r.channels();
    out.skipped = r.skipped_bytes();
    return out;
}

std::string data_path(const char *name) { return std::string(TOVANTA_TEST_DATA) + "/" + name; }

}  // namespace

// For H.264 the type is the low five bits of the first byte, and first_mb is an Exp-Golomb number
// at the start of the slice: a leading 1 bit means 0, so 0x9A is macroblock 0, while 0x5A starts
// with 010 and means 1. For H.265 the header has two bytes, the type is bits 1 to 6 of the first,
// and the top bit of the third byte marks the first segment of a picture: set in 0xD0, clear in
// 0x50.
TEST(InteropReader, AccessUnitBoundaries) {
    struct Case {
        const char *what;
        VideoCodec codec;
        Bytes nal;  // header bytes and the first slice byte
        // Tells whether the current unit already holds a slice. It decides the matter for
        // parameter sets: the same SPS opens a new unit after a picture but belongs to the current
        // one before it.
        bool has_vcl;
        bool starts;
    };
    const Case cases[] = {
        {"avc slice first_mb 0 after a picture", VideoCodec::H264, {0x41, 0x9A}, true, true},
        {"avc slice first_mb > 0 continues", VideoCodec::H264, {0x41, 0x5A}, true, false},
        {"avc idr first_mb 0 before any vcl", VideoCodec::H264, {0x65, 0x88}, false, false},
        {"avc sps after a picture", VideoCodec::H264, {0x67, 0x42}, true, true},
        {"avc sps before a picture", VideoCodec::H264, {0x67, 0x42}, false, false},
        {"avc aud", VideoCodec::H264, {0x09, 0xF0}, true, true},
        {"avc sei after a picture", VideoCodec::H264, {0x06, 0x05}, true, true},
        {"avc end of sequence stays", VideoCodec::H264, {0x0A}, true, false},
        {"avc slice with no slice byte", VideoCodec::H264, {0x41}, true, false},
        {"hevc trail first segment", VideoCodec::H265, {0x02, 0x01, 0xD0}, true, true},
        {"hevc trail later segment", VideoCodec::H265, {0x02, 0x01, 0x50}, true, false},
        {"hevc cra first segment", VideoCodec::H265, {0x2A, 0x01, 0xAF}, true, true},
        {"hevc vps after a picture", VideoCodec::H265, {0x40, 0x01, 0x0C}, true, true},
        {"hevc prefix sei after a picture", VideoCodec::H265, {0x4E, 0x01, 0x05}, true, true},
        {"hevc suffix sei stays", VideoCodec::H265, {0x50, 0x01, 0x05}, true, false},
        {"hevc idr before any vcl", VideoCodec::H265, {0x26, 0x01, 0xAF}, false, false},
        {"hevc slice with two bytes", VideoCodec::H265, {0x02, 0x01}, true, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(nal_starts_access_unit(c.codec, c.nal.data(), c.nal.size(), c.has_vcl), c.starts)
            << c.what;
    }
}

TEST(InteropReader, SplitsSyntheticAvcStream) {
    const Bytes sps = {0x67, 0x42, 0x00, 0x1F, 0xAB};
    const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
    const Bytes idr_a = {0x65, 0x88, 0x11, 0x22};       // first_mb 0
    // 0x44 starts with the bits 010, so first_mb is 1 and the slice stays in the unit that idr_a
    // began.
    const Bytes idr_b = {0x65, 0x44, 0x33};             // second slice of the same picture
    // The 4-byte start code that follows makes this a run of six zeros before the 01. The last
    // three go with the start code and the first three remain part of this unit.
    const Bytes p1 = {0x41, 0x9A, 0x01, 0x00, 0x00, 0x00};  // trailing zero bytes
    // The delimiter opens the third unit. The slice p2 has first_mb 0 but does not open a fourth,
    // because no slice has come since the delimiter.
    const Bytes aud = {0x09, 0x10};
    const Bytes p2 = {0x41, 0x9B, 0x02};
    Bytes in = cat({sc4, sps, sc4, pps, sc3, idr_a, sc3, idr_b, sc4, p1, sc4, aud, sc3, p2});
    // A starting value that next() is not expected to return, so the check for 0 proves that
    // split() stored its result.
    int last = 99;
    auto aus = split(VideoCodec::H264, in, &last);
    EXPECT_EQ(last, 0);
    ASSERT_EQ(aus.size(), 3u);
    EXPECT_EQ(aus[0].data, cat({sc4, sps, sc4, pps, sc3, idr_a, sc3, idr_b}));
    EXPECT_TRUE(aus[0].key);
    EXPECT_EQ(aus[1].data, cat({sc4, p1})) << "the zero before 00 00 01 goes to the start code";
    EXPECT_FALSE(aus[1].key);
    EXPECT_EQ(aus[2].data, cat({sc4, aud, sc3, p2}));
    EXPECT_FALSE(aus[2].key);

    // Every byte after the first start code is handed out exactly once.
    size_t total = 0;
    for (auto &a : aus) total += a.data.size();
    EXPECT_EQ(total, in.size());

    // split() keeps its reader to itself, so a second one is run to look at the parameter sets.
    // They are known after the first unit and are stored without their start codes.
    MemFile m(in);
    AnnexBReader r(VideoCodec::H264, m.f);
    AccessUnit au;
    ASSERT_EQ(r.next(au), 1);
    EXPECT_EQ(r.params().sps, sps);
    EXPECT_EQ(r.params().pps, pps);
}

// Input that holds no data after zeros or a start code ends cleanly with 0, and zeros ahead of the
// first start code are accepted. Other bytes ahead of it are an error, even when a valid start
// code and slice follow, as in the text case.
TEST(InteropReader, RejectsWhatIsNotAnnexB) {
    struct Case {
        const char *what;
        Bytes in;
        int first;  // result of the first next()
    };
    const Case cases[] = {
        {"empty file", {}, 0},
        {"only zeros", Bytes(10, 0), 0},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', 0, 0, 1, 0x41, 0x9A}, -1},
        {"no start code", Bytes(5000, 0x55), -1},
        {"lone start code", sc4, 0},
        {"leading zeros", cat({Bytes(7, 0), sc3, {0x41, 0x9A, 1}}), 1},
    };
    for (const Case &c : cases) {
        MemFile m(c.in);
        AnnexBReader r(VideoCodec::H264, m.f);
        AccessUnit au;
        int rc = r.next(au);
        EXPECT_EQ(rc, c.first) << c.what;
        if (rc < 0) {
            EXPECT_FALSE(r.error().empty()) << c.what;
        }
    }
}

TEST(InteropReader, SplitsCommittedClipsLikeFfprobe) {
    struct Case {
        const char *file;
        VideoCodec codec;
        size_t frames;  // ffprobe -count_packets
        size_t keys;    // one per -g 25
    };
    const Case cases[] = {
        {"clip.h264", VideoCodec::H264, 250, 10},
        {"clip.h265", VideoCodec::H265, 250, 10},
        {"clip_low.h265", VideoCodec::H265, 250, 10},
    };
    for (const Case &c : cases) {
        FILE *f = fopen(data_path(c.file).c_str(), "rb");
        ASSERT_NE(f, nullptr) << c.file;
        AnnexBReader r(c.codec, f);
        AccessUnit au;
        size_t n = 0, keys = 0, bytes = 0;
        int rc;
        // The count is tested before next() is called, so rc keeps the result of the last real
        // read, and the check below can tell a clean end from an error.
        while (n < 100000 && (rc = r.next(au)) > 0) {
            // A key frame is due at 0, 25, 50 and so on, which gives 250 / 25 = 10 of them. The
            // total is compared as well, so a key flag on a frame in between also fails.
            if (n % 25 == 0) {
                EXPECT_TRUE(au.key) << c.file << " frame " << n;
            }
            keys += au.key;
            bytes += au.data.size();
            ++n;
        }
        // The reader has read to the end by now, so the position equals the file size. It has to
        // be taken before fclose, and comparing it with the summed units shows that no byte was
        // lost or handed out twice.
        long size = ftell(f);
        fclose(f);
        EXPECT_EQ(rc, 0) << c.file;
        EXPECT_EQ(n, c.frames) << c.file;
        EXPECT_EQ(keys, c.keys) << c.file;
        EXPECT_EQ(long(bytes), size) << c.file;
        EXPECT_FALSE(r.params().sps.empty()) << c.file;
        EXPECT_FALSE(r.params().pps.empty()) << c.file;
        // The VPS exists only in H.265, so it must be empty for the H.264 clip and present for the
        // other two.
        EXPECT_EQ(r.params().vps.empty(), c.codec == VideoCodec::H264) << c.file;
    }
}

TEST(InteropReader, AdtsFramesAndResync) {
    FILE *f = fopen(data_path("clip.aac").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    Bytes file;
    // An int, not a byte: EOF must stay distinct from 0xFF, which begins every ADTS header in this
    // file.
    int ch;
    while ((ch = fgetc(f)) != EOF) file.push_back(static_cast<uint8_t>(ch));
    fclose(f);

    auto frames = read_adts(file);
    EXPECT_EQ(frames.frames.size(), 432u);  // ffprobe -count_packets
    EXPECT_EQ(frames.rate, 44100u);
    EXPECT_EQ(frames.channels, 2u);
    EXPECT_EQ(frames.skipped, 0u);
    size_t total = 0;
    for (auto &fr : frames.frames) {
        EXPECT_EQ(fr.samples, 1024u);
        AdtsHeader h;
        // The frames keep their ADTS header, so each can be parsed again, and its length field
        // must match the bytes handed out.
        ASSERT_TRUE(parse_adts(fr.data.data(), fr.data.size(), h));
        EXPECT_EQ(h.frame_len, fr.data.size());
        total += fr.data.size();
    }
    EXPECT_EQ(total, file.size());

    // Garbage between two frames is skipped, and a cut-off last frame is dropped.
    size_t first = frames.frames[0].data.size();
    Bytes damaged(file.begin(), file.begin() + first);
    // The 0xFF is bait: it looks like the start of a sync word, but the 0x00 after it does not
    // continue one, so the reader has to go on searching.
    damaged.insert(damaged.end(), {0x12, 0xFF, 0x00, 0x34});
    damaged.insert(damaged.end(), file.begin() + first, file.end() - 10);
    auto again = read_adts(damaged);
    EXPECT_EQ(again.frames.size(), 431u);
    // Skipped are the 4 garbage bytes and what remains of the last frame, its size less the 10
    // bytes cut off. That frame is not handed out, hence 431 frames and not 432.
    EXPECT_EQ(again.skipped, 4u + frames.frames.back().data.size() - 10);

    Bytes not_adts = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0};
    MemFile nm(not_adts);
    AdtsReader nr(nm.f);
    AudioFrame fr;
    EXPECT_EQ(nr.next(fr), -1);
    EXPECT_NE(nr.error().find("ADTS"), std::string::npos);
}

// The frame length has 13 bits: the low two of byte 3, byte 4, and the top three of byte 5. For 80
// 2E 7F that is 0 + 46 * 8 + 3 = 371. In byte 2, 0x50 holds sampling index 4, which is 44100 Hz.
// The lowest bit of byte 1 is 0 when a checksum follows, so 0xF0 gives a 9-byte header and 0xF1
// one of 7.
TEST(InteropReader, AdtsHeaderFields) {
    struct Case {
        Bytes h;
        bool ok;
        uint32_t len, rate, channels, header;
    };
    const Case cases[] = {
        {{0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, true, 371, 44100, 2, 7},
        {{0xFF, 0xF0, 0x4C, 0x40, 0x20, 0x1F, 0xFC}, true, 256, 48000, 1, 9},
        {{0xFF, 0xF1, 0x50, 0x00, 0x2E, 0x7F, 0xFC}, false, 0, 0, 0, 0},  // channel config 0
        {{0xFF, 0xF1, 0x7C, 0x80, 0x2E, 0x7F, 0xFC}, false, 0, 0, 0, 0},  // sampling index 15
        {{0xFF, 0xF1, 0x50, 0x80, 0x00, 0xDF, 0xFC}, false, 0, 0, 0, 0},  // length 6
        {{0xFF, 0xF7, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, false, 0, 0, 0, 0},  // layer 3
        {{0xFF, 0xF1, 0x50}, false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        AdtsHeader h;
        ASSERT_EQ(parse_adts(c.h.data(), c.h.size(), h), c.ok);
        // A refused header promises nothing about its fields, so they are not looked at.
        if (!c.ok) continue;
        EXPECT_EQ(h.frame_len, c.len);
        EXPECT_EQ(h.samplerate, c.rate);
        EXPECT_EQ(h.channels, c.channels);
        EXPECT_EQ(h.header_len, c.header);
    }
}

// G.711 has one byte per sample at 8000 Hz, so 160 bytes are 20 ms. The 80 bytes left over from
// 400 come out as a short last chunk and are not dropped.
TEST(InteropReader, G711Chunks) {
    MemFile m(Bytes(400, 0xD5));
    G711Reader r(m.f);
    AudioFrame f;
    std::vector<size_t> sizes;
    while (sizes.size() < 10 && r.next(f) > 0) sizes.push_back(f.data.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{160, 160, 80}));
}

// Opus packet durations from the TOC byte (RFC 6716 section 3.1): SILK, hybrid and CELT
// configurations, the four frame count codes, and packets that are none.
TEST(InteropReader, OpusPacketSamples) {
    struct Case {
        Bytes packet;
        // Counted at 48 kHz whatever the coded bandwidth, so 10 ms are 480. The top five bits of
        // the first byte choose mode and frame duration, the low two the frame count code. 0x1B is
        // configuration 3 (60 ms, 2880 samples) with code 3: a count of 2 gives 5760, a count of 3
        // would give 8640, and the result is 0.
        uint32_t samples;
    } cases[] = {
        {{0x00}, 480},                   // SILK NB 10 ms, one frame
        {{0x08}, 960},                   // SILK NB 20 ms
        {{0x18}, 2880},                  // SILK NB 60 ms
        {{0x60}, 480},                   // hybrid SWB 10 ms
        {{0x68}, 960},                   // hybrid SWB 20 ms
        {{0x78}, 960},                   // hybrid FB 20 ms
        {{0x80}, 120},                   // CELT NB 2.5 ms
        {{0xF8}, 960},                   // CELT FB 20 ms
        {{0xFC}, 960},                   // stereo bit changes nothing
        {{0xF9}, 1920},                  // code 1: two frames
        {{0xFA, 0x10}, 1920},            // code 2: two frames of different sizes
        {{0xFB, 0x03}, 2880},            // code 3: three frames
        {{0x1B, 0x02}, 5760},            // 2 x 60 ms: the 120 ms limit
        {{0x1B, 0x03}, 0},               // 180 ms: over it
        {{0xFB, 0x00}, 0},               // code 3 with no frame
        {{0xFB}, 0},                     // code 3 without its count byte
        {{}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.packet));
        EXPECT_EQ(opus_packet_samples(c.packet.data(), c.packet.size()), c.samples);
    }
}

namespace {

// One Ogg page with the given packets laced into it (the last one continued on the next page
// when `open_end`); the checksum is that of the committed clip's pages (checked below).
Bytes ogg_page(uint32_t serial, uint32_t seq, uint8_t flags, const std::vector<Bytes> &packets,
               bool open_end = false) {
    Bytes lacing, body;
    for (size_t i = 0; i < packets.size(); ++i) {
        size_t n = packets[i].size();
        // A packet is laced as values of 255 followed by one smaller value that ends it: 600 bytes
        // become 255, 255, 90. A length that is an exact multiple of 255 needs a closing 0, which
        // is why the loop also runs at n == 255.
        while (n >= 255) {
            lacing.push_back(255);
            n -= 255;
        }
        // Leaving out the closing value is what marks the packet as unfinished. With open_end the
        // last packet must therefore be a multiple of 255 bytes long, otherwise its remainder
        // would sit in the body without a lacing value.
        if (!(open_end && i + 1 == packets.size())) lacing.push_back(static_cast<uint8_t>(n));
        body.insert(body.end(), packets[i].begin(), packets[i].end());
    }
    Bytes p = {'O', 'g', 'g', 'S', 0, flags, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) p.push_back(static_cast<uint8_t>(serial >> (8 * k)));
    for (int k = 0; k < 4; ++k) p.push_back(static_cast<uint8_t>(seq >> (8 * k)));
    // Four zero bytes hold the place of the checksum at offset 22, and the count of lacing values
    // follows in one byte, so a page can take at most 255 of them.
    p.insert(p.end(), {0, 0, 0, 0, static_cast<uint8_t>(lacing.size())});
    p.insert(p.end(), lacing.begin(), lacing.end());
    p.insert(p.end(), body.begin(), body.end());
    // The checksum is defined over the page with its own field set to zero, so it has to be
    // computed before the result is written into that field.
    const uint32_t crc = ogg_crc(p.data(), p.size());
    for (int k = 0; k < 4; ++k) p[22 + k] = static_cast<uint8_t>(crc >> (8 * k));
    return p;
}

// The 19-byte head for mono or stereo: version 1, the channel count, a pre-skip of 0x0138 = 312,
// an input rate of 0xBB80 = 48000, gain 0 and mapping family 0.
Bytes opus_head(uint8_t channels) {
    return {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};
}
// The smallest comment packet: the signature, a vendor string of length 0 and a count of 0
// comments.
const Bytes kTags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0};

// Like split(), but for Opus packets: returns the payloads in order and stores the final result of
// next() in last, 0 for a clean end and negative for a refusal.
std::vector<Bytes> read_opus(const Bytes &file, int *last = nullptr) {
    MemFile m(file);
    OggOpusReader r(m.f);
    std::vector<Bytes> out;
    AudioFrame f;
    int rc;
    for (int n = 0; n < 100000 && (rc = r.next(f)) > 0; ++n) out.push_back(f.data);
    if (last) *last = rc;
    return out;
}

}  // namespace

// The committed clip reads as ffprobe counts it (501 packets of 20 ms), its pages pass the
// checksum, and its head gives the stream's layout.
TEST(InteropReader, OggOpusCommittedClip) {
    FILE *f = fopen((std::string(TOVANTA_TEST_DATA) + "/clip.opus").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    OggOpusReader r(f);
    AudioFrame a;
    int n = 0, rc;
    uint64_t samples = 0;
    while (n < 10000 && (rc = r.next(a)) > 0) {
        ++n;
        samples += a.samples;
        EXPECT_EQ(a.samples, 960u);
    }
    fclose(f);
    // The file is already closed here, so the reader's error text, layout and counters must be
    // readable without touching the stream.
    EXPECT_EQ(rc, 0) << r.error();
    EXPECT_EQ(n, 501);
    EXPECT_EQ(samples, 501u * 960);
    EXPECT_EQ(r.channels(), 2u);
    EXPECT_EQ(r.input_rate(), 48000u);
    EXPECT_EQ(r.pre_skip(), 312u);
    EXPECT_EQ(r.skipped_bytes(), 0u);
}

// Packets laced across pages, other logical streams, damaged pages and bytes between pages.
TEST(InteropReader, OggOpusPagesAndDamage) {
    const Bytes p1 = {0xF8, 1, 2, 3};
    Bytes big(600, 0x55);
    big[0] = 0xF8;  // 600 bytes over two pages: 255 on the first, 255 + 90 on the second
    const Bytes p3 = {0xF9, 9};
    const Bytes headPage = ogg_page(7, 0, 0x02, {opus_head(1)});
    const Bytes tagsPage = ogg_page(7, 1, 0, {kTags});
    // Ends inside big: its lacing values are 4 for p1 and a single 255, with nothing to close the
    // second packet.
    const Bytes a = ogg_page(7, 2, 0, {p1, Bytes(big.begin(), big.begin() + 255)}, true);
    // Flag 0x01 says that the page starts with the rest of a packet. Its 345 bytes are laced as
    // 255 and 90, and p3 follows on the same page.
    const Bytes b = ogg_page(7, 3, 0x01, {Bytes(big.begin() + 255, big.end()), p3});
    // Serial 9 marks another logical stream. Its packet would pass as Opus, so it would show up in
    // the result if the reader did not compare serials.
    const Bytes other = ogg_page(9, 0, 0x02, {Bytes{0xF8, 0xEE}});
    {
        int last = 9;
        auto got = read_opus(cat({headPage, other, tagsPage, a, Bytes{'x', 'y'}, b}), &last);
        EXPECT_EQ(last, 0);
        EXPECT_EQ(got, (std::vector<Bytes>{p1, big, p3}));
    }
    {
        // A damaged page is skipped; the packet it began is lost, the one after it is not.
        Bytes bad = a;
        // The page head takes 27 bytes and its two lacing values 2 more, so p1 lies at 29 to 32
        // and byte 40 is inside big. The checksum covers the whole page, so p1 is lost too,
        // although its own bytes are intact.
        bad[40] ^= 0x01;
        auto got = read_opus(cat({headPage, tagsPage, bad, b}));
        // The start of the next page continues a packet whose beginning is gone, so that part is
        // dropped and only p3 comes out.
        EXPECT_EQ(got, (std::vector<Bytes>{p3}));
    }
    // Each file is refused before a single packet comes out: a first page that is not Ogg, a first
    // packet that is not OpusHead, a head with too many channels, and an audio packet where the
    // tags packet must stand.
    struct Refused {
        const char *name;
        Bytes file;
    } refused[] = {
        {"not Ogg", Bytes(100, 0x41)},
        {"Ogg without OpusHead", ogg_page(7, 0, 0x02, {Bytes{'O', 'g', 'g', 'V', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0}})},
        {"three channels", cat({ogg_page(7, 0, 0x02, {opus_head(3)}), tagsPage})},
        {"no OpusTags", cat({headPage, ogg_page(7, 1, 0, {p1})})},
    };
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.name);
        // Starts at 0, which would mean a clean end, so -1 below can only come from the reader.
        int last = 0;
        auto got = read_opus(c.file, &last);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(last, -1);
    }
}
