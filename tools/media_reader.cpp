/*
 * Cuts media read from a FILE into units with their key flag or sample count: Annex B video into
 * access units, ADTS into AAC frames, G.711 into chunks and Ogg into Opus packets. The Annex B,
 * ADTS and Ogg readers append file data to buf_ and move head_ past what they have consumed.
 * Refilling can move the bytes, so positions are kept as offsets and pointers are taken again
 * afterwards. For Ogg, next() takes packets from a queue that read_page() fills one page at a
 * time. Each next() gives 1 for a unit, 0 at the end and -1 on an error.
 */
#include "media_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rtp/annexb.h"

namespace tvpush {
namespace {

constexpr size_t npos = static_cast<size_t>(-1);
constexpr size_t kReadChunk = 256u << 10;

// H.264 NAL unit types (ISO/IEC 14496-10 table 7-1).
enum : int { kAvcSlice = 1, kAvcSliceA = 2, kAvcIdr = 5, kAvcSei = 6, kAvcSps = 7, kAvcPps = 8,
             kAvcAud = 9 };
// H.265 NAL unit types (ISO/IEC 23008-2 table 7-1).
enum : int { kHevcBlaFirst = 16, kHevcCra = 21, kHevcVps = 32, kHevcSps = 33, kHevcPps = 34,
             kHevcAud = 35, kHevcPrefixSei = 39 };

// Samples of one AAC frame per raw data block.
constexpr uint32_t kAacFrameSamples = 1024;

const uint32_t kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

// H.264 keeps the type in the low five bits (0x67 gives 7, an SPS), H.265 in the six bits above
// the lowest (0x40 gives 32, a VPS).
int nal_type(VideoCodec codec, uint8_t first) {
    return codec == VideoCodec::H264 ? (first & 0x1F) : ((first >> 1) & 0x3F);
}

bool nal_is_vcl(VideoCodec codec, int type) {
    if (codec == VideoCodec::H264) return type >= kAvcSlice && type <= kAvcIdr;
    return type >= 0 && type <= 31;
}

// Reads each NAL header as both codecs and collects the parameter sets seen. A codec wins only
// with its full set while the other's is incomplete; if both or neither are complete, the result
// is false and codec keeps its value.
bool detect_video_codec(const uint8_t *data, size_t len, VideoCodec &codec) {
    bool sps264 = false, pps264 = false, vps265 = false, sps265 = false, pps265 = false;
    for (size_t i = 0; i + 4 < len; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const uint8_t b0 = data[i + 3], b1 = data[i + 4];
        i += 2;
        if (b0 & 0x80) continue;  // forbidden_zero_bit
        // H.264 (RFC 6184 1.3):  |F|NRI|  Type   |
        const int t264 = b0 & 0x1F;
        if ((b0 >> 5) != 0) {
            sps264 |= t264 == 7;
            pps264 |= t264 == 8;
        }
        // H.265 (RFC 7798 1.1.4): |F|   Type    |  LayerId  | TID |
        const int t265 = (b0 >> 1) & 0x3F;
        const int layer = ((b0 & 1) << 5) | (b1 >> 3);
        if (layer == 0 && (b1 & 7) == 1) {
            vps265 |= t265 == 32;
            sps265 |= t265 == 33;
            pps265 |= t265 == 34;
        }
    }
    const bool h264 = sps264 && pps264, h265 = vps265 && sps265 && pps265;
    if (h264 == h265) return false;
    codec = h264 ? VideoCodec::H264 : VideoCodec::H265;
    return true;
}

// Until the unit has a slice, nothing opens a new one: parameter sets and SEI ahead of a picture
// belong to it. After that, the first slice of a picture does, and so does a NAL type that goes
// ahead of a picture.
bool nal_starts_access_unit(VideoCodec codec, const uint8_t *nal, size_t avail, bool au_has_vcl) {
    if (avail == 0) return false;
    int t = nal_type(codec, nal[0]);
    if (codec == VideoCodec::H264) {
        // first_mb_in_slice is ue(v): its first bit is 1 exactly when it is 0.
        if (t == kAvcSlice || t == kAvcSliceA || t == kAvcIdr)
            return au_has_vcl && avail >= 2 && (nal[1] & 0x80);
        bool opener = (t >= kAvcSei && t <= kAvcAud) || (t >= 14 && t <= 18);
        return au_has_vcl && opener;
    }
    // first_slice_segment_in_pic_flag is the first bit after the two-byte header.
    if (t <= 31) return au_has_vcl && avail >= 3 && (nal[2] & 0x80);
    bool opener = (t >= kHevcVps && t <= kHevcAud) || t == kHevcPrefixSei || (t >= 41 && t <= 44) ||
                  (t >= 48 && t <= 55);
    return au_has_vcl && opener;
}

// ---------------------------------------------------------------------------------------------

AnnexBReader::AnnexBReader(VideoCodec codec, FILE *in) : codec_(codec), in_(in) {}

// Only a read of 0 bytes ends the input; a short one is kept and a later call reads on.
bool AnnexBReader::fill() {
    if (eof_) return false;
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    size_t n = fread(buf_.data() + old, 1, kReadChunk, in_);
    buf_.resize(old + n);
    if (n == 0) {
        eof_ = true;
        if (ferror(in_)) error_ = std::string("read error: ") + strerror(errno);
    }
    return n > 0;
}

void AnnexBReader::want(size_t end) {
    while (buf_.size() < end && fill()) {
    }
}

size_t AnnexBReader::find_start(size_t from) const {
    const size_t n = buf_.size();
    const size_t at = tv::annexb_find_start(buf_.data(), n, from);
    return at == n ? npos : at;
}

size_t AnnexBReader::find_start_reading(size_t from) {
    size_t pos = from;
    for (;;) {
        size_t r = find_start(pos);
        if (r != npos) return r;
        // Measured from the start of the unit, so its earlier NAL units count too. A result of
        // npos means either the end or an error, and callers look at error_ first.
        if (buf_.size() - unit_start_ > kMaxAccessUnit) {
            error_ = "no access unit boundary within " + std::to_string(kMaxAccessUnit >> 20) +
                     " MiB: not an Annex B stream of this codec";
            return npos;
        }
        // A start code can straddle two reads. With 1000 bytes searched, the next search begins at
        // 998, so 00 00 at the end and 01 in the next chunk are still found.
        if (buf_.size() >= 2) pos = std::max(from, buf_.size() - 2);
        if (!fill()) return npos;
    }
}

// Stores the first VPS, SPS and PPS met; later ones do not replace them. Trailing zeros go first,
// because a NAL unit cannot end in a zero byte.
void AnnexBReader::note_params(size_t nal, size_t end) {
    while (end > nal && buf_[end - 1] == 0) --end;  // trailing_zero_8bits
    if (end <= nal) return;
    int t = nal_type(codec_, buf_[nal]);
    std::vector<uint8_t> *slot = nullptr;
    if (codec_ == VideoCodec::H264) {
        if (t == kAvcSps) slot = &params_.sps;
        if (t == kAvcPps) slot = &params_.pps;
    } else {
        if (t == kHevcVps) slot = &params_.vps;
        if (t == kHevcSps) slot = &params_.sps;
        if (t == kHevcPps) slot = &params_.pps;
    }
    if (slot && slot->empty()) slot->assign(buf_.begin() + nal, buf_.begin() + end);
}

int AnnexBReader::next(AccessUnit &au) {
    au.data.clear();
    au.key = false;
    if (!error_.empty()) return -1;
    // Consumed bytes are dropped once they reach 256 KiB and more than half the buffer, so an
    // erase moves less than it frees. It comes before the offsets below are taken, since it would
    // shift them.
    if (head_ >= kReadChunk && head_ * 2 > buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + head_);
        head_ = 0;
    }
    unit_start_ = head_;
    size_t sc = find_start_reading(head_);
    if (!error_.empty()) return -1;
    if (sc == npos) {
        // An input that is empty or all zeros is an end, not an error; other bytes without a start
        // code are refused if no unit has been found yet.
        bool trailing_zeros = std::all_of(buf_.begin() + head_, buf_.end(), [](uint8_t b) { return b == 0; });
        if (!started_ && !trailing_zeros) {
            error_ = "no start code: not an Annex B stream";
            return -1;
        }
        head_ = buf_.size();
        return 0;
    }
    if (!started_) {
        for (size_t i = head_; i < sc; ++i) {
            if (buf_[i] != 0) {
                error_ = "does not begin with a start code: not an Annex B stream";
                return -1;
            }
        }
        started_ = true;
    }
    // A zero just before 00 00 01 makes it a four-byte start code and belongs to this unit. For 00
    // 00 00 01 at offset 100, sc is 101 and begin is 100.
    size_t begin = (sc > head_ && buf_[sc - 1] == 0) ? sc - 1 : sc;
    unit_start_ = begin;

