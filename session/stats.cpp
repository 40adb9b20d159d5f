/*
 * Counts what a session pushes, drops and sends, turns the counts into rates and congestion
 * events, and hands out a snapshot of them. A push stamps its frame before queuing it; when the
 * frame is taken, the stamp tells its lag to the latency and backlog gates, and the bytes sent are
 * added up for the next tick to turn into rates. Counters are relaxed atomics, so a snapshot may
 * mix slightly different moments. queueGuard covers the queue pointer and the folded overflow
 * counts, timelineLock the timeline and the newest key frame. The rate windows, gates and
 * congestion state have no lock here, so resets, ticks and gate calls must not overlap.
 */
#include "session/stats.h"
#include "queue/queue_internal.h"

#include <chrono>
#include <cstring>
#include <new>

#include "platform/guard.h"
#include "platform/log.h"
#include "rtp/rtcp.h"
#include "session/live.h"
#include "session/options.h"
#include "session/session_internal.h"
#include "tovanta/options.h"
#include "tovanta/rtp.h"

namespace tv {
namespace {

// Enough for counters that stand for themselves: no other data is published through them. What
// must be read as a whole is under a lock instead.
constexpr auto kRelaxed = std::memory_order_relaxed;
// Between frames the loop comes round this often while the rates still move; frames that
// come more often tick at each.
constexpr uint64_t kQuietTickMs = 100;
constexpr uint64_t kTickMs = 20;         // rates and congestion are looked at this often
// Span of the rates shown to the caller and carried in a congestion event. The congestion rule
// itself is fed rates over kCongestionHoldMs.
constexpr uint64_t kRateSpanMs = 1000;
// The report count of an RTCP packet has 5 bits, so one sender or receiver report holds at most 31
// blocks.
constexpr int kMaxBlocks = 31;
constexpr uint64_t kEnqueueStampSet = uint64_t{1} << 63;  // a stamp of 0 ms is still a stamp

// Where ingest leaves the enqueue time: the frame information's reserved bytes, which the
// queue stores with the frame.
void put_stamp(SS_FRAMEINFO_T *fi, uint64_t ms) {
    // The top bit marks the stamp as present: 5 ms is stored as 0x8000000000000005, and get_stamp
    // masks the bit off again.
    const uint64_t v = ms | kEnqueueStampSet;
    // Fills the first eight bytes of reserved2. The media time of frame_stamp_set starts at offset
    // 8, so neither stamp overwrites the other.
    memcpy(fi->reserved2, &v, sizeof v);
}

// False, with *ms untouched, for a frame whose mark bit is clear, as in zero-filled frame
// information.
bool get_stamp(const SS_FRAMEINFO_T &fi, uint64_t *ms) {
    uint64_t v;
    memcpy(&v, fi.reserved2, sizeof v);
    if ((v & kEnqueueStampSet) == 0) return false;
    *ms = v & ~kEnqueueStampSet;
    return true;
}

// The timeline's stamp: the RTP timestamp in reserved0, the media time in the last word of
// reserved2, and reserved1[0] set.
constexpr uint8_t kTimelineStampSet = 1;

// Null for a media type that is neither video nor audio, which callers must test. The session's
// stats must exist.
TV_SESSION_STATS::Stream *stream_of(Session *s, uint32_t mediaType) {
    if (mediaType == MEDIA_TYPE_VIDEO) return &s->stats->video;
    if (mediaType == MEDIA_TYPE_AUDIO) return &s->stats->audio;
    return nullptr;
}

// One atomic addition, so pushes from several threads at once lose no count.
void bump(std::atomic<uint64_t> &c, uint64_t by = 1) { c.fetch_add(by, kRelaxed); }

// A copy of the queue's figures, usable after the locks are released. All zero stands for no
// queue; overflow[0] is video, overflow[1] audio.
struct QueueFigures {
    uint32_t bytes = 0, capacity = 0, frames = 0, oldestMs = 0;
    uint32_t overflow[2] = {0, 0};
};

// Under the queue guard: the queue is not destroyed meanwhile. The queue's own lock is taken
// for a few loads and a peek at the oldest frame's header.
QueueFigures read_queue(SS_QUEUE_OBJ_T *q, uint64_t nowMs) {
    QueueFigures f;
    if (q == nullptr || q->pQueHeader == nullptr) return f;
    queue_lock(q);
    const SS_HEADER_T *h = q->pQueHeader;
    f.bytes = h->total_size;
    f.capacity = h->buf_size;
    f.frames = q->frameCount;
    f.overflow[0] = q->overflowDropped[0];
    f.overflow[1] = q->overflowDropped[1];
    queue_unlock(q);
    // The queue's lock is free between this count and the peek below, so the frame may be gone by
    // then. A failed peek leaves the age at 0.
    if (f.frames == 0) return f;
    SS_FRAMEINFO_T fi;
    memset(&fi, 0, sizeof fi);
    uint64_t stamp = 0;
    uint8_t key = 0;  // a peek fills the frame information only with a key flag asked for
    // nowMs was read before the locks, so the oldest frame can be newer than it. Without the nowMs
    // > stamp test, 100 - 101 would wrap and be reported as the largest age.
    if (queue_get(q, nullptr, nullptr, &fi, nullptr, &key, 0) >= 0 && get_stamp(fi, &stamp) && nowMs > stamp)
        f.oldestMs = static_cast<uint32_t>(nowMs - stamp > UINT32_MAX ? UINT32_MAX : nowMs - stamp);
    return f;
}

void log_backlog(const BacklogGate &g) {
    TV_LOGI("Backlog of %llu ms at connect: skipped %llu video and %llu audio frames to start near now\n",
            static_cast<unsigned long long>(g.backlogMs), static_cast<unsigned long long>(g.skipped[0]),
            static_cast<unsigned long long>(g.skipped[1]));
}

QueueFigures queue_figures(Session *s, uint64_t nowMs) {
    // Declared before the lock guard, hence destroyed after it: that order is what puts the output
    // after the unlock.
    LogDefer afterUnlock;  // the queue's lines reach the sink once queueGuard is free
    std::lock_guard<std::mutex> g(s->stats->queueGuard);
    QueueFigures f = read_queue(s->queue, nowMs);
    // The live queue counts its own drops, and stats_detach_queue has folded in those of earlier
    // queues: 3 folded and 2 live give 5.
    f.overflow[0] += static_cast<uint32_t>(s->stats->foldedOverflow[0]);
    f.overflow[1] += static_cast<uint32_t>(s->stats->foldedOverflow[1]);
    return f;
}

void raise_congestion(Session *s, CongestionEvent ev, uint32_t sendBps, uint32_t pushBps,
                      const QueueFigures &q) {
    TOVANTA_CONGESTION_T c;
    c.sendRateBps = sendBps;
    c.pushRateBps = pushBps;
    c.queueAgeMs = q.oldestMs;
    c.queueBytes = q.bytes;
    const bool on = ev == CongestionEvent::kRaise;
    // Stored before the event is raised, so a callback that asks for the statistics already finds
    // the new state.
    s->stats->congested.store(on ? 1 : 0, kRelaxed);
    TV_LOGI("%s: queue age %u ms, send %u bit/s, push %u bit/s\n", on ? "Congestion" : "Congestion cleared",
            c.queueAgeMs, sendBps, pushBps);
    // The record is a local, so its pointer is good only during the callback. No lock of the
    // statistics may be held here: a callback calling Tovanta_GetStats takes queueGuard itself.
    raise_event(s, on ? PUSH_EVENT_CONGESTION : PUSH_EVENT_CONGESTION_CLEARED, &c);
}

// A block whose LSR names no report we sent lately, or whose DLSR does not fit, keeps the
// round trip it had.
void take_report(TV_SESSION_STATS::Stream &st, const rtcp::ReportBlock &b, uint32_t arrival,
                 const rtcp::SentReports &sent) {
    st.fractionLost.store(b.fractionLost, kRelaxed);
    st.cumulativeLost.store(b.cumulativeLost, kRelaxed);
    st.jitter.store(b.jitter, kRelaxed);
    const int32_t rtt = rtcp::checked_rtt_ms(sent, arrival, b.lsr, b.dlsr);
    if (rtt >= 0) st.rttMs.store(rtt, kRelaxed);
    // A load and a store, not one atomic step: the count is exact only while one thread at a time
    // takes reports.
    st.reports.store(st.reports.load(kRelaxed) + 1, kRelaxed);
}

void take_rtcp(Session *s, const uint8_t *data, size_t len) {
    rtcp::ReportBlock blocks[kMaxBlocks];
    const int n = rtcp::parse_report_blocks(data, len, blocks, kMaxBlocks);
    // Zero blocks is not an error: the loop below then does nothing and the figures stay as they
    // were.
    if (n < 0) {
        TV_LOGD("RTCP from the server ignored: malformed (%d bytes)\n", static_cast<int>(len));
        return;
    }
    const uint64_t us = wall_us();  // read once: seconds and microseconds of one instant
    // The middle 32 bits of an NTP time count 1/65536 s, the unit of LSR and DLSR, so they can be
    // subtracted from each other: a difference of 6554 is about 100 ms.
    const uint32_t arrival =
        rtcp::ntp_middle32(rtcp::ntp_from_unix(us / 1000000u, static_cast<uint32_t>(us % 1000000u)));
    for (int i = 0; i < n; ++i) {
        // A block names the stream by our SSRC; one about another source says nothing of ours.
        if (blocks[i].ssrc == RTP_SSRC_VIDEO) take_report(s->stats->video, blocks[i], arrival, s->videoRtcp.sent);
        else if (blocks[i].ssrc == RTP_SSRC_AUDIO) take_report(s->stats->audio, blocks[i], arrival, s->audioRtcp.sent);
    }
}

void fill_stream(const TV_SESSION_STATS::Stream &st, uint32_t overflow, TOVANTA_STREAM_STATS_T *o) {
    o->framesPushed = st.pushed.load(kRelaxed);
    o->framesSent = st.sent.load(kRelaxed);
    // Two sources: pushes refused for lack of room, counted by stats_pushed, and the drops the
    // queue counted itself, passed in by the caller.
    o->droppedOverflow = st.dropOverflow.load(kRelaxed) + overflow;
    o->droppedLatency = st.dropLatency.load(kRelaxed);
    o->droppedRefused = st.dropRefused.load(kRelaxed);
    o->droppedResume = st.dropResume.load(kRelaxed);
    o->bytesSent = st.bytes.load(kRelaxed);
    o->packetsSent = st.packets.load(kRelaxed);
    o->sendRateBps = st.rateBps.load(kRelaxed);
    o->reportsReceived = st.reports.load(kRelaxed);
    o->fractionLost = st.fractionLost.load(kRelaxed);
    o->cumulativeLost = st.cumulativeLost.load(kRelaxed);
    o->jitter = st.jitter.load(kRelaxed);
    o->rttMs = st.rttMs.load(kRelaxed);
}

void reset_stream(TV_SESSION_STATS::Stream &st) {
    // The counters are cleared in groups because a braced list in a range-for needs elements of
    // one type; a counter of another width belongs in the other loop.
    for (auto *c : {&st.pushed, &st.sent, &st.dropOverflow, &st.dropLatency, &st.dropRefused, &st.dropResume, &st.bytes,
                    &st.packets, &st.dropBacklog})
        c->store(0, kRelaxed);
    for (auto *c : {&st.rateBps, &st.reports, &st.fractionLost, &st.jitter, &st.reanchors}) c->store(0, kRelaxed);
    st.cumulativeLost.store(0, kRelaxed);
    // -1 means no round trip measured yet, since 0 is a valid one. take_report stores no negative
    // value, so after the first measurement -1 returns only with a reset.
    st.rttMs.store(-1, kRelaxed);
    st.window.reset();
}

}  // namespace

// Takes the steady clock straight from std::chrono, so setting the time of day does not move it.
// Enqueue stamps and the times they are compared with must both come from here.
uint64_t mono_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Null when memory runs out. The calls below that take a session test for that and do nothing or
// return a neutral value; fill_stats leaves the test to its caller.
TV_SESSION_STATS *stats_create() { return new (std::nothrow) TV_SESSION_STATS(); }

void stats_destroy(TV_SESSION_STATS *st) { delete st; }

// Back to the figures of a session that has sent nothing. The windows and gates are rewritten
// without a lock, so no thread may be ticking or taking frames meanwhile.
void stats_reset(Session *s) {
    if (s->stats == nullptr) return;
    TV_SESSION_STATS &st = *s->stats;
    st.state.store(TOVANTA_STATE_IDLE, kRelaxed);
    st.stateSinceMs.store(mono_ms(), kRelaxed);
    for (auto *c : {&st.attempts, &st.established, &st.records, &st.newestEnqueueMs, &st.pushedBytes})
        c->store(0, kRelaxed);
    st.lastMediaMs.store(0, kRelaxed);
    {
        // The inner block frees timelineLock before queueGuard is taken below, so the two are not
        // nested.
        std::lock_guard<std::mutex> g(st.timelineLock);
        st.timeline = Timeline{};
        st.newestKey = BacklogKey{};
    }
    st.lastRtspStatus.store(0, kRelaxed);
    st.lastConnectReason.store(0, kRelaxed);
    st.congested.store(0, kRelaxed);
    reset_stream(st.video);
    reset_stream(st.audio);
    st.pushWindow.reset();
    st.sendWindow.reset();
    st.congestion = CongestionState{};
    st.latency = LatencyGate{};
    st.backlog = BacklogGate{};
    st.lastTickMs = 0;
    // Mixing in the address gives sessions reset within the same millisecond different seeds,
    // unless the low 32 bits of their addresses agree.
    st.random = static_cast<uint32_t>(mono_ms() * 2654435761u) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s));
    std::lock_guard<std::mutex> g(st.queueGuard);
    st.foldedOverflow[0] = st.foldedOverflow[1] = 0;
}

