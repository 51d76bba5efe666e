// The settings record: factory defaults, every validator's boundaries and first-failure order,
// PrepSelfCal and copying.
#include "settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>

#include "tq_api.h"
#include "tq_lib.h"

namespace {

// Tests the settings record of three analyser models, built by `make` behind the base `Settings`
// type. They check the factory defaults, the boundary values of each `Config*` validator, and
// which error is returned when several inputs are wrong. Every refused call must leave the record
// as it was, which is checked against `expect_factory_defaults`. The remaining tests cover
// `PrepSelfCal` and `LoadDefault`, assignment through a base reference, and destruction through a
// base pointer. Each case builds a fresh record, so no case depends on another.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// NaN and the infinities probe how validators treat non-finite input: NaN gets
// `TQ_ERR_INVALID_PARAMETER`, while an infinity either gets that or the parameter's own range
// error, depending on the validator.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The enumerators print as 0, 1 and 2 in `SCOPED_TRACE` and in failure messages.
enum Model { kLumoR, kLumoT, kVesk };

// Any value other than `kLumoR` or `kLumoT` falls to the default branch and builds the third
// model.
std::unique_ptr<Settings> make(Model m) {
    switch (m) {
        case kLumoR:
            return std::make_unique<SettingsLumoR>();
        case kLumoT:
            return std::make_unique<SettingsLumoT>();
        default:
            return std::make_unique<SettingsVesk>();
    }
}

// Attenuation and video units are left out because `PrepSelfCal` sets them to other values while
// restoring everything checked here. The defaults agree with each other: start 890 MHz and stop
// 910 MHz give centre 900 MHz and span 20 MHz.
void expect_factory_defaults(const Settings& s) {
    EXPECT_EQ(s.startFreq, 890e6);
    EXPECT_EQ(s.stopFreq, 910e6);
    EXPECT_EQ(s.centerFreq, 900e6);
    EXPECT_EQ(s.span, 20e6);
    EXPECT_EQ(s.refLevel, 0.0);
    EXPECT_EQ(s.gain, TQ_GAIN_AUTO);
    EXPECT_EQ(s.rbw, 10000.0);
    EXPECT_EQ(s.vbw, 10000.0);
    EXPECT_EQ(s.sweepTime, 0.001);
    EXPECT_EQ(s.rbwType, TQ_RBW_NATIVE);
    EXPECT_FALSE(s.rejection);
    EXPECT_FALSE(s.rawSweepLoOverride);
    EXPECT_EQ(s.window, TQ_WINDOW_NUTTALL);
    EXPECT_EQ(s.nonNativeWindowParam, 0.0);
    EXPECT_EQ(s.detector, TQ_DETECTOR_MIN_MAX);
    EXPECT_TRUE(s.logScale);
    EXPECT_FALSE(s.fullScale);
}

// All three models must start from the same values, including the gate, trigger and audio fields
// that `PrepSelfCal` later keeps.
TEST(Settings, NewRecordCarriesFactoryDefaults) {
    for (Model m : {kLumoR, kLumoT, kVesk}) {
        SCOPED_TRACE(m);
        auto s = make(m);
        expect_factory_defaults(*s);
        EXPECT_EQ(s->attenuation, TQ_ATTEN_AUTO);
        EXPECT_EQ(s->videoUnits, TQ_UNITS_POWER);
        EXPECT_EQ(s->gateDelay, 2e-6);
        EXPECT_EQ(s->gateLength, 9.6e-5);
        EXPECT_EQ(s->gateTimeout, 1.1);
        EXPECT_EQ(s->triggerType, TQ_TRIGGER_NONE);
        EXPECT_EQ(s->triggerEdge, TQ_EDGE_RISING);
        EXPECT_EQ(s->triggerLevel, 0.0);
        EXPECT_EQ(s->audio.type, TQ_DEMOD_FM);
        EXPECT_EQ(s->audio.centerFreq, 97.1e6);
        EXPECT_EQ(s->audio.ifBandwidth, 160000.0);
        // Corners inside the audio engine's ranges, so audio without tqConfigureDemod is audible.
        EXPECT_EQ(s->audio.highPassFreq, 50.0);
        EXPECT_EQ(s->audio.lowPassFreq, 8000.0);
        EXPECT_EQ(s->audio.fmDeemphasis, 75.0);
    }
}

// ---- ConfigCenterSpan ----

struct CenterSpanCase {
    Model model;
    double center;
    double span;
    int status;
};

class CenterSpan : public ::testing::TestWithParam<CenterSpanCase> {};

// On success start and stop are derived as centre ∓ span/2; for example 10 kHz and 2 kHz give
// start 9 kHz and stop 11 kHz. On failure no field may change, not even the derived ones.
TEST_P(CenterSpan, BoundariesAndOrder) {
    const CenterSpanCase& c = GetParam();
    auto s = make(c.model);
    ASSERT_EQ(s->ConfigCenterSpan(c.center, c.span), c.status);
    if (c.status == TQ_NO_ERROR) {
        EXPECT_EQ(s->centerFreq, c.center);
        EXPECT_EQ(s->span, c.span);
        EXPECT_EQ(s->startFreq, c.center - c.span / 2);
        EXPECT_EQ(s->stopFreq, c.center + c.span / 2);
    } else {
        expect_factory_defaults(*s);  // nothing stored
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CenterSpan,
    ::testing::Values(CenterSpanCase{kLumoR, 900e6, 19.9, TQ_ERR_INVALID_SPAN},
                      CenterSpanCase{kLumoR, 900e6, 20.0, TQ_NO_ERROR},
                      CenterSpanCase{kLumoR, 10e3, 2e3, TQ_NO_ERROR},  // start exactly 9 kHz
                      CenterSpanCase{kLumoR, 10e3, 2.002e3, TQ_ERR_FREQUENCY_RANGE},
                      CenterSpanCase{kLumoR, 6.49e9, 20e6, TQ_NO_ERROR},  // stop exactly 6.5 GHz
                      CenterSpanCase{kLumoR, 6.5e9, 20e6, TQ_ERR_FREQUENCY_RANGE},
                      CenterSpanCase{kLumoT, 6.5e9, 20e6, TQ_ERR_FREQUENCY_RANGE},
                      CenterSpanCase{kVesk, 6.5e9, 20e6, TQ_NO_ERROR},
                      CenterSpanCase{kVesk, 12.39e9, 20e6, TQ_NO_ERROR},  // stop exactly 12.4 GHz
                      CenterSpanCase{kVesk, 12.4e9, 20e6, TQ_ERR_FREQUENCY_RANGE},
                      // The span test comes first even when the range is also wrong.
                      CenterSpanCase{kLumoR, 1.0, 1.0, TQ_ERR_INVALID_SPAN},
                      // Non-finite values never pass into the plan: NaN is no value, an infinity
                      // lies out of range.
                      CenterSpanCase{kLumoR, kNaN, 20e6, TQ_ERR_INVALID_PARAMETER},
                      CenterSpanCase{kLumoR, 900e6, kNaN, TQ_ERR_INVALID_PARAMETER},
                      CenterSpanCase{kVesk, 900e6, kInf, TQ_ERR_FREQUENCY_RANGE},
                      CenterSpanCase{kVesk, -kInf, 20e6, TQ_ERR_FREQUENCY_RANGE}));

// ---- ConfigLevel ----

struct LevelCase {
    double refLevel;
    double attenuation;
    int status;
};

class Level : public ::testing::TestWithParam<LevelCase> {};

// Only the first model is used; on a refusal the reference level must stay 0 and attenuation
// automatic.
TEST_P(Level, BoundariesAndOrder) {
    const LevelCase& c = GetParam();
    SettingsLumoR s;
    ASSERT_EQ(s.ConfigLevel(c.refLevel, c.attenuation), c.status);
    if (c.status == TQ_NO_ERROR) {
        EXPECT_EQ(s.refLevel, c.refLevel);
        EXPECT_EQ(s.attenuation, c.attenuation);
    } else {
        EXPECT_EQ(s.refLevel, 0.0);
        EXPECT_EQ(s.attenuation, TQ_ATTEN_AUTO);
    }
}

// The reference level may reach 20 dBm and attenuation 30; 20.1 and 30.5 are refused. The case
// 25/40 shows the reference level is judged before attenuation. Successful cases compare the
// stored attenuation with the given value directly.
INSTANTIATE_TEST_SUITE_P(Table, Level,
                         ::testing::Values(LevelCase{20.0, -7.0, TQ_NO_ERROR},  // negative: automatic
                                           LevelCase{20.1, 0.0, TQ_ERR_REF_LEVEL_TOO_HIGH},
                                           LevelCase{25.0, 40.0, TQ_ERR_REF_LEVEL_TOO_HIGH},  // first wins
                                           LevelCase{-100.0, 30.0, TQ_NO_ERROR},
                                           LevelCase{0.0, 30.5, TQ_ERR_INVALID_ATTENUATION},
                                           LevelCase{kNaN, 0.0, TQ_ERR_INVALID_PARAMETER},
                                           LevelCase{-kInf, 0.0, TQ_ERR_INVALID_PARAMETER},
                                           LevelCase{0.0, kNaN, TQ_ERR_INVALID_PARAMETER},
                                           LevelCase{0.0, kInf, TQ_ERR_INVALID_ATTENUATION}));

// Storing 20 first makes the second call prove it overwrites the attenuation with `TQ_ATTEN_AUTO`,
// rather than leaving the old value or storing -infinity.
TEST(Settings, MinusInfiniteAttenuationIsAutomatic) {
    // Every negative attenuation means automatic; -infinity is no exception, and no infinity
    // is kept for the gain choice to meet.
    SettingsLumoR s;
    ASSERT_EQ(s.ConfigLevel(-10.0, 20.0), TQ_NO_ERROR);
    EXPECT_EQ(s.ConfigLevel(-10.0, -kInf), TQ_NO_ERROR);
    EXPECT_EQ(s.attenuation, TQ_ATTEN_AUTO);
}

// ---- ConfigGain ----

TEST(Settings, GainRangePerModel) {
    // The accepted gain runs from -1 (automatic) to 3 on the first two models and to 4 on the
    // third. `INT_MAX` and `INT_MIN` must be refused outright, and a refusal leaves the gain
    // automatic.
    struct Case {
        Model model;
        int gain;
        int status;
    };
    const Case cases[] = {
        {kLumoR, -1, TQ_NO_ERROR},
        {kLumoR, 3, TQ_NO_ERROR},
        {kLumoR, 4, TQ_ERR_INVALID_GAIN},
        {kLumoR, -2, TQ_ERR_INVALID_GAIN},
        {kLumoT, 4, TQ_ERR_INVALID_GAIN},
        {kVesk, 4, TQ_NO_ERROR},
        {kVesk, 5, TQ_ERR_INVALID_GAIN},
        {kVesk, -2, TQ_ERR_INVALID_GAIN},
        {kVesk, INT_MAX, TQ_ERR_INVALID_GAIN},
        {kLumoR, INT_MIN, TQ_ERR_INVALID_GAIN},
    };
    for (const Case& c : cases) {
        auto s = make(c.model);
        EXPECT_EQ(s->ConfigGain(c.gain), c.status) << "model " << c.model << " gain " << c.gain;
        EXPECT_EQ(s->gain, c.status == TQ_NO_ERROR ? c.gain : TQ_GAIN_AUTO);
    }
}

// ---- ConfigSweepCoupling ----

struct CouplingCase {
    double rbw;
    double vbw;
    double sweepTime;
    unsigned rbwType;
    unsigned rejection;
    int status;
};

class Coupling : public ::testing::TestWithParam<CouplingCase> {};

// Only refusals are inspected here: any error must leave every defaulted field untouched.
TEST_P(Coupling, FirstFailureWinsAndNothingIsStored) {
    const CouplingCase& c = GetParam();
    SettingsLumoR s;
    ASSERT_EQ(s.ConfigSweepCoupling(c.rbw, c.vbw, c.sweepTime, c.rbwType, c.rejection), c.status);
    if (c.status != TQ_NO_ERROR) expect_factory_defaults(s);
}

// The checks run in this order: bandwidth (VBW above RBW) before the rejection flag, and the
// rejection flag before the RBW type. The RBW floor lies between 0.6020069 and 0.602006912 Hz and
// the ceiling is 10.1 MHz. A VBW of 0.5 Hz is below the accepted range even though it is under the
// RBW. An infinite RBW counts as a bandwidth error, not an invalid parameter.
INSTANTIATE_TEST_SUITE_P(
    Table, Coupling,
    ::testing::Values(CouplingCase{10000, 20000, 0.001, 0, 0, TQ_ERR_BANDWIDTH},  // VBW above RBW
                      CouplingCase{10000, 20000, 0.001, 0, 7, TQ_ERR_BANDWIDTH},  // ... before the rejection
                      CouplingCase{0.602006912, 0.602006912, 0.001, 0, 0, TQ_NO_ERROR},
                      CouplingCase{0.6020069, 0.6020069, 0.001, 0, 0, TQ_ERR_BANDWIDTH},
                      CouplingCase{10.1e6, 10.1e6, 0.001, 0, 0, TQ_NO_ERROR},
                      CouplingCase{10.1e6 + 1, 1000, 0.001, 0, 0, TQ_ERR_BANDWIDTH},
                      CouplingCase{1000, 0.5, 0.001, 0, 0, TQ_ERR_BANDWIDTH},
                      CouplingCase{1000, 1000, 0.001, 0, 2, TQ_ERR_INVALID_PARAMETER},
                      CouplingCase{1000, 1000, 0.001, 2, 2, TQ_ERR_INVALID_PARAMETER},  // rejection first
                      CouplingCase{1000, 1000, 0.001, 2, 1, TQ_ERR_INVALID_BANDWIDTH_TYPE},
                      CouplingCase{kNaN, 1000, 0.001, 0, 0, TQ_ERR_INVALID_PARAMETER},
                      CouplingCase{1000, kNaN, 0.001, 0, 0, TQ_ERR_INVALID_PARAMETER},
                      CouplingCase{1000, 1000, kNaN, 0, 0, TQ_ERR_INVALID_PARAMETER},
                      CouplingCase{kInf, 1000, 0.001, 1, 0, TQ_ERR_BANDWIDTH}));

// Out-of-range sweep times are clamped into [1e-5 s, 0.1 s] and the call still succeeds; 0.02 s
// lies inside and is kept as given.
TEST(Settings, SweepTimeIsClampedNotRefused) {
    // Infinities too: they are as far out of range as any value the clamp takes in.
    const std::pair<double, double> cases[] = {{5.0, 0.1},  {0.0, 1e-5},   {-3.0, 1e-5},
                                               {0.02, 0.02}, {kInf, 0.1}, {-kInf, 1e-5}};
    for (auto [in, stored] : cases) {
        SettingsLumoR s;
        ASSERT_EQ(s.ConfigSweepCoupling(1e6, 1e6, in, TQ_RBW_NATIVE, TQ_REJECTION_OFF), TQ_NO_ERROR) << in;
        EXPECT_EQ(s.sweepTime, stored) << in;
    }
}

// The override is set beforehand so the call is seen to clear it. The native type replaces RBW and
// VBW independently with table values: 10000 becomes 9863.28125 and 3000 becomes 2465.820313.
TEST(Settings, NativeRbwSnapsEachBandwidthToItsOwnRow) {
    SettingsLumoR s;
    s.rawSweepLoOverride = true;
    ASSERT_EQ(s.ConfigSweepCoupling(10000, 3000, 0.001, TQ_RBW_NATIVE, TQ_REJECTION_ON), TQ_NO_ERROR);
    EXPECT_EQ(s.rbw, 9863.28125);   // row 10
    EXPECT_EQ(s.vbw, 2465.820313);  // row 12
    EXPECT_EQ(s.rbwType, TQ_RBW_NATIVE);
    EXPECT_TRUE(s.rejection);
    EXPECT_FALSE(s.rawSweepLoOverride);
    EXPECT_EQ(s.nonNativeWindowParam, 0.0);  // a native RBW leaves it alone
}

TEST(Settings, NonNativeRbwIsKeptAndSetsTheWindowParameter) {
    struct Case {
        double rbw;
        double shape;
    };
    // The 30 Hz case uses the closed form rbw × 0.625 × 2^24 / 80e6, about 3.932. The 1 MHz and 10
    // kHz cases expect fixed values (2.0 and 2.56) that this formula would not give.
    const Case cases[] = {{1e6, 2.0}, {10e3, 2.56}, {30.0, 30.0 * 0.625 * 16777216 / 80e6}};
    for (const Case& c : cases) {
        SettingsLumoR s;
        ASSERT_EQ(s.ConfigSweepCoupling(c.rbw, c.rbw / 2, 0.001, TQ_RBW_NON_NATIVE, TQ_REJECTION_OFF),
                  TQ_NO_ERROR);
        EXPECT_EQ(s.rbw, c.rbw);
        EXPECT_EQ(s.vbw, c.rbw / 2);
        EXPECT_NEAR(s.nonNativeWindowParam, c.shape, 1e-12) << c.rbw;
        EXPECT_EQ(s.rbwType, TQ_RBW_NON_NATIVE);
    }
}

// ---- ConfigAcquisition, ConfigWindow, ConfigProcUnits ----

TEST(Settings, AcquisitionSplitsTheScale) {
    struct Case {
        unsigned detector;
        unsigned scale;
        int status;
        bool logScale;
        bool fullScale;
    };
    // Each scale value maps to a pair of flags: log or linear, and full or not. The detector (0 or
    // 1) is checked before the scale, so {2, 0} fails on the detector. Every refusal leaves
    // detector 0, log on and full off.
    const Case cases[] = {
        {0, TQ_SCALE_LOG, TQ_NO_ERROR, true, false},     {1, TQ_SCALE_LIN, TQ_NO_ERROR, false, false},
        {1, TQ_SCALE_LOG_FULL, TQ_NO_ERROR, true, true}, {0, TQ_SCALE_LIN_FULL, TQ_NO_ERROR, false, true},
        {2, 0, TQ_ERR_INVALID_DETECTOR, true, false},    {2, 9, TQ_ERR_INVALID_DETECTOR, true, false},
        {0, 4, TQ_ERR_INVALID_SCALE, true, false},
    };
    for (const Case& c : cases) {
        SettingsVesk s;
        ASSERT_EQ(s.ConfigAcquisition(c.detector, c.scale), c.status) << c.detector << "/" << c.scale;
        EXPECT_EQ(s.detector, c.status == TQ_NO_ERROR ? static_cast<int>(c.detector) : 0);
        EXPECT_EQ(s.logScale, c.logScale);
        EXPECT_EQ(s.fullScale, c.fullScale);
    }
}

// One record serves both validators, since window and video units are stored in separate fields.
// Both accept 0 to 3 and keep their defaults when refused.
TEST(Settings, WindowAndUnitsAcceptZeroToThree) {
    for (unsigned v = 0; v <= 5; ++v) {
        SettingsLumoR s;
        EXPECT_EQ(s.ConfigWindow(v), v <= 3 ? TQ_NO_ERROR : TQ_ERR_INVALID_WINDOW);
        EXPECT_EQ(s.window, v <= 3 ? static_cast<int>(v) : TQ_WINDOW_NUTTALL);
        EXPECT_EQ(s.ConfigProcUnits(v), v <= 3 ? TQ_NO_ERROR : TQ_ERR_INVALID_VIDEO_UNITS);
        EXPECT_EQ(s.videoUnits, v <= 3 ? static_cast<int>(v) : TQ_UNITS_POWER);
    }
}

// ---- PrepSelfCal, LoadDefault, operator= ----

TEST(Settings, PrepSelfCalRestoresDefaultsButKeepsGateTriggerAndAudio) {
    // The level, span, gain, gate, trigger and audio fields are all changed first, so the test can
    // tell what `PrepSelfCal` restores from what it keeps. It restores the sweep fields but forces
    // attenuation 0 and logarithmic units, which only `LoadDefault` turns back to automatic and
    // power.
    SettingsLumoR s;
    ASSERT_EQ(s.ConfigLevel(5.0, 10.0), TQ_NO_ERROR);
    ASSERT_EQ(s.ConfigCenterSpan(2e9, 1e6), TQ_NO_ERROR);
    ASSERT_EQ(s.ConfigGain(2), TQ_NO_ERROR);
    s.gateLength = 1e-3;
    s.triggerType = TQ_TRIGGER_VIDEO;
    s.audio.centerFreq = 88e6;
    s.PrepSelfCal();
    expect_factory_defaults(s);
    EXPECT_EQ(s.attenuation, 0.0);
    EXPECT_EQ(s.videoUnits, TQ_UNITS_LOG);
    EXPECT_EQ(s.gateLength, 1e-3);
    EXPECT_EQ(s.triggerType, TQ_TRIGGER_VIDEO);
    EXPECT_EQ(s.audio.centerFreq, 88e6);

    s.LoadDefault();
    EXPECT_EQ(s.attenuation, TQ_ATTEN_AUTO);
    EXPECT_EQ(s.videoUnits, TQ_UNITS_POWER);
}

// Assignment goes through a `Settings&`, so the base assignment operator runs. It copies every
// field shown except `zeroSpanFrequency`. The target is still the first model afterwards, so gain
// 4 stays refused even though it was copied in from the third model.
TEST(Settings, CopyTakesEveryFieldButTheZeroSpanOutput) {
    SettingsVesk source;
    ASSERT_EQ(source.ConfigCenterSpan(9e9, 5e6), TQ_NO_ERROR);
    ASSERT_EQ(source.ConfigSweepCoupling(3e3, 1e3, 0.05, TQ_RBW_NON_NATIVE, TQ_REJECTION_ON), TQ_NO_ERROR);
    ASSERT_EQ(source.ConfigAcquisition(TQ_DETECTOR_AVERAGE, TQ_SCALE_LIN_FULL), TQ_NO_ERROR);
    ASSERT_EQ(source.ConfigGain(4), TQ_NO_ERROR);
    source.audio.type = TQ_DEMOD_CW;
    source.triggerTimeout = 0.1;
    source.zeroSpanFrequency = true;

    SettingsLumoR target;  // the device copy keeps its own class
    target.zeroSpanFrequency = false;
    Settings& base = target;
    base = source;
    EXPECT_FALSE(target.zeroSpanFrequency);
    EXPECT_EQ(target.centerFreq, 9e9);
    EXPECT_EQ(target.span, 5e6);
    EXPECT_EQ(target.rbw, 3e3);
    EXPECT_EQ(target.vbw, 1e3);
    EXPECT_EQ(target.sweepTime, 0.05);
    EXPECT_TRUE(target.rejection);
    EXPECT_EQ(target.nonNativeWindowParam, source.nonNativeWindowParam);
    EXPECT_EQ(target.detector, TQ_DETECTOR_AVERAGE);
    EXPECT_FALSE(target.logScale);
    EXPECT_TRUE(target.fullScale);
    EXPECT_EQ(target.gain, 4);
    EXPECT_EQ(target.audio.type, TQ_DEMOD_CW);
    EXPECT_EQ(target.triggerTimeout, 0.1);
    // Still the first model's limits.
    EXPECT_EQ(target.ConfigGain(4), TQ_ERR_INVALID_GAIN);
}

TEST(Settings, DeletedThroughTheBase) {
    // The handle table and the device own records through Settings pointers.
    std::unique_ptr<Settings> s = std::make_unique<SettingsVesk>();
    EXPECT_EQ(s->ConfigCenterSpan(12e9, 10e6), TQ_NO_ERROR);
}

}  // namespace
