// The resolution bandwidth a caller really gets, measured end to end on the simulator: as the
// noise-equivalent bandwidth (the displayed noise with the average detector against the input's
// noise density) and as the -3 dB width (a comb of tones stepped across the bin grid, each read in
// the bins around it). Every window normalises to a mean of 1, so a tone's level cannot tell a
// wrong bandwidth; noise and the filter's skirts can. Expected widths follow from each window's
// definition: its own bandwidth in bins times the bin width of the plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "sweep_util.h"
#include "tqsim.h"
#include "window_util.h"

namespace {

using sweeptest::Trace;

constexpr double kOsc = 1.0000015;    // the scene's default oscillator ratio
constexpr double kTemp = 32.5;        // the scene's default temperature
constexpr double kInputNoise = -120;  // dBm/Hz: well above the converter's noise at every setting here
constexpr double kAdcLsb = 2.0;       // the converter's own noise, 14-bit LSB rms (sim/README.md)
constexpr int kCombTones = 16;        // tones of a comb: 16 offsets, 1/16 bin apart, cover the bin grid

// The FFT length a plan uses for an RBW: the native table's nearest RBW (2.02 bins), or for a
// non-native RBW the smallest power of two whose bins are at most RBW / 3.2.
int fft_length(double rbw, unsigned rbwType) {
    if (rbwType == TQ_RBW_NON_NATIVE) {
        int n = 1;
        while (80e6 / n > rbw / 3.2) n *= 2;
        return n;
    }
    int best = 16;
    for (int n = 16; n <= (1 << 29); n *= 2) {
        if (n == (1 << 24)) continue;  // the table has no row for 2^24 points
        if (std::fabs(2.02 * 80e6 / n - rbw) < std::fabs(2.02 * 80e6 / best - rbw)) best = n;
    }
    return best;
}

// The window a bin of the plan sees, at the rate its FFT runs (decimated by `decimation`).
std::vector<double> plan_window(double rbw, unsigned rbwType, unsigned window, int decimation) {
    const int n = fft_length(rbw, rbwType) / decimation;
    const bool fir = rbwType == TQ_RBW_NON_NATIVE;
    // The non-native window's low-pass reaches 0.625 RBW either side: p = 0.625 RBW / bin.
    const double p = fir ? 0.625 * rbw / (80e6 / fft_length(rbw, rbwType)) : 0;
    return wintest::window(window, fir, n, p);
}

// Gain index and attenuation in dB of the first record of the last acquisition command of kind
// `sub` (1 sweep, 2 stream; not a stop form), read from its control bytes as the first model's
// table has them for LO type 0: byte 2 0xA9, 0x89, 0x81 for gains 0, 1, 2 (0x81 with bit 7 of
// byte 3 for gain 3), byte 3 = 0x40 + 2 x attenuation.
void chosen_path(int sub, int* gain, int* attDb) {
    std::vector<uint8_t> cmd;
    for (const auto& c : tqsim::command_log(0))
        if (c.size() >= 32 && c[0] == 0x00 && (c[4] | (c[5] << 8)) == sub && (sub != 2 || !(c[16] & 1)))
            cmd = c;
    ASSERT_FALSE(cmd.empty());
    const uint8_t b2 = cmd[18], b3 = cmd[19];
    ASSERT_EQ(b3 & 0x40, 0x40) << "not LO type 0";
    *attDb = (b3 & 0x3F) / 2;
    *gain = (b3 & 0x80) ? 3 : b2 == 0xA9 ? 0 : b2 == 0x89 ? 1 : 2;
}

// Noise density the display should show, dBm/Hz: the input's, plus the converter's own noise
// referred to the input through the path the library chose (a raw result is half the power of a
// full-scale sine, and the converter's noise is white over 0-40 MHz).
double displayed_density(int sub, double freq) {
    int gain = 0, attDb = 0;
    chosen_path(sub, &gain, &attDb);
    const double adcRawPerHz = 10 * std::log10(std::pow(kAdcLsb / 8192, 2) / 2 / 40e6);
    // The path's gain at the IF centre: the converter's noise referred to the input is that much lower.
    const double path = -(tqsim::truth_gain_db(tqsim::CalTruth{}, 0, freq, freq, 0.0, gain, attDb / 10, kTemp) +
                          tqsim::truth_ifpass_db(0.0));
    return 10 * std::log10(std::pow(10.0, kInputNoise / 10) + std::pow(10.0, (adcRawPerHz + path) / 10));
}

// A comb whose tones lie (m + 1/16) bins apart, centred on `centre`: tone i sits i/16 of a bin
// further along the bin grid than tone 0, so together they sample a bin's response every 1/16 bin.
struct Comb {
    double first, spacing, level;
    std::string scene() const {
        char s[160];
        std::snprintf(s, sizeof s, ";comb=%.6f,%.6f,%d,%.1f", first, spacing, kCombTones, level);
        return s;
    }
    double tone(int i) const { return first + i * spacing; }
};
Comb make_comb(double centre, double bin, int m, double level) {
    const double spacing = (m + 1.0 / kCombTones) * bin;
    return {centre - (kCombTones - 1) / 2.0 * spacing, spacing, level};
}

struct Measured {
    double enbwHz = NAN;      // noise-equivalent bandwidth
    double width3dbHz = NAN;  // -3 dB width
    double centreBins = NAN;  // where the response peaks, bins from the reported point
    double peakDb = NAN;      // the response's top, dB relative to the tones' level
    int noiseBins = 0;
};

// Measures both bandwidths from traces taken with the average detector in power units: the
// mean power of the points far from every tone is the noise, which is taken off the points
// around each tone before their response is read.
Measured measure(const std::vector<Trace>& traces, const Comb& comb, const std::vector<double>& w,
                 double density) {
    Measured m;
    const Trace& t0 = traces.front();
    const double ratio =
        std::pow(10.0, (density + 10 * std::log10(wintest::enbw_bins(w) * t0.bin) - comb.level - 30) / 10);
    const int guard = wintest::skirt_bins(w, ratio);
    const int reach = static_cast<int>(std::ceil(wintest::width_3db_bins(w))) + 2;
    std::vector<double> mean(static_cast<size_t>(t0.length), 0.0);
    for (const Trace& t : traces)
        for (int i = 0; i < t.length; ++i)
            mean[static_cast<size_t>(i)] += std::pow(10.0, t.mx[i] / 10) / traces.size();
    double noise = 0;
    for (int i = 0; i < t0.length; ++i) {
        const double f = t0.freq(i);
        bool quiet = f > comb.tone(kCombTones - 1) + guard * t0.bin || f < comb.tone(0) - guard * t0.bin;
        if (!quiet) continue;
        noise += mean[static_cast<size_t>(i)];
        ++m.noiseBins;
    }
    if (m.noiseBins < 100) return m;
    noise /= m.noiseBins;
    m.enbwHz = noise / std::pow(10.0, density / 10);

    // Response against the offset from the point's frequency, relative to the tones' level.
    std::vector<std::pair<double, double>> r;
    for (int k = 0; k < kCombTones; ++k) {
        const int c = t0.index_of(comb.tone(k));
        for (int i = c - reach; i <= c + reach; ++i) {
            if (i < 0 || i >= t0.length) continue;
            const double v = (mean[static_cast<size_t>(i)] - noise) / std::pow(10.0, comb.level / 10);
            r.emplace_back((comb.tone(k) - t0.freq(i)) / t0.bin, v);
        }
    }
    std::sort(r.begin(), r.end());
    double top = 0, topAt = 0;
    for (const auto& p : r)
        if (p.second > top) top = p.second, topAt = p.first;
    m.peakDb = 10 * std::log10(top);
    // The half-power points: walking out from the top on each side, the first offset below half
    // power, interpolated in dB with the offset before it.
    const int topIndex =
        static_cast<int>(std::find_if(r.begin(), r.end(),
                                      [&](const std::pair<double, double>& p) { return p.first == topAt; }) -
                         r.begin());
    auto edge = [&](int dir) -> double {
        for (int i = topIndex + dir; i >= 0 && i < static_cast<int>(r.size()); i += dir) {
            if (r[i].second >= top / 2) continue;
            const auto& in = r[i - dir];
            const double a = 10 * std::log10(in.second / top),
                         b = 10 * std::log10(std::max(r[i].second, 1e-30) / top);
            return in.first + (r[i].first - in.first) * (a + 3.0103) / (a - b);
        }
        return NAN;
    };
    const double hi = edge(1), lo = edge(-1);
    m.width3dbHz = (hi - lo) * t0.bin;
    m.centreBins = (hi + lo) / 2;
    return m;
}

// Measures the response, prints it and holds it to the window's: the noise-equivalent bandwidth
// within enbwTolDb, the -3 dB width within 4 %, the top at the tone's level where the trace says
// the tone is.
void check_response(const char* name, const std::vector<Trace>& traces, const Comb& comb,
                    const std::vector<double>& w, double density, double enbwTolDb) {
    const double bin = traces.front().bin;
    const Measured m = measure(traces, comb, w, density);
    const double enbw = wintest::enbw_bins(w) * bin, width = wintest::width_3db_bins(w) * bin;
    std::printf(
        "%-28s bin %9.3f Hz: noise bandwidth %10.3f Hz (window %10.3f, %+.3f dB, %d points), "
        "-3 dB width %10.3f Hz (window %10.3f, %+.2f %%), top %+.3f dB at %+.3f bins\n",
        name, bin, m.enbwHz, enbw, 10 * std::log10(m.enbwHz / enbw), m.noiseBins, m.width3dbHz, width,
        100 * (m.width3dbHz / width - 1), m.peakDb, m.centreBins);
    ASSERT_GE(m.noiseBins, 100);
    EXPECT_NEAR(10 * std::log10(m.enbwHz / enbw), 0.0, enbwTolDb)
        << "noise-equivalent bandwidth " << m.enbwHz << " Hz";
    EXPECT_NEAR(m.width3dbHz / width, 1.0, 0.04) << "-3 dB width " << m.width3dbHz << " Hz";
    EXPECT_NEAR(m.peakDb, 0.0, 0.3);
    EXPECT_NEAR(m.centreBins, 0.0, 0.1);
}

// ---- sweeps -----------------------------------------------------------------------------------

struct SweepCase {
    const char* name;
    double centre, span, rbw;
    unsigned rbwType, window;
    double vbw, sweepTime;
    int sweeps;      // sweeps averaged
    int decimation;  // the engine the span needs: 1 full rate, 16 or 256 the narrow engine
    int combM;       // the comb's tones lie combM + 1/16 bins apart
    double level;    // of each comb tone, dBm
};

// Each case opens its own scene: noise everywhere and a comb in the middle of its span, the
// tones 20-40 dB above the noise in one bin. All lie in the first LO type's bands. The narrow
// cases take a low VBW and several sweeps: few frames fit in one of their passes.
constexpr unsigned kNative = TQ_RBW_NATIVE, kNonNative = TQ_RBW_NON_NATIVE;
const SweepCase kSweepCases[] = {
    {"Native30kNuttall", 900e6, 40e6, 30e3, kNative, TQ_WINDOW_NUTTALL, 3e3, 0.01, 1, 1, 20, -40},
    {"Native30kBlackman", 900e6, 40e6, 30e3, kNative, TQ_WINDOW_BLACKMAN, 3e3, 0.01, 1, 1, 20, -40},
    {"Native30kHamming", 900e6, 40e6, 30e3, kNative, TQ_WINDOW_HAMMING, 3e3, 0.01, 1, 1, 20, -40},
    {"Native30kFlatTop", 900e6, 40e6, 30e3, kNative, TQ_WINDOW_FLAT_TOP, 3e3, 0.01, 1, 1, 20, -40},
    {"NonNative100kNuttall", 900e6, 40e6, 100e3, kNonNative, TQ_WINDOW_NUTTALL, 3e3, 0.01, 1, 1, 20, -40},
    {"NonNative100kBlackman", 900e6, 40e6, 100e3, kNonNative, TQ_WINDOW_BLACKMAN, 3e3, 0.01, 1, 1, 20, -40},
    {"NonNative100kHamming", 900e6, 40e6, 100e3, kNonNative, TQ_WINDOW_HAMMING, 3e3, 0.01, 1, 1, 20, -40},
    {"NonNative100kFlatTop", 900e6, 40e6, 100e3, kNonNative, TQ_WINDOW_FLAT_TOP, 3e3, 0.01, 1, 1, 20, -40},
    {"NonNative30k", 1100e6, 10e6, 30e3, kNonNative, TQ_WINDOW_NUTTALL, 1e3, 0.01, 1, 1, 20, -40},
    {"NonNative600k", 700e6, 100e6, 600e3, kNonNative, TQ_WINDOW_NUTTALL, 6e3, 0.01, 1, 1, 16, -40},
    {"By16Native600Nuttall", 1300e6, 490e3, 600, kNative, TQ_WINDOW_NUTTALL, 60, 0.1, 2, 16, 20, -60},
    {"By16Native600Blackman", 1300e6, 490e3, 600, kNative, TQ_WINDOW_BLACKMAN, 60, 0.1, 2, 16, 20, -60},
    {"By16Native600Hamming", 1300e6, 490e3, 600, kNative, TQ_WINDOW_HAMMING, 60, 0.1, 2, 16, 20, -60},
    {"By16Native600FlatTop", 1300e6, 490e3, 600, kNative, TQ_WINDOW_FLAT_TOP, 60, 0.1, 2, 16, 20, -60},
    {"By16NonNative800", 1450e6, 490e3, 800, kNonNative, TQ_WINDOW_HAMMING, 80, 0.1, 2, 16, 20, -60},
    {"By256Native38Nuttall", 1600e6, 25e3, 38.5, kNative, TQ_WINDOW_NUTTALL, 4.8, 0.1, 3, 256, 20, -70},
    {"By256Native38Blackman", 1600e6, 25e3, 38.5, kNative, TQ_WINDOW_BLACKMAN, 4.8, 0.1, 3, 256, 20, -70},
    {"By256Native38Hamming", 1600e6, 25e3, 38.5, kNative, TQ_WINDOW_HAMMING, 4.8, 0.1, 3, 256, 20, -70},
    {"By256Native38FlatTop", 1600e6, 25e3, 38.5, kNative, TQ_WINDOW_FLAT_TOP, 4.8, 0.1, 3, 256, 20, -70},
    {"By256NonNative60", 1750e6, 25e3, 60, kNonNative, TQ_WINDOW_FLAT_TOP, 6, 0.1, 3, 256, 20, -70},
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

class SweepRbw : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SweepRbw, NoiseBandwidthAndMinus3dBWidthFollowTheWindow) {
    const SweepCase& c = GetParam();
    const int n = fft_length(c.rbw, c.rbwType);
    const double bin = kOsc * 80e6 / n;
    const Comb comb = make_comb(c.centre, bin, c.combM, c.level);
    sweeptest::Analyser a("analyser=lumor;noise=" + std::to_string(kInputNoise) + comb.scene());
    ASSERT_EQ(a.status, 0);
    sweeptest::SweepConfig cfg;
    cfg.start = c.centre - c.span / 2;
    cfg.stop = c.centre + c.span / 2;
    cfg.rbw = c.rbw;
    cfg.vbw = c.vbw;
    cfg.rbwType = c.rbwType;
    cfg.window = c.window;
    cfg.detector = TQ_DETECTOR_AVERAGE;
    cfg.units = TQ_UNITS_POWER;
    cfg.refLevel = -10;
    cfg.sweepTime = c.sweepTime;
    ASSERT_EQ(a.Configure(cfg), 0);
    std::vector<Trace> traces;
    for (int s = 0; s < c.sweeps; ++s) {
        traces.push_back(a.Fetch());
        ASSERT_EQ(traces.back().status, 0);
    }
    // The plan's bin width, and so its FFT length and engine.
    ASSERT_NEAR(traces[0].bin, bin, bin * 1e-6);

