// Reply framing, pure: the bytes of the RTSP connection cut into reads any way a network
// may cut them, and the whole messages the framer hands on, in order, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/alloc.h"
#include "rtsp/framing.h"
#include "tovanta/trace.h"

namespace {

constexpr size_t kCap = 4096;  // the push thread's receive buffer

struct Framed {
    std::vector<std::string> messages;
    bool tooLong = false;
    size_t left = 0;  // bytes still held after the last read
};

// Copies the message, because the buffer it lies in is reused for later reads. Returning true asks
// for the next message; false would stop the framer.
bool collect(void *user, const char *msg, size_t len) {
    static_cast<std::vector<std::string> *>(user)->emplace_back(msg, len);
    return true;
}

// Feeds the reads one after another, each as recv() would place it: at most the room left.
Framed frame(const std::vector<std::string> &reads, size_t cap = kCap) {
    Framed out;
    std::vector<char> buf(cap);
    size_t have = 0;
    tv::ReplyFramer f;
    for (const std::string &r : reads) {
        size_t at = 0;
        // A read larger than the free room is fed in portions. The loop ends because a full buffer
        // either gives up bytes, which lowers have, or is reported as kTooLong; with neither, n
        // would be 0 and at would stand still. After kTooLong the remaining reads are ignored.
        while (at < r.size() && !out.tooLong) {
            size_t n = std::min(cap - have, r.size() - at);
            std::copy(r.begin() + static_cast<long>(at), r.begin() + static_cast<long>(at + n), buf.begin() + static_cast<long>(have));
            have += n;
            at += n;
            if (tv::frame_replies(f, buf.data(), cap, have, &collect, &out.messages) == tv::FrameResult::kTooLong)
                out.tooLong = true;
        }
    }
    out.left = have;
    return out;
}

// The stream cut before each of the given offsets.
std::vector<std::string> cut(const std::string &s, const std::vector<size_t> &at) {
    // The offsets must ascend. A string of 10 bytes cut at {3, 5} gives pieces of 3, 2 and 5
    // bytes.
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t a : at) {
        out.push_back(s.substr(from, a - from));
        from = a;
    }
    out.push_back(s.substr(from));
    return out;
}

std::vector<std::string> every(const std::string &s, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size(); i += n) out.push_back(s.substr(i, n));
    return out;
}

// After each line end.
std::vector<std::string> lines(const std::string &s) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n') continue;
        out.push_back(s.substr(from, i + 1 - from));
        from = i + 1;
    }
    // A text that does not end with a line feed keeps its tail as a last piece, so no byte is
    // lost.
    if (from < s.size()) out.push_back(s.substr(from));
    return out;
}

std::string interleaved(uint8_t channel, size_t len, char fill = '\x80') {
    // The header has four bytes: the dollar sign, the channel and the length with its high byte
    // first. 5000 is 0x1388 and becomes 0x13 0x88; 65535 is the most that two bytes can express.
    std::string f = {'$', static_cast<char>(channel), static_cast<char>(len >> 8), static_cast<char>(len & 0xFF)};
    return f + std::string(len, fill);
}

// A 200 answer whose header block is exactly n bytes.
std::string block_of(size_t n) {
    std::string head = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nX-Pad: ";
    // The head has 33 bytes and the closing CRLFCRLF 4, so a block of 4096 takes 4059 pad
    // characters. n must be at least 37, or the unsigned subtraction wraps.
    return head + std::string(n - head.size() - 4, 'p') + "\r\n\r\n";
}

// Several of these constants are built from others. Within a source file they are initialised in
// the order written, so kStatus must stay above those that use it.
const std::string kStatus = "RTSP/1.0 200 OK\r\n";
const std::string kA = kStatus + "CSeq: 1\r\nSession: 12345678\r\n\r\n";
const std::string kB = kStatus + "CSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 12345678\r\n\r\n";
const std::string kBody = "v=0\r\n\r\ns=x\r\n\0\r\n";  // a body holding an empty line and a NUL
// sizeof less the final NUL is 15. It serves both as the Content-Length and as the length given to
// the constructor, so that the NUL inside and the bytes after it are kept.
const std::string kC = kStatus + "CSeq: 3\r\nContent-Type: application/sdp\r\nContent-Length: " +
                       std::to_string(sizeof "v=0\r\n\r\ns=x\r\n\0\r\n" - 1) + "\r\n\r\n" +
                       std::string("v=0\r\n\r\ns=x\r\n\0\r\n", sizeof "v=0\r\n\r\ns=x\r\n\0\r\n" - 1);
