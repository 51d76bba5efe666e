// Calibration object of the first model: loaded from the 512 KiB flash image.
#pragma once

#include <memory>

#include "corrections.h"

class CorrectionsLumoR : public Corrections {
  public:
    // Layout of the flash image (blocks 8..15, little-endian).
    static constexpr unsigned kImageSize = 524288;
    static constexpr unsigned kOffsetRfTables = 256;
    static constexpr unsigned kOffsetIfTables = 358656;
    static constexpr unsigned kOffsetTempGrid = 397184;
    static constexpr unsigned kOffsetTriggerDelays = 397216;
    static constexpr unsigned kOffsetOscRatio = 397344;
    static constexpr unsigned kOffsetChecksum = 397352;
    static constexpr int kChecksumWords = 99272;  // bytes 256..397343

    static constexpr int kBands = 5;
    static constexpr int kRfTables = 6;
    static constexpr int kIfTables = 4;
    static constexpr int kGains = 4;

    CorrectionsLumoR();
    ~CorrectionsLumoR() override;

    bool Initialize(unsigned char* image, unsigned int) override;
    int Configure(double temperature, const Settings& s, const SweepInfo& info) override;
    int GetGain(int band) const override;
    int GetAtten(int band) const override;
    void BuildCorrectionArray(const Device* dev) override;
    void ZeroCorrections() override;
    int GetTriggerDelay(double frequency) const override;
    void ClearSelfCalConstants() override;
    void SetSelfCalConstants(double* values) override;
    virtual double GetOscRatio() const;

    // The vector builder behind BuildCorrectionArray, fed with what it reads from the device:
    // its mode, settings copy, plan and (decimated sweeps only) the narrow engine's first
    // oscillator frequency in kHz.
    void BuildCorrectionVector(int mode, const Settings& s, const SweepInfo& info, int narrowLoKHz0);

    const RFCorr* GetBandStruct(int band, double frequency) const;
    void GetBandGain(int band, double f0, double f1);
    double GetIFCorrection(int band, double fIf, double shift) const;
    double GetSingleCorrection(int band, double frequency, double fIf, double shift) const;
    double GetSelfCalCorrection(double fIf) const;

    int bandGain[kBands];
    int bandAtten[kBands];
    std::unique_ptr<RFCorr> rfTables[kRfTables];  // A..F
    std::unique_ptr<IFCorr> ifTables[kIfTables];  // bands {0,1}, 2, 3, 4
    float triggerDelays[8][4];                    // [temperature row][hardware band], samples
    float temperatureGrid[8];
    double selfCalConstants[kSelfCalConstants];  // dB at IF -11.25 MHz + k * 39062.5 Hz

  private:
    int ClampBand(int band) const;
};
