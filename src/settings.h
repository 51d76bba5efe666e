// The configuration record of one analyser and its per-model limits.
//
// Two records exist per open handle: the handle's record, which the exported configuration
// functions validate into, and the device's own copy, which Device::Initiate overwrites from the
// handle's record before every plan. Each Config* operation tests its arguments in a fixed order,
// returns the first failing status and changes nothing on failure.
#pragma once

// Demodulation settings, in the order the audio engine and the public interface exchange them.
struct AudioConfig {
    int type;             // TqDemodType
    double centerFreq;    // Hz
    double ifBandwidth;   // Hz
    double highPassFreq;  // Hz, audio high-pass corner
    double lowPassFreq;   // Hz, audio low-pass corner
    double fmDeemphasis;  // microseconds
};

class Settings {
  public:
    // Constructor defaults of the time-gate, trigger and audio fields, plus the factory defaults
    // (LoadDefault's values), so a record is never half initialised. The model subclasses'
    // constructors then call their own LoadDefault, as every place that makes a record does.
    Settings();
    virtual ~Settings();

    // Copies every field except zeroSpanFrequency; the target keeps its own class.
    Settings& operator=(Settings const& other);

    virtual void LoadDefault() = 0;
    virtual void PrepSelfCal() = 0;
    virtual int ConfigAcquisition(unsigned detector, unsigned scale) = 0;
    virtual int ConfigCenterSpan(double center, double span) = 0;
    virtual int ConfigLevel(double refLevel, double attenuation) = 0;
    virtual int ConfigGain(int gain) = 0;
    virtual int ConfigSweepCoupling(double rbw, double vbw, double sweepTime, unsigned rbwType,
                                    unsigned rejection) = 0;
    virtual int ConfigWindow(unsigned window) = 0;
    virtual int ConfigProcUnits(unsigned units) = 0;

    // Fields, in declaration order. Time gate (seconds).
    double gateDelay;
    double gateLength;
    double gateTimeout;
    // Trigger.
    double triggerLevel;    // dBm, video trigger level
    int triggerType;        // TqTrigger
    int triggerEdge;        // TqEdge
    double triggerTimeout;  // s, 0.001..0.256 once set
    AudioConfig audio;
    // Frequency range (Hz).
    double startFreq;
    double stopFreq;
    double centerFreq;
    double span;
    // Level.
    double refLevel;     // dBm, at most 20
    double attenuation;  // dB, at most 30; negative means automatic
    int gain;            // TQ_GAIN_AUTO or a gain index
    // Bandwidths and sweep.
    double rbw;        // Hz
    double vbw;        // Hz
    double sweepTime;  // s, 1e-5..0.1 once set
    int rbwType;       // TqRbwType
    bool rejection;    // TqRejection
    bool rawSweepLoOverride;
    int window;                   // TqWindow
    double nonNativeWindowParam;  // rbw * 0.625 * fftSize / 80e6 of a non-native RBW
    int videoUnits;               // TqVideoUnits
    int detector;                 // TqDetector
    bool logScale;                // dBm rather than mV
    bool fullScale;               // relative to ADC full scale, no RF amplitude calibration
    bool zeroSpanFrequency;       // zero-span trace of frequency instead of power (device copy only)

  protected:
    Settings(Settings const&) = default;

    // The shared bodies; each model passes its two limits.
    void SetFactoryDefaults();
    void SetSelfCalDefaults();
    int DoConfigAcquisition(unsigned detector, unsigned scale);
    int DoConfigCenterSpan(double center, double span, double maxStopFreq);
    int DoConfigLevel(double refLevel, double attenuation);
    int DoConfigGain(int gain, int maxGain);
    int DoConfigSweepCoupling(double rbw, double vbw, double sweepTime, unsigned rbwType, unsigned rejection);
    int DoConfigWindow(unsigned window);
    int DoConfigProcUnits(unsigned units);
};

// The spectrum fields a swept engine copies at construction: the device's settings copy is
// rewritten by the next initiate or self-calibration while the engine may still be alive.
struct SpectrumSettings {
    explicit SpectrumSettings(const Settings* s);
    int rbwType;
    double rbw;
    double vbw;
    double windowParam;
    int window;
    int videoUnits;
    int detector;
    bool logScale;
};

namespace tq {
// FFT length for the record's Settings::rbw and Settings::rbwType (tq_lib's rule, which takes the
// two values).
int get_fft_size(const Settings* settings);
}  // namespace tq

// The three models' records differ only in the highest stop frequency and the gain range.
template <long long MaxStopHz, int MaxGain>
class SettingsModel : public Settings {
  public:
    static constexpr double kMaxStopFreq = static_cast<double>(MaxStopHz);
    static constexpr int kMaxGain = MaxGain;

    void LoadDefault() override { SetFactoryDefaults(); }
    void PrepSelfCal() override { SetSelfCalDefaults(); }
    int ConfigAcquisition(unsigned detector, unsigned scale) override {
        return DoConfigAcquisition(detector, scale);
    }
    int ConfigCenterSpan(double center, double span) override {
        return DoConfigCenterSpan(center, span, kMaxStopFreq);
    }
    int ConfigLevel(double refLevel, double attenuation) override {
        return DoConfigLevel(refLevel, attenuation);
    }
    int ConfigGain(int gain) override { return DoConfigGain(gain, kMaxGain); }
    int ConfigSweepCoupling(double rbw, double vbw, double sweepTime, unsigned rbwType,
                            unsigned rejection) override {
        return DoConfigSweepCoupling(rbw, vbw, sweepTime, rbwType, rejection);
    }
    int ConfigWindow(unsigned window) override { return DoConfigWindow(window); }
    int ConfigProcUnits(unsigned units) override { return DoConfigProcUnits(units); }
    using Settings::operator=;

  protected:
    SettingsModel() = default;
};

// First model: stop up to 6.5 GHz, gain -1..3.
class SettingsLumoR final : public SettingsModel<6500000000LL, 3> {
  public:
    SettingsLumoR() { LoadDefault(); }
    using Settings::operator=;
};

// Second model: the first model's limits.
class SettingsLumoT final : public SettingsModel<6500000000LL, 3> {
  public:
    SettingsLumoT() { LoadDefault(); }
    using Settings::operator=;
};

// Third model: stop up to 12.4 GHz, gain -1..4.
class SettingsVesk final : public SettingsModel<12400000000LL, 4> {
  public:
    SettingsVesk() { LoadDefault(); }
    using Settings::operator=;
};