    const std::vector<double> w = plan_window(c.rbw, c.rbwType, c.window, c.decimation);
    const double density = displayed_density(1, c.centre);
    // 0.8 x the bandwidth is -0.97 dB of noise and -20 % of width. The input noise meets the IF
    // response a signal meets, so the noise reads within 0.1 dB here: its scatter over these points
    // (up to 0.04 dB rms for the narrow engines' thousand points) and the calibration's few hundredths.
    check_response(c.name, traces, comb, w, density, 0.15);
}

INSTANTIATE_TEST_SUITE_P(Cases, SweepRbw, ::testing::ValuesIn(kSweepCases),
                         [](const ::testing::TestParamInfo<SweepCase>& i) {
                             return std::string(i.param.name);
                         });

// ---- real time --------------------------------------------------------------------------------

struct RealTimeCase {
    const char* name;
    double rbw;
    unsigned rbwType, window;
    int traces;  // whole traces averaged
    int combM;
};

// Real time always analyses with the Nuttall window at the native RBW nearest the one asked,
// whatever the window and the RBW type say: the 10 kHz case asks for a flat-top, non-native one.
const RealTimeCase kRealTimeCases[] = {
    {"Rbw158k", 157812.5, kNative, TQ_WINDOW_NUTTALL, 2, 8},
    {"Rbw10kAskedFlatTopNonNative", 10e3, kNonNative, TQ_WINDOW_FLAT_TOP, 2, 20},
    {"Rbw2465", 2465, kNative, TQ_WINDOW_NUTTALL, 4, 20},
};

void PrintTo(const RealTimeCase& c, std::ostream* os) { *os << c.name; }

class RealTimeRbw : public ::testing::TestWithParam<RealTimeCase> {};

TEST_P(RealTimeRbw, NoiseBandwidthAndMinus3dBWidthFollowTheNuttallWindow) {
    const RealTimeCase& c = GetParam();
    const double centre = 1e9, span = 20e6, level = -40;
    const int n = fft_length(c.rbw, kNative);
    const double bin = kOsc * 80e6 / n;
    const Comb comb = make_comb(centre, bin, c.combM, level);
    // The analyser streams at the simulator's fast pace: this measures levels, not pace.
    sweeptest::Analyser a("analyser=lumor;pace=fast;noise=" + std::to_string(kInputNoise) + comb.scene());
    ASSERT_EQ(a.status, 0);
    int h = a.handle;
    ASSERT_EQ(tqConfigureCenterSpan(h, centre, span), 0);
    ASSERT_EQ(tqConfigureLevel(h, -10, TQ_ATTEN_AUTO), 0);
    ASSERT_EQ(tqConfigureGain(h, TQ_GAIN_AUTO), 0);
    ASSERT_EQ(tqConfigureSweepCoupling(h, c.rbw, c.rbw, 0.016, c.rbwType, TQ_REJECTION_OFF), 0);
    ASSERT_EQ(tqConfigureWindow(h, c.window), 0);
    ASSERT_EQ(tqConfigureAcquisition(h, TQ_DETECTOR_AVERAGE, TQ_SCALE_LOG), 0);
    ASSERT_EQ(tqInitiate(h, TQ_MODE_REAL_TIME, 0), 0);
    Trace t;
    ASSERT_EQ(tqQueryTraceInfo(h, &t.length, &t.bin, &t.start), 0);
    ASSERT_NEAR(t.bin, bin, bin * 1e-6);
    // Traces across a hole in the stream (a busy host drops stretches at this pace) say so and
    // are passed over; the whole ones are averaged.
    std::vector<Trace> traces;
    for (int i = 0; i < 400 && static_cast<int>(traces.size()) < c.traces; ++i) {
        t.mn.assign(t.length, NAN);
        t.mx.assign(t.length, NAN);
        t.status = tqFetchTrace(h, t.length, t.mn.data(), t.mx.data());
        ASSERT_TRUE(t.status == 0 || t.status == TQ_ERR_PACKET_FRAMING ||
                    t.status == TQ_ERR_DEVICE_NOT_STREAMING)
            << t.status;
        if (t.status == 0) traces.push_back(t);
    }
    ASSERT_EQ(static_cast<int>(traces.size()), c.traces);

    const std::vector<double> w = wintest::window(TQ_WINDOW_NUTTALL, false, n);
    const double density = displayed_density(2, centre);
    check_response(c.name, traces, comb, w, density, 0.3);
}

INSTANTIATE_TEST_SUITE_P(Cases, RealTimeRbw, ::testing::ValuesIn(kRealTimeCases),
                         [](const ::testing::TestParamInfo<RealTimeCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
