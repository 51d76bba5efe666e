// Calibration object of the third model: one gain and one attenuation for every band, an IF-only
// correction vector, and the rough-gain table the application sets and the sweep and streaming
// commands carry as a run-length list.
#pragma once

#include <cstdint>
#include <memory>

#include "corrections.h"

struct PatchInfo;

class CorrectionsVesk : public Corrections {
  public:
    // The calibration file (named after the serial number, in the application data directory):
    // at most this many bytes are read.
    static constexpr unsigned kFileSize = 1572864;
    // Where the data lie in it. Bytes 256-263 all 0xFF mark a file without calibration.
    static constexpr unsigned kOffsetBlankTest = 256;
    static constexpr unsigned kOffsetTempGrid = 116508;       // float[8], degrees C
    static constexpr unsigned kOffsetTriggerTable = 116540;   // float[8 temperature rows][12 bands]
    // The five RF tables follow the trigger table back to back, each as runs of its points in the
    // order attenuation (4), gain (6), temperature row (8).
    static constexpr unsigned kOffsetRfTables = 116924;

    static constexpr int kBands = 12;
    static constexpr int kRfTables = 5;
    static constexpr int kIfTables = 5;
    static constexpr int kGains = 6;
    static constexpr int kRoughGains = 620;  // one byte per 20 MHz from 0 Hz
    static constexpr int kRoughPairs = 128;  // (count, gain) pairs in command bytes 528-783
    static constexpr int kRoughListBytes = 2 * kRoughPairs;
    static constexpr int kMaxAtten = 30;     // dB: the control word's attenuation field
    static constexpr int kMaxGain = 4;

    CorrectionsVesk();
    ~CorrectionsVesk() override;

    // Bytes the calibration data must hold to be taken (blank test, grid, trigger table and RF
    // tables); a shorter file is treated as no calibration.
    static std::size_t LayoutBytes();

    bool Initialize(unsigned char* data, unsigned int) override;
    int Configure(double temperature, const Settings& s, const SweepInfo& info) override;
    int GetGain(int band) const override;   // the one gain of every band
    int GetAtten(int band) const override;  // dB, 0..30, for every band
    void BuildCorrectionArray(const Device* dev) override;
    void ZeroCorrections() override;
    int GetTriggerDelay(double frequency) const override;  // always 0
    void ClearSelfCalConstants() override;
    void SetSelfCalConstants(double* values) override;

    // The vector builder behind BuildCorrectionArray, fed with the device's mode, settings copy
    // and plan.
    void BuildCorrectionVector(int mode, const Settings& s, const SweepInfo& info);

    // Copies kRoughGains bytes; they take effect in the next plan's command.
    void SetRoughGains(const unsigned char* gains);
    int GetRoughGainIndex(double frequency) const;
    uint8_t GetRoughGain(double frequency) const;
    // The run-length list of (count, gain) pairs for a command, one count per patch of `patches`
    // (a new pair at every change of band or rough gain, and after 255 steps), with the gain
    // offset of the configured gain added to the gain byte of all 128 pairs. `out` is the command
    // at byte 528; its 256 bytes are cleared first, so nothing of an earlier command survives.
    // Returns the pairs written, or -1 when the list needs more than 128 pairs (then `out` is
    // left as it was: a list cut short would give the analyser wrong gains).
    int GetRoughGainArray(unsigned char* out, const PatchInfo& patches) const;

    double GetIFCorrection(int band, double fIf, double shift) const;
    double GetSingleCorrection(int band, double frequency, double fIf, double shift) const;
    const RFCorr* GetBandStruct(int band, double frequency) const;
    void SolveGainAtten(double, double) {}

    // The offset the configured gain adds to every rough gain byte.
    uint8_t GainOffset() const;

    int gain = 0;   // Settings::gain, negative as 0
    int atten = 0;  // Settings::attenuation in whole dB, negative as 0
    std::unique_ptr<RFCorr> rfTables[kRfTables];
    std::unique_ptr<IFCorr> ifTables[kIfTables];
    float bandTriggerTable[8][kBands];  // loaded, read by nothing
    float temperatureGrid[8];
    uint8_t roughGains[kRoughGains];
    double selfCalConstants[kSelfCalConstants];  // nothing sets or reads them on this model
};
