// First model's calibration object against images written from a known truth.
//
// The images are written here straight from the flash layout (not through library code). The
// truth is linear in frequency (in log-frequency on the lowest table), in IF offset and in
// temperature, so the tables' interpolation reproduces it exactly and any lookup fault shows.
#include "corrections_lumor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "device.h"
#include "settings.h"
#include "tq_api.h"
#include "tq_defs.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- the truth an image encodes -----------------------------------------------------------------

struct TableGeom {
    int points;
    double start;
    double step;  // Hz; 0 for the logarithmic table
    unsigned offset;
};
// Tables A..F.
const TableGeom kTables[6] = {
    {41, 10e3, 0, 256},          {20, 1e6, 1e6, 21248},       {197, 20e6, 10e6, 31488},
    {116, 1.99e9, 10e6, 132352}, {166, 3.15e9, 10e6, 191744}, {160, 4.81e9, 10e6, 276736},
};
const float kGrid[8] = {10, 22, 30, 41, 50, 62, 70, 83};  // deliberately uneven

double point_freq(int table, int p) {
    const TableGeom& g = kTables[table];
    return g.step == 0 ? g.start * std::pow(10.0, p / 20.0) : g.start + p * g.step;
}

// Level (dBm) that gives a raw 0 dB, per table, attenuation index, gain and temperature.
double rf_truth(int table, int atten, int gain, double tempC, double f) {
    const double freqTerm = table == 0 ? 2.0 * std::log10(f / 10e3) : 1.5 * f / 1e9;
    return -30.0 + 10.0 * atten - 7.0 * gain + 0.25 * table + freqTerm + 0.03 * (tempC - 45.0);
}
// IF response (dB) at an IF offset from the centre.
double if_truth(int ifTable, double offsetHz, double tempC) {
    return 0.5 + 0.1 * ifTable + 0.04 * offsetHz / 1e6 + 0.01 * (tempC - 45.0);
}
// IF self-calibration deviation (dB) at an IF offset.
double selfcal_truth(double offsetHz) { return 0.2 + 0.01 * offsetHz / 1e6; }

std::vector<double> selfcal_constants() {
    std::vector<double> c(576);
    for (int k = 0; k < 576; ++k) c[k] = selfcal_truth(-11.25e6 + k * 39062.5);
    return c;
}

// Table of each software band at RF frequency f.
int table_for(int band, double f) {
    if (band <= 1) return f < 1e6 ? 0 : (f < 20e6 ? 1 : 2);
    return band == 2 ? 3 : (band == 3 ? 4 : 5);
}
int if_table_for(int band) { return band <= 1 ? 0 : band - 1; }
double clamp_temp(double t) { return t < kGrid[0] ? kGrid[0] : (t > kGrid[7] ? kGrid[7] : t); }

// Expected correction (dB) of a bin at RF f = centre + fIf, for a band's gain and attenuation.
double expected(int band, int atten, int gain, double tempC, double centre, double fIf, double shift = 0) {
    const double t = clamp_temp(tempC);
    const double f = centre + fIf;
    return rf_truth(table_for(band, f), atten, gain, t, f) - if_truth(if_table_for(band), fIf - shift, t) -
           selfcal_truth(fIf);
}

// ---- the image ----------------------------------------------------------------------------------

struct Image {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(524288, 0x5A);

    template <typename T>
    void put(size_t at, T v) {
        std::memcpy(&bytes[at], &v, sizeof v);
    }
    template <typename T>
    T get(size_t at) const {
        T v;
        std::memcpy(&v, &bytes[at], sizeof v);
        return v;
    }
    unsigned char* data() { return bytes.data(); }

    // Stored value of table point p at (attenuation a, gain g, temperature row r).
    size_t rf_at(int table, int a, int g, int r, int p) const {
        const TableGeom& t = kTables[table];
        return t.offset + 4u * (((a * 4u + g) * 8u + r) * t.points + p);
    }
    void seal() {  // writes the checksum over bytes 256..397343
        uint32_t sum = 0;
        for (size_t at = 256; at < 397344; at += 4) sum += get<uint32_t>(at);
        put<uint32_t>(397352, sum);
    }
};

Image truth_image(double oscRatio = 1.0) {
    Image im;
    im.put<uint32_t>(0, 12345678);
    im.put<uint16_t>(10, 0x0203);
    for (int t = 0; t < 6; ++t)
        for (int a = 0; a < 4; ++a)
            for (int g = 0; g < 4; ++g)
                for (int r = 0; r < 8; ++r)
                    for (int p = 0; p < kTables[t].points; ++p)
                        im.put<float>(im.rf_at(t, a, g, r, p),
                                      static_cast<float>(rf_truth(t, a, g, kGrid[r], point_freq(t, p))));
    for (int i = 0; i < 4; ++i)
        for (int r = 0; r < 8; ++r)
            for (int j = 0; j < 301; ++j)
                im.put<float>(358656 + 4u * ((i * 8u + r) * 301 + j),
                              static_cast<float>(if_truth(i, 30e6 - j * 200e3, kGrid[r])));
    for (int r = 0; r < 8; ++r) im.put<float>(397184 + 4u * r, kGrid[r]);
    for (int r = 0; r < 8; ++r)
        for (int b = 0; b < 4; ++b) im.put<float>(397216 + 4u * (r * 4 + b), 80.0f + 10.0f * b + r);
    im.put<double>(397344, oscRatio);
    im.seal();
    return im;
}

