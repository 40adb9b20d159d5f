// Server answers of any shape through the response handler, which then builds and sends the
// next request on a socket pair (the peer side is drained after every input). Credentials
// from the input send 401 answers down the authentication path; the keep-alive and TEARDOWN
// follow the answers.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log.h"
#include "rtsp/dialogue.h"
#include "rtsp/keepalive.h"
#include "rtsp/rtsp_internal.h"
#include "tovanta/rtsp.h"

namespace {

// Discards the library's log lines, so malformed answers don't flood the fuzzer's output.
void quiet(int, const char *, const char *, void *) {}

// A constant client nonce makes the digest depend on the input alone, so a crashing input fails
// the same way when replayed.
std::string fixed_cnonce() { return "0a4f113b"; }

// Its constructor also installs the process-wide log sink and nonce source, so a Pair must exist
// before the first library call.
struct Pair {
    int client = -1;
    int peer = -1;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
        client = fds[0];
        peer = fds[1];
        // Only the peer end is non-blocking: drain() then stops with -1 on an empty socket instead
        // of hanging.
        fcntl(peer, F_SETFL, O_NONBLOCK);
        tv::log_set_sink(&quiet, nullptr);
        tv::set_cnonce_source(&fixed_cnonce);
    }
    void drain() const {
        char buf[8192];
        while (read(peer, buf, sizeof buf) > 0) {
        }
    }
};

const char *kUrl = "rtsp://127.0.0.1:8554/live";

