// Calibration object of the second model. No analyser of this model reaches the library (no USB
// product identifier leads to it), so most operations are stubs; the tables have the first
// model's shape without its two lowest RF tables, plus a rough-gain table like the third model's.
#pragma once

#include <cstdint>
#include <memory>

#include "corrections.h"

struct PatchInfo;

class CorrectionsLumoT : public Corrections {
  public:
    // Where Initialize reads the calibration data.
    static constexpr unsigned kOffsetBlankTest = 256;
    static constexpr unsigned kOffsetIfTables[4] = {584, 8776, 16968, 25160};  // float[8][301] each
    static constexpr unsigned kOffsetTempGrid = 39112;                        // float[8]
    static constexpr unsigned kOffsetTriggerDelays = 39144;                   // float[8 rows][4 bands]
    static constexpr unsigned kOffsetOscRatio = 39272;                        // double
    // The four RF tables follow the ratio back to back, attenuation (4), gain (4), row (8).
    static constexpr unsigned kOffsetRfTables = 39280;

    static constexpr int kRfTables = 4;
    static constexpr int kIfTables = 4;
    static constexpr int kGains = 4;
    static constexpr int kRoughGains = 310;  // one byte per 20 MHz from 0 Hz

    CorrectionsLumoT();
    ~CorrectionsLumoT() override;

    // Bytes Initialize reads from its data.
    static std::size_t LayoutBytes();

    bool Initialize(unsigned char* data, unsigned int) override;
    int Configure(double temperature, const Settings& s, const SweepInfo& info) override;  // 1, changes nothing
    int GetGain(int band) const override;                                                  // 0
    int GetAtten(int band) const override;                                                 // 0 dB
    void BuildCorrectionArray(const Device* dev) override;                                 // builds nothing
    void ZeroCorrections() override;
    // The temperature blend of the band's column of the delay table, rounded; from 4.81 GHz on
    // (a band the four columns do not cover) the last column's.
    int GetTriggerDelay(double frequency) const override;
    void ClearSelfCalConstants() override;
    void SetSelfCalConstants(double* values) override;

    void SetRoughGains(const unsigned char* gains);  // kRoughGains bytes
    int GetRoughGainIndex(double frequency) const;
    uint8_t GetRoughGain(double frequency) const;
    // Writes nothing: this model's commands carry no rough-gain list.
    int GetRoughGainArray(unsigned char* out, const PatchInfo& patches) const;
    const RFCorr* GetBandStruct(int band, double frequency) const;
    double GetIFCorrection(int band, double fIf, double shift) const;                      // 0 dB
    double GetSingleCorrection(int band, double frequency, double fIf, double shift) const;  // 0 dB
    void SolveGainAtten(double, double) {}

    int gain = 0;
    int atten = 0;
    std::unique_ptr<RFCorr> rfTables[kRfTables];
    std::unique_ptr<IFCorr> ifTables[kIfTables];
    float triggerDelays[8][4];
    float temperatureGrid[8];
    uint8_t roughGains[kRoughGains];
    double selfCalConstants[kSelfCalConstants];
};
