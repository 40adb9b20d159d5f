// H.265 key-frame scan on any bytes, alone and through frame ingest into a real queue:
// spans stay inside the frame, sets fit the context, the queued frame is the tail from skip.
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/log.h"
#include "session/ingest.h"
#include "session/session_state.h"
#include "tovanta/session.h"

namespace {

// Runs the scan directly on the input and checks its spans, then pushes the same bytes as a key
// frame through a long-lived session. The direct result predicts what the push must leave behind:
// the parameter sets in the RTSP context and one frame in the queue. That frame is read back at
// once, so the next input finds the queue drained.
void quiet(int, const char *, const char *, void *) {}

// The type is the six bits below the top one: 0x40 gives 32, 0x26 gives 19.
int nal_type(uint8_t b) { return (b >> 1) & 0x3F; }

void check(bool ok) {
    if (!ok) abort();
}

// Where the scan says a start code is, there is one.
uint32_t start_code_before(const uint8_t *d, uint32_t pos) {
    check(pos >= 3 && d[pos - 1] == 1 && d[pos - 2] == 0 && d[pos - 3] == 0);
    return pos >= 4 && d[pos - 4] == 0 ? 4 : 3;
}

tv::Session *session() {
    static tv::Session *s = [] {
        tv::log_set_sink(quiet, nullptr);
        auto *p = static_cast<tv::Session *>(calloc(1, sizeof(tv::Session)));
        pthread_mutex_init(&p->paramLock, nullptr);
        pthread_mutex_init(&p->sockLock, nullptr);
        // The zero left by calloc would be a valid descriptor number.
        p->wakeFd.store(-1);
        p->rtsp.videoCodec = VIDEO_CODEC_H265;
        p->queue = static_cast<SS_QUEUE_OBJ_T *>(calloc(1, sizeof(SS_QUEUE_OBJ_T)));
        SSQ_Init(p->queue, 0, 0, "ch1", 1u << 20, 0, 1);
        return p;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    const uint32_t len = static_cast<uint32_t>(size);
    std::vector<uint8_t> frame(data, data + size);  // exact size: a read past it trips ASan

    tv::H265KeyScan r;
    tv::scan_h265_key_frame(frame.data(), len, &r);
    if (r.skip != 0) {
        check(r.skip + 4 < len);
        // skip points at the start code itself, not at the NAL behind it, so its length has to be
        // worked out first.
        uint32_t sc = frame[r.skip + 2] == 1 ? 3 : 4;
        start_code_before(frame.data(), r.skip + sc);
        int t = nal_type(frame[r.skip + sc]);
        check(t == 19 || t == 39);
    }
    const tv::NalSpan *spans[3] = {&r.vps, &r.sps, &r.pps};
    for (int k = 0; k < 3; ++k) {
        const tv::NalSpan &sp = *spans[k];
        if (!sp.found) continue;
        check(sp.len >= 1 && sp.start + sp.len <= len);
        // The queued tail starts at skip, so sets found ahead of it must not reach into it.
        if (r.skip != 0) check(sp.start + sp.len <= r.skip);
        start_code_before(frame.data(), sp.start);
        // Relies on the order of spans: VPS, SPS and PPS are types 32, 33 and 34.
        check(nal_type(frame[sp.start]) == 32 + k);
    }

    tv::Session *s = session();
    RTSP_CTX_T &c = s->rtsp;
    // The session outlives one input; without this, sets from an earlier frame would pass for this
    // one's.
    c.vpsLen = c.spsLen = c.ppsLen = 0;
    MEDIA_FRAME_T f{};
    f.mediaType = MEDIA_TYPE_VIDEO;
    f.frameType = FRAME_TYPE_KEY;
    f.u32AVFrameLen = len;
    f.data = frame.data();
    int rc = ZarnStreamPusher_PushFrame(s, &f);

    const uint8_t *sets[3] = {c.vps, c.sps, c.pps};
    const int32_t lens[3] = {c.vpsLen, c.spsLen, c.ppsLen};
    for (int k = 0; k < 3; ++k) {
        const tv::NalSpan &sp = *spans[k];
        // A set that is found but too long must leave its length at 0, not be cut short.
        bool taken = sp.found && sp.len <= tv::kMaxParamSetLen;
        check(lens[k] == (taken ? static_cast<int32_t>(sp.len) : 0));
        if (taken) check(memcmp(sets[k], frame.data() + sp.start, sp.len) == 0);
    }

    if (len == 0) {
        check(rc == -1);
        return 0;
    }
    check(rc == 0);
    static std::vector<uint8_t> out(ZARN_MAX_FRAME_LEN);
    uint32_t mt = 0;
    SS_FRAMEINFO_T fi{};
    int g = SSQ_GetData(s->queue, nullptr, &mt, &fi, out.data(), nullptr, 1);
    check((g == 0 || g == 1000) && mt == MEDIA_TYPE_VIDEO && fi.length == len - r.skip);
    check(memcmp(out.data(), frame.data() + r.skip, fi.length) == 0);
    return 0;
}
