// The first model's physical response, and the flash image in which its factory calibration
// recorded it.
//
// The response is a chain of stages, each a smooth function of its own variables: the path's input
// network and preselector (RF frequency), the attenuator and gain stages (setting, frequency,
// temperature), the first conversion (its LO, so the tuning), the first IF filter (the offset from
// the first IF's centre) and the final IF passband (the offset from the 20 MHz centre, measured by
// the self-calibration). The image holds what a factory measures of that chain at its table points,
// and nothing here knows how a host reads or interpolates the tables.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "firmware.h"
#include "tqsim.h"

namespace tqsim {
namespace {

constexpr double kPi = 3.14159265358979323846;

// ---- the analyser ---------------------------------------------------------------------------------

// RF range of each signal path (LO type 0..3); its preselector passes it and 15 MHz beyond either
// edge, then falls 2 dB per MHz squared to an 80 dB stopband. A host that sends a signal through
// the wrong path loses it.
constexpr double kPathLow[4] = {-1e18, 1.99e9, 3.15e9, 4.81e9};
constexpr double kPathHigh[4] = {1.99e9, 3.15e9, 4.81e9, 6.8e9};
constexpr double kPreselectMarginHz = 15e6;

// Gain stages (per gain index, relative to gain 1) and the attenuator's steps (per index: 0, 10, 20
// and 30 dB nominal), in dB at 0 Hz.
constexpr double kStageGainDb[4] = {-8.0, 0.0, 9.5, 19.2};
constexpr double kAttenuatorDb[4] = {0.0, 10.3, 19.8, 30.6};

// The first IF filter of each path lies off the first IF's centre, which sits on its flank: a tilt
// of some 2 dB per 10 MHz of offset and the curvature of its skirt, dB per (10 MHz)^2.
constexpr double kFirstIfTiltDb[4] = {2.25, -2.3, 2.4, -2.2};
constexpr double kFirstIfCurveDb[4] = {0.45, 0.47, 0.44, 0.46};

// The first mixer's conversion on the lowest path: its gain sags as the LO nears the bottom of its
// range, quadratically below a knee of 150 MHz of tuning, and the LO amplifier's limiter holds it
// below about 10 MHz (3.3 dB down there).
constexpr double kSagKneeHz = 150e6;
constexpr double kSagFloorHz = 10e6;
constexpr double kSagDbPerMHz2 = 1.0 / 6000.0;

int clamp_index(int v) { return std::min(std::max(v, 0), 3); }
double temp_or_default(double tempC) { return tempC == tempC ? tempC : 25.0; }

// Loss of the path's input network and mixer in dB (everything that depends on the RF frequency
// alone, before the attenuator and gain stages): a slope with a gentle ripple per path; the lowest
// path's input coupling rolls off below 1 MHz.
double input_loss_db(int loType, double f) {
    const double g = f * 1e-9;
    switch (loType) {
        case 1:
            return 13.5 - 0.5 * (g - 2.0) + 0.2 * std::sin(2 * kPi * f / 290e6 + 1.1);
        case 2:
            return 15.0 - 0.7 * (g - 3.15) + 0.3 * std::sin(2 * kPi * f / 410e6 + 2.0);
        case 3:
            return 17.0 - 0.9 * (g - 4.81) + 0.25 * std::sin(2 * kPi * f / 330e6 + 0.7);
        default: {
            double v = 12.0 - 0.8 * g + 0.25 * std::sin(2 * kPi * f / 370e6 + 0.3);
            if (f < 1e6) {
                const double d = std::log10(1e6 / std::max(f, 1e3));
                v += 3.0 * d * d;
            }
            return v;
        }
    }
}

double preselect_db(int loType, double rf) {
    const double lo = kPathLow[loType] - kPreselectMarginHz, hi = kPathHigh[loType] + kPreselectMarginHz;
    double d = 0;
    if (rf < lo) d = (lo - rf) / 1e6;
    if (rf > hi) d = (rf - hi) / 1e6;
    return std::max(-80.0, -2.0 * d * d);
}

// Attenuator and gain stages: each attenuator step loses a little more towards high frequencies,
// each gain step gains a little less; the gain falls with temperature.
double stage_gain_db(int gain, int attIndex, double rf, double tempC) {
    const double g = rf * 1e-9, tc = temp_or_default(tempC) - 25.0;
    return kStageGainDb[gain] - kAttenuatorDb[attIndex] - 0.12 * attIndex * g / 6.0 + 0.1 * gain * g / 6.0 -
           (0.02 + 0.004 * gain) * tc - 0.0001 * tc * tc;
}

// Conversion gain of the first mixer for a first LO that tunes `tunedHz` (plus the first-IF shift).
double conversion_db(int loType, double tunedHz) {
    if (loType != 0) return 0.0;
    // Smooth maximum of the tuning and the limiter's floor (about 1 MHz wide).
    const double d = tunedHz - kSagFloorHz;
    const double x = 0.5 * (tunedHz + kSagFloorHz + std::sqrt(d * d + 1e12));
    if (x >= kSagKneeHz) return 0.0;
    const double m = (kSagKneeHz - x) / 1e6;
    return -kSagDbPerMHz2 * m * m;
}

// The first IF filter at offset u from the first IF's centre (u = IF offset - first-IF shift),
// relative to that centre: the flank's tilt and skirt, a gentle ripple, and a tilt that grows
// slowly with temperature.
double first_if_db(int loType, double u, double tempC) {
    const double x = u / 10e6, tc = temp_or_default(tempC) - 25.0;
    return kFirstIfTiltDb[loType] * x - kFirstIfCurveDb[loType] * x * x +
           0.02 * (std::sin(2 * kPi * u / 7.3e6 + loType) - std::sin(double(loType))) + 0.003 * tc * x;
}

// ---- the factory ----------------------------------------------------------------------------------

// RF tables A..F: points, start, step (A: 0.05 decade), the path they were measured on, byte offset.
struct RfTableDef {
    int points;
    double start;
    double step;
    int loType;
    size_t offset;
};
constexpr RfTableDef kRf[6] = {
    {41, 10e3, 0.05, 0, 256},       {20, 1e6, 1e6, 0, 21248},       {197, 20e6, 10e6, 0, 31488},
    {116, 1.99e9, 10e6, 1, 132352}, {166, 3.15e9, 10e6, 2, 191744}, {160, 4.81e9, 10e6, 3, 276736},
};
// IF table k was measured on path k, tuned to its nominal frequency.
constexpr size_t kIfOffset[4] = {358656, 368288, 377920, 387552};
constexpr double kIfNominalHz[4] = {1e9, 2.5e9, 4e9, 5.6e9};
constexpr size_t kGridOffset = 397184;
constexpr size_t kDelayOffset = 397216;
constexpr size_t kOscOffset = 397344;
constexpr size_t kSumOffset = 397352;
constexpr size_t kTablesEnd = 397356;
constexpr int kSumWords = 99272;

template <typename T>
T load(const std::vector<uint8_t>& b, size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}
template <typename T>
void store(std::vector<uint8_t>& b, size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}

// What the factory reads for a tone of 0 dBm at `rf` with the analyser tuned to `tuned`, in dB,
// after the self-calibration it ran first has taken the measured passband out of the reading.
double factory_reading_db(const CalTruth& t, int loType, double rf, double tuned, int gain, int att,
                          double tempC) {
    return truth_gain_db(t, loType, rf, tuned, 0.0, gain, att, tempC) + truth_selfcal_reference_db();
}

float truth_delay_value(const CalTruth& t, int row, int hb) {
    if (t.customDelays) return t.triggerDelays[row][hb];
    return static_cast<float>(truth_trigger_delay(t, hb, t.tempGrid[row]));
}

}  // namespace

namespace detail {

double lumo_gain_db(int loType, double rf, double fIf, double tuned, double shift, int gain, int attIndex,
                    double tempC) {
    if (loType < 0 || loType > 3) loType = 0;
    gain = clamp_index(gain);
    attIndex = clamp_index(attIndex);
    return -input_loss_db(loType, rf) + preselect_db(loType, rf) + stage_gain_db(gain, attIndex, rf, tempC) +
           conversion_db(loType, tuned + shift) + first_if_db(loType, fIf - shift, tempC);
}

double lumo_stage_gain_db(int gain, int attIndex, double rf, double tempC) {
    return stage_gain_db(clamp_index(gain), clamp_index(attIndex), rf, tempC);
}

}  // namespace detail

double truth_gain_db(const CalTruth&, int loType, double rfHz, double tunedHz, double shiftHz, int gain,
                     int attIndex, double tempC) {
    // A negative frequency is a real signal's mirror: the RF stages see the signal itself.
    return detail::lumo_gain_db(loType, std::fabs(rfHz), rfHz - tunedHz, tunedHz, shiftHz, gain, attIndex,
                                tempC);
}

double truth_trigger_delay(const CalTruth&, int loType, double tempC) {
    // Pipeline delay of the sample path behind the trigger input: fractional, a little different
    // per signal path, and growing slowly with temperature.
    static const double base[4] = {86.40, 88.38, 85.90, 88.41};
    if (loType < 0 || loType > 3) loType = 0;
    return base[loType] + 0.0105 * (temp_or_default(tempC) - 5.0);
}

double truth_ifpass_db(double x, double lo, double hi) {
    // A gentle ripple that vanishes towards the edges.
    auto taper = [](double v) {
        const double a = std::fabs(v);
        if (a <= 7e6) return 1.0;
        if (a >= 9e6) return 0.0;
        return 0.5 + 0.5 * std::cos(kPi * (a - 7e6) / 2e6);
    };
    double v = 0.15 * std::sin(2 * kPi * x / 6.3e6 + 0.4) * taper(x);
    // Roll-off: quadratic in dB from 1 MHz inside each -2 dB edge.
    const double x0lo = lo + 1e6, x0hi = hi - 1e6;
    if (x < x0lo) {
        const double d = (x0lo - x) / 1e6;
        v -= 2.0 * d * d;
    } else if (x > x0hi) {
        const double d = (x - x0hi) / 1e6;
        v -= 2.0 * d * d;
    }
    // The filter's stopband: what lies beyond it is not gone, only 80 dB down.
    return std::max(v, -80.0);
}

double truth_selfcal_reference_db() {
    // The self-calibration measures the passband at 576 points 39,062.5 Hz apart from -11.25 MHz
    // and takes the mean of the central 288 as its 0 dB.
    static const double mean = [] {
        double s = 0;
        for (int i = 144; i < 432; ++i) s += truth_ifpass_db((i - 288) * 39062.5);
        return s / 288.0;
    }();
    return mean;
}

std::vector<uint8_t> build_cal_image(const CalTruth& t) {
    std::vector<uint8_t> img(kCalImageSize, 0xFF);
    if (t.variant == ImageVariant::Blank) return img;
    std::fill(img.begin(), img.begin() + kTablesEnd, 0);
    store<uint32_t>(img, 0, t.serial);
    store<uint16_t>(img, 10, t.firmware);
    // RF tables: the input level that reads 0 dB with the tone at the IF centre.
    for (int k = 0; k < 6; ++k) {
        const RfTableDef& d = kRf[k];
        size_t pos = d.offset;
        for (int a = 0; a < 4; ++a)
            for (int g = 0; g < 4; ++g)
                for (int r = 0; r < 8; ++r)
                    for (int p = 0; p < d.points; ++p, pos += 4) {
                        const double f = k == 0 ? d.start * std::pow(10.0, p / 20.0) : d.start + p * d.step;
                        float v =
                            static_cast<float>(-factory_reading_db(t, d.loType, f, f, g, a, t.tempGrid[r]));
                        if (k == 2 && p == 2 && r < 6) v += 1.2f;  // the known bad 40 MHz point
                        store<float>(img, pos, v);
                    }
    }
    // IF tables: how much more a tone reads at offset u from the IF centre (the analyser tuned to
    // the table's nominal frequency) than the same tone at the centre (tuned to the tone).
    for (int k = 0; k < 4; ++k)
        for (int r = 0; r < 8; ++r)
            for (int j = 0; j < 301; ++j) {
                const double u = 30e6 - j * 200e3, f0 = kIfNominalHz[k], T = t.tempGrid[r];
                const double v = factory_reading_db(t, k, f0 + u, f0, 1, 1, T) -
                                 factory_reading_db(t, k, f0 + u, f0 + u, 1, 1, T);
                store<float>(img, kIfOffset[k] + (r * 301 + j) * 4, static_cast<float>(v));
            }
    for (int r = 0; r < 8; ++r) store<float>(img, kGridOffset + r * 4, t.tempGrid[r]);
    for (int r = 0; r < 8; ++r)
        for (int h = 0; h < 4; ++h)
            store<float>(img, kDelayOffset + (r * 4 + h) * 4, truth_delay_value(t, r, h));
    store<double>(img, kOscOffset, t.oscRatio);
    uint32_t sum = 0;
    for (int i = 0; i < kSumWords; ++i) sum += load<uint32_t>(img, 256 + 4 * size_t(i));
    if (t.variant == ImageVariant::BadChecksum) sum += 1;
    store<uint32_t>(img, kSumOffset, sum);
    if (t.variant == ImageVariant::BlankHeader) std::fill(img.begin(), img.begin() + 8, 0xFF);
    if (t.variant == ImageVariant::BlankTables) std::fill(img.begin() + 256, img.begin() + kTablesEnd, 0xFF);
    return img;
}

}  // namespace tqsim
