/*
 * Holds back delta frames until a key frame passes, then lets everything through until
 * connection() sets the state back to kNothing.
 */
#include "link/key_resume.h"

#include "platform/log.h"

namespace tv {
namespace link {

bool KeyResume::skip(bool key) {
    if (state_ == State::kKeySent) return false;
    if (key) {
        state_ = State::kKeySent;
        return false;
    }
    if (state_ == State::kNothing) TV_LOGI("Video waits for a key frame on this connection, skipping delta frames\n");
    state_ = State::kSkipping;
    return true;
}

}  // namespace link
}  // namespace tv
