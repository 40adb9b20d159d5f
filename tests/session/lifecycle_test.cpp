// Session lifecycle: argument rules, start/stop contract, SIGPIPE, and races of stop
// against a push thread that is connecting or waiting.
#include <fcntl.h>
#include <netdb.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "net/connect_error.h"
#include "net/tls.h"
#include "session/session_internal.h"
#include "session_fixture.h"
#include "support/log_capture.h"
#include "support/rtsp_server.h"
#include "tovanta/stats.h"

using namespace sessiontest;
using tvtest::LogCapture;
using tvtest::MuteListener;
using tvtest::RtspServer;
using tvtest::wait_for;

namespace {

// Drives a push session through its C interface and compares return codes, events, log lines and
// the session fields behind the handle. The callback objects record events on the push thread
// while the test thread polls them, so the values they share are atomics or event logs. The
// blocking tests follow one path: attach a callback, start, poll until the thread is in the wanted
// wait, then call stop and time it. Attaching comes before start there because the kernel thread
// id is learned from the CONNECTING event. Two races need a hook inside the library, a stop seam
// and a replaced resolver, and both hooks are taken out again in the same test.
tv::Session *S(TOVANTA_HANDLE h) { return tv::Session::of(h); }

// The events of a session and the kernel id of the thread that raised CONNECTING (the push
// thread), to see when that thread sleeps inside a blocking call.
struct ThreadLog {
    EventLog ev;
    // Written on the push thread and read by the polling test thread, hence atomic. 0 means that
    // no CONNECTING event has been seen yet.
    std::atomic<pid_t> tid{0};
    static int callback(int ch, int code, void *payload, void *user) {
        auto *self = static_cast<ThreadLog *>(user);
        // The raw system call gives the kernel's thread id, which names the directory under
        // /proc/self/task; a pthread_t would not. A later CONNECTING from a new thread replaces
        // the value.
        if (code == PUSH_EVENT_CONNECTING) self->tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        return EventLog::callback(ch, code, payload, &self->ev);
    }
    void attach(TOVANTA_HANDLE h) { ZarnStreamPusher_SetEventCallback(h, &ThreadLog::callback, 7, this); }
    // Reads the state letter in the thread's stat file, where S is an interruptible sleep. A
    // thread that has ended has no such file, so the text stays empty and the answer is false.
    bool sleeping() const {
        const pid_t id = tid.load();
        if (id == 0) return false;
        std::ifstream in("/proc/self/task/" + std::to_string(id) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold spaces or a closing
        // parenthesis, so the search runs from the end. In "812 (x) y) S 1" the last match is the
        // one before S, and end + 2 is the index of S.
        const size_t end = stat.rfind(") ");
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
    }
    // Asleep inside sendmsg: the system call it is blocked in, by number.
    // Under an emulator (the arm64 run) the syscall file names the host's call, so the kernel
    // function the thread waits in counts too: a stream send waiting for buffer room.
    bool sleeping_in_sendmsg() const {
        // Zero id and a running thread are ruled out first. The proc files are read one after the
        // other, not as one snapshot, so callers poll this instead of trusting a single early
        // look.
        const pid_t id = tid.load();
        if (id == 0 || !sleeping()) return false;
        const std::string task = "/proc/self/task/" + std::to_string(id);
        std::ifstream in(task + "/syscall");
        long nr = -1;
        // The file starts with the call number while the thread is blocked, but holds the word
        // "running" when it is on a processor. Extraction then fails, and testing the stream keeps
        // that from counting as a call number.
        if (static_cast<bool>(in >> nr) && nr == SYS_sendmsg) return true;
        std::ifstream w(task + "/wchan");
        std::string wchan;
        return static_cast<bool>(w >> wchan) && (wchan == "sk_stream_wait_memory" || wchan == "wait_woken");
    }
};

// Key frames of 1 MB, each pushed once the one before it has gone, until the push thread sleeps
// inside sendmsg (a server that stopped reading; the send buffer grows to hold a frame, so the
// first ones may all go in). False when none blocks within 16 frames.
bool push_until_send_blocks(TOVANTA_HANDLE h, ThreadLog &t, std::vector<uint8_t> *big) {
    // Bytes 0 to 3 become a start code and byte 4 is 0x65, whose low five bits give NAL type 5, an
    // IDR slice. The 0x5a filler contains no zero byte, so no second start code can appear inside
    // the frame.
    big->assign(1000 * 1000, 0x5a);
    (*big)[0] = (*big)[1] = (*big)[2] = 0;
    (*big)[3] = 1;
    (*big)[4] = 0x65;
    MEDIA_FRAME_T f{MEDIA_TYPE_VIDEO, static_cast<uint32_t>(big->size()), FRAME_TYPE_KEY, 0, big->data(), 1, 0};
    // The log may already hold sent frames, so progress is measured from this count. With before =
    // 2, the third push waits for a count of 5.
    const int before = t.ev.count(PUSH_EVENT_FRAME_SENT);
    // Pushing one frame at a time means a sent count of before + pushed shows that nothing is left
    // over from earlier rounds. If the count stands still and the thread sleeps in the send, that
    // frame is the blocked one.
    for (int pushed = 1; pushed <= 16; ++pushed) {
        if (ZarnStreamPusher_PushFrame(h, &f) != 0) return false;
        bool blocked = false;
        // Ends on either outcome: the thread is blocked, or the frame has gone out and the next
        // may follow. Neither within 3 s counts as failure.
        if (!wait_for(
                [&] {
                    blocked = t.sleeping_in_sendmsg();
                    return blocked || t.ev.count(PUSH_EVENT_FRAME_SENT) == before + pushed;
                },
                3000))
            return false;
        if (blocked) return true;
    }
    // All 16 frames, 16 MB in total, were taken without blocking.
    return false;
}

// Stop interrupts a blocked call well before the socket time-outs (4 s) would end it.
constexpr double kInterruptedSec = 2.0;

// Owns one session for a scope. The destructor stops before it releases, also when an ASSERT
// leaves the test early, and a test that has already stopped the session loses nothing, since a
// repeated stop returns 0.
struct Handle {
    TOVANTA_HANDLE h = ZarnStreamPusher_Create();
    ~Handle() {
        ZarnStreamPusher_StopStream(h);
        ZarnStreamPusher_Release(h);
    }
    tv::Session *s() const { return S(h); }
};

// Reads the session and changes nothing in it: copies the whole SPS array and its length out, so
// the caller can compare after the lock is gone.
void set_sps(tv::Session *s, std::vector<uint8_t> *out, int32_t *len) {
    // The push thread may be running, so the bytes and the length are taken under one hold of the
    // lock and belong together.
    pthread_mutex_lock(&s->paramLock);
    out->assign(s->rtsp.sps, s->rtsp.sps + sizeof s->rtsp.sps);
    *len = s->rtsp.spsLen;
    pthread_mutex_unlock(&s->paramLock);
}

// Both function families must agree on null handles: -10 from the calls that set a callback or
// start, -1 from stop and release. Raising an event gives -1 without a session, -2 without a
// callback and 0 once the callback has run.
TEST(SessionApi, NullHandlesAndMissingCallback) {
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    EXPECT_EQ(ZarnStreamPusher_SetEventCallback(nullptr, nullptr, 0, nullptr), -10);
    EXPECT_EQ(ZarnStreamPusher_StartStream(nullptr, "127.0.0.1", 554, "a", 1, "", "", &d, 1024, 0), -10);
    EXPECT_EQ(ZarnStreamPusher_StopStream(nullptr), -1);
    EXPECT_EQ(ZarnStreamPusher_Release(nullptr), -1);
    EXPECT_EQ(Tovanta_SetEventCallback(nullptr, nullptr, 0, nullptr), -10);
    EXPECT_EQ(Tovanta_StartStream(nullptr, "127.0.0.1", 554, "a", 1, "", "", &d, 1024, 0), -10);
    EXPECT_EQ(Tovanta_StopStream(nullptr), -1);
    EXPECT_EQ(Tovanta_Release(nullptr), -1);
    EXPECT_EQ(__CALLBACK_EVENT(nullptr, PUSH_EVENT_CONNECTING, nullptr), -1);
    // The thread function returns a pointer, so -1 is widened to pointer size first and the
    // comparison covers all its bits.
    EXPECT_EQ(__PushProcThread(nullptr), reinterpret_cast<void *>(static_cast<intptr_t>(-1)));
    __CLOSE_SOCKET(nullptr);

    Handle h;
    EXPECT_EQ(__CALLBACK_EVENT(h.s(), PUSH_EVENT_CONNECTING, nullptr), -2);
    EventLog log;
    log.attach(h.h);
    EXPECT_EQ(__CALLBACK_EVENT(h.s(), PUSH_EVENT_CONNECTING, nullptr), 0);
    // The log is read right after the call with no wait, so the event must be delivered on the
    // calling thread. The single entry also shows that the earlier attempt without a callback was
    // not kept for later.
    EXPECT_EQ(log.codes(), std::vector<int>{PUSH_EVENT_CONNECTING});
    // A null callback is accepted and unregisters the old one, which the -2 on the next line
    // confirms.
    EXPECT_EQ(Tovanta_SetEventCallback(h.h, nullptr, 0, nullptr), 0);
    EXPECT_EQ(__CALLBACK_EVENT(h.s(), PUSH_EVENT_CONNECTING, nullptr), -2);
}

TEST(SessionApi, CloseSocketOnlyClosesOpenSlots) {
    int fd = open("/dev/null", O_RDONLY);
    // Stricter than a check for failure: the close helper treats 0 as a slot that was never
    // opened, so descriptor 0 could not be used here.
    ASSERT_GT(fd, 0);
    int32_t slot = fd;
    __CLOSE_SOCKET(&slot);
    EXPECT_EQ(slot, -1);
    // fcntl fails on a closed descriptor, which proves that the descriptor itself was closed and
    // the slot not merely overwritten with -1.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // A second close finds -1 and leaves it. Otherwise it could hit an unrelated descriptor that
    // had been given the same number.
    __CLOSE_SOCKET(&slot);
    EXPECT_EQ(slot, -1);
    int32_t fresh = 0;
    __CLOSE_SOCKET(&fresh);
    EXPECT_EQ(fresh, 0);
}

TEST(SessionApi, StartRefusesInvalidArguments) {
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    const std::string longAddr(128, 'a');
    const std::string addr127(127, 'a');
    const std::string longName(120, 'n');
    struct Case {
        const char *what;
        const char *addr;
        int port;
        const char *name;
        MEDIA_DESC_T *desc;
    } cases[] = {
        {"port 0", "127.0.0.1", 0, "live", &d},
        {"negative port", "127.0.0.1", -5, "live", &d},
        {"null address", nullptr, 554, "live", &d},
        {"empty address", "", 554, "live", &d},
        {"null name", "127.0.0.1", 554, nullptr, &d},
        {"empty name", "127.0.0.1", 554, "", &d},
        {"null description", "127.0.0.1", 554, "live", nullptr},
        {"address of 128 characters", longAddr.c_str(), 554, "live", &d},
        {"address of 127 characters, URL too long", addr127.c_str(), 554, "live", &d},
        {"URL of 128 characters", "127.0.0.1", 554, longName.c_str(), &d},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Handle h;
        EXPECT_EQ(ZarnStreamPusher_StartStream(h.h, c.addr, c.port, c.name, 1, "", "", c.desc, 1024, 0), -10);
        // A refused start must leave the session as it was created: no thread, idle flag, no queue
        // and no address copied. A fresh handle per case keeps one row from hiding what another
        // left behind.
        EXPECT_EQ(h.s()->pushThread, pthread_t{});
        EXPECT_EQ(h.s()->pushThreadFlag.load(), THREAD_IDLE);
        EXPECT_EQ(h.s()->queue, nullptr);
        EXPECT_EQ(h.s()->serverAddr[0], '\0');
    }
    // The longest URL that fits: "rtsp://127.0.0.1:554/" is 21 characters.
    Handle h;
    // 106 characters of name plus the 21 before it make 127, the longest URL that start accepts.
    const std::string name(127 - 21, 'n');
    // Start reports success without waiting for a connection, so the result does not depend on a
    // server listening on that port.
    EXPECT_EQ(ZarnStreamPusher_StartStream(h.h, "127.0.0.1", 554, name.c_str(), 1, "", "", &d, 1024, 0), 0);
    EXPECT_EQ(strlen(h.s()->serverURL), 127u);
}

TEST(SessionApi, TovantaPortKeepsLow16Bits) {
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    Handle h;
    int wide = 65536 + 554;
    // 65536 + 554 is 66090, and the conversion to 16 bits leaves 554. It happens at the call, so
    // the session sees an ordinary port.
    ASSERT_EQ(Tovanta_StartStream(h.h, "127.0.0.1", static_cast<uint16_t>(wide), "live", 1, "", "", &d, 1024, 0), 0);
    EXPECT_EQ(h.s()->port, 554);
    EXPECT_STREQ(h.s()->serverURL, "rtsp://127.0.0.1:554/live");
    ASSERT_EQ(Tovanta_StopStream(h.h), 0);
    int zero = 65536;
    // 65536 has no bits set in its low 16, so the port becomes 0 and is refused like any other
    // port 0.
    EXPECT_EQ(Tovanta_StartStream(h.h, "127.0.0.1", static_cast<uint16_t>(zero), "live", 1, "", "", &d, 1024, 0), -10);
}

// One session walks through the rows: start -> stop -> start with another size.
TEST(SessionApi, QueueSizeTable) {
    // Sizes from 512 to 2048 KB are used as given, and a value outside falls back to 1 MB instead
    // of the nearest limit: 2049 gives 1048576 bytes, not 2097152.
    struct Row {
        int kb;
        uint32_t bytes;
    } rows[] = {{511, 1u << 20}, {512, 512u << 10}, {2048, 2u << 20}, {2049, 1u << 20}, {-1, 1u << 20}, {1024, 1u << 20}};
    Handle h;
    const int port = closed_port();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.kb);
        // The same handle is started again for each row, so a queue kept from the row before would
        // show up as a wrong size.
        ASSERT_EQ(start(h.h, port, desc(VIDEO_CODEC_H264), TRANSPORT_TCP, r.kb), 0);
        ASSERT_NE(h.s()->queue, nullptr);
        EXPECT_EQ(h.s()->queue->pQueHeader->buf_size, r.bytes);
        EXPECT_EQ(h.s()->pushThreadFlag.load(), THREAD_RUNNING);
        ASSERT_EQ(ZarnStreamPusher_StopStream(h.h), 0);
        // Stop gives up the queue, the thread id and the wake descriptor. The next row's start
        // relies on finding the session without them.
        EXPECT_EQ(h.s()->queue, nullptr);
        EXPECT_EQ(h.s()->pushThread, pthread_t{});
        EXPECT_EQ(h.s()->wakeFd.load(), -1);
    }
}

