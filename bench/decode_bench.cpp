// Decode of one canned transfer pair: unpack the sixteen packets into the sample block, read the
// header and trailer, hand the 299,008 samples on. Goal: 3,500 pairs/s per core (about 1 GS/s).
// And the pairing of a stream's two endpoints ahead of it, per transfer pair: in step (handed on as
// it is) and with one endpoint a few packets ahead (every packet copied to pair it).
#include <benchmark/benchmark.h>

#include <random>

#include "../tests/device_pairs.h"
#include "device.h"
#include "stream_aligner.h"

namespace {

// A device whose engine only looks at the block it is handed.
class BenchDevice : public Device {
  public:
    BenchDevice() : Device(nullptr) {
        InitDevice();
        // The decoder's cost alone: the block is only touched, not handed to an engine.
        blockHook = [this](int, int, int packetsPerStep, int position) {
            sink += samples[0] + samples[PAIR_SAMPLES - 1];
            return (position + PACKETS_PER_PAIR) % packetsPerStep;
        };
    }
    ~BenchDevice() override { CloseDevice(); }
    int OpenDevice() override { return 0; }
    int CloseDevice() override {
        Abort();
        return 0;
    }
    int InitCorrections() override { return 0; }
    int SelfCalIF() override { return 0; }
    int ConfigureSweepMode() override { return SetMode(TQ_MODE_SWEEP); }
    int ConfigureRealTime(unsigned) override { return SetMode(TQ_MODE_REAL_TIME); }
    int ConfigureZeroSpan(unsigned) override { return SetMode(TQ_MODE_ZERO_SPAN); }
    int ConfigureTimeGate() override { return SetMode(TQ_MODE_TIME_GATE); }
    int ConfigureRawStream(unsigned) override { return SetMode(TQ_MODE_RAW_STREAM); }
    int ConfigureRawSweep(bool) override { return SetMode(TQ_MODE_RAW_SWEEP); }
    int ConfigureAudioDemod() override { return SetMode(TQ_MODE_AUDIO_DEMOD); }

    long long sink = 0;


  private:
    int SetMode(int m) {
        mode = m;
        return 0;
    }
};

void BM_DecodePair(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    BenchDevice dev;
    dev.portConfig = TQ_PORT_EXT_TRIGGER;
    dev.Initiate(nullptr, static_cast<unsigned>(m), 0);

    PairBuilder pair;
    pair.Next(4, 400);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> dist(-8192, 8191);
    for (int t = 0; t < PACKETS_PER_PAIR; ++t) pair.Fill(t, [&](int) { return dist(rng) * 4; });
    for (int t = 0; t < PACKETS_PER_PAIR; t += 3) pair.Mark(t, 1000 + t);

    int position = 0;
    for (auto _ : state) {
        position = dev.StoreData(pair.A(), pair.B(), 32, position);
        benchmark::DoNotOptimize(position);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(dev.sink);
    state.counters["pairs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * PAIR_SAMPLES,
                                                     benchmark::Counter::kIsRate);
}

// Sweep (no trigger examination) and raw stream (marks read from all sixteen trailers).
BENCHMARK(BM_DecodePair)->Arg(TQ_MODE_SWEEP)->Arg(TQ_MODE_RAW_STREAM)->Unit(benchmark::kMicrosecond);

// Transfer pairs of a stream at the analyser's pace, endpoint 0x81 `lead` packets ahead of 0x82
// (0: in step). Reports the pairs handed on per pair taken and whether they were copies.
void BM_AlignPair(benchmark::State& state) {
    const int lead = static_cast<int>(state.range(0));
    StreamAligner aligner(32);
    aligner.Reset();
    PairBuilder pair;
    constexpr int64_t kPacketNs = 233600;
    int64_t next[2] = {2 * lead, 1};
    uint64_t handed = 0, copies = 0;
    for (auto _ : state) {
        for (int e = 0; e < 2; ++e)
            for (int k = 0; k < PACKETS_PER_BUFFER; ++k)
                pair.Trailer(2 * k + e)->sequence = static_cast<uint16_t>(next[e] + 2 * k);
        const int64_t made = next[1] * kPacketNs;
        next[0] += 16;
        next[1] += 16;
        uint8_t* a = reinterpret_cast<uint8_t*>(pair.A());
        uint8_t* b = reinterpret_cast<uint8_t*>(pair.B());
        aligner.Take(a, b, made - 100000000, made + 4000000,
                     [&](uint8_t* pa, uint8_t*, const int64_t* numbers) {
                         ++handed;
                         copies += pa != a;
                         benchmark::DoNotOptimize(numbers[15]);
                     });
        benchmark::ClobberMemory();
    }
    state.counters["pairs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["handed on/pair"] = static_cast<double>(handed) / static_cast<double>(state.iterations());
    state.counters["copies/pair"] = static_cast<double>(copies) / static_cast<double>(state.iterations());
    state.counters["dropped"] = static_cast<double>(aligner.Dropped());
}

BENCHMARK(BM_AlignPair)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
