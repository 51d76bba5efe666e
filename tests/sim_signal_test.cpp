// What the simulated analyser sends: tones at the right IF and level through every signal path,
// the IF self-calibration answer, spurs, trigger marks, diagnostics, and the calibration image
// with its truth.
#include <gtest/gtest.h>
#include <libusb.h>

#include <cmath>
#include <string>
#include <vector>

#include "tqsim.h"
#include "tqsim_testkit.h"

using namespace tqsim::testkit;

namespace {

struct Pair {
    std::vector<uint8_t> a = std::vector<uint8_t>(kTransfer), b = std::vector<uint8_t>(kTransfer);
};

// Tunes one 16-packet step and returns its first pair.
Pair capture(libusb_device_handle* h, double tuned, int loType, int gain, int attDb, double shift = 0,
             uint8_t port = 0) {
    uint8_t ctrl[4];
    control_bytes(ctrl, 1, 4, loType, gain, attDb, port);
    const LoWords w = lo_words(tuned, loType, shift);
    Command c(0x00, 1);
    c.record(ctrl, w.lo2, w.lo1, loType >= 2 ? 100 : 200, 16, 1);
    EXPECT_EQ(send(h, c), 0);
    Pair p;
    PairResult r = read_pair(h, p.a.data(), p.b.data());
    EXPECT_EQ(r.statusA + r.statusB, 0);
    return p;
}

}  // namespace

struct PathCase {
    double tone, tuned;
    int loType, gain, attDb;
    double level;
};

class SimPaths : public ::testing::TestWithParam<PathCase> {};

// A tone reaches the IF where the tuning puts it (no spectral inversion) and at the level the
// analyser's truth gives: input level minus the correction, plus the IF passband.
TEST_P(SimPaths, ToneAtItsIfAndLevel) {
    const PathCase& pc = GetParam();
    tqsim::set_scene("analyser=lumor,temp=41.5;noise=-170;tone=" + std::to_string(pc.tone) + "," +
                     std::to_string(pc.level));
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    Pair p = capture(h, pc.tuned, pc.loType, pc.gain, pc.attDb);
    const std::vector<int16_t> s = pair_samples(p.a.data(), p.b.data());
    const ToneFound t = measure_tone(s.data(), 1 << 18);
    tqsim::CalTruth truth;
    const double fIf = pc.tone / truth.oscRatio - pc.tuned;
    const double want =
        pc.level - tqsim::truth_correction(truth, pc.loType, pc.tuned, fIf, 0, pc.gain, pc.attDb / 10, 41.5) +
        tqsim::truth_ifpass_db(fIf);
    EXPECT_NEAR(t.freqHz, 20e6 + fIf, 80e6 / (1 << 18));
    EXPECT_NEAR(t.levelDb, want, 0.05);
    close_analyser(h);
}

INSTANTIATE_TEST_SUITE_P(Table, SimPaths,
                         ::testing::Values(PathCase{900.5e6, 900e6, 0, 1, 10, -30},
                                           PathCase{60.3e6, 60e6, 0, 3, 0, -45},  // low-band tilt
                                           PathCase{2.2467e9, 2.24e9, 1, 2, 0, -40},
                                           PathCase{3.5521e9, 3.56e9, 2, 0, 20, -5},
                                           PathCase{5.9035e9, 5.9e9, 3, 3, 30, -25},
                                           PathCase{1.4e9 - 8.1e6, 1.4e9, 0, 1, 0, -35}));

