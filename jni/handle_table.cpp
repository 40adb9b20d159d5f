/*
 * Maps 64-bit numbers to context pointers through a fixed array of slots guarded by one mutex.
 * Adding a context takes a free slot and packs its index with the slot's generation, and later
 * lookups check that both still match. Acquire and release keep a count per slot; close refuses
 * new acquires, waits for that count to reach zero, then empties the slot and moves its generation
 * on.
 */
#include "jni/handle_table.h"

#include <condition_variable>
#include <mutex>

namespace tv {

namespace {

// handle = generation << kSlotBits | slot; generations start at 1, so no handle is 0.
constexpr int kSlotBits = 20;
constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;
// Leaves 43 bits for the generation, so a packed handle stays positive as int64_t; find refuses
// the rest.
constexpr uint64_t kMaxGeneration = (uint64_t{1} << (63 - kSlotBits)) - 1;
static_assert(kJniHandleSlots <= kSlotMask, "slots fit their bits");

struct Slot {
    void *ctx = nullptr;
    uint64_t generation = 1;
    uint32_t refs = 0;
    bool closing = false;
};

std::mutex g_lock;
std::condition_variable g_released;
Slot g_slots[kJniHandleSlots];

// The slot a handle names while it is live; null otherwise. Under g_lock.
Slot *find(int64_t handle) {
    if (handle <= 0) return nullptr;
    const uint64_t h = static_cast<uint64_t>(handle);
    const uint64_t index = h & kSlotMask;
    if (index >= kJniHandleSlots) return nullptr;
    Slot &s = g_slots[index];
    if (s.ctx == nullptr || s.generation != h >> kSlotBits) return nullptr;
    return &s;
}

}  // namespace

int64_t handle_add(void *ctx) {
    if (ctx == nullptr) return 0;
    std::lock_guard<std::mutex> g(g_lock);
    for (uint32_t i = 0; i < kJniHandleSlots; ++i) {
        Slot &s = g_slots[i];
        if (s.ctx != nullptr || s.closing) continue;
        s.ctx = ctx;
        s.refs = 0;
        // Slot 5 in generation 1 gives (1 << 20) | 5 = 1048581.
        return static_cast<int64_t>((s.generation << kSlotBits) | i);
    }
    return 0;
}

void *handle_acquire(int64_t handle) {
    std::lock_guard<std::mutex> g(g_lock);
    Slot *s = find(handle);
    if (s == nullptr || s->closing) return nullptr;
    ++s->refs;
    return s->ctx;
}

void handle_release(int64_t handle) {
    std::lock_guard<std::mutex> g(g_lock);
    Slot *s = find(handle);
    if (s == nullptr || s->refs == 0) return;
    // Closers of different slots share this condition variable, so waking just one could wake the
    // wrong one.
    if (--s->refs == 0 && s->closing) g_released.notify_all();
}

void *handle_peek(int64_t handle) {
    std::lock_guard<std::mutex> g(g_lock);
    Slot *s = find(handle);
    return s != nullptr ? s->ctx : nullptr;
}

void *handle_close(int64_t handle) {
    std::unique_lock<std::mutex> g(g_lock);
    Slot *s = find(handle);
    if (s == nullptr || s->closing) return nullptr;
    s->closing = true;
    // ctx stays set during the wait, because handle_release must still find the slot to drop its
    // reference.
    g_released.wait(g, [s] { return s->refs == 0; });
    void *ctx = s->ctx;
    s->ctx = nullptr;
    s->closing = false;
    // A handle once given out never names a later context of the same slot.
    s->generation = s->generation == kMaxGeneration ? 1 : s->generation + 1;
    return ctx;
}

}  // namespace tv
