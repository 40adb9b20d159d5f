// Small socket helpers shared by the network layer.
#pragma once

#include <cstdint>

namespace tv {
namespace net {

// socket() that never hands out descriptor 0: a session slot holding 0 counts as closed,
// so such a descriptor would leak. Returns the descriptor or -1.
int open_socket(int type);

// The TCP send of Zarn_Socket_Send (whole buffer, one immediate retry after a failed send).
// `more` tells the kernel another packet of the same frame follows at once, so it can fill
// segments instead of sending one per packet; the last packet of a frame goes out without it.
int send_stream(int fd, const void *data, int len, bool more);

// Loads and stores of a socket slot that another thread may read at the same time.
inline int32_t load_slot(const int32_t *slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }
inline void store_slot(int32_t *slot, int32_t v) { __atomic_store_n(slot, v, __ATOMIC_RELEASE); }

}  // namespace net
}  // namespace tv
