#include <cstring>
#include <vector>
#include <sys/time.h>

#include "platform/clock.h"
#include "platform/log.h"
#include "queue/reader.h"
#include "rtp/av1.h"
#include "rtp/rtp_packet.h"
#include "session/config_frame.h"
#include "rtp/vp9.h"
#include "session/connection.h"
#include "session/live.h"
#include "session/options.h"
#include "session/session_internal.h"
#include "session/stats.h"
#include "tovanta/rtp.h"

namespace tv {

uint64_t frame_capture_us(uint32_t sec, uint32_t usec) {
    if (sec == 0 && usec == 0) {
        // No capture time: the time of day at sending, in whole milliseconds as always.
        timeval now;
        gettimeofday(&now, nullptr);
        return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec) / 1000u * 1000u;
    }
    return static_cast<uint64_t>(sec) * 1000000u + usec;
}

uint64_t frame_base_ms(uint32_t sec, uint32_t usec) { return frame_capture_us(sec, usec) / 1000u; }

uint32_t video_rtp_timestamp(uint64_t captureUs) { return rtp_at_us(captureUs, 90000); }

uint32_t audio_rtp_timestamp(uint64_t captureUs, int32_t samplerate) {
    if (samplerate <= 0) return 0;
    return rtp_at_us(captureUs, static_cast<uint32_t>(samplerate));
}

namespace {

constexpr uint32_t kSourceLostSec = 5;
constexpr uint32_t kSendLogSec = 5;

void check_source_lost(Session *s) {
    int32_t d = static_cast<int32_t>(now_sec() - s->lastFrameTime);
    if (d > 0 && d % static_cast<int32_t>(kSourceLostSec) == 0 && s->sourceLostLogged == 0) {
        s->sourceLostLogged = 1;
        TV_LOGW("Video source is lost.   times:%d\n", d);
    }
}

}  // namespace

uint32_t pump_next_due(const Session *s, uint32_t now, uint32_t due) {
    if (s->sourceLostLogged != 0) return due;
    // check_source_lost speaks at the multiples of kSourceLostSec since the last frame.
    const int32_t d = static_cast<int32_t>(now - s->lastFrameTime);
    const uint32_t steps = d <= 0 ? 1 : static_cast<uint32_t>(d + kSourceLostSec - 1) / kSourceLostSec;
    const uint32_t t = s->lastFrameTime + steps * kSourceLostSec;
    return static_cast<int32_t>(t - due) < 0 ? t : due;
}