TEST(SessionApi, ParameterSetRules) {
    // A set is taken when its first byte is not 0 and its length lies in 1 to 255. The rows sit on
    // both sides of each limit.
    struct Row {
        const char *what;
        uint8_t first;
        uint32_t len;
        bool taken;
    } rows[] = {
        {"first byte 0", 0x00, 5, false}, {"length 0", 0x67, 0, false}, {"length 256", 0x67, 256, false},
        {"length 1", 0x67, 1, true},      {"length 255", 0x67, 255, true},
    };
    const int port = closed_port();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Handle h;
        MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
        memset(d.sps, 0x11, sizeof d.sps);
        d.sps[0] = r.first;
        d.spsLen = r.len;
        memset(d.pps, 0x22, sizeof d.pps);
        // The PPS is valid in each row, so the check at the end shows that a refused SPS does not
        // take the PPS down with it.
        d.ppsLen = 4;
        // A bad parameter set does not fail the start. It is left out, and the stored length stays
        // 0.
        ASSERT_EQ(ZarnStreamPusher_StartStream(h.h, "127.0.0.1", port, "live", 1, "", "", &d, 1024, 0), 0);
        std::vector<uint8_t> sps;
        int32_t len = -1;
        set_sps(h.s(), &sps, &len);
        EXPECT_EQ(len, r.taken ? static_cast<int32_t>(r.len) : 0);
        if (r.taken) {
            EXPECT_EQ(0, memcmp(sps.data(), d.sps, r.len));
        }
        EXPECT_EQ(h.s()->rtsp.ppsLen, 4);
    }

    // A restart begins with only the sets of the new description.
    Handle h;
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H265);
    // Three sets are stored first, a VPS among them, so that the H.264 restart below has something
    // old to clear.
    d.vps[0] = d.sps[0] = d.pps[0] = 0x40;
    d.vpsLen = d.spsLen = d.ppsLen = 3;
    ASSERT_EQ(ZarnStreamPusher_StartStream(h.h, "127.0.0.1", port, "live", 1, "", "", &d, 1024, 0), 0);
    ASSERT_EQ(ZarnStreamPusher_StopStream(h.h), 0);
    MEDIA_DESC_T none = desc(VIDEO_CODEC_H264);
    ASSERT_EQ(ZarnStreamPusher_StartStream(h.h, "127.0.0.1", port, "live", 1, "", "", &none, 1024, 0), 0);
    pthread_mutex_lock(&h.s()->paramLock);
    // One sum and one OR cover the three sets: lengths are not negative, so the sum is 0 just when
    // each is 0, and the OR is 0 just when each first byte is 0.
    EXPECT_EQ(h.s()->rtsp.vpsLen + h.s()->rtsp.spsLen + h.s()->rtsp.ppsLen, 0);
    EXPECT_EQ(h.s()->rtsp.vps[0] | h.s()->rtsp.sps[0] | h.s()->rtsp.pps[0], 0);
    pthread_mutex_unlock(&h.s()->paramLock);
}