// The pointer is set under queueGuard, so q must be ready for use by then: a statistics call may
// read it at once. Detach an earlier queue first, or its overflow counts vanish from the totals.
void stats_attach_queue(Session *s, SS_QUEUE_OBJ_T *q) {
    if (s->stats == nullptr) {
        s->queue = q;
        return;
    }
    std::lock_guard<std::mutex> g(s->stats->queueGuard);
    s->queue = q;
}

// Gives the queue back to the caller. Once this returns, no reader under queueGuard still uses it,
// so the caller may destroy it.
SS_QUEUE_OBJ_T *stats_detach_queue(Session *s) {
    if (s->stats == nullptr) {
        SS_QUEUE_OBJ_T *q = s->queue;
        s->queue = nullptr;
        return q;
    }
    std::lock_guard<std::mutex> g(s->stats->queueGuard);
    SS_QUEUE_OBJ_T *q = s->queue;
    if (q != nullptr && q->pQueHeader != nullptr) {
        // Lock order: queueGuard first, then the queue's own lock, as in read_queue. Taking them
        // the other way round could deadlock.
        queue_lock(q);
        // Folded in the same hold of queueGuard that clears the pointer, so a snapshot neither
        // loses drops nor counts them twice: 4 folded and 3 live become 7 folded and none live.
        s->stats->foldedOverflow[0] += q->overflowDropped[0];
        s->stats->foldedOverflow[1] += q->overflowDropped[1];
        queue_unlock(q);
    }
    s->queue = nullptr;
    return q;
}

