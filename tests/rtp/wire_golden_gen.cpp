// Writes the golden lines of the wire test (tests/data/wire_golden.txt): for every frame of
// wire_cases.h, what the exported per-packet senders put on a loopback TCP connection
// (interleaved) and into UDP datagrams, as a length and a digest. The file in tests/data was made
// with it before frames were sent in one system call. Usage: wire_golden_gen > FILE
#include <cinttypes>
#include <cstdio>

#include "tovanta/rtp.h"
#include "wire_cases.h"
#include "wire_capture.h"

int main() {
    for (const rtptest::WireCase &w : rtptest::wire_cases()) {
        for (int tcp = 1; tcp >= 0; --tcp) {
            rtptest::WireCapture cap;
            int32_t slot = tcp ? cap.tcpSend : cap.udpSend;
            uint32_t seq = w.seq;
            const int len = static_cast<int>(w.frame.size());
            if (w.video) {
                RTSP_SEND_RTP_VIDEO_PACKET(&slot, tcp, "127.0.0.1", cap.udpPort, &seq, w.frame.data(), len,
                                           w.timestamp, nullptr, w.h265 ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264);
            } else {
                RTSP_CTX_T ctx = rtptest::wire_audio_ctx(w);
                RTSP_SEND_RTP_AUDIO_PACKET(&slot, tcp, "127.0.0.1", cap.udpPort, &ctx, &seq, w.frame.data(), len);
            }
            cap.finish();
            if (cap.timedOut) return 1;
            const rtptest::Bytes b = tcp ? cap.tcpBytes : rtptest::datagram_file(cap.datagrams);
            printf("%s\t%s\t%zu\t%zu\t%016" PRIx64 "\n", w.name, tcp ? "tcp" : "udp", b.size(),
                   cap.datagrams.size(), rtptest::fnv64(b));
        }
    }
    return 0;
}
