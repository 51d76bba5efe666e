// The exported functions: the handle table, the argument and state checks, and the hand-over to
// the settings record and the device. No exception leaves this file.
//
// Check order everywhere: the handle, then the pointers in a fixed order, then the device state,
// then the arguments the device needs; a call that fails a check changes nothing.
#include "tq_api.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "cypress_linux.h"
#include "device.h"
#include "corrections_vesk.h"
#include "device_lumor.h"
#include "device_vesk.h"
#include "dsp_kit/dsp_kit.h"
#include "gps_time.h"
#include "settings.h"
#include "tq_debug.h"
#include "tq_lib.h"

namespace {

// A raw sweep's plan values, kept per handle from tqConfigureRawSweep until a raw-sweep initiate
// writes them into the device's plan, so that no other plan, self-calibration or open can
// overwrite them and no running acquisition sees them.
struct RawSweepPlan {
    bool valid = false;
    int packetsPerStep = 0;
    int steps = 0;
    double loFreq = 0.0;
};

// The tables have no lock: open, close and the GPS sync must not overlap any other call.
Device* devices[TQ_MAX_DEVICES] = {};
Settings* settings[TQ_MAX_DEVICES] = {};
RawSweepPlan rawSweepPlans[TQ_MAX_DEVICES];
bool ipps_initialized = false;

constexpr int kRawSweepMaxPacketsPerStep = 65535;  // the step record's 16-bit field
// The IF offsets tqSetIFOffset accepts (see tq_api.h): the 20 MHz band stays inside the ADC's
// 0-40 MHz Nyquist band, and the first-IF shift keeps the analysed band within the IF tables'
// +-30 MHz.
constexpr double kMaxIfOffsetFrac = 0.5;
constexpr double kMaxIfShiftHz = 20e6;
constexpr int64_t kRawSweepTopMHz = 6000;
constexpr int64_t kRawSweepMaxBytes = int64_t{1} << 30;

// The device of an open handle, or null. Compared unsigned so every negative handle fails.
Device* device_of(int handle) {
    if (static_cast<unsigned>(handle) >= static_cast<unsigned>(TQ_MAX_DEVICES)) return nullptr;
    return devices[handle];
}

int first_free_slot() {
    for (int slot = 0; slot < TQ_MAX_DEVICES; ++slot)
        if (devices[slot] == nullptr) return slot;
    return -1;
}

int mode_of(const Device* d) { return d->mode.load(std::memory_order_acquire); }

// Trace modes 0..3, tested unsigned so the idle mode fails.
bool in_trace_mode(const Device* d) { return static_cast<unsigned>(mode_of(d)) <= TQ_MODE_TIME_GATE; }

template <class... T>
bool all_finite(T... v) {
    return (std::isfinite(v) && ...);
}

// Runs one exported operation; exhaustion of memory or threads becomes a status.
template <class F>
int guarded(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return TQ_ERR_ALLOCATION_LIMIT;
    }
}

// Model dispatch at open: the device and the settings record of the analyser the transport
// found. The device takes the transport. Returns false for a type this library cannot drive.
bool make_model(int deviceType, CypressInterface* iface, Device** device, Settings** record) {
    *device = nullptr;
    *record = nullptr;
    switch (deviceType) {
        case TQ_DEVICE_LUMOR: {
            std::unique_ptr<Device> d(new DeviceLumo(iface));
            *record = new SettingsLumoR();
            *device = d.release();
            return true;
        }
        case TQ_DEVICE_VESK: {
            std::unique_ptr<Device> d(new DeviceVesk(iface));
            *record = new SettingsVesk();
            *device = d.release();
            return true;
        }
        default:
            // TQ_DEVICE_LUMOT is never produced: no product identifier leads to it.
            return false;
    }
}

// Hands the third model's rough gains to its calibration object.
void apply_rough_gains(Device* device, unsigned char* gains) {
    if (auto* c = dynamic_cast<CorrectionsVesk*>(device->corrections)) c->SetRoughGains(gains);
}

}  // namespace

// Unit tests drive the exported functions with a device of their own (no analyser, no
// transport): it takes the lowest free slot as a successful open would. Not exported.
namespace tq_api_testing {
int adopt_device(Device* device, Settings* record) {
    int slot = first_free_slot();
    if (slot < 0) return -1;
    devices[slot] = device;
    settings[slot] = record;
    rawSweepPlans[slot] = RawSweepPlan();
    return slot;
}
// The device behind an open handle, so tests and benchmarks can read an engine's counters.
Device* device_of(int handle) { return ::device_of(handle); }
}  // namespace tq_api_testing