// A loaded calibration object with the truth image and its self-calibration constants.
struct Loaded {
    CorrectionsLumoR corr;
    SettingsLumoR settings;
    SweepInfo info;
    bool ok;

    explicit Loaded(Image im = truth_image()) {
        std::vector<double> sc = selfcal_constants();
        corr.ClearSelfCalConstants();
        corr.SetSelfCalConstants(sc.data());
        ok = corr.Initialize(im.data(), 0);
    }
    void manual(double attenDb, int gain, double tempC = 45.0) {
        settings.attenuation = attenDb;
        settings.gain = gain;
        corr.Configure(tempC, settings, info);
    }
};

}  // namespace

// ---- loading ------------------------------------------------------------------------------------

TEST(CorrectionsImage, GoodImageLoadsTablesRatioAndTriggerDelays) {
    Loaded l(truth_image(1.0004));
    EXPECT_TRUE(l.ok);
    EXPECT_DOUBLE_EQ(l.corr.oscRatio, 1.0004);
    EXPECT_DOUBLE_EQ(l.corr.GetOscRatio(), 1.0004);
    l.manual(10, 2, 30.0);  // exactly on grid row 2
    EXPECT_NEAR(l.corr.GetSingleCorrection(2, 2.5e9, 1e6, 0), expected(2, 1, 2, 30.0, 2.5e9, 1e6), 1e-4);
    // Delay of hardware band b at row r is 80 + 10 b + r.
    EXPECT_EQ(l.corr.GetTriggerDelay(100e6), 82);
    EXPECT_EQ(l.corr.GetTriggerDelay(2.5e9), 92);
    EXPECT_EQ(l.corr.GetTriggerDelay(4e9), 102);
    EXPECT_EQ(l.corr.GetTriggerDelay(5.5e9), 112);
}

TEST(CorrectionsImage, BlankHeaderStillLoadsTables) {
    Image im = truth_image(1.0002);
    std::memset(im.data(), 0xFF, 8);  // not covered by the checksum
    Loaded l(im);
    EXPECT_TRUE(l.ok);
    EXPECT_DOUBLE_EQ(l.corr.oscRatio, 1.0002);
    l.manual(0, 0);
    EXPECT_NEAR(l.corr.GetSingleCorrection(0, 500e6, 0, 0), expected(0, 0, 0, 45, 500e6, 0), 1e-4);
}

TEST(CorrectionsImage, BlankTablesLoadNothing) {
    Image im = truth_image(1.0004);
    std::memset(im.data() + 256, 0xFF, 8);
    CorrectionsLumoR corr;
    EXPECT_FALSE(corr.Initialize(im.data(), 0));
    EXPECT_EQ(corr.oscRatio, 1.0);
    SettingsLumoR s;
    s.attenuation = 0;
    s.gain = 1;
    corr.Configure(45.0, s, SweepInfo());
    EXPECT_EQ(corr.GetSingleCorrection(3, 4e9, 0, 0), 0.0);  // RF, IF and self-cal all 0 dB
    EXPECT_EQ(corr.GetTriggerDelay(1e9), 0);
    // The default grid 15..85 C: 84 C lies between its last two rows.
    corr.Configure(84.0, s, SweepInfo());
    EXPECT_EQ(corr.tempIndex, 6);
    EXPECT_NEAR(corr.tempWeight, 0.9f, 1e-6);
}

TEST(CorrectionsImage, BadChecksumKeepsTablesButNotRatioNorRepair) {
    Image im = truth_image(1.0004);
    for (int a = 0; a < 4; ++a)
        for (int g = 0; g < 4; ++g)
            for (int r = 0; r < 8; ++r) im.put<float>(im.rf_at(2, a, g, r, 2), 99.0f);  // 40 MHz point
    im.put<uint32_t>(397352, im.get<uint32_t>(397352) + 1);
    Loaded l(im);
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.corr.oscRatio, 1.0);
    for (double t : {10.0, 45.0, 83.0}) {
        l.manual(0, 3, t);
        const double ifPart = -if_truth(0, 0, t) - selfcal_truth(0);
        EXPECT_NEAR(l.corr.GetSingleCorrection(0, 40e6, 0, 0), 99.0 + ifPart, 1e-4) << t;
        EXPECT_NEAR(l.corr.GetSingleCorrection(0, 500e6, 0, 0), expected(0, 0, 3, t, 500e6, 0), 1e-4) << t;
    }
}

TEST(CorrectionsImage, RepairOf40MHzCoversRowsZeroToFive) {
    Image im = truth_image();
    for (int a = 0; a < 4; ++a)
        for (int g = 0; g < 4; ++g)
            for (int r = 0; r < 8; ++r) im.put<float>(im.rf_at(2, a, g, r, 2), 99.0f);
    im.seal();
    Loaded l(im);
    EXPECT_TRUE(l.ok);
    for (int r = 0; r < 8; ++r) {
        l.manual(20, 1, kGrid[r]);  // on row r alone
        const double ifPart = -if_truth(0, 0, kGrid[r]) - selfcal_truth(0);
        const double rf = r <= 5 ? rf_truth(2, 2, 1, kGrid[r], 40e6) : 99.0;
        EXPECT_NEAR(l.corr.GetSingleCorrection(1, 40e6, 0, 0), rf + ifPart, 1e-4) << "row " << r;
    }
}