TEST(SessionApi, SecondStartChangesNothing) {
    Handle h;
    const int port = closed_port();
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 44100);
    ASSERT_EQ(ZarnStreamPusher_StartStream(h.h, "127.0.0.1", port, "live", 1, "", "", &d, 512, 0), 0);
    // Copied as text because the session holds the URL in its own array; a pointer to it would
    // compare the array with itself.
    const std::string url = h.s()->serverURL;
    SS_QUEUE_OBJ_T *q = h.s()->queue;
    const pthread_t tid = h.s()->pushThread;

    MEDIA_DESC_T other = desc(VIDEO_CODEC_H265, AUDIO_CODEC_G711A, 8000);
    // Address, port, name, transport, codecs and queue size all differ from the first start, so a
    // field written before the refusal would be caught below.
    EXPECT_EQ(ZarnStreamPusher_StartStream(h.h, "127.0.0.2", port + 1, "other", 2, "", "", &other, 2048, 0), -2);
    EXPECT_STREQ(h.s()->serverAddr, "127.0.0.1");
    EXPECT_EQ(h.s()->port, port);
    EXPECT_EQ(h.s()->serverURL, url);
    EXPECT_EQ(h.s()->queue, q);
    EXPECT_EQ(h.s()->queue->pQueHeader->buf_size, 512u << 10);
    EXPECT_EQ(h.s()->pushThread, tid);
    EXPECT_EQ(h.s()->rtsp.videoCodec, static_cast<uint32_t>(VIDEO_CODEC_H264));
    EXPECT_EQ(h.s()->rtsp.audioCodec, static_cast<uint32_t>(AUDIO_CODEC_AAC));
    EXPECT_EQ(h.s()->rtsp.samplerate, 44100);
    EXPECT_EQ(h.s()->rtsp.transport, static_cast<uint32_t>(TRANSPORT_TCP));
    EXPECT_EQ(h.s()->pushThreadFlag.load(), THREAD_RUNNING);
}

