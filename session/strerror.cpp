#include "tovanta/codes.h"
#include "tovanta/tovanta.h"

// Several codes share a value; the text names every meaning the value has, so a caller that
// only has the number still learns where to look.
extern "C" const char *Tovanta_StrError(int code) {
    switch (code) {
    case TOVANTA_OK:
        return "success";
    case TOVANTA_ERR_INVALID:
        return "invalid argument, session not started or stopping, frame too long, or general failure";
    case TOVANTA_ERR_ALREADY_STARTED:  // also ARG2, WAIT_KEYFRAME, NO_CALLBACK, NOT_BUILT, ALLOC, BIND
        return "session already started (start), waiting for a video key frame (push), no event "
               "callback installed, request could not be built, allocation failed, bind failed, "
               "or second argument invalid (socket routines)";
    case TOVANTA_ERR_ARG3:
        return "length or size invalid (socket routines)";
    case TOVANTA_ERR_TOO_LARGE:
        return "frame longer than the reader's buffer; taken off the queue and dropped";
    case TOVANTA_ERR_NOT_CONNECTED:
        return "frame dropped: the pusher is not connected (Java push)";
    case TOVANTA_ERR_HANDLE:
        return "null handle or invalid argument at start or set-callback (the log names it)";
    case TOVANTA_ERR_CONNECTION:  // also QUEUE_FULL
        return "connection unusable (send), or the full queue could not make room (push)";
    case TOVANTA_OK_SPLIT_HEADER:  // also RECORD_ANSWERED
        return "success: the frame header wrapped the ring's end (queue reader), or RECORD was "
               "answered (RTSP handler)";
    default:
        return "unknown result code";
    }
}
