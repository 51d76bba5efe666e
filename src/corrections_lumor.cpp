// First model's calibration: image parsing, automatic gain/attenuation, the correction vector.
#include "corrections_lumor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "device.h"
#include "engine_narrow.h"
#include "settings.h"
#include "tq_api.h"
#include "tq_defs.h"
#include "tq_lib.h"

namespace {

// Automatic (gain, attenuation index) candidates, most sensitive first.
struct GainAtten {
    // Gain index into the table's gain dimension, 0..3 for this model.
    int gain;
    // Attenuation index, 0..3; GetAtten reports it times 10 dB.
    int atten;
};
// GetBandGain takes the first entry whose headroom exceeds 10 dB, so the order sets the
// preference; entry 5 ({1,1}) is skipped when the reference level is above 1 dBm, and {1,0} is
// swapped for {2,3} unless the reference level is at or below -9 dBm.
constexpr GainAtten g_auto_table[9] = {{3, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 0},
                                       {1, 1}, {1, 2}, {1, 3}, {0, 3}};

// Used when the image holds no plausible delay: rows 0..5 of [temperature row][hardware band].
constexpr float kBuiltInTriggerDelays[6][4] = {
    {86.45356f, 88.443756f, 85.91485f, 88.43053f},   {86.49742f, 88.488945f, 85.99505f, 88.49103f},
    {86.55035f, 88.57142f, 85.97078f, 88.54514f},    {86.59241f, 88.63002f, 86.037056f, 88.60131f},
    {86.65929f, 88.721756f, 86.090996f, 88.703384f}, {86.68936f, 88.72322f, 86.16886f, 88.738785f},
};

// Ascending grid for SetTemperatureRow, in place from construction and after ZeroCorrections so
// temperature rows are valid before any image is loaded.
constexpr float kDefaultGrid[8] = {15, 25, 35, 45, 55, 65, 75, 85};

// A plausible reference ratio; anything else (zeroed or erased flash) would rescale every plan.
constexpr double kOscRatioTolerance = 1e-3;

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// floor(x) as an index clamped to lo..hi; NaN gives lo (never reaches an int conversion).
int floor_index(double x, int lo, int hi) {
    // Written as a negated comparison so NaN takes the first return; x equal to hi or above
    // returns hi without calling floor.
    if (!(x >= lo)) return lo;
    if (x >= hi) return hi;
    return static_cast<int>(std::floor(x));
}

}  // namespace

// Table A spans 10 kHz to 1 MHz in 40 steps of 0.05 decade (20 points per decade); C's 197 points
// run from 20 MHz to 1.98 GHz in 10 MHz steps.
CorrectionsLumoR::CorrectionsLumoR()
    : bandGain{}, bandAtten{}, triggerDelays{}, temperatureGrid{}, selfCalConstants{} {
    rfTables[0] = std::make_unique<RFCorr>(41, 10e3, 1e6, 0.05, kGains);        // A: 0.05 decade
    rfTables[1] = std::make_unique<RFCorr>(20, 1e6, 20e6, 1e6, kGains);         // B
    rfTables[2] = std::make_unique<RFCorr>(197, 20e6, 1.98e9, 10e6, kGains);    // C
    rfTables[3] = std::make_unique<RFCorr>(116, 1.99e9, 3.14e9, 10e6, kGains);  // D
    rfTables[4] = std::make_unique<RFCorr>(166, 3.15e9, 4.80e9, 10e6, kGains);  // E
    rfTables[5] = std::make_unique<RFCorr>(160, 4.81e9, 6.40e9, 10e6, kGains);  // F
    const double nominal[kIfTables] = {1e9, 2.5e9, 4e9, 5.6e9};
    for (int i = 0; i < kIfTables; ++i) ifTables[i] = std::make_unique<IFCorr>(nominal[i]);
    std::memcpy(temperatureGrid, kDefaultGrid, sizeof temperatureGrid);
}

CorrectionsLumoR::~CorrectionsLumoR() = default;

// Resets the ratio, RF tables and grid only; IF tables, trigger delays and self-cal constants keep
// their values.
void CorrectionsLumoR::ZeroCorrections() {
    oscRatio = 1.0;
    for (auto& t : rfTables) t->Zero();
    std::memcpy(temperatureGrid, kDefaultGrid, sizeof temperatureGrid);
}

