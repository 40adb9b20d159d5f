// The backlog at connect. Frames queued while no server listened go out as one burst once a
// connection reaches sending, and receivers that time packets by their arrival (a jitter
// buffer in slave mode) record such a burst without usable times. A live stream therefore
// starts near now: when the oldest queued frame was pushed more than the bound before the
// newest, the pump skips to the newest queued video key frame, and audio from that key frame's
// media time on; with no key frame to go to (no video, or none queued), every frame pushed
// more than the bound before the newest is skipped. Frames pushed after the decision are never
// skipped, so the gate always ends. Pure: every input comes in as an argument.
#pragma once

#include <cstdint>

namespace tv {

// The newest video key frame ingest queued: its push time and its media time (ms, modulo 2^32).
struct BacklogKey {
    bool set = false;
    uint64_t pushMs = 0;
    bool mediaSet = false;
    uint32_t mediaMs = 0;
};

// One frame as the pump takes it off the queue.
struct BacklogFrame {
    bool video;
    bool key;
    bool pushSet;      // the frame carries its push time
    uint64_t pushMs;
    bool mediaSet;     // the frame carries its media time
    uint32_t mediaMs;
};

// What the gate decides from, read when the connection's first frame comes.
struct BacklogContext {
    int64_t boundMs;    // 0: the whole backlog is sent
    uint64_t newestMs;  // push time of the newest frame queued
    bool hasVideo;      // the session sends video (and audio) at all
    bool hasAudio;
    BacklogKey key;
};

struct BacklogGate {
    enum Phase : uint8_t { kOff, kPending, kToKey, kToTime };
    Phase phase = kOff;
    bool engaged = false;   // the bound was passed on this connection
    bool videoAt = false;   // kToKey: video reached the key frame
    bool audioAt = false;   // kToKey: audio reached its media time
    uint64_t newestMs = 0;  // the backlog ends with the frame pushed then
    uint64_t cutMs = 0;     // kToTime: frames pushed before this are skipped
    BacklogKey key;         // kToKey: where video starts
    uint64_t backlogMs = 0; // push time between the oldest and the newest frame queued
    uint64_t skipped[2] = {0, 0};  // video, audio
};

// A connection reached sending: its first frame decides.
void backlog_arm(BacklogGate &g);

// True when the frame is to be skipped (counted in g.skipped). *ended is set when the gate ended
// with this frame and had engaged: the caller says how many were skipped.
bool backlog_skip(BacklogGate &g, const BacklogFrame &f, const BacklogContext &c, bool *ended);

// The queue is empty: the backlog is gone. True when the gate ended now and had engaged.
bool backlog_idle(BacklogGate &g);

}  // namespace tv