    bool has_vcl = false;
    bool seen_non_aud = false;
    bool key = false;
    bool any_payload = false;
    size_t h = sc + 3;
    size_t end = buf_.size();
    want(h + 3);
    for (;;) {
        if (h < buf_.size()) {
            any_payload = true;
            int t = nal_type(codec_, buf_[h]);
            if (nal_is_vcl(codec_, t)) has_vcl = true;
            if (codec_ == VideoCodec::H264) {
                if (t == kAvcIdr) key = true;
                // An SPS ahead of everything but a delimiter also marks the unit as key, even
                // without an IDR slice. The test has to come before seen_non_aud is set, or the
                // SPS would hide itself.
                if (!seen_non_aud && t == kAvcSps) key = true;
                if (t != kAvcAud) seen_non_aud = true;
            } else if (t >= kHevcBlaFirst && t <= kHevcCra) {
                key = true;
            }
        }
        size_t nx = find_start_reading(h);
        if (!error_.empty()) return -1;
        end = buf_.size();
        // Leaves the extra zero of a four-byte start code to the next unit, by the same rule as
        // begin.
        if (nx != npos) end = (nx > h && buf_[nx - 1] == 0) ? nx - 1 : nx;
        note_params(h, end);
        if (nx == npos) break;
        size_t hn = nx + 3;
        want(hn + 3);
        size_t avail = buf_.size() > hn ? buf_.size() - hn : 0;
        if (avail == 0) break;  // a start code with nothing behind it ends the stream
        if (nal_starts_access_unit(codec_, buf_.data() + hn, avail, has_vcl)) {
            au.data.assign(buf_.begin() + begin, buf_.begin() + end);
            au.key = key;
            // The start code just found is not consumed; the next call finds it again at head_.
            head_ = end;
            return 1;
        }
        h = hn;
    }
    head_ = buf_.size();
    if (!any_payload) return 0;
    au.data.assign(buf_.begin() + begin, buf_.begin() + end);
    au.key = key;
    return 1;
}

// ---------------------------------------------------------------------------------------------

/* ADTS fixed and variable header (ISO/IEC 14496-3 1.A.2.2), 56 bits:
 *  syncword 12 | ID 1 | layer 2 | protection_absent 1 | profile 2 | sf_index 4 | private 1 |
 *  channel_config 3 | original 1 | home 1 | copyright_id 1 | copyright_start 1 |
 *  frame_length 13 | buffer_fullness 11 | raw_data_blocks - 1 : 2
 * then a 16-bit CRC when protection_absent is 0. */
bool parse_adts(const uint8_t *p, size_t avail, AdtsHeader &h) {
    if (avail < 7) return false;
    // The mask ignores the ID and protection_absent bits and requires layer 0, so 0xF1 and 0xF9
    // both pass.
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return false;
    uint32_t sfi = (p[2] >> 2) & 0x0F;
    if (sfi >= 13) return false;
    uint32_t channels = ((p[2] & 1u) << 2) | (p[3] >> 6);
    if (channels == 0) return false;  // layout in a PCE, which an SDP cannot describe
    h.header_len = (p[1] & 1) ? 7 : 9;
    // The length includes the header. Bytes 0x80, 0x17, 0xFC in p[3] to p[5] give 23 * 8 + 7 =
    // 191.
    h.frame_len = ((p[3] & 3u) << 11) | (uint32_t(p[4]) << 3) | (p[5] >> 5);
    if (h.frame_len <= h.header_len) return false;
    h.samplerate = kAdtsRates[sfi];
    h.channels = channels == 7 ? 8 : channels;
    h.blocks = (p[6] & 3u) + 1;
    return true;
}

AdtsReader::AdtsReader(FILE *in) : in_(in) {}

// Makes n bytes available from head_, or returns false when the file ends first. It may erase or
// reallocate, so pointers into buf_ must be taken again afterwards.
bool AdtsReader::ensure(size_t n) {
    if (head_ > 0 && head_ == buf_.size()) {
        buf_.clear();
        head_ = 0;
    }
    while (buf_.size() - head_ < n && !eof_) {
        if (head_ >= kReadChunk) {
            buf_.erase(buf_.begin(), buf_.begin() + head_);
            head_ = 0;
        }
        size_t old = buf_.size();
        buf_.resize(old + kReadChunk);
        size_t got = fread(buf_.data() + old, 1, kReadChunk, in_);
        buf_.resize(old + got);
        if (got == 0) {
            eof_ = true;
            if (ferror(in_)) error_ = std::string("read error: ") + strerror(errno);
        }
    }
    return buf_.size() - head_ >= n;
}

int AdtsReader::next(AudioFrame &f) {
    f.data.clear();
    f.samples = 0;
    if (!error_.empty()) return -1;
    uint64_t skipped_here = 0;
    for (;;) {
        if (!ensure(7)) {
            if (!error_.empty()) return -1;
            skipped_ += buf_.size() - head_;
            head_ = buf_.size();
            return 0;
        }
        AdtsHeader h;
        const uint8_t *p = buf_.data() + head_;
        // Once the first frame has set rate and channels, a header that differs is taken for a
        // chance match in the data.
        bool ok = parse_adts(p, 7, h) &&
                  (samplerate_ == 0 || (h.samplerate == samplerate_ && h.channels == channels_));
        if (ok) {
            if (!ensure(h.frame_len)) {
                if (!error_.empty()) return -1;
                skipped_ += buf_.size() - head_;  // a cut-off last frame
                head_ = buf_.size();
                return 0;
            }
            if (samplerate_ == 0) {
                samplerate_ = h.samplerate;
                channels_ = h.channels;
            }
            p = buf_.data() + head_;
            f.data.assign(p, p + h.frame_len);
            f.samples = kAacFrameSamples * h.blocks;
            head_ += h.frame_len;
            return 1;
        }
        // Damage is skipped later in the file, but the first byte of the stream has to begin a
        // frame.
        if (samplerate_ == 0 && skipped_ == 0 && skipped_here == 0) {
            error_ = "no ADTS header at the start: not an AAC ADTS stream";
            return -1;
        }
        // One byte at a time, as the real header can begin anywhere. skipped_ runs for the whole
        // file, skipped_here for this call, so the 1 MiB limit applies to one gap.
        ++head_;
        ++skipped_;
        if (++skipped_here > (1u << 20)) {
            error_ = "no ADTS header within 1 MiB";
            return -1;
        }
    }
}

int G711Reader::next(AudioFrame &f) {
    f.data.resize(kChunk);
    size_t n = fread(f.data.data(), 1, kChunk, in_);
    f.data.resize(n);
    // G.711 codes a sample in one byte, so for one channel bytes and samples are the same count.
    f.samples = static_cast<uint32_t>(n);
    if (n == 0) return ferror(in_) ? -1 : 0;
    return 1;
}

// Gives the duration at 48 kHz, or 0 for a packet that is cut short, has no frames or is too long.
// TOC 0xFC is configuration 31 with one frame: kCelt[3], 960 samples or 20 ms. With code 3 and a
// count of 6 that makes 5760, still accepted; 7 makes 6720 and is refused.
uint32_t opus_packet_samples(const uint8_t *p, size_t len) {
    if (len < 1) return 0;
    // TOC: config (5 bits) | stereo (1) | frame count code (2).
    const unsigned config = p[0] >> 3;
    uint32_t frame;  // samples at 48 kHz
    if (config < 12) {
        static constexpr uint32_t kSilk[] = {480, 960, 1920, 2880};  // 10, 20, 40, 60 ms
        frame = kSilk[config & 3];
    } else if (config < 16) {
        frame = (config & 1) ? 960 : 480;  // hybrid: 10, 20 ms
    } else {
        static constexpr uint32_t kCelt[] = {120, 240, 480, 960};  // 2.5, 5, 10, 20 ms
        frame = kCelt[config & 3];
    }
    uint32_t frames;
    switch (p[0] & 3) {
        case 0: frames = 1; break;
        case 1:
        case 2: frames = 2; break;
        default:
            if (len < 2) return 0;
            frames = p[1] & 0x3F;
            break;
    }
    const uint32_t total = frames * frame;
    return frames == 0 || total > 5760 ? 0 : total;  // at most 120 ms in a packet
}

// Works from the most significant bit, starting at 0 and without a final inversion. Bytes 22 to 25
// hold the checksum itself and count as zero, as they did when it was computed, so a page can be
// checked in place.
uint32_t ogg_crc(const uint8_t *p, size_t len) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    uint32_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = (i >= 22 && i < 26) ? 0 : p[i];
        crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF];
    }
    return crc;
}

