#include "loop/loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/fd_close.h"
#include "platform/log.h"

namespace tv {
namespace loop {

struct Loop::Slot {
    // Lock-free side (post).
    std::atomic<uint32_t> gen{1};
    std::atomic<uint32_t> posted{0};  // on the posted list, or about to be
    Slot *nextPosted = nullptr;
    uint32_t index = 0;
    // Under the loop's lock.
    Client *client = nullptr;
    bool removed = false;
    bool joined = false;
    int nreg = 0;
    Watch reg[kMaxWatches] = {};  // what the epoll set holds, by watch index (events 0: nothing)
    uint8_t version[kMaxWatches] = {};  // bumped when a watch index takes another descriptor
};

namespace {

constexpr uint64_t kWakeTag = UINT64_MAX;

// epoll data: generation (32 bits), slot (20), watch index (4), the watch's version (8). An
// event of the same batch that a callback made stale (slot reused, descriptor replaced) is
// recognised by it and dropped.
uint64_t tag(uint32_t gen, uint32_t index, int widx, uint8_t version) {
    return (uint64_t{gen} << 32) | (uint64_t{index} << 12) | (static_cast<uint64_t>(widx) << 8) | version;
}

uint32_t epoll_mask(uint32_t events) {
    uint32_t m = 0;
    if (events & kRead) m |= EPOLLIN | EPOLLRDHUP;
    if (events & kWrite) m |= EPOLLOUT;
    return m;
}

uint32_t ready_mask(uint32_t ev) {
    uint32_t r = 0;
    if (ev & (EPOLLIN | EPOLLPRI)) r |= kRead;
    if (ev & EPOLLOUT) r |= kWrite;
    if (ev & EPOLLERR) r |= kError;
    if (ev & (EPOLLHUP | EPOLLRDHUP)) r |= kHangup;
    return r;
}

}  // namespace

Loop::Loop(ClockMs clock) : clock_(clock) {
    for (auto &c : chunks_) c.store(nullptr, std::memory_order_relaxed);
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    wakefd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd_ < 0 || wakefd_ < 0) {
        TV_LOGE("I/O loop: no epoll or eventfd (%s)\n", strerror(errno));
        return;
    }
    // Edge-triggered: every write is one event, so the count is never read back (a system call
    // less per wake-up); it cannot fill in the life of a process.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = kWakeTag;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) {
        TV_LOGE("I/O loop: cannot watch its eventfd (%s)\n", strerror(errno));
        close(wakefd_);
        wakefd_ = -1;
    }
}

Loop::~Loop() {
    stop();
    if (epfd_ >= 0) close(epfd_);
    if (wakefd_ >= 0) close(wakefd_);
    for (auto &c : chunks_) delete[] c.load(std::memory_order_relaxed);
}

bool Loop::fake_time() const { return clock_ != nullptr || clock_is_fake(); }

uint64_t Loop::now() const { return clock_ ? clock_() : steady_ms(); }

bool Loop::start(const char *name) {
    if (!ok() || thread_.joinable()) return false;
    quit_.store(false);
    try {
        thread_ = std::thread([this] {
            while (!quit_.load(std::memory_order_acquire)) turn(-1);
        });
    } catch (...) {
        TV_LOGE("I/O loop: no thread\n");
        return false;
    }
    if (name) pthread_setname_np(thread_.native_handle(), name);
    return true;
}

void Loop::stop() {
    if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return;
    quit_.store(true, std::memory_order_release);
    write_wake();
    thread_.join();
}

Loop::Slot *Loop::slot_at(uint32_t index) const {
    Slot *chunk = chunks_[index / kChunk].load(std::memory_order_acquire);
    return chunk ? &chunk[index % kChunk] : nullptr;
}

Loop::Slot *Loop::find(Member m) const {
    const uint32_t index = static_cast<uint32_t>(m & 0xffffffffu);
    if (index == 0 || index > kChunk * kMaxChunks) return nullptr;
    Slot *s = slot_at(index - 1);
    if (s == nullptr || s->gen.load(std::memory_order_acquire) != static_cast<uint32_t>(m >> 32)) return nullptr;
    return s;
}

