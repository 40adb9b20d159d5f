/*
 * Loops are added under one lock as callers ask for more and are not deleted once listed, so a
 * pointer handed out stays good for the life of the process.
 */
#include "loop/pool.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/log.h"

namespace tv {
namespace loop {

Pool &Pool::process() {
    static Pool *pool = new Pool();
    return *pool;
}

int Pool::default_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::min(4u, std::max(1u, cores)));
}

int Pool::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(loops_.size());
}

Loop *Pool::pick(int threads) {
    threads = std::max(1, std::min(threads, kMaxLoops));
    std::lock_guard<std::mutex> g(lock_);
    while (static_cast<int>(loops_.size()) < threads) {
        auto *l = new Loop();
        // Holds the longest name, tovanta-io63, whose 12 characters stay within the 15 that Linux
        // allows a thread.
        char name[16];
        snprintf(name, sizeof name, "tovanta-io%d", static_cast<int>(loops_.size()));
        if (!l->start(name)) {
            delete l;
            break;
        }
        loops_.push_back(l);
        TV_LOGI("I/O loop %d started\n", static_cast<int>(loops_.size()) - 1);
    }
    const size_t n = std::min(loops_.size(), static_cast<size_t>(threads));
    if (n == 0) return nullptr;
    // Ties go round, so clients added before they join still spread.
    Loop *best = nullptr;
    for (size_t k = 0; k < n; ++k) {
        // With n = 3 and next_ = 4 the order is 1, 2, 0; the strict comparison below keeps the
        // first of equals.
        Loop *l = loops_[(next_ + k) % n];
        if (best == nullptr || l->clients() < best->clients()) best = l;
    }
    ++next_;
    return best;
}

}  // namespace loop
}  // namespace tv
