// Third model's calibration: the file's tables, the IF-only correction vector and the rough gains.
#include "corrections_vesk.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "device.h"
#include "settings.h"
#include "tq_api.h"
#include "tq_defs.h"
#include "tq_lib.h"

namespace {

constexpr float kDefaultGrid[8] = {15, 25, 35, 45, 55, 65, 75, 85};

struct RfTableDef {
    int points;
    double start, stop, step;
};
// All tables use a 10 MHz step; the first spans 100 kHz to 40 MHz in five points. This order is
// the order in which Initialize loads the tables and LayoutBytes sums them.
constexpr RfTableDef kRf[CorrectionsVesk::kRfTables] = {
    {5, 100e3, 40e6, 10e6},      {196, 40e6, 1.99e9, 10e6},   {117, 1.99e9, 3.15e9, 10e6},
    {141, 3.15e9, 4.55e9, 10e6}, {147, 4.55e9, 6.01e9, 10e6},
};

}  // namespace

CorrectionsVesk::CorrectionsVesk()
    : bandTriggerTable{}, temperatureGrid{}, roughGains{}, selfCalConstants{} {
    for (int i = 0; i < kRfTables; ++i)
        rfTables[i] = std::make_unique<RFCorr>(kRf[i].points, kRf[i].start, kRf[i].stop, kRf[i].step, kGains);
    for (auto& t : ifTables) t = std::make_unique<IFCorr>(1e9);
    std::memcpy(temperatureGrid, kDefaultGrid, sizeof temperatureGrid);
}

CorrectionsVesk::~CorrectionsVesk() = default;

std::size_t CorrectionsVesk::LayoutBytes() {
    std::size_t end = kOffsetRfTables;
    for (const RfTableDef& d : kRf)
        end += static_cast<std::size_t>(RFCorr::kAttens) * kGains * RFCorr::kTempRows * d.points * sizeof(float);
    return end;
}

// Also clears the rough gains. Because Initialize calls this first, any gains set through
// SetRoughGains before Initialize are lost.
void CorrectionsVesk::ZeroCorrections() {
    oscRatio = 1.0;
    for (auto& t : rfTables) t->Zero();
    std::memcpy(temperatureGrid, kDefaultGrid, sizeof temperatureGrid);
    std::memset(roughGains, 0, sizeof roughGains);
}

bool CorrectionsVesk::Initialize(unsigned char* data, unsigned int) {
    ZeroCorrections();
    if (data == nullptr || tq::is_flash_blank(data + kOffsetBlankTest, 8)) return false;
    std::size_t pos = kOffsetRfTables;
    // Each Load returns its byte count, so the tables are read back to back. The IF tables are not
    // loaded and keep their constructor contents.
    for (auto& t : rfTables) pos += t->Load(data + pos);
    std::memcpy(bandTriggerTable, data + kOffsetTriggerTable, sizeof bandTriggerTable);
    std::memcpy(temperatureGrid, data + kOffsetTempGrid, sizeof temperatureGrid);
    return true;
}

int CorrectionsVesk::Configure(double t, const Settings& s, const SweepInfo&) {
    temperature = t;
    refLevel = s.refLevel;
    SetTemperatureRow(t, temperatureGrid);
    // Automatic attenuation and gain act as 0 dB and gain 0: this model chooses neither itself.
    const double a = s.attenuation;
    // Fractional dB are truncated and the value is capped: 12.7 gives 12, 45 gives 30, and -5
    // gives 0. For gain, 7 becomes 4 and -1 becomes 0.
    atten = a > 0.0 ? static_cast<int>(std::min(a, static_cast<double>(kMaxAtten))) : 0;
    gain = std::clamp(s.gain, 0, kMaxGain);
    return 1;
}

int CorrectionsVesk::GetGain(int) const { return gain; }

int CorrectionsVesk::GetAtten(int) const { return atten; }

int CorrectionsVesk::GetTriggerDelay(double) const { return 0; }

void CorrectionsVesk::ClearSelfCalConstants() {
    std::fill(selfCalConstants, selfCalConstants + kSelfCalConstants, 0.0);
}

void CorrectionsVesk::SetSelfCalConstants(double* values) {
    if (values == nullptr) return;
    std::memcpy(selfCalConstants, values, sizeof selfCalConstants);
}

const RFCorr* CorrectionsVesk::GetBandStruct(int band, double) const {
    return rfTables[std::clamp(band, 0, kRfTables - 1)].get();
}

double CorrectionsVesk::GetIFCorrection(int, double fIf, double shift) const {
    // Point j lies at the IF offset j x 200 kHz - 30 MHz - shift; temperature row 0 only.
    const double y = (fIf + 30e6 + shift) / 200e3;
    int j = 0;
    // Outside the table, j stays on the first or last segment and b runs below 0 or above 1, so
    // the ends are extrapolated linearly.
    if (y >= IFCorr::kPoints - 2)
        j = IFCorr::kPoints - 2;
    else if (y >= 0.0)
        j = static_cast<int>(std::floor(y));
    const float b = static_cast<float>(y - j);
    const float* v = ifTables[0]->values[0];
    // Only row 0 of the first IF table is read, whatever the band, and the interpolated value is
    // returned negated.
    return -((1.0f - b) * v[j] + b * v[j + 1]);
}