// ---- lifecycle ----------------------------------------------------------------------------------

extern "C" int tqOpenDevice(int* handle) {
    if (handle == nullptr) return TQ_ERR_NULL_PARAMETER;
    *handle = -1;
    return guarded([&]() -> int {
        if (!ipps_initialized) {
            tq::dsp::init();
            ipps_initialized = true;
        }
        open_console();
        open_rw_debug_file();
        open_debug_file();

        // The lowest free slot; the settings table is not consulted.
        int slot = first_free_slot();
        if (slot < 0) return TQ_ERR_DEVICE_NOT_OPEN;

        // An analyser this library cannot drive is kept claimed while the search goes on, so that
        // the next transport passes over it and finds the analysers listed after it; all of them
        // are released when the open ends.
        std::vector<std::unique_ptr<CypressInterface>> passedOver;
        Device* device = nullptr;
        Settings* record = nullptr;
        for (;;) {
            std::unique_ptr<CypressInterface> iface(new CypressInterface());
            if (iface->status.load() != 0) return TQ_ERR_DEVICE_NOT_OPEN;
            // Once constructed, the device owns the transport (its destructor releases it).
            if (make_model(iface->deviceType.load(), iface.get(), &device, &record)) {
                iface.release();
                break;
            }
            passedOver.push_back(std::move(iface));
        }
        devices[slot] = device;
        settings[slot] = record;

        int result;
        try {
            result = device->OpenDevice();
        } catch (...) {
            result = TQ_ERR_ALLOCATION_LIMIT;
        }
        if (result != 0) {
            delete devices[slot];
            devices[slot] = nullptr;
            delete settings[slot];
            settings[slot] = nullptr;
            return result;
        }
        rawSweepPlans[slot] = RawSweepPlan();
        *handle = slot;
        return TQ_NO_ERROR;
    });
}

extern "C" int tqCloseDevice(int handle) {
    if (device_of(handle) == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    return guarded([&]() -> int {
        delete settings[handle];
        settings[handle] = nullptr;
        Device* device = devices[handle];
        devices[handle] = nullptr;
        rawSweepPlans[handle] = RawSweepPlan();
        delete device;
        return TQ_NO_ERROR;
    });
}

extern "C" int tqAbort(int handle) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    return guarded([&] { return device->Abort(); });
}

extern "C" int tqPreset(int handle) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    return guarded([&]() -> int {
        // Mode, engine and settings stay: the next fetch posts the prepared acquisition again.
        // A stream cannot stay: the preset ends the transport's streaming loop without stopping
        // the analyser, so a streaming mode is stopped first, as tqAbort does.
        const int m = mode_of(device);
        if (device->IsStreaming() || m == TQ_MODE_RAW_SWEEP_LOOP) device->Abort();
        const int r = device->Preset();
        return r < 0 ? r : TQ_NO_ERROR;
    });
}

// ---- configuration ------------------------------------------------------------------------------

