// Real-time engine throughput on 2 cores, for every native FFT length it runs (256..65,536).
// The process is pinned to two CPUs, so the producer (the transport thread's Store), both FFT
// workers, the accumulator and a caller fetching every trace share them, as on a small host.
//
// BM_RealTimeSustained: the producer stores pairs as fast as the engine takes them (it waits
//   while more than 8 pairs are unclaimed, so nothing is dropped); counter `x80MSps` is the
//   sustained input rate as a multiple of the analyser's 80 MS/s (goal >= 1.5).
// BM_RealTimeAt80MSps: the producer stores one pair every 3.7376 ms, the analyser's own pace;
//   counter `dropped` is the number of pairs the engine had to drop (goal 0), `traces` the
//   traces fetched.
// `load1` is the machine's one-minute load average at the end of each run: the two CPUs are not
// reserved, so other work on the machine lowers the figures.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "device.h"
#include "engine_realtime.h"
#include "settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Pins the calling thread, and the threads it starts afterwards, to the first two CPUs it may
// run on, for the life of the object.
class TwoCpus {
public:
    TwoCpus() {
        if (sched_getaffinity(0, sizeof saved, &saved) != 0) return;
        cpu_set_t two;
        CPU_ZERO(&two);
        int n = 0;
        for (int c = 0; c < CPU_SETSIZE && n < 2; ++c)
            if (CPU_ISSET(c, &saved)) {
                CPU_SET(c, &two);
                ++n;
            }
        ok = n == 2 && sched_setaffinity(0, sizeof two, &two) == 0;
    }
    ~TwoCpus() {
        if (ok) sched_setaffinity(0, sizeof saved, &saved);
    }
    bool ok = false;

private:
    cpu_set_t saved;
};

// A few pairs of noise and a tone, stored in turn.
std::vector<std::vector<int16_t>> make_pairs() {
    std::vector<std::vector<int16_t>> pairs(4, std::vector<int16_t>(PAIR_SAMPLES));
    uint32_t s = 12345;
    size_t t = 0;
    for (auto& p : pairs)
        for (auto& v : p) {
            s = s * 1664525u + 1013904223u;
            const double x = 0.3 * std::cos(0.37 * static_cast<double>(t++)) + ((s >> 16) / 65536.0 - 0.5) * 0.01;
            v = static_cast<int16_t>(std::lrint(x * 32767.0)) & ~3;
        }
    return pairs;
}

// One engine as the plan builds it for FFT length n and a 16 ms sweep time.
struct Rig {
    SettingsLumoR settings;
    SweepInfo info;
    std::unique_ptr<RealTimeEngine> engine;
    std::atomic<bool> fetching{true};
    std::atomic<int64_t> traces{0};
    std::thread caller;

    explicit Rig(int n) {
        info.fftSize = n;
        info.traceLength = n / 4;
        info.ifOffsetBins = 0;
        const int framesPerTrace = static_cast<int>((80000000u / static_cast<unsigned>(n / 4)) * 0.016);
        engine = std::make_unique<RealTimeEngine>(&settings, &info, framesPerTrace);
        caller = std::thread([this, n] {
            std::vector<double> mn(n / 4), mx(n / 4);
            const std::vector<double> corr(n / 4, 0.0);
            while (fetching.load()) {
                if (engine->Get(n / 4, mn.data(), mx.data(), corr) == TQ_ERR_DEVICE_NOT_CONFIGURED) break;
                traces.fetch_add(1);
            }
        });
    }
    ~Rig() {
        fetching.store(false);
        engine->Stop();
        caller.join();
    }
};

// paced: one pair per 3.7376 ms (the analyser's 80 MS/s) for about 3 s; otherwise as fast as
// the engine takes them, without drops, for 2 s.
void run(benchmark::State& state, bool paced) {
    const int n = static_cast<int>(state.range(0));
    TwoCpus pinned;
    if (!pinned.ok) {
        state.SkipWithError("cannot pin to two CPUs");
        return;
    }
    const auto pairs = make_pairs();
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * PAIR_SAMPLES / 80e6));
    double rate = 0;
    uint64_t dropped = 0;
    int64_t traces = 0;
    for (auto _ : state) {
        Rig rig(n);
        size_t k = 0;
        auto feed = [&] {
            while (!paced && rig.engine->Backlog() > 8LL * PAIR_SAMPLES)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            rig.engine->Store(pairs[k++ % pairs.size()].data());
        };
        // Unpaced: fill the ring first, so the measurement starts with the engine at work.
        if (!paced)
            for (int i = 0; i < 16; ++i) feed();
        const size_t first = k;
        const auto t0 = Clock::now();
        if (paced) {
            for (int i = 0; i < 800; ++i) {
                std::this_thread::sleep_until(t0 + i * period);
                feed();
            }
        } else {
            while (Clock::now() - t0 < std::chrono::seconds(2)) feed();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        rate = static_cast<double>(k - first) * PAIR_SAMPLES / seconds;
        dropped = rig.engine->DroppedPairs();
        traces = rig.traces.load();
        state.SetIterationTime(seconds);
    }
    if (!paced) state.counters["x80MSps"] = rate / 80e6;
    // Other work on the machine shares the two CPUs: read the figures with it in mind.
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
    state.counters["dropped"] = static_cast<double>(dropped);
    if (paced) state.counters["traces"] = static_cast<double>(traces);
}

void BM_RealTimeSustained(benchmark::State& state) { run(state, false); }
void BM_RealTimeAt80MSps(benchmark::State& state) { run(state, true); }

void lengths(benchmark::internal::Benchmark* b) {
    for (int n = 256; n <= 65536; n *= 2) b->Arg(n);
}

BENCHMARK(BM_RealTimeSustained)->Apply(lengths)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealTimeAt80MSps)->Apply(lengths)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