TEST(SimSignal, ExternalReferenceRemovesTheOscillatorError) {
    tqsim::set_scene("analyser=lumor,osc=1.00001;tone=1.0005e9,-30");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    Pair own = capture(h, 1e9, 0, 1, 10);
    Command port(0x15, 0);
    port.b[16] = 0x08;
    ASSERT_EQ(send(h, port), 0);
    Pair ext = capture(h, 1e9, 0, 1, 10, 0, 0x08);
    const auto so = pair_samples(own.a.data(), own.b.data()), se = pair_samples(ext.a.data(), ext.b.data());
    EXPECT_NEAR(measure_tone(so.data(), 1 << 18).freqHz, 20e6 + 1.0005e9 / 1.00001 - 1e9, 400);
    EXPECT_NEAR(measure_tone(se.data(), 1 << 18).freqHz, 20.5e6, 400);
    // A record without the bit uses the analyser's own oscillator, whatever the port command said.
    Pair missing = capture(h, 1e9, 0, 1, 10);
    const auto sm = pair_samples(missing.a.data(), missing.b.data());
    EXPECT_NEAR(measure_tone(sm.data(), 1 << 18).freqHz, 20e6 + 1.0005e9 / 1.00001 - 1e9, 400);
    EXPECT_FALSE(tqsim::suspicious(0).empty());
    close_analyser(h);
}

TEST(SimSignal, ResidualSpurOnlyInTheNormalLoPlanAndIfSpurEverywhere) {
    tqsim::set_scene("analyser=lumor;noise=-170;residual=2.2453e9,-40;ifspur=-6.25e6,-50");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    for (double shift : {0.0, 10e6}) {
        Pair p = capture(h, 2.24e9, 1, 1, 10, shift);
        const auto s = pair_samples(p.a.data(), p.b.data());
        const ToneFound spur = measure_tone(s.data(), 1 << 18, 25e6, 25.6e6);
        const ToneFound fixed = measure_tone(s.data(), 1 << 18, 13.5e6, 14e6);
        if (shift == 0)
            EXPECT_GT(spur.levelDb, -80) << "residual missing in the normal plan";
        else
            EXPECT_LT(spur.levelDb, -110) << "residual present in the shifted plan";
        EXPECT_NEAR(fixed.freqHz, 13.75e6, 400);
        EXPECT_GT(fixed.levelDb, -90);
    }
    close_analyser(h);
}

TEST(SimSignal, ClippingSaturatesTheSamplesAndRaisesTheOverflowCounter) {
    tqsim::set_scene("analyser=lumor;tone=1.0003e9,5");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    Pair quiet = capture(h, 1.1e9, 0, 3, 0);  // the tone is far outside this step
    Pair loud = capture(h, 1e9, 0, 3, 0);
    EXPECT_EQ(overflow_of(quiet.b.data()), overflow_of(quiet.a.data()));
    EXPECT_NE(overflow_of(loud.b.data()), overflow_of(quiet.b.data()));
    const std::vector<int16_t> s = pair_samples(loud.a.data(), loud.b.data());
    int atRail = 0;
    for (int16_t v : s) atRail += (v == -32768 || v == 32764);
    EXPECT_GT(atRail, 1000);
    close_analyser(h);
}

TEST(SimSignal, StreamIsPhaseContinuousAcrossPairs) {
    // Strong enough that the converter's noise leaves the fitted phases within a few mrad.
    tqsim::set_scene("analyser=lumor;noise=-200;tone=100.3125e6,10");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    uint8_t ctrl[4];
    control_bytes(ctrl, 0, 4, 0, 0, 30);
    const LoWords w = lo_words(100e6, 0);
    Command c(0x00, 2);
    c.record(ctrl, w.lo2, w.lo1, 200, 16, 4096);
    ASSERT_EQ(send(h, c), 0);
    Pair p1, p2;
    read_pair(h, p1.a.data(), p1.b.data());
    read_pair(h, p2.a.data(), p2.b.data());
    std::vector<int16_t> s = pair_samples(p1.a.data(), p1.b.data());
    const std::vector<int16_t> s2 = pair_samples(p2.a.data(), p2.b.data());
    s.insert(s.end(), s2.begin(), s2.end());
    // Fit the tone around the pair boundary: a jump in phase shows as a residual far above the
    // quantisation noise.
    const double f = measure_tone(s.data(), 1 << 19).freqHz;
    const double f0 = f;  // refine the phase and amplitude by least squares on both sides
    auto fit = [&](int from, int n, double* a, double* b) {
        double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
        for (int i = from; i < from + n; ++i) {
            const double ph = 2 * M_PI * f0 / 80e6 * i, co = std::cos(ph), si = std::sin(ph);
            cc += co * co, ss += si * si, cs += co * si, xc += s[i] * co, xs += s[i] * si;
        }
        const double det = cc * ss - cs * cs;
        *a = (xc * ss - xs * cs) / det;
        *b = (xs * cc - xc * cs) / det;
    };
    const int edge = 299008;
    double a1, b1, a2, b2;
    fit(edge - 2000, 2000, &a1, &b1);
    fit(edge, 2000, &a2, &b2);
    EXPECT_NEAR(std::atan2(b1, a1), std::atan2(b2, a2), 0.01);
    close_analyser(h);
}

