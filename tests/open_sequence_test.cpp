// The first model's open sequence on the simulator: identity from the calibration image, blank
// images, the IF self-calibration's passband centre, and an open that loses data.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "cypress_linux.h"
#include "device_lumor.h"
#include "paced_util.h"
#include "sweep_util.h"
#include "tq_api.h"
#include "tqsim.h"

namespace {

using sweeptest::Analyser;
using sweeptest::SweepConfig;
using sweeptest::Trace;

// A failing open ends in bounded time: its steps retry at most three times each. Sanitizers slow
// the open itself many times over; there the bound only guards against a hang.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kOpenWithin = std::chrono::seconds(90);
#else
constexpr auto kOpenWithin = std::chrono::seconds(10);
#endif

TEST(OpenSequence, IdentityFromTheImage) {
    // Two pairs of the self-calibrations time out: the identity must not suffer from it.
    Analyser a("analyser=lumor,serial=4242,firmware=7,temp=31.25;tone=900e6,-30;fault=timeout@3;fault=timeout@50");
    ASSERT_EQ(a.status, 0);
    unsigned serial = 0;
    int fw = 0, type = 0;
    float temp = 0, r1 = -1;
    EXPECT_EQ(tqGetSerialNumber(a.handle, &serial), 0);
    EXPECT_EQ(serial, 4242u);
    EXPECT_EQ(tqGetFirmwareVersion(a.handle, &fw), 0);
    EXPECT_EQ(fw, 7);
    EXPECT_EQ(tqGetDeviceType(a.handle, &type), 0);
    EXPECT_EQ(type, TQ_DEVICE_LUMOR);
    EXPECT_EQ(tqQueryDiagnostics(a.handle, &temp, &r1, nullptr, nullptr, nullptr), 0);
    EXPECT_FLOAT_EQ(temp, 31.25f);
    // The open leaves the device idle: nothing to fetch until an initiate.
    int len;
    double bin, start;
    EXPECT_EQ(tqQueryTraceInfo(a.handle, &len, &bin, &start), TQ_ERR_DEVICE_NOT_CONFIGURED);
    EXPECT_EQ(tqAbort(a.handle), TQ_ERR_DEVICE_NOT_CONFIGURED);
    // The port command went out with byte 0.
    EXPECT_EQ(tqsim::port_byte(0), 0);

    // Lost self-calibration data (zero-filled, or never there) must not leave non-finite
    // constants behind: traces stay finite and calibrated.
    SweepConfig cfg;
    Trace t = a.Sweep(cfg);
    ASSERT_EQ(t.status, 0);
    for (int i = 0; i < t.length; ++i) ASSERT_TRUE(std::isfinite(t.mx[i]) && std::isfinite(t.mn[i])) << i;
    EXPECT_NEAR(t.mx[t.peak_index(899e6, 901e6)], -30.0, 0.5);
}

TEST(OpenSequence, BlankImageOpensButIsRefused) {
    Analyser a("analyser=lumor,image=blank");
    ASSERT_EQ(a.status, 0);
    unsigned serial;
    int fw;
    EXPECT_EQ(tqGetSerialNumber(a.handle, &serial), TQ_ERR_INVALID_DEVICE);
    EXPECT_EQ(tqGetFirmwareVersion(a.handle, &fw), TQ_ERR_INVALID_DEVICE);
    EXPECT_EQ(tqGetSerialNumber(a.handle, nullptr), TQ_ERR_NULL_PARAMETER);
    EXPECT_EQ(tqInitiate(a.handle, TQ_MODE_SWEEP, 0), TQ_ERR_INVALID_DEVICE);
}

// The centre between the passband's -2 dB edges, as the self-calibration finds it on the
// simulated passband, searched on the 39,062.5 Hz grid of the 576 measured values.
double predicted_if_frac(double loEdge, double hiEdge) {
    double v[576];
    for (int i = 0; i < 576; ++i) v[i] = tqsim::truth_ifpass_db((i - 288) * 39062.5, loEdge, hiEdge);
    int lo = 1, hi = 575;
    for (int i = 64; i >= 1; --i)
        if (v[i] < -2.0) {
            lo = i + 1;
            break;
        }
    for (int i = 512; i <= 575; ++i)
        if (v[i] < -2.0) {
            hi = i - 1;
            break;
        }
    return (lo + hi - 576) * 0.5 * 39062.5 / 20e6;
}

TEST(OpenSequence, SelfCalibrationFindsThePassbandCentre) {
    struct Case { double lo, hi; };
    const Case cases[] = {{-9.98e6, 10.8e6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lo);
        tqsim::set_scene("analyser=lumor;ifband=" + std::to_string(c.lo) + "," + std::to_string(c.hi));
        auto* iface = new CypressInterface();
        ASSERT_EQ(iface->status.load(), 0);
        DeviceLumo dev(iface);
        ASSERT_EQ(dev.OpenDevice(), 0);
        EXPECT_DOUBLE_EQ(dev.sweepInfo.selfCalIfFrac, predicted_if_frac(c.lo, c.hi));
        EXPECT_EQ(dev.mode.load(), TQ_MODE_IDLE);
        EXPECT_EQ(dev.sweepEngine, nullptr);
    }
}

// A flat comb reads flat across each step once the self-calibration has measured the passband.
TEST(OpenSequence, CombReadsFlatAcrossTheSteps) {
    Analyser a("analyser=lumor;ifband=-9.9e6,10.6e6;comb=880.5e6,1e6,80,-40");
    ASSERT_EQ(a.status, 0);
    // On demand as well as at open; the device stays idle afterwards.
    ASSERT_EQ(tqSelfCal(a.handle), 0);
    int len;
    double bin, start;
    EXPECT_EQ(tqQueryTraceInfo(a.handle, &len, &bin, &start), TQ_ERR_DEVICE_NOT_CONFIGURED);
    SweepConfig cfg;
    cfg.start = 880e6;
    cfg.stop = 960e6;
    cfg.rbw = cfg.vbw = 100e3;
    cfg.refLevel = -20;
    Trace t = a.Sweep(cfg);
    ASSERT_EQ(t.status, 0);
    for (int k = 0; k < 79; ++k) {
        const double f = 880.5e6 + k * 1e6;
        const int p = t.peak_index(f - 300e3, f + 300e3);
        EXPECT_NEAR(t.mx[p], -40.0, 0.3) << "comb line at " << f;
    }
}

// Lost calibration inputs are read again: a self-calibration transfer lost in each of the two
// self-calibrations and two calibration blocks that fail once. The analyser then opens with its
// identity, its temperature and a passband measured from complete data (a flat comb).
TEST(OpenSequence, LostCalibrationInputsAreReadAgain) {
    Analyser a(
        "analyser=lumor,serial=4242,temp=31.25;ifband=-9.9e6,10.6e6;comb=880.5e6,1e6,80,-40;"
        "fault=timeout@3;fault=timeout@80;fault=flashloss@8;fault=flashloss@12");
    ASSERT_EQ(a.status, 0);
    // How many pairs the retries took decides whether the later timeout fell in the open; one
    // it never reached must not spoil the sweep that checks the measured passband.
    tqsim::clear_faults(0);
    unsigned serial = 0;
    EXPECT_EQ(tqGetSerialNumber(a.handle, &serial), 0);
    EXPECT_EQ(serial, 4242u);
    float temp = 0;
    EXPECT_EQ(tqQueryDiagnostics(a.handle, &temp, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_FLOAT_EQ(temp, 31.25f);
    SweepConfig cfg;
    cfg.start = 880e6;
    cfg.stop = 960e6;
    cfg.rbw = cfg.vbw = 100e3;
    Trace t = a.Sweep(cfg);
    ASSERT_EQ(t.status, 0);
    for (int k = 0; k < 79; ++k) {
        const double f = 880.5e6 + k * 1e6;
        EXPECT_NEAR(t.mx[t.peak_index(f - 300e3, f + 300e3)], -40.0, 0.3) << "comb line at " << f;
    }
}

// An open whose calibration inputs stay lost, or whose analyser falls silent or vanishes, fails
// with the status of the loss in bounded time and releases the analyser; it never opens on a
// temperature of 0, constants from lost data or an image with holes.
TEST(OpenSequence, CalibrationThatCannotBeReadFailsTheOpen) {
    std::string everySelfCalLoses;  // a lost transfer every 9 pairs: in every half of every try
    for (int k = 0; k < 40; ++k) everySelfCalLoses += ";fault=timeout@" + std::to_string(4 + 9 * k);
    struct Case {
        std::string faults;
        int status;
    };
    const Case cases[] = {
        {";fault=flashloss@12;fault=flashloss@12;fault=flashloss@12", TQ_ERR_DEVICE_NOT_STREAMING},  // a table block
        {";fault=flashloss@8;fault=flashloss@8;fault=flashloss@8", TQ_ERR_DEVICE_NOT_STREAMING},  // the header
        {everySelfCalLoses, TQ_ERR_DEVICE_NOT_STREAMING},
        {";fault=silent@0", TQ_ERR_DEVICE_NOT_STREAMING},   // silent from the first pair
        {";fault=silent@20", TQ_ERR_DEVICE_NOT_STREAMING},  // in the first self-calibration
        {";fault=silent@50", TQ_ERR_DEVICE_NOT_STREAMING},  // in the second
        {";fault=unplug@20", TQ_ERR_DEVICE_NOT_OPEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults.substr(0, 60));
        tqsim::set_scene("analyser=lumor" + c.faults);
        int h = 5;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(tqOpenDevice(&h), c.status);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kOpenWithin);
        EXPECT_EQ(h, -1);
        if (c.status != TQ_ERR_DEVICE_NOT_OPEN) {
            EXPECT_FALSE(tqsim::claimed(0));
        }
    }
}

TEST(OpenSequence, SilentAnalyserIsReportedAtOnce) {
    // Nothing comes: two self-calibration measurements in a row hear nothing before their first
    // transfer times out, and the open says so without trying a third time.
    tqsim::set_scene("analyser=lumor;pace=realtime;fault=silent@0");
    const pacedtest::PaceMark mark;
    int h = 5;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tqOpenDevice(&h), TQ_ERR_DEVICE_NOT_STREAMING);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Within the status bound where the host stayed idle; on a busy one only no hang (five suites
    // side by side on 8 processors made it 3.7 s).
    EXPECT_LT(took, pacedtest::time_bound(mark, std::chrono::duration<double>(sweeptest::kStatusWithin).count()));
    EXPECT_EQ(h, -1);
}

// The first self-calibration measurement's first transfer gets nothing and times out (a hiccup
// just as it began): from inside, a measurement that heard nothing before its first transfer timed
// out looks like silence, but the analyser is there for the next one. Taking one quiet measurement
// for a dead analyser failed the open here every time.
TEST(OpenSequence, OneQuietMeasurementIsNotTakenForSilence) {
    tqsim::set_scene("analyser=lumor;pace=realtime;tone=900e6,-30;fault=timeout@0");
    int h = -1;
    ASSERT_EQ(tqOpenDevice(&h), 0);
    float temp = 0;
    EXPECT_EQ(tqQueryDiagnostics(h, &temp, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_GT(temp, 0.0f);
    tqCloseDevice(h);
}

// The same hiccup on a busy host, whose thread is held for longer than the analyser's FIFO lasts
// after each command it sends: the open still measures, and the analyser reads right.
TEST(OpenSequence, AHiccupInTheSelfCalibrationIsSurvivedOnABusyHost) {
    Analyser a("analyser=lumor;pace=realtime;hostlag=20;tone=900e6,-30;fault=timeout@0");
    ASSERT_EQ(a.status, 0);
    SweepConfig cfg;
    Trace t = a.Sweep(cfg);
    ASSERT_EQ(t.status, 0);
    EXPECT_NEAR(t.mx[t.peak_index(899e6, 901e6)], -30.0, 0.5);
}

}  // namespace
