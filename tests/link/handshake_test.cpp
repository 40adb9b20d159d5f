// Handshake to recording as a table: the dialogue step and the connection's rules together,
// driven by scripted server messages in memory. Each answer gives the request the dialogue
// sends next and what the cycle does; an ending connection gives what follows it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/goodbye.h"
#include "link/link.h"
#include "link/redirect.h"
#include "rtsp/credentials.h"
#include "rtsp/handshake.h"
#include "shape.h"
#include "support/log_capture.h"
#include "tovanta/rtsp.h"
#include "tovanta/tovanta.h"

namespace {

using linktest::shape;

// The host is repeated in the RedirectFrom that take() builds, so the two have to change together.
const char *kUrl = "rtsp://a.example:8554/live";

// Each extra header must bring its own line end, as in ok(2, "Session: 42\r\n"), because the final
// \r\n is the blank line that closes the message. The CSeq must be that of the request being
// answered, or the dialogue treats the answer as stale.
std::string ok(int cseq, const std::string &extra = "") {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

// The reason text is the same for every code, so whatever the dialogue decides has to come from
// the number and the headers.
std::string status(int code, int cseq, const std::string &extra = "") {
    return "RTSP/1.0 " + std::to_string(code) + " Refused\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

// Any other command gives "-", the same mark take() uses when no request goes out.
const char *method(uint32_t command) {
    switch (command) {
        case RTSP_CMD_ANNOUNCE: return "ANNOUNCE";
        case RTSP_CMD_SETUP: return "SETUP";
        case RTSP_CMD_RECORD: return "RECORD";
        default: return "-";
    }
}

// Plays the driver's part without sockets or real time. It owns both the dialogue's state (ctx, x,
// cred) and the connection cycle k, and passes each message to the two in the driver's order. Call
// begin() once, then take() for each server message; the clock moves only through now.
struct Handshake {
    RTSP_CTX_T ctx{};
    tv::RtspExtra x{};
    tv::Credentials cred{};
    PUSH_SOCKETS_T sockets{};
    tv::link::Link k{tv::link::Settings{}};
    bool secure = false;
    uint64_t now = 1000;

    // Video uses interleaved channels 0 and 1 and audio 2 and 3; the first video channel needs no
    // assignment because ctx starts zeroed. Without audio the codec stays 0, and the dialogue then
    // sends one SETUP instead of two.
    explicit Handshake(bool audio, bool udp) {
        ctx.videoCodec = VIDEO_CODEC_H264;
        ctx.transport = udp ? TRANSPORT_UDP : TRANSPORT_TCP;
        ctx.audioInterleaved[0] = 2;
        ctx.audioInterleaved[1] = 3;
        ctx.videoInterleaved[1] = 1;
        if (audio) {
            ctx.audioCodec = AUDIO_CODEC_AAC;
            ctx.samplerate = 44100;
            ctx.channels = 2;
        }
        memcpy(ctx.sdp, "v=0\r\n", 5);
        ctx.sdpLen = 5;
    }

    // CONNECTING, connect, CONNECTED, ANNOUNCE.
    std::string begin() {
        std::string out = shape(k.start(0));
        out += " " + shape(k.connected(now));
        tv::dialogue_begin(ctx, x, &cred);
        char buf[2048];
        // A failed build returns a text that matches no expected opening, so the caller's
        // comparison reports it.
        if (tv::dialogue_request(ctx, x, &cred, sockets, tv::kStepAnnounce, kUrl, buf, sizeof buf) <= 0) return "no ANNOUNCE";
        k.progressed(now);
        return out + " ANNOUNCE";
    }

    // One message through the dialogue and the cycle: the request sent, the cycle's actions,
    // and for a refusal what the driver's rules make of it.
    std::string take(const std::string &msg, std::string *refused) {
        // Each message arrives 100 ms after the last on a simulated clock, so the test never
        // sleeps.
        now += 100;
        // The cycle hears the raw message before the dialogue acts on it, so a Session header
        // counts as naming the session before the next request is produced.
        k.heard(msg);
        tv::StepResult r = tv::dialogue_step(ctx, x, &cred, sockets, msg, kUrl);
        if (r.refusal.code != 0) {
            const tv::link::RefusalSteps st =
                tv::link::refusal_steps(r.refusal.code, r.refusal.method, !r.refusal.location.empty(), false, false);
            // The switch is kept in ctx.transport, where the table test later compares it with the
            // row's own transport to tell the cycle that the connection moved.
            if (st.toTcp) ctx.transport = TRANSPORT_TCP, *refused += "tcp ";
            if (st.redirect) {
                tv::link::Redirect to{};
                const tv::link::RedirectFrom from{secure, "a.example", true, 128, 128};
                if (k.redirect_allowed() && tv::link::redirect_target(r.refusal.location.c_str(), from, &to)) {
                    k.redirected();
                    *refused += std::string("to ") + to.text + " ";
                } else {
                    *refused += "stay ";
                }
            }
        }
        tv::link::Answer a;
        // Translates the dialogue's outcome into what the cycle needs to know. A stale answer
        // yields kNothing, so moved stays false and the cycle is not told of progress.
        a.moved = r.outcome != tv::Outcome::kNothing;
        a.recordAnswered = r.outcome == tv::Outcome::kRecordAnswered;
        a.failed = r.outcome == tv::Outcome::kFailed;
        a.hasSessionId = ctx.sessionId[0] != '\0';
        const std::string acts = shape(k.answered(now, a));
        // The result is the next request or "-", followed by the cycle's actions if there are any:
        // the answer to RECORD gives "- E12", and a fatal refusal gives "- X".
        std::string out = r.outcome == tv::Outcome::kSend ? method(r.command) : "-";
        return acts.empty() ? out : out + " " + acts;
    }
};

// Each row is checked at three stages: the steps per answer, what the refusal rules decided, and
// what the cycle does once the connection is closed. "E1 C" there means an immediate new attempt,
// "P" a pause before one.
TEST(LinkHandshake, ToRecordingAndItsRefusals) {
    const std::string auth = "WWW-Authenticate: Basic realm=\"x\"\r\n";
    const std::string udpTransport =
        "Transport: RTP/AVP/UDP;unicast;mode=record;client_port=0-1;server_port=6000-6001\r\n";
    struct Row {
        const char *name;
        bool audio;
        bool udp;
        bool credentials;
        bool secure;
        std::vector<std::string> answers;
        const char *steps;   // per answer, joined by " | "
        const char *refusal;  // what the refusal rules decided
        const char *after;    // what follows the connection's end ("" while recording)
        bool named;           // the server named a session: stop would say goodbye
    };
    // The CSeq numbers follow the requests actually sent. After the 401 with credentials ANNOUNCE
    // goes out again as number 2, so that row's later answers run from 2 to 4. In the stale row
    // the second ok(1) no longer matches the SETUP now waiting, and it produces nothing.
    const Row rows[] = {
        {"video only", false, false, false, false, {ok(1), ok(2, "Session: 42\r\n"), ok(3)},
         "SETUP | RECORD | - E12", "", "", true},
        {"video and audio", true, false, false, false, {ok(1), ok(2, "Session: 42\r\n"), ok(3), ok(4)},
         "SETUP | SETUP | RECORD | - E12", "", "", true},
        {"401, then credentials", false, false, true, false,
         {status(401, 1, auth), ok(2), ok(3, "Session: 7\r\n"), ok(4)}, "ANNOUNCE | SETUP | RECORD | - E12", "", "",
         true},
        {"401 without credentials", false, false, false, false, {status(401, 1, auth)}, "- X", "", "P", false},
        {"461 to the UDP SETUP", false, true, false, false, {ok(1), status(461, 2)}, "SETUP | - X", "tcp ", "E1 C",
         false},
        {"302 to ANNOUNCE", false, false, false, false, {status(302, 1, "Location: rtsp://b.example/live\r\n")},
         "- X", "to rtsp://b.example:554/live ", "E1 C", false},
        {"302 from rtsps to rtsp", false, false, false, true,
         {status(302, 1, "Location: rtsp://b.example/live\r\n")}, "- X", "stay ", "P", false},
        {"error answer after a session", false, false, false, false, {ok(1), ok(2, "Session: 42\r\n"), status(454, 3)},
         "SETUP | RECORD | - X", "", "P", true},
        {"stale answer", false, false, false, false, {ok(1), ok(1), ok(2, "Session: 42\r\n"), ok(3)},
         "SETUP | - | RECORD | - E12", "", "", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        tvtest::LogCapture log;
        Handshake h(row.audio, row.udp);
        h.secure = row.secure;
        // Set before begin(), which hands the credentials to the dialogue along with the first
        // request.
        if (row.credentials) tv::rtsp_set_credentials(&h.cred, "u", "p");
        EXPECT_EQ(h.begin(), "E1 C E2 ANNOUNCE");
        std::string steps;
        std::string refused;
        bool closed = false;
        for (const std::string &m : row.answers) {
            const std::string step = h.take(m, &refused);
            steps += (steps.empty() ? "" : " | ") + step;
            // No method name or other action in these strings contains an X, so the letter
            // reliably marks a closed connection.
            closed = closed || step.find('X') != std::string::npos;
        }
        EXPECT_EQ(steps, row.steps);
        EXPECT_EQ(refused, row.refusal);
        // Has to be read before closed() is called below, since closing forgets the session.
        EXPECT_EQ(h.k.session_named(), row.named);
        // Asks what a stop at this very moment would do. Outside recording the answer depends on
        // the session name alone, which is why the row that fails with 454 after its SETUP still
        // expects a goodbye.
        const tv::link::GoodbyeIn stop{true, h.k.phase() == tv::link::Phase::kRecording,
                                       h.k.phase() == tv::link::Phase::kRecording, h.k.session_named(),
                                       h.ctx.sessionId[0] != '\0', false};
        EXPECT_EQ(tv::link::goodbye_rule(stop), row.named ? tv::link::Goodbye::kOnStop : tv::link::Goodbye::kNone);
        if (closed) {
            // The second argument is true only when take() changed the transport. That gives the
            // 461 row its immediate retry over TCP; the accepted 302 gets the same through
            // redirected(), and the remaining refusals pause.
            EXPECT_EQ(shape(h.k.closed(h.now, h.ctx.transport != (row.udp ? TRANSPORT_UDP : TRANSPORT_TCP))), row.after);
            EXPECT_FALSE(h.k.session_named()) << "a new connection names its own";
        } else {
            EXPECT_EQ(h.k.phase(), tv::link::Phase::kRecording);
        }
        tv::rtsp_clear_credentials(&h.cred);
    }
}

// A Session header names the session before the dialogue's next request is out; the next
// connection starts unnamed.
TEST(LinkHandshake, SessionNamedBeforeTheNextRequest) {
    // Feeds the cycle directly with heard(), without a dialogue step, to show that the name comes
    // from the header itself and not from the dialogue's reaction to it.
    Handshake h(false, false);
    h.begin();
    h.k.heard(ok(1, "Session: 99;timeout=60\r\n"));
    EXPECT_TRUE(h.k.session_named());
    h.k.heard(ok(1, "Session: \r\n"));
    EXPECT_TRUE(h.k.session_named()) << "an empty header takes nothing back";
    EXPECT_EQ(shape(h.k.closed(2000, false)), "P");
    // Jumps far beyond the pause that the close started, so that the cycle is ready to connect
    // again before connected() is reported.
    h.k.tick(100000);
    h.k.connected(100000);
    EXPECT_FALSE(h.k.session_named());
}

}  // namespace

namespace {

// Stop at each point of a connection: what the cycle does at once, whether the driver's end of
// the loop says goodbye, and that the connection's end then finishes the cycle.
TEST(LinkHandshake, StopAtEachPoint) {
    struct Row {
        const char *name;
        // Also picks the stopping point: with 2 answers taken the RECORD request is out and
        // unanswered, with 3 the cycle is recording.
        size_t answers;       // of ok(1), ok(2, Session), ok(3) taken before the stop
        const char *stopNow;  // the cycle's actions at the stop
        tv::link::Goodbye goodbye;
    };
    const Row rows[] = {
        {"ANNOUNCE out", 0, "", tv::link::Goodbye::kNone},
        {"SETUP out", 1, "", tv::link::Goodbye::kNone},
        {"RECORD out, session named", 2, "", tv::link::Goodbye::kOnStop},
        {"recording", 3, "", tv::link::Goodbye::kOnStop},
    };
    const std::string answers[] = {ok(1), ok(2, "Session: 42\r\n"), ok(3)};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        tvtest::LogCapture log;
        Handshake h(false, false);
        h.begin();
        std::string refused;
        for (size_t i = 0; i < row.answers; ++i) h.take(answers[i], &refused);
        // While a connection is open the stop yields no action of its own. The cycle waits for the
        // driver to end the connection, which leaves time for a goodbye.
        EXPECT_EQ(shape(h.k.stop(h.now)), row.stopNow);
        const bool recording = h.k.phase() == tv::link::Phase::kRecording;
        const tv::link::GoodbyeIn in{true, recording, recording, h.k.session_named(), h.ctx.sessionId[0] != '\0',
                                     false};
        EXPECT_EQ(tv::link::goodbye_rule(in), row.goodbye);
        // After a stop the close ends the cycle with "Z", where the same close would otherwise
        // have led to a pause or a new attempt.
        EXPECT_EQ(shape(h.k.closed(h.now + 1, false)), "Z");
        // No timer may remain, or the driver would wake up for a cycle that is already finished.
        EXPECT_EQ(h.k.next_deadline(), tv::link::kNever);
    }
    // An error answer pauses the cycle; stop in the pause ends it at once, without goodbye.
    Handshake h(false, false);
    h.begin();
    std::string refused;
    EXPECT_EQ(h.take(status(404, 1), &refused), "- X");
    EXPECT_EQ(shape(h.k.closed(h.now, false)), "P");
    // In the pause there is no connection left whose close could finish the cycle, so here stop
    // itself has to return "Z".
    EXPECT_EQ(shape(h.k.stop(h.now + 1)), "Z");
    EXPECT_EQ(h.k.phase(), tv::link::Phase::kDone);
}

}  // namespace
