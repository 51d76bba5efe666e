// Fuzz target: the first model's calibration-image parser (CorrectionsLumoR::Initialize) on
// arbitrary 512 KiB images, each parsed twice, as read and with its checksum made to match, so
// that the accepted path (oscillator ratio, 40 MHz repair) sees arbitrary tables too. After each
// parse the tables are used as every plan uses them: temperature rows, automatic and manual gain
// and attenuation, trigger delays, and correction vectors of full-rate, narrow and zero-span
// plans in log, linear and full scale. Input layout: fuzz_input.h.
//
// Besides the sanitizers' findings: the gains and attenuations that go into step records must be
// ones the command can carry, and a trigger delay must lie within what the image may hold.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corrections_lumor.h"
#include "device.h"
#include "fuzz_input.h"
#include "settings.h"
#include "tq_api.h"

namespace {

using namespace fuzzin;

static_assert(kImageSize == CorrectionsLumoR::kImageSize && kTailStart == CorrectionsLumoR::kOffsetTempGrid &&
                  kTailStart + kTailBytes == CorrectionsLumoR::kOffsetChecksum + 4,
              "the input layout follows the image");

[[noreturn]] void fail(const char* what, double value) {
    std::fprintf(stderr, "calibration image: %s (%g)\n", what, value);
    std::abort();
}

struct PatchSpec {
    int band;
    double centre, shift;
};
// Steps in every RF table (A: below 1 MHz, B: to 20 MHz, C with the low-band slope, D, E, F and
// past the top), one of them a spur-avoidance capture.
const PatchSpec kPatches[] = {{0, 400e3, 0},  {0, 9e6, 0},     {0, 75e6, 0},   {1, 1.5e9, 10e6},
                              {2, 2.5e9, 0},  {3, 4e9, 0},     {4, 5.5e9, 0},  {4, 6.7e9, 0}};

SweepInfo plan(int fftSize, int decimation) {
    SweepInfo p;
    p.fftSize = fftSize;
    p.decimation = decimation;
    p.binSize = 80e6 / fftSize;
    p.traceLength = 16;
    p.stepCount = static_cast<int>(sizeof kPatches / sizeof kPatches[0]);
    for (const PatchSpec& s : kPatches) {
        Patch q;
        q.binCount = fftSize / (4 * decimation);
        q.band = s.band;
        q.ifOffsetBins = decimation > 1 ? 0 : 3;
        q.centerFreq = s.centre;
        q.ifShift = s.shift;
        p.patchInfo.patches.push_back(q);
    }
    return p;
}

void use_tables(CorrectionsLumoR& c) {
    static const SweepInfo fullRate = plan(256, 1);
    static const SweepInfo narrow = plan(1024, 16);
    const double temperatures[] = {-40.0, 5.0, 31.25, 200.0, NAN};
    struct Level {
        double ref, atten;
        int gain;
    };
    const Level levels[] = {{-50, TQ_ATTEN_AUTO, TQ_GAIN_AUTO}, {0.5, TQ_ATTEN_AUTO, TQ_GAIN_AUTO},
                            {-5, 20, TQ_GAIN_AUTO}, {20, 30, 2}};
    SettingsLumoR s;
    s.startFreq = 100e3;
    s.stopFreq = 6.5e9;
    s.centerFreq = 900e6;
    for (double t : temperatures)
        for (const Level& l : levels) {
            s.refLevel = l.ref;
            s.attenuation = l.atten;
            s.gain = l.gain;
            c.Configure(t, s, fullRate);
            for (int band = 0; band < CorrectionsLumoR::kBands; ++band) {
                const int g = c.GetGain(band), a = c.GetAtten(band);
                if (g < 0 || g > 3) fail("gain index a step record cannot carry", g);
                if (a != 0 && a != 10 && a != 20 && a != 30) fail("attenuation a step record cannot carry", a);
            }
            for (double f : {1e9, 2.5e9, 4e9, 5.5e9}) {
                const int d = c.GetTriggerDelay(f);
                if (d < 0 || d > 120) fail("trigger delay outside what the image may hold", d);
            }
        }
    // Every kind of vector once, at the last temperature and level.
    for (int scale = 0; scale < 3; ++scale) {
        s.logScale = scale != 1;
        s.fullScale = scale == 2;
        c.BuildCorrectionVector(TQ_MODE_SWEEP, s, fullRate, 20000);
        c.BuildCorrectionVector(TQ_MODE_SWEEP, s, narrow, 20150);
        c.BuildCorrectionVector(TQ_MODE_ZERO_SPAN, s, fullRate, 20000);
    }
}

uint32_t checksum(const uint8_t* image) {
    uint32_t sum = 0;
    for (size_t at = CorrectionsLumoR::kOffsetRfTables; at < CorrectionsLumoR::kOffsetOscRatio; at += 4) {
        uint32_t w;
        std::memcpy(&w, image + at, 4);
        sum += w;
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> image(kImageSize);
    std::fill(image.begin(), image.end(), 0);
    // The three runs of fuzz_input.h's reordering.
    const size_t n = size < kImageSize ? size : kImageSize;
    std::memcpy(image.data() + kTailStart, data, n < kTailBytes ? n : kTailBytes);
    if (n > kTailBytes) std::memcpy(image.data(), data + kTailBytes, std::min(n, kTailStart + kTailBytes) - kTailBytes);
    if (n > kTailStart + kTailBytes)
        std::memcpy(image.data() + kTailStart + kTailBytes, data + kTailStart + kTailBytes, n - kTailStart - kTailBytes);
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            const uint32_t sum = checksum(image.data());
            uint32_t stored;
            std::memcpy(&stored, image.data() + CorrectionsLumoR::kOffsetChecksum, 4);
            if (sum == stored) break;  // already parsed as accepted
            std::memcpy(image.data() + CorrectionsLumoR::kOffsetChecksum, &sum, 4);
        }
        CorrectionsLumoR c;
        c.Initialize(image.data(), 0);
        use_tables(c);
    }
    return 0;
}