TEST(SimSignal, SelfCalibrationSweepsCarryThePassbandAtTheExpectedOffsets) {
    tqsim::set_scene("analyser=lumor;ifband=-10.2e6,10.8e6");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    std::vector<double> level(576);
    for (int half = 0; half < 2; ++half) {
        Command c(0x05, static_cast<uint16_t>(half));
        const uint8_t ctrl[4] = {0x01, 0x00, 0x89, 0x7C};
        c.record(ctrl, 23000, 24400, 0, 1, 288);
        ASSERT_EQ(send(h, c), 0);
        for (int pair = 0; pair < 18; ++pair) {
            Pair p;
            PairResult r = read_pair(h, p.a.data(), p.b.data());
            ASSERT_EQ(r.statusA + r.statusB, 0);
            std::vector<int16_t> x(kPacketSamples);
            for (int k = 0; k < 16; ++k) {
                unpack((k % 2 ? p.b.data() : p.a.data()) + (k / 2) * kPacket, x.data());
                const int i = half * 288 + pair * 16 + k;
                const double off = (i - 288) * 39062.5;
                const ToneFound t = measure_tone(x.data(), 16384, 20e6 + off - 100e3, 20e6 + off + 100e3);
                EXPECT_NEAR(t.freqHz, 20e6 + off, 6000) << i;
                level[i] = t.levelDb;
            }
        }
    }
    double mean = 0;
    for (int i = 144; i < 432; ++i) mean += level[i] / 288;
    for (int i = 0; i < 576; i += 5)
        EXPECT_NEAR(level[i] - mean, tqsim::truth_ifpass_db((i - 288) * 39062.5, -10.2e6, 10.8e6), 0.05) << i;
    // The -2 dB edges: the last point below -2 dB searching down from 64 and up from 512.
    int lo = 1, hi = 575;
    for (int i = 64; i >= 1; --i)
        if (level[i] - mean < -2) {
            lo = i + 1;
            break;
        }
    for (int i = 512; i <= 575; ++i)
        if (level[i] - mean < -2) {
            hi = i - 1;
            break;
        }
    EXPECT_EQ(lo, 27);         // -10.2 MHz is point 26.88
    EXPECT_EQ(hi, 288 + 276);  // +10.8 MHz is point 564.48
    close_analyser(h);
}

TEST(SimSignal, HeadersRotateDiagnosticsAndSometimesDisagree) {
    tqsim::set_scene("analyser=lumor,temp=-12.25");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    uint8_t ctrl[4];
    control_bytes(ctrl, 1, 4, 0, 1, 10);
    const LoWords w = lo_words(1e9, 0);
    Command c(0x00, 1);
    c.record(ctrl, w.lo2, w.lo1, 200, 16, 16);
    ASSERT_EQ(send(h, c), 0);
    std::vector<int> seen;
    int agreeingTemperatures = 0, disagreeing = 0;
    for (int pair = 0; pair < 16; ++pair) {
        Pair p;
        read_pair(h, p.a.data(), p.b.data());
        const uint16_t sel = u16(p.a.data(), 12), val = u16(p.a.data(), 14);
        const uint16_t selB = u16(p.b.data(), 12), valB = u16(p.b.data(), 14);
        seen.push_back(sel);
        if (sel != selB || val != valB) {
            ++disagreeing;
            continue;
        }
        if (sel == 4) {
            EXPECT_EQ(static_cast<int16_t>(val << 3) * 0.0078125, -12.25);
            ++agreeingTemperatures;
        }
    }
    // Every selector the host knows, two it ignores and one it rejects; pair 4's temperature comes
    // a count apart in b0 (as pair 15's value), and pair 7's b0 names another reading.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 9, 0, 1, 2, 3, 4, 5, 6, 9}));
    EXPECT_EQ(disagreeing, 3);
    EXPECT_EQ(agreeingTemperatures, 1);
    close_analyser(h);
}

