// Trace fetch statuses end to end: the simulated analyser, the transport, the decoder and the
// full-rate sweep engine, one transfer pair per fetch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_pairs.h"
#include "engine_sweep.h"
#include "test_device.h"
#include "tqsim.h"

namespace {

using Clock = std::chrono::steady_clock;

// Plans the factory-default sweep (890-910 MHz, one step of 16 packets, 4,096 bins) on the
// real sweep engine.
class SweepDevice : public TestDevice {
  public:
    using TestDevice::TestDevice;

    int steps = 1;

    int ConfigureSweepMode() override {
        sweepInfo.fftSize = 16384;
        sweepInfo.packetsPerStep = 16;
        sweepInfo.stepCount = steps;
        sweepInfo.samplesPerStep = 16 * PACKET_SAMPLES;
        sweepInfo.traceLength = 4096;
        sweepInfo.startBin = 0;
        sweepInfo.decimation = 1;
        sweepInfo.binSize = 80e6 / 16384;
        residuals.count = 0;
        records = {{16, steps}};
        BuildCommand(ACQ_SWEEP, CTRL_KIND_SWEEP);
        sweepEngine = new SweepEngine(&sweepInfo, settings, &fetchControl);
        corrections->correctionArray.assign(4096 * static_cast<size_t>(steps), 0.0);
        mode = TQ_MODE_SWEEP;
        return 0;
    }
};

std::unique_ptr<SweepDevice> OpenSweep(const std::string& scene) {
    tqsim::set_scene(scene);
    auto* t = new CypressInterface;
    if (t->status.load() != 0) {
        delete t;
        return nullptr;
    }
    auto dev = std::make_unique<SweepDevice>(t);
    dev->corrections = new TestCorrections;
    dev->forward = true;
    if (dev->Initiate(dev->settings, TQ_MODE_SWEEP, 0) != 0) return nullptr;
    return dev;
}

class Fetch : public ::testing::Test {
  protected:
    void TearDown() override { tqsim::reset(); }
    std::vector<double> minT = std::vector<double>(4096), maxT = std::vector<double>(4096);
    int FetchOnce(SweepDevice& d) { return d.GetSweep(4096, minT.data(), maxT.data()); }
};

TEST_F(Fetch, OverflowWarningAndFramingFault) {
    struct {
        const char* scene;
        std::vector<int> statuses;  // of successive fetches, one pair each
    } cases[] = {
        // The first pair only records the counter; the change at pair 3 is reported by its fetch.
        {"analyser=lumor;tone=900e6,-60;fault=overflow@3", {0, 0, 0, TQ_WARN_ADC_OVERFLOW}},
        // A gap between a0 and b0 of pair 4: -13 for that fetch only, the next pair is in order.
        {"analyser=lumor;tone=900e6,-60;fault=seqgap@4", {0, 0, 0, 0, TQ_ERR_PACKET_FRAMING, 0, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.scene);
        auto dev = OpenSweep(c.scene);
        ASSERT_TRUE(dev);
        std::vector<int> got;
        for (size_t k = 0; k < c.statuses.size(); ++k) got.push_back(FetchOnce(*dev));
        EXPECT_EQ(got, c.statuses);
        // A real trace came back: the tone stands out of the noise.
        double peak = -1e300, lowest = 1e300;
        for (double v : maxT) peak = std::max(peak, v);
        for (double v : minT) lowest = std::min(lowest, v);
        EXPECT_GT(peak - lowest, 20.0);
    }
}

TEST_F(Fetch, GapAnywhereInTheSweepIsReported) {
    // Four pairs a sweep; the gap breaks the second pair of the second sweep, not its last.
    auto dev = OpenSweep("analyser=lumor;tone=900e6,-60");
    ASSERT_TRUE(dev);
    dev->steps = 4;
    ASSERT_EQ(dev->Initiate(dev->settings, TQ_MODE_SWEEP, 0), 0);
    tqsim::inject_fault(0, tqsim::Fault::SeqGap, tqsim::pairs_sent(0) + 5);
    minT.resize(4 * 4096);
    maxT.resize(4 * 4096);
    std::vector<int> got;
    for (int k = 0; k < 3; ++k) got.push_back(FetchOnce(*dev));
    EXPECT_EQ(got, (std::vector<int>{0, TQ_ERR_PACKET_FRAMING, 0}));
}

TEST_F(Fetch, StalledFetchCostsOneFetchNotTheMode) {
    // A stall keeps one pair of a two-pair sweep from its engine: that fetch reports it, and the
    // next ones measure again, with the workers and the ring started afresh.
    auto dev = OpenSweep("analyser=lumor;tone=900e6,-40");
    ASSERT_TRUE(dev);
    dev->steps = 2;
    ASSERT_EQ(dev->Initiate(dev->settings, TQ_MODE_SWEEP, 0), 0);
    minT.resize(2 * 4096);
    maxT.resize(2 * 4096);
    auto peak = [&] { return *std::max_element(maxT.begin(), maxT.begin() + 4096); };
    ASSERT_EQ(FetchOnce(*dev), 0);
    const double before = peak();
    dev->swallow = 1;
    EXPECT_EQ(FetchOnce(*dev), TQ_ERR_DEVICE_NOT_STREAMING);
    for (int k = 0; k < 3; ++k) {
        std::fill(maxT.begin(), maxT.end(), -1e300);
        ASSERT_EQ(FetchOnce(*dev), 0) << "fetch " << k << " after the stall";
        // The tone reads as it did before the stall.
        EXPECT_NEAR(peak(), before, 0.5);
    }
}

TEST_F(Fetch, AbortedDeviceReportsNotConfigured) {
    auto dev = OpenSweep("analyser=lumor");
    ASSERT_TRUE(dev);
    EXPECT_EQ(FetchOnce(*dev), 0);
    dev->Abort();
    EXPECT_EQ(FetchOnce(*dev), TQ_ERR_DEVICE_NOT_CONFIGURED);
}

TEST_F(Fetch, SilentAnalyserAndUnplugEndInAStatus) {
    struct {
        const char* scene;
        int status;
    } cases[] = {
        {"analyser=lumor;fault=silent@2", TQ_ERR_DEVICE_NOT_STREAMING},
        {"analyser=lumor;fault=timeout@2", TQ_ERR_DEVICE_NOT_STREAMING},
        {"analyser=lumor;fault=unplug@2", TQ_ERR_DEVICE_NOT_OPEN},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.scene);
        auto dev = OpenSweep(c.scene);
        ASSERT_TRUE(dev);
        EXPECT_EQ(FetchOnce(*dev), 0);
        EXPECT_EQ(FetchOnce(*dev), 0);
        const auto t0 = Clock::now();
        EXPECT_EQ(FetchOnce(*dev), c.status);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
        dev.reset();  // close returns
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8));
    }
}

