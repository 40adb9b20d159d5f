// The I/O loop: deadlines under a test clock, posts that wake it only when it sleeps, the race
// between a post and the loop going to sleep, descriptors, and removal from any thread. Turns
// are driven on the test thread where they can be; where the loop has its own thread, its waits
// have no time-out (test clock) and every wait of the test is bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loop/loop.h"
#include "loop/pool.h"
#include "loop/wake.h"
#include "support/rtsp_server.h"

namespace {

using tv::loop::Client;
using tv::loop::kNever;
using tv::loop::kRead;
using tv::loop::kWrite;
using tv::loop::Loop;
using tv::loop::Member;
using tv::loop::Watch;
using tv::loop::WakeWord;
using tvtest::wait_for;

std::atomic<uint64_t> g_ms{0};
uint64_t fake_ms() { return g_ms.load(); }

struct Fire {
    int id;
    char what;  // D deadline, P post, R ready
    uint64_t due;
    uint64_t now;
};

// A client with a periodic deadline (period 0: once), optional descriptors, and a log.
class Ticker : public Client {
public:
    Ticker(int id, uint64_t first, uint64_t period, std::vector<Fire> *log, std::mutex *lock = nullptr)
        : id_(id), next_(first), period_(period), log_(log), lock_(lock) {}

    void on_deadline(uint64_t now) override {
        note('D', next_, now);
        next_ = period_ != 0 ? next_ + period_ : kNever;
        if (onDeadline) onDeadline();
    }
    void on_post(uint64_t now) override {
        note('P', 0, now);
        if (onPost) onPost();
    }
    void on_ready(int fd, uint32_t events, uint64_t now) override {
        readyFd = fd;
        readyEvents = events;
        note('R', 0, now);
        if (onReady) onReady();
    }
    int watches(Watch *out, int max) override {
        asked.fetch_add(1);
        int n = 0;
        for (const Watch &w : want)
            if (n < max) out[n++] = w;
        return n;
    }
    uint64_t deadline() override { return next_; }
    uint32_t deadline_slack() override { return slack; }

