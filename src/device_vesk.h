// Third model (to 12.4 GHz): its open, and the first model's plans with its own tables, LO words,
// control word, one gain and attenuation for every band and the rough-gain list in every sweep and
// streaming command.
#pragma once

#include "device_lumor.h"

class CorrectionsVesk;

class DeviceVesk : public DeviceLumo {
public:
    explicit DeviceVesk(CypressInterface* iface);
    ~DeviceVesk() override;

    int OpenDevice() override;
    int CloseDevice() override;
    // Loads the calibration file; the open never fails on its account. Always 0.
    int InitCorrections() override;
    // This model has no IF self-calibration: 0, nothing done.
    int SelfCalIF() override;
    // The first model's real-time plan; a span outside 200 kHz..20 MHz gives TQ_ERR_INVALID_SPAN
    // and an RBW outside 2,465..631,250 Hz TQ_ERR_BANDWIDTH, and a sweep time raised to 16 ms
    // TQ_WARN_ADJUSTED_PARAMETER.
    int ConfigureRealTime(unsigned flag) override;
    // No audio on this model: 0, nothing built, the device stays idle.
    int ConfigureAudioDemod() override;
    // The first model's zero-span plan; no calibration value enters the video trigger's level.
    int ConfigureZeroSpan(unsigned flag) override;
    // The first model's raw-sweep plan, with the rough-gain list of the raw sweep's own steps at
    // the configured gain; TQ_ERR_INVALID_PARAMETER (device idle) when they need more than 128 pairs.
    int ConfigureRawSweep(bool loop) override;

    // ---- model hooks ----
    void PackSettings(const s3Ctrl_t* descriptor, unsigned char* control) const override;
    int BandOf(double f) const override;
    const bandRow_t* BandTable(int* rows) const override;
    const residualRow_t* ResidualTable(int* rows) const override;
    StepWords BandWords(const bandRow_t& row, double f, double shift, int stepWord) const override;
    StepWords ResidualWords(const residualRow_t& row) const override;
    void RecordLevels(int band, s3Ctrl_t* descriptor) const override;
    bool RefusesRbwAboveSpan() const override { return false; }
    // A power of two of packets.
    int CapturePackets(int packets) const override;
    // The 400 kHz step of the first LO nearest f (up to 200 kHz from it).
    double TunedFrequency(double f) const override;
    // Writes the rough-gain list into command bytes 528-783; TQ_ERR_INVALID_PARAMETER when the
    // plan's rough gains need more than the list's 128 pairs.
    int FinishCommand() override;

    // The path of the calibration file of serial number `serial` ("<serial>.dat" in the
    // application data directory), or false when there is none or it would exceed 255 characters.
    static bool CalibrationFilePath(unsigned serial, char* out, std::size_t size);

    // The third model's band lookup and its control word's band-select and LO-select bits.
    static int BandSelect(int loType);
    static int LoSelect(int loType);

protected:
    // For the second model, which plans its sweep as this one does with its own classes.
    DeviceVesk(CypressInterface* iface, OwnModelClasses tag);

private:
    CorrectionsVesk* VeskCorrections() const;
    // Writes the rough-gain list of the raw sweep in `command` into bytes 528-783.
    int WriteRawSweepRoughGains();
};
