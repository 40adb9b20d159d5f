// Which lines of a failing session a caller sees at each log level, through the C log callback:
// at WARN every failure of the table explains itself, at ERROR only the end of the session
// shows, and DEBUG's protocol text stays out of both.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session_fixture.h"
#include "support/rtsp_server.h"
#include "tovanta/options.h"
#include "tovanta/tovanta.h"

using namespace sessiontest;
using tvtest::Reply;
using tvtest::RtspServer;

namespace {

// One line as the callback received it, with the text held in a string of its own.
struct Seen {
    int level;
    std::string line;
};

// Filled by on_line and read by the tests. The session logs from its own thread too, so both sides
// take the lock.
struct Lines {
    std::mutex lock;
    std::vector<Seen> seen;
};

// Handed to the library as a C callback, hence the C linkage. `user` is the Lines given to
// Tovanta_SetLogCallback, which must outlive the time the callback is installed.
extern "C" void on_line(int level, const char *, const char *line, void *user) {
    auto *l = static_cast<Lines *>(user);
    std::lock_guard<std::mutex> g(l->lock);
    l->seen.push_back({level, line});
}

// A line of the library: its level, and its text (whole, or its start when prefix is set).
struct Expect {
    int level;
    std::string text;
    bool prefix = false;
};

// In kBadUrl the start calls themselves are refused and no session runs; the others start one that
// fails on its single attempt.
enum Scenario { kRefusedConnect, kErrorAnswer, kBadUrl, kTlsUnverified };

const char *name_of(Scenario s) {
    switch (s) {
        case kRefusedConnect: return "refused connect";
        case kErrorAnswer: return "error answer";
        case kBadUrl: return "bad URL or argument";
        case kTlsUnverified: return "TLS verification off";
    }
    return "";
}

// Runs the scenario with the callback installed at `level`; false when it cannot run here.
bool run(Scenario sc, int level, Lines &lines, std::vector<Expect> &expect) {
    RtspServer server;
    if (sc == kErrorAnswer) server.script(Reply::error(404));
    // For TLS: a server that closes what it accepts, so the handshake fails at once.
    const int listener = tvtest::loopback_socket(SOCK_STREAM);
    // The listener and its thread are set up for every scenario, though only kTlsUnverified
    // connects to them. The 5 s limit on poll() keeps the join at the end from hanging when nobody
    // does.
    listen(listener, 4);
    std::thread closer([listener] {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 5000) == 1) {
            const int c = accept(listener, nullptr, nullptr);
            if (c >= 0) close(c);
        }
    });
    // A closed port makes connect() fail with "Connection refused". kBadUrl gets the server's port
    // too but makes no use of it, as its calls spell out their own addresses.
    const int port = sc == kRefusedConnect ? closed_port()
                     : sc == kTlsUnverified ? tvtest::local_port(listener)
                                            : server.port();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    const std::string bracketed = "[" + where + "]";
    // The lines shared by several scenarios. A prefix entry leaves the rest of the line unchecked,
    // here whatever follows the port number.
    const Expect start{TOVANTA_LOG_INFO, "ZarnStreamPusher_StartStream serverAddr[127.0.0.1] port[" + std::to_string(port), true};
    const Expect givingUp{TOVANTA_LOG_ERROR, "giving up after 1 failed connection attempts\n"};
    const Expect exitLine{TOVANTA_LOG_INFO, "Push Thread exit...\n"};
    const Expect initSock{TOVANTA_LOG_DEBUG, "init rtspSock: ", true};
    switch (sc) {
        // Each list names lines of several levels on purpose: the test demands those at or above
        // the level set and forbids the rest. DEBUG is not among the levels it runs, so the DEBUG
        // entries serve to prove absence.
        case kRefusedConnect:
            expect = {start, initSock, {TOVANTA_LOG_INFO, "Connecting " + bracketed + "\n"},
                      {TOVANTA_LOG_WARN, "Connect server failed." + bracketed + "\n"}, {TOVANTA_LOG_WARN, "Connect fail\n"},
                      {TOVANTA_LOG_WARN, "connection to " + bracketed + " failed: Connection refused\n"}, givingUp, exitLine};
            break;
        case kErrorAnswer:
            expect = {start, initSock, {TOVANTA_LOG_INFO, "Connect success\n"}, {TOVANTA_LOG_DEBUG, "SEND[", true},
                      {TOVANTA_LOG_DEBUG, "RECV[", true}, {TOVANTA_LOG_WARN, "RTSP ANNOUNCE refused: 404 Not Found\n"},
                      givingUp, exitLine};
            break;
        // One entry for each of the four refused calls below, in their order. Tovanta_StartStream
        // logs under the name ZarnStreamPusher_StartStream.
        case kBadUrl:
            expect = {{TOVANTA_LOG_WARN, "Tovanta_StartUrl: ", true},
                      {TOVANTA_LOG_WARN, "Tovanta_StartUrl: null handle\n"},
                      {TOVANTA_LOG_WARN, "ZarnStreamPusher_StartStream: invalid argument (port outside 1..65535)\n"},
                      {TOVANTA_LOG_WARN, "ZarnStreamPusher_StartStream: invalid argument (no stream name)\n"}};
            break;
        // The first warning depends on the verify option being set to 0 below. The reason for the
        // failed handshake is left open by the prefix.
        case kTlsUnverified:
            expect = {start, {TOVANTA_LOG_WARN, "TLS: certificate verification is off; the server is not authenticated\n"},
                      {TOVANTA_LOG_WARN, "TLS connection to " + bracketed + " failed: ", true}, givingUp, exitLine};
            break;
    }

    EventLog ev;
    TOVANTA_HANDLE h = Tovanta_Create();
    ev.attach(h);
    // A single attempt makes the session end by itself instead of pausing and retrying. The "after
    // 1 failed connection attempts" text expected above depends on this number.
    Tovanta_SetOption(h, TOVANTA_OPT_MAX_ATTEMPTS, 1);
    if (sc == kTlsUnverified) Tovanta_SetOption(h, TOVANTA_OPT_TLS_VERIFY, 0);
    // Level and callback take no handle: they hold for the whole library, and so are put back
    // before returning, or later tests would log into a dead Lines.
    Tovanta_SetLogLevel(level);
    Tovanta_SetLogCallback(&on_line, &lines);
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    bool ran = true;
    if (sc == kBadUrl) {
        // Port 99999 is above 65535, then come a null handle, port 0 and an empty stream name.
        // Each call must return the error at once.
        EXPECT_EQ(Tovanta_StartUrl(h, "rtsp://127.0.0.1:99999/live", TRANSPORT_TCP, &d, 1024), TOVANTA_ERR_HANDLE);
        EXPECT_EQ(Tovanta_StartUrl(nullptr, "rtsp://127.0.0.1/live", TRANSPORT_TCP, &d, 1024), TOVANTA_ERR_HANDLE);
        EXPECT_EQ(Tovanta_StartStream(h, "127.0.0.1", 0, "live", TRANSPORT_TCP, "", "", &d, 1024, 0), TOVANTA_ERR_HANDLE);
        EXPECT_EQ(Tovanta_StartStream(h, "127.0.0.1", 554, "", TRANSPORT_TCP, "", "", &d, 1024, 0), TOVANTA_ERR_HANDLE);
    } else {
        const std::string url = std::string(sc == kTlsUnverified ? "rtsps://" : "rtsp://") + where + "/live";
        const int rc = Tovanta_StartUrl(h, url.c_str(), TRANSPORT_TCP, &d, 1024);
        ran = rc == TOVANTA_OK;  // rtsps:// is refused by a build without TLS
        if (ran) {
            // Waiting for STOPPED lets the session fail on its own; stopping it earlier could cut
            // off the very lines under test.
            EXPECT_TRUE(ev.wait_count(PUSH_EVENT_STOPPED, 1, 5000)) << "the session gives up after one attempt";
        }
    }
    Tovanta_StopStream(h);
    // Removed only after the stop has returned, so that the closing lines, "Push Thread exit..."
    // among them, are still collected.
    Tovanta_SetLogCallback(nullptr, nullptr);
    Tovanta_SetLogLevel(TOVANTA_LOG_DEBUG);
    Tovanta_Release(h);
    // On Linux, shutting down a listening socket wakes a poll() on it, so the thread need not sit
    // out its 5 s.
    shutdown(listener, SHUT_RDWR);
    close(listener);
    closer.join();
    return ran;
}