    std::vector<Watch> want;
    uint32_t slack = 0;
    std::function<void()> onDeadline, onPost, onReady;
    std::atomic<int> asked{0};
    int readyFd = -1;
    uint32_t readyEvents = 0;

private:
    void note(char what, uint64_t due, uint64_t now) {
        if (lock_) {
            std::lock_guard<std::mutex> g(*lock_);
            log_->push_back({id_, what, due, now});
        } else {
            log_->push_back({id_, what, due, now});
        }
    }
    int id_;
    uint64_t next_;
    uint64_t period_;
    std::vector<Fire> *log_;
    std::mutex *lock_;
};

int count(const std::vector<Fire> &log, int id, char what) {
    int n = 0;
    for (const Fire &f : log) n += f.id == id && f.what == what ? 1 : 0;
    return n;
}

TEST(Loop, DeadlinesFireInOrderAtTheirTimeUnderATestClock) {
    g_ms = 1000;
    Loop loop(fake_ms);
    ASSERT_TRUE(loop.ok());
    std::vector<Fire> log;
    Ticker a(1, 1100, 40, &log), b(2, 1110, 100, &log), c(3, 1105, 0, &log), idle(4, kNever, 0, &log);
    for (Ticker *t : {&a, &b, &c, &idle}) ASSERT_NE(loop.add(t), 0u);
    EXPECT_EQ(loop.turn(0), 4);  // each joins: asked for its descriptors and deadline
    EXPECT_TRUE(log.empty());
    uint64_t turns = loop.turns();
    for (uint64_t ms = 1000; ms <= 1400; ms += 5) {
        g_ms = ms;
        loop.turn(0);
    }
    EXPECT_EQ(loop.turns(), turns + 81);
    // 1100..1380 step 40: 8; 1110, 1210, 1310: 3; 1105 once; the idle one never.
    EXPECT_EQ(count(log, 1, 'D'), 8);
    EXPECT_EQ(count(log, 2, 'D'), 3);
    EXPECT_EQ(count(log, 3, 'D'), 1);
    EXPECT_EQ(count(log, 4, 'D'), 0);
    uint64_t lastDue = 0;
    for (const Fire &f : log) {
        EXPECT_LE(f.due, f.now) << f.id;       // never early
        EXPECT_LT(f.now - f.due, 5u) << f.id;  // at the first turn after it fell due
        EXPECT_GE(f.due, lastDue) << f.id;     // in deadline order
        lastDue = f.due;
    }
}

// 1,000 clients, each due every 40 ms at its own phase, a turn every ms: each fires once per
// period, exactly when due, all in deadline order.
TEST(Loop, ThousandClientsWithDeadlinesEvery40msKeepOrder) {
    constexpr int kClients = 1000;
    g_ms = 5000;
    Loop loop(fake_ms);
    std::vector<Fire> log;
    std::vector<std::unique_ptr<Ticker>> ts;
    std::vector<Member> ms;
    for (int i = 0; i < kClients; ++i) {
        ts.push_back(std::make_unique<Ticker>(i, 5001 + static_cast<uint64_t>(i * 37 % 40), 40, &log));
        ms.push_back(loop.add(ts.back().get()));
    }
    EXPECT_EQ(loop.turn(0), kClients);
    EXPECT_EQ(loop.clients(), static_cast<size_t>(kClients));
    for (uint64_t t = 5001; t <= 5400; ++t) {
        g_ms = t;
        loop.turn(0);
    }
    ASSERT_EQ(log.size(), static_cast<size_t>(kClients * 10));
    uint64_t lastDue = 0;
    for (const Fire &f : log) {
        ASSERT_EQ(f.now, f.due) << f.id;
        ASSERT_GE(f.due, lastDue) << f.id;
        lastDue = f.due;
    }
    for (int i = 0; i < kClients; ++i) ASSERT_EQ(count(log, i, 'D'), 10) << i;
    for (Member m : ms) loop.remove(m);
    EXPECT_EQ(loop.clients(), 0u);
}

// A deadline with slack lets the loop wake once for several: it waits until the first deadline
// plus slack has passed, then takes every client due, never one early.
TEST(Loop, SlackGathersDeadlinesIntoOneWakeUp) {
    g_ms = 1000;
    Loop loop(fake_ms);
    std::vector<Fire> log;
    Ticker lax(1, 1100, 0, &log), exact(2, 1130, 0, &log), early(3, 1115, 0, &log), later(4, 1125, 0, &log);
    lax.slack = 20;
    later.slack = 50;
    for (Ticker *t : {&lax, &exact, &early, &later}) loop.add(t);
    loop.turn(0);
    const struct { uint64_t now; int wait; } rows[] = {
        {1000, 115},  // early (no slack) at 1115 comes before lax's 1100 + 20
        {1110, 5}, {1115, 0}, {1200, 0},
    };
    for (const auto &r : rows) EXPECT_EQ(loop.wait_ms(r.now), r.wait) << r.now;
    g_ms = 1115;
    EXPECT_EQ(loop.turn(0), 2);  // lax, late within its slack, and early; not the two still ahead
    EXPECT_EQ(count(log, 1, 'D') + count(log, 3, 'D'), 2);
    EXPECT_EQ(loop.wait_ms(1115), 15);  // exact at 1130 comes before later's 1125 + 50
    EXPECT_EQ(loop.wait_ms(1115), 15);
    g_ms = 1130;
    EXPECT_EQ(loop.turn(0), 2);
    EXPECT_EQ(loop.wait_ms(1130), -1);
    EXPECT_EQ(log.size(), 4u);
}

TEST(Loop, PostWakesASleepingLoopAndWritesNothingForAnAwakeOne) {
    g_ms = 0;
    std::mutex lock;
    std::vector<Fire> log;
    Ticker t(1, kNever, 0, &log, &lock);
    auto posts = [&] {
        std::lock_guard<std::mutex> g(lock);
        return count(log, 1, 'P');
    };
    {
        // Driven here: the loop is never asleep when the post comes.
        Loop loop(fake_ms);
        const Member m = loop.add(&t);
        loop.turn(0);
        for (int i = 0; i < 3; ++i) loop.post(m);
        EXPECT_EQ(loop.wake_writes(), 0u);
        EXPECT_EQ(loop.turn(0), 1);  // three posts, one call
        EXPECT_EQ(posts(), 1);
        loop.turn(0);
        EXPECT_EQ(posts(), 1);
        loop.remove(m);
    }
    Loop loop(fake_ms);  // its waits last until something wakes it
    const Member m = loop.add(&t);
    ASSERT_TRUE(loop.start("loop-test"));
    constexpr int kRounds = 20;
    for (int r = 0; r < kRounds; ++r) {
        ASSERT_TRUE(wait_for([&] { return loop.sleeping(); }, 10000)) << r;
        loop.post(m);
        ASSERT_TRUE(wait_for([&] { return posts() == 2 + r; }, 10000)) << r;
    }
    EXPECT_EQ(loop.wake_writes(), static_cast<uint64_t>(kRounds));
    // Each wake-up is one event, taken once: a wake-up left pending would end every wait after
    // it at once, and the loop would turn on and on between the rounds.
    EXPECT_LE(loop.turns(), static_cast<uint64_t>(2 * kRounds + 2));
    loop.remove(m);
    loop.stop();
}

// Posters on several threads against a loop that sleeps between their bursts: under the test
// clock a lost wake-up would leave work unseen for good and fail at the bound; the TSan build
// checks the rest. Work that comes while the loop runs is taken without a wake-up of its own.
TEST(Loop, PostersOnSeveralThreadsLoseNoWakeUp) {
    constexpr int kThreads = 4, kClients = 8, kRounds = 200;
    g_ms = 0;
    Loop loop(fake_ms);
    struct Counted : Client {
        std::atomic<int> work{0}, seen{0};
        void on_ready(int, uint32_t, uint64_t) override {}
        void on_deadline(uint64_t) override {}
        void on_post(uint64_t) override { seen.store(work.load()); }
        int watches(Watch *, int) override { return 0; }
        uint64_t deadline() override { return kNever; }
    };
    std::vector<std::unique_ptr<Counted>> cs;
    std::vector<Member> ms;
    for (int i = 0; i < kClients; ++i) {
        cs.push_back(std::make_unique<Counted>());
        ms.push_back(loop.add(cs.back().get()));
    }
    ASSERT_TRUE(loop.start("loop-test"));
    std::atomic<int> round{-1}, done{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                if (!wait_for([&] { return round.load() >= r; }, 10000)) return;
                for (int k = 0; k < kClients; ++k) {
                    const int c = (k + t) % kClients;
                    cs[c]->work.fetch_add(1);
                    loop.post(ms[c]);
                }
                done.fetch_add(1);
            }
        });
    }
    for (int r = 0; r < kRounds; ++r) {
        if (r % 2 == 0) {
            ASSERT_TRUE(wait_for([&] { return loop.sleeping(); }, 10000)) << r;
        }
        round.store(r);
        if (r % 2 == 0) {
            ASSERT_TRUE(wait_for([&] { return done.load() == (r + 1) * kThreads; }, 10000)) << r;
            const int want = (r + 1) * kThreads;
            ASSERT_TRUE(wait_for([&] {
                for (auto &c : cs)
                    if (c->seen.load() != want) return false;
                return true;
            }, 10000)) << "round " << r << ": a post was never seen";
        }
    }
    for (auto &t : posters) t.join();
    for (auto &c : cs) EXPECT_TRUE(wait_for([&] { return c->seen.load() == kRounds * kThreads; }, 10000));
    EXPECT_LE(loop.wake_writes(), static_cast<uint64_t>(kRounds * kThreads * kClients));
    EXPECT_GE(loop.wake_writes(), static_cast<uint64_t>(kRounds / 2));  // each sleeping round needs one
    for (Member m : ms) loop.remove(m);
    loop.stop();
}