// Returns false for a null image or a blank 8-byte start of the RF area; a checksum mismatch also
// returns false, but only after the tables, delays and grid have been copied in.
bool CorrectionsLumoR::Initialize(unsigned char* image, unsigned int) {
    ZeroCorrections();
    if (image == nullptr || tq::is_flash_blank(image + kOffsetRfTables, 8)) return false;

    // RF tables A..F lie back to back: attenuation, then gain, then temperature row.
    size_t pos = kOffsetRfTables;
    // Each Load returns its table's byte size, so pos walks tables A..F in order.
    for (auto& t : rfTables) pos += t->Load(image + pos);
    pos = kOffsetIfTables;
    for (auto& t : ifTables) {
        std::memcpy(t->values, image + pos, sizeof t->values);
        pos += sizeof t->values;
    }

    // The image holds 8 temperature rows by 4 hardware bands; an entry outside 70..120 samples
    // leaves the previous value of that slot in place.
    float delays[8][4];
    std::memcpy(delays, image + kOffsetTriggerDelays, sizeof delays);
    bool anyDelay = false;
    for (int r = 0; r < 8; ++r)
        for (int b = 0; b < 4; ++b) {
            const float d = delays[r][b];
            if (d > 70.0f && d < 120.0f) {  // NaN fails both
                triggerDelays[r][b] = d;
                anyDelay = true;
            }
        }
    // The built-in table fills rows 0..5 only; rows 6 and 7 keep their earlier values.
    if (!anyDelay) std::memcpy(triggerDelays, kBuiltInTriggerDelays, sizeof kBuiltInTriggerDelays);

    // Taken as stored; SetTemperatureRow clamps the weight if the grid holds NaN.
    std::memcpy(temperatureGrid, image + kOffsetTempGrid, sizeof temperatureGrid);

    // The image need not be word aligned: sum it through a small aligned buffer (a wrapping
    // sum of parts is the sum of the whole).
    unsigned sum = 0;
    unsigned int words[1024];
    // Example: 2500 words are summed as chunks of 1024, 1024 and 452.
    for (int at = 0; at < kChecksumWords; at += 1024) {
        const int n = std::min(1024, kChecksumWords - at);
        std::memcpy(words, image + kOffsetRfTables + static_cast<size_t>(at) * sizeof(unsigned int),
                    static_cast<size_t>(n) * sizeof(unsigned int));
        sum += tq::check_sum(words, n);
    }
    // Read by memcpy because the offset need not be aligned for a uint32_t.
    uint32_t stored;
    std::memcpy(&stored, image + kOffsetChecksum, sizeof stored);
    if (sum != stored) return false;

    // The ratio is outside the checksum: accept only a finite value close to 1.
    double ratio;
    std::memcpy(&ratio, image + kOffsetOscRatio, sizeof ratio);
    // For example 1.0005 is kept, while 1.002, 0 or infinity give 1.0.
    oscRatio = (std::isfinite(ratio) && std::fabs(ratio - 1.0) <= kOscRatioTolerance) ? ratio : 1.0;

    // The stored 40 MHz point of table C is unreliable in temperature rows 0-5: use the mean of
    // its 30 and 50 MHz neighbours there. Rows 6 and 7 stay as loaded.
    RFCorr& c = *rfTables[2];
    for (int a = 0; a < RFCorr::kAttens; ++a)
        for (int g = 0; g < kGains; ++g)
            for (int r = 0; r <= 5; ++r) {
                // In table C index 1 is 30 MHz, 2 is 40 MHz and 3 is 50 MHz (20 MHz start, 10 MHz
                // step).
                float* p = c.table[a][g][r];
                p[2] = (p[1] + p[3]) * 0.5f;
            }
    return true;
}

double CorrectionsLumoR::GetOscRatio() const { return oscRatio; }

void CorrectionsLumoR::ClearSelfCalConstants() {
    std::fill(selfCalConstants, selfCalConstants + kSelfCalConstants, 0.0);
}

void CorrectionsLumoR::SetSelfCalConstants(double* values) {
    if (values == nullptr) return;
    // Copies the whole member array, so a non-null caller must supply at least that many doubles.
    std::memcpy(selfCalConstants, values, sizeof selfCalConstants);
}

// Any out-of-range band is treated as the nearest valid band.
int CorrectionsLumoR::ClampBand(int band) const { return clamp_int(band, 0, kBands - 1); }

int CorrectionsLumoR::GetGain(int band) const { return bandGain[ClampBand(band)]; }

int CorrectionsLumoR::GetAtten(int band) const { return bandAtten[ClampBand(band)] * 10; }

