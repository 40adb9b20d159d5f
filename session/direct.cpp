#include "session/direct.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "queue/reader.h"
#include "session/connection.h"
#include "session/live.h"
#include "session/options.h"
#include "session/session_internal.h"
#include "session/stats.h"
#include "tovanta/options.h"
#include "tovanta/stats.h"
#include "tovanta/tovanta.h"

namespace tv {
namespace {

// As many frames as a loop's turn takes before it looks at the connection again.
constexpr int kFramesPerSend = 64;

// The events of one push's send, with copies of what their payloads point at.
struct HeldEvent {
    int code;
    size_t at;    // of the payload record in EventHold::bytes
    size_t data;  // FRAME_SENT: of the frame's bytes in EventHold::bytes
};

struct EventHold {
    const Session *s = nullptr;
    std::vector<HeldEvent> events;
    std::vector<uint8_t> bytes;
};

thread_local int t_loopCalls = 0;             // a loop's call of a session runs on this thread
thread_local EventHold *t_hold = nullptr;     // a push sends here: its events wait
thread_local const Session *t_raising = nullptr;  // the session a push sends for or raises events of

EventHold &hold_store() {
    thread_local EventHold h;
    return h;
}

// Records start aligned, so a payload is read in place.
size_t append(EventHold &h, const void *p, size_t n) {
    constexpr size_t kAlign = alignof(std::max_align_t);
    h.bytes.resize((h.bytes.size() + kAlign - 1) / kAlign * kAlign);
    const size_t at = h.bytes.size();
    const auto *b = static_cast<const uint8_t *>(p);
    h.bytes.insert(h.bytes.end(), b, b + n);
    return at;
}

// What the loop would otherwise find: sent here when nothing else waits, and true when nothing
// is left for it. Under the I/O lock.
bool send_here(Session *s) {
    const uint32_t far = now_sec() + 86400u;
    const uint32_t reportDue = live_next_due(s, far);
    PumpResult r = PumpResult::kSent;
    for (int n = 0; n < kFramesPerSend && r == PumpResult::kSent && !stop_requested(s); ++n) r = pump_step(s);
    bool ended = r == PumpResult::kEndCycle;
    if (!ended && pump_flush(s) != TOVANTA_OK) ended = true;
    pump_settle_turn(s);  // this thread's send buffers hold nothing of the session afterwards
    stats_tick(s);
    if (ended) {
        s->directEnded = true;
        s->directReady = false;
        return false;
    }
    Connection c(s);
    const bool left = queue_has_frames(s->queue) || c.pending() || (s->conn != nullptr && s->conn->wants_write()) ||
                      stop_requested(s) || live_next_due(s, far) != reportDue;
    if (left) s->directReady = false;
    return !left;
}

// A datagram send waits only when its socket's buffer is full: a push sends over UDP only the
// frame it brought, and only when the buffer has room for it twice over (the kernel counts
// its own bookkeeping against the same buffer).
bool room_for(Session *s, uint32_t mediaType, uint32_t length) {
    if (Connection(s).interleaved()) return true;
    constexpr size_t kSlack = 64 * 1024;
    return s->conn != nullptr && queue_frames(s->queue) == 1 &&
           s->conn->datagram_room(mediaType == MEDIA_TYPE_VIDEO ? 0 : 1, 2 * size_t{length} + kSlack);
}

}  // namespace

LoopCall::LoopCall(Session *s) : s_(s) {
    pthread_mutex_lock(&s->ioLock);
    ++t_loopCalls;
    s->directReady = false;
}

LoopCall::~LoopCall() {
    release();
    --t_loopCalls;
}

void LoopCall::release() {
    if (!held_) return;
    held_ = false;
    pthread_mutex_unlock(&s_->ioLock);
}

void direct_ready(Session *s, bool ready) { s->directReady = ready; }

bool direct_wanted(const Session *s) { return option(s, TOVANTA_OPT_SEND_FROM_CALLER) != 0 && s->secure == 0; }

bool direct_send(Session *s, uint32_t mediaType, uint32_t length) {
    // A loop's thread sends for nobody inside a call, and a push from an event of this thread's
    // own send queues.
    if (t_loopCalls > 0 || t_raising != nullptr) return false;
    if (s->loopState.load(std::memory_order_acquire) != kLoopWaiting) return false;
    EventHold &hold = hold_store();
    hold.s = s;
    hold.events.clear();
    hold.bytes.clear();
    bool done = false;
    {
        LogDefer lines;  // no log sink runs under the lock
        if (pthread_mutex_trylock(&s->ioLock) != 0) return false;
        if (s->directReady && !stop_requested(s) && room_for(s, mediaType, length)) {
            t_hold = &hold;
            t_raising = s;
            done = send_here(s);
            t_hold = nullptr;
        }
        pthread_mutex_unlock(&s->ioLock);
    }
    for (const HeldEvent &e : hold.events) {
        void *payload = e.at == SIZE_MAX ? nullptr : hold.bytes.data() + e.at;
        if (e.code == PUSH_EVENT_FRAME_SENT) {
            auto *f = static_cast<MEDIA_FRAME_T *>(payload);
            f->data = e.data == SIZE_MAX ? nullptr : hold.bytes.data() + e.data;
        }
        raise_event(s, e.code, payload);
    }
    hold.events.clear();
    t_raising = nullptr;
    return done;
}

bool hold_event(Session *s, int eventCode, const void *payload) {
    EventHold *h = t_hold;
    if (h == nullptr || h->s != s) return false;
    HeldEvent e{eventCode, SIZE_MAX, SIZE_MAX};
    if (payload != nullptr) {
        switch (eventCode) {
            case PUSH_EVENT_FRAME_SENT: {
                const auto *f = static_cast<const MEDIA_FRAME_T *>(payload);
                if (f->data != nullptr && f->u32AVFrameLen > 0) e.data = append(*h, f->data, f->u32AVFrameLen);
                e.at = append(*h, f, sizeof *f);
                break;
            }
            case PUSH_EVENT_RTSP_STATUS: e.at = append(*h, payload, sizeof(TOVANTA_RTSP_STATUS_T)); break;
            case PUSH_EVENT_CONGESTION:
            case PUSH_EVENT_CONGESTION_CLEARED: e.at = append(*h, payload, sizeof(TOVANTA_CONGESTION_T)); break;
            // No other event comes from sending; one that did would be raised at once, where
            // stop and release are refused all the same.
            default: return false;
        }
    }
    h->events.push_back(e);
    return true;
}

bool raising_held_events(const Session *s) { return t_raising == s; }

}  // namespace tv