const std::string kLf = "RTSP/1.0 200 OK\nCSeq: 1\nSession: 7\n\n";
const std::string kMixed = "RTSP/1.0 200 OK\r\nCSeq: 1\nSession: 7\r\n\n";
const std::string kOther = "RTSP/1.0 200 OK\r\nCSeq: 99\r\nSession: 5\r\n\r\n";
const std::string kRr = interleaved(1, 32);
const std::string kZeroBody = kStatus + "CSeq: 1\r\nContent-Length: 0\r\n\r\n";
const std::string kServerOptions = "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 7\r\n\r\n";
const std::string kBigHead = kStatus + "CSeq: 1\r\nContent-Length: 5000\r\n\r\n";

struct Row {
    const char *what;
    std::vector<std::string> reads;
    std::vector<std::string> delivered;
    bool tooLong;
    size_t left;
};

// A '$' frame is skipped by its length, so a reply's text inside one is not delivered. A body too
// large for the buffer is dropped while its header block is delivered: 3000 and 2000 bytes are
// skipped, then kA follows. A Content-Length that cannot be used ends the framing, since the start
// of the next message is then unknown, and the kA behind it is not delivered. A block of 4096
// bytes fits exactly, even behind another reply, because that reply leaves the buffer first.
std::vector<Row> rows() {
    return {
        {"whole reply in one read", {kA}, {kA}, false, 0},
        {"split after the status line", cut(kA, {kStatus.size()}), {kA}, false, 0},
        {"split after each header line", lines(kB), {kB}, false, 0},
        {"byte by byte", every(kB, 1), {kB}, false, 0},
        {"split inside CRLFCRLF after CR", cut(kA, {kA.size() - 3}), {kA}, false, 0},
        {"split inside CRLFCRLF after CRLF", cut(kA, {kA.size() - 2}), {kA}, false, 0},
        {"split inside CRLFCRLF before the last LF", cut(kA, {kA.size() - 1}), {kA}, false, 0},
        {"split inside the body", cut(kC, {kC.size() - 6}), {kC}, false, 0},
        {"split between header block and body", cut(kC, {kC.size() - kBody.size()}), {kC}, false, 0},
        {"two replies in one read", {kA + kB}, {kA, kB}, false, 0},
        {"three replies in one read", {kA + kC + kB}, {kA, kC, kB}, false, 0},
        {"a reply and the start of the next", {kA + kB.substr(0, 20)}, {kA}, false, 20},
        {"$ frame before a reply", {kRr + kA}, {kA}, false, 0},
        {"$ frame between replies", {kA + kRr + kB}, {kA, kB}, false, 0},
        {"$ frame split inside its header", cut(kA + kRr + kB, {kA.size() + 2}), {kA, kB}, false, 0},
        {"$ frame split inside its data", cut(kA + kRr + kB, {kA.size() + 10, kA.size() + 30}), {kA, kB}, false, 0},
        {"$ frame larger than the buffer", {kA, interleaved(0, 65535), kB}, {kA, kB}, false, 0},
        {"$ frame with a reply's text inside", {interleaved(1, kB.size()) .substr(0, 4) + kB + kA}, {kA}, false, 0},
        {"bare-LF lines", every(kLf, 3), {kLf}, false, 0},
        {"CRLF and LF mixed", {kMixed}, {kMixed}, false, 0},
        {"empty lines between replies", {kA + "\r\n\r\n" + kB}, {kA, kB}, false, 0},
        {"Content-Length 0", {kZeroBody + kA}, {kZeroBody, kA}, false, 0},
        {"Content-Length absent: what follows is the next reply", {kA + kB}, {kA, kB}, false, 0},
        {"Content-Length larger than the buffer: header block alone, body skipped",
         {kBigHead, std::string(3000, 'b'), std::string(2000, 'b') + kA}, {kBigHead, kA}, false, 0},
        {"Content-Length not a number", {kStatus + "Content-Length: 1x\r\n\r\n" + kA}, {}, true, 0},
        {"Content-Length above the limit", {kStatus + "Content-Length: 99999999999\r\n\r\n" + kA}, {}, true, 0},
        {"header block of 4095 bytes", every(block_of(4095), 1000), {block_of(4095)}, false, 0},
        {"header block of 4096 bytes", every(block_of(4096), 1000), {block_of(4096)}, false, 0},
        {"header block of 5000 bytes", every(block_of(5000), 1000), {}, true, 0},
        {"header block of 4096 bytes behind a reply", {kA + block_of(4096)}, {kA, block_of(4096)}, false, 0},
        {"a reply with another CSeq is handed on", {kOther + kA}, {kOther, kA}, false, 0},
        {"a request of the server's", lines(kServerOptions + kA), {kServerOptions, kA}, false, 0},
    };
}