// The race between a post and the loop going to sleep, one step at a time: the loop looks at
// its posted list, claims the sleeping word, waits (if it claimed it, until the eventfd is
// readable) and wakes; a poster puts work on the list and notifies. Every order of those steps:
// a poster writes the eventfd only for a loop that sleeps or is about to; a loop never sleeps
// with work it has not seen; a post after the loop's last look keeps its next claim from
// sleeping.
TEST(LoopWake, EveryOrderOfPostAndSleepWakesTheLoop) {
    enum Step { kLook, kClaim, kWait, kAwake, kQueue, kNotify };
    const Step loopSteps[] = {kLook, kClaim, kWait, kAwake};
    const Step postSteps[] = {kQueue, kNotify};
    std::set<std::string> orders;
    for (unsigned mask = 0; mask < 64; ++mask) {
        WakeWord w;
        bool readable = false;  // the eventfd
        bool queued = false, seen = false, claimed = false, sleeping = false, late = false;
        int writes = 0;
        size_t li = 0, pi = 0;
        std::string trace;
        for (int i = 0; i < 6; ++i) {
            bool post = ((mask >> i) & 1) != 0;
            if (sleeping || li == 4) post = true;  // a sleeping loop takes no step
            if (pi == 2) post = false;
            if (sleeping && !post) {
                ADD_FAILURE() << "the loop sleeps with work it never saw: " << trace;
                break;
            }
            const Step st = post ? postSteps[pi++] : loopSteps[li++];
            trace += "LCWAQN"[st];
            switch (st) {
                case kLook: seen = queued; break;
                case kClaim: claimed = w.may_sleep(); break;
                case kWait:
                    sleeping = claimed && !readable;
                    if (!sleeping) readable = false;  // the wait returned: the loop drains it
                    break;
                case kAwake:
                    w.awake();
                    seen = queued;
                    break;
                case kQueue: queued = true; break;
                case kNotify: {
                    const bool asleep = w.load() == WakeWord::kWaiting;
                    const bool write = w.notify();
                    EXPECT_EQ(write, asleep) << trace;
                    if (write) {
                        ++writes;
                        readable = true;
                        if (sleeping) {
                            sleeping = false;
                            readable = false;
                        }
                    }
                    late = li == 4;
                    break;
                }
            }
        }
        if (orders.insert(trace).second) {
            EXPECT_TRUE(seen || li < 4) << trace;
            if (late) {
                EXPECT_FALSE(w.may_sleep()) << trace;
            }
            EXPECT_LE(writes, 1) << trace;
        }
    }
    EXPECT_EQ(orders.size(), 10u);  // of the 15 orders of six steps, those a sleeping loop allows
}