// Bands 0 and 1 pick A, B or C by frequency (500 kHz gives A, 1 MHz exactly gives B, 100 MHz gives
// C); band 2 uses D, band 3 uses E, and any other band F.
const RFCorr* CorrectionsLumoR::GetBandStruct(int band, double f) const {
    switch (band) {
        case 0:
        case 1:
            if (f < rfTables[0]->stop) return rfTables[0].get();
            if (f < rfTables[1]->stop) return rfTables[1].get();
            return rfTables[2].get();
        case 2:
            return rfTables[3].get();
        case 3:
            return rfTables[4].get();
        default:
            return rfTables[5].get();
    }
}

// Manual attenuation is floor(dB/10): 25 dB gives index 2 and 30 dB gives 3. With both attenuation
// and gain manual, every band gets the clamped gain and no search runs.
int CorrectionsLumoR::Configure(double temp, const Settings& s, const SweepInfo&) {
    temperature = temp;
    refLevel = s.refLevel;
    SetTemperatureRow(temp, temperatureGrid);

    double a = s.attenuation;
    // Below zero after clamping means automatic, so -0.5 dB also selects automatic attenuation.
    if (std::isnan(a)) a = -1.0;  // never let NaN reach an index: treat as automatic
    if (a < -1.0) a = -1.0;
    if (a > 30.0) a = 30.0;
    const bool autoAtten = a < 0.0;
    for (int b = 0; b < kBands; ++b) {
        bandAtten[b] = autoAtten ? -1 : clamp_int(static_cast<int>(std::floor(a / 10.0)), 0, 3);
        bandGain[b] = -1;
    }
    if (!autoAtten && s.gain != TQ_GAIN_AUTO) {
        for (int b = 0; b < kBands; ++b) bandGain[b] = clamp_int(s.gain, 0, 3);
        return 1;
    }
    // Bands must be searched in ascending order: band 2 reads band 1's result and band 4 reads
    // band 3's.
    for (int b = 0; b < kBands; ++b) {
        double f0 = std::max(s.startFreq, lolutLumo[b].lowEdge);
        // A sweep starting above this band's upper edge is searched from the band's lower edge
        // instead.
        if (f0 > lolutLumo[b].highEdge) f0 = lolutLumo[b].lowEdge;
        GetBandGain(b, f0, s.stopFreq);
    }
    return 1;
}

// Finds the weakest point (lowest table value, gain 0, searched attenuation) between f0 and f1 in
// the band's table and chooses gain and attenuation from the headroom there.
void CorrectionsLumoR::GetBandGain(int band, double f0, double f1) {
    band = ClampBand(band);
    const RFCorr& q = *GetBandStruct(band, f0);
    const int n = q.pointCount;
    const int t = tempIndex;

    double fs = std::max(q.start, f0);
    // A range lying wholly outside the table falls back to the table's own start or stop.
    if (fs > q.stop) fs = q.start;
    double fe = std::min(q.stop, f1);
    if (fe < q.start) fe = q.stop;
    float f = static_cast<float>(fs);

    // Truncation toward zero; on the logarithmic table this lands on its last point.
    const double x = (static_cast<double>(f) - q.start) / q.step;
    // Example on table C: 125 MHz gives x = 10.5 and i = 10; a negative x starts at 0.
    int i = (x >= n - 1) ? n - 1 : (x >= 0.0 ? static_cast<int>(x) : 0);

    const bool autoAtten = bandAtten[band] < 0;
    const int searchAtten = autoAtten ? 0 : bandAtten[band];
    const float* row = q.table[searchAtten][0][t];
    float minimum = 2000.0f;
    int m = i;
    // Strict less-than keeps the first of equal minima; the frequency advances in float, matching
    // the stepping of f.
    for (;;) {
        if (row[i] < minimum) {
            minimum = row[i];
            m = i;
        }
        if (i + 1 >= n) break;
        f = static_cast<float>(static_cast<double>(f) + q.step);
        if (!(f < fe)) break;
        ++i;
    }

    // Headroom at the weakest point, row t alone; gain 2 needs 10 dB more in bands 0, 1 and 3.
    auto headroom = [&](int atten, int gain) {
        // The table value is the input level giving 0 dB, so the difference from refLevel is the
        // margin in dB.
        float v = static_cast<float>(q.table[atten][gain][t][m] - refLevel);
        if (gain == 2 && (band == 0 || band == 1 || band == 3)) v -= 10.0f;
        return v;
    };

    // Manual attenuation: the highest gain from 3 down to 1 with more than 10 dB headroom,
    // otherwise gain 0.
    if (!autoAtten) {
        int gain = 0;
        for (int g = 3; g >= 1; --g)
            if (headroom(bandAtten[band], g) > 10.0f) {
                gain = g;
                break;
            }
        bandGain[band] = gain;
        return;
    }

    GainAtten result{0, 0};
    GainAtten provisional{0, 0};
    bool taken = false;
    for (int k = 0; k < 9 && !taken; ++k) {
        if (k == 5 && refLevel > 1.0) continue;
        const GainAtten p = g_auto_table[k];
        const float v = headroom(p.atten, p.gain);
        // NaN headroom fails this test and the candidate is skipped.
        if (!(v > 10.0f)) continue;
        if (p.gain != 1 || refLevel <= -9.0 || p.atten != 0) {
            result = p;
            taken = true;
        } else if (v >= 16.0f) {
            result = {2, 3};
            taken = true;
        } else {
            provisional = {2, 3};
        }
    }
    // With no candidate passing, the result is {2,3} if it was recorded, else {0,0}.
    if (!taken) result = provisional;

    // Band 4 follows band 3: with band 3 at gain 1, attenuation index 0 becomes 1 and 2 becomes 3.
    if (band == 4 && bandGain[3] == 1) {
        if (bandAtten[3] == 0)
            result.atten = 1;
        else if (bandAtten[3] == 2)
            result.atten = 3;
    }
    if (band == 2) {
        if (bandGain[1] == 1 && bandAtten[1] == 0) {
            result = {1, 2};
        } else if (bandGain[1] == 2 && bandAtten[1] == 2 && result.gain == 2 && result.atten == 2) {
            result = {2, 3};
        }
    }
    bandGain[band] = result.gain;
    bandAtten[band] = result.atten;
}