namespace {

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

//  Ogg page header (RFC 3533 section 6), 27 bytes and the segment table:
//   0 "OggS" | 4 version 0 | 5 flags (1 continued, 2 first, 4 last) | 6 granule position (8)
//   | 14 serial (4) | 18 page sequence (4) | 22 CRC (4) | 26 segment count n | 27 n lacing values
constexpr size_t kPageHeader = 27;
constexpr uint8_t kContinued = 0x01;

}  // namespace

bool OggOpusReader::fill(size_t n) {
    if (head_ > 0 && head_ >= buf_.size() / 2) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    while (buf_.size() - head_ < n && !eof_) {
        uint8_t chunk[16384];
        size_t got = fread(chunk, 1, sizeof chunk, in_);
        if (got == 0) {
            eof_ = true;
            break;
        }
        buf_.insert(buf_.end(), chunk, chunk + got);
    }
    return buf_.size() - head_ >= n;
}

// Reads on until one page of the chosen stream has gone through, then returns 1 even if no packet
// ended in it.
int OggOpusReader::read_page() {
    for (;;) {
        if (!fill(kPageHeader)) {
            skipped_ += buf_.size() - head_;
            head_ = buf_.size();
            return ferror(in_) ? -1 : 0;
        }
        const uint8_t *p = buf_.data() + head_;
        if (memcmp(p, "OggS", 4) != 0 || p[4] != 0) {
            ++head_;  // resynchronise on the next capture pattern
            ++skipped_;
            continue;
        }
        // The page size becomes known in steps: 27 bytes, then the segment table, then the body,
        // at most 27 + 255 + 255 * 255 = 65307. Each fill() can move the buffer, hence the fresh p
        // after it.
        const size_t nseg = p[26];
        if (!fill(kPageHeader + nseg)) {
            skipped_ += buf_.size() - head_;
            head_ = buf_.size();
            return 0;
        }
        p = buf_.data() + head_;
        size_t body = 0;
        for (size_t i = 0; i < nseg; ++i) body += p[kPageHeader + i];
        const size_t total = kPageHeader + nseg + body;
        if (!fill(total)) {
            skipped_ += buf_.size() - head_;
            head_ = buf_.size();
            return 0;
        }
        p = buf_.data() + head_;
        if (ogg_crc(p, total) != le32(p + 22)) {
            // Moves one byte rather than the page length, which may be damaged itself; a good page
            // can begin inside.
            ++head_;
            ++skipped_;
            partial_ok_ = false;  // the packet that page carried on is lost
            continue;
        }
        const uint8_t flags = p[5];
        const uint32_t serial = le32(p + 14);
        const uint8_t *lacing = p + kPageHeader;
        const uint8_t *data = lacing + nseg;
        head_ += total;

        if (!have_serial_) {
            // The stream is chosen by its first page: a lone OpusHead packet.
            if (nseg == 0 || body < 19 || memcmp(data, "OpusHead", 8) != 0) continue;
            have_serial_ = true;
            serial_ = serial;
        } else if (serial != serial_) {
            continue;
        }
        if (!(flags & kContinued)) {
            partial_.clear();
            partial_ok_ = true;
        }
        size_t off = 0;
        // The start of the continued packet was lost, so its segments are passed over until one
        // shorter than 255 ends it; packets after it on the page are kept.
        bool dropping = (flags & kContinued) && !partial_ok_;
        for (size_t i = 0; i < nseg; ++i) {
            const uint8_t l = lacing[i];
            if (!dropping) partial_.insert(partial_.end(), data + off, data + off + l);
            off += l;
            // A packet's length is the sum of its lacing values: 600 bytes are 255, 255, 90, and
            // exactly 510 are 255, 255, 0. If the page ends on 255, partial_ waits for the next
            // page.
            if (l < 255) {  // the packet ends here
                if (!dropping) ready_.push_back(std::move(partial_));
                partial_.clear();
                dropping = false;
                partial_ok_ = true;
            }
        }
        if (dropping) partial_.clear();
        return 1;
    }
}