namespace {

void add_count(RtcpState *st, const rtp::SendCount &c) {
    st->packets += c.packets;
    st->octets += c.octets;
}

// A set the frame carries becomes the session's, so later key frames and the next
// announcement carry it too (a new resolution).
void take_set(const rtp::NalUnit &n, uint8_t *dst, int32_t *dstLen) {
    if (n.len <= 0 || n.len > static_cast<int>(sizeof(RTSP_CTX_T::sps))) return;
    memcpy(dst, n.data, static_cast<size_t>(n.len));
    *dstLen = n.len;
}

// In-band parameter sets: a key frame that lacks some gets the session's in front of it. The
// packets point into `sets`, which must last until the frame is sent.
int send_inband_sets(Session *s, rtp::Sink &sink, uint32_t *seq, const uint8_t *data, int len,
                     uint32_t timestamp, bool h265, RTSP_CTX_T &sets) {
    const rtp::FrameParamSets have = rtp::find_param_sets(data, len, h265);
    memset(&sets, 0, sizeof sets);
    RTSP_CTX_T &c = s->rtsp;
    pthread_mutex_lock(&s->paramLock);
    if (h265) take_set(have.vps, c.vps, &c.vpsLen);
    take_set(have.sps, c.sps, &c.spsLen);
    take_set(have.pps, c.pps, &c.ppsLen);
    if (have.key) {
        // Sent from a copy: ingest may take new sets meanwhile without waiting for the network.
        memcpy(sets.vps, c.vps, sizeof sets.vps);
        memcpy(sets.sps, c.sps, sizeof sets.sps);
        memcpy(sets.pps, c.pps, sizeof sets.pps);
        sets.vpsLen = c.vpsLen;
        sets.spsLen = c.spsLen;
        sets.ppsLen = c.ppsLen;
    }
    pthread_mutex_unlock(&s->paramLock);
    if (!have.key) return TOVANTA_OK;
    return rtp::send_param_sets(sink, seq, timestamp, h265, sets, have);
}

// The frame's packets in one go, once the packetizer took it (`packetized`); *count gets what
// was sent. A stop request seen meanwhile sends nothing: the frame would only be cut by TEARDOWN.
// *ticket names a UDP frame the connection holds: its counters wait for its outcome.
int send_batch(Session *s, bool video, const FrameBatch &batch, int packetized, rtp::SendCount *count,
               int *ticket) {
    *ticket = -1;
    if (packetized != TOVANTA_OK || batch.entries().empty() || stop_requested(s)) return packetized;
    // While more frames wait, this one waits in the outbox to leave with them; the last one of
    // the turn takes what waits along.
    const int rc = Connection(s).send_frame(video, batch, queue_has_frames(s->queue), ticket);
    if (rc == TOVANTA_ERR_CONNECTION) return rc;
    // A frame that did not leave whole is no sent frame (the connection logs refusals itself).
    if (rc != TOVANTA_OK) {
        if (rc != kSendRefused) TV_LOGW("send error[ret:%d]\n", rc);
        return rc;
    }
    *count = batch.count();
    if (*ticket < 0) add_count(video ? &s->videoRtcp : &s->audioRtcp, *count);
    return TOVANTA_OK;
}

// Each connection's video starts at a key frame (the connection's rule).
bool skip_until_key(Session *s, uint32_t mediaType, uint8_t frameType) {
    if (mediaType != MEDIA_TYPE_VIDEO || static_cast<int32_t>(s->rtsp.videoCodec) <= 0 || s->link == nullptr)
        return false;
    if (!s->link->keys().skip(frameType == FRAME_TYPE_KEY)) return false;
    s->videoSkipped += 1;
    return true;
}

// One AV1 temporal unit. A sequence header it carries becomes the session's, so later key
// frames and the next announcement carry it (a new resolution). The session's is copied under
// its lock: ingest may take one meanwhile; it goes before key frames that lack one when in-band
// repetition is on.
int packetize_av1_unit(Session *s, rtp::Sink &sink, uint32_t *seq, const uint8_t *data, int len, uint32_t ts) {
    static thread_local rtp::av1::Scratch scratch;
    const rtp::av1::TemporalUnit tu = rtp::av1::scan_temporal_unit(data, static_cast<size_t>(len), false);
    if (tu.valid && tu.sequenceHeader) av1_take_sequence_header(s, tu.seq.start, tu.seq.totalLen);
    uint8_t header[sizeof(RTSP_CTX_T::sps)];
    int headerLen = 0;
    pthread_mutex_lock(&s->paramLock);
    if (s->rtsp.spsLen > 0 && s->rtsp.spsLen <= static_cast<int32_t>(sizeof header)) {
        headerLen = s->rtsp.spsLen;
        memcpy(header, s->rtsp.sps, static_cast<size_t>(headerLen));
    }
    pthread_mutex_unlock(&s->paramLock);
    rtp::av1::Av1Args a;
    a.timestamp = ts;
    a.payloadMax = rtp_payload_max(s);
    a.threadFlag = &s->pushThreadFlag;
    rtp::av1::Obu o;
    rtp::av1::SequenceInfo info;
    if (headerLen > 0 && rtp::av1::parse_obu(header, static_cast<size_t>(headerLen), &o) == rtp::av1::ObuParse::kOk &&
        rtp::av1::parse_sequence_header(o.payload, o.payloadLen, &info))
        a.reducedStill = info.reducedStill;
    if (s->rtspExtra.inbandParams != 0 && headerLen > 0) {
        a.sequenceHeader = header;
        a.sequenceHeaderLen = headerLen;
    }
    return rtp::av1::packetize(sink, seq, data, len, a, scratch);
}

bool vpx_codec(uint32_t codec) { return codec == VIDEO_CODEC_VP8 || codec == VIDEO_CODEC_VP9; }

// VP8 and VP9 carry no parameter sets: in-band sets do not apply. The picture ID moves on
// with every frame packetized and goes on over a reconnect.
int packetize_vpx(Session *s, rtp::Sink &sink, uint32_t *seq, uint16_t *pictureId, const uint8_t *data, int len,
                  uint32_t ts) {
    if (s->rtsp.videoCodec == VIDEO_CODEC_VP8)
        return rtp::packetize_vp8(sink, seq, pictureId, data, len, ts, &s->pushThreadFlag, rtp_payload_max(s));
    const bool predicted = rtp::vp9_frame_info(data, len).predicted;
    return rtp::packetize_vp9(sink, seq, pictureId, data, len, predicted, ts, &s->pushThreadFlag, rtp_payload_max(s));
}

// Gives the frame lent by the queue back when the step ends, on every path.
class Loan {
public:
    explicit Loan(SS_QUEUE_OBJ_T *q) : q_(q) {}
    ~Loan() { queue_return(q_); }
    Loan(const Loan &) = delete;
    Loan &operator=(const Loan &) = delete;

private:
    SS_QUEUE_OBJ_T *q_;
};

// AAC frames of one turn that share a packet (TOVANTA_OPT_AAC_PER_PACKET): copied here as they
// come off the queue, sent when the next would not fit, when a video frame follows, or when
// the turn ends. Push thread only.
struct AacGather {
    uint8_t bytes[2 * RTP_PACKET_BUFFER_SIZE];
    uint8_t scratch[RTP_PACKET_BUFFER_SIZE];
    rtp::AacFrame frames[rtp::kMaxAacPerPacket];
    int count;
    int used;
    uint32_t timestamp;
};

AacGather &aac_gather() {
    thread_local AacGather g{};
    return g;
}

void raise_sent(Session *s, uint32_t mediaType, uint32_t length, uint8_t frameType, const uint8_t *data) {
    MEDIA_FRAME_T ev;
    memset(&ev, 0, sizeof ev);
    ev.mediaType = mediaType;
    ev.u32AVFrameLen = length;
    ev.frameType = frameType;
    ev.data = const_cast<unsigned char *>(data);
    raise_event(s, PUSH_EVENT_FRAME_SENT, &ev);
}

// Frames whose packets wait in the connection's outbox, or that it holds to send over UDP with
// the rest of the turn: their counters and FRAME_SENT come when the packets have left, so no
// frame is reported sent that a failed or refused send lost. Each keeps a copy of its bytes for
// the event. Push thread only.
constexpr int kInOutbox = -1;  // its outcome is that of the outbox
constexpr int kLeft = -2;      // sent already, waiting for those before it
struct DoneFrame {
    uint32_t mediaType;
    uint32_t length;
    uint8_t frameType;
    size_t at;  // of its bytes in Waiting::bytes
    size_t size;
    rtp::SendCount count;
    int ticket;  // a held frame's (Connection::outcome), else kInOutbox or kLeft
};

struct Waiting {
    std::vector<DoneFrame> frames;
    std::vector<uint8_t> bytes;
};

}  // namespace

