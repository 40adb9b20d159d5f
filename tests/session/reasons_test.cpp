// Reasons for failures reach the caller: the server's refusals, why a connect failed, and
// the end of the attempts allowed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "net/connect_error.h"
#include "session_fixture.h"
#include "support/rtsp_server.h"
#include "tovanta/options.h"

namespace {

using namespace sessiontest;
using tvtest::Reply;
using tvtest::RtspRequest;
using tvtest::RtspServer;
using tvtest::wait_for;

// Every event with a copy of the payload records that carry reasons.
struct Reasons {
    // Guards all the fields below, which the callback fills while the test thread reads them.
    std::mutex lock;
    std::vector<int> codes;
    std::vector<TOVANTA_RTSP_STATUS_T> statuses;
    std::vector<TOVANTA_CONNECT_ERROR_T> connects;
    int nullConnectPayloads = 0;

    // `user` is the Reasons registered with the callback. Payloads are copied by value, so the
    // tests can read them long after the event has returned.
    static int callback(int, int code, void *payload, void *user) {
        auto *self = static_cast<Reasons *>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->codes.push_back(code);
        if (code == PUSH_EVENT_RTSP_STATUS && payload != nullptr)
            self->statuses.push_back(*static_cast<TOVANTA_RTSP_STATUS_T *>(payload));
        if (code == PUSH_EVENT_CONNECT_FAILED) {
            if (payload == nullptr) {
                // Counted rather than skipped, so that a test can require every failed connect to
                // have brought a record.
                ++self->nullConnectPayloads;
            } else {
                self->connects.push_back(*static_cast<TOVANTA_CONNECT_ERROR_T *>(payload));
            }
        }
        return 0;
    }
    // Takes the lock itself, so it must not be called while the caller holds it: std::mutex is not
    // recursive.
    int count(int code) {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (int c : codes) n += c == code;
        return n;
    }
};

// Owns a handle together with the recorder its events go to. The destructor body runs before the
// members are destroyed, so the session is stopped and released while `r` still exists.
struct Session {
    TOVANTA_HANDLE h = Tovanta_Create();
    Reasons r;
    Session() { Tovanta_SetEventCallback(h, &Reasons::callback, 0, &r); }
    ~Session() {
        Tovanta_StopStream(h);
        Tovanta_Release(h);
    }
};

TEST(ReasonsStatus, EachRefusalRaisesOneEventWithMethodCodeReasonAndCSeq) {
    // One row is a scripted reply for each of the three requests and the event expected from the
    // one that is refused. The requests are numbered from 1, so a refused SETUP carries CSeq 2 and
    // a refused RECORD 3.
    struct Case {
        Reply announce, setup, record;
        MEDIA_DESC_T d;
        const char *method;
        int code;
        const char *reason;
        int cseq;
    };
    const MEDIA_DESC_T video = desc(VIDEO_CODEC_H264);
    const Case cases[] = {
        // No credentials given, so a 401 cannot be answered.
        {Reply::error(401), Reply::ok(), Reply::ok(), video, "ANNOUNCE", 401, "Unauthorized", 1},
        {Reply::error(403), Reply::ok(), Reply::ok(), video, "ANNOUNCE", 403, "Forbidden", 1},
        {Reply::error(404), Reply::ok(), Reply::ok(), video, "ANNOUNCE", 404, "Not Found", 1},
        {Reply::ok(), Reply::error(461), Reply::ok(), video, "SETUP", 461, "Unsupported Transport", 2},
        {Reply::ok(), Reply::ok(), Reply::error(454), video, "RECORD", 454, "Session Not Found", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " on " + c.method);
        RtspServer server;
        server.script(c.announce, c.setup, c.record);
        // Declared after the server and so destroyed before it: the session is gone when the
        // server goes, also when an ASSERT leaves the loop early.
        Session s;
        MEDIA_DESC_T d = c.d;
        ASSERT_EQ(Tovanta_StartStream(s.h, "127.0.0.1", static_cast<uint16_t>(server.port()), "live",
                                      TRANSPORT_TCP, "", "", &d, 1024, 0),
                  0);
        ASSERT_TRUE(wait_for([&] { return s.r.count(PUSH_EVENT_RTSP_STATUS) >= 1; }, 3000));
        // The cycle ends on the refusal and pauses: nothing else is asked meanwhile.
        ASSERT_TRUE(wait_for([&] { return server.connections() >= 1; }, 1000));
        // Stop comes before the lock is taken: the callback needs the same lock, and holding it
        // across the stop could leave the two waiting for each other.
        Tovanta_StopStream(s.h);
        std::lock_guard<std::mutex> g(s.r.lock);
        // Exactly one, although the wait above accepts more; it also makes the index below valid.
        ASSERT_EQ(s.r.statuses.size(), 1u);
        const TOVANTA_RTSP_STATUS_T &st = s.r.statuses[0];
        EXPECT_STREQ(st.method, c.method);
        EXPECT_EQ(st.statusCode, c.code);
        EXPECT_STREQ(st.reason, c.reason);
        EXPECT_EQ(st.cseq, c.cseq);
    }
}

TEST(ReasonsStatus, AnsweredChallengeIsNoRefusal) {
    RtspServer server;
    // Makes only the first ANNOUNCE fail. The repeated one falls through to the plain OK, as do
    // SETUP and RECORD.
    bool challenged = false;
    server.set_responder([&](const RtspRequest &req) {
        if (req.method == "ANNOUNCE" && !challenged) {
            challenged = true;
            Reply r = Reply::error(401);
            // The header line brings its own CRLF. With a Basic challenge the client can answer
            // from the user name and password given at start.
            r.extra = "WWW-Authenticate: Basic realm=\"t\"\r\n";
            return r;
        }
        return Reply::ok();
    });
    Session s;
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    ASSERT_EQ(Tovanta_StartStream(s.h, "127.0.0.1", static_cast<uint16_t>(server.port()), "live", TRANSPORT_TCP,
                                  "user", "pass", &d, 1024, 0),
              0);
    ASSERT_TRUE(wait_for([&] { return server.requests().size() >= 4; }, 3000));  // ANNOUNCE x2, SETUP, RECORD
    Tovanta_StopStream(s.h);
    // Read after the stop, so a refusal reported late in the handshake would be counted too.
    EXPECT_EQ(s.r.count(PUSH_EVENT_RTSP_STATUS), 0);
}

// A listening socket whose accept queue is full: the SYN of one more client is dropped, so
// that client's connect sees nothing at all until its time-out.
struct SilentServer {
    int listenFd = -1;
    std::vector<int> fillers;
    int port = 0;
    // The fillers are non-blocking because a connect that finds the queue full would otherwise
    // hang here. Their results are not looked at: a connection still in progress serves as well as
    // an established one.
    SilentServer() {
        listenFd = tvtest::loopback_listener(0);
        port = tvtest::local_port(listenFd);
        sockaddr_in sa = tvtest::loopback_addr(port);
        // Backlog 0 holds one established connection; two more fill what the kernel keeps.
        for (int i = 0; i < 3; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            fillers.push_back(fd);
        }
    }
    // The fillers must stay open for as long as the server is in use, since they are what keeps
    // its queue full.
    ~SilentServer() {
        for (int fd : fillers) close(fd);
        close(listenFd);
    }
};

// Stands in for name resolution, so the test gets the same failure on every machine without asking
// a DNS server. The result is set to null because there is no list to hand over.
int no_such_host(const char *, const addrinfo *, addrinfo **res) {
    *res = nullptr;
    return EAI_NONAME;
}

// A guard rather than two plain calls: a failing ASSERT returns from the test, and the destructor
// still takes the replacement resolver out before the next case.
struct ResolverGuard {
    explicit ResolverGuard(tv::net::Resolver r) { tv::net::set_resolver(r); }
    ~ResolverGuard() { tv::net::set_resolver(nullptr); }
};

TEST(ReasonsConnect, FailedConnectCarriesItsReason) {
    struct Case {
        const char *name;
        const char *host;
        bool silent;
        bool unresolvable;
        int reason;
        // Null means the text is compared with gai_strerror instead, because its wording belongs
        // to the C library.
        const char *text;
    };
    const Case cases[] = {
        {"refused", "127.0.0.1", false, false, TOVANTA_CONNECT_REFUSED, "Connection refused"},
        {"silent", "127.0.0.1", true, false, TOVANTA_CONNECT_TIMED_OUT, "Connection timed out"},
        {"unresolvable", "no-such-host.test", false, true, TOVANTA_CONNECT_NO_SUCH_HOST, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SilentServer> silent;
        // A port for the refused case; the silent case replaces it with its own. In the
        // unresolvable case the lookup fails before any port matters.
        int port = closed_port();
        if (c.silent) {
            silent = std::make_unique<SilentServer>();
            port = silent->port;
        }
        std::unique_ptr<ResolverGuard> resolver;
        if (c.unresolvable) resolver = std::make_unique<ResolverGuard>(&no_such_host);
        // Declared after the silent server and the resolver guard, so the session is released
        // before either of them is undone.
        Session s;
        MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
        ASSERT_EQ(Tovanta_StartStream(s.h, c.host, static_cast<uint16_t>(port), "live", TRANSPORT_TCP, "", "", &d,
                                      1024, 0),
                  0);
        // The silent case waits out the 4 s send time-out of the connect.
        ASSERT_TRUE(wait_for([&] { return s.r.count(PUSH_EVENT_CONNECT_FAILED) >= 1; }, 8000));
        Tovanta_StopStream(s.h);
        std::lock_guard<std::mutex> g(s.r.lock);
        EXPECT_EQ(s.r.nullConnectPayloads, 0);
        ASSERT_FALSE(s.r.connects.empty());
        // Only the first record is checked, as the session may have tried again before the stop.
        const TOVANTA_CONNECT_ERROR_T &e = s.r.connects[0];
        EXPECT_EQ(e.reason, c.reason);
        EXPECT_NE(e.sysError, 0);
        if (c.text != nullptr) {
            EXPECT_STREQ(e.text, c.text);
        } else {
            EXPECT_STREQ(e.text, gai_strerror(EAI_NONAME));
        }
    }
}

TEST(ReasonsConnect, ErrnoClasses) {
    struct Case {
        int err;
        int reason;
    };
    // EINPROGRESS counts as a time-out because that is what Linux reports when a blocking connect
    // runs into its send time-out. Errors outside the named classes, 0 among them, come out as
    // OTHER.
    const Case cases[] = {
        {ECONNREFUSED, TOVANTA_CONNECT_REFUSED},     {ETIMEDOUT, TOVANTA_CONNECT_TIMED_OUT},
        {EINPROGRESS, TOVANTA_CONNECT_TIMED_OUT},    {ENETUNREACH, TOVANTA_CONNECT_UNREACHABLE},
        {EHOSTUNREACH, TOVANTA_CONNECT_UNREACHABLE}, {EACCES, TOVANTA_CONNECT_OTHER},
        {0, TOVANTA_CONNECT_OTHER},
    };
    for (const Case &c : cases) EXPECT_EQ(tv::net::connect_reason(c.err), c.reason) << c.err;
    EXPECT_EQ(tv::net::resolve_reason(EAI_NONAME), TOVANTA_CONNECT_NO_SUCH_HOST);
    // A temporary lookup failure is classed with an unknown name; running out of memory says
    // nothing about the name and stays OTHER.
    EXPECT_EQ(tv::net::resolve_reason(EAI_AGAIN), TOVANTA_CONNECT_NO_SUCH_HOST);
    EXPECT_EQ(tv::net::resolve_reason(EAI_MEMORY), TOVANTA_CONNECT_OTHER);

    // Longer than the text field, so the length check shows that the copy is cut to fit and still
    // ends in a terminator.
    const std::string long_text(300, 'x');
    TOVANTA_CONNECT_ERROR_T e = tv::net::connect_error(TOVANTA_CONNECT_OTHER, 5, long_text.c_str());
    EXPECT_EQ(strlen(e.text), sizeof e.text - 1);
}

TEST(ReasonsGiveUp, MaxAttemptsEndsTheSessionWithGaveUp) {
    Session s;
    ASSERT_EQ(Tovanta_SetOption(s.h, TOVANTA_OPT_MAX_ATTEMPTS, 2), 0);
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    ASSERT_EQ(Tovanta_StartStream(s.h, "127.0.0.1", static_cast<uint16_t>(closed_port()), "live", TRANSPORT_TCP, "",
                                  "", &d, 1024, 0),
              0);
    // One pause of about 4 s lies between the two attempts; none follows the last.
    ASSERT_TRUE(wait_for([&] { return s.r.count(PUSH_EVENT_STOPPED) == 1; }, 8000));
    std::lock_guard<std::mutex> g(s.r.lock);
    // The whole sequence is compared, so a third CONNECTING or a second GAVE_UP would fail as well
    // as a missing event. STOPPED comes last, which is why the wait above is for it.
    EXPECT_EQ(s.r.codes, (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECT_FAILED, PUSH_EVENT_CONNECTING,
                                           PUSH_EVENT_CONNECT_FAILED, PUSH_EVENT_GAVE_UP, PUSH_EVENT_STOPPED}));
}

TEST(ReasonsGiveUp, RefusalsCountAsFailedAttempts) {
    RtspServer server;
    server.script(Reply::error(403));
    Session s;
    // With a single attempt allowed there is no pause to wait out, so the 3 s below are enough.
    ASSERT_EQ(Tovanta_SetOption(s.h, TOVANTA_OPT_MAX_ATTEMPTS, 1), 0);
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    ASSERT_EQ(Tovanta_StartStream(s.h, "127.0.0.1", static_cast<uint16_t>(server.port()), "live", TRANSPORT_TCP, "",
                                  "", &d, 1024, 0),
              0);
    ASSERT_TRUE(wait_for([&] { return s.r.count(PUSH_EVENT_STOPPED) == 1; }, 3000));
    EXPECT_EQ(s.r.count(PUSH_EVENT_GAVE_UP), 1);
    EXPECT_EQ(s.r.count(PUSH_EVENT_RTSP_STATUS), 1);
    // The TCP connect succeeded here, so it is the refused ANNOUNCE alone that used up the
    // attempt.
    EXPECT_EQ(server.connections(), 1);
}

}  // namespace
