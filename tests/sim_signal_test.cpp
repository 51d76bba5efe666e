// What the simulated analyser sends: tones at the right IF and level through every signal path,
// the IF self-calibration answer, spurs, trigger marks, diagnostics, and the calibration image
// with its truth.
#include <gtest/gtest.h>
#include <libusb.h>

#include <cmath>
#include <ostream>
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

// Sixteen one-pair steps at 1 GHz: a header reading per pair.
Command header_sweep() {
    uint8_t ctrl[4];
    control_bytes(ctrl, 1, 4, 0, 1, 10);
    const LoWords w = lo_words(1e9, 0);
    Command c(0x00, 1);
    c.record(ctrl, w.lo2, w.lo1, 200, 16, 16);
    return c;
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
    const double rf = pc.tone / truth.oscRatio, fIf = rf - pc.tuned;
    const double want =
        pc.level + tqsim::truth_gain_db(truth, pc.loType, rf, pc.tuned, 0, pc.gain, pc.attDb / 10, 41.5) +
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

// Each path's preselector passes its own range (and 15 MHz beyond): a tone sent through another
// path is lost, some 80 dB down, under the converter's noise.
TEST(SimPaths, ToneThroughAnotherPathIsLost) {
    struct Case {
        double tone, tuned;
        int loType;
    };
    for (const Case& c :
         {Case{2.5e9, 2.5e9, 0}, Case{1.9e9, 1.9e9, 1}, Case{5.0e9, 5.0e9, 2}, Case{4.5e9, 4.5e9, 3}}) {
        tqsim::set_scene("analyser=lumor;tone=" + std::to_string(c.tone) + ",-10");
        libusb_device_handle* h = open_analyser();
        ASSERT_NE(h, nullptr);
        Pair p = capture(h, c.tuned, c.loType, 1, 0);
        const std::vector<int16_t> s = pair_samples(p.a.data(), p.b.data());
        const ToneFound t = measure_tone(s.data(), 1 << 18, 19.5e6, 20.5e6);
        // Through its own path the tone would read about -25 dB full scale.
        EXPECT_LT(t.levelDb, -100) << c.tone << " Hz through LO type " << c.loType;
        close_analyser(h);
    }
}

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
    const Command c = header_sweep();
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

// The analyser writes a pair's reading into a0 and b0 as it makes them: a host that took more
// of one endpoint than of the other (a transfer cancelled or lost half-way) still reads a0 and b0
// alike in the next acquisition.
TEST(SimSignal, HeadersAgreeAfterTheHostTookMoreOfOneEndpoint) {
    tqsim::set_scene("analyser=lumor,temp=-12.25");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    const Command c = header_sweep();
    ASSERT_EQ(send(h, c), 0);
    Pair p;
    for (int pair = 0; pair < 3; ++pair) read_pair(h, p.a.data(), p.b.data());
    int got = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x81, p.a.data(), kTransfer, &got, 250), 0);  // a fourth on A only
    ASSERT_EQ(send(h, c), 0);
    int disagreeing = 0;
    for (int pair = 0; pair < 8; ++pair) {
        read_pair(h, p.a.data(), p.b.data());
        if (u16(p.a.data(), 12) != u16(p.b.data(), 12)) ++disagreeing;
    }
    // b0 names another reading than a0 in one pair of 13 at most.
    EXPECT_LE(disagreeing, 1);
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

