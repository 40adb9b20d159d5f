// Frame ingest: the caller's frames into the session's queue, on the caller's thread.
#include "session/ingest.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "queue/writer.h"
#include "rtp/annexb.h"
#include "rtp/nal_types.h"
#include "rtp/rtp_packet.h"
#include "rtp/vp9.h"
#include "session/config_frame.h"
#include "session/direct.h"
#include "session/session_internal.h"
#include "session/stats.h"
#include "tovanta/session.h"

namespace tv {

namespace {


void copy_set(const char *name, const uint8_t *data, const NalSpan &span, uint8_t *dst,
              int32_t *dstLen) {
    if (!span.found) return;
    if (span.len > kMaxParamSetLen) {
        TV_LOGW("H265 %s of %u bytes is longer than %u, kept the previous one\n", name, span.len,
                kMaxParamSetLen);
        return;
    }
    memcpy(dst, data + span.start, span.len);
    *dstLen = static_cast<int32_t>(span.len);
}

// The push thread reads the sets under the same lock, so it never sees a length without
// its bytes.
void capture_sets(Session *s, const uint8_t *data, const H265KeyScan &r) {
    if (!r.vps.found && !r.sps.found && !r.pps.found) return;
    RTSP_CTX_T &c = s->rtsp;
    LogDefer afterUnlock;  // copy_set's lines reach the sink once paramLock is free
    pthread_mutex_lock(&s->paramLock);
    copy_set("VPS", data, r.vps, c.vps, &c.vpsLen);
    copy_set("SPS", data, r.sps, c.sps, &c.spsLen);
    copy_set("PPS", data, r.pps, c.pps, &c.ppsLen);
    pthread_mutex_unlock(&s->paramLock);
}

// Several capture threads may push at once; the flag is a plain field of the record.
uint32_t wait_key_get(Session *s) { return __atomic_load_n(&s->waitKeyFrame, __ATOMIC_RELAXED); }
void wait_key_set(Session *s, uint32_t v) { __atomic_store_n(&s->waitKeyFrame, v, __ATOMIC_RELAXED); }

bool too_long_for_ring(const SS_QUEUE_OBJ_T *q, uint32_t len) {
    return q != nullptr && q->pQueHeader != nullptr && uint64_t{len} + sizeof(SS_BUF_T) > q->pQueHeader->buf_size;
}

// A push counts itself in before it looks at the session, so stop can wait for the pushes
// that got in and free the queue after them; a push that finds ingest closed touches nothing.
class IngestPass {
public:
    explicit IngestPass(Session *s) : s_(s) {
        s_->pushersInside.fetch_add(1, std::memory_order_seq_cst);
        open_ = s_->ingestOpen.load(std::memory_order_seq_cst) == 1;
    }
    ~IngestPass() { s_->pushersInside.fetch_sub(1, std::memory_order_release); }
    IngestPass(const IngestPass &) = delete;
    IngestPass &operator=(const IngestPass &) = delete;
    bool open() const { return open_; }

private:
    Session *s_;
    bool open_ = false;
};

constexpr uint32_t kVideoClock = 90000;
constexpr uint32_t kAacFrameSamples = 1024;

// The frame's nominal duration in ticks of its RTP clock; 0 when the frame does not tell.
uint32_t frame_ticks(const Session *s, const MEDIA_FRAME_T &f) {
    if (f.mediaType == MEDIA_TYPE_VIDEO) return s->videoFps > 0 ? (kVideoClock + s->videoFps / 2) / s->videoFps : 0;
    switch (s->rtsp.audioCodec) {
        case AUDIO_CODEC_AAC: {
            // An ADTS header counts its raw data blocks; a raw access unit is one.
            const bool adts = f.data != nullptr && f.u32AVFrameLen >= 7 && f.data[0] == 0xFF && (f.data[1] & 0xF0) == 0xF0;
            return kAacFrameSamples * (adts ? (f.data[6] & 3u) + 1u : 1u);
        }
        case AUDIO_CODEC_G711A:
        case AUDIO_CODEC_G711U:
            return f.u32AVFrameLen;  // one byte a sample
        case AUDIO_CODEC_L16:
            return s->rtsp.channels >= 1 && s->rtsp.channels <= 2 ? f.u32AVFrameLen / (2u * s->rtsp.channels) : 0;
        case AUDIO_CODEC_G726:
            return s->rtsp.bitsPerSample >= 2 && s->rtsp.bitsPerSample <= 5 ? f.u32AVFrameLen * 8u / s->rtsp.bitsPerSample
                                                                            : 0;
        default:
            return 0;
    }
}

// The frame's RTP timestamp and media time, decided here on the caller's thread so frames that
// wait in the queue (handshake, reconnection, a large frame ahead) keep their own.
void stamp_frame(Session *s, const MEDIA_FRAME_T &f, uint32_t precisionUs, SS_FRAMEINFO_T *fi) {
    const bool video = f.mediaType == MEDIA_TYPE_VIDEO;
    if (s->stats == nullptr || (!video && f.mediaType != MEDIA_TYPE_AUDIO)) return;
    TimelineIn in;
    in.stream = video ? 0 : 1;
    in.stamped = f.timestampSec != 0 || f.timestampUsec != 0;
    in.stampUs = uint64_t{f.timestampSec} * 1000000u + f.timestampUsec;
    in.precisionUs = precisionUs;
    in.monoUs = mono_us();
    in.rate = video ? kVideoClock : (static_cast<int32_t>(s->rtsp.audioCodec) > 0 ? rtp::audio_clock_rate(s->rtsp) : 0);
    in.frameTicks = frame_ticks(s, f);
    TimelineOut out;
    uint64_t reanchors;
    {
        std::lock_guard<std::mutex> g(s->stats->timelineLock);
        out = timeline_push(s->stats->timeline, in);
        reanchors = s->stats->timeline.stream[in.stream].reanchors;
    }
    frame_stamp_set(fi, out.rtp, out.mediaUs);
    if (!out.reanchored) return;
    stats_reanchored(s, f.mediaType);
    log_print(kLogWarn, kCoreTag,
              "%s capture clock jumped to %u.%06u s: timestamps go on from the last frame (re-anchor %llu)\n",
              video ? "Video" : "Audio", f.timestampSec, f.timestampUsec, static_cast<unsigned long long>(reanchors));
}

int push_frame(Session *s, MEDIA_FRAME_T *f, uint32_t precisionUs) {
    if (s == nullptr || f == nullptr) return TOVANTA_ERR_INVALID;
    IngestPass pass(s);
    if (!pass.open()) return TOVANTA_ERR_INVALID;
    if (f->frameType == FRAME_TYPE_CONFIG) return config_frame_take(s, f);
    // AV1 frames are typed by what they hold: the queue drops up to the next unit a receiver
    // can start from.
    MEDIA_FRAME_T typed;
    if (f->mediaType == MEDIA_TYPE_VIDEO && s->rtsp.videoCodec == VIDEO_CODEC_AV1 && f->data != nullptr &&
        f->u32AVFrameLen <= ZARN_MAX_FRAME_LEN) {
        typed = *f;
        if (av1_frame_type(s, f, &typed.frameType) != TOVANTA_OK) {
            wait_key_set(s, 1);
            stats_pushed(s, f->mediaType, 0, TOVANTA_ERR_INVALID);
            return TOVANTA_ERR_INVALID;
        }
        f = &typed;
    }
    config_frame_note(s, f);
    const bool video = f->mediaType == MEDIA_TYPE_VIDEO;
    // Frames refused below count on the timeline too: their stamps tell the caller's pace.
    SS_FRAMEINFO_T fi;
    memset(&fi, 0, sizeof fi);
    stamp_frame(s, *f, precisionUs, &fi);
    uint32_t frameType = f->frameType;
    if (video && (s->rtsp.videoCodec == VIDEO_CODEC_VP8 || s->rtsp.videoCodec == VIDEO_CODEC_VP9) &&
        f->u32AVFrameLen <= ZARN_MAX_FRAME_LEN) {
        // The frame's own header decides: the queue's overflow rule and a connection's first
        // frame must be a frame a decoder can start at, whatever the caller called it.
        const rtp::VpxKind kind = vpx_frame_kind(s->rtsp.videoCodec, f->data, f->u32AVFrameLen);
        const char *name = s->rtsp.videoCodec == VIDEO_CODEC_VP8 ? "VP8" : "VP9";
        if (kind == rtp::VpxKind::kBad) {
            TV_LOGW("Tovanta_PushFrame: %s frame of %u bytes refused, its header is no valid one\n", name,
                    f->u32AVFrameLen);
            stats_pushed(s, f->mediaType, 0, TOVANTA_ERR_INVALID);
            return TOVANTA_ERR_INVALID;
        }
        const uint32_t told = kind == rtp::VpxKind::kKey ? FRAME_TYPE_KEY : FRAME_TYPE_DELTA;
        const bool said = frameType == FRAME_TYPE_KEY || frameType == FRAME_TYPE_DELTA;
        if (said && told != frameType && s->vpxTypeNoted.exchange(1) == 0)
            TV_LOGW("Tovanta_PushFrame: %s frame pushed as %s is a %s frame; queued as what it is\n", name,
                    frameType == FRAME_TYPE_KEY ? "a key frame" : "a delta frame",
                    told == FRAME_TYPE_KEY ? "key" : "delta");
        frameType = told;
    }
    if (video && wait_key_get(s) == 1 && frameType != FRAME_TYPE_KEY) {
        stats_pushed(s, f->mediaType, 0, TOVANTA_ERR_WAIT_KEYFRAME);
        return TOVANTA_ERR_WAIT_KEYFRAME;
    }

    // The push thread carries at most a frame buffer's worth; a cut frame would not decode.
    if (f->u32AVFrameLen > ZARN_MAX_FRAME_LEN) {
        TV_LOGW("Tovanta_PushFrame: frame of %u bytes refused, the largest is %d\n", f->u32AVFrameLen,
                ZARN_MAX_FRAME_LEN);
        if (video) wait_key_set(s, 1);
        stats_pushed(s, f->mediaType, 0, TOVANTA_ERR_INVALID);
        return TOVANTA_ERR_INVALID;
    }

    // An audio frame the packetizer could not send is refused here, where the caller sees it.
    if (f->mediaType == MEDIA_TYPE_AUDIO && static_cast<int32_t>(s->rtsp.audioCodec) > 0 && f->data != nullptr) {
        const int max =
            rtp::audio_frame_max(s->rtsp, s->rtspExtra.aacRawAu != 0, f->data, static_cast<int>(f->u32AVFrameLen));
        if (static_cast<int64_t>(f->u32AVFrameLen) > max) {
            TV_LOGW("Tovanta_PushFrame: audio frame of %u bytes refused, the largest the codec allows is %d\n",
                    f->u32AVFrameLen, max);
            stats_pushed(s, f->mediaType, 0, TOVANTA_ERR_INVALID);
            return TOVANTA_ERR_INVALID;
        }
        if (!rtp::audio_frame_whole(s->rtsp, static_cast<int>(f->u32AVFrameLen))) {
            TV_LOGW("Tovanta_PushFrame: L16 frame of %u bytes is no whole number of sample frames (%u channels), refused\n",
                    f->u32AVFrameLen, s->rtsp.channels);
            stats_pushed(s, f->mediaType, 0, TOVANTA_ERR_INVALID);
            return TOVANTA_ERR_INVALID;
        }
    }

    uint32_t skip = 0;
    if (f->mediaType == MEDIA_TYPE_VIDEO && s->rtsp.videoCodec == VIDEO_CODEC_H265 &&
        f->frameType == FRAME_TYPE_KEY) {
        H265KeyScan r;
        scan_h265_key_frame(f->data, f->u32AVFrameLen, &r);
        capture_sets(s, f->data, r);
        skip = r.skip;
    }

    fi.frameType = static_cast<uint8_t>(frameType & 0xFF);
    fi.length = f->u32AVFrameLen - skip;
    fi.enqueueTime = now_sec();
    fi.timestampSec = f->timestampSec;
    fi.timestampUsec = f->timestampUsec;

    const uint8_t *bytes = f->data != nullptr ? f->data + skip : nullptr;
    bool videoCut = false;
    stats_stamp(s, f->mediaType, &fi);
    int rc = queue_add(s->queue, 0, f->mediaType, &fi, bytes, 1, &videoCut);
    stats_pushed(s, f->mediaType, fi.length, rc);
    // Only video waits for a key frame after an overflow; audio frames stand alone.
    if (rc == TOVANTA_ERR_QUEUE_FULL || videoCut)
        wait_key_set(s, 1);
    else if (rc == TOVANTA_OK && video && frameType == FRAME_TYPE_KEY)
        wait_key_set(s, 0);
    else if (video && rc == TOVANTA_ERR_INVALID && too_long_for_ring(s->queue, fi.length))
        wait_key_set(s, 1);  // a video frame left out breaks the run after it
    if (rc == TOVANTA_OK && !direct_send(s, f->mediaType, fi.length)) wake_for_frame(s);
    return rc;
}

}  // namespace

int push_frame_coarse(TOVANTA_HANDLE handle, MEDIA_FRAME_T *frame, uint32_t precisionUs) {
    return guard("ZarnStreamPusher_PushFrame", TOVANTA_ERR_INVALID,
                 [&] { return push_frame(Session::of(handle), frame, precisionUs); });
}

rtp::VpxKind vpx_frame_kind(uint32_t videoCodec, const uint8_t *data, uint32_t len) {
    if (len > static_cast<uint32_t>(ZARN_MAX_FRAME_LEN)) return rtp::VpxKind::kBad;  // too long to parse as int
    const int n = static_cast<int>(len);
    return videoCodec == VIDEO_CODEC_VP8 ? rtp::vp8_frame_kind(data, n) : rtp::vp9_frame_info(data, n).kind;
}

void scan_h265_key_frame(const uint8_t *data, uint32_t len, H265KeyScan *out) {
    *out = H265KeyScan{};
    if (data == nullptr || len <= 4) return;

    struct Pending {
        bool found = false;
        bool open = false;
        uint32_t start = 0;
        uint32_t end = 0;
    } sets[3];

    // Start codes are looked for in data[0, len - 1), so the NAL header after one is inside.
    uint32_t from = 0;
    for (;;) {
        const uint32_t sc = static_cast<uint32_t>(annexb_find_start(data, len - 1, from));
        if (sc >= len - 1) break;
        const uint32_t h = sc + 3;
        // A four-byte start code begins one zero earlier; the set before it ends there.
        const uint32_t i = sc > from && data[sc - 1] == 0 ? sc - 1 : sc;
        for (Pending &p : sets) {
            if (p.open) {
                p.end = i;
                p.open = false;
            }
        }
        int type = (data[h] >> 1) & 0x3F;
        if (type >= nal::kH265Vps && type <= nal::kH265Pps) {
            Pending &p = sets[type - nal::kH265Vps];
            p.found = true;
            p.open = true;
            p.start = h;
        } else if (type == nal::kH265IdrWRadl || type == nal::kH265PrefixSei) {
            out->skip = i;
            break;
        }
        from = h + 1;
    }

    NalSpan *spans[3] = {&out->vps, &out->sps, &out->pps};
    for (int k = 0; k < 3; ++k) {
        if (!sets[k].found) continue;
        uint32_t end = sets[k].open ? len : sets[k].end;
        spans[k]->found = true;
        spans[k]->start = sets[k].start;
        spans[k]->len = end - sets[k].start;
    }
}

}  // namespace tv

extern "C" {

int ZarnStreamPusher_PushFrame(TOVANTA_HANDLE handle, MEDIA_FRAME_T *frame) {
    return tv::guard("ZarnStreamPusher_PushFrame", TOVANTA_ERR_INVALID,
                     [&] { return tv::push_frame(tv::Session::of(handle), frame, 0); });
}

int Tovanta_PushFrame(TOVANTA_HANDLE handle, MEDIA_FRAME_T *frame) {
    return ZarnStreamPusher_PushFrame(handle, frame);
}

}  // extern "C"
