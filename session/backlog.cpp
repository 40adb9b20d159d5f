#include "session/backlog.h"

namespace tv {
namespace {

bool end_gate(BacklogGate &g) {
    const bool engaged = g.engaged;
    g.phase = BacklogGate::kOff;
    return engaged;
}

void decide(BacklogGate &g, const BacklogFrame &f, const BacklogContext &c) {
    g.phase = BacklogGate::kOff;
    if (c.boundMs <= 0 || !f.pushSet || c.newestMs <= f.pushMs) return;
    const uint64_t backlog = c.newestMs - f.pushMs;
    const uint64_t bound = static_cast<uint64_t>(c.boundMs);
    if (backlog <= bound) return;
    g.engaged = true;
    g.backlogMs = backlog;
    g.newestMs = c.newestMs;
    g.deadlineMs = (c.nowMs > c.newestMs ? c.nowMs : c.newestMs) + 2 * bound;
    if (!c.hasVideo) {
        g.phase = BacklogGate::kToTime;
        g.cutMs = c.newestMs - bound;
        return;
    }
    g.phase = BacklogGate::kToKey;
    g.videoAt = false;
    g.audioAt = !c.hasAudio;
    // A key frame pushed before the oldest queued frame was sent on an earlier connection.
    if (c.key.set && c.key.newest && c.key.pushMs >= f.pushMs && c.key.pushMs <= c.newestMs) {
        g.key = c.key;
        g.keyFromMs = c.key.pushMs;
    } else {
        g.key = BacklogKey{};
        g.keyFromMs = c.newestMs + 1;
    }
}

// Audio at or after the key frame's media time; by push time when either lacks one.
bool audio_reached(const BacklogGate &g, const BacklogFrame &f) {
    if (!g.key.set) return false;
    if (g.key.mediaSet && f.mediaSet) return static_cast<int32_t>(f.mediaMs - g.key.mediaMs) >= 0;
    return f.pushSet && f.pushMs >= g.key.pushMs;
}

}  // namespace

void backlog_arm(BacklogGate &g) {
    g = BacklogGate{};
    g.phase = BacklogGate::kPending;
}

bool backlog_skip(BacklogGate &g, const BacklogFrame &f, const BacklogContext &c, bool *ended) {
    *ended = false;
    if (g.phase == BacklogGate::kPending) decide(g, f, c);
    if (g.phase == BacklogGate::kOff) return false;
    // No push time to tell, or the wait took too long: the gate ends and the frame goes.
    if (!f.pushSet || f.pushMs > g.deadlineMs) {
        *ended = end_gate(g);
        return false;
    }
    bool skip = false;
    if (g.phase == BacklogGate::kToTime) {
        // Pushed after the decision: the backlog is behind us.
        skip = f.pushMs < g.cutMs;
        if (!skip) *ended = end_gate(g);
    } else {
        if (f.video) {
            if (!g.videoAt && f.key && f.pushMs >= g.keyFromMs) {
                g.videoAt = true;
                // Audio goes by the key frame video really starts at.
                g.key.set = true;
                g.key.pushMs = f.pushMs;
                g.key.mediaSet = f.mediaSet;
                g.key.mediaMs = f.mediaMs;
            }
            skip = !g.videoAt;
        } else {
            if (!g.audioAt && audio_reached(g, f)) g.audioAt = true;
            skip = !g.audioAt;
        }
        if (g.videoAt && g.audioAt) *ended = end_gate(g);
    }
    if (skip) g.skipped[f.video ? 0 : 1]++;
    return skip;
}

bool backlog_idle(BacklogGate &g) {
    if (g.phase == BacklogGate::kOff || g.phase == BacklogGate::kToKey) return false;
    return end_gate(g);
}

}  // namespace tv