void stats_state(Session *s, uint32_t state) {
    if (s->stats == nullptr) return;
    // Setting the same state again must not restart the time in state. A repeated attempt while
    // connecting raises the attempt count but lets that time run on.
    if (s->stats->state.load(kRelaxed) == state) return;
    s->stats->stateSinceMs.store(mono_ms(), kRelaxed);
    s->stats->state.store(state, kRelaxed);
}

void stats_attempt(Session *s) {
    if (s->stats == nullptr) return;
    bump(s->stats->attempts);
    stats_state(s, TOVANTA_STATE_CONNECTING);
}

void stats_connected(Session *s) {
    if (s->stats == nullptr) return;
    bump(s->stats->established);
    stats_state(s, TOVANTA_STATE_HANDSHAKE);
}

void stats_sending(Session *s) {
    if (s->stats == nullptr) return;
    bump(s->stats->records);
    // Armed at each start of sending, so the frames that piled up while no connection was up are
    // judged anew for this one.
    backlog_arm(s->stats->backlog);
    stats_state(s, TOVANTA_STATE_SENDING);
}

void stats_rtsp_status(Session *s, int status) {
    if (s->stats != nullptr) s->stats->lastRtspStatus.store(status, kRelaxed);
}
void stats_connect_reason(Session *s, int reason) {
    if (s->stats != nullptr) s->stats->lastConnectReason.store(reason, kRelaxed);
}

