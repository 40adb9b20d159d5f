// The publishing dialogue as a step function: one whole message from the server in, the
// next request (or the answer to a request of the server's) out, with the new dialogue
// state in the context and what the caller must do. No socket: the caller sends.
//
//   ANNOUNCE -> SETUP video -> [SETUP audio] -> RECORD -> recording
//
// The state is RtspExtra::dialogueStep (the request awaiting its answer) together with
// cseq (the next CSeq; the request awaiting its answer carries cseq - 1) and the credentials'
// auth, kept apart from the context. Without credentials (null) a 401 is an error answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rtsp/credentials.h"
#include "rtsp/rtsp_extra.h"
#include "tovanta/records.h"

namespace tv {

enum DialogueStep : uint32_t {
    kStepNone = 0,
    kStepAnnounce = 1,
    kStepSetupVideo = 2,
    kStepSetupAudio = 3,
    kStepRecord = 4,
    kStepRecording = 5,  // RECORD answered: keep-alive answers and requests of the server
};

// AuthState::retried bits: which repetition the request awaiting its answer is.
constexpr uint32_t kRetriedCredentials = 1;  // after a 401 to a request without them
constexpr uint32_t kRetriedStale = 2;        // after a 401 with stale=true

// A non-2xx status answering one of our requests.
struct Refusal {
    const char *method = "";  // the request it answers
    int code = 0;             // 0: nothing was refused
    int32_t cseq = -1;        // the answer's CSeq; -1 when it has none
    std::string reason;
    std::string location;  // a 3xx: its Location header, "" when it has none
};

enum class Outcome {
    kNothing,         // nothing to send (a stale duplicate, a keep-alive answer)
    kSend,            // send `text` and go on
    kRecordAnswered,  // RECORD was answered: media may flow
    kFailed,          // the answer ends the cycle
};

struct StepResult {
    Outcome outcome = Outcome::kNothing;
    std::string text;      // kSend: a request of the dialogue, or the answer to a server request
    uint32_t command = 0;  // RTSP_CMD_* of a request in text; 0 for an answer
    Refusal refusal;
};

// A new connection: numbering and authentication start over.
void dialogue_begin(RTSP_CTX_T &ctx, RtspExtra &x, Credentials *cred);

// Writes the request of a step (kStepAnnounce..kStepRecord) with the next CSeq into buf and
// returns its length; the context takes the step (and its command code in lastCommand), cseq
// advances. -1, nothing changed, when it cannot be built or does not fit cap. ANNOUNCE
// carries ctx.sdp as it is.
int dialogue_request(RTSP_CTX_T &ctx, RtspExtra &x, Credentials *cred, const PUSH_SOCKETS_T &sockets, uint32_t step,
                     const char *url, char *buf, size_t cap);

// One message (a whole response or request, as the framer hands it out).
StepResult dialogue_step(RTSP_CTX_T &ctx, RtspExtra &x, Credentials *cred, PUSH_SOCKETS_T &sockets,
                         std::string_view message, const char *url);

// The one rule for the Session line of a SETUP: only the second stream's SETUP carries it.
inline bool setup_names_session(int stream) { return stream != 1; }

// The session identifier requests carry: the whole one the server gave when the record's
// field holds its beginning, else the field.
std::string_view request_session_id(const RTSP_CTX_T &ctx, const RtspExtra &x);

// Stores an identifier (without parameters): whole in the context's own field, cut in the
// record's. False when it is longer than kMaxSessionId.
bool store_session_id(RTSP_CTX_T &ctx, RtspExtra &x, std::string_view id);

}  // namespace tv
