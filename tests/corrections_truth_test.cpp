// First model's calibration against the simulator's factory image, over every gain, attenuation
// and temperature row: the corrections built from the image must undo the analyser's physical
// response that the image recorded, with the library's own band table choosing band and path.
// (tests/level_truth_test.cpp checks the same end to end, with tones through the public interface.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "corrections_lumor.h"
#include "device.h"
#include "settings.h"
#include "tq_api.h"
#include "tq_lib.h"
#include "tqsim.h"

namespace {

struct Loaded {
    tqsim::CalTruth truth;
    std::vector<uint8_t> image;
    CorrectionsLumoR corr;
    SettingsLumoR settings;
    SweepInfo info;
    bool ok = false;

    explicit Loaded(tqsim::ImageVariant variant = tqsim::ImageVariant::Valid) {
        truth.variant = variant;
        image = tqsim::build_cal_image(truth);
        ok = corr.Initialize(image.data(), 0);
    }
    void manual(int attIndex, int gain, double tempC) {
        settings.attenuation = attIndex * 10.0;
        settings.gain = gain;
        corr.Configure(tempC, settings, info);
    }
};

// One full-rate step per centre: 32 bins of 625 kHz from -10 MHz to +9.375 MHz around it.
void plan_steps(SweepInfo& info, const std::vector<double>& centres, double shift = 0.0) {
    info.fftSize = 128;
    info.decimation = 1;
    info.binSize = 625e3;
    info.stepCount = static_cast<int>(centres.size());
    info.patchInfo.patches.clear();
    for (double c : centres) {
        Patch p;
        p.binCount = 32;
        p.band = get_software_band_LumoR(c);
        p.ifOffsetBins = 0;
        p.centerFreq = c;
        p.ifShift = shift;
        info.patchInfo.patches.push_back(p);
    }
}

// The correction that makes a tone at c + fIf read its input level once the self-calibration
// term (none here) has taken the passband out: minus the path's gain, minus the passband level the
// factory's self-calibration took as 0 dB.
double wanted(const Loaded& l, double c, double fIf, double shift, int gain, int att, double tempC) {
    return -tqsim::truth_gain_db(l.truth, get_hardware_band_LumoR(c), c + fIf, c, shift, gain, att, tempC) -
           tqsim::truth_selfcal_reference_db();
}

}  // namespace

TEST(CorrectionsTruth, VectorUndoesThePhysicalResponse) {
    Loaded l;
    ASSERT_TRUE(l.ok);
    // In the low band, centres a sweep tunes to (its 20 MHz grid): the library's low-band slope
    // term is made for them (a step centred between them, below 20 MHz, is not corrected for the
    // first LO's sag).
    const std::vector<double> centres = {300e3, 20e6,  60e6,  100e6, 900e6, 1.5e9,
                                         2.5e9, 3.6e9, 4.0e9, 5.5e9, 6.3e9};
    plan_steps(l.info, centres);
    // On grid rows (5, 22, 70 C), between rows, below and above the grid.
    const double temps[] = {5.0, 22.0, 70.0, 10.0, 35.5, 63.3, -10.0, 85.0};
    double worst = 0.0;
    for (double t : temps)
        for (int att = 0; att < 4; ++att)
            for (int gain = 0; gain < 4; ++gain) {
                l.manual(att, gain, t);
                l.corr.BuildCorrectionVector(TQ_MODE_SWEEP, l.settings, l.info, 20000);
                ASSERT_EQ(l.corr.correctionArray.size(), centres.size() * 32);
                for (size_t i = 0; i < centres.size(); ++i) {
                    for (int k = 0; k < 32; ++k) {
                        const double fIf = (k - 16) * 625e3;
                        if (centres[i] + fIf < 20e3) continue;  // below the lowest table point
                        // Beyond the grid the image has only its end rows: the library holds the
                        // response of the end temperature (row 0 alone below, row 7 alone above).
                        const double tg =
                            std::min<double>(std::max<double>(t, l.truth.tempGrid[0]), l.truth.tempGrid[7]);
                        const double want = wanted(l, centres[i], fIf, 0.0, gain, att, tg);
                        const double got = l.corr.correctionArray[i * 32 + k];
                        worst = std::max(worst, std::fabs(got - want));
                        ASSERT_NEAR(got, want, 0.03) << "centre " << centres[i] << " bin " << k << " att "
                                                     << att << " gain " << gain << " at " << t << " C";
                    }
                }
            }
    RecordProperty("worst_error_db", std::to_string(worst));
}