// 576 points 39062.5 Hz apart span -11.25..+11.25 MHz of IF; fIf = 0 gives x = 288 and the value
// -selfCalConstants[288].
double CorrectionsLumoR::GetSelfCalCorrection(double fIf) const {
    const double x = (fIf + 11.25e6) / 39062.5;
    const int i = floor_index(x, 0, kSelfCalConstants - 2);
    const float a = static_cast<float>(x - i);  // outside 0..1 beyond the ends: extrapolates
    return -((1.0f - a) * selfCalConstants[i] + a * selfCalConstants[i + 1]);
}

double CorrectionsLumoR::GetIFCorrection(int band, double fIf, double shift) const {
    band = ClampBand(band);
    // Bands 0 and 1 share IF table 0; bands 2..4 use tables 1..3.
    const IFCorr& table = *ifTables[band <= 1 ? 0 : band - 1];
    // fIf = 0 with no shift gives y = 150, the middle of the 301 points; rows t and t+1 exist
    // because tempIndex is at most 6.
    const double y = (30e6 - fIf + shift) / 200e3;
    const int j = floor_index(y, 0, IFCorr::kPoints - 2);
    const float b = static_cast<float>(y - j);
    const float w = tempWeight;
    const int t = tempIndex;
    const float* v0 = table.values[t];
    const float* v1 = table.values[t + 1];
    const float corr =
        (v0[j] * (1.0f - b) + v0[j + 1] * b) * (1.0f - w) + (v1[j] * (1.0f - b) + v1[j + 1] * b) * w;
    return -corr + GetSelfCalCorrection(fIf);
}

double CorrectionsLumoR::GetSingleCorrection(int band, double frequency, double fIf, double shift) const {
    band = ClampBand(band);
    const double cIf = GetIFCorrection(band, fIf, shift);
    // The RF point is looked up at frequency plus IF offset, and that sum also chooses the table.
    double F = frequency + fIf;
    const RFCorr& q = *GetBandStruct(band, F);
    const int n = q.pointCount;
    int lo = 0;
    int hi = 0;
    float r = 0.0f;
    if (&q == rfTables[0].get()) {
        if (F < 0.0) F += 10e6;
        // At or below 0 Hz the logarithm is -inf or NaN: point 0 alone, as below 10 kHz.
        const double L = F > 0.0 ? 20.0 * std::log10(F / 10e3) : -1.0;
        if (L >= 0.0) {
            const double fl = std::floor(L);
            if (fl + 1.0 >= n) {
                hi = n - 1;
                lo = n - 2;
            } else {
                lo = static_cast<int>(fl);
                hi = lo + 1;
            }
            r = static_cast<float>(L - fl);
        }
    } else {
        const double x = (F - q.start) / q.step;
        if (std::isnan(x)) {
            lo = 0;
            hi = 1;
        } else {
            const double tr = std::trunc(x);
            if (tr + 1.0 >= n) {
                hi = n - 1;
                lo = n - 2;
            } else if (tr < 0.0) {
                lo = 0;
                hi = 1;
            } else {
                lo = static_cast<int>(tr);
                hi = lo + 1;
            }
            // r is not clamped: x = -0.5 gives lo = 0, r = -0.5, extrapolating from the first two
            // points.
            r = static_cast<float>(x - lo);
        }
    }
    // Clamped so any stored value, including -1, indexes the table.
    const int atten = clamp_int(bandAtten[band], 0, 3);
    const int gain = clamp_int(bandGain[band], 0, kGains - 1);
    const int t = tempIndex;
    const float w = tempWeight;
    const float* p0 = q.table[atten][gain][t];
    const float* p1 = q.table[atten][gain][t + 1];
    const float rf = (p0[lo] * (1.0f - r) + p0[hi] * r) * (1.0f - w) + (p1[lo] * (1.0f - r) + p1[hi] * r) * w;
    return rf + cIf;
}

