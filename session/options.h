// Session options: the table of ids, ranges and defaults, and the reads the session makes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session/session_state.h"

namespace tv {

// The value in force: the caller's when set, else the default. Safe from any thread.
int64_t option(const Session *s, int id);

// Copies a string option into out (size bytes, always terminated); "" when unset.
void option_text(Session *s, int id, char *out, size_t size);

constexpr int64_t kMinRtpPayload = 200;
constexpr int kMaxUdpRtpPayload = 1472;  // a 1500-byte path less the IPv4 and UDP headers
// The video packetizer's payload limit for the session's transport (TOVANTA_OPT_RTP_PAYLOAD);
// 0 for the default form.
int rtp_payload_max(const Session *s);

// The client ports of a UDP session (TOVANTA_OPT_UDP_PORT_MIN and _MAX; 1024..65535 unset).
void udp_port_range(const Session *s, int *lo, int *hi);
// Pairs a UDP session opens: one for each stream, whatever media it carries.
constexpr int kUdpPairsNeeded = 2;

int set_option(Session *s, int id, int64_t value);
// Process-wide options (TOVANTA_OPT_IO_THREADS, TOVANTA_OPT_RAISE_NOFILE): set with a null
// handle, read from any thread.
int set_process_option(int id, int64_t value);
int64_t process_option(int id);
// At each start: raises the soft descriptor limit when asked to and not yet done.
void apply_process_options();
int set_option_text(Session *s, int id, const char *value);

}  // namespace tv