// The session's own: on a shared loop its frames wait across the loop's calls to others.
struct PumpWaiting {
    Waiting w;
};

namespace {

Waiting &waiting(Session *s) {
    if (s->pumpWaiting == nullptr) s->pumpWaiting = new PumpWaiting();
    return s->pumpWaiting->w;
}

// Each frame as its packets fared, in order; an outbox not sent (sent false) lost its frames.
void settle_waiting(Session *s, bool sent) {
    if (s->pumpWaiting == nullptr) return;  // made when a frame first waits
    Waiting &w = waiting(s);
    Connection c(s);
    int logged = -1;
    for (const DoneFrame &f : w.frames) {
        int rc = f.ticket >= 0 ? c.outcome(f.ticket) : f.ticket == kLeft || sent ? TOVANTA_OK : TOVANTA_ERR_CONNECTION;
        if (rc == kFrameHeld) rc = TOVANTA_ERR_CONNECTION;
        if (rc != TOVANTA_OK) {
            // AAC frames sharing a packet share its ticket: one line for the packet.
            if (rc != kSendRefused && rc != TOVANTA_ERR_CONNECTION && f.ticket != logged)
                TV_LOGW("send error[ret:%d]\n", rc);
            logged = f.ticket;
            stats_frame_done(s, f.mediaType, rc, 0, 0);
            continue;
        }
        if (f.ticket >= 0) add_count(f.mediaType == MEDIA_TYPE_VIDEO ? &s->videoRtcp : &s->audioRtcp, f.count);
        stats_frame_done(s, f.mediaType, TOVANTA_OK, f.count.packets, f.count.octets);
        raise_sent(s, f.mediaType, f.length, f.frameType, f.size > 0 ? w.bytes.data() + f.at : nullptr);
    }
    w.frames.clear();
    w.bytes.clear();
    // A connection that failed keeps nothing of the turn.
    if (!sent) c.drop_pending();
    c.forget_outcomes();
}

void release_waiting(Session *s) { settle_waiting(s, true); }

void fail_waiting(Session *s) { settle_waiting(s, false); }

// A frame whose packets the connection took: done now when they have left, else once the
// outbox has been sent or the held frames have (the frames before it first, in order).
void frame_sent(Session *s, uint32_t mediaType, uint32_t length, uint8_t frameType, const uint8_t *data,
                size_t size, const rtp::SendCount &count, int ticket) {
    Connection c(s);
    if (ticket < 0 && !c.pending()) {
        release_waiting(s);
        stats_frame_done(s, mediaType, TOVANTA_OK, count.packets, count.octets);
        raise_sent(s, mediaType, length, frameType, data);
        return;
    }
    if (ticket < 0) ticket = c.interleaved() ? kInOutbox : kLeft;
    Waiting &w = waiting(s);
    const size_t at = w.bytes.size();
    if (size > 0) w.bytes.insert(w.bytes.end(), data, data + size);
    w.frames.push_back({mediaType, length, frameType, at, size, count, ticket});
}

// The gathered frames as one packet; TOVANTA_ERR_CONNECTION ends the cycle.
int send_aac_gather(Session *s) {
    AacGather &g = aac_gather();
    if (g.count == 0) return TOVANTA_OK;
    RTSP_CTX_T &ctx = s->rtsp;
    const uint32_t frameTs = ctx.audioTimestamp;
    ctx.audioTimestamp = g.timestamp;
    FrameBatch &batch = frame_batch();
    batch.clear();
    uint32_t seq = ctx.audioSeq;
    const int packed = rtp::packetize_aac_units(batch, &seq, ctx, s->rtspExtra.aacRawAu != 0, g.frames, g.count,
                                                g.scratch, sizeof g.scratch);
    ctx.audioTimestamp = frameTs;
    rtp::SendCount count;
    int ticket = -1;
    const int sent = send_batch(s, false, batch, packed, &count, &ticket);
    if (sent == TOVANTA_OK || sent == kSendRefused) ctx.audioSeq = seq;
    const int n = g.count;
    g.count = 0;
    g.used = 0;
    for (int i = 0; i < n; ++i) {
        const auto len = static_cast<uint32_t>(g.frames[i].len);
        if (sent != TOVANTA_OK) {
            stats_frame_done(s, MEDIA_TYPE_AUDIO, sent, i == 0 ? count.packets : 0, i == 0 ? count.octets : 0);
            continue;
        }
        frame_sent(s, MEDIA_TYPE_AUDIO, len, 0, g.frames[i].data, len, i == 0 ? count : rtp::SendCount{}, ticket);
    }
    return sent;
}

// An AAC frame when several may share a packet: true when it was taken (gathered, or sent
// with those before it), *rc the result of what was sent; false when it goes alone as ever (it
// does not fit a packet whole). What was gathered before it then leaves first.
bool gather_aac(Session *s, const uint8_t *data, int len, uint32_t ts, int *rc) {
    AacGather &g = aac_gather();
    const int per = static_cast<int>(option(s, TOVANTA_OPT_AAC_PER_PACKET));
    *rc = TOVANTA_OK;
    s->rtsp.audioTimestamp = ts;
    const rtp::AacFrame f{data, len};
    if (rtp::aac_units_fitting(s->rtspExtra.aacRawAu != 0, &f, 1) != 1 || len > static_cast<int>(sizeof g.bytes)) {
        *rc = send_aac_gather(s);
        return false;
    }
    if (g.count > 0) {
        g.frames[g.count] = f;
        const bool fits = g.count < per && g.used + len <= static_cast<int>(sizeof g.bytes) &&
                          rtp::aac_units_fitting(s->rtspExtra.aacRawAu != 0, g.frames, g.count + 1) == g.count + 1;
        if (!fits && (*rc = send_aac_gather(s)) == TOVANTA_ERR_CONNECTION) return true;
    }
    if (g.count == 0) g.timestamp = ts;
    memcpy(g.bytes + g.used, data, static_cast<size_t>(len));
    g.frames[g.count++] = {g.bytes + g.used, len};
    g.used += len;
    if (g.count >= per) {
        const int r = send_aac_gather(s);
        if (*rc == TOVANTA_OK) *rc = r;
    }
    return true;
}

}  // namespace

