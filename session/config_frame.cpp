// Configuration buffers (FRAME_TYPE_CONFIG) and the parameter sets in front of key frames.
#include "session/config_frame.h"

#include <chrono>
#include <cstring>

#include "platform/clock.h"
#include "platform/log.h"
#include "rtp/annexb.h"
#include "rtp/av1.h"
#include "rtp/nal_types.h"
#include "session/session_internal.h"

namespace tv {

namespace {

// An AudioSpecificConfig needs at least 16 bits even for plain AAC, so a single byte can't be one.
constexpr uint32_t kMinAudioConfigLen = 2;

// Works on the first NAL header byte only: H.264 keeps the type in the low five bits (0x67 gives
// 7, an SPS), H.265 in the six bits below the top one (0x40 gives 32, a VPS).
int nal_type(uint8_t header, bool h265) { return h265 ? (header >> 1) & 0x3F : header & 0x1F; }

// Null means the type is no parameter set of this codec. A repeated type gets the same slot again,
// so the last one in the buffer wins.
NalSpan *set_slot(LeadingSets *out, int type, bool h265) {
    if (h265) {
        if (type == nal::kH265Vps) return &out->vps;
        if (type == nal::kH265Sps) return &out->sps;
        if (type == nal::kH265Pps) return &out->pps;
    } else {
        if (type == nal::kH264Sps) return &out->sps;
        if (type == nal::kH264Pps) return &out->pps;
    }
    return nullptr;
}

// Delimiters and SEI may stand among the sets without ending the scan or costing the buffer its
// onlySets result; they are not stored.
bool passed_over(int type, bool h265) {
    return h265 ? type == nal::kH265Aud || type == nal::kH265PrefixSei || type == nal::kH265SuffixSei
                : type == nal::kH264Aud || type == nal::kH264Sei;
}

// A set that wasn't found leaves the stored one as it was, so a buffer with only a PPS keeps the
// earlier SPS. The copy relies on scan_leading_sets having held span.len to kMaxParamSetLen.
void store_set(const uint8_t *data, const NalSpan &span, uint8_t *dst, int32_t *dstLen) {
    if (!span.found) return;
    memcpy(dst, data + span.start, span.len);
    *dstLen = static_cast<int32_t>(span.len);
}

// Sets are written under paramLock: the push thread copies them whole for each ANNOUNCE.
void take_sets(Session *s, const uint8_t *data, const LeadingSets &ls) {
    RTSP_CTX_T &c = s->rtsp;
    pthread_mutex_lock(&s->paramLock);
    store_set(data, ls.vps, c.vps, &c.vpsLen);
    store_set(data, ls.sps, c.sps, &c.spsLen);
    store_set(data, ls.pps, c.pps, &c.ppsLen);
    pthread_mutex_unlock(&s->paramLock);
}

// For AV1 the sps buffer holds the sequence header and there is no second set, so its length alone
// decides. Other codecs need both SPS and PPS.
bool session_has_h264_sets(Session *s) {
    pthread_mutex_lock(&s->paramLock);
    const bool sets = s->rtsp.videoCodec == VIDEO_CODEC_AV1 ? s->rtsp.spsLen > 0 : s->rtsp.spsLen > 0 && s->rtsp.ppsLen > 0;
    pthread_mutex_unlock(&s->paramLock);
    return sets;
}

}  // namespace

// Walks the start codes up to the first NAL that is neither a set nor passed over. The spans are
// offsets into data, so they mean something only together with the same buffer.
void scan_leading_sets(const uint8_t *data, uint32_t len, bool h265, LeadingSets *out) {
    *out = LeadingSets{};
    // A three-byte start code and one header byte are the least that can be read; this also keeps
    // len - 1 below from wrapping at zero.
    if (data == nullptr || len < 4) return;
    const size_t first = annexb_find_start(data, len - 1, 0);
    // Only zero bytes may come before the first start code of a configuration buffer.
    bool clean = first < len - 1;
    for (size_t i = 0; clean && i < first; ++i) clean = data[i] == 0;
    bool any = false;
    NalSpan *open = nullptr;
    size_t from = 0;
    for (;;) {
        // Start codes are looked for in data[0, len - 1), so the NAL header after one is inside.
        const size_t sc = annexb_find_start(data, len - 1, from);
        if (open != nullptr) {
            // A set ends at the next start code, or at len when none follows. In 00 00 00 01 67 AA
            // 00 00 00 01 68 BB the SPS starts at 4 and the next code is found at 7; trimming the
            // zero at 6 leaves a length of 2.
            size_t end = sc < len - 1 ? sc : len;
            while (end > open->start && data[end - 1] == 0) --end;  // trailing zeros, a 4-byte start code
            open->len = static_cast<uint32_t>(end - open->start);
            // A set too long to store is dropped and onlySets is lost, but the scan goes on to the
            // next NAL. An earlier set of the same type is lost too, since both share the slot.
            if (open->len == 0 || open->len > kMaxParamSetLen) {
                open->found = false;
                clean = false;
            }
            open = nullptr;
        }
        // Leaving comes after the open set is closed, otherwise the last set in the buffer would
        // keep length 0.
        if (sc >= len - 1) break;
        const uint32_t h = static_cast<uint32_t>(sc + 3);
        const int type = nal_type(data[h], h265);
        if (NalSpan *slot = set_slot(out, type, h265)) {
            *slot = NalSpan{true, h, 0};
            open = slot;
            any = true;
        } else if (!passed_over(type, h265)) {
            // Sets behind a picture are not leading ones, so the scan stops here and never walks
            // the picture's payload.
            out->picture = true;
            out->pictureType = type;
            clean = false;
            break;
        }
        from = h + 1;
    }
    // A buffer of nothing but SEI or delimiters is clean, yet brings no set and doesn't count.
    out->onlySets = clean && any;
}

bool sets_complete(const LeadingSets &s, bool h265) {
    return s.sps.found && s.pps.found && (!h265 || s.vps.found);
}

// H.265 has a range of random access picture types, while for H.264 only an IDR counts.
bool key_picture_type(int type, bool h265) {
    return h265 ? type >= nal::kH265IrapFirst && type <= nal::kH265IrapLast : type == nal::kH264Idr;
}

// Normalizes into a local buffer first, so a header that fails leaves the stored one untouched and
// the lock covers just the copy. The local buffer has the size of c.sps, which keeps n within it.
bool av1_take_sequence_header(Session *s, const uint8_t *data, uint32_t len) {
    uint8_t seq[sizeof(RTSP_CTX_T::sps)];
    const int n = rtp::av1::normalize_sequence_header(data, len, seq, sizeof seq);
    if (n <= 0) return false;
    RTSP_CTX_T &c = s->rtsp;
    pthread_mutex_lock(&s->paramLock);
    memcpy(c.sps, seq, static_cast<size_t>(n));
    c.spsLen = n;
    pthread_mutex_unlock(&s->paramLock);
    return true;
}

// Derives the frame type from the unit's OBUs; the caller's flag serves only for the warning.
// frameType is written only when the result is TOVANTA_OK.
int av1_frame_type(Session *s, const MEDIA_FRAME_T *f, uint32_t *frameType) {
    bool still = false;
    bool known = false;
    {
        // The stored header is parsed in place, so the lock must last until the parse is done: the
        // pump may replace those bytes.
        pthread_mutex_lock(&s->paramLock);
        rtp::av1::SequenceInfo info;
        rtp::av1::Obu o;
        // Any stored header counts as known, even if the parse below fails; still then stays
        // false.
        known = s->rtsp.spsLen > 0;
        if (known && rtp::av1::parse_obu(s->rtsp.sps, static_cast<size_t>(s->rtsp.spsLen), &o) == rtp::av1::ObuParse::kOk &&
            rtp::av1::parse_sequence_header(o.payload, o.payloadLen, &info))
            still = info.reducedStill;
        pthread_mutex_unlock(&s->paramLock);
    }
    const rtp::av1::TemporalUnit tu = rtp::av1::scan_temporal_unit(f->data, f->u32AVFrameLen, still);
    if (!tu.valid) {
        TV_LOGW("Tovanta_PushFrame: AV1 temporal unit of %u bytes does not parse as OBUs, refused\n", f->u32AVFrameLen);
        return TOVANTA_ERR_INVALID;
    }
    // A unit's own sequence header makes it decodable. The session takes only the first here;
    // later ones replace it at the pump, in their unit's turn.
    if (tu.sequenceHeader) {
        if (!known) av1_take_sequence_header(s, tu.seq.start, tu.seq.totalLen);
        known = true;
    }
    // A key frame without a sequence header, stored or its own, can't be decoded from, so it goes
    // as a delta.
    const uint32_t type = tu.keyFrame && known ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA;
    if (f->frameType == FRAME_TYPE_KEY && type != FRAME_TYPE_KEY)
        TV_LOGW("Tovanta_PushFrame: AV1 temporal unit flagged key holds %s, taken as a delta frame\n",
                tu.keyFrame ? "no sequence header and none is known" : "no shown key frame");
    *frameType = type;
    return TOVANTA_OK;
}

int config_frame_take(Session *s, const MEDIA_FRAME_T *f) {
    if (f->data == nullptr || f->u32AVFrameLen == 0) return TOVANTA_ERR_INVALID;
    if (f->mediaType == MEDIA_TYPE_VIDEO && s->rtsp.videoCodec == VIDEO_CODEC_AV1) {
        // A configuration buffer of AV1 is the sequence header OBU, maybe behind a temporal
        // delimiter, or an AV1CodecConfigurationRecord (av1C, as MediaCodec's csd-0): marker
        // and version byte 0x81, three bytes of fields, then the sequence header OBU.
        constexpr uint32_t kAv1cHeader = 4;
        // An OBU header has its top bit clear, so 0x81 can't begin a bare OBU. The length must
        // exceed the record's four bytes, which leaves at least one byte to scan.
        const bool av1c = f->u32AVFrameLen > kAv1cHeader && f->data[0] == 0x81;
        const uint8_t *obus = av1c ? f->data + kAv1cHeader : f->data;
        const uint32_t obusLen = av1c ? f->u32AVFrameLen - kAv1cHeader : f->u32AVFrameLen;
        const rtp::av1::TemporalUnit tu = rtp::av1::scan_temporal_unit(obus, obusLen, false);
        bool taken = false;
        // A unit that also holds a key frame is refused: a picture passed as configuration would
        // be lost.
        if (tu.valid && tu.sequenceHeader && !tu.keyFrame) {
            taken = av1_take_sequence_header(s, tu.seq.start, tu.seq.totalLen);
        }
        if (!taken) {
            TV_LOGW("Tovanta_PushFrame: AV1 configuration frame of %u bytes holds no sequence header, refused\n",
                    f->u32AVFrameLen);
            return TOVANTA_ERR_INVALID;
        }
        TV_LOGD("AV1 sequence header from a configuration frame\n");
    } else if (f->mediaType == MEDIA_TYPE_VIDEO) {
        const uint32_t codec = s->rtsp.videoCodec;
        const bool h265 = codec == VIDEO_CODEC_H265;
        if (codec == VIDEO_CODEC_VP8 || codec == VIDEO_CODEC_VP9) {
            TV_LOGW("Tovanta_PushFrame: %s has no parameter sets; configuration frame of %u bytes refused\n",
                    codec == VIDEO_CODEC_VP8 ? "VP8" : "VP9", f->u32AVFrameLen);
            return TOVANTA_ERR_INVALID;
        }
        LeadingSets ls;
        if (codec == VIDEO_CODEC_H264 || h265) scan_leading_sets(f->data, f->u32AVFrameLen, h265, &ls);
        if (!ls.onlySets) {
            TV_LOGW("Tovanta_PushFrame: configuration frame of %u bytes holds more than parameter sets, refused\n",
                    f->u32AVFrameLen);
            return TOVANTA_ERR_INVALID;
        }
        // Incomplete sets are accepted here, so SPS and PPS may come in separate configuration
        // frames.
        take_sets(s, f->data, ls);
        TV_LOGD("parameter sets from a configuration frame: vps %u sps %u pps %u bytes\n", ls.vps.len,
                ls.sps.len, ls.pps.len);
    } else if (f->mediaType == MEDIA_TYPE_AUDIO) {
        if (s->rtsp.audioCodec != AUDIO_CODEC_AAC || f->u32AVFrameLen < kMinAudioConfigLen ||
            f->u32AVFrameLen > kMaxAudioConfigLen) {
            TV_LOGW("Tovanta_PushFrame: audio configuration of %u bytes is no AAC AudioSpecificConfig, refused\n",
                    f->u32AVFrameLen);
            return TOVANTA_ERR_INVALID;
        }
        RtspExtra &c = s->rtspExtra;
        pthread_mutex_lock(&s->paramLock);
        memcpy(c.audioConfig, f->data, f->u32AVFrameLen);
        c.audioConfigLen = f->u32AVFrameLen;
        pthread_mutex_unlock(&s->paramLock);
    } else {
        return TOVANTA_ERR_INVALID;
    }
    wake_for_frame(s);  // an ANNOUNCE may wait for these
    return TOVANTA_OK;
}

void config_frame_note(Session *s, const MEDIA_FRAME_T *f) {
    if (f->mediaType == MEDIA_TYPE_AUDIO) {
        // This is a flag, not a count: the cheap load spares a store on each later audio frame,
        // and 1 is enough to end the audio wait in announce_sets_ready.
        if (s->audioFramesOffered.load(std::memory_order_relaxed) == 0)
            s->audioFramesOffered.store(1, std::memory_order_release);
        return;
    }
    if (f->mediaType != MEDIA_TYPE_VIDEO || f->frameType != FRAME_TYPE_KEY) return;
    // Only the first sets: later ones replace the session's at the pump, in their frame's turn.
    if (s->rtsp.videoCodec == VIDEO_CODEC_H264 && !session_has_h264_sets(s)) {
        LeadingSets ls;
        scan_leading_sets(f->data, f->u32AVFrameLen, false, &ls);
        // A key frame with only part of its sets stores nothing, so no SPS is paired with another
        // frame's PPS.
        if (sets_complete(ls, false)) take_sets(s, f->data, ls);
    }
    // Counted even when the frame brought no sets, as waiting longer is then pointless. It must
    // follow take_sets: the release pairs with the acquire in announce_sets_ready, so whoever sees
    // the count also finds the sets.
    s->videoKeysOffered.fetch_add(1, std::memory_order_release);
}

// Ready means nothing more is worth waiting for, not that the sets exist: a key frame or an audio
// frame offered without them is enough. Codecs not named here never hold the ANNOUNCE back.
bool announce_sets_ready(Session *s) {
    bool video = true;
    if (s->rtsp.videoCodec == VIDEO_CODEC_H264 || s->rtsp.videoCodec == VIDEO_CODEC_AV1)
        video = session_has_h264_sets(s) || s->videoKeysOffered.load(std::memory_order_acquire) != 0;
    bool audio = true;
    if (s->rtsp.audioCodec == AUDIO_CODEC_AAC) {
        pthread_mutex_lock(&s->paramLock);
        audio = s->rtspExtra.audioConfigLen > 0;
        pthread_mutex_unlock(&s->paramLock);
        audio = audio || s->audioFramesOffered.load(std::memory_order_acquire) != 0;
    }
    return video && audio;
}

void wait_for_announce_sets(Session *s) {
    // Once per start: a stream that brought no sets by then brings none up front.
    if (s->setsWaitDone != 0) return;
    // Set before the wait, so a wait cut short by a stop or the deadline isn't repeated either.
    s->setsWaitDone = 1;
    using clock = std::chrono::steady_clock;
    // Fixed once, so wakes that bring no configuration don't extend the wait; each pass sleeps
    // only for what is left.
    const auto deadline = clock::now() + std::chrono::milliseconds(kSetsWaitMs);
    while (!announce_sets_ready(s) && !stop_requested(s)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            TV_LOGD("no codec configuration within %d ms, announcing without it\n", kSetsWaitMs);
            return;
        }
        // A test clock would hold wait_for_frame until it moves; this bound is real time.
        if (clock_is_fake())
            sleep_real_unless_stopped(s, left < 10 ? static_cast<int>(left) : 10);
        else
            wait_for_frame(s, static_cast<int>(left));
    }
}

}  // namespace tv