TEST(SimSignal, TriggerEdgesAreReportedAsTheHostReadsThem) {
    // Edges every 100 us from 50 us on, that is every 8000 samples from sample 4000, each reported
    // its delay earlier so that position plus delay is the edge.
    tqsim::set_scene("analyser=lumor,temp=30;trigger=0.0001,offset=0.00005");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    tqsim::CalTruth truth;
    const double delay = tqsim::truth_trigger_delay(truth, 0, 30);
    Command port(0x15, 0);
    port.b[16] = 0x40;
    ASSERT_EQ(send(h, port), 0);
    uint8_t ctrl[4];
    control_bytes(ctrl, 0, 4, 0, 1, 10, 0x40);
    const LoWords w = lo_words(1e9, 0);
    Command c(0x00, 2);
    c.record(ctrl, w.lo2, w.lo1, 200, 16, 4096);
    ASSERT_EQ(send(h, c), 0);
    Pair p;
    read_pair(h, p.a.data(), p.b.data());
    // Host-side reading: a counter change means a trigger in this packet, positions <= 6 are one
    // packet later.
    std::vector<double> found;
    uint16_t last = 0;
    for (int k = 0; k < 16; ++k) {
        const uint8_t* pkt = (k % 2 ? p.b.data() : p.a.data()) + (k / 2) * kPacket;
        const uint16_t count = u16(pkt, 32748);
        long pos = u16(pkt, 32750);
        if (pos <= 6) pos += kPacketSamples;
        if (count != last) found.push_back(k * double(kPacketSamples) + pos + delay);
        last = count;
    }
    ASSERT_FALSE(found.empty());
    for (size_t i = 0; i < found.size(); ++i) {
        // Each packet lists its first edge, latched at the first sample at or after edge - delay.
        const double edge = 4000 + 8000 * std::round((found[i] - 4000) / 8000);
        EXPECT_GE(found[i], edge) << i;
        EXPECT_LT(found[i], edge + 1) << i;
    }
    EXPECT_NEAR(found.front(), 4000, 1);
    close_analyser(h);
}

// ---- calibration image -------------------------------------------------------------------------

TEST(SimCalImage, LayoutHeaderAndChecksum) {
    tqsim::CalTruth t;
    t.serial = 0x01020304;
    t.firmware = 0x0506;
    t.oscRatio = 1.25;
    const std::vector<uint8_t> img = tqsim::build_cal_image(t);
    ASSERT_EQ(img.size(), 524288u);
    EXPECT_EQ(u32(img.data(), 0), 0x01020304u);
    EXPECT_EQ(u16(img.data(), 10), 0x0506);
    double osc;
    std::memcpy(&osc, img.data() + 397344, 8);
    EXPECT_EQ(osc, 1.25);
    uint32_t sum = 0;
    for (int i = 0; i < 99272; ++i) sum += u32(img.data(), 256 + 4 * i);
    EXPECT_EQ(sum, u32(img.data(), 397352));
    float grid[8];
    std::memcpy(grid, img.data() + 397184, 32);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(grid[i], t.tempGrid[i]);
    EXPECT_EQ(img[397356], 0xFF);  // beyond the tables the flash stays erased
}