// Under lock_. Slots are never freed while the loop lives, so a late post finds memory of ours.
Loop::Slot *Loop::alloc_slot() {
    if (!free_.empty()) {
        Slot *s = slot_at(free_.back());
        free_.pop_back();
        return s;
    }
    if (used_ >= kChunk * kMaxChunks) return nullptr;
    const uint32_t c = used_ / kChunk;
    if (chunks_[c].load(std::memory_order_relaxed) == nullptr) {
        Slot *chunk = new (std::nothrow) Slot[kChunk];
        if (chunk == nullptr) return nullptr;
        for (uint32_t i = 0; i < kChunk; ++i) chunk[i].index = c * kChunk + i;
        chunks_[c].store(chunk, std::memory_order_release);
    }
    return slot_at(used_++);
}

// Under lock_. The posted flag stays as it is: the slot may still be on the posted list, and
// the loop drops it there as it finds no client (or a later one, which takes a spare call).
void Loop::free_slot(Slot *s) {
    unwatch_all(s);
    heap_.drop(s->index);
    latest_.drop(s->index);
    s->client = nullptr;
    s->removed = false;
    s->joined = false;
    uint32_t g = s->gen.load(std::memory_order_relaxed) + 1;
    if (g == 0) g = 1;
    s->gen.store(g, std::memory_order_release);
    free_.push_back(s->index);
    count_.fetch_sub(1, std::memory_order_relaxed);
}

void Loop::closing_fd(void *ctx, int fd) {
    auto *c = static_cast<Closing *>(ctx);
    Loop *l = c->loop;
    Slot *s = c->slot;
    std::lock_guard<std::mutex> g(l->lock_);
    for (int i = 0; i < s->nreg; ++i) {
        if (s->reg[i].fd != fd || s->reg[i].events == 0) continue;
        epoll_ctl(l->epfd_, EPOLL_CTL_DEL, fd, nullptr);
        s->reg[i].events = 0;
        ++s->version[i];
    }
}

void Loop::unwatch_all(Slot *s) {
    for (int i = 0; i < s->nreg; ++i) {
        if (s->reg[i].events != 0) epoll_ctl(epfd_, EPOLL_CTL_DEL, s->reg[i].fd, nullptr);
        s->reg[i] = Watch{};
    }
    s->nreg = 0;
}

// Under lock_: brings the epoll set and the heap to what the client asked for. Removals first,
// so a descriptor moving to another watch index is never added twice.
void Loop::apply(Slot *s, const Watch *w, int n, uint64_t due, uint32_t slack) {
    n = std::max(0, std::min(n, kMaxWatches));
    const uint32_t gen = s->gen.load(std::memory_order_relaxed);
    auto same = [&](int i) {
        return i < n && w[i].fd == s->reg[i].fd && w[i].serial == s->reg[i].serial && w[i].events != 0;
    };
    for (int i = 0; i < s->nreg; ++i) {
        if (s->reg[i].events != 0 && !same(i)) {
            // A closed descriptor has left the set already (EBADF, ENOENT): nothing to undo.
            epoll_ctl(epfd_, EPOLL_CTL_DEL, s->reg[i].fd, nullptr);
            s->reg[i].events = 0;
            ++s->version[i];
        }
    }
    for (int i = 0; i < n; ++i) {
        const Watch &want = w[i];
        Watch &have = s->reg[i];
        if (i >= s->nreg) have = Watch{};
        epoll_event ev{};
        ev.events = epoll_mask(want.events);
        ev.data.u64 = tag(gen, s->index, i, s->version[i]);
        if (want.events == 0 || want.fd < 0) {
            have = Watch{want.fd, 0, want.serial};
            continue;
        }
        if (have.events != 0) {
            if (have.events != want.events && epoll_ctl(epfd_, EPOLL_CTL_MOD, want.fd, &ev) != 0 &&
                (errno != ENOENT || epoll_ctl(epfd_, EPOLL_CTL_ADD, want.fd, &ev) != 0)) {
                TV_LOGW("I/O loop: cannot watch descriptor %d (%s)\n", want.fd, strerror(errno));
                have.events = 0;
                continue;
            }
            have.events = want.events;
            continue;
        }
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, want.fd, &ev) != 0 &&
            (errno != EEXIST || epoll_ctl(epfd_, EPOLL_CTL_MOD, want.fd, &ev) != 0)) {
            TV_LOGW("I/O loop: cannot watch descriptor %d (%s)\n", want.fd, strerror(errno));
            have = Watch{want.fd, 0, want.serial};
            continue;
        }
        have = want;
    }
    for (int i = n; i < s->nreg; ++i) s->reg[i] = Watch{};
    s->nreg = std::max(n, 0);
    heap_.set(s->index, due);
    latest_.set(s->index, due == kNever || due > kNever - slack ? due : due + slack);
}

