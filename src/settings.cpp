// Settings record: factory defaults and argument validation.
#include "settings.h"

#include <cmath>
#include <limits>

#include "tq_api.h"
#include "tq_lib.h"

namespace {

// The smallest and largest RBW the table can give: the native RBWs of its 268,435,456-point and
// 16-point rows.
constexpr double kMinRbw = 0.602006912;
constexpr double kMaxRbw = 10.1e6;
constexpr double kMinSweepTime = 1e-5;
constexpr double kMaxSweepTime = 0.1;

template <class... T>
bool all_finite(T... v) {
    return (std::isfinite(v) && ...);
}

}  // namespace

Settings::Settings()
    : gateDelay(2e-6),
      gateLength(9.6e-5),
      gateTimeout(1.1),
      triggerLevel(0.0),
      triggerType(TQ_TRIGGER_NONE),
      triggerEdge(TQ_EDGE_RISING),
      triggerTimeout(0.0),
      // Audio corners a broadcast listener expects without a tqConfigureDemod: 50 Hz high-pass,
      // 8 kHz low-pass, 75 us de-emphasis.
      audio{TQ_DEMOD_FM, 97.1e6, 160000.0, 50.0, 8000.0, 75.0},
      zeroSpanFrequency(false) {
    SetFactoryDefaults();
}

Settings::~Settings() = default;

Settings& Settings::operator=(Settings const& other) {
    if (this == &other) return *this;
    bool keepZeroSpanFrequency = zeroSpanFrequency;
    gateDelay = other.gateDelay;
    gateLength = other.gateLength;
    gateTimeout = other.gateTimeout;
    triggerLevel = other.triggerLevel;
    triggerType = other.triggerType;
    triggerEdge = other.triggerEdge;
    triggerTimeout = other.triggerTimeout;
    audio = other.audio;
    startFreq = other.startFreq;
    stopFreq = other.stopFreq;
    centerFreq = other.centerFreq;
    span = other.span;
    refLevel = other.refLevel;
    attenuation = other.attenuation;
    gain = other.gain;
    rbw = other.rbw;
    vbw = other.vbw;
    sweepTime = other.sweepTime;
    rbwType = other.rbwType;
    rejection = other.rejection;
    rawSweepLoOverride = other.rawSweepLoOverride;
    window = other.window;
    nonNativeWindowParam = other.nonNativeWindowParam;
    videoUnits = other.videoUnits;
    detector = other.detector;
    logScale = other.logScale;
    fullScale = other.fullScale;
    zeroSpanFrequency = keepZeroSpanFrequency;
    return *this;
}

void Settings::SetFactoryDefaults() {
    startFreq = 890e6;
    stopFreq = 910e6;
    centerFreq = 900e6;
    span = 20e6;
    refLevel = 0.0;
    attenuation = TQ_ATTEN_AUTO;
    gain = TQ_GAIN_AUTO;
    rbw = 10000.0;
    vbw = 10000.0;
    sweepTime = 0.001;
    rbwType = TQ_RBW_NATIVE;
    rejection = false;
    rawSweepLoOverride = false;
    window = TQ_WINDOW_NUTTALL;
    nonNativeWindowParam = 0.0;
    videoUnits = TQ_UNITS_POWER;
    detector = TQ_DETECTOR_MIN_MAX;
    logScale = true;
    fullScale = false;
}

void Settings::SetSelfCalDefaults() {
    SetFactoryDefaults();
    attenuation = 0.0;
    videoUnits = TQ_UNITS_LOG;
}

int Settings::DoConfigAcquisition(unsigned detectorIn, unsigned scale) {
    if (detectorIn > 1) return TQ_ERR_INVALID_DETECTOR;
    if (scale > 3) return TQ_ERR_INVALID_SCALE;
    detector = static_cast<int>(detectorIn);
    logScale = (scale == TQ_SCALE_LOG || scale == TQ_SCALE_LOG_FULL);
    fullScale = (scale == TQ_SCALE_LOG_FULL || scale == TQ_SCALE_LIN_FULL);
    return TQ_NO_ERROR;
}

int Settings::DoConfigCenterSpan(double center, double spanIn, double maxStopFreq) {
    // NaN passes every comparison below. An infinity is out of range like any value beyond a
    // limit, but the edges of two infinities would be NaN: a negative one is caught by the span
    // test, and any other puts an edge at an infinity.
    if (std::isnan(center) || std::isnan(spanIn)) return TQ_ERR_INVALID_PARAMETER;
    if (spanIn < 20.0) return TQ_ERR_INVALID_SPAN;
    if (!all_finite(center, spanIn)) return TQ_ERR_FREQUENCY_RANGE;
    if (center - spanIn / 2.0 < 9000.0) return TQ_ERR_FREQUENCY_RANGE;
    if (center + spanIn / 2.0 > maxStopFreq) return TQ_ERR_FREQUENCY_RANGE;
    centerFreq = center;
    span = spanIn;
    startFreq = center - spanIn / 2.0;
    stopFreq = center + spanIn / 2.0;
    return TQ_NO_ERROR;
}

