// Calibration object interface shared by the three analyser models.
#pragma once

#include <cstddef>
#include <vector>

class Settings;
struct SweepInfo;
class Device;

// RF table of one frequency range: value = input level in dBm that gives a raw 0 dB result.
// table[attenuation][gain][temperature row] points at pointCount floats.
struct RFCorr {
    static constexpr int kAttens = 4;
    static constexpr int kMaxGains = 6;
    static constexpr int kTempRows = 8;

    int pointCount;
    double start;  // Hz, first point
    double stop;   // Hz, last point
    double step;   // Hz between points (0.05 decade for a logarithmic table)
    float* table[kAttens][kMaxGains][kTempRows];

    // gains: 4 for the first model, 6 for the third. Values start at 0.
    RFCorr(int pointCount, double start, double stop, double step, int gains);
    RFCorr(const RFCorr&) = delete;
    RFCorr& operator=(const RFCorr&) = delete;

    int Gains() const { return gains_; }
    // Every value to 0.
    void Zero();
    // Copies the values from `src`, stored as runs of pointCount floats in the order attenuation,
    // gain, temperature row (little-endian, any alignment); returns the bytes read.
    std::size_t Load(const unsigned char* src);
    // Bytes Load reads.
    std::size_t Bytes() const { return storage_.size() * sizeof(float); }

  private:
    int gains_;
    std::vector<float> storage_;
};

// IF response table: 8 temperature rows of 301 points, 200 kHz apart.
struct IFCorr {
    static constexpr int kTempRows = 8;
    static constexpr int kPoints = 301;

    double nominalFreq;  // Hz, informative only
    float values[kTempRows][kPoints];

    explicit IFCorr(double nominal);
};

class Corrections {
  public:
    static constexpr int kSelfCalConstants = 576;

    Corrections() = default;
    Corrections(const Corrections&) = delete;
    Corrections& operator=(const Corrections&) = delete;

    // Virtual order matters to nothing outside this library, but is kept as documented.
    virtual ~Corrections() = default;
    // Loads calibration data from a byte image; the second argument is ignored by every model.
    virtual bool Initialize(unsigned char* data, unsigned int) = 0;
    // Fixes temperature row/weight and gain/attenuation of every band; always returns 1.
    virtual int Configure(double temperature, const Settings& s, const SweepInfo& info) = 0;
    virtual int GetGain(int band) const = 0;   // gain index for step records
    virtual int GetAtten(int band) const = 0;  // attenuation in dB for step records
    virtual void BuildCorrectionArray(const Device* dev) = 0;
    virtual void ZeroCorrections() = 0;
    // External-trigger delay in samples of the 80 MS/s stream at a tuning frequency (Hz).
    virtual int GetTriggerDelay(double frequency) const = 0;
    virtual void ClearSelfCalConstants() = 0;
    // Copies kSelfCalConstants values; null changes nothing.
    virtual void SetSelfCalConstants(double* values) = 0;

    double oscRatio = 1.0;
    std::vector<double> correctionArray;
    double temperature = 0.0;  // degrees C given to the last Configure
    double refLevel = 0.0;     // dBm given to the last Configure
    int tempIndex = 0;         // row t of the temperature grid; rows t and t+1 are blended
    float tempWeight = 0.0f;   // weight of row t+1

  protected:
    // Temperature row and weight over an ascending 8-value grid (shared by the models).
    void SetTemperatureRow(double t, const float grid[8]);
};

// The rough-gain grid of the models that have one: index of the 20 MHz point nearest f (a
// frequency halfway between two points takes the lower), clamped to 0..count-1; NaN gives 0.
int rough_gain_index(double f, int count);