extern "C" int tqConfigureAcquisition(int handle, unsigned int detector, unsigned int scale) {
    if (device_of(handle) == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    return settings[handle]->ConfigAcquisition(detector, scale);
}

extern "C" int tqConfigureCenterSpan(int handle, double center, double span) {
    if (device_of(handle) == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    return settings[handle]->ConfigCenterSpan(center, span);
}

extern "C" int tqConfigureLevel(int handle, double refLevel, double attenuation) {
    if (device_of(handle) == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    return settings[handle]->ConfigLevel(refLevel, attenuation);
}

extern "C" int tqConfigureGain(int handle, int gain) {
    if (device_of(handle) == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    return settings[handle]->ConfigGain(gain);
}

extern "C" int tqConfigureSweepCoupling(int handle, double rbw, double vbw, double sweepTime,
                                        unsigned int rbwType, unsigned int rejection) {
    if (device_of(handle) == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    return settings[handle]->ConfigSweepCoupling(rbw, vbw, sweepTime, rbwType, rejection);
}

extern "C" int tqConfigureWindow(int handle, unsigned int window) {
    if (device_of(handle) == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    return settings[handle]->ConfigWindow(window);
}

extern "C" int tqConfigureProcUnits(int handle, unsigned int units) {
    if (device_of(handle) == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    return settings[handle]->ConfigProcUnits(units);
}

extern "C" int tqConfigureTrigger(int handle, unsigned int type, unsigned int edge, double level,
                                  double timeout) {
    if (device_of(handle) == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (type > TQ_TRIGGER_EXTERNAL) return TQ_ERR_INVALID_PARAMETER;
    Settings* s = settings[handle];
    if (type == TQ_TRIGGER_NONE) {
        // Only the type changes; callers switch the trigger off without valid edge values.
        s->triggerType = TQ_TRIGGER_NONE;
        return TQ_NO_ERROR;
    }
    if (edge > TQ_EDGE_FALLING) return TQ_ERR_INVALID_PARAMETER;
    // Infinite time-outs are clamped like any other out-of-range value; NaN has no place to go.
    if (!std::isfinite(level) || std::isnan(timeout)) return TQ_ERR_INVALID_PARAMETER;
    if (timeout < 0.001) timeout = 0.001;
    if (timeout > 0.256) timeout = 0.256;
    s->triggerType = static_cast<int>(type);
    s->triggerEdge = static_cast<int>(edge);
    s->triggerLevel = level;
    s->triggerTimeout = timeout;
    return TQ_NO_ERROR;
}

extern "C" int tqConfigureTimeGate(int handle, double delay, double length, double timeout) {
    if (device_of(handle) == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (!all_finite(delay, length, timeout)) return TQ_ERR_INVALID_PARAMETER;
    if (length < 0.0 || length > timeout || timeout < 0.0 || timeout > 3.0) return TQ_ERR_INVALID_PARAMETER;
    // The capture holds the time-out from its start, and the gate lies `delay` after the
    // trigger (after the start without one). A gate that begins before the trigger, or ends
    // beyond the time-out even after a trigger at the very start, can never be where it was
    // asked for: its fetch could only show some other stretch. (A sum of decimal times may round
    // a hair above the time-out it fills exactly, hence the picosecond.)
    if (delay < 0.0 || delay + length > timeout + 1e-12) return TQ_ERR_INVALID_PARAMETER;
    Settings* s = settings[handle];
    s->gateDelay = delay;
    s->gateLength = length;
    s->gateTimeout = timeout;
    return TQ_NO_ERROR;
}

extern "C" int tqConfigureRawSweep(int handle, int startMHz, int packetsPerStep, int steps, int stepSize) {
    if (device_of(handle) == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    // 64-bit arithmetic: the products and sums of the caller's ints must not wrap into a pass.
    if (packetsPerStep < 1 || packetsPerStep > kRawSweepMaxPacketsPerStep || steps < 1 || startMHz < 0)
        return TQ_ERR_INVALID_PARAMETER;
    if (startMHz % 20 != 0) return TQ_ERR_INVALID_PARAMETER;
    if ((static_cast<int64_t>(packetsPerStep) * steps) % 16 != 0) return TQ_ERR_INVALID_PARAMETER;
    if (stepSize != TQ_RAW_SWEEP_STEP_20MHZ) return TQ_ERR_INVALID_PARAMETER;
    if (static_cast<int64_t>(startMHz) + 20 * static_cast<int64_t>(steps) > kRawSweepTopMHz)
        return TQ_ERR_INVALID_PARAMETER;
    // The caller's sweep buffer (packets x 18,688 int16) is bound by the plan limit; this also keeps
    // every sample index of the sweep well inside int.
    const int64_t sweepBytes = static_cast<int64_t>(packetsPerStep) * steps * PACKET_SAMPLES * 2;
    if (sweepBytes > kRawSweepMaxBytes) return TQ_ERR_ALLOCATION_LIMIT;

    // The first 20 MHz step is centred at startFreq + 10 MHz, i.e. tuned to startMHz.
    Settings* s = settings[handle];
    s->startFreq = (static_cast<double>(startMHz) - 10.0) * 1e6;
    s->span = static_cast<double>(steps) * 20e6;
    s->stopFreq = s->startFreq + s->span;
    s->centerFreq = (s->startFreq + s->stopFreq) / 2.0;

    RawSweepPlan& plan = rawSweepPlans[handle];
    plan.valid = true;
    plan.packetsPerStep = packetsPerStep;
    plan.steps = steps;
    plan.loFreq = s->centerFreq;
    return TQ_NO_ERROR;
}

extern "C" int tqConfigureIO(int handle, unsigned int port1, unsigned int port2) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (mode_of(device) != TQ_MODE_IDLE) return TQ_ERR_DEVICE_NOT_IDLE;
    if (port1 > 255 || port2 > 255) return TQ_ERR_INVALID_PARAMETER;
    // The port byte is ORed into every step record's control byte, where bits 0-1 mean "stop the
    // stream": with them set no fetch would ever get data.
    if (((port1 | port2) & 0x03u) != 0) return TQ_ERR_INVALID_PARAMETER;
    return guarded([&]() -> int {
        device->ConfigurePortIO(port1, port2, false);
        return TQ_NO_ERROR;
    });
}

extern "C" int tqConfigureDemod(int handle, int type, double center, float ifBandwidth, float lowPass,
                                float highPass, float deemphasis) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (!all_finite(center, ifBandwidth, lowPass, highPass, deemphasis)) return TQ_ERR_INVALID_PARAMETER;
    const AudioConfig audio{type, center, ifBandwidth, highPass, lowPass, deemphasis};
    return guarded([&]() -> int {
        // Running audio takes the change at once; a centre it refuses leaves the handle's
        // settings as they were, and the audio goes on.
        int r = TQ_NO_ERROR;
        if (mode_of(device) == TQ_MODE_AUDIO_DEMOD) {
            r = device->UpdateAudioSettings(audio);
            if (r == TQ_ERR_FREQUENCY_RANGE) return r;
        }
        settings[handle]->audio = audio;
        return r;
    });
}

// ---- acquisition and results --------------------------------------------------------------------

extern "C" int tqInitiate(int handle, unsigned int mode, unsigned int flag) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (!device->valid) return TQ_ERR_INVALID_DEVICE;
    return guarded([&]() -> int {
        if (mode == TQ_MODE_RAW_SWEEP || mode == TQ_MODE_RAW_SWEEP_LOOP) {
            // Stop the running mode before its plan fields change under it, then hand the raw
            // sweep its own values. Without a valid tqConfigureRawSweep there is nothing to plan.
            device->Abort();
            const RawSweepPlan& plan = rawSweepPlans[handle];
            if (!plan.valid) return TQ_ERR_INVALID_PARAMETER;
            device->sweepInfo.packetsPerStep = plan.packetsPerStep;
            device->sweepInfo.stepCount = plan.steps;
            device->sweepInfo.loFreq = plan.loFreq;
        }
        return device->Initiate(settings[handle], mode, flag);
    });
}

extern "C" int tqQueryTraceInfo(int handle, int* traceLength, double* binSize, double* start) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (binSize == nullptr || traceLength == nullptr || start == nullptr) return TQ_ERR_NULL_PARAMETER;
    if (!in_trace_mode(device)) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    *traceLength = device->sweepInfo.traceLength;
    *binSize = device->sweepInfo.binSize;
    *start = device->sweepInfo.firstBinFreq;
    return TQ_NO_ERROR;
}

extern "C" int tqQueryStreamingCenter(int handle, double* center) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (center == nullptr) return TQ_ERR_NULL_PARAMETER;
    if (mode_of(device) != TQ_MODE_RAW_STREAM) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    *center = device->sweepInfo.streamingCenter;
    return TQ_NO_ERROR;
}

extern "C" int tqFetchTrace(int handle, int arraySize, double* minTrace, double* maxTrace) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (maxTrace == nullptr || minTrace == nullptr) return TQ_ERR_NULL_PARAMETER;
    if (!in_trace_mode(device)) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    // Sweep, zero span and time gate always write a whole trace: refuse a smaller buffer before
    // acquiring anything. Real time copies what fits, but a buffer with no room at all would
    // only throw a trace away.
    if (arraySize <= 0) return TQ_ERR_BUFFER_TOO_SMALL;
    if (mode_of(device) != TQ_MODE_REAL_TIME && arraySize < device->sweepInfo.traceLength)
        return TQ_ERR_BUFFER_TOO_SMALL;
    return guarded([&] { return device->GetSweep(arraySize, minTrace, maxTrace); });
}

extern "C" int tqFetchAudio(int handle, float* audio) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (audio == nullptr) return TQ_ERR_NULL_PARAMETER;
    if (mode_of(device) != TQ_MODE_AUDIO_DEMOD) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    return guarded([&] { return device->GetAudio(audio); });
}

extern "C" int tqFetchRaw(int handle, float* samples, int* triggers) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (samples == nullptr) return TQ_ERR_NULL_PARAMETER;  // triggers may be null
    if (mode_of(device) != TQ_MODE_RAW_STREAM) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    return guarded([&] { return device->GetRaw(samples, triggers); });
}

extern "C" int tqFetchRawCorrections(int handle, float* corrections, int* index, double* start) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (index == nullptr || corrections == nullptr || start == nullptr) return TQ_ERR_NULL_PARAMETER;
    if (mode_of(device) != TQ_MODE_RAW_STREAM) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    return guarded([&] { return device->GetRawCorrections(corrections, index, start); });
}

extern "C" int tqFetchRawSweep(int handle, short* samples) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (samples == nullptr) return TQ_ERR_NULL_PARAMETER;
    if (mode_of(device) != TQ_MODE_RAW_SWEEP) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    return guarded([&] { return device->GetRawSweep(samples); });
}