int pump_flush(Session *s) {
    if (send_aac_gather(s) == TOVANTA_ERR_CONNECTION || Connection(s).flush() != TOVANTA_OK) {
        fail_waiting(s);
        return TOVANTA_ERR_CONNECTION;
    }
    // Frames whose bytes a connection that never blocks still holds wait until they leave.
    if (!Connection(s).pending()) release_waiting(s);
    return TOVANTA_OK;
}

void pump_drop_pending(Session *s) {
    aac_gather().count = 0;
    aac_gather().used = 0;
    Connection(s).drop_pending();
    fail_waiting(s);
}

void pump_settle_turn(Session *s) {
    if (aac_gather().count != 0 || Connection(s).holds_datagrams()) pump_drop_pending(s);
}

void pump_writable(Session *s) {
    if (s->conn == nullptr) return;
    // A failure is the next flush's to tell: it ends the cycle.
    if (s->conn->on_writable() == TOVANTA_OK) release_waiting(s);
}

void pump_free(Session *s) {
    delete s->pumpWaiting;
    s->pumpWaiting = nullptr;
}

PumpResult pump_step(Session *s) {
    // Back-pressure: the queue keeps the frames until the socket takes what waits.
    if (Connection(s).backed_up()) return PumpResult::kIdle;
    uint32_t mediaType = 0;
    SS_FRAMEINFO_T info;
    memset(&info, 0, sizeof info);
    s->lastGetResult.store(TOVANTA_ERR_QUEUE_FULL);
    int got = TOVANTA_ERR_INVALID;
    // The frame is packetized where it lies in the ring; frameBuf takes only one that wraps.
    const uint8_t *data = nullptr;
    if (s->frameBuf.data != nullptr)
        got = queue_borrow(s->queue, &mediaType, &info, reinterpret_cast<uint8_t *>(s->frameBuf.data),
                           static_cast<uint32_t>(s->frameBuf.size), &data);
    Loan loan(s->queue);
    // What waits leaves before an empty queue is reported: a drained stop stops once it sees one.
    if (got != TOVANTA_OK && got != TOVANTA_OK_SPLIT_HEADER && got != TOVANTA_ERR_TOO_LARGE &&
        pump_flush(s) != TOVANTA_OK) {
        s->lastGetResult.store(got);
        return PumpResult::kEndCycle;
    }
    s->lastGetResult.store(got);
    if (got == TOVANTA_ERR_TOO_LARGE) return PumpResult::kSent;  // taken off; the next frame may wait
    if (got != TOVANTA_OK && got != TOVANTA_OK_SPLIT_HEADER) {
        stats_backlog_idle(s);
        check_source_lost(s);
        return PumpResult::kIdle;
    }
    s->lastFrameTime = now_sec();
    if (stats_backlog_skip(s, mediaType, info)) return PumpResult::kSent;
    if (skip_until_key(s, mediaType, info.frameType)) {
        stats_dropped_resume(s, mediaType);
        return PumpResult::kSent;
    }
    if (stats_latency_drop(s, mediaType, info)) return PumpResult::kSent;

    // The queue never holds more than the frame buffer, but its header is not trusted.
    int len = static_cast<int>(info.length > static_cast<uint32_t>(s->frameBuf.size)
                                   ? static_cast<uint32_t>(s->frameBuf.size)
                                   : info.length);
    int sent = TOVANTA_OK;
    rtp::SendCount doneCount;
    int doneTicket = -1;
    const bool video = mediaType == MEDIA_TYPE_VIDEO && static_cast<int32_t>(s->rtsp.videoCodec) > 0;
    const bool audio = mediaType == MEDIA_TYPE_AUDIO && static_cast<int32_t>(s->rtsp.audioCodec) > 0;
    // Ingest stamped the frame when it was pushed; a frame it did not stamp goes by its
    // capture time.
    uint32_t ts = 0, mediaMs = 0;
    if ((video || audio) && !frame_stamp(info, &ts, &mediaMs)) {
        const uint64_t capture = frame_capture_us(info.timestampSec, info.timestampUsec);
        ts = video ? video_rtp_timestamp(capture)
                   : audio_rtp_timestamp(capture, static_cast<int32_t>(rtp::audio_clock_rate(s->rtsp)));
    }
    if ((video || audio) && !live_note_frame(s, video)) {
        sent = TOVANTA_ERR_CONNECTION;
    } else if (audio && s->rtsp.audioCodec == AUDIO_CODEC_AAC && option(s, TOVANTA_OPT_AAC_PER_PACKET) > 1 &&
               gather_aac(s, data, len, ts, &sent)) {
        // Its counters and FRAME_SENT come when its packet leaves.
        if (sent == TOVANTA_ERR_CONNECTION) {
            TV_LOGW("Sending data fails, disconnect...\n");
            fail_waiting(s);
            return PumpResult::kEndCycle;
        }
        return PumpResult::kSent;
    } else if (video) {
        // Audio gathered before this frame leaves before it.
        if ((sent = send_aac_gather(s)) == TOVANTA_ERR_CONNECTION) {
            TV_LOGW("Sending data fails, disconnect...\n");
            fail_waiting(s);
            return PumpResult::kEndCycle;
        }
        sent = TOVANTA_OK;
        FrameBatch &batch = frame_batch();
        batch.clear();
        RTSP_CTX_T sets;
        uint32_t seq = s->rtsp.videoSeq;
        const bool h265 = s->rtsp.videoCodec == VIDEO_CODEC_H265;
        uint16_t pictureId = static_cast<uint16_t>(s->videoPictureId);
        if (s->rtsp.videoCodec == VIDEO_CODEC_AV1) {
            sent = packetize_av1_unit(s, batch, &seq, data, len, ts);
        } else if (vpx_codec(s->rtsp.videoCodec)) {
            sent = packetize_vpx(s, batch, &seq, &pictureId, data, len, ts);
        } else {
            if (s->rtspExtra.inbandParams != 0) sent = send_inband_sets(s, batch, &seq, data, len, ts, h265, sets);
            if (sent == TOVANTA_OK)
                sent = rtp::packetize_video(batch, &seq, data, len, ts, h265, &s->pushThreadFlag, rtp_payload_max(s));
        }
        rtp::SendCount count;
        sent = send_batch(s, true, batch, sent, &count, &doneTicket);
        // Part of a refused frame may have left: its numbers are used.
        if (sent == TOVANTA_OK || sent == kSendRefused) {
            s->rtsp.videoSeq = seq;
            s->videoPictureId = pictureId;
        }
        if (sent != TOVANTA_OK) stats_frame_done(s, mediaType, sent, count.packets, count.octets);
        doneCount = count;
    } else if (audio) {
        if ((sent = send_aac_gather(s)) == TOVANTA_ERR_CONNECTION) {
            TV_LOGW("Sending data fails, disconnect...\n");
            fail_waiting(s);
            return PumpResult::kEndCycle;
        }
        s->rtsp.audioTimestamp = ts;
        FrameBatch &batch = frame_batch();
        batch.clear();
        uint32_t seq = s->rtsp.audioSeq;
        rtp::SendCount count;
        sent = send_batch(s, false, batch,
                          rtp::packetize_audio(batch, &seq, s->rtsp, s->rtspExtra.aacRawAu != 0, data, len), &count,
                          &doneTicket);
        if (sent == TOVANTA_OK || sent == kSendRefused) s->rtsp.audioSeq = seq;
        if (sent != TOVANTA_OK) stats_frame_done(s, mediaType, sent, count.packets, count.octets);
        doneCount = count;
    } else {
        TV_LOGW("Unknown Media Type.  %d\n", static_cast<int>(mediaType));
        stats_frame_done(s, mediaType, TOVANTA_ERR_INVALID, 0, 0);
    }

    uint32_t now = now_sec();
    if (now - s->lastActivityTime > kSendLogSec) {
        TV_LOGD("Send data.  Ret: %d\n", sent);
        s->lastActivityTime = now_sec();
    }
    if (sent == TOVANTA_ERR_CONNECTION) {
        TV_LOGW("Sending data fails, disconnect...\n");
        s->sourceLostLogged = 0;
        fail_waiting(s);
        return PumpResult::kEndCycle;
    }
    s->sourceLostLogged = 0;
    // A frame the packetizer refused (audio longer than a packet, video without a start
    // code) is dropped; the connection is fine.
    if (sent != TOVANTA_OK) return PumpResult::kSent;

    frame_sent(s, mediaType, info.length, info.frameType, data, static_cast<size_t>(len), doneCount, doneTicket);
    return PumpResult::kSent;
}

}  // namespace tv