Member Loop::add(Client *c) {
    if (c == nullptr || !ok()) return 0;
    Member m;
    {
        std::lock_guard<std::mutex> g(lock_);
        Slot *s = alloc_slot();
        if (s == nullptr) {
            TV_LOGE("I/O loop: no room for another client\n");
            return 0;
        }
        s->client = c;
        s->removed = false;
        s->joined = false;
        s->nreg = 0;
        joining_.push_back(s);
        count_.fetch_add(1, std::memory_order_relaxed);
        m = (uint64_t{s->gen.load(std::memory_order_relaxed)} << 32) | (s->index + 1);
    }
    if (wake_.notify()) write_wake();
    return m;
}

void Loop::remove(Member m) {
    std::unique_lock<std::mutex> g(lock_);
    Slot *s = find(m);
    if (s == nullptr || s->client == nullptr || s->removed) return;
    s->removed = true;
    const bool here = std::this_thread::get_id() == turnThread_;
    if (running_ == s && here) {
        // Inside its own callback: the descriptors go now, the slot when the callback returns.
        unwatch_all(s);
        heap_.drop(s->index);
        latest_.drop(s->index);
        return;
    }
    const uint32_t gen = s->gen.load(std::memory_order_relaxed);
    ++waiters_;
    done_.wait(g, [&] { return running_ != s; });
    --waiters_;
    if (s->gen.load(std::memory_order_relaxed) != gen) return;  // the loop let go of it as the callback ended
    joining_.erase(std::remove(joining_.begin(), joining_.end(), s), joining_.end());
    free_slot(s);
}

void Loop::post(Member m) {
    Slot *s = find(m);
    if (s == nullptr) return;
    // Whoever sets the flag puts the slot on the list and wakes the loop; later posts before the
    // loop clears it are covered by that.
    if (s->posted.exchange(1, std::memory_order_acq_rel) != 0) return;
    Slot *head = posted_.load(std::memory_order_relaxed);
    do {
        s->nextPosted = head;
    } while (!posted_.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
    if (wake_.notify()) write_wake();
}

void Loop::clock_moved() {
    if (wake_.notify()) write_wake();
}

void Loop::write_wake() {
    uint64_t one = 1;
    // A full counter already means "wake up"; nothing is lost when this write fails.
    ssize_t n = write(wakefd_, &one, sizeof one);
    (void)n;
    wakeWrites_.fetch_add(1, std::memory_order_relaxed);
}

// One call of one client. False when the client is gone (or is no longer the one the event
// was for).
bool Loop::dispatch(Slot *s, uint32_t gen, Call call, int widx, uint32_t events, uint64_t t, uint8_t version) {
    Client *c;
    int fd = -1;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (s->client == nullptr || s->removed || s->gen.load(std::memory_order_relaxed) != gen) return false;
        if (call != Call::kJoin && !s->joined) return false;
        if (call == Call::kReady) {
            if (widx >= s->nreg || s->reg[widx].events == 0 || s->version[widx] != version) return false;
            // Interest dropped earlier in this turn is not reported.
            events &= s->reg[widx].events | kError | kHangup;
            if (events == 0) return false;
            fd = s->reg[widx].fd;
        }
        running_ = s;
        c = s->client;
    }
    // What the client closes from here on leaves the epoll set before its number is free.
    Closing closing{this, s};
    set_close_watcher(&Loop::closing_fd, &closing);
    try {
        switch (call) {
            case Call::kJoin: break;
            case Call::kReady: c->on_ready(fd, events, t); break;
            case Call::kDeadline: c->on_deadline(t); break;
            case Call::kPost: c->on_post(t); break;
        }
    } catch (...) {
        TV_LOGE("I/O loop: a client's callback threw; it is dropped\n");
        std::lock_guard<std::mutex> g(lock_);
        s->removed = true;
    }
    bool removed;
    {
        std::lock_guard<std::mutex> g(lock_);
        removed = s->removed;
    }
    // Only this thread ends the run of the slot, so the client lives while it is asked.
    Watch w[kMaxWatches];
    int n = 0;
    uint64_t due = kNever;
    uint32_t slack = 0;
    if (!removed) {
        try {
            n = c->watches(w, kMaxWatches);
            due = c->deadline();
            slack = c->deadline_slack();
        } catch (...) {
            TV_LOGE("I/O loop: a client's watches threw; it is dropped\n");
            removed = true;
        }
    }
    set_close_watcher(nullptr, nullptr);
    std::lock_guard<std::mutex> g(lock_);
    if (s->removed || removed) {
        s->removed = true;
        free_slot(s);
    } else {
        s->joined = true;
        apply(s, w, n, due, slack);
    }
    running_ = nullptr;
    if (waiters_ > 0) done_.notify_all();
    return true;
}

