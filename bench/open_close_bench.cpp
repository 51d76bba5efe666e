// Memory across open and close: many cycles of open, one sweep, close in one process, on the
// simulator (one scene for the whole run, so its command log sees every command). Reports the
// resident size after the 10th cycle and after the last, their difference (goal: within 10 MB),
// and the threads of the process before the first open and after the last close (goal: equal).
// TQ_CYCLES overrides the cycle count (default 1,000).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tq_api.h"
#include "tqsim.h"

namespace {

double resident_mb() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4096.0 / (1024.0 * 1024.0);
}

int thread_count() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int n = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "Threads:", 8) == 0) n = std::atoi(line + 8);
    std::fclose(f);
    return n;
}

// One cycle: open, a 20 MHz sweep, close. False on any failing status.
bool cycle() {
    int h = -1;
    if (tqOpenDevice(&h) != 0) return false;
    bool ok = tqConfigureCenterSpan(h, 900e6, 20e6) == 0 &&
              tqConfigureSweepCoupling(h, 30e3, 30e3, 0.001, TQ_RBW_NON_NATIVE, TQ_REJECTION_OFF) == 0 &&
              tqInitiate(h, TQ_MODE_SWEEP, 0) == 0;
    if (ok) {
        int n = 0;
        double bin = 0, start = 0;
        ok = tqQueryTraceInfo(h, &n, &bin, &start) == 0 && n > 0;
        if (ok) {
            std::vector<double> mn(n), mx(n);
            ok = tqFetchTrace(h, n, mn.data(), mx.data()) == 0;
        }
    }
    return tqCloseDevice(h) == 0 && ok;
}

void BM_OpenSweepClose(benchmark::State& state) {
    const char* env = std::getenv("TQ_CYCLES");
    const int cycles = env ? std::max(11, std::atoi(env)) : 1000;
    for (auto _ : state) {
        tqsim::set_scene("analyser=lumor;tone=900e6,-30");
        const int threadsBefore = thread_count();
        double at10 = 0;
        for (int i = 1; i <= cycles; ++i) {
            if (!cycle()) {
                state.SkipWithError(("cycle " + std::to_string(i) + " failed").c_str());
                return;
            }
            if (i == 10) at10 = resident_mb();
        }
        const double atEnd = resident_mb();
        state.counters["cycles"] = cycles;
        state.counters["rss_mb_cycle10"] = at10;
        state.counters["rss_mb_end"] = atEnd;
        state.counters["growth_mb"] = atEnd - at10;
        state.counters["threads_before"] = threadsBefore;
        state.counters["threads_after"] = thread_count();
    }
}
BENCHMARK(BM_OpenSweepClose)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
