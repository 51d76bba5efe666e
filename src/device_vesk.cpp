#include "device_vesk.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "corrections_vesk.h"
#include "engine_zerospan.h"
#include "settings.h"
#include "tq_lib.h"

namespace {

// Band-select (byte 3 bits 5-7) and LO-select (byte 1 low nibble) bits of LO types 0..11.
constexpr int kBandSelect[LOLUT_VESK_ROWS] = {0, 2, 3, 4, 4, 5, 5, 5, 7, 7, 6, 6};
constexpr int kLoSelect[LOLUT_VESK_ROWS] = {0, 0, 0, 1, 2, 2, 3, 4, 4, 2, 2, 3};

// This model's LO words: the first LO in 400 kHz units, the second in 5 MHz units.
constexpr double kLo1Unit = 400000.0;
constexpr double kLo2Unit = 5000000.0;

// The rough-gain list starts here; the step records must end before it.
constexpr int kRoughListOffset = 528;
constexpr int kMaxRecords = (kRoughListOffset - 16) / 16;  // 32

}  // namespace

DeviceVesk::DeviceVesk(CypressInterface* iface) : DeviceLumo(iface, OwnModelClasses{}) {
    settings = new SettingsVesk();
    corrections = new CorrectionsVesk();
}

DeviceVesk::DeviceVesk(CypressInterface* iface, OwnModelClasses tag) : DeviceLumo(iface, tag) {}

DeviceVesk::~DeviceVesk() { CloseDevice(); }

int DeviceVesk::CloseDevice() {
    Abort();
    return 0;
}

int DeviceVesk::OpenDevice() {
    // No serial number, self-calibration or port command: the serial stays 0, the oscillator
    // ratio 1.0 and the port byte 0 until tqConfigureIO.
    InitDevice();
    InitCorrections();
    return TQ_NO_ERROR;
}

bool DeviceVesk::CalibrationFilePath(unsigned serial, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return false;
    out[0] = '\0';
    char dir[256];
    if (!tq::get_app_data_path(dir, sizeof dir)) return false;
    // At most 255 characters; a longer path is no file rather than a cut one.
    const std::size_t limit = std::min<std::size_t>(size, 256);
    const int n = std::snprintf(out, limit, "%s/%u.dat", dir, serial);
    if (n < 0 || static_cast<std::size_t>(n) >= limit) {
        out[0] = '\0';
        return false;
    }
    return true;
}

int DeviceVesk::InitCorrections() {
    // Without a file, or with one that cannot be read whole, the calibration object gets a blank
    // image: zero tables, so every correction is 0 dB.
    std::vector<unsigned char> data(CorrectionsVesk::kFileSize, 0xFF);
    char path[256];
    if (CalibrationFilePath(serialNumber, path, sizeof path)) {
        if (FILE* f = std::fopen(path, "rb")) {
            const std::size_t got = std::fread(data.data(), 1, data.size(), f);
            const bool failed = std::ferror(f) != 0;
            std::fclose(f);
            if (failed || got < CorrectionsVesk::LayoutBytes()) std::fill(data.begin(), data.end(), 0xFF);
        }
    }
    corrections->Initialize(data.data(), 0);
    return 0;
}

int DeviceVesk::SelfCalIF() { return 0; }

int DeviceVesk::ConfigureRealTime(unsigned flag) {
    const Settings& S = *settings;
    if (!(S.span >= 200e3 && S.span <= 20e6)) return TQ_ERR_INVALID_SPAN;
    if (!(S.rbw >= 2465.0 && S.rbw <= 631250.0)) return TQ_ERR_BANDWIDTH;
    const bool raised = S.sweepTime < 0.016;
    const int r = DeviceLumo::ConfigureRealTime(flag);
    return (r == TQ_NO_ERROR && raised) ? TQ_WARN_ADJUSTED_PARAMETER : r;
}

int DeviceVesk::ConfigureAudioDemod() { return TQ_NO_ERROR; }

int DeviceVesk::ConfigureRawSweep(bool loop) {
    const int r = DeviceLumo::ConfigureRawSweep(loop);
    if (r < 0) return r;
    // The records end before byte 528; what lies after them is the last command's rough-gain
    // list, made for its own steps at its own gain (a sweep at gain 3 would raise every raw step
    // by 33 dB). Give the raw sweep the list of its own steps at the configured gain.
    if (const int g = WriteRawSweepRoughGains(); g < 0) {
        // Refused as a whole: idle, with no engine behind.
        mode = TQ_MODE_IDLE;
        DeleteAndNullifyFFTEngines();
        return g;
    }
    return r;
}

