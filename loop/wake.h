// The wake-up word of a loop that sleeps in a wait: a thread that hands the loop work writes the
// loop's eventfd only when the loop sleeps, or is about to.
#pragma once

#include <atomic>
#include <cstdint>

namespace tv {
namespace loop {

// One word changed only by read-modify-writes, so all its changes fall in one order:
//   the loop, before a wait:  CAS Running -> Waiting (may_sleep); finding Woken, it does not wait;
//   the loop, after a wait:   exchange -> Running (awake), then it takes all the work handed in;
//   a thread handing in work, once the work is where the loop looks: exchange -> Woken
//                             (notify); finding Waiting, it writes the eventfd.
// A notify before the loop's awake is read by it (acq_rel), so the loop's next look finds the
// work. A notify after it finds Running, and the loop's next may_sleep finds Woken and does not
// wait; or it finds Waiting and writes the eventfd, whose event stays pending until a wait takes
// it, so a wait not yet begun returns at once. No order leaves the loop asleep with work it has
// not seen.
class WakeWord {
public:
    static constexpr uint32_t kRunning = 0;
    static constexpr uint32_t kWaiting = 1;
    static constexpr uint32_t kWoken = 2;

    // True: the loop may wait; false: work came since its last look, so it must not.
    bool may_sleep() {
        uint32_t expected = kRunning;
        return word_.compare_exchange_strong(expected, kWaiting, std::memory_order_acq_rel);
    }
    // After the wait (or in place of it). True when someone handed in work meanwhile.
    bool awake() { return word_.exchange(kRunning, std::memory_order_acq_rel) == kWoken; }
    // True: the loop sleeps, so the caller must write the eventfd.
    bool notify() { return word_.exchange(kWoken, std::memory_order_acq_rel) == kWaiting; }

    uint32_t load() const { return word_.load(std::memory_order_acquire); }

private:
    std::atomic<uint32_t> word_{kRunning};
};

}  // namespace loop
}  // namespace tv
