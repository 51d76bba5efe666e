// The real-time engine on synthetic transfer pairs: its geometry, a tone at its bin and level in
// every scale and detector, the centred subset a small buffer gets, holes in the stream reported
// by the traces across them, traces in order after a caller's pause, and prompt stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "cypress_linux.h"
#include "device.h"
#include "engine_realtime.h"
#include "settings.h"
#include "sweep_util.h"
#include "tq_api.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPi = 3.14159265358979323846;

using sweeptest::kStatusWithin;

// A tone on FFT bin `bin` of an n-point frame, amplitude `amp` of full scale, its phase running on
// across pairs: the analyser's 14-bit samples, left-justified.
class ToneSource {
public:
    ToneSource(int n, int bin) : n(n), bin(bin) {}
    std::vector<int16_t> Pair(double amp) {
        std::vector<int16_t> p(PAIR_SAMPLES);
        for (int i = 0; i < PAIR_SAMPLES; ++i, ++t) {
            // Whole cycles dropped exactly, so the phase stays precise however long it runs.
            const double x = amp * std::cos(2 * kPi * static_cast<double>(bin * t % n) / n);
            p[i] = static_cast<int16_t>(std::clamp(std::lrint(x * 32768.0), -32768L, 32764L) & ~3L);
        }
        return p;
    }

private:
    int64_t n, bin;
    int64_t t = 0;
};

double db_of_amp(double amp) { return 20 * std::log10(amp / 2); }  // power (A/2)^2 in dB

struct Rig {
    SettingsLumoR settings;
    SweepInfo info;
    std::unique_ptr<RealTimeEngine> engine;
    int q;

    Rig(int n, int framesPerTrace, int detector = TQ_DETECTOR_MIN_MAX, bool logScale = true) : q(n / 4) {
        settings.detector = detector;
        settings.logScale = logScale;
        info.fftSize = n;
        info.traceLength = n / 4;
        info.ifOffsetBins = 0;
        engine = std::make_unique<RealTimeEngine>(&settings, &info, framesPerTrace);
    }
    // Stores a pair once the engine has room, as a producer that never outruns it: below the
    // backlog at which an engine that had to drop pairs takes them again.
    void Feed(const std::vector<int16_t>& pair) {
        while (engine->Backlog() > 3LL * PAIR_SAMPLES) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        engine->Store(pair.data());
    }
    // Waits until every frame the stored samples allow is folded into a trace.
    void Settle() {
        while (!engine->Drained()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int Get(std::vector<double>& mn, std::vector<double>& mx, const std::vector<double>& corr = {}) {
        return engine->Get(static_cast<int>(mn.size()), mn.data(), mx.data(), corr);
    }
};

TEST(RealTimeEngine, GeometryOfGroupsAndTraceRing) {
    struct Case {
        int n, framesPerTrace;
        int framesPerGroup, groupSlots, traceSlots;
    };
    const Case cases[] = {
        {65536, 78, 1, 156, 64},      // 16 ms at the finest RBW: few groups, more trace slots
        {256, 125000, 64, 1953, 32},  // 100 ms at the widest RBW: larger groups
        {16384, 312, 1, 312, 32},     // 16 ms at 10 kHz
        {4096, 1250, 1, 1250, 32},
        {256, 1, 16, 128, 4096},      // a trace shorter than a group still gets its slots
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << " x " << c.framesPerTrace);
        Rig r(c.n, c.framesPerTrace);
        EXPECT_EQ(r.engine->FramesPerGroup(), c.framesPerGroup);
        EXPECT_EQ(r.engine->GroupSlots(), c.groupSlots);
        EXPECT_EQ(r.engine->TraceSlots(), c.traceSlots);
    }
}

TEST(RealTimeEngine, TraceShorterThanAGroupStillProducesTraces) {
    Rig r(256, 1);
    ToneSource src(256, 32 + 10);
    r.Feed(src.Pair(0.5));
    std::vector<double> mn(r.q), mx(r.q);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(r.Get(mn, mx), 0);
        EXPECT_NEAR(mx[10], db_of_amp(0.5), 0.05);
    }
}