TEST(SessionApi, StopBeforeStartTwiceAndAfterStart) {
    Handle h;
    EXPECT_EQ(ZarnStreamPusher_StopStream(h.h), 0);
    EXPECT_EQ(ZarnStreamPusher_StopStream(h.h), 0);
    EXPECT_EQ(h.s()->sockets.rtspSock, 0);  // a fresh slot is never closed

    LogCapture logs;
    EventLog events;
    events.attach(h.h);
    ASSERT_EQ(start(h.h, closed_port(), desc(VIDEO_CODEC_H264)), 0);
    EXPECT_EQ(ZarnStreamPusher_StopStream(h.h), 0);
    // Stop returns only after the thread raised STOPPED and went idle.
    EXPECT_EQ(h.s()->pushThreadFlag.load(), THREAD_IDLE);
    // Needed before back(), which is undefined on an empty vector.
    ASSERT_FALSE(events.codes().empty());
    EXPECT_EQ(events.codes().back(), PUSH_EVENT_STOPPED);
    EXPECT_EQ(events.count(PUSH_EVENT_STOPPED), 1);
    EXPECT_TRUE(logs.contains("Push Thread exit...\n"));
    // No thread is left to end, so this stop succeeds without raising a second STOPPED.
    EXPECT_EQ(ZarnStreamPusher_StopStream(h.h), 0);
    EXPECT_EQ(events.count(PUSH_EVENT_STOPPED), 1);
}