int OggOpusReader::take_packet(std::vector<uint8_t> &pkt) {
    // A page can finish no packet at all, so pages are read until one is ready.
    while (ready_at_ >= ready_.size()) {
        ready_.clear();
        ready_at_ = 0;
        int r = read_page();
        if (r <= 0) {
            if (r < 0) error_ = "read error";
            return r;
        }
    }
    pkt.swap(ready_[ready_at_++]);
    ++packets_;
    return 1;
}

bool OggOpusReader::parse_head(const std::vector<uint8_t> &pkt) {
    // OpusHead (RFC 7845 section 5.1): magic (8), version, channels, pre-skip (16, LE),
    // input sample rate (32, LE), output gain (16), channel mapping family.
    if (pkt.size() < 19 || memcmp(pkt.data(), "OpusHead", 8) != 0 || (pkt[8] & 0xF0) != 0) {
        error_ = "not an Ogg Opus file (no OpusHead)";
        return false;
    }
    channels_ = pkt[9];
    pre_skip_ = uint32_t(pkt[10]) | uint32_t(pkt[11]) << 8;
    input_rate_ = le32(pkt.data() + 12);
    if (channels_ < 1 || channels_ > 2 || pkt[18] != 0) {
        error_ = "only mono and stereo Opus (channel mapping family 0) can be sent";
        return false;
    }
    return true;
}

