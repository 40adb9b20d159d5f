// Reply framing on the RTSP connection: TCP delivers bytes, not replies. The framer holds
// what has arrived in the caller's receive buffer across reads and hands out one whole
// message at a time (status or request line and headers up to the empty line, plus a body of
// Content-Length bytes), and skips interleaved binary frames ('$', channel, 16-bit length).
// Pure: no socket, no clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tovanta/records.h"

namespace tv {

// Largest header block a message may have (servers that pad their headers send several KB).
// The receive buffer starts small and grows on demand up to this size.
constexpr size_t kMaxReplyBuffer = 64 * 1024;

// State kept between reads besides the buffered bytes.
struct ReplyFramer {
    uint32_t skip = 0;     // bytes still to drop: the rest of a '$' frame or of an oversized body
    uint32_t scanned = 0;  // bytes of the incomplete message at the front already searched
};

enum class FrameResult {
    kOk,       // every whole message handed out; the rest waits for more bytes
    kTooLong,  // a header block does not end within the buffer, or a bad Content-Length
    kStopped,  // the sink asked to stop; the bytes after that message are kept
    kFull,     // a header block fills the buffer but may end within limit bytes; the bytes are kept
};

// Called once per message: its bytes (header block, then the body when it fits the buffer)
// stay valid during the call only. Returning false stops the framing.
using ReplySink = bool (*)(void *user, const char *msg, size_t len);

// Called once per interleaved frame that fits the buffer, whole: its channel and payload,
// valid during the call only. Larger frames are skipped unseen.
using InterleavedSink = void (*)(void *user, int channel, const uint8_t *data, size_t len);

// Frames the `have` bytes at buf (a buffer of cap bytes). On return the bytes not yet
// handed out are at the front of buf and `have` counts them. Without an interleaved sink,
// '$' frames are skipped as they arrive; with one, a frame that fits is held until whole.
// A header block that fills a buffer smaller than limit gives kFull instead of kTooLong.
FrameResult frame_replies(ReplyFramer &f, char *buf, size_t cap, size_t &have, ReplySink sink, void *user,
                          InterleavedSink binary = nullptr, size_t limit = 0);

// frame_replies over a receive buffer that holds `have` bytes (b.pos is set to what is left):
// a header block that fills it makes it grow (doubling, at most kMaxReplyBuffer, the bytes
// kept) and waits for more. kTooLong when it cannot grow further or there is no memory.
FrameResult frame_receive_buffer(ReplyFramer &f, MEMORY_BUF_T &b, size_t have, ReplySink sink, void *user,
                                 InterleavedSink binary = nullptr);

// Length of the header block at text (up to and including the empty line, LF or CRLF line
// ends), 0 when it has not ended within len bytes. The search starts at from, which must lie
// at a line-end candidate already looked at or before.
size_t header_block_length(const char *text, size_t len, size_t from = 0);

}  // namespace tv
