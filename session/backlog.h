// The backlog at connect. Frames queued while no server listened would go out as one burst once
// a connection reaches sending, and receivers that time packets by their arrival (a jitter
// buffer in slave mode) record such a burst without usable times. So when the oldest queued
// frame was pushed more than the bound before the newest, a connection never sends a burst:
//  - video starts at the newest queued key frame when no video frame was pushed after it (the
//    burst would be that one frame); otherwise every queued video frame is skipped and video
//    starts at the first key frame pushed after the decision;
//  - audio starts at the media time of the key frame video starts at (by push time when either
//    lacks a media time);
//  - without video in the session, the frames pushed more than the bound before the newest are
//    skipped, so at most the bound's own frames go at once.
// Frames pushed after video and audio reached their start go as pushed. The wait for a key frame
// is bounded: a frame pushed more than twice the bound after the decision ends the gate and goes
// (the pump's own wait for a key frame then keeps deltas back). Pure: every input comes in as an
// argument.
#pragma once

#include <cstdint>

namespace tv {

// The newest video key frame ingest queued: its push time and its media time (ms, modulo 2^32).
struct BacklogKey {
    bool set = false;
    bool newest = false;  // no video frame was pushed after it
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
    uint64_t nowMs = 0;  // when the decision is made, on the push clock
};

struct BacklogGate {
    enum Phase : uint8_t { kOff, kPending, kToKey, kToTime };
    Phase phase = kOff;
    bool engaged = false;   // the bound was passed on this connection
    bool videoAt = false;   // kToKey: video reached its key frame
    bool audioAt = false;   // kToKey: audio reached the key frame's media time
    uint64_t newestMs = 0;  // the backlog ends with the frame pushed then
    uint64_t cutMs = 0;     // kToTime: frames pushed before this are skipped
    uint64_t keyFromMs = 0; // kToKey: video starts at a key frame pushed at or after this
    uint64_t deadlineMs = 0;  // a frame pushed after this ends the gate
    BacklogKey key;         // kToKey: where audio starts (known ahead when the key is queued)
    uint64_t backlogMs = 0; // push time between the oldest and the newest frame queued
    uint64_t skipped[2] = {0, 0};  // video, audio
};

// A connection reached sending: its first frame decides.
void backlog_arm(BacklogGate &g);

// True when the frame is to be skipped (counted in g.skipped). *ended is set when the gate ended
// with this frame and had engaged: the caller says how many were skipped.
bool backlog_skip(BacklogGate &g, const BacklogFrame &f, const BacklogContext &c, bool *ended);

// The queue is empty. Without video the backlog is gone and the gate ends; video still waits
// for its key frame. True when the gate ended now and had engaged.
bool backlog_idle(BacklogGate &g);

}  // namespace tv