void CorrectionsLumoR::BuildCorrectionArray(const Device* dev) {
    TQ_ASSERT(dev);
    const SweepInfo& info = dev->sweepInfo;
    // 20000 kHz makes the narrow-band term in BuildCorrectionVector zero.
    int lo0 = 20000;  // no narrow-band offset
    if (info.decimation > 1 && dev->narrowSweep != nullptr) lo0 = dev->narrowSweep->loKHz[0];
    BuildCorrectionVector(dev->mode, *dev->settings, info, lo0);
}

void CorrectionsLumoR::BuildCorrectionVector(int mode, const Settings& s, const SweepInfo& plan,
                                             int narrowLoKHz0) {
    const SweepInfo* info = &plan;
    std::vector<double>& out = correctionArray;
    // Zero span fills the trace with one value at the centre frequency, or 0 in full-scale mode.
    if (mode == TQ_MODE_ZERO_SPAN) {
        out.resize(static_cast<size_t>(std::max(info->traceLength, 0)));
        const double v = s.fullScale ? 0.0 : GetSingleCorrection(info->band, s.centerFreq, 0.0, 0.0);
        std::fill(out.begin(), out.end(), v);
    } else {
        TQ_ASSERT(info->patchInfo.NumPatches() == info->stepCount);
        const PatchInfo& patches = info->patchInfo;
        const int decimation = std::max(info->decimation, 1);
        // Each patch owns a block of c values. Example: FFT size 1024, decimation 1 gives c = 256
        // and h = 128, so the first bin's IF is (ifOffsetBins - 128) times binSize.
        const int c = info->fftSize / (4 * decimation);
        const int h = info->fftSize / (8 * decimation);
        const int count = patches.NumPatches();
        if (c <= 0) {
            out.clear();
        } else {
            out.resize(static_cast<size_t>(count) * static_cast<size_t>(c));
        }
        for (int i = 0; i < count && c > 0; ++i) {
            const Patch& p = patches[i];
            double fIf = (p.ifOffsetBins - h) * info->binSize;
            if (decimation > 1) fIf += (narrowLoKHz0 - 20000) * 1000.0;
            const bool slope = p.centerFreq > 19.9e6 && p.centerFreq < 130.1e6;
            // A patch never writes into its neighbour's block.
            const int bins = std::min(p.binCount, c);
            double* dst = out.data() + static_cast<size_t>(i) * static_cast<size_t>(c);
            for (int k = 0; k < bins; ++k) {
                double v;
                if (s.fullScale) {
                    v = GetSelfCalCorrection(fIf);
                } else {
                    v = GetSingleCorrection(p.band, p.centerFreq, fIf, p.ifShift);
                    // Example: centre 75 MHz and fIf 10 MHz adds 0.5 * 0.5 = 0.25 dB.
                    if (slope) v += (150e6 - p.centerFreq) / 150e6 * fIf / 20e6;
                }
                dst[k] = v;
                fIf += info->binSize;
            }
        }
    }
    // Linear output is 10^(dB/20): 6 dB becomes about 1.995.
    if (!s.logScale)
        for (double& v : out) v = std::pow(10.0, 0.05 * v);
}

int CorrectionsLumoR::GetTriggerDelay(double frequency) const {
    const int hb = clamp_int(get_hardware_band_LumoR(frequency), 0, 3);
    const int t = tempIndex;
    const float w = tempWeight;
    // Example: weight 0.25 between 86.4 and 86.8 gives 86.5 before tq::round_to_int.
    const float d = (1.0f - w) * triggerDelays[t][hb] + w * triggerDelays[t + 1][hb];
    return tq::round_to_int(d);
}
