// A frame's round trip through the queue (store, then consuming read) beside the two plain copies
// it cannot avoid: into the ring and out of it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/log.h"
#include "tovanta/queue.h"

namespace {

constexpr uint32_t kRing = 2 * 1024 * 1024;

void discard(int, const char *, const char *, void *) {}

void BM_QueueRoundTrip(benchmark::State &state) {
    const uint32_t len = static_cast<uint32_t>(state.range(0));
    SS_QUEUE_OBJ_T q;
    if (SSQ_Init(&q, 0, 0, "bench", kRing, 0, 1) != 0) {
        state.SkipWithError("SSQ_Init failed");
        return;
    }
    std::vector<uint8_t> src(len, 0x5A), dst(len);
    SS_FRAMEINFO_T in{};
    in.frameType = FRAME_TYPE_KEY;
    in.length = len;
    SS_FRAMEINFO_T out{};
    for (auto _ : state) {
        in.enqueueTime++;
        if (SSQ_AddData(&q, 0, MEDIA_TYPE_VIDEO, &in, src.data(), 1) != 0 ||
            SSQ_GetData(&q, nullptr, nullptr, &out, dst.data(), nullptr, 1) < 0) {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
    SSQ_Deinit(&q);
}

// The floor: the same bytes copied into a ring-sized buffer and out again, at a moving position
// like the queue's.
void BM_TwoCopies(benchmark::State &state) {
    const size_t len = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> src(len, 0x5A), dst(len), ring(kRing);
    size_t pos = 0;
    for (auto _ : state) {
        if (pos + len > ring.size()) pos = 0;
        memcpy(ring.data() + pos, src.data(), len);
        benchmark::ClobberMemory();
        memcpy(dst.data(), ring.data() + pos, len);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        pos += len + sizeof(SS_BUF_T);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

BENCHMARK(BM_QueueRoundTrip)->Arg(1024)->Arg(30 * 1024)->Arg(300 * 1024);
BENCHMARK(BM_TwoCopies)->Arg(1024)->Arg(30 * 1024)->Arg(300 * 1024);

}  // namespace

int main(int argc, char **argv) {
    // The queue logs when a frame wraps at the ring's end; keep that out of the figures.
    tv::log_set_sink(&discard, nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
