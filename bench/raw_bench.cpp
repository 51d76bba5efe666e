// Raw data throughput against the analyser's stream, which every figure is a multiple of:
// - Raw20: the 20 MHz engine's work per transfer pair on one core, the int16-to-float conversion on
//   the transport side and the hand-over to the caller's buffer (goal >= 10 x 80 MS/s);
// - IqChain: the 7 MHz chain's two branches (mixer, IIR low-pass keeping every 4th output, FIR
//   low-pass keeping every 2nd), one per core, over whole slots (goal >= 1.5 x 80 MS/s);
// - IqEngine: the whole I/Q engine, pairs stored as fast as its workers take them and fetched by a
//   second thread (conversion, both workers, interleaving);
// - LoopCopy: the raw-sweep loop's copy of one pair into the caller's buffer (goal: well above the
//   stream's 267 pairs a second).
// Counters: x_stream = processed input / the stream's rate (80 MS/s, or 267 pairs a second).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "dsp_kit/dsp_kit.h"
#include "engine_raw.h"
#include "engine_rawsweep.h"

namespace {

constexpr int kPair = 299008;
constexpr double kStreamRate = 80e6;           // samples per second
constexpr double kPairRate = kStreamRate / kPair;  // about 267 pairs per second

std::vector<short> test_samples(size_t n) {
    std::vector<short> s(n);
    std::mt19937 rng(11);
    std::normal_distribution<double> g(0.0, 300.0);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<short>(std::lround((6000.0 * std::cos(0.81 * static_cast<double>(i)) + g(rng)) / 4) * 4);
    return s;
}

void BM_Raw20ConversionAndHandOver(benchmark::State& state) {
    RawDataEngine e;
    const std::vector<short> pair = test_samples(kPair);
    std::vector<float> out(kPair);
    int triggers[17] = {};
    for (auto _ : state) {
        e.Store(pair.data(), triggers, 0, 0);
        e.Get(out.data(), triggers);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kPair);
    state.counters["x_stream"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kPair / kStreamRate, benchmark::Counter::kIsRate);
}
// Long enough that the ring's first-touch page faults do not count.
BENCHMARK(BM_Raw20ConversionAndHandOver)->UseRealTime()->MinTime(2.0);

void BM_IqChainTwoCores(benchmark::State& state) {
    const int n = RawSeven::kSlotInput;
    double iir[12], fir[128];
    RawSeven::DesignFilters(iir, fir);
    std::vector<float> table[2];
    for (int b = 0; b < 2; ++b) {
        table[b].resize(RawSeven::kLoPeriod);
        RawSeven::BuildTable(150e3, b == 1, table[b].data());
    }
    RawSeven::Branch branch0(table[0].data(), iir, fir), branch1(table[1].data(), iir, fir);
    const std::vector<short> raw = test_samples(static_cast<size_t>(n));
    auto in = tq::dsp::make_buffer<float>(static_cast<size_t>(n));
    tq::dsp::convert(reinterpret_cast<const int16_t*>(raw.data()), in.get(), static_cast<size_t>(n));
    std::vector<float> out0(static_cast<size_t>(n) / 8), out1(static_cast<size_t>(n) / 8);

    // The second branch runs on a thread of its own, as in the engine (a thread per slot costs
    // well under 1% of a slot, and nothing spins on a loaded machine).
    for (auto _ : state) {
        std::thread helper([&] { branch1.Run(in.get(), static_cast<size_t>(n), out1.data()); });
        branch0.Run(in.get(), static_cast<size_t>(n), out0.data());
        helper.join();
        benchmark::DoNotOptimize(out0.data());
        benchmark::DoNotOptimize(out1.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["x_stream"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * n / kStreamRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IqChainTwoCores)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IqEngine(benchmark::State& state) {
    RawSeven e(1e9f, 150e3f);
    const std::vector<short> pair = test_samples(kPair);
    std::vector<float> out(kPair);
    std::atomic<bool> quit{false};
    std::atomic<uint64_t> fetched{0};
    std::thread reader([&] {
        while (!quit.load(std::memory_order_acquire))
            if (e.Get(out.data(), nullptr) > -3) fetched.fetch_add(1, std::memory_order_relaxed);
    });
    for (auto _ : state) {
        // One slot of four pairs, stored as soon as the workers have room for it.
        while (e.Backlog() >= RawSeven::kSlots - 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (int p = 0; p < RawSeven::kPairsPerSlot; ++p) e.Store(pair.data(), nullptr, 0, 0);
    }
    quit.store(true, std::memory_order_release);
    e.Stop();
    reader.join();
    const double samples = static_cast<double>(state.iterations()) * RawSeven::kSlotInput;
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    state.counters["x_stream"] = benchmark::Counter(samples / kStreamRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IqEngine)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LoopCopy(benchmark::State& state) {
    RawSweepEngine e(16, true);
    std::vector<short> buffer(3 * static_cast<size_t>(kPair));
    int position = 0, count = 0;
    e.InitLoop(buffer.data(), static_cast<int>(buffer.size()), &position, &count);
    const std::vector<short> pair = test_samples(kPair);
    for (auto _ : state) {
        e.Store(reinterpret_cast<const int16_t*>(pair.data()));
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["x_stream"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kPairRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopCopy)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
