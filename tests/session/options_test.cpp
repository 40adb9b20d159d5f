/*
 * Exercises the option setters against a live handle and reads the outcome back through the
 * internal tv:: readers, so both the return code and the value left in force are checked. Each
 * test creates its own Handle, so values set on a session never reach the next test. Process-wide
 * options have no session to die with, and the tests that change them end by setting them back to
 * 0. Most checks are tables of rows applied top to bottom, where an accepted row changes what a
 * later check reads.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <string>

#include "support/log_capture.h"
#include "session/options.h"
#include "session/session_state.h"
#include "tovanta/options.h"
#include "tovanta/tovanta.h"

namespace {

// Owns one session for the length of a test. The destructor runs on each way out, including the
// early return of a failed ASSERT, so no test releases by hand. Keep it a local and don't copy it:
// each copy would release the same handle.
struct Handle {
    TOVANTA_HANDLE h = Tovanta_Create();
    ~Handle() { Tovanta_Release(h); }
    // The tv:: readers take the internal session, while the public calls take the raw handle h.
    tv::Session *s() const { return tv::Session::of(h); }
};

TEST(Options, DefaultsKeepTheBehaviourOfASessionThatSetsNothing) {
    Handle x;
    const struct { int id; int64_t def; } rows[] = {
        {TOVANTA_OPT_MAX_ATTEMPTS, 0},  {TOVANTA_OPT_CONGESTION_MS, 500}, {TOVANTA_OPT_MAX_LATENCY_MS, 0},
        {TOVANTA_OPT_BACKOFF, 0},       {TOVANTA_OPT_BACKOFF_MAX_MS, 30000}, {TOVANTA_OPT_TLS_VERIFY, 1},
        {TOVANTA_OPT_ALLOW_PLAIN_UDP, 0}, {TOVANTA_OPT_AAC_RAW_AU, 1},    {TOVANTA_OPT_INBAND_PARAMS, 0},
        {TOVANTA_OPT_UDP_STRICT, 0},      {TOVANTA_OPT_RTP_PAYLOAD, 0},   {TOVANTA_OPT_UDP_PORT_MIN, 0},
        {TOVANTA_OPT_UDP_PORT_MAX, 0},    {TOVANTA_OPT_UDP_WATCHDOG_S, 0},
        {TOVANTA_OPT_CONNECT_BACKLOG_MS, 1000},  // a live stream starts near now at connect
        {TOVANTA_OPT_SEND_DELAY_MS, 0}, {TOVANTA_OPT_AAC_PER_PACKET, 1}, {TOVANTA_OPT_SEND_FROM_CALLER, 0},
    };
    // EXPECT lets the loop go on after a mismatch, so one run lists each changed default; the id
    // in the message is what tells the rows apart.
    for (const auto &r : rows) EXPECT_EQ(tv::option(x.s(), r.id), r.def) << "option " << r.id;
}

TEST(Options, RangeAndKindAreChecked) {
    Handle x;
    // Row order matters, because all rows act on the same session. Limits are pinned from both
    // sides where possible: 49 is refused and 50 accepted for the congestion time, 1023 and 1024
    // for the lowest port, 65535 and 65536 for the highest. Adding an accepted row for an option
    // that is read back after the loop changes the value expected there.
    const struct { int id; int64_t value; int rc; } rows[] = {
        {TOVANTA_OPT_MAX_ATTEMPTS, 2, TOVANTA_OK},
        {TOVANTA_OPT_MAX_ATTEMPTS, -1, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_MAX_ATTEMPTS, 1000001, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_CONGESTION_MS, 49, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_CONGESTION_MS, 50, TOVANTA_OK},
        {TOVANTA_OPT_TLS_VERIFY, 0, TOVANTA_OK},
        {TOVANTA_OPT_TLS_VERIFY, 2, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_TLS_CA_FILE, 0, TOVANTA_ERR_HANDLE},  // a string option
        {TOVANTA_OPT_USER_AGENT, 0, TOVANTA_ERR_HANDLE},   // a string option
        {TOVANTA_OPT_UDP_PORT_MIN, 1023, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_UDP_PORT_MIN, 1024, TOVANTA_OK},
        {TOVANTA_OPT_UDP_PORT_MAX, 65536, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_UDP_PORT_MAX, 65535, TOVANTA_OK},
        {TOVANTA_OPT_UDP_PORT_MAX, 0, TOVANTA_OK},  // the default again
        {TOVANTA_OPT_UDP_WATCHDOG_S, 3600, TOVANTA_OK},
        {TOVANTA_OPT_UDP_WATCHDOG_S, 3601, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_UDP_WATCHDOG_S, -1, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_CONNECT_BACKLOG_MS, -1, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_CONNECT_BACKLOG_MS, 600001, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_CONNECT_BACKLOG_MS, 0, TOVANTA_OK},
        {TOVANTA_OPT_SEND_DELAY_MS, 100, TOVANTA_OK},
        {TOVANTA_OPT_SEND_DELAY_MS, 101, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_SEND_FROM_CALLER, 1, TOVANTA_OK},
        {TOVANTA_OPT_SEND_FROM_CALLER, 2, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_AAC_PER_PACKET, 0, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_AAC_PER_PACKET, 8, TOVANTA_OK},
        {TOVANTA_OPT_AAC_PER_PACKET, 9, TOVANTA_ERR_HANDLE},
        {0, 0, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_COUNT, 0, TOVANTA_ERR_HANDLE},
        {-5, 0, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_IO_THREADS, 4, TOVANTA_ERR_HANDLE},    // process-wide: the handle is NULL
        {TOVANTA_OPT_RAISE_NOFILE, 1, TOVANTA_ERR_HANDLE},
    };
    for (const auto &r : rows)
        EXPECT_EQ(Tovanta_SetOption(x.h, r.id, r.value), r.rc) << "option " << r.id << " = " << r.value;
    // Refused values leave the accepted ones in force.
    EXPECT_EQ(tv::option(x.s(), TOVANTA_OPT_MAX_ATTEMPTS), 2);
    EXPECT_EQ(tv::option(x.s(), TOVANTA_OPT_CONGESTION_MS), 50);
    // 0 differs from the default of 1, so this shows both that the accepted 0 was stored and that
    // the refused 2 after it changed nothing.
    EXPECT_EQ(tv::option(x.s(), TOVANTA_OPT_TLS_VERIFY), 0);
    // Here the refused -1 and 600001 come before the accepted 0. Reading 0 rather than the default
    // 1000 proves that the last write took effect.
    EXPECT_EQ(tv::option(x.s(), TOVANTA_OPT_CONNECT_BACKLOG_MS), 0);
    EXPECT_EQ(Tovanta_SetOption(nullptr, TOVANTA_OPT_BACKOFF, 1), TOVANTA_ERR_HANDLE);
}

// The process-wide options take a NULL handle; every other option keeps refusing it.
TEST(Options, ProcessWideOptionsTakeTheNullHandle) {
    // MAX_ATTEMPTS 2 and a small send delay are valid on a session, so their refusal here comes
    // from the NULL handle alone. For IO_THREADS the accepted range is 0 to 64, and 3 is set after
    // the refused 65 and -1 so that the check below has a value of its own to find.
    const struct { int id; int64_t value; int rc; } rows[] = {
        {TOVANTA_OPT_IO_THREADS, 0, TOVANTA_OK},          {TOVANTA_OPT_IO_THREADS, 64, TOVANTA_OK},
        {TOVANTA_OPT_IO_THREADS, 65, TOVANTA_ERR_HANDLE}, {TOVANTA_OPT_IO_THREADS, -1, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_IO_THREADS, 3, TOVANTA_OK},          {TOVANTA_OPT_RAISE_NOFILE, 2, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_RAISE_NOFILE, 0, TOVANTA_OK},        {TOVANTA_OPT_MAX_ATTEMPTS, 2, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_SEND_DELAY_MS, 5, TOVANTA_ERR_HANDLE}, {0, 0, TOVANTA_ERR_HANDLE},
        {TOVANTA_OPT_COUNT, 0, TOVANTA_ERR_HANDLE},
    };
    for (const auto &r : rows)
        EXPECT_EQ(Tovanta_SetOption(nullptr, r.id, r.value), r.rc) << "option " << r.id << " = " << r.value;
    EXPECT_EQ(tv::process_option(TOVANTA_OPT_IO_THREADS), 3);  // the last accepted value
    EXPECT_EQ(tv::process_option(TOVANTA_OPT_RAISE_NOFILE), 0);
    // The text setter refuses an integer option even when the text is a number in range.
    EXPECT_EQ(Tovanta_SetOptionString(nullptr, TOVANTA_OPT_IO_THREADS, "4"), TOVANTA_ERR_HANDLE);
    // Later tests in the same process would otherwise inherit the 3.
    EXPECT_EQ(Tovanta_SetOption(nullptr, TOVANTA_OPT_IO_THREADS, 0), TOVANTA_OK);
}

// Asked for, the next start raises the soft descriptor limit to the hard one, once, and says so.
TEST(Options, RaiseNofileLiftsTheSoftLimitOnceAtStart) {
    rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // The soft limit is about to become 48, and a raise can only be seen if the hard limit lies
    // clearly above that.
    if (rl.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
    const rlim_t hard = rl.rlim_max;
    // Only rlim_cur changes; rlim_max keeps the value just read. Lowering the hard limit too would
    // leave an unprivileged process no way back up.
    rl.rlim_cur = 48;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    tvtest::LogCapture logs;
    tv::apply_process_options();  // not asked: nothing changes
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(rl.rlim_cur, rlim_t{48});

    // Must come before the start, since the limit is applied as part of starting.
    ASSERT_EQ(Tovanta_SetOption(nullptr, TOVANTA_OPT_RAISE_NOFILE, 1), TOVANTA_OK);
    Handle x;
    MEDIA_DESC_T d;
    // Zeroed first, so the fields not set below hold no stack garbage; the stream is described by
    // its audio part only.
    memset(&d, 0, sizeof d);
    d.audioCodec = AUDIO_CODEC_G711A;
    d.samplerate = 8000;
    d.channels = 1;
    // Port 9 on loopback: the start itself is what counts, not the connection.
    ASSERT_EQ(ZarnStreamPusher_StartStream(x.h, "127.0.0.1", 9, "nofile", TRANSPORT_TCP, nullptr, nullptr, &d, 64, 0),
              TOVANTA_OK);
    ZarnStreamPusher_StopStream(x.h);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(rl.rlim_cur, hard);
    EXPECT_TRUE(logs.contains("Tovanta: raised the soft RLIMIT_NOFILE from 48 to " + std::to_string(hard) + "\n"));

    rl.rlim_cur = 48;  // lowered again: a second start leaves it
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    // The option is still 1 here, so the limit staying at 48 shows that the raise is done once per
    // process and not once per request.
    tv::apply_process_options();
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(rl.rlim_cur, rlim_t{48});
    // A count of 1 rather than 2: the second call neither raised the limit nor logged that it did.
    EXPECT_EQ(logs.count("Tovanta: raised the soft RLIMIT_NOFILE from 48 to " + std::to_string(hard) + "\n"), 1);
    // The limit and the option both belong to the process. Left at 48 descriptors, later tests
    // that open many sockets could fail for no reason of their own.
    rl.rlim_cur = hard;
    setrlimit(RLIMIT_NOFILE, &rl);
    Tovanta_SetOption(nullptr, TOVANTA_OPT_RAISE_NOFILE, 0);
}

TEST(Options, StringsAreBoundedAndResetByEmpty) {
    Handle x;
    char out[256];
    EXPECT_EQ(Tovanta_SetOptionString(x.h, TOVANTA_OPT_TLS_CA_FILE, "/etc/ca.pem"), TOVANTA_OK);
    tv::option_text(x.s(), TOVANTA_OPT_TLS_CA_FILE, out, sizeof out);
    EXPECT_STREQ(out, "/etc/ca.pem");
    char small[5];
    // Five bytes hold four characters and the terminator, so "/etc/ca.pem" is cut to "/etc": the
    // reader truncates to the buffer's size and still terminates the text.
    tv::option_text(x.s(), TOVANTA_OPT_TLS_CA_FILE, small, sizeof small);
    EXPECT_STREQ(small, "/etc");

    // The longest text is 255 characters, which with its terminator exactly fills a 256-byte
    // buffer such as out. One more is refused outright, not cut.
    EXPECT_EQ(Tovanta_SetOptionString(x.h, TOVANTA_OPT_TLS_CA_FILE, std::string(256, 'a').c_str()),
              TOVANTA_ERR_HANDLE);
    EXPECT_EQ(Tovanta_SetOptionString(x.h, TOVANTA_OPT_TLS_CA_FILE, std::string(255, 'a').c_str()), TOVANTA_OK);
    EXPECT_EQ(Tovanta_SetOptionString(x.h, TOVANTA_OPT_TLS_CA_FILE, ""), TOVANTA_OK);
    tv::option_text(x.s(), TOVANTA_OPT_TLS_CA_FILE, out, sizeof out);
    EXPECT_STREQ(out, "");
    // The kinds are kept apart in this direction too: digits as text don't set an integer option.
    EXPECT_EQ(Tovanta_SetOptionString(x.h, TOVANTA_OPT_MAX_ATTEMPTS, "3"), TOVANTA_ERR_HANDLE);
    EXPECT_EQ(Tovanta_SetOptionString(nullptr, TOVANTA_OPT_TLS_CA_DIR, "/x"), TOVANTA_ERR_HANDLE);
}

// The User-Agent goes into every request: a CR, LF or any other control character would end
// the header line early or smuggle another header in, so it is refused with a log line and the
// text in force stays.
TEST(Options, UserAgentRefusesControlCharacters) {
    Handle x;
    tvtest::LogCapture logs;
    char out[256];
    // Set first so the check after the loop has a known text to find; any refused value that got
    // stored would replace it.
    ASSERT_EQ(Tovanta_SetOptionString(x.h, TOVANTA_OPT_USER_AGENT, "Cam/1.2 (build 7)"), TOVANTA_OK);
    const char *refused[] = {"Cam\r\nX-Evil: 1", "Cam\n", "Cam\r", "Cam\tTab", "Cam\x1b[0m", "Cam\x7f"};
    for (const char *v : refused) {
        // Without the clear, the line logged for the first value would satisfy the check for all
        // the later ones.
        logs.clear();
        EXPECT_EQ(Tovanta_SetOptionString(x.h, TOVANTA_OPT_USER_AGENT, v), TOVANTA_ERR_HANDLE) << v;
        EXPECT_TRUE(logs.any_contains("User-Agent holds a control character")) << v;
    }
    tv::option_text(x.s(), TOVANTA_OPT_USER_AGENT, out, sizeof out);
    EXPECT_STREQ(out, "Cam/1.2 (build 7)");
    EXPECT_EQ(Tovanta_SetOptionString(x.h, TOVANTA_OPT_USER_AGENT, std::string(256, 'u').c_str()), TOVANTA_ERR_HANDLE);
    EXPECT_EQ(Tovanta_SetOptionString(x.h, TOVANTA_OPT_USER_AGENT, std::string(255, 'u').c_str()), TOVANTA_OK);
    // Bytes from 0x80 up are not control characters here. The dash is sent as e2 80 94, so a test
    // on signed char, where such bytes are negative and thus below 0x20, would wrongly refuse this
    // text.
    EXPECT_EQ(Tovanta_SetOptionString(x.h, TOVANTA_OPT_USER_AGENT, "Caf\xc3\xa9 \xe2\x80\x94 UTF-8"), TOVANTA_OK);
    // A null text is accepted and clears the option, unlike a null handle, which is an error.
    EXPECT_EQ(Tovanta_SetOptionString(x.h, TOVANTA_OPT_USER_AGENT, nullptr), TOVANTA_OK);
    tv::option_text(x.s(), TOVANTA_OPT_USER_AGENT, out, sizeof out);
    EXPECT_STREQ(out, "");
}

}  // namespace
