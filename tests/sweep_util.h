// Helpers of the end-to-end sweep tests: an analyser opened on a simulator scene, and a
// configured sweep fetched through the public interface.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tq_api.h"
#include "tqsim.h"

namespace sweeptest {

// How soon a fetch must report an analyser that vanished or fell silent: the optimised build
// keeps the 2 s promise; sanitizers slow the work around it many times over (engines built and
// joined, FFTs planned), the more so on a busy machine, so there it only guards against a hang.
// So does a machine overloaded on purpose (scripts/test with TQ_LOAD=1, which the tests inherit):
// there the status still has to be right, but how soon it comes is the scheduler's; the promise
// itself is measured by bench/silence_bench.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
inline bool loaded_on_purpose() {
    const char* load = std::getenv("TQ_LOAD");
    return load != nullptr && *load != '\0' && std::strcmp(load, "0") != 0;
}
inline std::chrono::milliseconds status_bound() {
    return std::chrono::milliseconds(kSanitized || loaded_on_purpose() ? 20000 : 2000);
}
inline const std::chrono::milliseconds kStatusWithin = status_bound();

struct SweepConfig {
    double start = 890e6, stop = 910e6;
    double rbw = 30e3, vbw = 30e3;
    unsigned rbwType = TQ_RBW_NON_NATIVE;
    unsigned rejection = TQ_REJECTION_OFF;
    unsigned window = TQ_WINDOW_NUTTALL;
    unsigned detector = TQ_DETECTOR_MIN_MAX;
    unsigned scale = TQ_SCALE_LOG;
    unsigned units = TQ_UNITS_POWER;
    double refLevel = -20.0;
    double sweepTime = 0.001;
};

// A narrow sweep: `span` about `centre` at resolution and video bandwidth `rbw`.
inline SweepConfig narrow_sweep(double centre, double span, double rbw) {
    SweepConfig cfg;
    cfg.start = centre - span / 2;
    cfg.stop = centre + span / 2;
    cfg.rbw = cfg.vbw = rbw;
    return cfg;
}

struct Trace {
    int status = 0;
    int length = 0;
    double bin = 0, start = 0;
    std::vector<double> mn, mx;

    double freq(int i) const { return start + i * bin; }
    int index_of(double f) const { return static_cast<int>(std::lround((f - start) / bin)); }
    int peak_index(double f0, double f1) const {
        int a = std::max(0, index_of(f0)), b = std::min(length - 1, index_of(f1));
        int best = a;
        for (int i = a; i <= b; ++i)
            if (mx[i] > mx[best]) best = i;
        return best;
    }
    // Median of the maximum trace: the noise floor when signals occupy few points.
    double floor_level() const {
        std::vector<double> v(mx);
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    }
};

inline double dbm_to_mv(double dbm) { return 223.6 * std::pow(10.0, dbm / 20.0); }

class Analyser {
  public:
    explicit Analyser(const std::string& scene) {
        tqsim::set_scene(scene);
        status = tqOpenDevice(&handle);
    }
    ~Analyser() {
        if (handle >= 0) tqCloseDevice(handle);
    }
    Analyser(const Analyser&) = delete;
    Analyser& operator=(const Analyser&) = delete;

    int Configure(const SweepConfig& c) {
        int s;
        if ((s = tqConfigureCenterSpan(handle, (c.start + c.stop) / 2, c.stop - c.start)) != 0) return s;
        if ((s = tqConfigureLevel(handle, c.refLevel, TQ_ATTEN_AUTO)) != 0) return s;
        if ((s = tqConfigureGain(handle, TQ_GAIN_AUTO)) != 0) return s;
        if ((s = tqConfigureSweepCoupling(handle, c.rbw, c.vbw, c.sweepTime, c.rbwType, c.rejection)) != 0)
            return s;
        if ((s = tqConfigureWindow(handle, c.window)) != 0) return s;
        if ((s = tqConfigureAcquisition(handle, c.detector, c.scale)) != 0) return s;
        if ((s = tqConfigureProcUnits(handle, c.units)) != 0) return s;
        return tqInitiate(handle, TQ_MODE_SWEEP, 0);
    }

    Trace Fetch() {
        Trace t;
        t.status = tqQueryTraceInfo(handle, &t.length, &t.bin, &t.start);
        if (t.status != 0 || t.length <= 0) return t;
        t.mn.assign(t.length, NAN);
        t.mx.assign(t.length, NAN);
        t.status = tqFetchTrace(handle, t.length, t.mn.data(), t.mx.data());
        return t;
    }

    Trace Sweep(const SweepConfig& c) {
        Trace t;
        t.status = Configure(c);
        if (t.status != 0) return t;
        return Fetch();
    }

    int handle = -1;
    int status = -1;
};

// Runs `fetch` on its own thread, aborts it from this one once the analyser has the fetch's
// command, and returns the fetch's status; the fetch must return promptly (the abort itself
// may then wait for a worker to finish what it is computing).
inline int abort_blocked_fetch(int handle, const std::function<int()>& fetch) {
    using Clock = std::chrono::steady_clock;
    std::atomic<int> status{1};
    std::atomic<bool> returned{false};
    Clock::time_point returnedAt;
    const uint64_t commands = tqsim::commands_received(0);
    std::thread fetcher([&] {
        status = fetch();
        returnedAt = Clock::now();
        returned = true;
    });
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (tqsim::commands_received(0) == commands && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(returned.load()) << "the fetch did not block";
    const auto t0 = Clock::now();
    EXPECT_EQ(tqAbort(handle), 0);
    fetcher.join();
    // Where the status bound only guards against a hang, so does this one.
    EXPECT_LT(returnedAt - t0, kStatusWithin > std::chrono::seconds(2) ? std::chrono::milliseconds(5000)
                                                                       : std::chrono::milliseconds(500));
    return status.load();
}

}  // namespace sweeptest