TEST(SessionApi, UnknownTransportIsTcp) {
    RtspServer server;
    LogCapture logs;
    Handle h;
    ASSERT_EQ(start(h.h, server.port(), desc(VIDEO_CODEC_H264), 7), 0);
    EXPECT_EQ(h.s()->rtsp.transport, static_cast<uint32_t>(TRANSPORT_TCP));
    // Checked without waiting: the line must already be written when start returns, so the
    // fallback to TCP is decided there and not in the push thread.
    EXPECT_TRUE(logs.any_contains("unknown transport 7"));
    // With one video stream the requests are ANNOUNCE, SETUP and RECORD, so index 1 below is the
    // SETUP.
    ASSERT_TRUE(wait_for([&] { return server.requests().size() >= 3; }, 3000));
    EXPECT_EQ(server.requests()[1].header("Transport"), "RTP/AVP/TCP;unicast;mode=record;interleaved=0-1");
}

TEST(SessionApi, RunsWithoutCallback) {
    RtspServer server;
    Handle h;
    ASSERT_EQ(start(h.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return methods(server.requests()).size() == 3; }, 3000));
    uint8_t frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    MEDIA_FRAME_T f{MEDIA_TYPE_VIDEO, sizeof frame, FRAME_TYPE_KEY, 0, frame, 1, 0};
    // Each poll pushes the frame again and ignores the result, so the test need not know the
    // moment from which the session sends media.
    ASSERT_TRUE(wait_for(
        [&] {
            ZarnStreamPusher_PushFrame(h.h, &f);
            return server.rtp_count() > 0;
        },
        3000));
    EXPECT_EQ(ZarnStreamPusher_StopStream(h.h), 0);
}

void expect_disposition(void (*handler)(int)) {
    struct sigaction now;
    // With a null new action sigaction only reports the current one. The disposition belongs to
    // the whole process, so the tests below first set it to the default, undoing what earlier
    // starts left.
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, handler);
}

TEST(SessionSigpipe, NullHandleLeavesDispositionAlone) {
    signal(SIGPIPE, SIG_DFL);
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    // Pairs with the next test to fix the order inside start: the handle is checked first, then
    // SIGPIPE is ignored, then the other arguments are checked. A null handle therefore changes
    // nothing, while port 0 is refused after the change.
    EXPECT_EQ(ZarnStreamPusher_StartStream(nullptr, "127.0.0.1", 554, "a", 1, "", "", &d, 1024, 0), -10);
    expect_disposition(SIG_DFL);
}

TEST(SessionSigpipe, PortZeroStillIgnoresSigpipe) {
    signal(SIGPIPE, SIG_DFL);
    Handle h;
    MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
    EXPECT_EQ(ZarnStreamPusher_StartStream(h.h, "127.0.0.1", 0, "a", 1, "", "", &d, 1024, 0), -10);
    expect_disposition(SIG_IGN);
}

// Start and stop in a tight loop against a live server, alternating TCP and UDP: no
// sanitizer report, no descriptor left open.
TEST(SessionRace, StartStopThousandTimes) {
    RtspServer server;
    // Taken after the server is up, so its listening descriptor is part of the baseline and not
    // counted as a leak.
    const int before = open_fds();
    Handle h;
    EventLog events;
    events.attach(h.h);
    const int rounds = 1000;
    for (int i = 0; i < rounds; ++i) {
        ASSERT_EQ(start(h.h, server.port(), desc(VIDEO_CODEC_H264, AUDIO_CODEC_AAC, 8000),
                        i % 2 ? TRANSPORT_UDP : TRANSPORT_TCP),
                  0);
        ASSERT_EQ(ZarnStreamPusher_StopStream(h.h), 0);
        ASSERT_EQ(h.s()->pushThreadFlag.load(), THREAD_IDLE);
    }
    // Exactly one STOPPED per round, however far the thread had come when stop arrived.
    EXPECT_EQ(events.count(PUSH_EVENT_STOPPED), rounds);
    // Stop wakes the thread out of its waits, and that must not be mistaken for the server closing
    // or for a failing select.
    EXPECT_EQ(events.count(PUSH_EVENT_PEER_CLOSED), 0);
    EXPECT_EQ(events.count(PUSH_EVENT_SELECT_ERROR), 0);
    // The server closes its ends once it has read the client's close.
    EXPECT_TRUE(wait_for([&] { return open_fds() <= before; }, 3000)) << open_fds() << " vs " << before;
}