extern "C" int tqStartRawSweepLoop(int handle, short* buffer, int bufferSize, int* position,
                                   int* sweepCount) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (position == nullptr || buffer == nullptr || sweepCount == nullptr) return TQ_ERR_NULL_PARAMETER;
    if (mode_of(device) != TQ_MODE_RAW_SWEEP_LOOP) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    // Every pair is copied whole into the loop buffer and the loop wraps at its end: a buffer that
    // is not a whole number of pairs would be overrun (or leave a stale tail behind each pass).
    if (bufferSize < PAIR_SAMPLES || bufferSize % PAIR_SAMPLES != 0) return TQ_ERR_BUFFER_TOO_SMALL;
    return guarded([&] { return device->GetRawSweepLoop(buffer, bufferSize, position, sweepCount); });
}

extern "C" int tqQueryTimestamp(int handle, unsigned int* seconds, unsigned int* nanoseconds) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (nanoseconds == nullptr || seconds == nullptr) return TQ_ERR_NULL_PARAMETER;
    if (mode_of(device) != TQ_MODE_RAW_STREAM) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    return guarded([&] { return device->GetTimestamp(seconds, nanoseconds); });
}

// ---- device information -------------------------------------------------------------------------

extern "C" int tqQueryDiagnostics(int handle, float* temperature, float* reading1, float* reading2,
                                  float* reading3, float* reading4) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (temperature != nullptr) *temperature = device->temperature.load();
    if (reading1 != nullptr) *reading1 = device->diagReading1.load();
    if (reading2 != nullptr) *reading2 = device->diagReading2.load();
    if (reading3 != nullptr) *reading3 = device->diagReading3.load();
    if (reading4 != nullptr) *reading4 = device->diagReading4.load();
    return TQ_NO_ERROR;
}