TEST(CorrectionsImage, OscillatorRatioIsAcceptedOnlyNearOne) {
    struct Case {
        double stored;
        double used;
    };
    const Case cases[] = {
        {1.0, 1.0}, {1.000999, 1.000999}, {0.999001, 0.999001}, {1.0011, 1.0},
        {0.0, 1.0}, {-1.0, 1.0},          {kNaN, 1.0},          {kInf, 1.0},
    };
    for (const Case& c : cases) {
        Image im = truth_image(c.stored);
        CorrectionsLumoR corr;
        EXPECT_TRUE(corr.Initialize(im.data(), 0)) << c.stored;
        EXPECT_EQ(corr.oscRatio, c.used) << c.stored;
    }
    // Erased ratio bytes (a NaN) behind a valid checksum.
    Image erased = truth_image();
    std::memset(erased.data() + 397344, 0xFF, 8);
    CorrectionsLumoR corr;
    EXPECT_TRUE(corr.Initialize(erased.data(), 0));
    EXPECT_EQ(corr.oscRatio, 1.0);
}

TEST(CorrectionsImage, AllZeroImagePassesChecksumWithUnitRatio) {
    std::vector<unsigned char> zeros(524288, 0);
    CorrectionsLumoR corr;
    EXPECT_TRUE(corr.Initialize(zeros.data(), 0));
    EXPECT_EQ(corr.oscRatio, 1.0);
    // All 32 delays are 0, outside the window: the built-in ones apply.
    SettingsLumoR s;
    corr.Configure(-40.0, s, SweepInfo());  // the grid is all 0, so nothing lies below
    EXPECT_TRUE(std::isfinite(corr.GetSingleCorrection(0, 100e6, 0, 0)));
    EXPECT_EQ(corr.GetTriggerDelay(100e6), 86);  // built-in 86.45356
}

TEST(CorrectionsImage, TriggerDelayWindowIsExclusive) {
    Image im = truth_image();
    for (int r = 0; r < 8; ++r)
        for (int b = 0; b < 4; ++b) im.put<float>(397216 + 4u * (r * 4 + b), 70.0f);
    im.put<float>(397216 + 4u * (2 * 4 + 1), 120.0f);  // row 2, band 1: not taken either
    im.put<float>(397216 + 4u * (3 * 4 + 2), 70.5f);   // row 3, band 2: taken
    im.seal();
    Loaded l(im);
    l.manual(0, 0, kGrid[3]);
    EXPECT_EQ(l.corr.GetTriggerDelay(4e9), 71);   // 70.5 rounds up
    EXPECT_EQ(l.corr.GetTriggerDelay(100e6), 0);  // one value taken: no built-in delays
    l.manual(0, 0, kGrid[2]);
    EXPECT_EQ(l.corr.GetTriggerDelay(2.5e9), 0);
}

TEST(CorrectionsImage, NoAcceptableDelayGivesBuiltInRowsZeroToFive) {
    Image im = truth_image();
    const float outside[] = {0.0f, 70.0f, 120.0f, 150.0f, -80.0f};
    for (int r = 0; r < 8; ++r)
        for (int b = 0; b < 4; ++b) im.put<float>(397216 + 4u * (r * 4 + b), outside[(r + b) % 5]);
    std::memset(im.data() + 397216 + 4 * 5, 0xFF, 4);  // an erased (NaN) value
    im.seal();
    Loaded l(im);
    struct Case {
        double temp;
        double freq;
        int delay;
    };
    const Case cases[] = {
        {kGrid[0], 100e6, 86},                   // 86.45356
        {kGrid[0], 5e9, 88},                     // 88.43053
        {kGrid[5], 2.5e9, 89},                   // 88.72322
        {kGrid[5], 4e9, 86},                     // 86.16886
        {(kGrid[4] + kGrid[5]) / 2, 2.5e9, 89},  // 0.5 * (88.721756 + 88.72322)
        {kGrid[6], 100e6, 0},                    // rows 6 and 7 stay 0
        {kGrid[7] + 10, 5e9, 0},
    };
    for (const Case& c : cases) {
        l.manual(0, 0, c.temp);
        EXPECT_EQ(l.corr.GetTriggerDelay(c.freq), c.delay) << c.temp << " " << c.freq;
    }
}

TEST(CorrectionsImage, UnalignedImageAndNullImage) {
    Image im = truth_image(1.0003);
    std::vector<unsigned char> shifted(1, 0);
    shifted.insert(shifted.end(), im.bytes.begin(), im.bytes.end());
    CorrectionsLumoR corr;
    EXPECT_TRUE(corr.Initialize(shifted.data() + 1, 0));
    EXPECT_DOUBLE_EQ(corr.oscRatio, 1.0003);
    EXPECT_FALSE(corr.Initialize(nullptr, 0));
    EXPECT_EQ(corr.oscRatio, 1.0);
}