// A listener whose accept queue is full: further connects hang in SYN_SENT.
struct FullListener {
    int fd = -1;
    int port = 0;
    std::vector<int> fillers;
    FullListener() {
        fd = tvtest::loopback_listener(0);
        port = tvtest::local_port(fd);
        sockaddr_in sa = tvtest::loopback_addr(port);
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, so that connect returns at once for the fillers that will hang as
            // well.
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            fillers.push_back(c);
        }
        // The first filler's connection, once made, fills the backlog.
        pollfd p{fillers[0], POLLOUT, 0};
        poll(&p, 1, 2000);
    }
    ~FullListener() {
        for (int c : fillers) close(c);
        close(fd);
    }
};

TEST(SessionRace, StopWhileConnectBlocks) {
    FullListener l;
    LogCapture logs;
    Handle h;
    ThreadLog t;
    t.attach(h.h);
    ASSERT_EQ(start(h.h, l.port, desc(VIDEO_CODEC_H264)), 0);
    // The log line shows that the thread has reached the connect, and the sleep shows that it is
    // blocked. Either one alone could be true too early or in another wait.
    ASSERT_TRUE(wait_for([&] { return logs.any_contains("Connecting [") && t.sleeping(); }, 2000));
    ASSERT_FALSE(logs.contains("Connect success\n"));
    ASSERT_FALSE(logs.contains("Connect fail\n"));  // still inside connect()
    auto t0 = Clock::now();
    EXPECT_EQ(ZarnStreamPusher_StopStream(h.h), 0);
    EXPECT_LT(secs_since(t0), kInterruptedSec);
    EXPECT_EQ(t.ev.codes().back(), PUSH_EVENT_STOPPED);
    // A connect cut short by stop is not a failed attempt, so no CONNECT_FAILED may be raised for
    // it.
    EXPECT_EQ(t.ev.count(PUSH_EVENT_CONNECT_FAILED), 0);
}

// Under the test clock the loop's wait has no end of its own: stop ends it.
TEST(SessionRace, StopWhileWaitingForAnswer) {
    FakeClock clock;
    RtspServer server;
    server.script(tvtest::Reply::silence());
    Handle h;
    EventLog events;
    events.attach(h.h);
    ASSERT_EQ(start(h.h, server.port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return server.requests().size() == 1; }, 3000));
    ASSERT_TRUE(settle(h.s(), clock));
    EXPECT_EQ(ZarnStreamPusher_StopStream(h.h), 0);
    // The exact list matters: after CONNECTED the interrupted wait adds STOPPED and nothing else,
    // no status or error event.
    EXPECT_EQ(events.codes(), (std::vector<int>{PUSH_EVENT_CONNECTING, PUSH_EVENT_CONNECTED, PUSH_EVENT_STOPPED}));
}

// Frames to a server that stopped reading, until one no longer fits the socket buffers on the way.
TEST(SessionRace, StopWhileSendBlocks) {
    RtspServer server;
    LogCapture logs;
    Handle h;
    ThreadLog t;
    t.attach(h.h);
    ASSERT_EQ(start(h.h, server.port(), desc(VIDEO_CODEC_H264), TRANSPORT_TCP, 2048), 0);
    ASSERT_TRUE(wait_for([&] { return logs.contains("RTSP interaction is complete. Prepare to send RTP...\n"); }, 3000));
    // Paused only after the handshake, because the server has to read the requests in order to
    // answer them.
    server.pause_reading(true);
    std::vector<uint8_t> big;
    ASSERT_TRUE(push_until_send_blocks(h.h, t, &big));
    // Taken while the send is blocked. The same count after stop shows that the partly written
    // frame was not reported as sent.
    const int sent = t.ev.count(PUSH_EVENT_FRAME_SENT);
    auto t0 = Clock::now();
    EXPECT_EQ(ZarnStreamPusher_StopStream(h.h), 0);
    EXPECT_LT(secs_since(t0), kInterruptedSec);
    EXPECT_EQ(t.ev.codes().back(), PUSH_EVENT_STOPPED);
    EXPECT_EQ(t.ev.count(PUSH_EVENT_PEER_CLOSED), 0);
    EXPECT_EQ(t.ev.count(PUSH_EVENT_FRAME_SENT), sent);  // the frame in the send did not go out
}

// A push thread held in its CONNECTING event until the gate opens.
struct HeldThread {
    EventLog ev;
    Gate release;
    std::atomic<bool> held{false};
    static int callback(int ch, int code, void *payload, void *user) {
        auto *self = static_cast<HeldThread *>(user);
        EventLog::callback(ch, code, payload, &self->ev);
        // The callback runs on the push thread, so waiting here holds that thread. The exchange
        // lets just the first CONNECTING wait, and the 5 s limit lets the thread go on if the test
        // never opens the gate.
        if (code == PUSH_EVENT_CONNECTING && !self->held.exchange(true)) self->release.wait(5000);
        return 0;
    }
};

// The stop seam is a plain function that receives only the session, so the held thread and the
// result reach it through globals.
HeldThread *g_held = nullptr;
std::atomic<bool> g_sawIdle{false};