TEST(RealTimeEngine, ToneAtItsBinAndLevelInEveryScaleAndDetector) {
    const int n = 16384, q = n / 4;
    const double amp = 0.5;
    const int kept = 2000;  // bin of the kept quarter; FFT bin n/8 + kept
    struct Case {
        const char* what;
        int detector;
        bool log;
        int arraySize;
        int firstBin;  // kept bin of output point 0
    };
    const Case cases[] = {
        {"log, min/max, whole", TQ_DETECTOR_MIN_MAX, true, q, 0},
        {"linear, min/max, whole", TQ_DETECTOR_MIN_MAX, false, q, 0},
        {"log, average", TQ_DETECTOR_AVERAGE, true, q, 0},
        {"linear, average", TQ_DETECTOR_AVERAGE, false, q, 0},
        {"1,001 points are bins 1,547..2,547", TQ_DETECTOR_MIN_MAX, true, 1001, 1547},
        {"a larger buffer gets the trace", TQ_DETECTOR_MIN_MAX, true, q + 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(n, 40, c.detector, c.log);
        ToneSource src(n, n / 8 + kept);
        for (int i = 0; i < 3; ++i) r.Feed(src.Pair(amp));
        // Corrections: a ramp in dB, or a constant ratio in linear scale.
        std::vector<double> corr(q);
        for (int j = 0; j < q; ++j) corr[j] = c.log ? 0.001 * j : 2.0;
        std::vector<double> mn(c.arraySize, NAN), mx(c.arraySize, NAN);
        ASSERT_EQ(r.Get(mn, mx, corr), 0);
        const int points = std::min(c.arraySize, q);
        for (int i = points; i < c.arraySize; ++i) EXPECT_TRUE(std::isnan(mx[i]) && std::isnan(mn[i])) << i;
        const int at = kept - c.firstBin;
        const int peak = static_cast<int>(std::max_element(mx.begin(), mx.begin() + points) - mx.begin());
        EXPECT_EQ(peak, at);
        const double want = c.log ? db_of_amp(amp) + 0.001 * kept : 223.6 * amp / 2 * 2.0;
        EXPECT_NEAR(mx[at], want, c.log ? 0.01 : want * 0.002);
        EXPECT_NEAR(mn[at], want, c.log ? 0.01 : want * 0.002);
        if (c.detector == TQ_DETECTOR_AVERAGE) {
            EXPECT_TRUE(std::equal(mn.begin(), mn.begin() + points, mx.begin()));
        }
        // Far from the tone: the quantisation floor.
        EXPECT_LT(mx[at > 500 ? at - 500 : at + 500], c.log ? -100.0 : 0.01);
    }
}

TEST(RealTimeEngine, MinimumMaximumAndAverageOfAFluctuatingTone) {
    // Pairs alternate between a strong and a weak tone; a 16 ms trace spans several of each.
    const int n = 4096, kept = 300;
    const double strong = 0.5, weak = 0.05;
    for (int detector : {TQ_DETECTOR_MIN_MAX, TQ_DETECTOR_AVERAGE}) {
        SCOPED_TRACE(detector);
        Rig r(n, 1250, detector);
        ToneSource src(n, n / 8 + kept);
        for (int i = 0; i < 12; ++i) r.Feed(src.Pair(i % 2 ? weak : strong));
        std::vector<double> mn(r.q), mx(r.q);
        for (int t = 0; t < 2; ++t) {
            ASSERT_EQ(r.Get(mn, mx), 0);
            if (detector == TQ_DETECTOR_MIN_MAX) {
                EXPECT_NEAR(mx[kept], db_of_amp(strong), 0.05);
                EXPECT_NEAR(mn[kept], db_of_amp(weak), 0.05);
            } else {
                EXPECT_EQ(mn[kept], mx[kept]);
                EXPECT_GT(mx[kept], db_of_amp(weak) + 3);
                EXPECT_LT(mx[kept], db_of_amp(strong) - 1);
            }
        }
    }
}

TEST(RealTimeEngine, NoBufferRefusedWithoutTakingATrace) {
    Rig r(4096, 100);
    std::vector<double> none;
    double one[1];
    // Refused at once, even before any sample has arrived.
    EXPECT_EQ(r.engine->Get(0, one, one, {}), TQ_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.engine->Get(-5, one, one, {}), TQ_ERR_BUFFER_TOO_SMALL);
    // The first trace is still the first one fetched: the quiet start, not the loud rest.
    ToneSource src(4096, 512 + 100);
    r.Feed(src.Pair(0.001));
    r.Settle();
    EXPECT_EQ(r.engine->Get(0, one, one, {}), TQ_ERR_BUFFER_TOO_SMALL);
    r.Feed(src.Pair(0.5));
    std::vector<double> mn(r.q), mx(r.q);
    ASSERT_EQ(r.Get(mn, mx), 0);
    EXPECT_NEAR(mx[100], db_of_amp(0.001), 0.1);
}

// Fetches every trace the ring still holds, from the first fetch on: all that were published, or
// the ring's less the one being rebuilt when more were (a fetch for more would wait out the
// engine's silence limit for each). Returns each status and the tone's maximum level.
std::vector<std::pair<int, double>> fetch_all(Rig& r, int kept) {
    std::vector<std::pair<int, double>> out;
    std::vector<double> mn(r.q), mx(r.q);
    const int64_t published = r.engine->TracesPublished(), slots = r.engine->TraceSlots();
    const int64_t count = published < slots ? published : slots - 1;
    for (int64_t i = 0; i < count; ++i) {
        const int s = r.Get(mn, mx);
        out.push_back({s, mx[kept]});
    }
    return out;
}

TEST(RealTimeEngine, HolesInTheStreamReachTheTracesAcrossThem) {
    const int n = 4096, kept = 300;
    Rig r(n, 1250);  // 16 ms traces, about 4.3 pairs each
    ToneSource src(n, n / 8 + kept);
    for (int i = 0; i < 10; ++i) r.Feed(src.Pair(0.5));
    r.engine->Lost();  // the transport's pair that never arrived
    for (int i = 0; i < 10; ++i) r.Feed(src.Pair(0.5));
    r.Feed(src.Pair(0.5));
    r.engine->Store(src.Pair(0.5).data(), true);  // its packets out of sequence
    for (int i = 0; i < 8; ++i) r.Feed(src.Pair(0.5));
    r.Settle();
    auto traces = fetch_all(r, kept);
    ASSERT_GE(traces.size(), 6u);
    std::vector<int> st;
    for (auto& t : traces) st.push_back(t.first);
    const auto lost = std::count(st.begin(), st.end(), TQ_ERR_DEVICE_NOT_STREAMING);
    const auto framing = std::count(st.begin(), st.end(), TQ_ERR_PACKET_FRAMING);
    // One trace spans each hole (two when the hole falls on a trace boundary).
    EXPECT_TRUE(lost == 1 || lost == 2) << lost;
    EXPECT_TRUE(framing == 1 || framing == 2) << framing;
    EXPECT_EQ(lost + framing + std::count(st.begin(), st.end(), 0), static_cast<long>(st.size()));
    const auto firstLost = std::find(st.begin(), st.end(), TQ_ERR_DEVICE_NOT_STREAMING);
    const auto firstFraming = std::find(st.begin(), st.end(), TQ_ERR_PACKET_FRAMING);
    EXPECT_LT(firstLost, firstFraming);
    EXPECT_EQ(st.front(), 0);
    EXPECT_EQ(st.back(), 0);
}

TEST(RealTimeEngine, DroppedPairsAreNeverPassedOffAsWholeTraces) {
    const int n = 4096, kept = 300;
    Rig r(n, 1250);
    ToneSource src(n, n / 8 + kept);
    const auto pair = src.Pair(0.5);
    // A producer far faster than the workers: once the ring is full, pairs are dropped.
    for (int i = 0; i < 40; ++i) r.engine->Store(pair.data());
    // A hole shows in the trace across it once data follow it. A worker held up on a busy machine
    // keeps the samples it reads, so the engine may drop the next pairs too: go on at the
    // analyser's pace (a pair every 3.7 ms) until six pairs in a row were taken, enough for the
    // trace across the last hole to complete.
    uint64_t drops = r.engine->DroppedPairs();
    for (int i = 0, taken = 0; i < 1000 && taken < 6; ++i) {
        r.Feed(pair);
        const uint64_t d = r.engine->DroppedPairs();
        taken = d == drops ? taken + 1 : 0;
        if (d != drops) std::this_thread::sleep_for(std::chrono::microseconds(3738));
        drops = d;
    }
    r.Settle();
    const uint64_t dropped = r.engine->DroppedPairs();
    auto traces = fetch_all(r, kept);
    const auto flagged = std::count_if(traces.begin(), traces.end(),
                                       [](const auto& t) { return t.first == TQ_ERR_PACKET_FRAMING; });
    EXPECT_EQ(dropped > 0, flagged > 0) << dropped << " dropped, " << flagged << " traces flagged";
    for (const auto& t : traces) EXPECT_TRUE(t.first == 0 || t.first == TQ_ERR_PACKET_FRAMING) << t.first;
}

// A transport held up by a busy host for as long as its transfers in flight last loses nothing at
// the USB side; when it runs again it hands every one of them on at once. The engine takes the
// whole burst: no pair dropped, every trace whole.
TEST(RealTimeEngine, TheTransfersInFlightHandedOnAtOnceAreAllKept) {
    const int n = 4096, kept = 300;
    Rig r(n, 1250);
    ToneSource src(n, n / 8 + kept);
    for (int i = 0; i < 8; ++i) r.Feed(src.Pair(0.5));
    r.Settle();
    std::vector<std::vector<int16_t>> burst;
    for (int i = 0; i < TRANSFER_PAIRS; ++i) burst.push_back(src.Pair(0.5));
    for (const auto& p : burst) r.engine->Store(p.data());
    for (int i = 0; i < 8; ++i) r.Feed(src.Pair(0.5));
    r.Settle();
    EXPECT_EQ(r.engine->DroppedPairs(), 0u);
    const auto traces = fetch_all(r, kept);
    ASSERT_GE(traces.size(), 10u);
    for (const auto& t : traces) {
        EXPECT_EQ(t.first, 0);
        EXPECT_NEAR(t.second, db_of_amp(0.5), 0.5);
    }
}

TEST(RealTimeEngine, AnOverloadedHostStillGetsWholeTracesBetweenItsHoles) {
    // A producer far faster than the workers: once they are a ring behind, the engine drops
    // pairs until they have caught up, then takes a run of at least 12 pairs (3.6 M samples):
    // room for whole traces of 1.28 M samples between the holes, not a hole in every trace.
    const int n = 4096, kept = 300;
    Rig r(n, 1250);
    ToneSource src(n, n / 8 + kept);
    const auto pair = src.Pair(0.5);
    uint64_t calls = 0;
    int64_t takenBeforeDrop = -1;
    const auto give_up = Clock::now() + std::chrono::seconds(60);  // only against a broken engine
    for (;;) {
        const uint64_t dropped = r.engine->DroppedPairs();
        // A run of 14 pairs taken after the first drop.
        if (dropped > 0 && takenBeforeDrop < 0) takenBeforeDrop = static_cast<int64_t>(calls - dropped);
        if (takenBeforeDrop >= 0 && static_cast<int64_t>(calls - dropped) >= takenBeforeDrop + 14) break;
        ASSERT_LT(Clock::now(), give_up) << calls << " stored, " << dropped << " dropped";
        // Back to back: a producer that yielded after each pair left a loaded processor to the
        // workers, which then kept up for a minute without a drop.
        r.engine->Store(pair.data());
        ++calls;
    }
    r.Settle();
    auto traces = fetch_all(r, kept);
    const auto firstHole = std::find_if(traces.begin(), traces.end(),
                                        [](const auto& t) { return t.first == TQ_ERR_PACKET_FRAMING; });
    ASSERT_NE(firstHole, traces.end());
    const auto wholeAfter = std::count_if(firstHole, traces.end(), [](const auto& t) { return t.first == 0; });
    EXPECT_GE(wholeAfter, 1);
    for (auto t = firstHole; t != traces.end(); ++t) {
        if (t->first == 0) {
            EXPECT_NEAR(t->second, db_of_amp(0.5), 0.5);
        }
    }
}

TEST(RealTimeEngine, TracesStayInOrderAfterTheCallerPaused) {
    const int n = 4096, kept = 300;
    Rig r(n, 100);  // about a third of a pair per trace; 64 trace slots
    ASSERT_EQ(r.engine->TraceSlots(), 64);
    ToneSource src(n, n / 8 + kept);
    // The tone grows by 0.1 dB with every pair: later traces are never weaker.
    int p = 0;
    auto amp = [&p] { return 2 * std::pow(10.0, (-60 + 0.1 * p++) / 20); };
    for (int i = 0; i < 100; ++i) r.Feed(src.Pair(amp()));
    r.Settle();
    const int64_t published = r.engine->TracesPublished();
    ASSERT_GT(published, 200);
    // The caller comes back: the oldest whole trace first, then the rest in order, at once.
    std::vector<double> mn(r.q), mx(r.q);
    std::vector<double> levels;
    for (int i = 0; i < 63; ++i) {
        ASSERT_EQ(r.Get(mn, mx), 0);
        levels.push_back(mx[kept]);
    }
    EXPECT_GT(levels.front(), -60 + 0.1 * 75);  // the first ~200 traces were overwritten
    for (int i = 0; i < 10; ++i) r.Feed(src.Pair(amp()));
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(r.Get(mn, mx), 0);
        levels.push_back(mx[kept]);
    }
    for (size_t i = 1; i < levels.size(); ++i) EXPECT_GE(levels[i], levels[i - 1] - 0.01) << i;
}

