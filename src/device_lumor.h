// First model: open sequence, IF self-calibration, sweep plan and the sweep command.
#pragma once

#include <cstdint>

#include "device.h"
#include "tq_lib.h"

// Control descriptor of one step record, from which PackSettings makes the four control bytes.
#pragma pack(push, 1)
struct s3Ctrl_t {
    int8_t loType;       // hwBand of the band-table or residual-table row
    uint8_t atten;       // dB, 0..30
    uint8_t gain;        // 0..3
    uint8_t unused;
    uint8_t log2Ppf;     // floor(log2(packets per step)), exact
    uint8_t realTime;    // a streaming record
    uint8_t ppfNotPow2;  // packets per step not a power of two
};
#pragma pack(pop)
static_assert(sizeof(s3Ctrl_t) == 7, "control descriptor is 7 bytes");

struct bandRow_t;
struct residualRow_t;

// The first model. Its plans are also the third model's (DeviceVesk), which overrides the model
// hooks below: tables, LO words, control word, the gain of a record and the command's tail.
class DeviceLumo : public Device {
public:
    explicit DeviceLumo(CypressInterface* iface);
    ~DeviceLumo() override;

    int OpenDevice() override;
    int CloseDevice() override;
    int InitCorrections() override;
    // 0, or a negative status when the measurement failed (no data, lost pairs or values that
    // are not finite, after kSelfCalAttempts tries); the constants and IF centre of the previous
    // calibration then stay in force.
    int SelfCalIF() override;
    int ConfigureSweepMode() override;
    int ConfigureRealTime(unsigned flag) override;
    int ConfigureZeroSpan(unsigned flag) override;
    int ConfigureTimeGate() override;
    int ConfigureRawStream(unsigned flag) override;
    int ConfigureRawSweep(bool loop) override;
    int ConfigureAudioDemod() override;
    int CheckAudioCentre(double centre) const override;

    int PrepForSelfCal();
    int ConfigureIFSelfCal(int half);
    // The sweep command of the sweep, zero-span and time-gate plans into `command`, with one patch
    // per step; posts nothing. 0, or a negative status when the model cannot carry the plan.
    virtual int SetupCommand();
    // The one-record streaming command of real time, raw stream and audio for `centre` (on the
    // analyser's clock) into `command`, with its patch; posts nothing. 0, or a negative status as
    // SetupCommand.
    virtual int SetupRealTimeCommand(double centre);
    // Enters `streamMode` and posts the stream command the plan built, waiting for its send. When
    // the analyser never got it (or is gone), no data will come: the device is left idle, as a
    // refused plan leaves it, and the status returned.
    int PostStreamCommand(int streamMode);
    // Tunes fc (on the analyser's clock) to the 400 kHz LO grid shared by the streaming modes and
    // the time gate, optionally less the IF centre offset measured by the self-calibration:
    // writes the LO into the settings copy and `sweepInfo.loFreq`, the IF offset fraction into
    // `sweepInfo.ifOffsetFrac`, and returns the IF offset fc - LO in Hz.
    double TuneToStreamGrid(double fc, bool withSelfCal);
    // The settings copy's range LO - span/2 + off .. LO + span/2 + off and the first-bin
    // frequency from it, for a plan tuned by TuneToStreamGrid.
    void SetStreamRange(double span, double off);
    // The 20 MHz step records of a raw sweep (single, or looping with `loop`) into `command`, from
    // the plan's packets per step and step count and the settings' start, gain and attenuation.
    // 0, or TQ_ERR_INVALID_PARAMETER (command untouched) when the steps leave the band table or
    // need more records than the block holds. Enters no patch and posts nothing.
    int SetupRawSweepCommand(bool loop);
    virtual void PackSettings(const s3Ctrl_t* descriptor, unsigned char* control) const;

    // ---- model hooks (first model's values here) ----
    // The LO words of a step record.
    struct StepWords {
        int lo1Word;
        int lo2Word;
        int lo1Step;
    };
    // Software band of a frequency in the model's band table (the row count at or above its top).
    virtual int BandOf(double f) const;
    virtual const bandRow_t* BandTable(int* rows) const;
    virtual const residualRow_t* ResidualTable(int* rows) const;
    // Words of a band record whose first step is at f: first LO at f plus the row's offset and
    // the shift, second LO at the row's value plus the shift, the first LO's step from the plan's
    // 100 kHz step word.
    virtual StepWords BandWords(const bandRow_t& row, double f, double shift, int stepWord) const;
    // Words of a spur-avoiding capture (absolute LOs, one step).
    virtual StepWords ResidualWords(const residualRow_t& row) const;
    // Gain and attenuation of a record in software band `band`, after Corrections::Configure.
    virtual void RecordLevels(int band, s3Ctrl_t* descriptor) const;
    // The sweep plan refuses an RBW above the span.
    virtual bool RefusesRbwAboveSpan() const { return true; }
    // Packets of a zero-span or time-gate capture that must hold at least `packets`: the first
    // model takes the smallest count of its packets-per-step form; 0 when none fits.
    virtual int CapturePackets(int packets) const { return tq::get_min_ppf(packets); }
    // The frequency a band record planned for f really brings to the IF centre, as its LO words
    // tune it: the first LO of types 2 and 3 counts 200 kHz, so an odd multiple of 100 kHz there
    // (half of the zero-span grid's 500 kHz points) lands 100 kHz below f.
    virtual double TunedFrequency(double f) const;
    // Called by the sweep and streaming builders once the records and patches are complete:
    // 0, or a negative status when the command cannot carry the plan.
    virtual int FinishCommand() { return 0; }

    // Edge search and centre offset of a normalised 576-value IF response (values in dB,
    // mean of the central half 0): the IF centre offset as a fraction of 20 MHz.
    static double IfFracFromResponse(const double* values);

    static constexpr int kSelfCalValues = 576;
    // Tries of a self-calibration that lost data and of a flash block read that failed.
    static constexpr int kSelfCalAttempts = 3;
    static constexpr int kFlashAttempts = 3;

protected:
    // For the models that plan as this one does: their constructors make their own settings copy
    // and calibration object.
    struct OwnModelClasses {};
    DeviceLumo(CypressInterface* iface, OwnModelClasses);

private:
    // Undoes a plan that failed after building its engine: idle, no engine, no patches.
    void DropPlan();
    // A capture plan's (zero span, time gate) calibration and command: corrections for the plan,
    // the command, the correction array and the trigger delay at info's LO. A command that cannot
    // be built drops the plan; its status is returned.
    int SetupCaptureCommand(SweepInfo& info);

    // One measurement of the 576 IF response values (both halves): 0 when every pair arrived
    // and a temperature came with them; kSilent when the analyser sent nothing; else the status.
    int MeasureIfResponse(double* values);
    static constexpr int kSilent = -1000;

    // Last good self-calibration: restored when a new measurement fails.
    double goodSelfCal[kSelfCalValues] = {};
    double goodSelfCalIfFrac = 0.0;
};