// Between stop's look at the flag and its write: lets the held thread run on, give up and end.
void let_thread_end(tv::Session *s) {
    g_held->release.open();
    // Runs inside stop on the stopping thread and returns once the push thread is idle, so stop's
    // write is certain to come after the thread's end.
    g_sawIdle = wait_for([&] { return s->pushThreadFlag.load() == THREAD_IDLE; }, 5000);
}

// A thread that ends by itself (the attempt limit) between stop's read of its flag and stop's
// write: stop returns, and the flag stays THREAD_IDLE.
TEST(SessionRace, StopRacingAThreadThatGivesUp) {
    Handle h;
    HeldThread held;
    g_held = &held;
    g_sawIdle = false;
    ZarnStreamPusher_SetEventCallback(h.h, &HeldThread::callback, 7, &held);
    // With one attempt allowed, the failed connect to the closed port makes the thread end by
    // itself as soon as the gate opens.
    ASSERT_EQ(Tovanta_SetOption(h.h, TOVANTA_OPT_MAX_ATTEMPTS, 1), 0);
    ASSERT_EQ(start(h.h, closed_port(), desc(VIDEO_CODEC_H264)), 0);
    ASSERT_TRUE(wait_for([&] { return held.held.load(); }, 3000));
    ASSERT_EQ(h.s()->pushThreadFlag.load(), THREAD_RUNNING);

    tv::set_stop_seam(&let_thread_end);
    std::atomic<bool> returned{false};
    // Stop runs on a thread of its own, so a stop that never returns shows as a 3 s time-out here
    // and does not hang the test.
    std::thread stopper([&] {
        ZarnStreamPusher_StopStream(h.h);
        returned = true;
    });
    const bool prompt = wait_for([&] { return returned.load(); }, 3000);
    tv::set_stop_seam(nullptr);
    if (!prompt) h.s()->pushThreadFlag.store(THREAD_IDLE);  // frees the stuck stop so the test can end
    stopper.join();
    EXPECT_TRUE(prompt) << "stop waits for a thread that has already ended";
    // Proves that the race took place: the thread was idle before stop went on from the seam.
    // Without it the other checks could pass on an ordinary stop.
    EXPECT_TRUE(g_sawIdle.load());
    EXPECT_EQ(h.s()->pushThreadFlag.load(), THREAD_IDLE);
    // The one STOPPED comes from the thread that gave up; stop must not add another. The thread id
    // is still cleared by stop.
    EXPECT_EQ(held.ev.count(PUSH_EVENT_STOPPED), 1);
    EXPECT_EQ(h.s()->pushThread, pthread_t{});
    g_held = nullptr;
}

// A resolver that blocks until the test lets it go, then finds the loopback address.
struct SlowResolver {
    static inline Gate *gate = nullptr;
    // A lookup is in progress while entered is greater than left.
    static inline std::atomic<int> entered{0};
    static inline std::atomic<int> left{0};
    static int resolve(const char *, const addrinfo *hints, addrinfo **res) {
        entered.fetch_add(1);
        // The pointer is read once, so the check and the wait use the same gate even if the test
        // clears the static in between.
        Gate *g = gate;
        if (g != nullptr) g->wait(10000);
        addrinfo h = *hints;
        // The address is parsed as numbers and no name service is asked, so the result does not
        // depend on the machine's setup. The host name passed in is ignored.
        h.ai_flags |= AI_NUMERICHOST;
        const int rc = getaddrinfo("127.0.0.1", nullptr, &h, res);
        // Counted last, after the gate and the lookup are done with, so a test that sees it may
        // destroy the gate.
        left.fetch_add(1);
        return rc;
    }
};

uint32_t stats_state(TOVANTA_HANDLE h) {
    TOVANTA_STATS_T st;
    memset(&st, 0, sizeof st);
    // The caller states the size of its structure before the call, so this has to come after the
    // memset that clears it.
    st.size = sizeof st;
    Tovanta_GetStats(h, &st);
    return st.state;
}

