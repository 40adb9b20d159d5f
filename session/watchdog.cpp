// The optional watchdog: logs when the push loop stops coming round. It only logs.
#include <pthread.h>
#include <unistd.h>

#include <cstdint>

#include "platform/clock.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "session/session_state.h"

namespace tv {
namespace {

constexpr uint32_t kStatusPeriodSec = 300;
constexpr uint32_t kSilenceStepSec = 30;
constexpr useconds_t kPollUsec = 1000000;
// Under a test clock the polls come quicker, so a moved clock is seen without a real second.
constexpr useconds_t kFakePollUsec = 10000;
// What the pump leaves in lastGetResult while it is inside the queue read.
constexpr int32_t kReadInProgress = TOVANTA_ERR_CONNECTION;

void *result_code(intptr_t rc) { return reinterpret_cast<void *>(rc); }

void *watch(Session *s) {
    uint32_t lastStatus = now_sec();
    s->daemonThreadFlag.store(THREAD_RUNNING);
    for (;;) {
        uint32_t now = now_sec();
        if (s->daemonThreadFlag.load() == THREAD_STOP) break;

        uint32_t sinceStatus = now - lastStatus;
        if (sinceStatus != 0 && sinceStatus % kStatusPeriodSec == 0) {
            TV_LOGI("__PushDaemonThread:: Check Push Thread Status\n");
            lastStatus = now;
        }

        uint32_t loop = s->loopTime.load();
        uint32_t silence = now - loop;
        if (silence % kSilenceStepSec == 0 && loop != now) {
            TV_LOGW("__PushDaemonThread::  %d\n", static_cast<int>(silence));
            if (s->lastGetResult.load() == kReadInProgress)
                TV_LOGE("__PushDaemonThread::  SSQueue Deadlock.\n");
            // The next report for the same silence comes one step later.
            s->loopTime.store(now_sec());
        }
        s->watchTurns.fetch_add(1, std::memory_order_release);
        usleep(clock_is_fake() ? kFakePollUsec : kPollUsec);
    }
    TV_LOGI("Daemon Thread exit...\n");
    pthread_detach(pthread_self());
    s->daemonThreadFlag.store(THREAD_IDLE);
    return result_code(0);
}

}  // namespace
}  // namespace tv

extern "C" void *__PushDaemonThread(void *session) {
    // The creator neither joins nor detaches this thread, on any path.
    if (session == nullptr) {
        pthread_detach(pthread_self());
        return tv::result_code(TOVANTA_ERR_INVALID);
    }
    auto *s = tv::Session::of(session);
    bool thrown = true;
    void *rc = tv::guard("__PushDaemonThread", tv::result_code(TOVANTA_ERR_INVALID), [&] {
        void *r = tv::watch(s);
        thrown = false;
        return r;
    });
    if (thrown) {
        pthread_detach(pthread_self());
        s->daemonThreadFlag.store(THREAD_IDLE);
    }
    return rc;
}