// A line shorter than the prefix does not match: compare() clips its count to the line's length,
// and the two then differ.
bool matches(const Seen &s, const Expect &e) {
    return e.prefix ? s.line.compare(0, e.text.size(), e.text) == 0 : s.line == e.text;
}

// Four scenarios at three levels make 12 runs. A smaller number is a more severe level, so a line
// is shown when its level is at most the one set: at WARN, "Connect fail" must appear and the INFO
// line "Connecting [...]" must not.
TEST(LogLevels, EachLevelShowsTheLinesAtOrAboveIt) {
    for (Scenario sc : {kRefusedConnect, kErrorAnswer, kBadUrl, kTlsUnverified}) {
        for (int level : {TOVANTA_LOG_ERROR, TOVANTA_LOG_WARN, TOVANTA_LOG_INFO}) {
            SCOPED_TRACE(std::string(name_of(sc)) + " at level " + std::to_string(level));
            Lines lines;
            std::vector<Expect> expect;
            if (!run(sc, level, lines, expect)) {
#if defined(TOVANTA_HAVE_TLS)
                ADD_FAILURE() << "the session did not start";
#else
                EXPECT_EQ(sc, kTlsUnverified) << "only rtsps:// may be missing";
#endif
                continue;
            }
            std::lock_guard<std::mutex> g(lines.lock);
            for (const Seen &s : lines.seen) EXPECT_LE(s.level, level) << s.line;
            for (const Expect &e : expect) {
                // `found` counts the lines with the expected text, `atLevel` those of them that
                // also have the expected level. Equal counts mean that no copy of the line came at
                // another level.
                int found = 0, atLevel = 0;
                for (const Seen &s : lines.seen) {
                    if (!matches(s, e)) continue;
                    ++found;
                    atLevel += s.level == e.level;
                }
                if (e.level <= level) {
                    EXPECT_GE(found, 1) << "missing: " << e.text;
                    EXPECT_EQ(atLevel, found) << "not at level " << e.level << ": " << e.text;
                } else {
                    EXPECT_EQ(found, 0) << "below the level, shown: " << e.text;
                }
            }
        }
    }
}

// At ERROR a failing session says one thing: that it stopped trying.
TEST(LogLevels, ErrorShowsOnlyTheEndOfTheSession) {
    Lines lines;
    std::vector<Expect> expect;
    ASSERT_TRUE(run(kErrorAnswer, TOVANTA_LOG_ERROR, lines, expect));
    std::lock_guard<std::mutex> g(lines.lock);
    // Stricter than the table test, which passes over lines it does not list: here a second line
    // of whatever text fails.
    ASSERT_EQ(lines.seen.size(), 1u);
    EXPECT_EQ(lines.seen[0].line, "giving up after 1 failed connection attempts\n");
}

}  // namespace
