// The reply framer over any byte stream: the stream fed in reads of random sizes must give
// exactly the messages (and the same refusal) that it gives fed in reads as large as the
// buffer allows; every message is a whole header block within the buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rtsp/framing.h"

namespace {

struct Run {
    std::vector<std::string> messages;
    bool tooLong = false;
};

struct Sink {
    Run *run;
    size_t cap;
};

bool collect(void *user, const char *msg, size_t len) {
    auto *s = static_cast<Sink *>(user);
    const size_t head = tv::header_block_length(msg, len);
    if (len == 0 || len > s->cap || head == 0 || head > len) abort();
    s->run->messages.emplace_back(msg, len);
    return true;
}

// next(room) gives the size of the next read, 1..room.
template <typename Next>
Run feed(const std::string &stream, size_t cap, Next next) {
    Run run;
    Sink sink{&run, cap};
    std::vector<char> buf(cap);
    size_t have = 0, at = 0;
    tv::ReplyFramer f;
    while (at < stream.size()) {
        const size_t room = cap - have;
        if (room == 0) abort();  // a full buffer is either framed or refused
        size_t n = next(room);
        if (n > stream.size() - at) n = stream.size() - at;
        memcpy(buf.data() + have, stream.data() + at, n);
        have += n;
        at += n;
        if (tv::frame_replies(f, buf.data(), cap, have, &collect, &sink) == tv::FrameResult::kTooLong) {
            run.tooLong = true;
            break;
        }
        if (have > cap) abort();
    }
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const size_t cap = in.ConsumeBool() ? 4096 : in.ConsumeIntegralInRange<size_t>(8, 4096);
    uint32_t seed = in.ConsumeIntegral<uint32_t>() | 1u;
    const size_t maxRead = in.ConsumeIntegralInRange<size_t>(1, 700);
    const std::string stream = in.ConsumeRemainingBytesAsString();

    const Run whole = feed(stream, cap, [](size_t room) { return room; });
    const Run chunked = feed(stream, cap, [&](size_t room) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        size_t n = seed % maxRead + 1;
        return n < room ? n : room;
    });
    if (whole.tooLong != chunked.tooLong || whole.messages != chunked.messages) abort();
    return 0;
}