extern "C" int tqSelfCal(int handle) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    return guarded([&]() -> int {
        // A calibration that got no usable data keeps the previous constants; say so rather than
        // report success. Warnings and success both read as 0.
        const int status = device->SelfCalIF();
        return status < 0 ? status : TQ_NO_ERROR;
    });
}

extern "C" int tqGetDeviceType(int handle, int* type) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (type == nullptr) return TQ_ERR_NULL_PARAMETER;
    *type = device->GetDeviceType();
    return TQ_NO_ERROR;
}

extern "C" int tqGetSerialNumber(int handle, unsigned int* serial) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (serial == nullptr) return TQ_ERR_NULL_PARAMETER;
    if (!device->valid) return TQ_ERR_INVALID_DEVICE;
    *serial = device->serialNumber;
    return TQ_NO_ERROR;
}

extern "C" int tqGetFirmwareVersion(int handle, int* version) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (version == nullptr) return TQ_ERR_NULL_PARAMETER;
    if (!device->valid) return TQ_ERR_INVALID_DEVICE;
    *version = device->firmwareVersion;
    return TQ_NO_ERROR;
}

extern "C" int tqSyncCPUtoGPS(int a, int b) {
    double offset = 0.0;
    CGPSTime gps;
    int result = gps.GetGPSTimeOffset(a, b, &offset);
    if (result != 0) return result;
    bool any = false;
    for (Device* device : devices) {
        if (device == nullptr) continue;
        device->gpsOffset = offset;
        any = true;
    }
    return any ? TQ_NO_ERROR : TQ_ERR_DEVICE_NOT_OPEN;
}

extern "C" const char* tqGetAPIVersion(void) { return "1.2.0"; }