int Loop::wait_locked(uint64_t t) const {
    const uint64_t wake = latest_.next_due();
    if (wake == kNever) return -1;
    return wake <= t ? 0 : static_cast<int>(std::min<uint64_t>(wake - t, 3600u * 1000u));
}

int Loop::wait_ms(uint64_t t) const {
    std::lock_guard<std::mutex> g(lock_);
    return wait_locked(t);
}

int Loop::turn(int maxWaitMs) {
    const uint64_t t0 = now();
    int timeout;
    {
        std::lock_guard<std::mutex> g(lock_);
        turnThread_ = std::this_thread::get_id();
        timeout = wait_locked(t0);
    }
    // Under a test clock only a wake-up ends the wait, unless something is due already.
    if (timeout != 0 && fake_time()) timeout = -1;
    if (maxWaitMs >= 0 && (timeout < 0 || timeout > maxWaitMs)) timeout = maxWaitMs;

    epoll_event evs[256];
    int n;
    if (timeout != 0 && wake_.may_sleep()) {
        n = epoll_wait(epfd_, evs, 256, timeout);
    } else {
        n = epoll_wait(epfd_, evs, 256, 0);
    }
    wake_.awake();
    turns_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t t = now();
    int calls = 0;

    std::vector<Slot *> &joining = joinScratch_;
    joining.clear();
    {
        std::lock_guard<std::mutex> g(lock_);
        joining.swap(joining_);
    }
    for (Slot *s : joining) calls += dispatch(s, s->gen.load(std::memory_order_relaxed), Call::kJoin, 0, 0, t) ? 1 : 0;

    // Posted slots, in the order they were posted (the list is a stack).
    Slot *list = posted_.exchange(nullptr, std::memory_order_acquire);
    Slot *fifo = nullptr;
    while (list) {
        Slot *next = list->nextPosted;
        list->nextPosted = fifo;
        fifo = list;
        list = next;
    }
    while (fifo) {
        Slot *s = fifo;
        fifo = s->nextPosted;
        // Cleared before the call: a post that comes during it is another turn's.
        s->posted.exchange(0, std::memory_order_acq_rel);
        calls += dispatch(s, s->gen.load(std::memory_order_relaxed), Call::kPost, 0, 0, t) ? 1 : 0;
    }

    for (int i = 0; i < n; ++i) {
        const uint64_t d = evs[i].data.u64;
        if (d == kWakeTag) continue;
        const uint32_t index = static_cast<uint32_t>((d >> 12) & 0xfffffu);
        Slot *s = slot_at(index);
        if (s == nullptr) continue;
        calls += dispatch(s, static_cast<uint32_t>(d >> 32), Call::kReady, static_cast<int>((d >> 8) & 0xf),
                          ready_mask(evs[i].events), t, static_cast<uint8_t>(d & 0xff))
                     ? 1
                     : 0;
    }

    // Each client due is called once per turn, even if it names a past deadline again.
    dueScratch_.clear();
    {
        std::lock_guard<std::mutex> g(lock_);
        heap_.take_due(t, dueScratch_);
        for (uint32_t idx : dueScratch_) latest_.drop(idx);
    }
    std::vector<std::pair<Slot *, uint32_t>> &due_now = dueNow_;
    due_now.clear();
    for (uint32_t idx : dueScratch_) {
        Slot *s = slot_at(idx);
        due_now.emplace_back(s, s->gen.load(std::memory_order_relaxed));
    }
    for (auto &d : due_now) calls += dispatch(d.first, d.second, Call::kDeadline, 0, 0, t) ? 1 : 0;
    return calls;
}

}  // namespace loop
}  // namespace tv