TEST(CorrectionsTruth, SpurCaptureShiftMovesOnlyTheIfLookup) {
    Loaded l;
    plan_steps(l.info, {2.24e9, 3.08e9}, 10e6);
    l.manual(1, 2, 30.0);
    l.corr.BuildCorrectionVector(TQ_MODE_SWEEP, l.settings, l.info, 20000);
    for (int i = 0; i < 2; ++i) {
        const double c = l.info.patchInfo.patches[i].centerFreq;
        for (int k = 0; k < 32; ++k) {
            const double fIf = (k - 16) * 625e3;
            EXPECT_NEAR(l.corr.correctionArray[i * 32 + k], wanted(l, c, fIf, 10e6, 2, 1, 30.0), 0.02);
        }
    }
}

TEST(CorrectionsTruth, ImageVariants) {
    struct Case {
        tqsim::ImageVariant variant;
        bool result;
        bool tablesUsed;
        bool ratioFromImage;
    };
    const Case cases[] = {
        {tqsim::ImageVariant::Valid, true, true, true},
        {tqsim::ImageVariant::BlankHeader, true, true, true},
        {tqsim::ImageVariant::BadChecksum, false, true, false},
        {tqsim::ImageVariant::BlankTables, false, false, false},
        {tqsim::ImageVariant::Blank, false, false, false},
    };
    for (const Case& c : cases) {
        Loaded l(c.variant);
        const int v = static_cast<int>(c.variant);
        EXPECT_EQ(l.ok, c.result) << v;
        EXPECT_EQ(l.corr.oscRatio, c.ratioFromImage ? l.truth.oscRatio : 1.0) << v;
        l.manual(1, 1, 30.0);
        const double got = l.corr.GetSingleCorrection(2, 2.7e9, 1e6, 0);
        if (c.tablesUsed)
            EXPECT_NEAR(got, wanted(l, 2.7e9, 1e6, 0, 1, 1, 30.0), 0.02) << v;
        else
            EXPECT_EQ(got, 0.0) << v;
    }
}

// The image stores its 40 MHz point of table C 1.2 dB wrong in the rows of 5-48 C. A good checksum
// has it repaired from its neighbours; a bad one leaves it, where a temperature reads those rows
// alone (on a grid row up to 48 C, or between two of them).
TEST(CorrectionsTruth, FortyMegahertzRepairOnlyWithGoodChecksum) {
    struct Case {
        double tempC;
        bool storedWrong;  // the temperature reads only rows that hold the wrong value
    };
    const Case cases[] = {{5.0, true}, {22.0, true}, {48.0, true}, {58.0, false}, {70.0, false}};
    for (auto variant : {tqsim::ImageVariant::Valid, tqsim::ImageVariant::BadChecksum}) {
        Loaded l(variant);
        for (const Case& c : cases) {
            l.manual(2, 1, c.tempC);
            // At a step centred on 40 MHz itself the library adds its low-band slope term, which is 0
            // at the centre; the analyser's response there is that of a tone at the IF centre.
            const double got = l.corr.GetSingleCorrection(0, 40e6, 0.0, 0.0);
            const double truth = wanted(l, 40e6, 0.0, 0.0, 1, 2, c.tempC);
            if (variant == tqsim::ImageVariant::Valid || !c.storedWrong)
                EXPECT_NEAR(got, truth, 0.03) << c.tempC;
            else
                EXPECT_GT(got - truth, 1.0) << c.tempC;
        }
    }
}