double CorrectionsVesk::GetSingleCorrection(int band, double, double fIf, double shift) const {
    // Band and RF frequency play no part, so the vector holds IF corrections only.
    return GetIFCorrection(band, fIf, shift);
}

void CorrectionsVesk::BuildCorrectionArray(const Device* dev) {
    TQ_ASSERT(dev);
    BuildCorrectionVector(dev->mode, *dev->settings, dev->sweepInfo);
}

void CorrectionsVesk::BuildCorrectionVector(int mode, const Settings& s, const SweepInfo& info) {
    std::vector<double>& out = correctionArray;
    if (mode == TQ_MODE_ZERO_SPAN) {
        out.assign(static_cast<std::size_t>(std::max(info.traceLength, 0)),
                   s.fullScale ? 0.0 : GetSingleCorrection(info.band, s.centerFreq, 0.0, 0.0));
    } else {
        TQ_ASSERT(info.patchInfo.NumPatches() == info.stepCount);
        const int decimation = std::max(info.decimation, 1);
        // Each patch keeps c bins, and h sets the first one. For example, fftSize 1024 with
        // decimation 2 gives c = 128 and h = 64, so the first bin lies 64 bins below the patch's
        // IF offset.
        const int c = info.fftSize / (4 * decimation);
        const int h = info.fftSize / (8 * decimation);
        const int count = info.patchInfo.NumPatches();
        // Each patch owns a slot of c entries preset to 0 dB; a c of 0 leaves the vector empty.
        out.assign(c > 0 ? static_cast<std::size_t>(count) * static_cast<std::size_t>(c) : 0, 0.0);
        for (int i = 0; i < count && c > 0; ++i) {
            const Patch& p = info.patchInfo[i];
            double fIf = (p.ifOffsetBins - h) * info.binSize;
            double* dst = out.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(c);
            // A patch with fewer than c bins leaves its tail at 0 dB, which the linear conversion
            // turns into 1.0. Bins beyond c are dropped.
            for (int k = 0; k < std::min(p.binCount, c); ++k) {
                dst[k] = GetSingleCorrection(p.band, p.centerFreq, fIf, p.ifShift);
                fIf += info.binSize;
            }
        }
    }
    // Linear output is an amplitude factor: -6 dB becomes 10^-0.3, about 0.501.
    if (!s.logScale)
        for (double& v : out) v = std::pow(10.0, 0.05 * v);
}

void CorrectionsVesk::SetRoughGains(const unsigned char* gains) {
    if (gains != nullptr) std::memcpy(roughGains, gains, sizeof roughGains);
}

int CorrectionsVesk::GetRoughGainIndex(double frequency) const { return rough_gain_index(frequency, kRoughGains); }

uint8_t CorrectionsVesk::GetRoughGain(double frequency) const { return roughGains[GetRoughGainIndex(frequency)]; }

uint8_t CorrectionsVesk::GainOffset() const {
    // Configure keeps gain in 0..4, so gains 3 and 4 add nothing.
    switch (gain) {
        case 0: return 0x84;
        case 1: return 0x80;
        case 2: return 0x40;
        default: return 0x00;
    }
}

int CorrectionsVesk::GetRoughGainArray(unsigned char* out, const PatchInfo& patches) const {
    if (out == nullptr) return -1;
    uint8_t list[kRoughListBytes] = {};
    int pairs = 0;
    // Pairs past the 128th are counted but not written, so the overflow can be reported after the
    // loop.
    auto open_pair = [&](uint8_t count, uint8_t g) {
        if (pairs < kRoughPairs) {
            list[2 * pairs] = count;
            list[2 * pairs + 1] = g;
        }
        ++pairs;
    };
    const int n = patches.NumPatches();
    if (n > 0) {
        uint8_t band = static_cast<uint8_t>(patches[0].band);
        uint8_t current = GetRoughGain(patches[0].centerFreq);
        open_pair(1, current);
        // Stops as soon as the pair count passes 128, because the list is refused from then on.
        for (int i = 1; i < n && pairs <= kRoughPairs; ++i) {
            const Patch& p = patches[i];
            const uint8_t g = GetRoughGain(p.centerFreq);
            const uint8_t b = static_cast<uint8_t>(p.band);
            if (b != band || g != current) {
                band = b;
                current = g;
                open_pair(1, g);
            } else {
                uint8_t& count = list[2 * (pairs - 1)];
                // When a count byte reaches 255, a continuation pair with the same gain opens at
                // count 0. For example, 300 equal patches give (255, g) and (45, g).
                if (++count == 255) open_pair(0, current);
            }
        }
    }
    if (pairs > kRoughPairs) return -1;
    const uint8_t offset = GainOffset();
    // The offset goes onto all 128 gain bytes, including unused pairs, in 8-bit arithmetic, so
    // sums wrap: 0x90 + 0x84 gives 0x14.
    for (int k = 0; k < kRoughPairs; ++k) list[2 * k + 1] = static_cast<uint8_t>(list[2 * k + 1] + offset);
    std::memcpy(out, list, sizeof list);
    return pairs;
}
