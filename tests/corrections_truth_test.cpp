// First model's calibration against the simulator's calibration images: the corrections built
// from an image must give back the analyser's true response that the image samples.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "corrections_lumor.h"
#include "device.h"
#include "settings.h"
#include "tq_api.h"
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
        p.band = tqsim::software_band(c);
        p.ifOffsetBins = 0;
        p.centerFreq = c;
        p.ifShift = shift;
        info.patchInfo.patches.push_back(p);
    }
}

}  // namespace

TEST(CorrectionsTruth, VectorRecoversTrueResponse) {
    Loaded l;
    ASSERT_TRUE(l.ok);
    const std::vector<double> centres = {300e3, 5e6,   45e6,  100e6, 900e6, 1.5e9,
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
                    const int lo = tqsim::lo_type_of_band(tqsim::software_band(centres[i]));
                    for (int k = 0; k < 32; ++k) {
                        const double fIf = (k - 16) * 625e3;
                        if (centres[i] + fIf < 20e3) continue;  // below the lowest table point
                        // Beyond the grid the image has only its end rows: the library holds the
                        // truth of the end temperature (row 0 alone below, row 7 alone above).
                        const double tg =
                            std::min<double>(std::max<double>(t, l.truth.tempGrid[0]), l.truth.tempGrid[7]);
                        const double want =
                            tqsim::truth_correction(l.truth, lo, centres[i], fIf, 0.0, gain, att, tg);
                        const double got = l.corr.correctionArray[i * 32 + k];
                        worst = std::max(worst, std::fabs(got - want));
                        ASSERT_NEAR(got, want, 0.05) << "centre " << centres[i] << " bin " << k << " att "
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
            EXPECT_NEAR(l.corr.correctionArray[i * 32 + k],
                        tqsim::truth_correction(l.truth, 1, c, fIf, 10e6, 2, 1, 30.0), 0.05);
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
            EXPECT_NEAR(got, tqsim::truth_correction(l.truth, 1, 2.7e9, 1e6, 0, 1, 1, 30.0), 0.05) << v;
        else
            EXPECT_EQ(got, 0.0) << v;
    }
}

TEST(CorrectionsTruth, FortyMegahertzRepairOnlyWithGoodChecksum) {
    for (auto variant : {tqsim::ImageVariant::Valid, tqsim::ImageVariant::BadChecksum}) {
        Loaded l(variant);
        tqsim::ImageView view(l.image);
        for (double t : {5.0, 22.0, 48.0, 70.0}) {
            l.manual(2, 1, t);
            const double got = l.corr.GetSingleCorrection(0, 40e6, 0.0, 0.0);
            const double truth = tqsim::truth_correction(l.truth, 0, 40e6, 0.0, 0.0, 1, 2, t) +
                                 tqsim::truth_lowband_tilt_db(40e6, 0.0);
            int row;
            float w;
            view.tempRowWeight(t, &row, &w);
            const bool storedWrong = row + (w > 0 ? 1 : 0) <= 5;  // rows 0-5 hold the bad point
            if (variant == tqsim::ImageVariant::Valid || !storedWrong)
                EXPECT_NEAR(got, truth, 0.05) << t;
            else
                EXPECT_GT(got - truth, 1.0) << t;
        }
    }
}

// The delay the library takes from the image finds the analyser's physical trigger edge (a
// fractional delay per signal path with a temperature slope) within one sample, on and between the
// grid rows and beyond them.
TEST(CorrectionsTruth, TriggerDelaysFindThePhysicalEdge) {
    Loaded l;
    for (double t : {-20.0, 0.0, 15.0, 26.0, 43.7, 70.0, 90.0})
        for (double f : {100e6, 1.5e9, 2.5e9, 4.0e9, 6.0e9}) {
            l.manual(0, 0, t);
            const int lo = tqsim::lo_type_of_band(tqsim::software_band(f));
            EXPECT_LE(std::fabs(l.corr.GetTriggerDelay(f) - tqsim::truth_trigger_delay(l.truth, lo, t)), 1.0)
                << f << " at " << t;
        }
}
