/*
 * Picks the reconnect wait in 64 bits, so doubling cannot wrap: three failures give 2000 ms plus 0
 * to 500 jitter.
 */
#include "link/backoff.h"

namespace tv {

uint32_t backoff_ms(uint32_t failures, uint32_t capMs, uint32_t random) {
    if (capMs < kBackoffFirstMs) capMs = kBackoffFirstMs;
    uint64_t d = kBackoffFirstMs;
    for (uint32_t i = 1; i < failures && d < capMs; ++i) d *= 2;
    if (d > capMs) d = capMs;
    d += random % (d / 4 + 1);
    return static_cast<uint32_t>(d > capMs ? capMs : d);
}

}  // namespace tv