TEST(Loop, RemoveInsideACallbackTakesEffectAtOnce) {
    g_ms = 100;
    Loop loop(fake_ms);
    std::vector<Fire> log;
    Ticker self(1, 110, 10, &log), other(2, 110, 10, &log), victim(3, 110, 10, &log);
    Member ms = loop.add(&self), mo = loop.add(&other), mv = loop.add(&victim);
    loop.turn(0);
    const int selfAsked = self.asked.load();
    // 1 removes itself; 2 removes 3, which is due in the same turn after it.
    self.onDeadline = [&] { loop.remove(ms); };
    other.onDeadline = [&] { loop.remove(mv); };
    g_ms = 110;
    loop.turn(0);
    EXPECT_EQ(count(log, 1, 'D'), 1);
    EXPECT_EQ(count(log, 2, 'D'), 1);
    EXPECT_EQ(count(log, 3, 'D'), 0);
    EXPECT_EQ(self.asked.load(), selfAsked);  // not asked for its descriptors after its removal
    EXPECT_EQ(loop.clients(), 1u);
    other.onDeadline = nullptr;
    loop.post(ms);  // late posts reach nobody
    loop.post(mv);
    for (uint64_t t = 120; t <= 150; t += 10) {
        g_ms = t;
        loop.turn(0);
    }
    EXPECT_EQ(count(log, 1, 'D') + count(log, 1, 'P'), 1);
    EXPECT_EQ(count(log, 3, 'D') + count(log, 3, 'P'), 0);
    EXPECT_EQ(count(log, 2, 'D'), 5);
    loop.remove(mo);
    loop.remove(mo);  // twice: nothing
    EXPECT_EQ(loop.clients(), 0u);
}

// remove() from another thread returns only once the callback in flight has returned; the
// client is destroyed right after it (ASan sees any later touch).
TEST(Loop, RemoveFromAnotherThreadWaitsForTheCallbackInFlight) {
    g_ms = 0;
    std::mutex lock;
    std::vector<Fire> log;
    Loop loop(fake_ms);
    auto *busy = new Ticker(1, kNever, 0, &log, &lock);
    Ticker witness(2, kNever, 0, &log, &lock);
    std::mutex gate;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> inside{false}, leaving{false}, removing{false};
    busy->onPost = [&] {
        inside = true;
        std::unique_lock<std::mutex> g(gate);
        cv.wait_for(g, std::chrono::seconds(10), [&] { return release; });
        leaving = true;
    };
    const Member mb = loop.add(busy), mw = loop.add(&witness);
    ASSERT_TRUE(loop.start("loop-test"));
    loop.post(mb);
    ASSERT_TRUE(wait_for([&] { return inside.load(); }, 10000));
    std::atomic<bool> leftBeforeReturn{false};
    std::thread remover([&] {
        removing = true;
        loop.remove(mb);
        leftBeforeReturn = leaving.load();
        delete busy;
    });
    ASSERT_TRUE(wait_for([&] { return removing.load(); }, 10000));
    {
        std::lock_guard<std::mutex> g(gate);
        release = true;
    }
    cv.notify_all();
    remover.join();
    EXPECT_TRUE(leftBeforeReturn.load());
    // The loop goes on with the others; the removed one gets nothing more.
    loop.post(mb);
    loop.post(mw);
    auto posts = [&](int id) {
        std::lock_guard<std::mutex> g(lock);
        return count(log, id, 'P');
    };
    ASSERT_TRUE(wait_for([&] { return posts(2) == 1; }, 10000));
    EXPECT_EQ(posts(1), 1);
    EXPECT_EQ(loop.clients(), 1u);
    loop.remove(mw);
    loop.stop();
}

