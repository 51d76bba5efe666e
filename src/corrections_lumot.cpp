/*
 * Holds the second model's calibration tables, but answers most correction queries with fixed
 * values. The constructor sizes four RF tables from kRf and four IF tables. Initialize resets
 * through ZeroCorrections, then copies the RF tables back to back, followed by the IF,
 * trigger-delay, temperature-grid and ratio blocks from fixed offsets. Configure,
 * BuildCorrectionArray and the IF and single corrections change nothing or return 0. Only the
 * trigger delay, the band tables and the rough gains use loaded or set data.
 */
#include "corrections_lumot.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tq_lib.h"

namespace {

// Used whenever no grid has been loaded: eight points 10 apart, from 15 to 85.
constexpr float kDefaultGrid[8] = {15, 25, 35, 45, 55, 65, 75, 85};

struct RfTableDef {
    int points;
    double start, stop;
};
// The first model's tables C to F.
constexpr RfTableDef kRf[CorrectionsLumoT::kRfTables] = {
    {197, 20e6, 1.98e9}, {116, 1.99e9, 3.14e9}, {166, 3.15e9, 4.80e9}, {160, 4.81e9, 6.40e9}};

// A plausible reference ratio only; anything else would rescale every plan.
constexpr double kOscRatioTolerance = 1e-3;

}  // namespace

CorrectionsLumoT::CorrectionsLumoT() : triggerDelays{}, temperatureGrid{}, roughGains{}, selfCalConstants{} {
    for (int i = 0; i < kRfTables; ++i)
        rfTables[i] = std::make_unique<RFCorr>(kRf[i].points, kRf[i].start, kRf[i].stop, 10e6, kGains);
    const double nominal[kIfTables] = {1e9, 2.5e9, 4e9, 5.6e9};
    for (int i = 0; i < kIfTables; ++i) ifTables[i] = std::make_unique<IFCorr>(nominal[i]);
    std::memcpy(temperatureGrid, kDefaultGrid, sizeof temperatureGrid);
    temperature = 0.0;
    oscRatio = 1.0;
}

CorrectionsLumoT::~CorrectionsLumoT() = default;

std::size_t CorrectionsLumoT::LayoutBytes() {
    // Adds up each table's float block (one float per attenuation, gain, temperature row and
    // point) in the order Initialize loads them, so the sum is the offset just past the last RF
    // table.
    std::size_t end = kOffsetRfTables;
    for (const auto& t : kRf)
        end += static_cast<std::size_t>(RFCorr::kAttens) * kGains * RFCorr::kTempRows * t.points * sizeof(float);
    return end;
}

// Leaves the IF tables, trigger delays, rough gains and self-cal constants as they are.
void CorrectionsLumoT::ZeroCorrections() {
    oscRatio = 1.0;
    for (auto& t : rfTables) t->Zero();
    std::memcpy(temperatureGrid, kDefaultGrid, sizeof temperatureGrid);
}

bool CorrectionsLumoT::Initialize(unsigned char* data, unsigned int) {
    ZeroCorrections();
    // On this early return the RF tables, grid and ratio are already reset, while the IF tables
    // and trigger delays keep their earlier contents.
    if (data == nullptr || tq::is_flash_blank(data + kOffsetBlankTest, 8)) return false;
    std::size_t pos = kOffsetRfTables;
    // Each Load returns the bytes it consumed, so every table starts where the previous one ended.
    for (auto& t : rfTables) pos += t->Load(data + pos);
    for (int i = 0; i < kIfTables; ++i) std::memcpy(ifTables[i]->values, data + kOffsetIfTables[i], sizeof ifTables[i]->values);
    std::memcpy(triggerDelays, data + kOffsetTriggerDelays, sizeof triggerDelays);
    std::memcpy(temperatureGrid, data + kOffsetTempGrid, sizeof temperatureGrid);
    double ratio;
    std::memcpy(&ratio, data + kOffsetOscRatio, sizeof ratio);
    // Only a finite ratio within 1e-3 of 1 is kept: 1.0004 is taken, while 1.002 or NaN falls back
    // to 1.0.
    oscRatio = (std::isfinite(ratio) && std::fabs(ratio - 1.0) <= kOscRatioTolerance) ? ratio : 1.0;
    return true;
}

int CorrectionsLumoT::Configure(double, const Settings&, const SweepInfo&) { return 1; }

int CorrectionsLumoT::GetGain(int) const { return gain; }

// With atten at its initial 0 this yields 0.
int CorrectionsLumoT::GetAtten(int) const { return atten * 10; }

void CorrectionsLumoT::BuildCorrectionArray(const Device*) {}

int CorrectionsLumoT::GetTriggerDelay(double frequency) const {
    // The delay table has only four columns, so bands past 3 use column 3.
    const int band = std::clamp(get_band_tqLumoT(frequency), 0, 3);
    const int t = tempIndex;
    const float w = tempWeight;
    // Blends row t with row t+1, so tempIndex must lie in 0..6. With w = 0.25 and delays of 10 and
    // 14 samples this gives 0.75*10 + 0.25*14 = 11.
    const float d = (1.0f - w) * triggerDelays[t][band] + w * triggerDelays[t + 1][band];
    return tq::round_to_int(d);
}

void CorrectionsLumoT::ClearSelfCalConstants() {
    std::fill(selfCalConstants, selfCalConstants + kSelfCalConstants, 0.0);
}

void CorrectionsLumoT::SetSelfCalConstants(double* values) {
    if (values == nullptr) return;
    // Copies kSelfCalConstants doubles, so the caller must supply at least that many.
    std::memcpy(selfCalConstants, values, sizeof selfCalConstants);
}

void CorrectionsLumoT::SetRoughGains(const unsigned char* gains) {
    if (gains != nullptr) std::memcpy(roughGains, gains, sizeof roughGains);
}

int CorrectionsLumoT::GetRoughGainIndex(double frequency) const { return rough_gain_index(frequency, kRoughGains); }

uint8_t CorrectionsLumoT::GetRoughGain(double frequency) const { return roughGains[GetRoughGainIndex(frequency)]; }

int CorrectionsLumoT::GetRoughGainArray(unsigned char*, const PatchInfo&) const { return 0; }

// An out-of-range band falls to the nearest table: -1 gives table 0 and 9 gives table 3.
const RFCorr* CorrectionsLumoT::GetBandStruct(int band, double) const {
    return rfTables[std::clamp(band, 0, kRfTables - 1)].get();
}

double CorrectionsLumoT::GetIFCorrection(int, double, double) const { return 0.0; }

double CorrectionsLumoT::GetSingleCorrection(int, double, double, double) const { return 0.0; }