// ---- temperature --------------------------------------------------------------------------------

TEST(CorrectionsTemperature, RowsAndBlendFollowTheGrid) {
    Loaded l;
    struct Case {
        double temp;
        int row;
        float weight;
    };
    const Case cases[] = {
        {-20.0, 0, 0.0f}, {10.0, 0, 0.0f}, {16.0, 0, 0.5f}, {41.0, 3, 0.0f},  {66.0, 5, 0.5f},
        {70.0, 6, 0.0f},  {80.4, 6, 0.8f}, {83.0, 6, 1.0f}, {200.0, 6, 1.0f}, {kNaN, 6, 1.0f},
    };
    for (const Case& c : cases) {
        l.manual(10, 1, c.temp);
        EXPECT_EQ(l.corr.tempIndex, c.row) << c.temp;
        EXPECT_NEAR(l.corr.tempWeight, c.weight, 1e-6) << c.temp;
        const double t = std::isnan(c.temp) ? kGrid[7] : c.temp;
        EXPECT_NEAR(l.corr.GetSingleCorrection(3, 4.2e9, -3e6, 0), expected(3, 1, 1, t, 4.2e9, -3e6), 1e-4)
            << c.temp;
    }
}

// ---- single-bin corrections ---------------------------------------------------------------------

TEST(CorrectionsSingle, MatchesTruthAcrossTablesSettingsAndTemperatures) {
    Loaded l;
    struct Case {
        int band;
        double centre;
        double fIf;
        double shift;
        double attenDb;
        int gain;
        double temp;
    };
    const Case cases[] = {
        {0, 200e3, 150e3, 0, 0, 3, 25.0},      // table A, between log points
        {0, 5e6, 1.3e6, 0, 10, 2, 36.0},       // table B
        {0, 900e6, -7.654e6, 0, 20, 1, 45.5},  // table C
        {1, 1.5e9, 9.99e6, 0, 30, 0, 12.0},    // table C from band 1
        {2, 2.24e9, 3.2e6, 10e6, 0, 2, 60.0},  // table D with a spur-capture shift
        {3, 4.0e9, 0.0, 0, 10, 3, 75.0},       // table E
        {4, 6.2e9, -9.9e6, 0, 20, 1, 83.0},    // table F
        {4, 6.45e9, 5e6, 0, 30, 2, 50.0},      // above F's last point: extrapolated
        {2, 1.985e9, -1e6, 0, 0, 0, 30.0},     // below D's first point: extrapolated
    };
    for (const Case& c : cases) {
        l.manual(c.attenDb, c.gain, c.temp);
        const int a = static_cast<int>(c.attenDb / 10);
        EXPECT_NEAR(l.corr.GetSingleCorrection(c.band, c.centre, c.fIf, c.shift),
                    expected(c.band, a, c.gain, c.temp, c.centre, c.fIf, c.shift), 1e-3)
            << "band " << c.band << " at " << c.centre + c.fIf;
    }
}

TEST(CorrectionsSingle, AtOrBelowZeroHertzUsesFirstPointOfLowestTable) {
    Loaded l;
    l.manual(0, 3, 45.0);
    const double point0 = rf_truth(0, 0, 3, 45.0, 10e3);
    struct Case {
        double centre;
        double fIf;
        double rf;
    };
    const Case cases[] = {
        {5e3, 0, point0},                             // below 10 kHz
        {0.0, 0, point0},                             // 0 Hz
        {-5e6, -5e6, point0},                         // -10 MHz folds to 0 Hz
        {-30e6, 0, point0},                           // still negative after folding
        {-9.9e6, 0, rf_truth(0, 0, 3, 45.0, 100e3)},  // folds to 100 kHz
    };
    for (const Case& c : cases) {
        const double v = l.corr.GetSingleCorrection(0, c.centre, c.fIf, 0);
        EXPECT_NEAR(v, c.rf - if_truth(0, c.fIf, 45.0) - selfcal_truth(c.fIf), 1e-4) << c.centre + c.fIf;
    }
}

TEST(CorrectionsSingle, BandNumbersPastTheTableUseTheLastBand) {
    Loaded l;
    l.manual(10, 2, 45.0);
    EXPECT_EQ(l.corr.GetGain(5), l.corr.GetGain(4));
    EXPECT_EQ(l.corr.GetAtten(9), 10);
    EXPECT_DOUBLE_EQ(l.corr.GetSingleCorrection(5, 6.9e9, 1e6, 0),
                     l.corr.GetSingleCorrection(4, 6.9e9, 1e6, 0));
    EXPECT_TRUE(std::isfinite(l.corr.GetSingleCorrection(5, 6.9e9, 1e6, 0)));
    // A hardware band above the top edge takes the last row of delays.
    EXPECT_EQ(l.corr.GetTriggerDelay(7e9), l.corr.GetTriggerDelay(6e9));
}

// ---- gain and attenuation -----------------------------------------------------------------------