int DeviceVesk::WriteRawSweepRoughGains() {
    if (command.recordCount > kMaxRecords) return TQ_ERR_INVALID_PARAMETER;
    CorrectionsVesk* c = VeskCorrections();
    if (c == nullptr) return TQ_ERR_INVALID_DEVICE;
    const Settings& S = *settings;
    // The gain offset of the list comes from the configured gain.
    c->Configure(static_cast<double>(temperature.load()), S, sweepInfo);
    // One entry per 20 MHz step, at the step's centre; a new pair with every record, as in a sweep.
    PatchInfo steps;
    double f = S.startFreq + 10e6;
    for (int k = 0; k < command.recordCount; ++k) {
        const int n = command.records()[k].stepCount;
        for (int i = 0; i < n; ++i, f += 20e6) {
            Patch p;
            p.band = k;
            p.centerFreq = f;
            steps.patches.push_back(p);
        }
    }
    if (steps.NumPatches() == 0) return TQ_ERR_INVALID_PARAMETER;
    if (c->GetRoughGainArray(command.bytes() + kRoughListOffset, steps) < 0) return TQ_ERR_INVALID_PARAMETER;
    return TQ_NO_ERROR;
}

int DeviceVesk::ConfigureZeroSpan(unsigned flag) {
    const int r = DeviceLumo::ConfigureZeroSpan(flag);
    if (r >= 0 && zsEngine != nullptr) zsEngine->SetTriggerCorrection(0.0);
    return r;
}

int DeviceVesk::CapturePackets(int packets) const {
    return packets > 0 ? static_cast<int>(tq::round_up_power_two(static_cast<unsigned>(packets))) : 0;
}

double DeviceVesk::TunedFrequency(double f) const {
    const int band = std::clamp(BandOf(f), 0, LOLUT_VESK_ROWS - 1);
    const bandRow_t& row = lolutVesk[band];
    const double shift = sweepInfo.ifShift;
    return BandWords(row, f, shift, 0).lo1Word * kLo1Unit - row.lo1 - shift;
}

int DeviceVesk::BandSelect(int loType) {
    return loType <= 0 ? 0 : kBandSelect[std::min(loType, LOLUT_VESK_ROWS - 1)];
}

int DeviceVesk::LoSelect(int loType) { return loType <= 0 ? 0 : kLoSelect[std::min(loType, LOLUT_VESK_ROWS - 1)]; }

void DeviceVesk::PackSettings(const s3Ctrl_t* d, unsigned char* control) const {
    control[0] = control[1] = control[2] = control[3] = 0;
    const unsigned kind = d->realTime ? CTRL_KIND_STREAM : (d->ppfNotPow2 ? CTRL_KIND_SWEEP_ODD_PPF : CTRL_KIND_SWEEP);
    control[0] = static_cast<unsigned char>(kind | (portConfig & 0xFF));
    control[1] = static_cast<unsigned char>(d->log2Ppf * 16u + static_cast<unsigned>(LoSelect(d->loType)));
    // No gain bits: the gain travels in the rough-gain list.
    control[3] = static_cast<unsigned char>(d->atten + 32u * static_cast<unsigned>(BandSelect(d->loType)));
}

int DeviceVesk::BandOf(double f) const { return get_band_tqVesk(f); }

const bandRow_t* DeviceVesk::BandTable(int* rows) const {
    *rows = LOLUT_VESK_ROWS;
    return lolutVesk;
}

const residualRow_t* DeviceVesk::ResidualTable(int* rows) const {
    *rows = RESIDUAL_VESK_ROWS;
    return residualVesk;
}

DeviceLumo::StepWords DeviceVesk::BandWords(const bandRow_t& row, double f, double shift, int stepWord) const {
    StepWords w;
    w.lo1Word = static_cast<int>(std::floor((f + row.lo1 + shift) / kLo1Unit + 0.5));
    w.lo2Word = static_cast<int>(std::floor((row.lo2 + shift) / kLo2Unit + 0.5));
    w.lo1Step = stepWord / 4;  // the plan's 100 kHz step word in 400 kHz units
    return w;
}

DeviceLumo::StepWords DeviceVesk::ResidualWords(const residualRow_t& r) const {
    return StepWords{tq::round_to_int(r.lo1 / kLo1Unit), tq::round_to_int(r.lo2 / kLo2Unit), 1};
}

void DeviceVesk::RecordLevels(int, s3Ctrl_t* d) const {
    // One gain and one attenuation for every band.
    d->gain = static_cast<uint8_t>(std::clamp(corrections->GetGain(-1), 0, CorrectionsVesk::kMaxGain));
    d->atten = static_cast<uint8_t>(std::clamp(corrections->GetAtten(-1), 0, CorrectionsVesk::kMaxAtten));
}

CorrectionsVesk* DeviceVesk::VeskCorrections() const { return dynamic_cast<CorrectionsVesk*>(corrections); }

int DeviceVesk::FinishCommand() {
    if (command.recordCount > kMaxRecords) return TQ_ERR_INVALID_PARAMETER;
    CorrectionsVesk* c = VeskCorrections();
    if (c == nullptr) return TQ_ERR_INVALID_DEVICE;
    if (c->GetRoughGainArray(command.bytes() + kRoughListOffset, sweepInfo.patchInfo) < 0)
        return TQ_ERR_INVALID_PARAMETER;
    return TQ_NO_ERROR;
}
