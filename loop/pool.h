// The process's I/O loops: up to kMaxLoops loop threads, made on first demand and kept for the
// life of the process; each new client goes to the least loaded of the loops in use.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "loop/loop.h"

namespace tv {
namespace loop {

class Pool {
public:
    static constexpr int kMaxLoops = 64;

    static Pool &process();  // made on first use, never destroyed (its threads outlive exit)

    // A loop for a new client: the one with the fewest clients among the first `threads`
    // (clamped to 1..kMaxLoops), starting loops up to that many. Null when none could start.
    Loop *pick(int threads);
    // Loops running now.
    int size() const;
    // min(cores, 4): the pool a process with many sessions gets when it sets no size.
    static int default_threads();

private:
    Pool() = default;
    mutable std::mutex lock_;
    std::vector<Loop *> loops_;
    size_t next_ = 0;
};

}  // namespace loop
}  // namespace tv