TEST(CorrectionsGain, ManualAttenuationIndices) {
    Loaded l;
    struct Case {
        double attenDb;
        int gain;
        int expectAtten;
        int expectGain;
    };
    const Case cases[] = {
        {30, 2, 30, 2}, {25, 1, 20, 1}, {9.9, 3, 0, 3}, {0, 0, 0, 0}, {45, 7, 30, 3}, {kInf, -3, 30, 0},
    };
    for (const Case& c : cases) {
        l.manual(c.attenDb, c.gain);
        for (int b = 0; b < 5; ++b) {
            EXPECT_EQ(l.corr.GetAtten(b), c.expectAtten) << c.attenDb;
            EXPECT_EQ(l.corr.GetGain(b), c.expectGain) << c.attenDb;
        }
    }
}

// RF tables flat at one value per (attenuation, gain): what the gain choice sees is then
// known by hand. Tables C (bands 0 and 1), D, E and F can differ.
struct FlatTables {
    float c[4][4], d[4][4], e[4][4], f[4][4];
};

Image flat_image(const FlatTables& ft) {
    Image im = truth_image();
    const float(*vals[4])[4] = {ft.c, ft.d, ft.e, ft.f};
    for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 4; ++a)
            for (int g = 0; g < 4; ++g)
                for (int r = 0; r < 8; ++r)
                    for (int p = 0; p < kTables[k + 2].points; ++p)
                        im.put<float>(im.rf_at(k + 2, a, g, r, p), vals[k][a][g]);
    im.seal();
    return im;
}

void fill(float t[4][4], float v) {
    for (int a = 0; a < 4; ++a)
        for (int g = 0; g < 4; ++g) t[a][g] = v;
}

struct GainAtten {
    int gain;
    int attenDb;
};

std::vector<GainAtten> auto_choice(const FlatTables& ft, double refLevel, double attenDb = TQ_ATTEN_AUTO,
                                   int gain = TQ_GAIN_AUTO) {
    Loaded l(flat_image(ft));
    l.settings.startFreq = 100e6;
    l.settings.stopFreq = 6e9;
    l.settings.refLevel = refLevel;
    l.manual(attenDb, gain);
    std::vector<GainAtten> out;
    for (int b = 0; b < 5; ++b) out.push_back({l.corr.GetGain(b), l.corr.GetAtten(b)});
    return out;
}

void expect_bands(const std::vector<GainAtten>& got, const std::vector<GainAtten>& want, const char* what) {
    for (int b = 0; b < 5; ++b) {
        EXPECT_EQ(got[b].gain, want[b].gain) << what << ": band " << b;
        EXPECT_EQ(got[b].attenDb, want[b].attenDb) << what << ": band " << b;
    }
}

