#include <cstdio>
#include <cstring>

#include "platform/guard.h"
#include "platform/log.h"
#include "rtp/aac.h"
#include "rtp/av1.h"
#include "rtsp/rtsp_internal.h"
#include "tovanta/rtp.h"
#include "tovanta/rtsp.h"

namespace tv {
namespace {

constexpr const char *kSdpName = "Brisnel";
constexpr const char *kLoopback = "127.0.0.1";
constexpr const char *kLoopback6 = "::1";


bool set_len_ok(int32_t len) { return len <= static_cast<int32_t>(kParamSetMax); }

// Base64 of one parameter set; an empty text for a length of 0 or less.
void encode_set(char (&out)[kParamSetB64], const uint8_t *set, int32_t len) {
    if (len > 0) {
        b64_encode(out, set, static_cast<size_t>(len));
    } else {
        out[0] = '\0';
    }
}

}  // namespace

uint16_t aac_config(int32_t samplerate, uint32_t channels) {
    // AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1), 16 bits:
    //   object type (5) = 2 AAC LC | frequency index (4) | channel config (4) | 000
    // channels is or-ed in unmasked: oversized counts spill into the upper fields.
    uint32_t v = 0x1000u | (static_cast<uint32_t>(aac_rate_index(samplerate)) << 7) | (channels << 3);
    return static_cast<uint16_t>(v & 0xFFFFu);
}

namespace {

int build_sdp_text(const RTSP_CTX_T &ctx, const RtspExtra &x, const char *serverAddr, char *out, size_t cap,
                   bool withProfile) {
    if (!set_len_ok(ctx.vpsLen) || !set_len_ok(ctx.spsLen) || !set_len_ok(ctx.ppsLen)) return -1;
    if (serverAddr == nullptr && ctx.transport != TRANSPORT_TCP) return -1;
    // The address goes into the description as it stands: white space or control bytes
    // would end its line and add lines of the caller's making.
    if (ctx.transport != TRANSPORT_TCP)
        for (const char *c = serverAddr; *c; ++c)
            if (static_cast<unsigned char>(*c) <= 0x20 || *c == 0x7F) return -1;

    char vps[kParamSetB64] = {0};
    char sps[kParamSetB64] = {0};
    char pps[kParamSetB64] = {0};
    char list[2 * kParamSetB64] = {0};  // "sps,pps" with one NUL
    if (ctx.spsLen > 0 && ctx.ppsLen > 0) {
        encode_set(vps, ctx.vps, ctx.vpsLen);
        encode_set(sps, ctx.sps, ctx.spsLen);
        encode_set(pps, ctx.pps, ctx.ppsLen);
        TextBuf l(list, sizeof list);
        l.add("%s,%s", sps, pps);
    }

    // An IPv6 server (its address in numeric form) gets IPv6 address lines.
    const bool ip6 = serverAddr != nullptr && strchr(serverAddr, ':') != nullptr;
    const char *family = ip6 ? "IP6" : "IP4";
    const char *loopback = ip6 ? kLoopback6 : kLoopback;

    TextBuf t(out, cap);
    t.add("v=0\r\n");
    t.add("o=- %u %u IN %s %s\r\n", 0u, 0u, family, loopback);
    t.add("s=%s\r\n", kSdpName);
    t.add("i=%s\r\n", kSdpName);
    t.add("c=IN %s %s\r\n", family, ctx.transport == TRANSPORT_TCP ? loopback : serverAddr);
    t.add("t=%d %d\r\n", 0, 0);
    t.add("a=x-qt-text-nam:%s\r\n", kSdpName);
    t.add("a=x-qt-text-inf:%s\r\n", kSdpName);
    t.add("a=x-qt-text-cmt:source application::%s\r\n", kSdpName);
    t.add("a=x-qt-text-aut:%s\r\n", " ");
    t.add("a=x-qt-text-cpy:%s\r\n", " ");
    t.add("m=video 0 RTP/AVP %d\r\n", RTP_PT_VIDEO);
    if (ctx.videoCodec == VIDEO_CODEC_AV1) {
        t.add("a=rtpmap:%d AV1/90000\r\n", RTP_PT_VIDEO);
        // The first operating point of the sequence header, when one is known.
        rtp::av1::Obu o;
        rtp::av1::SequenceInfo info;
        if (ctx.spsLen > 0 &&
            rtp::av1::parse_obu(ctx.sps, static_cast<size_t>(ctx.spsLen), &o) == rtp::av1::ObuParse::kOk &&
            o.type == rtp::av1::kObuSequenceHeader && rtp::av1::parse_sequence_header(o.payload, o.payloadLen, &info))
            t.add("a=fmtp:%d profile=%d;level-idx=%d;tier=%d\r\n", RTP_PT_VIDEO, info.profile, info.levelIdx,
                  info.tier);
    } else if (ctx.videoCodec == VIDEO_CODEC_VP8 || ctx.videoCodec == VIDEO_CODEC_VP9) {
        // RFC 7741 section 6.1, RFC 9628 section 6.1: no parameters are needed.
        t.add("a=rtpmap:%d %s/90000\r\n", RTP_PT_VIDEO, ctx.videoCodec == VIDEO_CODEC_VP8 ? "VP8" : "VP9");
    } else if (ctx.videoCodec == VIDEO_CODEC_H265) {
        t.add("a=rtpmap:%d H265/90000\r\n", RTP_PT_VIDEO);
        t.add("a=fmtp:%d sprop-vps=%s; sprop-sps=%s; sprop-pps=%s;\r\n", RTP_PT_VIDEO, vps, sps, pps);
    } else {
        t.add("a=rtpmap:%d H264/90000\r\n", RTP_PT_VIDEO);
        // profile-level-id (RFC 6184 8.1): the three SPS bytes after its NAL header,
        //   profile_idc (8) | constraint_set0..5 flags, reserved (8) | level_idc (8)
        // as six hex digits; without it receivers assume Constrained Baseline.
        char profile[32] = {0};
        if (withProfile && ctx.spsLen >= 4)
            snprintf(profile, sizeof profile, "profile-level-id=%02X%02X%02X;", ctx.sps[1], ctx.sps[2], ctx.sps[3]);
        t.add("a=fmtp:%d packetization-mode=1;%ssprop-parameter-sets=%s\r\n", RTP_PT_VIDEO, profile, list);
    }
    t.add("a=control:streamid=0\r\n");

    if (static_cast<int32_t>(ctx.audioCodec) > 0) {
        t.add("m=audio 0 RTP/AVP %d\r\n", RTP_PT_AUDIO);
        switch (ctx.audioCodec) {
            case AUDIO_CODEC_G711A:
                t.add("a=rtpmap:%d PCMA/%d\r\n", RTP_PT_AUDIO, ctx.samplerate);
                break;
            case AUDIO_CODEC_G711U:
                t.add("a=rtpmap:%d PCMU/%d\r\n", RTP_PT_AUDIO, ctx.samplerate);
                break;
            case AUDIO_CODEC_G726: {
                int rate = ctx.bitsPerSample == 0 ? 16 : static_cast<int>(ctx.bitsPerSample);
                t.add("a=rtpmap:%d G726-%d/%d\r\n", RTP_PT_AUDIO, rate, ctx.samplerate);
                break;
            }
            case AUDIO_CODEC_AAC: {
                // The encoder's own AudioSpecificConfig when it gave one (HE-AAC, other object
                // types); else AAC LC from the rate and channels.
                char config[2 * sizeof x.audioConfig + 1] = {0};
                const uint32_t n = x.audioConfigLen <= sizeof x.audioConfig ? x.audioConfigLen : 0;
                if (n > 0) {
                    for (uint32_t i = 0; i < n; ++i) snprintf(config + 2 * i, 3, "%02x", x.audioConfig[i]);
                } else {
                    uint16_t cfg = aac_config(ctx.samplerate, ctx.channels);
                    snprintf(config, sizeof config, "%02x%02x", cfg >> 8, cfg & 0xFF);
                }
                t.add("a=rtpmap:%d MPEG4-GENERIC/%d/%d\r\n", RTP_PT_AUDIO, ctx.samplerate,
                      static_cast<int>(ctx.channels));
                t.add(
                    "a=fmtp:%d streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;"
                    "indexlength=3;indexdeltalength=3;config=%s\r\n",
                    RTP_PT_AUDIO, config);
                break;
            }
            case AUDIO_CODEC_L16:
                // Always the dynamic type, 44100 Hz too (RFC 3551's static 10 and 11 are
                // 44100 Hz only): one mapping for every rate.
                t.add("a=rtpmap:%d L16/%d/%d\r\n", RTP_PT_AUDIO, ctx.samplerate, static_cast<int>(ctx.channels));
                break;
            case AUDIO_CODEC_OPUS:
                // RFC 7587 section 7: always 48000/2; what is sent in stereo says sprop-stereo.
                t.add("a=rtpmap:%d opus/48000/2\r\n", RTP_PT_AUDIO);
                t.add("a=fmtp:%d sprop-stereo=%d\r\n", RTP_PT_AUDIO, ctx.channels >= 2 ? 1 : 0);
                break;
            default: break;
        }
        t.add("a=control:streamid=1\r\n");
    }
    return t.ok() ? static_cast<int>(t.len()) : -1;
}

}  // namespace

int build_sdp(const RTSP_CTX_T &ctx, const RtspExtra &x, const char *serverAddr, char *out, size_t cap) {
    const int n = build_sdp_text(ctx, x, serverAddr, out, cap, true);
    // Receivers can read the profile from the sets themselves: the sets come first.
    return n >= 0 ? n : build_sdp_text(ctx, x, serverAddr, out, cap, false);
}

int check_sdp(RTSP_CTX_T *ctx, const RtspExtra &x, const char *serverAddr) {
    if (ctx == nullptr) return TOVANTA_ERR_INVALID;
    char text[sizeof ctx->sdp];
    int n = build_sdp(*ctx, x, serverAddr, text, sizeof text);
    memset(ctx->sdp, 0, sizeof ctx->sdp);
    if (n < 0) {
        ctx->sdpLen = 0;
        TV_LOGW("RTSP_CHECK_SDP: description not built (bad parameter sets or longer than %zu bytes)\n",
                sizeof ctx->sdp - 1);
        return TOVANTA_ERR_INVALID;
    }
    memcpy(ctx->sdp, text, static_cast<size_t>(n));
    ctx->sdpLen = static_cast<uint32_t>(n);
    return TOVANTA_OK;
}

}  // namespace tv

extern "C" int RTSP_CHECK_SDP(RTSP_CTX_T *ctx, const char *serverAddr) {
    return tv::guard("RTSP_CHECK_SDP", TOVANTA_ERR_INVALID, [&] { return tv::check_sdp(ctx, tv::RtspExtra{}, serverAddr); });
}
