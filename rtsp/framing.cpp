/*
 * Cuts the bytes received so far into messages and interleaved frames. frame_replies walks an
 * offset through the buffer, passes each complete piece to its callback, then moves the unconsumed
 * tail to the front. frame_receive_buffer wraps it for a record that owns its block, and enlarges
 * that block when a header block fills it. The ReplyFramer belongs to one buffer: its counters
 * refer to those bytes, so both must be kept together between calls and new bytes appended after
 * the tail.
 */
#include "rtsp/framing.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/alloc.h"
#include "rtsp/message.h"

namespace tv {
namespace {

constexpr size_t kInterleavedHeader = 4;  // '$', channel, 16-bit length (RFC 2326 10.12)

}  // namespace

size_t header_block_length(const char *text, size_t len, size_t from) {
    for (size_t i = from; i < len; ++i) {
        // In "A\r\n\r\n" the first LF is at index 2 and CR LF follows, so the result is 5, the
        // offset just past the empty line.
        if (text[i] != '\n') continue;
        if (i + 1 < len && text[i + 1] == '\n') return i + 2;
        if (i + 2 < len && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
    }
    return 0;
}

FrameResult frame_replies(ReplyFramer &f, char *buf, size_t cap, size_t &have, ReplySink sink, void *user,
                          InterleavedSink binary, size_t limit) {
    FrameResult result = FrameResult::kOk;
    size_t off = 0;
    for (;;) {
        if (f.skip > 0) {
            // With skip 1000 and 300 bytes present, all 300 go and 700 stay owed to later reads.
            const size_t d = have - off < f.skip ? have - off : f.skip;
            off += d;
            f.skip -= static_cast<uint32_t>(d);
            if (f.skip > 0) break;
        }
        // Empty lines between messages carry nothing.
        while (off < have && (buf[off] == '\r' || buf[off] == '\n')) ++off;
        if (off == have) break;
        if (buf[off] == '$') {
            if (have - off < kInterleavedHeader) break;
            const auto *b = reinterpret_cast<const uint8_t *>(buf + off);
            // The length is big-endian and excludes the header: bytes 1 and 2 give 258, so the
            // frame takes 262.
            const size_t frame = kInterleavedHeader + ((b[2] << 8) | b[3]);
            if (binary != nullptr && frame <= cap) {
                if (have - off < frame) break;
                binary(user, b[1], b + kInterleavedHeader, frame - kInterleavedHeader);
                off += frame;
                continue;
            }
            f.skip = static_cast<uint32_t>(frame);
            continue;
        }
        // A message arriving in small reads is searched once, not from its start every time.
        const size_t from = off == 0 ? f.scanned : 0;
        const size_t head = header_block_length(buf + off, have - off, from);
        if (head == 0) {
            // With the message at the front and the buffer full, no read can end it.
            if (off == 0 && have >= cap) result = cap < limit ? FrameResult::kFull : FrameResult::kTooLong;
            // The last two bytes may begin an end not yet complete.
            f.scanned = static_cast<uint32_t>(have - off > 2 ? have - off - 2 : 0);
            break;
        }
        // If the body is still incomplete, the next call must find this header end again from the
        // start.
        f.scanned = 0;
        int64_t body = content_length(std::string_view(buf + off, head));
        if (body < 0) {
            result = FrameResult::kTooLong;
            break;
        }
        const size_t bodyLen = static_cast<size_t>(body);
        if (head + bodyLen <= cap) {
            if (have - off < head + bodyLen) break;
            const size_t at = off;
            // Advancing before the call means a message that stops the framing is consumed, not
            // delivered twice.
            off += head + bodyLen;
            if (!sink(user, buf + at, head + bodyLen)) {
                result = FrameResult::kStopped;
                break;
            }
        } else {
            // A body the buffer cannot hold: the header block alone, the body dropped.
            const size_t at = off;
            off += head;
            f.skip = static_cast<uint32_t>(bodyLen);
            if (!sink(user, buf + at, head)) {
                result = FrameResult::kStopped;
                break;
            }
        }
    }
    if (result == FrameResult::kTooLong) {
        // The next message boundary is unknown here, so all buffered bytes go, along with any
        // pending skip.
        have = 0;
        f = ReplyFramer{};
        return result;
    }
    if (off > 0) {
        memmove(buf, buf + off, have - off);
        have -= off;
    }
    return result;
}

FrameResult frame_receive_buffer(ReplyFramer &f, MEMORY_BUF_T &b, size_t have, ReplySink sink, void *user,
                                 InterleavedSink binary) {
    if (b.data == nullptr || b.size <= 0) return FrameResult::kTooLong;
    const size_t cap = static_cast<size_t>(b.size);
    FrameResult r = frame_replies(f, b.data, cap, have, sink, user, binary, kMaxReplyBuffer);
    b.pos = static_cast<int32_t>(have);
    // kFull arises only with nothing consumed, so the scan position remains valid in the larger
    // block.
    if (r != FrameResult::kFull) return r;
    const size_t grown = cap * 2 < kMaxReplyBuffer ? cap * 2 : kMaxReplyBuffer;
    char *block = static_cast<char *>(mem_calloc(1, grown));
    if (block == nullptr) {
        // The old block stays in the record; only its contents are given up.
        b.pos = 0;
        f = ReplyFramer{};
        return FrameResult::kTooLong;
    }
    memcpy(block, b.data, have);
    // The record's block must come from the heap, and pointers into it end here.
    free(b.data);
    b.data = block;
    b.size = static_cast<int32_t>(grown);
    return FrameResult::kOk;
}

}  // namespace tv