TEST(CorrectionsGain, AutomaticWalkForReferenceLevels) {
    FlatTables zero{};
    // All-zero tables: headroom is minus the reference level, 10 dB less for gain 2 in bands 0, 1, 3.
    expect_bands(auto_choice(zero, -20), {{3, 0}, {3, 0}, {3, 0}, {3, 0}, {3, 0}}, "zero, -20 dBm");
    expect_bands(auto_choice(zero, -5), {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, "zero, -5 dBm");
    // The manual gain is ignored with automatic attenuation.
    expect_bands(auto_choice(zero, -20, -7.0, 1), {{3, 0}, {3, 0}, {3, 0}, {3, 0}, {3, 0}}, "gain ignored");

    // Gain/attenuation pairs qualify only where the table leaves more than 10 dB of headroom.
    FlatTables ft{};
    fill(ft.c, -40);
    fill(ft.d, -40);
    fill(ft.e, -40);
    fill(ft.f, -40);
    ft.c[0][1] = 12;  // (gain 1, atten 0) with 12 dB of headroom at 0 dBm
    ft.d[1][1] = 11;  // (1, 1)
    ft.d[2][1] = 11;  // (1, 2)
    ft.e[0][1] = 20;  // (1, 0) with 20 dB
    ft.f[3][0] = 11;  // (0, 3)
    expect_bands(auto_choice(ft, 0.0), {{2, 30}, {2, 30}, {1, 10}, {2, 30}, {0, 30}}, "0 dBm");
    // At exactly 1 dBm (1, 1) stays in the walk; above it is skipped.
    ft.d[1][1] = 12;
    ft.d[2][1] = 12;
    // Bands 0, 1 and 3 keep (2, 3) from their (1, 0) pair; band 4's 10 dB no longer qualify.
    expect_bands(auto_choice(ft, 1.0), {{2, 30}, {2, 30}, {1, 10}, {2, 30}, {0, 0}}, "1 dBm");
    expect_bands(auto_choice(ft, 1.5), {{2, 30}, {2, 30}, {1, 20}, {2, 30}, {0, 0}}, "1.5 dBm");
}

TEST(CorrectionsGain, GainOneWithoutAttenuationAtAndAboveMinusNine) {
    FlatTables ft{};
    fill(ft.c, -40);
    fill(ft.d, -40);
    fill(ft.e, -40);
    fill(ft.f, -40);
    ft.c[0][1] = 2;  // 11 dB of headroom at -9 dBm
    ft.c[2][1] = 4;  // (1, 2) qualifies as well
    ft.e[0][1] = 2;
    // -9 dBm: (1, 0) is taken as it is; band 2 follows band 1 to (1, 2) and band 4 follows band 3.
    expect_bands(auto_choice(ft, -9.0), {{1, 0}, {1, 0}, {1, 20}, {1, 0}, {0, 10}}, "-9 dBm");
    // -8.5 dBm: (1, 0) only makes (2, 3) provisional; band 0/1 go on to (1, 2), band 3 keeps (2, 3).
    expect_bands(auto_choice(ft, -8.5), {{1, 20}, {1, 20}, {0, 0}, {2, 30}, {0, 0}}, "-8.5 dBm");
}

TEST(CorrectionsGain, NeighbourRules) {
    FlatTables ft{};
    fill(ft.c, -40);
    fill(ft.d, -40);
    fill(ft.e, -40);
    fill(ft.f, -40);
    ft.c[2][2] = 5;   // (2, 2) in band 0/1: 5 + 20 - 10 = 15 dB of headroom at -20 dBm
    ft.d[2][2] = -5;  // (2, 2) in band 2: 15 dB
    ft.e[2][1] = -5;  // (1, 2) in band 3
    ft.f[0][3] = -5;  // (3, 0) in band 4, then atten 3 after band 3's (1, 2)
    expect_bands(auto_choice(ft, -20), {{2, 20}, {2, 20}, {2, 30}, {1, 20}, {3, 30}}, "neighbours");
}

TEST(CorrectionsGain, ManualAttenuationTriesGainsThreeTwoOne) {
    FlatTables ft{};
    fill(ft.c, -40);
    fill(ft.d, -40);
    fill(ft.e, -40);
    fill(ft.f, -40);
    ft.c[1][2] = 5;  // gain 2 at 10 dB: 15 dB of headroom, only 5 after the band 0/1 penalty
    ft.c[1][1] = 1;  // gain 1: 11 dB
    ft.d[1][2] = 5;  // no penalty in band 2
    ft.e[1][3] = 1;
    ft.f[1][3] = 0;  // exactly 10 dB is not enough; gain 0 is taken untested
    expect_bands(auto_choice(ft, -10, 10.0), {{1, 10}, {1, 10}, {2, 10}, {3, 10}, {0, 10}}, "manual atten");
}

TEST(CorrectionsGain, WeakestPointAndTemperatureRowOfTheSearch) {
    FlatTables ft{};
    fill(ft.c, -40);
    fill(ft.d, -40);
    fill(ft.e, -40);
    fill(ft.f, -40);
    ft.d[1][3] = 5;  // band 2 at 10 dB: gains 3 and 2 leave 15 dB at -10 dBm ...
    ft.d[1][2] = 5;
    Image im = flat_image(ft);
    for (int r = 0; r < 8; ++r) {
        // ... except at 2.09 GHz, the weakest point of the 10 dB row, where gain 3 has none.
        im.put<float>(im.rf_at(3, 1, 0, r, 10), -50.0f);
        im.put<float>(im.rf_at(3, 1, 3, r, 10), -40.0f);
        im.put<float>(im.rf_at(3, 0, 0, r, 50), -60.0f);  // the 0 dB row is weakest elsewhere
        // Band 4, automatic: (gain 3, 0 dB) qualifies in temperature row 3 only.
        for (int p = 0; p < 160; ++p) im.put<float>(im.rf_at(5, 0, 3, r, p), r == 3 ? 1.0f : -40.0f);
    }
    im.seal();
    struct Case {
        double temp;
        double attenDb;
        int band;
        GainAtten want;
    };
    const Case cases[] = {
        {45.0, 10.0, 2, {2, 10}},
        {kGrid[3], -1.0, 4, {3, 0}},
        {kGrid[3] + 0.9 * (kGrid[4] - kGrid[3]), -1.0, 4, {3, 0}},  // row 3 alone, no blend
        {kGrid[4], -1.0, 4, {0, 0}},
    };
    for (const Case& c : cases) {
        Loaded l(im);
        l.settings.startFreq = 100e6;
        l.settings.stopFreq = 6e9;
        l.settings.refLevel = -10;
        l.manual(c.attenDb, TQ_GAIN_AUTO, c.temp);
        EXPECT_EQ(l.corr.GetGain(c.band), c.want.gain) << c.temp;
        EXPECT_EQ(l.corr.GetAtten(c.band), c.want.attenDb) << c.temp;
    }
}

TEST(CorrectionsGain, NaNAttenuationActsAsAutomatic) {
    FlatTables zero{};
    expect_bands(auto_choice(zero, -20, kNaN, 1), {{3, 0}, {3, 0}, {3, 0}, {3, 0}, {3, 0}}, "NaN");
    expect_bands(auto_choice(zero, -20, -kInf, 1), {{3, 0}, {3, 0}, {3, 0}, {3, 0}, {3, 0}}, "-inf");
}

// ---- the correction vector ----------------------------------------------------------------------

namespace {

void plan(SweepInfo& info, int fftSize, int decimation, const std::vector<Patch>& patches) {
    info.fftSize = fftSize;
    info.decimation = decimation;
    info.binSize = 80e6 / fftSize;
    info.stepCount = static_cast<int>(patches.size());
    info.patchInfo.patches = patches;
}

Patch patch(int band, double centre, int fftSize, int decimation = 1, int ifOffsetBins = 0,
            double shift = 0) {
    Patch p;
    p.binCount = fftSize / (4 * decimation);
    p.band = band;
    p.ifOffsetBins = ifOffsetBins;
    p.centerFreq = centre;
    p.ifShift = shift;
    return p;
}

}  // namespace

TEST(CorrectionsVector, SweepStepsInPatchOrder) {
    Loaded l;
    l.manual(10, 2, 57.0);
    const int n = 128;  // 32 bins of 625 kHz per step
    plan(l.info, n, 1,
         {patch(2, 2.24e9, n, 1, 0, 10e6), patch(0, 900e6, n, 1, 3), patch(3, 4.0e9, n), patch(4, 6.1e9, n)});
    l.settings.logScale = true;
    l.corr.BuildCorrectionVector(TQ_MODE_SWEEP, l.settings, l.info, 20000);
    ASSERT_EQ(l.corr.correctionArray.size(), 4u * 32u);
    for (int i = 0; i < 4; ++i) {
        const Patch& p = l.info.patchInfo.patches[i];
        for (int k = 0; k < 32; ++k) {
            const double fIf = (p.ifOffsetBins - 16 + k) * 625e3;
            EXPECT_NEAR(l.corr.correctionArray[i * 32 + k],
                        expected(p.band, 1, 2, 57.0, p.centerFreq, fIf, p.ifShift), 1e-3)
                << "patch " << i << " bin " << k;
        }
    }
}

TEST(CorrectionsVector, LowBandSlopeTerm) {
    Loaded l;
    l.manual(0, 1, 45.0);
    const int n = 256;  // 64 bins of 312.5 kHz
    const double centres[] = {19.9e6, 75e6, 130.1e6, 130e6};
    std::vector<Patch> ps;
    for (double c : centres) ps.push_back(patch(0, c, n));
    plan(l.info, n, 1, ps);
    l.corr.BuildCorrectionVector(TQ_MODE_SWEEP, l.settings, l.info, 20000);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 64; k += 9) {
            const double c = centres[i];
            const double fIf = (k - 32) * 312.5e3;
            const double slope = (c > 19.9e6 && c < 130.1e6) ? (150e6 - c) / 150e6 * fIf / 20e6 : 0.0;
            EXPECT_NEAR(l.corr.correctionArray[i * 64 + k], expected(0, 0, 1, 45.0, c, fIf) + slope, 1e-3)
                << c << " bin " << k;
        }
    // At 75 MHz the slope is +0.5 dB per 20 MHz of IF offset.
    EXPECT_NEAR(l.corr.correctionArray[64 + 63] - expected(0, 0, 1, 45.0, 75e6, 31 * 312.5e3),
                0.5 * 31 * 312.5e3 / 20e6, 1e-3);
}

