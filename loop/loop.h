// An epoll event loop that serves many clients on one thread. A client names the descriptors it
// waits on and its next deadline; the loop calls it when one is ready, when the deadline passes
// or when another thread posted work to it, and asks it again after every call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "loop/timer_heap.h"
#include "loop/wake.h"

namespace tv {
namespace loop {

// Interest (kRead, kWrite) and readiness (also kError, kHangup).
constexpr uint32_t kRead = 1u;
constexpr uint32_t kWrite = 2u;
constexpr uint32_t kError = 4u;
constexpr uint32_t kHangup = 8u;

constexpr uint64_t kNever = UINT64_MAX;  // no deadline
constexpr int kMaxWatches = 8;

struct Watch {
    int fd;
    uint32_t events;  // kRead | kWrite; 0 = not watched now
    // Changes when the descriptor is reopened under the same number (a new connection), so the
    // loop registers the new one: a closed descriptor leaves the epoll set by itself.
    uint32_t serial;
};

// Called on the loop's thread only, one call at a time per loop, with no lock held. A client
// closes a watched descriptor only inside its own callbacks or after remove() returned.
class Client {
public:
    virtual ~Client() = default;
    virtual void on_ready(int fd, uint32_t events, uint64_t now) = 0;
    virtual void on_deadline(uint64_t now) = 0;
    // Another thread posted work (frames available). A post may come with nothing new.
    virtual void on_post(uint64_t now) { on_deadline(now); }
    // Asked when the client joins and after each of its callbacks: at most max descriptors.
    virtual int watches(Watch *out, int max) = 0;
    // Steady ms of the next on_deadline, or kNever.
    virtual uint64_t deadline() = 0;
    // How late (ms) the deadline may be taken so that the loop wakes once for several clients
    // (timers like RTCP's); 0 = at the deadline. Asked with deadline().
    virtual uint32_t deadline_slack() { return 0; }
};

// A client's place in a loop: its slot and the slot's generation, so a post that comes late
// (after remove) reaches nobody. 0 is no member.
using Member = uint64_t;

using ClockMs = uint64_t (*)();

class Loop {
public:
    // clock: steady ms; null uses platform/clock.h's steady_ms. With a clock given here, or a
    // test clock installed there, waits do not time out on deadlines: they last until a post,
    // a descriptor or clock_moved() wakes the loop.
    explicit Loop(ClockMs clock = nullptr);
    ~Loop();
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    bool ok() const { return epfd_ >= 0 && wakefd_ >= 0; }

    // Runs turns on a thread of its own until stop(). False when the thread could not start.
    bool start(const char *name);
    // Ends the thread (not from the loop's own thread). Clients stay members, uncalled.
    void stop();

    // From any thread. The client's first call (watches, deadline) comes on the loop's next turn.
    // 0 when the loop could not take it.
    Member add(Client *c);
    // From any thread. Returns once the loop no longer runs the client's callbacks and has let go
    // of its descriptors; from inside the client's own callback it returns at once and the loop
    // drops the client as that callback ends. The client may then be destroyed.
    void remove(Member m);
    // From any thread, no lock: marks the client to be called (on_post) on the loop's next turn
    // and writes the eventfd only when the loop sleeps. A member already removed is ignored.
    void post(Member m);
    // A test clock moved: the loop wakes and calls the clients now due.
    void clock_moved();

    // One turn on the calling thread, for a loop without a thread of its own (tests, drivers):
    // waits at most maxWaitMs (-1: as long as the next deadline, or a wake-up, demands), then
    // makes the calls due. Returns the number of client calls made.
    int turn(int maxWaitMs);

    size_t clients() const { return count_.load(std::memory_order_relaxed); }
    // The loop's own thread (start), for CPU clocks; only while it runs.
    std::thread::native_handle_type thread_handle() { return thread_.native_handle(); }
    uint64_t turns() const { return turns_.load(std::memory_order_relaxed); }
    uint64_t wake_writes() const { return wakeWrites_.load(std::memory_order_relaxed); }
    // The wait (ms, -1 for none) a turn starting at now would make for its deadlines under a
    // real clock: until the first moment a client's deadline plus its slack has passed.
    int wait_ms(uint64_t now) const;
    // True while the loop sleeps in its wait (tests wait for it).
    bool sleeping() const { return wake_.load() == WakeWord::kWaiting; }

private:
    struct Slot;
    enum class Call { kJoin, kReady, kDeadline, kPost };

    uint64_t now() const;
    bool fake_time() const;
    Slot *slot_at(uint32_t index) const;
    Slot *find(Member m) const;
    Slot *alloc_slot();
    void free_slot(Slot *s);
    void unwatch_all(Slot *s);
    // The client of a callback in flight, for the descriptors it closes meanwhile.
    struct Closing {
        Loop *loop;
        Slot *slot;
    };
    static void closing_fd(void *ctx, int fd);
    void apply(Slot *s, const Watch *w, int n, uint64_t due, uint32_t slack);
    int wait_locked(uint64_t now) const;
    bool dispatch(Slot *s, uint32_t gen, Call call, int watchIndex, uint32_t events, uint64_t now,
                  uint8_t version = 0);
    void write_wake();

    static constexpr uint32_t kChunk = 256;
    static constexpr uint32_t kMaxChunks = 4096;  // 2^20 slots: the width of a slot in an event's tag

    ClockMs clock_;
    int epfd_ = -1;
    int wakefd_ = -1;
    WakeWord wake_;
    std::atomic<Slot *> posted_{nullptr};
    std::atomic<Slot *> chunks_[kMaxChunks];

    mutable std::mutex lock_;  // slots' members, the heap, the free list, joining_, running_
    std::condition_variable done_;
    int waiters_ = 0;
    Slot *running_ = nullptr;  // the slot whose callback is in flight
    std::thread::id turnThread_;
    uint32_t used_ = 0;  // slots made
    std::vector<uint32_t> free_;
    std::vector<Slot *> joining_;
    TimerHeap heap_;   // by deadline: who is due
    TimerHeap latest_; // by deadline plus slack: when the loop must wake

    std::atomic<size_t> count_{0};
    std::atomic<uint64_t> turns_{0};
    std::atomic<uint64_t> wakeWrites_{0};
    std::atomic<bool> quit_{false};
    std::thread thread_;
    std::vector<uint32_t> dueScratch_;  // the turn's own, not under lock_
    std::vector<Slot *> joinScratch_;
    std::vector<std::pair<Slot *, uint32_t>> dueNow_;
};

}  // namespace loop
}  // namespace tv