int OggOpusReader::next(AudioFrame &f) {
    std::vector<uint8_t> pkt;
    // packets_ is raised by take_packet() and kept between calls, so the two header packets are
    // dealt with once.
    while (packets_ < 2) {  // OpusHead, then OpusTags
        int r = take_packet(pkt);
        if (r <= 0) {
            if (r == 0 && packets_ == 0) error_ = "not an Ogg Opus file (no OpusHead)";
            // Without a single packet the end is an error; after OpusHead alone it is an ordinary
            // end.
            return packets_ == 0 && r == 0 ? -1 : r;
        }
        if (packets_ == 1 && !parse_head(pkt)) return -1;
        if (packets_ == 2 && (pkt.size() < 8 || memcmp(pkt.data(), "OpusTags", 8) != 0)) {
            error_ = "no OpusTags packet after OpusHead";
            return -1;
        }
    }
    for (;;) {
        int r = take_packet(pkt);
        if (r <= 0) return r;
        const uint32_t samples = opus_packet_samples(pkt.data(), pkt.size());
        if (samples == 0) {  // not an Opus packet: skipped as damage
            skipped_ += pkt.size();
            continue;
        }
        f.data.swap(pkt);
        f.samples = samples;
        return 1;
    }
}

}  // namespace tvpush
