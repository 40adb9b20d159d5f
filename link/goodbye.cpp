/*
 * Decides from plain flags whether an ending connection sends TEARDOWN, and recognises the
 * response that ends the wait for it.
 */
#include "link/goodbye.h"

#include "rtsp/message.h"

namespace tv {
namespace link {

Goodbye goodbye_rule(const GoodbyeIn &in) {
    // && binds tighter than ||, so a named session alone is enough.
    if (in.stopped) return (in.recordAnswered && in.recording) || in.sessionNamed ? Goodbye::kOnStop : Goodbye::kNone;
    if ((!in.recordAnswered || in.transportMoved) && in.hasSessionId) return Goodbye::kFreePath;
    return Goodbye::kNone;
}

bool TeardownWait::answers(std::string_view message) const {
    const Message m = parse_message(message);
    return m.kind == Message::kResponse && (m.cseq < 0 || m.cseq == cseq_);
}

}  // namespace link
}  // namespace tv