// Header blank: bytes 0-7 erased; tables blank: bytes 256-263 erased; the checksum at byte 397352
// sums the words of bytes 256-397343.
TEST_P(SimCalVariants, AsNamed) {
    tqsim::CalTruth t;
    t.variant = GetParam().v;
    const std::vector<uint8_t> img = tqsim::build_cal_image(t);
    auto erased = [&](int from, int to) {
        return std::all_of(img.begin() + from, img.begin() + to, [](uint8_t b) { return b == 0xFF; });
    };
    EXPECT_EQ(erased(0, 8), GetParam().headerBlank);
    EXPECT_EQ(erased(256, 264), GetParam().tablesBlank);
    if (!GetParam().tablesBlank) {
        uint32_t sum = 0;
        for (int i = 0; i < 99272; ++i) sum += u32(img.data(), 256 + 4 * i);
        EXPECT_EQ(sum == u32(img.data(), 397352), GetParam().sumOk);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SimCalVariants,
                         ::testing::Values(VariantCase{tqsim::ImageVariant::Valid, false, false, true},
                                           VariantCase{tqsim::ImageVariant::BlankHeader, true, false, true},
                                           VariantCase{tqsim::ImageVariant::BlankTables, false, true, false},
                                           VariantCase{tqsim::ImageVariant::BadChecksum, false, false, false},
                                           VariantCase{tqsim::ImageVariant::Blank, true, true, false}));

namespace {

float stored(const std::vector<uint8_t>& img, size_t at) {
    float v;
    std::memcpy(&v, img.data() + at, 4);
    return v;
}
// RF table value of point p at (attenuation a, gain g, temperature row r): tables of `points` points
// from byte `offset`, in runs of points per attenuation, gain and row.
size_t rf_at(size_t offset, int points, int a, int g, int r, int p) {
    return offset + 4u * ((static_cast<size_t>(a * 4 + g) * 8 + r) * points + p);
}

}  // namespace

// The image holds what a factory, having self-calibrated, measured of the analyser at the table
// points: an RF value is the level that reads 0 dB with the tone at the IF centre, an IF value how
// much more a tone reads at that IF offset (tuned to the table's frequency) than at the centre.
TEST(SimCalImage, TablesHoldTheFactoryMeasurement) {
    tqsim::CalTruth t;
    const std::vector<uint8_t> img = tqsim::build_cal_image(t);
    const double ref = tqsim::truth_selfcal_reference_db();
    struct RfPoint {
        size_t offset;
        int points, loType, p;
        double freq;
    };
    const RfPoint rf[] = {
        {256, 41, 0, 7, 10e3 * std::pow(10.0, 7 / 20.0)},  // table A, 0.05 decade per point
        {21248, 20, 0, 4, 5e6},                            // B
        {31488, 197, 0, 90, 920e6},                        // C
        {132352, 116, 1, 50, 2.49e9},                      // D
        {191744, 166, 2, 100, 4.15e9},                     // E
        {276736, 160, 3, 159, 6.4e9},                      // F
    };
    for (const RfPoint& q : rf)
        for (int a : {0, 3})
            for (int g : {1, 3})
                for (int r : {0, 4, 7}) {
                    const double want =
                        -(tqsim::truth_gain_db(t, q.loType, q.freq, q.freq, 0, g, a, t.tempGrid[r]) + ref);
                    EXPECT_NEAR(stored(img, rf_at(q.offset, q.points, a, g, r, q.p)), want, 1e-4)
                        << q.freq << " Hz, att " << a << " gain " << g << " row " << r;
                }
    const size_t ifOffset[4] = {358656, 368288, 377920, 387552};
    const double nominal[4] = {1e9, 2.5e9, 4e9, 5.6e9};
    for (int k = 0; k < 4; ++k)
        for (int r : {0, 6})
            for (int j : {0, 100, 150, 199, 300}) {
                const double u = 30e6 - j * 200e3, f = nominal[k] + u, T = t.tempGrid[r];
                const double want = tqsim::truth_gain_db(t, k, f, nominal[k], 0, 1, 1, T) -
                                    tqsim::truth_gain_db(t, k, f, f, 0, 1, 1, T);
                EXPECT_NEAR(stored(img, ifOffset[k] + 4u * (r * 301u + j)), want, 1e-4)
                    << "IF table " << k << " point " << j;
                if (j == 150) {
                    EXPECT_NEAR(want, 0.0, 1e-9);  // the centre is the reference
                }
            }
}

TEST(SimCalImage, FortyMegahertzPointIsStoredWrongInRowsZeroToFive) {
    tqsim::CalTruth t;
    const std::vector<uint8_t> img = tqsim::build_cal_image(t);
    for (int r = 0; r < 8; ++r) {
        const double truth = -(tqsim::truth_gain_db(t, 0, 40e6, 40e6, 0, 1, 1, t.tempGrid[r]) +
                               tqsim::truth_selfcal_reference_db());
        EXPECT_NEAR(stored(img, rf_at(31488, 197, 1, 1, r, 2)), truth + (r < 6 ? 1.2 : 0.0), 1e-4) << r;
    }
}

TEST(SimCalImage, TriggerDelaysAndBlankTables) {
    tqsim::CalTruth t;
    std::vector<uint8_t> img = tqsim::build_cal_image(t);
    // The delay table [row][path] from byte 397216: the physical delay at the row's temperature.
    for (int r = 0; r < 8; ++r)
        for (int h = 0; h < 4; ++h)
            EXPECT_NEAR(stored(img, 397216 + 4u * (r * 4u + h)),
                        tqsim::truth_trigger_delay(t, h, t.tempGrid[r]), 1e-4);
    t.customDelays = true;
    for (int r = 0; r < 8; ++r)
        for (int h = 0; h < 4; ++h) t.triggerDelays[r][h] = 150.0f + h;
    img = tqsim::build_cal_image(t);
    EXPECT_EQ(stored(img, 397216 + 4u * (5 * 4 + 2)), 152.0f);
    t.variant = tqsim::ImageVariant::BlankTables;
    img = tqsim::build_cal_image(t);
    EXPECT_TRUE(std::all_of(img.begin() + 256, img.begin() + 397356, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(u32(img.data(), 0), t.serial);
}

TEST(SimCalImage, SceneImageVariantReachesTheFlash) {
    tqsim::set_scene("analyser=lumor,image=blank;analyser=lumor,image=blank-header,osc=1.00002");
    const std::vector<uint8_t> f0 = tqsim::read_flash(0), f1 = tqsim::read_flash(1);
    for (size_t i = tqsim::kCalImageOffset; i < tqsim::kCalImageOffset + tqsim::kCalImageSize; i += 4099)
        ASSERT_EQ(f0[i], 0xFF);
    const uint8_t* img = f1.data() + tqsim::kCalImageOffset;
    EXPECT_EQ(u32(img, 0), 0xFFFFFFFFu);
    uint32_t sum = 0;
    for (int i = 0; i < 99272; ++i) sum += u32(img, 256 + 4 * i);
    EXPECT_EQ(sum, u32(img, 397352));
    double osc;
    std::memcpy(&osc, img + 397344, 8);
    EXPECT_DOUBLE_EQ(osc, 1.00002);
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
    const double path = tqsim::truth_gain_db(truth, 0, 900e6, 900e6, 0, 3, 0, 30);
    const double inBand = -130 + path + 10 * std::log10(80e6 / (1 << 18) * nuttall_noise_bandwidth(1 << 18));
    EXPECT_NEAR(band_power_db(s, 16e6, 24e6), inBand, 0.3);
    EXPECT_LT(band_power_db(s, 2e6, 5e6), inBand - 15);
    EXPECT_LT(band_power_db(s, 35e6, 38e6), inBand - 15);
    close_analyser(h);
}

namespace {

// Power per bin of a 2^18-point Nuttall-windowed FFT (dB full scale as band_power_db, but linear),
// averaged over the first 2^18 samples of each of `pairs` successive pairs.
std::vector<double> mean_periodogram(libusb_device_handle* h, int pairs) {
    const int n = 1 << 18;
    std::vector<double> in(n), w(n), power(n / 2 + 1, 0.0);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const double t = 2 * M_PI * i / (n - 1);
        w[i] = 0.355768 - 0.487396 * std::cos(t) + 0.144232 * std::cos(2 * t) - 0.012604 * std::cos(3 * t);
        sum += w[i];
    }
    fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
    fftw_plan p = fftw_plan_dft_r2c_1d(n, in.data(), out, FFTW_ESTIMATE);
    for (int k = 0; k < pairs; ++k) {
        Pair pr;
        PairResult r = read_pair(h, pr.a.data(), pr.b.data());
        EXPECT_EQ(r.statusA + r.statusB, 0);
        const std::vector<int16_t> s = pair_samples(pr.a.data(), pr.b.data());
        for (int i = 0; i < n; ++i) in[i] = s[i] / 32768.0 * w[i] * n / sum;
        fftw_execute(p);
        for (int b = 0; b <= n / 2; ++b)
            power[b] += (out[b][0] * out[b][0] + out[b][1] * out[b][1]) / (double(n) * n) / pairs;
    }
    fftw_destroy_plan(p);
    fftw_free(out);
    return power;
}

struct NoiseShapeCase {
    const char* what;
    double tuned;
    int loType, gain, attDb;
    double shift;
};

void PrintTo(const NoiseShapeCase& c, std::ostream* os) { *os << c.what; }

}  // namespace

class SimNoiseShape : public ::testing::TestWithParam<NoiseShapeCase> {};

// Input noise reaches each IF offset through the response a signal there meets (the path's gain at
// that RF, the first IF filter's tilt across the IF, the passband), so its density in 1 MHz bands
// across the passband is the input density plus what a tone there reads, with the converter's
// white noise on top. Sixteen pairs hold some 26,000 independent bins per band: 0.03 dB of scatter.
TEST_P(SimNoiseShape, FollowsTheSignalResponseAcrossTheIf) {
    const NoiseShapeCase& nc = GetParam();
    constexpr double kNoise = -105, kTemp = 30;
    constexpr int kPairs = 16;
    tqsim::set_scene("analyser=lumor,temp=30;noise=-105");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    uint8_t ctrl[4];
    control_bytes(ctrl, 1, 8, nc.loType, nc.gain, nc.attDb);  // one step of 256 packets: 16 pairs
    const LoWords lw = lo_words(nc.tuned, nc.loType, nc.shift);
    Command c(0x00, 1);
    c.record(ctrl, lw.lo2, lw.lo1, nc.loType >= 2 ? 100 : 200, 256, 1);
    ASSERT_EQ(send(h, c), 0);
    const int n = 1 << 18;
    const double bin = 80e6 / n, enbw = nuttall_noise_bandwidth(n);
    const double adcPerBin = std::pow(2.0 / 8192, 2) / n * enbw;
    tqsim::CalTruth truth;
    const std::vector<double> power = mean_periodogram(h, kPairs);
    for (double fIf : {-9e6, -6e6, -3e6, 0.0, 3e6, 6e6, 9e6}) {
        double measured = 0;
        int bins = 0;
        for (int b = int((20e6 + fIf - 0.5e6) / bin); b <= int((20e6 + fIf + 0.5e6) / bin); ++b, ++bins)
            measured += power[size_t(b)];
        measured /= bins;
        // The density a tone would read across the band, averaged in power.
        double want = 0;
        for (int i = -10; i <= 10; ++i) {
            const double f = fIf + i * 50e3;
            const double db = kNoise +
                              tqsim::truth_gain_db(truth, nc.loType, nc.tuned + f, nc.tuned, nc.shift,
                                                   nc.gain, nc.attDb / 10, kTemp) +
                              tqsim::truth_ifpass_db(f);
            want += std::pow(10.0, db / 10) * bin * enbw / 21;
        }
        want += adcPerBin;
        EXPECT_NEAR(10 * std::log10(measured), 10 * std::log10(want), 0.15)
            << nc.what << ": " << fIf / 1e6 << " MHz from the IF centre";
    }
    close_analyser(h);
}

INSTANTIATE_TEST_SUITE_P(Table, SimNoiseShape,
                         ::testing::Values(NoiseShapeCase{"LO type 0", 900e6, 0, 3, 0, 0},
                                           NoiseShapeCase{"LO type 0, low band", 60e6, 0, 1, 0, 0},
                                           // RF 0 Hz 5 MHz below the IF centre; below it the mirror.
                                           NoiseShapeCase{"LO type 0 at 5 MHz", 5e6, 0, 1, 0, 0},
                                           NoiseShapeCase{"LO type 1", 2.4e9, 1, 2, 10, 0},
                                           NoiseShapeCase{"LO type 1, first IF shifted", 2.2352e9, 1, 2, 0,
                                                          10e6},
                                           NoiseShapeCase{"LO type 2", 4.2e9, 2, 1, 0, 0},
                                           NoiseShapeCase{"LO type 3", 6.3e9, 3, 2, 10, 0}));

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
    // The same tone's level at the IF centre of a step tuned to it.
    const double ref = ic.level + tqsim::truth_gain_db(tqsim::CalTruth{}, 0, ic.tone, ic.tone, 0, 1, 0, 25);
    EXPECT_NEAR(t.levelDb - ref, ic.relDb, 1.0) << ic.what;
    close_analyser(h);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimImages,
    ::testing::Values(
        // tuned 3 MHz: the tone at 2 MHz sits 1 MHz below the centre, its mirror 5 MHz below.
        ImageCase{"mirror", 3e6, 2e6, -30, 15e6,
                  tqsim::truth_gain_db(tqsim::CalTruth{}, 0, -2e6, 3e6, 0, 1, 0, 25) -
                      tqsim::truth_gain_db(tqsim::CalTruth{}, 0, 2e6, 2e6, 0, 1, 0, 25) +
                      tqsim::truth_ifpass_db(-5e6)},
        // The feedthrough of the first LO at RF 0 Hz, 6 MHz below the centre of a step at 6 MHz, at
        // -45 dBm behind the attenuator (the path's gain just above 0 Hz where RF 0 Hz lands).
        ImageCase{"feedthrough", 6e6, 2e6, -30, 14e6,
                  -45 + tqsim::truth_gain_db(tqsim::CalTruth{}, 0, 1e6, 7e6, 0, 1, 0, 25) + 30 -
                      tqsim::truth_gain_db(tqsim::CalTruth{}, 0, 2e6, 2e6, 0, 1, 0, 25) +
                      tqsim::truth_ifpass_db(-6e6)},
        // 45 MHz above the centre: 65 MHz at the converter, folded to 15 MHz, 80 dB down at the
        // final IF filter besides the first IF filter's skirt there.
        ImageCase{"alias", 900e6, 945e6, 10, 15e6,
                  tqsim::truth_gain_db(tqsim::CalTruth{}, 0, 945e6, 900e6, 0, 1, 0, 25) -
                      tqsim::truth_gain_db(tqsim::CalTruth{}, 0, 945e6, 945e6, 0, 1, 0, 25) - 80}));
