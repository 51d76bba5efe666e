// End to end on the simulator through the public interface:
// - the open sequence's duration;
// - a 9 kHz - 6.5 GHz sweep at RBW 10 kHz, unpaced (sweeps per second: the host's own speed);
// - the same with the analyser's real timing: the "ratio" counter is the sweep time over the
//   acquisition time the analyser itself needs for the command sent (goal <= 1.05). That time is
//   worked out from the command the simulator received: 266 us per step plus 234 us per packet.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tq_api.h"
#include "tqsim.h"

namespace {

using Clock = std::chrono::steady_clock;

int open_on(const std::string& scene) {
    tqsim::set_scene(scene);
    int h = -1;
    return tqOpenDevice(&h) == 0 ? h : -1;
}

bool configure_full_range(int h) {
    return tqConfigureCenterSpan(h, (9e3 + 6.5e9) / 2, 6.5e9 - 9e3) == 0 &&
           tqConfigureSweepCoupling(h, 10e3, 10e3, 0.001, TQ_RBW_NON_NATIVE, TQ_REJECTION_OFF) == 0 &&
           tqInitiate(h, TQ_MODE_SWEEP, 0) == 0;
}

// Analyser acquisition time of the last acquire command the simulator received.
double acquisition_seconds() {
    auto log = tqsim::command_log(0);
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        const std::vector<uint8_t>& c = *it;
        if (c.size() < 16 || c[0] != 0x00) continue;
        uint16_t records;
        std::memcpy(&records, c.data() + 6, 2);
        double t = 0;
        for (int r = 0; r < records && 16 + 16 * (r + 1) <= static_cast<int>(c.size()); ++r) {
            uint16_t ppf, steps;
            std::memcpy(&ppf, c.data() + 16 + 16 * r + 10, 2);
            std::memcpy(&steps, c.data() + 16 + 16 * r + 12, 2);
            t += steps * (266e-6 + ppf * 234e-6);
        }
        return t;
    }
    return 0;
}

void BM_Open(benchmark::State& state) {
    for (auto _ : state) {
        tqsim::set_scene("analyser=lumor");
        int h = -1;
        auto t0 = Clock::now();
        int s = tqOpenDevice(&h);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (s != 0) {
            state.SkipWithError("open failed");
            break;
        }
        tqCloseDevice(h);
    }
}
BENCHMARK(BM_Open)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FullRangeSweep(benchmark::State& state) {
    const bool realtime = state.range(0) != 0;
    int h = open_on(std::string("analyser=lumor;tone=2.4e9,-30;pace=") + (realtime ? "realtime" : "fast"));
    if (h < 0 || !configure_full_range(h)) {
        state.SkipWithError("open or plan failed");
        if (h >= 0) tqCloseDevice(h);
        return;
    }
    int len = 0;
    double bin, start;
    tqQueryTraceInfo(h, &len, &bin, &start);
    std::vector<double> mn(len), mx(len);
    // One sweep first: it plans the FFTs, which the measured sweeps then reuse.
    tqFetchTrace(h, len, mn.data(), mx.data());
    double total = 0;
    long sweeps = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        int s = tqFetchTrace(h, len, mn.data(), mx.data());
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(dt);
        if (s < 0) {
            state.SkipWithError("fetch failed");
            break;
        }
        total += dt;
        ++sweeps;
    }
    if (sweeps > 0) {
        state.counters["sweeps_per_s"] = sweeps / total;
        state.counters["points"] = len;
        if (realtime) state.counters["ratio"] = (total / sweeps) / acquisition_seconds();
        else state.counters["analyser_s"] = acquisition_seconds();
    }
    tqCloseDevice(h);
}
BENCHMARK(BM_FullRangeSweep)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