struct VariantCase {
    tqsim::ImageVariant v;
    bool headerBlank, tablesBlank, sumOk;
};

class SimCalVariants : public ::testing::TestWithParam<VariantCase> {};

TEST_P(SimCalVariants, AsNamed) {
    tqsim::CalTruth t;
    t.variant = GetParam().v;
    tqsim::ImageView v(tqsim::build_cal_image(t));
    bool headerBlank = true;
    for (int i = 0; i < 8; ++i) headerBlank &= v.bytes[i] == 0xFF;
    EXPECT_EQ(headerBlank, GetParam().headerBlank);
    EXPECT_EQ(v.tablesBlank(), GetParam().tablesBlank);
    if (!GetParam().tablesBlank) {
        EXPECT_EQ(v.checksumOk(), GetParam().sumOk);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SimCalVariants,
                         ::testing::Values(VariantCase{tqsim::ImageVariant::Valid, false, false, true},
                                           VariantCase{tqsim::ImageVariant::BlankHeader, true, false, true},
                                           VariantCase{tqsim::ImageVariant::BlankTables, false, true, false},
                                           VariantCase{tqsim::ImageVariant::BadChecksum, false, false, false},
                                           VariantCase{tqsim::ImageVariant::Blank, true, true, false}));

// The tables recover the truth within 0.05 dB wherever a step can look, in every band, gain,
// attenuation and temperature between the grid rows, and the truth of the end rows beyond them.
TEST(SimCalImage, TablesInterpolateToTheTruth) {
    tqsim::CalTruth t;
    tqsim::ImageView v(tqsim::build_cal_image(t));
    double worst = 0;
    const double centres[] = {30e3,  400e3, 3e6,   15e6,  45e6,  600e6, 1.25e9,
                              1.7e9, 2.0e9, 2.9e9, 3.3e9, 4.7e9, 4.9e9, 6.3e9};
    const double temps[] = {-5.0, 5.0, 18.7, 22.0, 35.5, 69.0, 90.0};
    for (double c : centres)
        for (double fIf = -10e6; fIf <= 10e6; fIf += 1.37e6)
            for (double shift : {0.0, 10e6})
                for (int g = 0; g < 4; ++g)
                    for (int a = 0; a < 4; ++a)
                        for (double T : temps) {
                            if (c + fIf < 10e3) continue;
                            const int band = tqsim::software_band(c);
                            const double got = v.expectedCorrection(band, c, fIf, shift, g, a, T);
                            // Beyond the grid the image holds the truth of its end rows.
                            const double Tg =
                                std::min<double>(std::max<double>(T, t.tempGrid[0]), t.tempGrid[7]);
                            const double want = tqsim::truth_correction(t, tqsim::lo_type_of_band(band), c,
                                                                        fIf, shift, g, a, Tg) +
                                                tqsim::truth_lowband_tilt_db(c, fIf);
                            worst = std::max(worst, std::fabs(got - want));
                        }
    EXPECT_LT(worst, 0.05);
}

TEST(SimCalImage, FortyMegahertzPointIsRepairedOnlyWithAGoodChecksum) {
    tqsim::CalTruth t;
    const double truth = tqsim::truth_rf_db(t, 0, 40e6, 1, 1, 30);
    tqsim::ImageView good(tqsim::build_cal_image(t));
    EXPECT_NEAR(good.rfCorrection(0, 40e6, 1, 1, 30), truth, 0.05);
    t.variant = tqsim::ImageVariant::BadChecksum;
    tqsim::ImageView bad(tqsim::build_cal_image(t));
    EXPECT_NEAR(bad.rfCorrection(0, 40e6, 1, 1, 30), truth + 1.2, 0.05);
    EXPECT_NEAR(bad.rfCorrection(0, 40e6, 1, 1, 75), tqsim::truth_rf_db(t, 0, 40e6, 1, 1, 70),
                0.05);  // row 7 alone: the grid's last temperature
}

TEST(SimCalImage, TriggerDelaysAndBlankTables) {
    tqsim::CalTruth t;
    t.customDelays = true;
    for (int r = 0; r < 8; ++r)
        for (int h = 0; h < 4; ++h) t.triggerDelays[r][h] = 90.0f + h;
    tqsim::ImageView v(tqsim::build_cal_image(t));
    EXPECT_EQ(v.expectedTriggerDelay(4e9, 30), 92);
    for (int r = 0; r < 8; ++r)
        for (int h = 0; h < 4; ++h) t.triggerDelays[r][h] = 150.0f;  // all implausible: built-in ones
    tqsim::ImageView b(tqsim::build_cal_image(t));
    EXPECT_EQ(b.expectedTriggerDelay(1e9, 5.0), 86);
    t.variant = tqsim::ImageVariant::BlankTables;
    tqsim::ImageView blank(tqsim::build_cal_image(t));
    EXPECT_EQ(blank.expectedCorrection(0, 900e6, 1e6, 0, 1, 1, 25), 0.0);
}

TEST(SimCalImage, SceneImageVariantReachesTheFlash) {
    tqsim::set_scene("analyser=lumor,image=blank;analyser=lumor,image=blank-header,osc=1.00002");
    const std::vector<uint8_t> f0 = tqsim::read_flash(0), f1 = tqsim::read_flash(1);
    for (size_t i = tqsim::kCalImageOffset; i < tqsim::kCalImageOffset + tqsim::kCalImageSize; i += 4099)
        ASSERT_EQ(f0[i], 0xFF);
    tqsim::ImageView v(std::vector<uint8_t>(f1.begin() + tqsim::kCalImageOffset, f1.end()));
    EXPECT_EQ(v.serial(), 0xFFFFFFFFu);
    EXPECT_TRUE(v.checksumOk());
    EXPECT_DOUBLE_EQ(v.oscRatio(), 1.00002);
}

// ---- noise, mirror, feedthrough, alias ---------------------------------------------------------

namespace {

// Mean power (dB full scale, per bin of a 2^18-point Nuttall-windowed FFT) between two analog
// frequencies at the converter.
double band_power_db(const std::vector<int16_t>& s, double lo, double hi) {
    const int n = 1 << 18;
    std::vector<double> in(n);
    double sum = 0;
    std::vector<double> w(n);
    for (int i = 0; i < n; ++i) {
        const double t = 2 * M_PI * i / (n - 1);
        w[i] = 0.355768 - 0.487396 * std::cos(t) + 0.144232 * std::cos(2 * t) - 0.012604 * std::cos(3 * t);
        sum += w[i];
    }
    for (int i = 0; i < n; ++i) in[i] = s[i] / 32768.0 * w[i] * n / sum;
    fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
    fftw_plan p = fftw_plan_dft_r2c_1d(n, in.data(), out, FFTW_ESTIMATE);
    fftw_execute(p);
    double acc = 0;
    int count = 0;
    for (int k = int(lo / (80e6 / n)); k <= int(hi / (80e6 / n)); ++k, ++count)
        acc += (out[k][0] * out[k][0] + out[k][1] * out[k][1]) / (double(n) * n);
    fftw_destroy_plan(p);
    fftw_free(out);
    return 10 * std::log10(acc / count);
}

}  // namespace

// The converter's own noise: white, 2 LSB rms whatever the scene, so even a quiet input dithers.
TEST(SimNoise, ConverterNoiseIsWhiteAndTwoLsb) {
    tqsim::set_scene("analyser=lumor;noise=-200");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    Pair p = capture(h, 900e6, 0, 1, 30);
    const std::vector<int16_t> s = pair_samples(p.a.data(), p.b.data());
    double m2 = 0;
    for (int16_t v : s) m2 += (v / 4.0) * (v / 4.0);
    EXPECT_NEAR(std::sqrt(m2 / s.size()), 2.0, 0.05);
    // Per bin: variance / N x noise bandwidth, the same in and out of the passband.
    const double want =
        10 * std::log10(std::pow(2.0 / 8192, 2) / (1 << 18) * nuttall_noise_bandwidth(1 << 18));
    EXPECT_NEAR(band_power_db(s, 15e6, 25e6), want, 0.3);
    EXPECT_NEAR(band_power_db(s, 1e6, 5e6), want, 0.3);
    close_analyser(h);
}

// Input noise well above the converter's follows the IF passband: flat inside the -2 dB edges at the
// input density the path gives, and down to the converter's noise far outside.
TEST(SimNoise, InputNoiseIsShapedByTheIfPassband) {
    tqsim::set_scene("analyser=lumor,temp=30;noise=-130");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    Pair p = capture(h, 900e6, 0, 3, 0);
    const std::vector<int16_t> s = pair_samples(p.a.data(), p.b.data());
    tqsim::CalTruth truth;
    const double rf = tqsim::truth_rf_db(truth, 0, 900e6, 3, 0, 30);
    const double inBand = -130 - rf + 10 * std::log10(80e6 / (1 << 18) * nuttall_noise_bandwidth(1 << 18));
    EXPECT_NEAR(band_power_db(s, 16e6, 24e6), inBand, 0.3);
    EXPECT_LT(band_power_db(s, 2e6, 5e6), inBand - 15);
    EXPECT_LT(band_power_db(s, 35e6, 38e6), inBand - 15);
    close_analyser(h);
}

struct ImageCase {
    const char* what;
    double tuned, tone, level;
    double atHz;   // where it shows at the converter
    double relDb;  // its level relative to the same tone in the passband's flat part
};

class SimImages : public ::testing::TestWithParam<ImageCase> {};

// A step tuned near 0 Hz shows the mirror of a tone (its negative frequency) and the first LO's
// feedthrough at RF 0 Hz; a tone 30-50 MHz from the IF centre aliases in at the filter's stopband.
TEST_P(SimImages, ShowWhereAndAsStrongAsPhysicsSays) {
    const ImageCase& ic = GetParam();
    tqsim::set_scene("analyser=lumor,temp=25;noise=-200;tone=" + std::to_string(ic.tone) + "," +
                     std::to_string(ic.level));
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    Command port(0x15, 0);
    port.b[16] = 0x08;  // external reference: no oscillator error
    ASSERT_EQ(send(h, port), 0);
    Pair p = capture(h, ic.tuned, 0, 1, 0, 0, 0x08);
    const std::vector<int16_t> s = pair_samples(p.a.data(), p.b.data());
    const ToneFound t = measure_tone(s.data(), 1 << 18, ic.atHz - 50e3, ic.atHz + 50e3);
    EXPECT_NEAR(t.freqHz, ic.atHz, 1e3) << ic.what;
    tqsim::CalTruth truth;
    const double ref = ic.level - tqsim::truth_rf_db(truth, 0, ic.tone, 1, 0, 25);
    EXPECT_NEAR(t.levelDb - ref, ic.relDb, 1.0) << ic.what;
    close_analyser(h);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimImages,
    ::testing::Values(
        // tuned 3 MHz: the tone at 2 MHz sits 1 MHz below the centre, its mirror 5 MHz below.
        ImageCase{"mirror", 3e6, 2e6, -30, 15e6, tqsim::truth_ifpass_db(-5e6)},
        // The feedthrough of the first LO at RF 0 Hz, 6 MHz below the centre of a step at 6 MHz.
        ImageCase{"feedthrough", 6e6, 2e6, -30, 14e6,
                  -45 - tqsim::truth_rf_db(tqsim::CalTruth{}, 0, 1e6, 1, 0, 25) + 30 +
                      tqsim::truth_rf_db(tqsim::CalTruth{}, 0, 2e6, 1, 0, 25) + tqsim::truth_ifpass_db(-6e6)},
        // 45 MHz above the centre: 65 MHz at the converter, folded to 15 MHz, 80 dB down.
        ImageCase{"alias", 900e6, 945e6, 10, 15e6, -80}));
