// Readers that cut media files into the frames tovanta-push hands to the library:
// H.264/H.265 Annex B streams into access units, ADTS into AAC frames, G.711 into 20 ms chunks,
// Ogg Opus into Opus packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tvpush {

enum class VideoCodec { H264, H265, AV1 };  // AV1: tools/obu.h reads it
enum class AudioCodec { AAC, ALaw, MuLaw, Opus, L16 };  // L16: tools/wav.h reads it

// NAL unit type from the byte(s) after a start code.
int nal_type(VideoCodec codec, uint8_t first);

// Whether the NAL unit whose header starts at nal (avail bytes readable) opens a new access
// unit, given whether the access unit collected so far already holds a VCL NAL unit.
bool nal_starts_access_unit(VideoCodec codec, const uint8_t *nal, size_t avail, bool au_has_vcl);

bool nal_is_vcl(VideoCodec codec, int type);

// The codec an Annex B stream's NAL headers show: H.264 when they hold an SPS and a PPS of
// H.264 (type 7 and 8, nal_ref_idc set) and no H.265 parameter sets; H.265 when they hold a
// VPS, an SPS and a PPS of H.265 (types 32 to 34, layer 0, temporal id 0) and no H.264 ones.
// Neither (nothing found, or both) gives false. The two headers do not overlap in practice:
// an H.264 SPS byte is odd (type 7), an H.265 parameter set byte even (layer id < 32).
bool detect_video_codec(const uint8_t *data, size_t len, VideoCodec &codec);

struct AccessUnit {
    std::vector<uint8_t> data;  // Annex B bytes, start codes included
    bool key = false;
};

struct ParamSets {
    std::vector<uint8_t> vps, sps, pps;  // first of each seen, without start code
};

// Reads an Annex B elementary stream access unit by access unit, without holding the file.
class AnnexBReader {
public:
    // Largest access unit accepted before the input is taken for something else.
    static constexpr size_t kMaxAccessUnit = 8u << 20;

    AnnexBReader(VideoCodec codec, FILE *in);  // does not own `in`

    // 1: unit filled; 0: end of stream; -1: bad input (see error()).
    int next(AccessUnit &au);
    const std::string &error() const { return error_; }
    const ParamSets &params() const { return params_; }

private:
    bool fill();
    // Offset of the next "00 00 01" at or after from, or npos when the buffered data has none.
    size_t find_start(size_t from) const;
    // The same, reading more of the file until one is found or the file ends.
    size_t find_start_reading(size_t from);
    void want(size_t end);  // reads until end bytes are buffered or the file ends
    void note_params(size_t nal, size_t end);

    VideoCodec codec_;
    FILE *in_;
    std::vector<uint8_t> buf_;
    size_t head_ = 0;  // first byte not yet handed out
    size_t unit_start_ = 0;
    bool eof_ = false;
    bool started_ = false;
    std::string error_;
    ParamSets params_;
};

struct AudioFrame {
    std::vector<uint8_t> data;  // AAC: the whole ADTS frame, header included
    uint32_t samples = 0;       // samples per channel in this frame
};

struct AdtsHeader {
    uint32_t frame_len = 0;   // header included
    uint32_t header_len = 0;  // 7, or 9 with CRC
    uint32_t samplerate = 0;
    uint32_t channels = 0;
    uint32_t blocks = 0;      // raw data blocks in the frame
};

// Parses a 7-byte ADTS header; false when the bytes are not a usable one.
bool parse_adts(const uint8_t *p, size_t avail, AdtsHeader &h);

// AAC frames of an ADTS file, resynchronising over damaged bytes.
class AdtsReader {
public:
    explicit AdtsReader(FILE *in);  // does not own `in`
    int next(AudioFrame &f);        // 1 frame, 0 end, -1 bad input
    const std::string &error() const { return error_; }
    uint32_t samplerate() const { return samplerate_; }
    uint32_t channels() const { return channels_; }
    uint64_t skipped_bytes() const { return skipped_; }

private:
    FILE *in_;
    std::string error_;
    uint32_t samplerate_ = 0;
    uint32_t channels_ = 0;
    uint64_t skipped_ = 0;
    bool ensure(size_t n);  // false when fewer than n bytes remain
    std::vector<uint8_t> buf_;
    size_t head_ = 0;
    bool eof_ = false;
};

// Raw 8 kHz mono G.711 in chunks of 20 ms.
class G711Reader {
public:
    static constexpr uint32_t kRate = 8000;
    static constexpr size_t kChunk = 160;
    explicit G711Reader(FILE *in) : in_(in) {}
    int next(AudioFrame &f);

private:
    FILE *in_;
};

// Samples at 48 kHz in one Opus packet, from its TOC byte and frame count (RFC 6716 section
// 3.1); 0 for a packet that is not a valid one.
uint32_t opus_packet_samples(const uint8_t *p, size_t len);

// CRC of an Ogg page (RFC 3533): polynomial 0x04C11DB7, not reflected, initial value 0, over
// the page with its checksum field zeroed.
uint32_t ogg_crc(const uint8_t *p, size_t len);

// Opus packets of an Ogg Opus file (RFC 7845): those of the first logical stream that begins
// with an OpusHead packet, after its OpusTags. Pages whose checksum fails are skipped, and the
// packet they cut is dropped.
class OggOpusReader {
public:
    static constexpr uint32_t kRate = 48000;
    explicit OggOpusReader(FILE *in) : in_(in) {}  // does not own `in`
    int next(AudioFrame &f);                       // 1 packet, 0 end, -1 bad input
    const std::string &error() const { return error_; }
    uint32_t channels() const { return channels_; }
    uint32_t input_rate() const { return input_rate_; }
    uint32_t pre_skip() const { return pre_skip_; }
    uint64_t skipped_bytes() const { return skipped_; }

private:
    // Reads the next page of the chosen stream and splits it into packets. 1 page read,
    // 0 end of file, -1 bad input.
    int read_page();
    bool fill(size_t n);  // false when fewer than n bytes remain
    int take_packet(std::vector<uint8_t> &pkt);  // the same codes, for one whole packet
    bool parse_head(const std::vector<uint8_t> &pkt);

    FILE *in_;
    std::string error_;
    std::vector<uint8_t> buf_;
    size_t head_ = 0;
    bool eof_ = false;
    bool have_serial_ = false;
    uint32_t serial_ = 0;
    uint32_t packets_ = 0;  // packets of the stream handed out so far, headers included
    std::vector<std::vector<uint8_t>> ready_;
    size_t ready_at_ = 0;
    std::vector<uint8_t> partial_;  // a packet that goes on in the next page
    bool partial_ok_ = false;
    uint32_t channels_ = 0, input_rate_ = 0, pre_skip_ = 0;
    uint64_t skipped_ = 0;
};

}  // namespace tvpush
