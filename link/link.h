// One RTSP publishing connection as a pure cycle: inputs (connected, bytes received, the time,
// frames available, a broken send, the peer's close, stop) in, actions out, plus the next
// deadline. No socket, thread or clock: the driver performs the actions and passes steady
// milliseconds in, so a table of inputs pins the whole cycle.
//
//   idle -> connecting -> handshake -> recording -> (teardown) -> done
//              ^   |          |            |
//              |   v          v            v
//              +- paused <----+------------+   (or gave up)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtsp/credentials.h"
#include "rtsp/dialogue.h"
#include "rtsp/rtsp_extra.h"
#include "tovanta/records.h"

namespace tv {
namespace link {

constexpr uint64_t kNever = UINT64_MAX;
constexpr uint64_t kStallLimitMs = 5000;      // handshake: no progress for longer ends the cycle
constexpr uint64_t kReportIntervalMs = 5000;  // RTCP sender report per stream
constexpr uint64_t kTeardownWaitMs = 200;     // longest wait for the answer to TEARDOWN
constexpr uint64_t kFastReconnectMs = 5000;   // a connection that sent this long is reconnected at once
constexpr uint32_t kFixedPauseMs = 1000;
constexpr uint32_t kMaxRedirects = 3;
constexpr size_t kRecvCap = 64 * 1024;

struct Settings {
    uint32_t maxAttempts = 0;      // cycles in a row that never reach sending before giving up; 0: never
    bool backoff = false;          // the pause doubles per failure up to backoffCapMs
    uint32_t backoffCapMs = 30000;
    uint32_t udpWatchdogSec = 0;   // over UDP, silence of receiver reports that moves the session to TCP
    bool udpStrict = false;        // a 461 to SETUP is an error, not a reason to go interleaved
    bool tlsAvailable = false;     // an rtsps redirect can be followed
    uint32_t seed = 1;             // jitter of the back-off
};

enum class Phase { kIdle, kConnecting, kHandshake, kRecording, kTeardown, kPaused, kGaveUp, kDone };

enum class Act {
    kConnect,       // open the RTSP connection to the current server
    kSendRequest,   // text: a request or an answer on the RTSP connection
    kSendMedia,     // run the pump over the queue
    kSendReport,    // video: the stream whose sender report is due
    kInterleaved,   // text: an interleaved frame of channel `code` from the server (RTCP)
    kClose,         // close the RTSP connection
    kPause,         // at: the pause lasts until then
    kEvent,         // code: PUSH_EVENT_*; status holds the RTSP_STATUS payload
    kGiveUp,        // no more attempts
    kFallBackToTcp, // the driver moves the session to TCP for the next connection; text: the cause
    kRedirect,      // text: the URL the next connection goes to
    kDone,          // the cycle is over for good (stop); the driver raises STOPPED
};

struct Action {
    explicit Action(Act a) : act(a) {}
    Act act;
    int code = 0;
    bool video = false;
    uint64_t at = 0;
    std::string text;
    Refusal status;  // kEvent with PUSH_EVENT_RTSP_STATUS
};

using Actions = std::vector<Action>;

class Link {
public:
    // ctx, x and cred stay the caller's records; the link reads and writes them only inside its
    // calls. x holds the dialogue's place on the connection beside the session's settings.
    Link(RTSP_CTX_T &ctx, RtspExtra &x, Credentials *cred, PUSH_SOCKETS_T &sockets, const Settings &settings);

    void set_url(const std::string &url) { url_ = url; }
    const std::string &url() const { return url_; }

    Actions start(uint64_t now);
    // ctx.sdp holds the description for this connection.
    Actions connected(uint64_t now);
    Actions connect_failed(uint64_t now);
    Actions received(uint64_t now, const char *bytes, size_t len);
    Actions frames_available(uint64_t now);
    // The pump is about to send the first packet of a stream on this connection.
    Actions first_packet(uint64_t now, bool video);
    // A receiver report about our streams came over UDP.
    void udp_report(uint64_t now);
    Actions broken(uint64_t now);
    Actions peer_closed(uint64_t now);
    Actions stop(uint64_t now);
    Actions tick(uint64_t now);

    uint64_t next_deadline() const;

    Phase phase() const { return phase_; }
    uint32_t failed_attempts() const { return failedAttempts_; }
    uint32_t redirects() const { return redirects_; }
    bool session_named() const { return ctx_.sessionId[0] != '\0'; }
    // A key frame has to lead the video on this connection.
    bool awaiting_key() const { return !keySent_; }
    void key_sent() { keySent_ = true; }

private:
    void begin_attempt(uint64_t now, Actions &out);
    void end_cycle(uint64_t now, Actions &out);
    void count_failure(Actions &out);
    void pause(uint64_t now, Actions &out);
    bool transport_moved() const { return tcpNext_ || ctx_.transport != transportAtStart_; }
    bool gave_up() const { return settings_.maxAttempts > 0 && failedAttempts_ >= settings_.maxAttempts; }
    void on_message(uint64_t now, const char *msg, size_t len, Actions &out);
    void on_refusal(const Refusal &r, Actions &out);
    bool follow_redirect(const Refusal &r, Actions &out);
    void teardown(uint64_t now, Actions &out);
    void send(std::string text, Actions &out);
    uint32_t pause_ms();

    RTSP_CTX_T &ctx_;
    RtspExtra &x_;
    Credentials *cred_;
    PUSH_SOCKETS_T &sockets_;
    Settings settings_;
    std::string url_;
    Phase phase_ = Phase::kIdle;
    bool stopping_ = false;
    bool cycleFailed_ = false;  // the message ended the cycle
    uint32_t failedAttempts_ = 0;
    uint32_t redirects_ = 0;
    uint32_t redirectsAtStart_ = 0;
    uint32_t transportAtStart_ = 0;
    bool tcpNext_ = false;  // a fall back to TCP was asked for on this connection
    uint64_t lastActivity_ = 0;
    uint64_t sendingSince_ = 0;
    uint64_t keepaliveAt_ = 0;
    uint64_t reportAt_[2] = {0, 0};  // video, audio: 0 before the first report
    uint64_t udpReportAt_ = 0;
    bool udpReportSeen_ = false;
    uint64_t pauseUntil_ = 0;
    uint64_t teardownUntil_ = 0;
    int32_t teardownCseq_ = -1;
    bool keySent_ = false;
    uint32_t random_;
    std::vector<char> recv_;
    size_t have_ = 0;
    uint32_t skip_ = 0;
    uint32_t scanned_ = 0;
};

const char *phase_name(Phase p);

}  // namespace link
}  // namespace tv