TEST(CorrectionsVector, DecimatedSweepAddsNarrowBandOffset) {
    Loaded l;
    l.manual(20, 3, 33.0);
    const int n = 4194304, dec = 256;  // 4096 bins of 19.07 Hz
    plan(l.info, n, dec, {patch(1, 1.5e9, n, dec), patch(1, 1.5004e9, n, dec)});
    l.corr.BuildCorrectionVector(TQ_MODE_SWEEP, l.settings, l.info, 20000 + 137);
    ASSERT_EQ(l.corr.correctionArray.size(), 2u * 4096u);
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 4096; k += 511) {
            const double fIf = (k - 2048) * (80e6 / n) + 137e3;
            EXPECT_NEAR(l.corr.correctionArray[i * 4096 + k],
                        expected(1, 2, 3, 33.0, l.info.patchInfo.patches[i].centerFreq, fIf), 1e-3);
        }
}

TEST(CorrectionsVector, FullScaleKeepsOnlySelfCalibration) {
    Loaded l;
    l.manual(0, 0, 45.0);
    const int n = 1024;
    plan(l.info, n, 1, {patch(2, 3e9, n), patch(0, 50e6, n)});
    l.settings.fullScale = true;
    for (bool log : {true, false}) {
        l.settings.logScale = log;
        l.corr.BuildCorrectionVector(TQ_MODE_SWEEP, l.settings, l.info, 20000);
        for (int i = 0; i < 2; ++i)
            for (int k = 0; k < 256; k += 17) {
                const double db = -selfcal_truth((k - 128) * 78125.0);
                const double want = log ? db : std::pow(10.0, db / 20);
                EXPECT_NEAR(l.corr.correctionArray[i * 256 + k], want, 1e-7);
            }
    }
}

TEST(CorrectionsVector, ZeroSpanRepeatsOneValue) {
    Loaded l;
    l.manual(10, 1, 45.0);
    l.info.traceLength = 5000;
    l.info.band = 0;
    l.settings.centerFreq = 433.92e6;
    struct Case {
        bool log;
        bool fullScale;
        double value;
    };
    const double db = expected(0, 1, 1, 45.0, 433.92e6, 0);
    const Case cases[] = {
        {true, false, db}, {false, false, std::pow(10.0, db / 20)}, {true, true, 0.0}, {false, true, 1.0}};
    for (const Case& c : cases) {
        l.settings.logScale = c.log;
        l.settings.fullScale = c.fullScale;
        l.corr.BuildCorrectionVector(TQ_MODE_ZERO_SPAN, l.settings, l.info, 20000);
        ASSERT_EQ(l.corr.correctionArray.size(), 5000u);
        EXPECT_NEAR(l.corr.correctionArray.front(), c.value, 1e-4);
        EXPECT_EQ(l.corr.correctionArray.back(), l.corr.correctionArray.front());
    }
}