// Readiness reaches the client with its descriptor; changed interest and a descriptor reopened
// under the same number (a new serial) are followed.
TEST(Loop, DescriptorsAreWatchedAsTheClientAsks) {
    g_ms = 0;
    Loop loop(fake_ms);
    std::vector<Fire> log;
    Ticker t(1, kNever, 0, &log);
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    t.want = {{p[0], kRead, 0}};
    const Member m = loop.add(&t);
    loop.turn(0);
    EXPECT_EQ(loop.turn(0), 0);  // nothing readable yet
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(loop.turn(0), 1);
    EXPECT_EQ(t.readyFd, p[0]);
    EXPECT_EQ(t.readyEvents & kRead, kRead);

    // In the callback: drain, close, and reopen a pipe whose read end takes the same number.
    int q[2] = {-1, -1};
    t.onReady = [&] {
        char c;
        while (read(p[0], &c, 1) == 1) {
        }
        ASSERT_EQ(pipe2(q, O_NONBLOCK | O_CLOEXEC), 0);
        close(p[0]);
        ASSERT_EQ(dup3(q[0], p[0], O_CLOEXEC), p[0]);
        close(q[0]);
        t.want = {{p[0], kRead, 1}};
        t.onReady = nullptr;
    };
    ASSERT_EQ(write(p[1], "y", 1), 1);
    EXPECT_EQ(loop.turn(0), 1);
    ASSERT_GE(q[1], 0);
    EXPECT_EQ(loop.turn(0), 0);
    ASSERT_EQ(write(q[1], "z", 1), 1);
    EXPECT_EQ(loop.turn(0), 1) << "the reopened descriptor was not watched";
    EXPECT_EQ(t.readyFd, p[0]);

    // Interest in writing only: the read side, readable still, no longer calls (not even in the
    // turn that changed it), the writable end does.
    t.want = {{q[1], kWrite, 0}};
    loop.post(m);
    EXPECT_EQ(loop.turn(0), 1);  // the post; the client now names its write end
    EXPECT_EQ(loop.turn(0), 1);
    EXPECT_EQ(t.readyFd, q[1]);
    EXPECT_EQ(t.readyEvents & kWrite, kWrite);
    t.want.clear();
    loop.post(m);
    loop.turn(0);
    EXPECT_EQ(loop.turn(0), 0);
    loop.remove(m);
    close(p[0]);
    close(p[1]);
    close(q[1]);
}

TEST(LoopPool, NewClientsGoToTheLeastLoadedLoop) {
    tv::loop::Pool &pool = tv::loop::Pool::process();
    std::vector<Fire> log;
    std::mutex lock;
    Ticker a(1, kNever, 0, &log, &lock), b(2, kNever, 0, &log, &lock), c(3, kNever, 0, &log, &lock);
    Loop *la = pool.pick(3);
    const Member ma = la->add(&a);
    Loop *lb = pool.pick(3);
    const Member mb = lb->add(&b);
    Loop *lc = pool.pick(3);
    const Member mc = lc->add(&c);
    EXPECT_EQ(pool.size(), 3);
    EXPECT_EQ((std::set<Loop *>{la, lb, lc}).size(), 3u);
    Loop *one = pool.pick(0);  // below 1: one loop
    EXPECT_TRUE(one == la || one == lb || one == lc);
    EXPECT_EQ(pool.size(), 3);
    la->remove(ma);
    lb->remove(mb);
    lc->remove(mc);
}

}  // namespace
