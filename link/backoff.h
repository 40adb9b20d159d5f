// The pause between connection attempts. Pure: the jitter comes in as an argument.
#pragma once

#include <cstdint>

namespace tv {

// The pause before the next connection attempt after `failures` failed ones in a row (from
// 1): 500 ms doubled per failure, up to capMs, plus up to a quarter more as jitter (drawn
// from `random`), never above capMs.
constexpr uint32_t kBackoffFirstMs = 500;
uint32_t backoff_ms(uint32_t failures, uint32_t capMs, uint32_t random);

}  // namespace tv