TEST(RealTimeEngine, StopsPromptlyWhereverItsThreadsWait) {
    // Both workers wait for samples and the accumulator for a group: nothing stored at all,
    // then less than a group's span.
    for (int pairs : {0, 1}) {
        Rig r(65536, 78);
        ToneSource src(65536, 8192);
        for (int i = 0; i < pairs; ++i) r.Feed(src.Pair(0.5));
        r.Settle();
        auto t0 = Clock::now();
        r.engine.reset();
        EXPECT_LT(Clock::now() - t0, kStatusWithin);
    }
    // A fetch waiting for a trace returns when the engine is stopped from another thread.
    {
        Rig r(4096, 1250);
        std::vector<double> mn(r.q), mx(r.q);
        int status = 1;
        std::thread caller([&] { status = r.Get(mn, mx); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r.engine->Stop();
        caller.join();
        EXPECT_EQ(status, TQ_ERR_DEVICE_NOT_CONFIGURED);
        EXPECT_EQ(r.Get(mn, mx), TQ_ERR_DEVICE_NOT_CONFIGURED);
    }
    // A stream that stops: the fetch gives up with a status instead of waiting for ever.
    {
        Rig r(4096, 1250);
        ToneSource src(4096, 812);
        for (int i = 0; i < 5; ++i) r.Feed(src.Pair(0.5));
        r.Settle();
        std::vector<double> mn(r.q), mx(r.q);
        for (int64_t i = r.engine->TracesPublished(); i > 0; --i) ASSERT_EQ(r.Get(mn, mx), 0);
        auto t0 = Clock::now();
        EXPECT_EQ(r.Get(mn, mx), TQ_ERR_DEVICE_NOT_STREAMING);
        EXPECT_LT(Clock::now() - t0, kStatusWithin);
    }
}

}  // namespace
