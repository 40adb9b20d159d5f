#include "media_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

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

int nal_type(VideoCodec codec, uint8_t first) {
    return codec == VideoCodec::H264 ? (first & 0x1F) : ((first >> 1) & 0x3F);
}

bool nal_is_vcl(VideoCodec codec, int type) {
    if (codec == VideoCodec::H264) return type >= kAvcSlice && type <= kAvcIdr;
    return type >= 0 && type <= 31;
}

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
    const uint8_t *b = buf_.data();
    size_t n = buf_.size();
    for (size_t i = from; i + 2 < n; ++i) {
        if (b[i + 2] > 1) {
            i += 2;  // none of the next two positions can start "00 00 01"
            continue;
        }
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return i;
    }
    return npos;
}

size_t AnnexBReader::find_start_reading(size_t from) {
    size_t pos = from;
    for (;;) {
        size_t r = find_start(pos);
        if (r != npos) return r;
        if (buf_.size() - unit_start_ > kMaxAccessUnit) {
            error_ = "no access unit boundary within " + std::to_string(kMaxAccessUnit >> 20) +
                     " MiB: not an Annex B stream of this codec";
            return npos;
        }
        if (buf_.size() >= 2) pos = std::max(from, buf_.size() - 2);
        if (!fill()) return npos;
    }
}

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
    if (head_ >= kReadChunk && head_ * 2 > buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + head_);
        head_ = 0;
    }
    unit_start_ = head_;
    size_t sc = find_start_reading(head_);
    if (!error_.empty()) return -1;
    if (sc == npos) {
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
                if (!seen_non_aud && t == kAvcSps) key = true;
                if (t != kAvcAud) seen_non_aud = true;
            } else if (t >= kHevcBlaFirst && t <= kHevcCra) {
                key = true;
            }
        }
        size_t nx = find_start_reading(h);
        if (!error_.empty()) return -1;
        end = buf_.size();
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
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return false;
    uint32_t sfi = (p[2] >> 2) & 0x0F;
    if (sfi >= 13) return false;
    uint32_t channels = ((p[2] & 1u) << 2) | (p[3] >> 6);
    if (channels == 0) return false;  // layout in a PCE, which an SDP cannot describe
    h.header_len = (p[1] & 1) ? 7 : 9;
    h.frame_len = ((p[3] & 3u) << 11) | (uint32_t(p[4]) << 3) | (p[5] >> 5);
    if (h.frame_len <= h.header_len) return false;
    h.samplerate = kAdtsRates[sfi];
    h.channels = channels == 7 ? 8 : channels;
    h.blocks = (p[6] & 3u) + 1;
    return true;
}

AdtsReader::AdtsReader(FILE *in) : in_(in) {}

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
        if (samplerate_ == 0 && skipped_ == 0 && skipped_here == 0) {
            error_ = "no ADTS header at the start: not an AAC ADTS stream";
            return -1;
        }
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
    f.samples = static_cast<uint32_t>(n);
    if (n == 0) return ferror(in_) ? -1 : 0;
    return 1;
}

}  // namespace tvpush
