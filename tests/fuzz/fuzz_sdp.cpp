// The session description from any codec settings, parameter sets of any length (also beyond
// the 256-byte fields) and any server address: the text never leaves its field, its length is
// right, and the sets it lists decode back to the bytes of the context.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log.h"
#include "tovanta/rtsp.h"

namespace {

void quiet(int, const char *, const char *, void *) {}

void check(bool ok) {
    if (!ok) abort();
}

// The Base64 text between `key` and the first of `stops` after it, in sdp from `from` on.
std::string value_after(const std::string &sdp, size_t from, const std::string &key, const char *stops) {
    size_t at = sdp.find(key, from);
    check(at != std::string::npos);
    at += key.size();
    return sdp.substr(at, sdp.find_first_of(stops, at) - at);
}

// The text must be exactly the Base64 of the first len bytes of set.
void check_set(const std::string &text, const uint8_t *set, int32_t len) {
    if (len <= 0) {
        check(text.empty());
        return;
    }
    check(text.size() == 4 * ((static_cast<size_t>(len) + 2) / 3));
    std::vector<uint8_t> out(3 * (text.size() / 4) + 1);
    int outLen = -1;
    int n = base64_decode(text.c_str(), static_cast<int>(text.size()), out.data(), &outLen);
    check(n == outLen && n >= len && n - len < 3);
    check(memcmp(out.data(), set, static_cast<size_t>(len)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool init = [] {
        tv::log_set_sink(&quiet, nullptr);
        return true;
    }();
    (void)init;
    FuzzedDataProvider in(data, size);

    RTSP_CTX_T ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.videoCodec = in.PickValueInArray<uint32_t>({VIDEO_CODEC_H264, VIDEO_CODEC_H265, 0u, 0xFFFFFFFFu, 7u});
    ctx.audioCodec = in.PickValueInArray<uint32_t>(
        {0u, AUDIO_CODEC_AAC, AUDIO_CODEC_G711A, AUDIO_CODEC_G711U, AUDIO_CODEC_G726, 0x80000001u, 3u});
    ctx.samplerate = in.ConsumeIntegral<int32_t>();
    ctx.channels = in.ConsumeIntegral<uint32_t>();
    ctx.bitsPerSample = in.ConsumeIntegral<uint32_t>();
    ctx.transport = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    struct Set {
        uint8_t *bytes;
        int32_t *len;
    } sets[3] = {{ctx.vps, &ctx.vpsLen}, {ctx.sps, &ctx.spsLen}, {ctx.pps, &ctx.ppsLen}};
    for (Set &s : sets) {
        *s.len = in.ConsumeIntegralInRange<int32_t>(-3, 300);
        std::vector<uint8_t> b = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, sizeof ctx.sps));
        if (!b.empty()) memcpy(s.bytes, b.data(), b.size());
    }
    // Whatever an earlier build left must not survive a failed one.
    memset(ctx.sdp, 'x', sizeof ctx.sdp);
    ctx.sdpLen = 12345;
    const bool nullAddr = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const std::string addrText = in.ConsumeRandomLengthString(127);
    const char *addr = nullAddr ? nullptr : addrText.c_str();
    RTSP_CTX_T before;
    memcpy(&before, &ctx, sizeof ctx);

    const int rc = RTSP_CHECK_SDP(&ctx, addr);

    // Only the description changes.
    check(memcmp(&before, &ctx, offsetof(RTSP_CTX_T, sdp)) == 0);
    check(memcmp(reinterpret_cast<const char *>(&before) + offsetof(RTSP_CTX_T, sessionId),
                 reinterpret_cast<const char *>(&ctx) + offsetof(RTSP_CTX_T, sessionId),
                 sizeof ctx - offsetof(RTSP_CTX_T, sessionId)) == 0);
    const void *nul = memchr(ctx.sdp, 0, sizeof ctx.sdp);
    check(nul != nullptr);
    const std::string sdp(ctx.sdp);
    check(sdp.size() == ctx.sdpLen);
    if (rc != 0) {
        check(rc == -1 && ctx.sdpLen == 0);
        return 0;
    }
    check(ctx.sdpLen > 0 && ctx.sdpLen < sizeof ctx.sdp);
    for (const Set &s : sets) check(*s.len <= static_cast<int32_t>(sizeof ctx.sps));
    check(sdp.rfind("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\n", 0) == 0);
    const std::string conn = ctx.transport == TRANSPORT_TCP ? "127.0.0.1" : std::string(addr ? addr : "");
    const size_t connAt = sdp.find("\r\nc=IN IP4 " + conn + "\r\n");
    check(connAt != std::string::npos);
    // An address used in the description is one token: it cannot add lines of its own.
    if (ctx.transport != TRANSPORT_TCP) check(conn.find_first_of(" \t\r\n") == std::string::npos);

    const size_t video = sdp.find("m=video 0 RTP/AVP 96\r\n", connAt + 1);
    check(video != std::string::npos);
    const bool encoded = ctx.spsLen > 0 && ctx.ppsLen > 0;
    if (ctx.videoCodec == VIDEO_CODEC_H265) {
        check(sdp.find("a=rtpmap:96 H265/90000\r\n", video) != std::string::npos);
        check_set(value_after(sdp, video, "sprop-vps=", ";"), ctx.vps, encoded ? ctx.vpsLen : 0);
        check_set(value_after(sdp, video, "sprop-sps=", ";"), ctx.sps, encoded ? ctx.spsLen : 0);
        check_set(value_after(sdp, video, "sprop-pps=", ";"), ctx.pps, encoded ? ctx.ppsLen : 0);
    } else {
        check(sdp.find("a=rtpmap:96 H264/90000\r\n", video) != std::string::npos);
        const std::string list = value_after(sdp, video, "sprop-parameter-sets=", "\r");
        if (!encoded) {
            check(list.empty());
        } else {
            const size_t comma = list.find(',');
            check(comma != std::string::npos);
            check_set(list.substr(0, comma), ctx.sps, ctx.spsLen);
            check_set(list.substr(comma + 1), ctx.pps, ctx.ppsLen);
        }
    }
    const bool audio = static_cast<int32_t>(ctx.audioCodec) > 0;
    check((sdp.find("m=audio 0 RTP/AVP 97\r\n", video) != std::string::npos) == audio);
    const std::string tail = audio ? "a=control:streamid=1\r\n" : "a=control:streamid=0\r\n";
    check(sdp.size() >= tail.size() && sdp.compare(sdp.size() - tail.size(), tail.size(), tail) == 0);
    return 0;
}