// Call it before the frame enters the queue, which stores the stamp with it, and after
// frame_stamp_set: the media time is read back from the frame below.
void stats_stamp(Session *s, uint32_t mediaType, SS_FRAMEINFO_T *fi) {
    if (s->stats == nullptr) return;
    const uint64_t now = mono_ms();
    put_stamp(fi, now);
    TV_SESSION_STATS &st = *s->stats;
    // Several capture threads may push at once: the newest only moves forward.
    auto raise_to = [](std::atomic<uint64_t> &a, uint64_t v) {
        uint64_t cur = a.load(kRelaxed);
        // A failed exchange reloads cur, so the loop ends once another thread has stored something
        // newer: with v at 105 and 107 stored meanwhile, 107 stays.
        while (cur < v && !a.compare_exchange_weak(cur, v, kRelaxed)) {
        }
    };
    raise_to(st.newestEnqueueMs, now);
    // Media time in push order: B-frames and clock jumps never make a frame look late.
    uint32_t rtp = 0, mediaMs = 0;
    const bool media = frame_stamp(*fi, &rtp, &mediaMs);
    if (media) st.lastMediaMs.store(mediaMs, kRelaxed);
    // Noted before the store. A key frame the ring then refuses is never reached: the backlog
    // gate then starts video at the next key frame pushed, or ends at its time bound.
    if (mediaType != MEDIA_TYPE_VIDEO) return;
    std::lock_guard<std::mutex> g(st.timelineLock);
    // now was read before the lock, so an older push can get here after a newer one. With a key
    // frame of 200 noted, a delta frame of 198 arriving late must not clear newest.
    if (st.newestKey.set && st.newestKey.pushMs > now) return;
    if (fi->frameType != FRAME_TYPE_KEY) {
        st.newestKey.newest = false;  // a connect now would send this delta after the key frame
        return;
    }
    st.newestKey.set = true;
    st.newestKey.newest = true;
    st.newestKey.pushMs = now;
    // Without a timeline stamp mediaMs is just 0, and this flag keeps it from being taken for a
    // real time.
    st.newestKey.mediaSet = media;
    st.newestKey.mediaMs = mediaMs;
}

