// Server answers of any shape through the response handler, which then builds and sends the
// next request on a socket pair (the peer side is drained after every input).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log.h"
#include "tovanta/rtsp.h"

namespace {

void quiet(int, const char *, const char *, void *) {}

struct Pair {
    int client = -1;
    int peer = -1;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
        client = fds[0];
        peer = fds[1];
        fcntl(peer, F_SETFL, O_NONBLOCK);
        tv::log_set_sink(&quiet, nullptr);
    }
    void drain() const {
        char buf[8192];
        while (read(peer, buf, sizeof buf) > 0) {
        }
    }
};

const char *kUrl = "rtsp://127.0.0.1:8554/live";

void check_invariants(const RTSP_CTX_T &ctx, const PUSH_SOCKETS_T &s, const int32_t before[4]) {
    if (memchr(ctx.sessionId, 0, sizeof ctx.sessionId) == nullptr) abort();
    if (memchr(ctx.sdp, 0, sizeof ctx.sdp) == nullptr) abort();
    const int32_t now[4] = {s.videoServerPort[0], s.videoServerPort[1], s.audioServerPort[0],
                            s.audioServerPort[1]};
    for (int i = 0; i < 4; ++i) {
        if (now[i] != before[i] && (now[i] < 1 || now[i] > 65535)) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Pair pair;
    FuzzedDataProvider in(data, size);

    RTSP_CTX_T ctx{};
    PUSH_SOCKETS_T s{};
    s.rtspSock = pair.client;
    ctx.videoCodec = in.ConsumeBool() ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
    ctx.audioCodec = in.PickValueInArray<uint32_t>(
        {0u, AUDIO_CODEC_AAC, AUDIO_CODEC_G711A, AUDIO_CODEC_G711U, AUDIO_CODEC_G726, 0x80000000u, 7u});
    ctx.samplerate = in.ConsumeIntegral<int32_t>();
    ctx.channels = in.ConsumeIntegral<uint32_t>();
    ctx.bitsPerSample = in.ConsumeIntegralInRange<uint32_t>(0, 40);
    ctx.transport = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    ctx.audioInterleaved[0] = 2;
    ctx.audioInterleaved[1] = 3;
    ctx.videoInterleaved[1] = 1;
    for (int32_t *p : {&s.videoClientPort[0], &s.videoClientPort[1], &s.audioClientPort[0], &s.audioClientPort[1]})
        *p = in.ConsumeIntegral<int32_t>();
    // Lengths beyond the 256-byte fields must be refused, not read.
    for (auto set : {std::make_pair(ctx.vps, &ctx.vpsLen), std::make_pair(ctx.sps, &ctx.spsLen),
                     std::make_pair(ctx.pps, &ctx.ppsLen)}) {
        *set.second = in.ConsumeIntegralInRange<int32_t>(-2, 300);
        memset(set.first, in.ConsumeIntegral<uint8_t>(), sizeof ctx.sps);
    }
    std::string id = in.ConsumeRandomLengthString(80);
    snprintf(ctx.sessionId, sizeof ctx.sessionId, "%s", id.c_str());

    // The request buffer has exactly its stated size, so a write past it is caught.
    const int reqSize = in.ConsumeBool() ? 4096 : in.ConsumeIntegralInRange<int>(1, 600);
    std::vector<char> reqData(static_cast<size_t>(reqSize));
    MEMORY_BUF_T reqBuf{reqSize, 0, reqData.data()};

    if (in.ConsumeBool()) {
        RTSP_SEND_COMMAND(&ctx, &s, &s.rtspSock, RTSP_CMD_ANNOUNCE, reqBuf.data, reqBuf.size, "media.example.net",
                          kUrl);
    } else {
        ctx.lastCommand = in.ConsumeIntegralInRange<uint32_t>(0, 4);
        ctx.cseq = in.ConsumeIntegralInRange<int32_t>(-1, 6);
    }
    pair.drain();

    // Up to five answers in a row walk the handshake; none is NUL-terminated.
    for (int step = 0; step < 5 && in.remaining_bytes() > 0; ++step) {
        std::string text = in.ConsumeRandomLengthString(4096);
        std::vector<char> answer(text.begin(), text.end());
        const int32_t before[4] = {s.videoServerPort[0], s.videoServerPort[1], s.audioServerPort[0],
                                   s.audioServerPort[1]};
        int result = 0;
        RTSP_HANDLE_COMMAND(&ctx, &s, &s.rtspSock, answer.data(), static_cast<int>(answer.size()), &reqBuf,
                            "127.0.0.1", kUrl, &result);
        check_invariants(ctx, s, before);
        pair.drain();
    }
    return 0;
}