// Aborts on the first broken rule; before holds the server ports from ahead of the call, in the
// order video 0, video 1, audio 0, audio 1.
void check_invariants(const RTSP_CTX_T &ctx, const tv::RtspExtra &x, const tv::Credentials &cred,
                      const PUSH_SOCKETS_T &s, const int32_t before[4]) {
    // memchr stays inside the field even when the terminator is missing, where strlen would run
    // past it.
    if (memchr(ctx.sessionId, 0, sizeof ctx.sessionId) == nullptr) abort();
    if (memchr(x.wholeSessionId, 0, sizeof x.wholeSessionId) == nullptr) abort();
    if (memchr(ctx.sdp, 0, sizeof ctx.sdp) == nullptr) abort();
    // Challenge text beside scheme 0 would mean that a challenge was only partly stored.
    for (const char *f : {cred.auth.realm, cred.auth.nonce, cred.auth.opaque, cred.auth.cnonce}) {
        if (f[0] != '\0' && cred.auth.scheme == 0) abort();
    }
    if (memchr(cred.auth.realm, 0, sizeof cred.auth.realm) == nullptr ||
        memchr(cred.auth.nonce, 0, sizeof cred.auth.nonce) == nullptr ||
        memchr(cred.auth.opaque, 0, sizeof cred.auth.opaque) == nullptr ||
        memchr(cred.auth.cnonce, 0, sizeof cred.auth.cnonce) == nullptr || cred.auth.scheme > 3) {
        abort();
    }
    const int32_t now[4] = {s.videoServerPort[0], s.videoServerPort[1], s.audioServerPort[0],
                            s.audioServerPort[1]};
    // Unset ports are 0, outside the valid range, so only changed ones are judged: 0 staying 0
    // passes, 0 becoming 70000 or 5000 becoming 0 aborts.
    for (int i = 0; i < 4; ++i) {
        if (now[i] != before[i] && (now[i] < 1 || now[i] > 65535)) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Pair pair;
    // The order of the Consume calls defines what an input means; moving one changes how saved
    // inputs replay.
    FuzzedDataProvider in(data, size);

    RTSP_CTX_T ctx{};
    tv::RtspExtra x{};
    tv::Credentials cred{};
    PUSH_SOCKETS_T s{};
    s.rtspSock = pair.client;
    ctx.videoCodec = in.ConsumeBool() ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
    // 0x80000000 is negative when read as int32_t, which tests signed comparisons of the codec.
    ctx.audioCodec = in.PickValueInArray<uint32_t>(
        {0u, AUDIO_CODEC_AAC, AUDIO_CODEC_G711A, AUDIO_CODEC_G711U, AUDIO_CODEC_G726, 0x80000000u, 7u});
    ctx.samplerate = in.ConsumeIntegral<int32_t>();
    ctx.channels = in.ConsumeIntegral<uint32_t>();
    ctx.bitsPerSample = in.ConsumeIntegralInRange<uint32_t>(0, 40);
    ctx.transport = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    // With video on channels 0 (from the zeroed context) and 1, the four channels stay distinct.
    ctx.audioInterleaved[0] = 2;
    ctx.audioInterleaved[1] = 3;
    ctx.videoInterleaved[1] = 1;
    for (int32_t *p : {&s.videoClientPort[0], &s.videoClientPort[1], &s.audioClientPort[0], &s.audioClientPort[1]})
        *p = in.ConsumeIntegral<int32_t>();
    // Lengths beyond the 256-byte fields must be refused, not read.
    for (auto set : {std::make_pair(ctx.vps, &ctx.vpsLen), std::make_pair(ctx.sps, &ctx.spsLen),
                     std::make_pair(ctx.pps, &ctx.ppsLen)}) {
        *set.second = in.ConsumeIntegralInRange<int32_t>(-2, 300);
        // The whole field is filled whatever the length says, and sizeof ctx.sps serves all three,
        // so they must stay equally large.
        memset(set.first, in.ConsumeIntegral<uint8_t>(), sizeof ctx.sps);
    }
    std::string id = in.ConsumeRandomLengthString(80);
    // Cuts the id to the field and terminates it, as check_invariants demands.
    snprintf(ctx.sessionId, sizeof ctx.sessionId, "%s", id.c_str());
    if (in.ConsumeBool()) {
        std::string user = in.ConsumeRandomLengthString(140);
        std::string password = in.ConsumeRandomLengthString(140);
        tv::rtsp_set_credentials(&cred, user.c_str(), password.c_str());
    }

    // The request buffer has exactly its stated size, so a write past it is caught.
    const int reqSize = in.ConsumeBool() ? 4096 : in.ConsumeIntegralInRange<int>(1, 600);
    std::vector<char> reqData(static_cast<size_t>(reqSize));
    // Borrows reqData's memory, which must outlive every send below.
    MEMORY_BUF_T reqBuf{reqSize, 0, reqData.data()};

    // Either a real ANNOUNCE sets the state, or the input picks it directly and reaches
    // combinations a normal handshake may not.
    if (in.ConsumeBool()) {
        tv::send_command(&ctx, x, &cred, &s, &s.rtspSock, RTSP_CMD_ANNOUNCE, reqBuf.data, reqBuf.size,
                         "media.example.net", kUrl);
    } else {
        ctx.lastCommand = in.ConsumeIntegralInRange<uint32_t>(0, 4);
        ctx.cseq = in.ConsumeIntegralInRange<int32_t>(-1, 6);
        x.dialogueStep = in.ConsumeIntegralInRange<uint32_t>(0, 5);
        cred.auth.retried = in.ConsumeBool() ? 1u : 0u;
    }
    pair.drain();

    // Up to five answers in a row walk the handshake; none is NUL-terminated.
    for (int step = 0; step < 5 && in.remaining_bytes() > 0; ++step) {
        // Status lines and challenge schemes are given, so inputs reach the parsers behind them.
        std::string text = in.PickValueInArray<const char *>(
            {"", "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest ",
             "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", opaque=\"o\", ",
             "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest nonce=n, qop=auth, algorithm=",
             "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest nonce=n, algorithm=SHA-256",
             "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic ", "RTSP/1.0 200 OK\r\nSession: "});
        text += in.ConsumeRandomLengthString(4096);
        // The heap block ends at the last answer byte, so a parser that runs on is caught;
        // std::string would hide that behind its own NUL.
        std::vector<char> answer(text.begin(), text.end());
        // Taken anew for each answer, so a port is judged against the state just before it.
        const int32_t before[4] = {s.videoServerPort[0], s.videoServerPort[1], s.audioServerPort[0],
                                   s.audioServerPort[1]};
        int result = 0;
        // The return value and result are ignored because refusing an answer is legitimate; the
        // next one meets whatever state this left.
        tv::handle_message(&ctx, x, &cred, &s, &s.rtspSock, answer.data(), static_cast<int>(answer.size()), &reqBuf,
                           kUrl, &result, nullptr);
        check_invariants(ctx, x, cred, s, before);
        pair.drain();
    }
    // Both requests may follow an unfinished handshake and reuse the same, possibly tiny, buffer.
    if (in.ConsumeBool()) tv::rtsp_send_keepalive(&ctx, x, &cred, &s.rtspSock, reqBuf.data, reqBuf.size, kUrl);
    if (in.ConsumeBool()) tv::rtsp_send_teardown(&ctx, x, &cred, &s.rtspSock, reqBuf.data, reqBuf.size, kUrl);
    // The interval comes from x, which answers can change, yet must stay at least 1.
    if (tv::rtsp_keepalive_interval(x) < 1) abort();
    const int32_t now[4] = {s.videoServerPort[0], s.videoServerPort[1], s.audioServerPort[0],
                            s.audioServerPort[1]};
    // The ports are compared with themselves here, so this call tests only the terminators and the
    // scheme.
    check_invariants(ctx, x, cred, s, now);
    // The socket pair outlives this input; leftover bytes would pile up and could block a later
    // send.
    pair.drain();
    return 0;
}