int Settings::DoConfigLevel(double refLevelIn, double attenuationIn) {
    // NaN means nothing; +infinity is above either limit like any other value there.
    if (std::isnan(refLevelIn) || std::isnan(attenuationIn)) return TQ_ERR_INVALID_PARAMETER;
    if (refLevelIn > 20.0) return TQ_ERR_REF_LEVEL_TOO_HIGH;
    if (attenuationIn > 30.0) return TQ_ERR_INVALID_ATTENUATION;
    // The reference level has no lower limit, but -infinity is no level the gain choice can use.
    if (!std::isfinite(refLevelIn)) return TQ_ERR_INVALID_PARAMETER;
    // Every negative attenuation means automatic, -infinity too; it is stored as TQ_ATTEN_AUTO so
    // that no infinity reaches the gain choice.
    if (attenuationIn == -std::numeric_limits<double>::infinity()) attenuationIn = TQ_ATTEN_AUTO;
    refLevel = refLevelIn;
    attenuation = attenuationIn;  // any negative value means automatic
    return TQ_NO_ERROR;
}

int Settings::DoConfigGain(int gainIn, int maxGain) {
    // -1..maxGain as one unsigned test, done in unsigned arithmetic so INT_MAX cannot overflow.
    if (static_cast<unsigned>(gainIn) + 1u > static_cast<unsigned>(maxGain) + 1u) return TQ_ERR_INVALID_GAIN;
    gain = gainIn;
    return TQ_NO_ERROR;
}

int Settings::DoConfigSweepCoupling(double rbwIn, double vbwIn, double sweepTimeIn, unsigned rbwTypeIn,
                                    unsigned rejectionIn) {
    // NaN has no place to go. An infinite RBW or VBW lies beyond a bandwidth limit, and the sweep
    // time is clamped, infinities included.
    if (std::isnan(rbwIn) || std::isnan(vbwIn) || std::isnan(sweepTimeIn)) return TQ_ERR_INVALID_PARAMETER;
    if (rbwIn < kMinRbw || rbwIn > kMaxRbw || vbwIn < kMinRbw || vbwIn > rbwIn) return TQ_ERR_BANDWIDTH;
    double clampedSweepTime = sweepTimeIn;
    if (clampedSweepTime < kMinSweepTime) clampedSweepTime = kMinSweepTime;
    if (clampedSweepTime > kMaxSweepTime) clampedSweepTime = kMaxSweepTime;
    if (rejectionIn > 1) return TQ_ERR_INVALID_PARAMETER;
    if (rbwTypeIn > 1) return TQ_ERR_INVALID_BANDWIDTH_TYPE;

    rbwType = static_cast<int>(rbwTypeIn);
    if (rbwTypeIn == TQ_RBW_NATIVE) {
        rbw = rbwlut[tq::native_index_from_rbw(rbwIn)].nativeRbw;
        vbw = rbwlut[tq::native_index_from_rbw(vbwIn)].nativeRbw;
    } else {
        rbw = rbwIn;
        vbw = vbwIn;
        int fft = 0;
        tq::non_native_fft_from_rbw(rbwIn, &fft, &nonNativeWindowParam);
    }
    sweepTime = clampedSweepTime;
    rejection = rejectionIn != 0;
    rawSweepLoOverride = false;
    return TQ_NO_ERROR;
}

int Settings::DoConfigWindow(unsigned windowIn) {
    if (windowIn > 3) return TQ_ERR_INVALID_WINDOW;
    window = static_cast<int>(windowIn);
    return TQ_NO_ERROR;
}

int Settings::DoConfigProcUnits(unsigned units) {
    if (units > 3) return TQ_ERR_INVALID_VIDEO_UNITS;
    videoUnits = static_cast<int>(units);
    return TQ_NO_ERROR;
}

SpectrumSettings::SpectrumSettings(const Settings* s)
    : rbwType(s->rbwType),
      rbw(s->rbw),
      vbw(s->vbw),
      windowParam(s->nonNativeWindowParam),
      window(s->window),
      videoUnits(s->videoUnits),
      detector(s->detector),
      logScale(s->logScale) {}

int tq::get_fft_size(const Settings* settings) { return get_fft_size(settings->rbwType, settings->rbw); }
