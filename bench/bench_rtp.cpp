// Packetizing cost without a socket: one 300 KB H.264 key frame (SPS, PPS, IDR) into a sink
// that drops every packet. Reports time per frame and throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "rtp/rtp_packet.h"

namespace {

// Returns 0 for each packet, so packetizing is not cut short by a send error. The totals grow
// across all iterations of one benchmark run.
class NullSink final : public tv::rtp::Sink {
public:
    int send(const tv::rtp::Packet &packet) override {
        benchmark::DoNotOptimize(packet.body);
        bytes += packet.rtp_len();
        ++packets;
        return 0;
    }
    int64_t bytes = 0;
    int64_t packets = 0;
};

// Builds a frame of idrLen + 24 bytes: 25 fixed bytes up to and including the IDR header byte,
// then idrLen - 1 payload bytes. An argument of 307200 gives 307224.
std::vector<uint8_t> key_frame(size_t idrLen) {
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16,
                              0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
    uint32_t x = 1;
    for (size_t i = 1; i < idrLen; ++i) {
        x = x * 1103515245u + 12345u;
        // The remainder is 0 to 254, so adding 1 gives 1 to 255. With no zero byte in the payload,
        // the parser sees exactly three NAL units.
        f.push_back(static_cast<uint8_t>(1 + (x >> 16) % 255));  // no start codes inside
    }
    return f;
}

void BM_PacketizeH264KeyFrame(benchmark::State &state) {
    const std::vector<uint8_t> frame = key_frame(static_cast<size_t>(state.range(0)));
    NullSink sink;
    uint32_t seq = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tv::rtp::packetize_video(sink, &seq, frame.data(),
                                                          static_cast<int>(frame.size()), 9000,
                                                          false, nullptr));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(frame.size()));
    // The sink counts packets over all iterations, so this division gives the mean for one frame.
    state.counters["packets/frame"] =
        static_cast<double>(sink.packets) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PacketizeH264KeyFrame)->Arg(300 * 1024);

}  // namespace

BENCHMARK_MAIN();