void frame_stamp_set(SS_FRAMEINFO_T *fi, uint32_t rtp, int64_t mediaUs) {
    fi->reserved0 = rtp;
    fi->reserved1[0] = kTimelineStampSet;
    // Keeps the milliseconds modulo 2^32, which wrap after about 49.7 days. Compare such times
    // only by their signed 32-bit difference, as stats_latency_drop does.
    const uint32_t ms = static_cast<uint32_t>(static_cast<uint64_t>(mediaUs / 1000));
    memcpy(fi->reserved2 + 8, &ms, sizeof ms);
}

// Leaves both outputs untouched when the frame has no timeline stamp, so callers set them to 0
// first.
bool frame_stamp(const SS_FRAMEINFO_T &fi, uint32_t *rtp, uint32_t *mediaMs) {
    if (fi.reserved1[0] != kTimelineStampSet) return false;
    *rtp = fi.reserved0;
    memcpy(mediaMs, fi.reserved2 + 8, sizeof *mediaMs);
    return true;
}

void stats_reanchored(Session *s, uint32_t mediaType) {
    if (s->stats == nullptr) return;
    if (TV_SESSION_STATS::Stream *st = stream_of(s, mediaType)) st->reanchors.fetch_add(1, kRelaxed);
}

int64_t mono_us() {
    using namespace std::chrono;
    return static_cast<int64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

bool stats_report_offset(Session *s, int64_t *offsetUs) {
    if (s->stats == nullptr) return false;
    std::lock_guard<std::mutex> g(s->stats->timelineLock);
    // Both clocks are read after the lock is taken, so waiting for it cannot make them stale
    // before the offset is worked out.
    return timeline_report_offset(s->stats->timeline, mono_us(), wall_us(), offsetUs);
}

void stats_pushed(Session *s, uint32_t mediaType, uint32_t len, int rc) {
    if (s->stats == nullptr) return;
    TV_SESSION_STATS::Stream *st = stream_of(s, mediaType);
    if (st == nullptr) return;
    // Counts each push, refused ones too. Of 10 pushes with 2 finding the queue full and 1 failing
    // otherwise, pushed grows by 10, dropOverflow by 2 and dropRefused by 1; the bytes of the
    // other 7 feed the push rate.
    bump(st->pushed);
    if (rc == TOVANTA_OK) {
        bump(s->stats->pushedBytes, len);
    } else if (rc == TOVANTA_ERR_QUEUE_FULL || rc == TOVANTA_ERR_WAIT_KEYFRAME) {
        // Refused for lack of room, or waiting for the key frame after such a refusal.
        bump(st->dropOverflow);
    } else {
        bump(st->dropRefused);
    }
}

bool stats_latency_drop(Session *s, uint32_t mediaType, const SS_FRAMEINFO_T &fi) {
    if (s->stats == nullptr) return false;
    TV_SESSION_STATS::Stream *st = stream_of(s, mediaType);
    if (st == nullptr) return false;
    const int64_t cap = option(s, TOVANTA_OPT_MAX_LATENCY_MS);
    int64_t lag = 0;
    uint64_t stamp = 0;
    uint32_t rtp = 0, mediaMs = 0;
    // Lag in media time is preferred, with enqueue time as the fallback. The signed 32-bit
    // difference survives the wrap: newest 5 and frame 4294967290 give 11 ms. A frame with neither
    // stamp has lag 0.
    if (frame_stamp(fi, &rtp, &mediaMs))
        lag = static_cast<int32_t>(s->stats->lastMediaMs.load(kRelaxed) - mediaMs);
    else if (get_stamp(fi, &stamp))
        lag = static_cast<int64_t>(s->stats->newestEnqueueMs.load(kRelaxed)) - static_cast<int64_t>(stamp);
    // The gate keeps state from frame to frame and a drop is counted here, so ask once for each
    // frame taken.
    if (!latency_drop(s->stats->latency, mediaType == MEDIA_TYPE_VIDEO, fi.frameType == FRAME_TYPE_KEY, lag, cap))
        return false;
    bump(st->dropLatency);
    return true;
}

bool stats_backlog_skip(Session *s, uint32_t mediaType, const SS_FRAMEINFO_T &fi) {
    if (s->stats == nullptr) return false;
    TV_SESSION_STATS &st = *s->stats;
    TV_SESSION_STATS::Stream *stream = stream_of(s, mediaType);
    if (stream == nullptr || st.backlog.phase == BacklogGate::kOff) return false;
    BacklogContext c;
    c.boundMs = 0;
    c.newestMs = 0;
    // A codec value of 0, or one that is negative when read as signed, means the session has no
    // such stream.
    c.hasVideo = static_cast<int32_t>(s->rtsp.videoCodec) > 0;
    c.hasAudio = static_cast<int32_t>(s->rtsp.audioCodec) > 0;
    // The bound, the newest push and the newest key frame are gathered only while the gate is
    // pending; in a later phase it goes by what it has kept.
    if (st.backlog.phase == BacklogGate::kPending) {
        // Read at each connection: a new bound counts from the next one on.
        c.boundMs = option(s, TOVANTA_OPT_CONNECT_BACKLOG_MS);
        c.newestMs = st.newestEnqueueMs.load(kRelaxed);
        c.nowMs = mono_ms();
        std::lock_guard<std::mutex> g(st.timelineLock);
        // Copied, so that timelineLock is free again before the gate decides and anything is
        // logged.
        c.key = st.newestKey;
    }
    BacklogFrame f;
    f.video = mediaType == MEDIA_TYPE_VIDEO;
    f.key = fi.frameType == FRAME_TYPE_KEY;
    f.pushMs = 0;
    f.pushSet = get_stamp(fi, &f.pushMs);
    uint32_t rtp = 0;
    f.mediaMs = 0;
    f.mediaSet = frame_stamp(fi, &rtp, &f.mediaMs);
    bool ended = false;
    const bool skip = backlog_skip(st.backlog, f, c, &ended);
    if (skip) bump(stream->dropBacklog);
    if (ended) log_backlog(st.backlog);
    return skip;
}

void stats_backlog_idle(Session *s) {
    if (s->stats == nullptr) return;
    if (backlog_idle(s->stats->backlog)) log_backlog(s->stats->backlog);
}

void stats_dropped_resume(Session *s, uint32_t mediaType) {
    if (s->stats == nullptr) return;
    if (TV_SESSION_STATS::Stream *st = stream_of(s, mediaType)) bump(st->dropResume);
}

void stats_frame_done(Session *s, uint32_t mediaType, int result, uint32_t packets, uint32_t octets) {
    if (s->stats == nullptr) return;
    TV_SESSION_STATS::Stream *st = stream_of(s, mediaType);
    if (st == nullptr) return;
    // Packets and bytes are added whatever the result, so those of a frame that failed halfway
    // still count in the rates.
    bump(st->packets, packets);
    // Payload plus the 12-byte fixed RTP header of each packet: 3 packets with 3000 octets add
    // 3036. Widening first keeps the sum from overflowing 32 bits.
    bump(st->bytes, uint64_t{octets} + uint64_t{packets} * 12u);
    // A frame cut off by a connection error counts neither as sent nor as refused.
    if (result == TOVANTA_OK) bump(st->sent);
    else if (result != TOVANTA_ERR_CONNECTION) bump(st->dropRefused);
}

void stats_tick(Session *s) {
    if (s->stats == nullptr) return;
    TV_SESSION_STATS &st = *s->stats;
    const uint64_t now = mono_ms();
    // Lets the pump call this after each frame at little cost. After a reset lastTickMs is 0, so
    // the first call can tick at once.
    if (now < st.lastTickMs + kTickMs) return;
    st.lastTickMs = now;

    for (TV_SESSION_STATS::Stream *m : {&st.video, &st.audio}) {
        const uint64_t bytes = m->bytes.load(kRelaxed);
        // The windows are given running totals, not increments, and rate_bps receives the current
        // total along with them.
        m->window.add(now, bytes);
        m->rateBps.store(m->window.rate_bps(now, bytes, kRateSpanMs), kRelaxed);
    }
    const uint64_t sent = st.video.bytes.load(kRelaxed) + st.audio.bytes.load(kRelaxed);
    const uint64_t pushed = st.pushedBytes.load(kRelaxed);
    // Remembers when a tick last saw the total move; stats_wait_ms uses it to decide how long to
    // go on ticking.
    if (sent != st.sentAtTick) {
        st.sentAtTick = sent;
        st.sentMs = now;
    }
    st.sendWindow.add(now, sent);
    st.pushWindow.add(now, pushed);

    // queue_figures has released its locks on return, so the event below is raised without them.
    const QueueFigures q = queue_figures(s, now);
    CongestionInput in;
    in.nowMs = now;
    in.queueAgeMs = q.oldestMs;
    in.sendBps = st.sendWindow.rate_bps(now, sent, kCongestionHoldMs);
    in.pushBps = st.pushWindow.rate_bps(now, pushed, kCongestionHoldMs);
    in.thresholdMs = static_cast<uint32_t>(option(s, TOVANTA_OPT_CONGESTION_MS));
    const CongestionEvent ev = congestion_step(st.congestion, in);
    if (ev != CongestionEvent::kNone)
        raise_congestion(s, ev, st.sendWindow.rate_bps(now, sent, kRateSpanMs),
                         st.pushWindow.rate_bps(now, pushed, kRateSpanMs), q);
}

// Tells the loop how long it may sleep before the next tick: -1 when no figure is moving, else
// kQuietTickMs, or kRateSpanMs while pushes do the ticking.
int stats_wait_ms(const Session *s, bool pushesTick) {
    if (s->stats == nullptr) return -1;
    const TV_SESSION_STATS &st = *s->stats;
    const uint64_t sent = st.video.bytes.load(kRelaxed) + st.audio.bytes.load(kRelaxed);
    // Bytes sent within a rate span (or not yet ticked) still move the rates.
    const bool moving = st.congestion.on || st.video.rateBps.load(kRelaxed) != 0 ||
                        st.audio.rateBps.load(kRelaxed) != 0 || sent != st.sentAtTick ||
                        mono_ms() <= st.sentMs + kRateSpanMs + kQuietTickMs;
    // Ticks must outlast the last bytes by the rate span, or the rates would freeze at their last
    // value. Bytes last seen at 5000 ms keep the loop ticking through 6100 ms, and longer while a
    // rate is nonzero or congestion is on.
    if (!moving) return -1;
    // Pushes that send tick the figures themselves: the loop looks once they have stopped.
    if (pushesTick && mono_ms() < st.lastTickMs + kQuietTickMs) return static_cast<int>(kRateSpanMs);
    // With pushesTick and a last tick at 5000 ms, a call at 5040 returns 1000, while one at 5150
    // gets here and returns 100.
    return static_cast<int>(kQuietTickMs);
}

void on_interleaved(Session *s, int channel, const uint8_t *data, size_t len) {
    if (s->stats == nullptr || data == nullptr) return;
    // Element 1 of each channel pair carries RTCP. Blocks are sorted by SSRC afterwards, so a
    // report counts for its stream whichever of the two channels brought it.
    if (channel == s->rtsp.videoInterleaved[1] || channel == s->rtsp.audioInterleaved[1]) take_rtcp(s, data, len);
}

void on_rtcp(Session *s, const uint8_t *data, size_t len) {
    if (s->stats != nullptr && data != nullptr) take_rtcp(s, data, len);
}

// Needs existing stats and room for a full record, since it clears and fills all of it.
// Tovanta_GetStats therefore passes a local one.
void fill_stats(Session *s, TOVANTA_STATS_T *out) {
    TV_SESSION_STATS &st = *s->stats;
    const uint64_t now = mono_ms();
    const QueueFigures q = queue_figures(s, now);
    memset(out, 0, sizeof *out);
    out->size = sizeof *out;
    out->state = st.state.load(kRelaxed);
    const uint64_t since = st.stateSinceMs.load(kRelaxed);
    // The state can change after now was read. Without the test, 500 - 501 would wrap to a huge
    // time.
    out->timeInStateMs = now > since ? now - since : 0;
    out->connectAttempts = st.attempts.load(kRelaxed);
    out->connectsEstablished = st.established.load(kRelaxed);
    out->recordsStarted = st.records.load(kRelaxed);
    out->lastRtspStatus = st.lastRtspStatus.load(kRelaxed);
    out->lastConnectReason = st.lastConnectReason.load(kRelaxed);
    out->queueBytes = q.bytes;
    out->queueCapacity = q.capacity;
    out->queueFrames = q.frames;
    out->queueOldestMs = q.oldestMs;
    out->congested = st.congested.load(kRelaxed);
    fill_stream(st.video, q.overflow[0], &out->video);
    fill_stream(st.audio, q.overflow[1], &out->audio);
    out->videoReanchors = st.video.reanchors.load(kRelaxed);
    out->audioReanchors = st.audio.reanchors.load(kRelaxed);
    out->videoBacklogSkipped = st.video.dropBacklog.load(kRelaxed);
    out->audioBacklogSkipped = st.audio.dropBacklog.load(kRelaxed);
}

}  // namespace tv