TEST(RtspFraming, Table) {
    for (const Row &r : rows()) {
        SCOPED_TRACE(r.what);
        Framed f = frame(r.reads);
        EXPECT_EQ(f.messages, r.delivered);
        EXPECT_EQ(f.tooLong, r.tooLong);
        // After kTooLong the number of bytes still held is not part of the expectation, so the
        // zeros in those rows say nothing.
        if (!r.tooLong) {
            EXPECT_EQ(f.left, r.left);
        }
    }
}

// However the same bytes are cut, the same messages come out.
TEST(RtspFraming, EveryCuttingGivesTheSameMessages) {
    for (const Row &r : rows()) {
        SCOPED_TRACE(r.what);
        std::string all;
        for (const std::string &s : r.reads) all += s;
        const Framed whole = frame({all});
        EXPECT_EQ(whole.messages, r.delivered);
        // Small steps put cuts inside CRLFCRLF and inside the four-byte '$' header, while 4096 can
        // fill the whole buffer with one read. What the framer remembers between calls has to
        // bridge these cuts.
        for (size_t n : {1u, 2u, 3u, 5u, 13u, 64u, 1000u, 4096u}) {
            SCOPED_TRACE(n);
            const Framed f = frame(every(all, n));
            EXPECT_EQ(f.messages, whole.messages);
            EXPECT_EQ(f.tooLong, whole.tooLong);
        }
    }
}

// A sink that stops keeps the bytes after its message for the next call.
TEST(RtspFraming, StoppedSinkKeepsTheRest) {
    std::string s = kA + kB;
    std::vector<char> buf(s.begin(), s.end());
    buf.resize(kCap);
    // The length of the text, not of the vector, is the number of valid bytes; the zeros added by
    // the resize are free room.
    size_t have = s.size();
    tv::ReplyFramer f;
    int calls = 0;
    auto once = [](void *user, const char *, size_t) {
        ++*static_cast<int *>(user);
        return false;
    };
    // The sink refuses to go on after kA. The call stops there, with kB at the front of the buffer
    // and have reduced to its length.
    EXPECT_EQ(tv::frame_replies(f, buf.data(), kCap, have, once, &calls), tv::FrameResult::kStopped);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(std::string(buf.data(), have), kB);
}

// With an interleaved sink, each '$' frame that fits the buffer reaches it whole, however the
// bytes are cut; one larger than the buffer is skipped unseen; the replies between still come.
TEST(RtspFraming, InterleavedFramesReachTheirSinkWhole) {
    struct Seen {
        std::vector<std::string> messages;
        std::vector<std::pair<int, std::string>> frames;
    };
    auto dollar = [](int channel, const std::string &payload) {
        return std::string{'$', static_cast<char>(channel), static_cast<char>(payload.size() >> 8),
                           static_cast<char>(payload.size() & 0xFF)} +
               payload;
    };
    const std::string rr(32, '\x81'), big(5000, 'x'), rr3(52, '\x80');
    // The frame around big has 5004 bytes, more than the 4096 of the buffer, and is therefore
    // missing from the frames expected below. The last frame has no payload and must still be
    // reported, with length 0.
    const std::string all = dollar(1, rr) + kA + dollar(0, big) + dollar(3, rr3) + kB + dollar(1, "");
    for (size_t n : {1u, 3u, 7u, 64u, 1000u, 4096u}) {
        SCOPED_TRACE(n);
        Seen seen;
        std::vector<char> buf(kCap);
        size_t have = 0;
        tv::ReplyFramer f;
        auto message = [](void *user, const char *msg, size_t len) {
            static_cast<Seen *>(user)->messages.emplace_back(msg, len);
            return true;
        };
        auto binary = [](void *user, int channel, const uint8_t *data, size_t len) {
            static_cast<Seen *>(user)->frames.emplace_back(channel, std::string(reinterpret_cast<const char *>(data), len));
        };
        for (size_t at = 0; at < all.size();) {
            const size_t k = std::min({n, kCap - have, all.size() - at});
            // Room must remain before each read; with a full buffer k would be 0 and the loop
            // would not advance.
            ASSERT_GT(k, 0u) << "the buffer filled up";
            std::copy(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + k),
                      buf.begin() + static_cast<long>(have));
            have += k;
            at += k;
            ASSERT_EQ(tv::frame_replies(f, buf.data(), kCap, have, message, &seen, binary), tv::FrameResult::kOk);
        }
        EXPECT_EQ(seen.messages, (std::vector<std::string>{kA, kB}));
        const std::vector<std::pair<int, std::string>> frames = {{1, rr}, {3, rr3}, {1, ""}};
        EXPECT_EQ(seen.frames, frames);
        EXPECT_EQ(have, 0u);
    }
}