// Re-initiating deletes the engine while the transport thread keeps decoding pairs: no store
// may run into a deleted engine (the sanitizer builds see it if one does).
TEST(EngineLifetime, NeverDeletedUnderARunningStore) {
    SweepDevice dev(nullptr);
    dev.steps = 8;
    dev.corrections = new TestCorrections;
    dev.forward = true;
    ASSERT_EQ(dev.Initiate(dev.settings, TQ_MODE_SWEEP, 0), 0);
    PairBuilder pair;
    pair.Next();
    // The feeder hands on at most a few pairs per plan (fewer than its steps, as one sweep
    // would), and keeps doing so while the plan is replaced under it.
    std::atomic<bool> stop{false};
    std::atomic<int> budget{4};
    std::thread transport([&] {
        while (!stop.load()) {
            if (budget.load() <= 0) {
                std::this_thread::yield();
                continue;
            }
            dev.StoreData(pair.A(), pair.B(), 16, 0);
            budget.fetch_sub(1);
        }
    });
    for (int k = 0; k < 20; ++k) {
        while (budget.load() > 2) std::this_thread::yield();
        ASSERT_EQ(dev.Initiate(dev.settings, TQ_MODE_SWEEP, 0), 0);
        budget.store(4);
    }
    stop = true;
    transport.join();
    EXPECT_GT(dev.Deliveries(), 20u);
}

}  // namespace