// Fills the caller's record up to the size the caller wrote into it, so size must be set before
// the call.
extern "C" int Tovanta_GetStats(TOVANTA_HANDLE handle, TOVANTA_STATS_T *out) {
    constexpr uint32_t kMinSize = 8;
    if (handle == nullptr || out == nullptr) {
        TV_LOGW("Tovanta_GetStats: null %s\n", handle == nullptr ? "handle" : "record");
        return TOVANTA_ERR_HANDLE;
    }
    auto *s = tv::Session::of(handle);
    return tv::guard("Tovanta_GetStats", TOVANTA_ERR_INVALID, [&] {
        // Read once, before anything is written: this value bounds the copy below.
        const uint32_t size = out->size;
        if (size < kMinSize || s->stats == nullptr) {
            TV_LOGW("Tovanta_GetStats: record size %u below %u\n", size, kMinSize);
            return TOVANTA_ERR_HANDLE;
        }
        TOVANTA_STATS_T full;
        tv::fill_stats(s, &full);
        // The smaller of the two sizes is copied. A caller with a shorter record gets the leading
        // fields and no write past its end; a longer record keeps its tail unchanged.
        const uint32_t n = size < sizeof full ? size : static_cast<uint32_t>(sizeof full);
        // Tells the caller how many bytes are valid. It must be set before the copy, which carries
        // it out.
        full.size = n;
        memcpy(out, &full, n);
        return TOVANTA_OK;
    });
}