TEST(CorrectionsVector, LinearScaleIsVoltageRatio) {
    CorrectionsLumoR corr;  // blank tables: every correction is 0 dB except what self-cal adds
    std::vector<unsigned char> blank(524288, 0xFF);
    corr.Initialize(blank.data(), 0);
    std::vector<double> sc(576, -20.0);  // self-cal term is minus the constant: +20 dB
    corr.SetSelfCalConstants(sc.data());
    SettingsLumoR s;
    SweepInfo info;
    s.logScale = false;
    corr.Configure(45.0, s, info);
    plan(info, 64, 1, {patch(3, 4e9, 64)});
    corr.BuildCorrectionVector(TQ_MODE_SWEEP, s, info, 20000);
    for (double v : corr.correctionArray) EXPECT_NEAR(v, 10.0, 1e-9);
    corr.ClearSelfCalConstants();
    corr.SetSelfCalConstants(nullptr);  // leaves the cleared constants
    corr.BuildCorrectionVector(TQ_MODE_SWEEP, s, info, 20000);
    for (double v : corr.correctionArray) EXPECT_EQ(v, 1.0);
}

TEST(CorrectionsVector, LowFirstBinsStayFinite) {
    Loaded l;
    l.manual(0, 3, 45.0);
    const int n = 128;  // IF offsets -10..+9.375 MHz around a 2 MHz centre: RF from -8 MHz
    plan(l.info, n, 1, {patch(0, 2e6, n, 1, -4)});
    l.corr.BuildCorrectionVector(TQ_MODE_SWEEP, l.settings, l.info, 20000);
    for (double v : l.corr.correctionArray) EXPECT_TRUE(std::isfinite(v));
}

TEST(CorrectionsVector, PatchListInvariants) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PatchInfo pi;
    pi.patches.push_back(Patch());
    EXPECT_DEATH(pi[1], "index >= 0 && index < \\(int\\)patches.size\\(\\)");
    EXPECT_DEATH(pi[-1], "index >= 0");
    Loaded l;
    l.manual(0, 0);
    plan(l.info, 128, 1, {patch(0, 100e6, 128)});
    l.info.stepCount = 2;
    EXPECT_DEATH(l.corr.BuildCorrectionVector(TQ_MODE_SWEEP, l.settings, l.info, 20000),
                 "NumPatches\\(\\) == .*stepCount");
}

// The device-facing entry reads the mode, the settings copy and the plan of the device.
namespace {

class PlanOnlyDevice : public Device {
public:
    PlanOnlyDevice() : Device(nullptr) {
        settings = new SettingsLumoR();
        corrections = new CorrectionsLumoR();
    }
    ~PlanOnlyDevice() override { mode = TQ_MODE_IDLE; }
    int OpenDevice() override { return 0; }
    int CloseDevice() override { return 0; }
    int InitCorrections() override { return 0; }
    int SelfCalIF() override { return 0; }
    int ConfigureSweepMode() override { return 0; }
    int ConfigureRealTime(unsigned) override { return 0; }
    int ConfigureZeroSpan(unsigned) override { return 0; }
    int ConfigureTimeGate() override { return 0; }
    int ConfigureRawStream(unsigned) override { return 0; }
    int ConfigureRawSweep(bool) override { return 0; }
    int ConfigureAudioDemod() override { return 0; }
};

}  // namespace

TEST(CorrectionsVector, BuiltFromTheDevicePlan) {
    PlanOnlyDevice dev;
    Image im = truth_image();
    auto* corr = static_cast<CorrectionsLumoR*>(dev.corrections);
    ASSERT_TRUE(corr->Initialize(im.data(), 0));
    dev.settings->attenuation = 20;
    dev.settings->gain = 0;
    dev.settings->centerFreq = 2.6e9;
    corr->Configure(45.0, *dev.settings, dev.sweepInfo);

    dev.mode = TQ_MODE_ZERO_SPAN;
    dev.sweepInfo.traceLength = 7;
    dev.sweepInfo.band = 2;
    dev.sweepInfo.stepCount = 99;  // not consulted in zero span
    corr->BuildCorrectionArray(&dev);
    ASSERT_EQ(corr->correctionArray.size(), 7u);
    EXPECT_NEAR(corr->correctionArray[6], expected(2, 2, 0, 45.0, 2.6e9, 0) + selfcal_truth(0), 1e-4);

    dev.mode = TQ_MODE_REAL_TIME;
    plan(dev.sweepInfo, 4096, 1, {patch(3, 4.4e9, 4096, 1, -2)});
    dev.settings->logScale = false;
    corr->BuildCorrectionArray(&dev);
    ASSERT_EQ(corr->correctionArray.size(), 1024u);
    const double fIf = (-2 - 512 + 700) * 19531.25;
    EXPECT_NEAR(corr->correctionArray[700],
                std::pow(10.0, (expected(3, 2, 0, 45.0, 4.4e9, fIf) + selfcal_truth(fIf)) / 20), 1e-4);
}