// The receive buffer grows (4096, 8192, ... 65536) while a header block fills it, the bytes
// kept; a block that does not end within the limit, or a growth refused for memory, is too long.
TEST(RtspFraming, ReceiveBufferGrowsToTheLimit) {
    auto answer = [](size_t n) {
        const std::string head = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nX-Pad: ";
        return head + std::string(n - head.size() - 4, 'p') + "\r\n\r\n";
    };
    // The buffer grows by doubling: 60000 bytes take it through 8192, 16384 and 32768 to 65536. A
    // block of 65536 fills the last size exactly, and 65537 is one byte too many. When growth is
    // refused, the buffer keeps the size it had reached.
    struct Case {
        size_t size;
        bool refuseMemory;
        tv::FrameResult last;
        size_t bufferAfter;
    } cases[] = {
        {4000, false, tv::FrameResult::kOk, 4096},
        {5000, false, tv::FrameResult::kOk, 8192},
        {60000, false, tv::FrameResult::kOk, 65536},
        {65536, false, tv::FrameResult::kOk, 65536},
        {65537, false, tv::FrameResult::kTooLong, 65536},
        {200000, false, tv::FrameResult::kTooLong, 65536},
        {5000, true, tv::FrameResult::kTooLong, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string text = answer(c.size);
        MEMORY_BUF_T b{};
        ASSERT_EQ(__ZARN_MALLOC_MEMORY(&b, static_cast<int>(kCap)), 0);
        // Set after the first allocation, the hook makes requests above 4096 bytes fail, so the
        // step to 8192 is refused.
        if (c.refuseMemory) tv::mem_set_fail_hook([](size_t n) { return n > kCap; });
        std::vector<std::string> got;
        tv::ReplyFramer f;
        tv::FrameResult r = tv::FrameResult::kOk;
        // 1000-byte reads, as recv() fills the room left.
        for (size_t at = 0; at < text.size() && r == tv::FrameResult::kOk;) {
            // The room is the capacity less the bytes held. Growth changes b.size, so the
            // difference is worked out anew in each pass.
            const size_t n = std::min({size_t{1000}, static_cast<size_t>(b.size - b.pos), text.size() - at});
            ASSERT_GT(n, 0u);
            memcpy(b.data + b.pos, text.data() + at, n);
            at += n;
            // The count passed includes the bytes just copied; b.pos is not advanced here but by
            // the call.
            r = tv::frame_receive_buffer(f, b, static_cast<size_t>(b.pos) + n, &collect, &got);
        }
        // The hook stays in force until it is cleared, so it is removed before the checks and the
        // next case allocate memory.
        tv::mem_set_fail_hook(nullptr);
        EXPECT_EQ(r, c.last);
        EXPECT_EQ(static_cast<size_t>(b.size), c.bufferAfter);
        EXPECT_EQ(b.pos, 0);
        if (c.last == tv::FrameResult::kOk) {
            EXPECT_EQ(got, std::vector<std::string>{text});
        } else {
            EXPECT_TRUE(got.empty());
        }
        __ZARN_FREE_MEMORY(&b);
    }
}

// The length includes the empty line that ends the block, and 0 means that no end was found.
// "A\r\nB: 1\r\n\r\nbody" gives 3 + 6 + 2 = 11, without the body. A CR whose LF is still
// outstanding does not end the block, and neither does "A\r\r\n", which has a single LF.
TEST(RtspFraming, HeaderBlockLength) {
    struct Case {
        std::string text;
        size_t len;
    } cases[] = {
        {"A\r\n\r\n", 5}, {"A\n\n", 3}, {"A\r\n\n", 4}, {"A\n\r\n", 4}, {"A\r\n\r", 0},
        {"A\r\nB: 1\r\n\r\nbody", 11}, {"A\r\r\n", 0}, {"", 0},
    };
    for (const Case &k : cases) EXPECT_EQ(tv::header_block_length(k.text.data(), k.text.size()), k.len) << k.text;
}

}  // namespace