extern "C" const char* tqGetErrorString(int status) {
    static const char kUnknown[] = "Unknown Error";
    // Indexed by status + 111 (statuses -111..3); -99..-14 name no status.
    static const char* const kTexts[115] = {
        "Reference level cannot be above 20dBm",     // -111
        "Invalid Video Processing Units Specified",  // -110
        "Invalid Window Specified",                  // -109
        "Invalid Bandwidth Type",                    // -108
        "Invalid Sweep Time",                        // -107
        "Bandwidth Error",                           // -106
        "Invalid Gain",                              // -105
        "Invalid Attenuation",                       // -104
        "Frequency Range Out of Bounds",             // -103
        "Invalid Span",                              // -102
        "Invalid Scale Parameter",                   // -101
        "Invalid Detector Type",                     // -100
        // -99..-14
        kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown,
        kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown,
        kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown,
        kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown,
        kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown,
        kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown,
        kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown,
        kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown,
        kUnknown, kUnknown, kUnknown, kUnknown, kUnknown, kUnknown,
        "Device Packet Framing issues",                       // -13
        "GPS receiver not found or not configured properly",  // -12
        "Gain cannot be AUTO",                                // -11
        "Device is Not Idle",                                 // -10
        "Invalid Device",                                     // -9
        "Buffer Provided Too Small",                          // -8
        "Null Parameter Passed",                              // -7
        "Allocation Limit Reached",                           // -6
        "Device is Already Streaming",                        // -5
        "Invalid Configuration Parameter",                    // -4
        "Device Not Configured",                              // -3
        "Device Not Streaming",                               // -2
        "Device Not Open",                                    // -1
        "No Error",                                           // 0
        "Adjusted Parameter",                                 // 1
        "ADC Overflow",                                       // 2
        "No Trigger Found",                                   // 3
    };
    long index = static_cast<long>(status) + 111;
    if (index < 0 || index > 114) return kUnknown;
    return kTexts[index];
}

// ---- maintenance (C++ linkage) ------------------------------------------------------------------

// The flash commands share the command block with the running acquisition and would end a stream
// without stopping the analyser: they are refused unless the device is idle, as tqConfigureIO is.
// Out-of-range pages and blocks are ignored by the device and still give 0.
int tqWriteFlash(int handle, int page, unsigned char* data) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (data == nullptr) return TQ_ERR_NULL_PARAMETER;
    if (mode_of(device) != TQ_MODE_IDLE) return TQ_ERR_DEVICE_NOT_IDLE;
    return guarded([&]() -> int { return device->WriteFlash(static_cast<unsigned>(page), data); });
}

int tqReadFlash(int handle, int block, unsigned char* data) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (data == nullptr) return TQ_ERR_NULL_PARAMETER;
    if (mode_of(device) != TQ_MODE_IDLE) return TQ_ERR_DEVICE_NOT_IDLE;
    return guarded([&]() -> int { return device->ReadFlash(static_cast<unsigned>(block), data); });
}

int tqClearFlash(int handle) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (mode_of(device) != TQ_MODE_IDLE) return TQ_ERR_DEVICE_NOT_IDLE;
    return guarded([&]() -> int { return device->ClearFlash(); });
}

int tqGetFPGAid(int handle, unsigned int* id) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (id == nullptr) return TQ_ERR_NULL_PARAMETER;
    *id = device->fpgaId.load();
    return TQ_NO_ERROR;
}

void tqSetIFOffset(int handle, double ifOffsetFrac, double ifShift) {
    Device* device = device_of(handle);
    if (device == nullptr) return;
    // Values the analyser's IF cannot have would reach the tuning words' int conversions or tune
    // the signal out of the analysed band: ignore them (NaN fails both tests).
    if (!(std::fabs(ifOffsetFrac) <= kMaxIfOffsetFrac) || !(std::fabs(ifShift) <= kMaxIfShiftHz)) return;
    device->sweepInfo.ifOffsetFrac = ifOffsetFrac;
    device->sweepInfo.ifShift = ifShift;
}

int tqApplyRoughGain(int handle, unsigned char* gains) {
    Device* device = device_of(handle);
    if (device == nullptr) return TQ_ERR_DEVICE_NOT_OPEN;
    if (gains == nullptr) return TQ_ERR_NULL_PARAMETER;
    if (device->GetDeviceType() != TQ_DEVICE_VESK) return TQ_ERR_INVALID_DEVICE;
    return guarded([&]() -> int {
        apply_rough_gains(device, gains);
        return TQ_NO_ERROR;
    });
}
