// The queue writer as frame ingest uses it: SSQ_AddData, plus what overflow did to video.
#pragma once

#include <cstdint>

#include "tovanta/queue.h"

namespace tv {

// SSQ_AddData. *videoCut becomes true when making room deleted video frames and left no
// video key frame for the video frames that follow: video must start again at a key frame.
int queue_add(SS_QUEUE_OBJ_T *q, uint32_t channelId, uint32_t mediaType, const SS_FRAMEINFO_T *fi,
              const uint8_t *data, uint32_t allowDrop, bool *videoCut);

}  // namespace tv
