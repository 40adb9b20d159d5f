// Saying goodbye to the server: whether a connection that ends sends TEARDOWN, and the bounded
// wait for its answer. Pure: the driver passes what it knows and its milliseconds in.
#pragma once

#include <cstdint>
#include <string_view>

namespace tv {
namespace link {

constexpr uint64_t kTeardownWaitMs = 200;  // longest wait for the answer to TEARDOWN

enum class Goodbye {
    kNone,      // close at once
    kOnStop,    // TEARDOWN that stop waits for (it has begun once the driver says so)
    kFreePath,  // TEARDOWN so the server frees the path for the next connection
};

struct GoodbyeIn {
    bool stopped;         // the loop ended on stop with the connection still up
    bool recordAnswered;  // RECORD was answered on this connection
    bool recording;       // the session is sending on it (stop leaves time for TEARDOWN)
    bool sessionNamed;    // the server named a session on it
    bool hasSessionId;    // the dialogue holds the server's session identifier
    bool transportMoved;  // the next connection goes over the other transport
};

// On stop: goodbye to a server that records us, or that named a session during the handshake
// (else that session holds the path until it times out). Without stop: a handshake that failed
// after the server named the session, or a recording that moves to TCP, frees the path, or
// the next ANNOUNCE would be refused meanwhile; only requests went on that connection, so the
// send does not block.
Goodbye goodbye_rule(const GoodbyeIn &in);

// The wait for the answer to one TEARDOWN. Its clock is the driver's real milliseconds, so
// the wait is bounded in real time under a test clock too.
class TeardownWait {
public:
    void sent(int32_t cseq, uint64_t nowMs) {
        cseq_ = cseq;
        due_ = nowMs + kTeardownWaitMs;
    }
    // A whole message from the server ends the wait when it answers the TEARDOWN: a response
    // with its CSeq or none. Any status will do (some servers answer TEARDOWN on an
    // interleaved session with 501).
    bool answers(std::string_view message) const;
    bool expired(uint64_t nowMs) const { return nowMs >= due_; }
    uint64_t due() const { return due_; }

private:
    int32_t cseq_ = 0;
    uint64_t due_ = 0;
};

}  // namespace link
}  // namespace tv