// Stop returns within the bound whatever the push thread is waiting on. Each row puts the
// session into one state, waits until the thread is inside that wait, and times the stop.
TEST(SessionStop, ReturnsWithinBoundInEveryState) {
    constexpr double kBoundSec = 0.25;
    // Everything one row needs, made anew for each. The servers are pointers because a row creates
    // just the one it uses.
    struct Rig {
        Handle h;
        ThreadLog t;
        LogCapture logs;
        Gate resolverGate;
        std::unique_ptr<FullListener> full;
        std::unique_ptr<MuteListener> mute;
        std::unique_ptr<RtspServer> server;
        std::vector<uint8_t> big;
        int startAddr(const char *addr, int port) {
            MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
            return ZarnStreamPusher_StartStream(h.h, addr, port, "live", TRANSPORT_TCP, "", "", &d, 2048, 0);
        }
        int unsent() const {
            int n = 0;
            // SIOCOUTQ gives the bytes in the socket's send queue that the peer has not
            // acknowledged. A failing call, as on a closed socket, counts as 0.
            return ioctl(tv::net::load_slot(&h.s()->sockets.rtspSock), SIOCOUTQ, &n) == 0 ? n : 0;
        }
    };
    struct Row {
        const char *state;
        std::function<bool(Rig &)> enter;    // starts the session; false when that failed
        std::function<bool(Rig &)> reached;  // the thread waits where the row wants it
        int connectFailed;  // CONNECT_FAILED events the row raises before the stop
    };
    const Row rows[] = {
        {"resolving",
         [](Rig &r) {
             // Gate and resolver are set before the start, since the push thread may begin its
             // lookup at once.
             SlowResolver::gate = &r.resolverGate;
             tv::net::set_resolver(&SlowResolver::resolve);
             return r.startAddr("slow.test", 554) == 0;
         },
         [](Rig &r) { return SlowResolver::entered.load() > SlowResolver::left.load() && r.t.tid.load() != 0; },
         0},
        {"connecting",
         [](Rig &r) {
             r.full = std::make_unique<FullListener>();
             return r.startAddr("127.0.0.1", r.full->port) == 0;
         },
         [](Rig &r) { return r.logs.any_contains("Connecting [") && r.t.sleeping(); }, 0},
        {"TLS handshake",
         [](Rig &r) {
             r.mute = std::make_unique<MuteListener>();
             MEDIA_DESC_T d = desc(VIDEO_CODEC_H264);
             const std::string url = "rtsps://127.0.0.1:" + std::to_string(r.mute->port) + "/live";
             return Tovanta_StartUrl(r.h.h, url.c_str(), TRANSPORT_TCP, &d, 1024) == 0;
         },
         [](Rig &r) { return r.mute->client_spoke() && r.t.sleeping(); }, 0},
        {"handshake",
         [](Rig &r) {
             r.server = std::make_unique<RtspServer>();
             // The first request, ANNOUNCE, is answered and the second, SETUP, is not. The thread
             // thus waits in the middle of the handshake, which the row recognises by two requests
             // received.
             r.server->script(tvtest::Reply::ok(), tvtest::Reply::silence());
             return r.startAddr("127.0.0.1", r.server->port()) == 0;
         },
         [](Rig &r) { return r.server->requests().size() == 2 && r.t.sleeping(); }, 0},
        {"sending to a server that stopped reading",
         [](Rig &r) {
             r.server = std::make_unique<RtspServer>();
             if (r.startAddr("127.0.0.1", r.server->port()) != 0) return false;
             if (!wait_for([&] { return r.logs.contains(kReady); }, 3000)) return false;
             r.server->pause_reading(true);
             return push_until_send_blocks(r.h.h, r.t, &r.big);
         },
         [](Rig &r) { return r.unsent() > 0 && r.t.sleeping_in_sendmsg(); }, 0},
        {"pausing after a failed connect",
         [](Rig &r) { return r.startAddr("127.0.0.1", closed_port()) == 0; },
         [](Rig &r) {
             // The event alone could be seen before the pause has begun, so the state from the
             // statistics and the sleeping thread are required as well.
             return r.t.ev.count(PUSH_EVENT_CONNECT_FAILED) == 1 && stats_state(r.h.h) == TOVANTA_STATE_PAUSED &&
                    r.t.sleeping();
         },
         1},
        {"given up",
         [](Rig &r) {
             // The thread has finished before stop is called, so this row checks that stop handles
             // an already ended thread and that STOPPED still appears once.
             return Tovanta_SetOption(r.h.h, TOVANTA_OPT_MAX_ATTEMPTS, 1) == 0 &&
                    r.startAddr("127.0.0.1", closed_port()) == 0;
         },
         [](Rig &r) { return r.t.ev.count(PUSH_EVENT_GAVE_UP) == 1; }, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.state);
        if (std::string(row.state) == "TLS handshake" && !tv::net::tls_available()) continue;
        Rig r;
        // Has to precede the row's start, or the CONNECTING event that carries the thread id would
        // be missed.
        r.t.attach(r.h.h);
        // The number of lookups begun before this row. The wait at the end needs left to pass it:
        // from 0 before the row, left must reach 1.
        const int entered = SlowResolver::entered.load();
        ASSERT_TRUE(row.enter(r));
        ASSERT_TRUE(wait_for([&] { return row.reached(r); }, 5000));
        const auto t0 = Clock::now();
        EXPECT_EQ(ZarnStreamPusher_StopStream(r.h.h), 0);
        const double took = secs_since(t0);
        EXPECT_LT(took, kBoundSec) << took << " s";
        EXPECT_EQ(r.h.s()->pushThreadFlag.load(), THREAD_IDLE);
        EXPECT_EQ(r.t.ev.count(PUSH_EVENT_STOPPED), 1);
        EXPECT_EQ(r.t.ev.count(PUSH_EVENT_CONNECT_FAILED), row.connectFailed);
        // True just for the resolving row. Stop has returned while its lookup is still held at the
        // gate, so that lookup has to be let go here.
        if (SlowResolver::gate == &r.resolverGate) {
            // The abandoned lookup ends on its own; what it found is freed by its helper.
            tv::net::set_resolver(nullptr);
            r.resolverGate.open();
            // The gate belongs to this row's rig and is destroyed at the end of the iteration, so
            // the lookup must be out of it first.
            EXPECT_TRUE(wait_for([&] { return SlowResolver::left.load() > entered; }, 3000));
            SlowResolver::gate = nullptr;
        }
    }
}

}  // namespace
