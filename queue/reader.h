// The push thread's read of the queue: the oldest frame without a copy where it can be had.
#pragma once

#include <cstdint>

#include "tovanta/queue.h"

namespace tv {

// Takes the oldest frame off the queue like SSQ_GetData with consume (same results). Bytes
// that lie in one piece in the ring are lent when the frame takes at most an eighth of the
// ring: *data points at them and the writer leaves them alone (it deletes and stores around
// them) until queue_return. Other frames (wrapped, or large) are copied into spare and *data
// points there. A frame longer than spareSize, lent or not, is taken off and dropped with a
// log line (TOVANTA_ERR_TOO_LARGE): what is handed out always fits spare. One loan at a time.
int queue_borrow(SS_QUEUE_OBJ_T *q, uint32_t *mediaType, SS_FRAMEINFO_T *fi, uint8_t *spare, uint32_t spareSize,
                 const uint8_t **data);

// True while the queue holds a frame not yet taken.
bool queue_has_frames(SS_QUEUE_OBJ_T *q);
// Frames the queue holds now.
uint32_t queue_frames(SS_QUEUE_OBJ_T *q);

// Ends the loan of the last queue_borrow; a copied frame needs none, a second call is harmless.
void queue_return(SS_QUEUE_OBJ_T *q);

}  // namespace tv
