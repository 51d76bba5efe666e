// The exported functions' checks, seen from the caller: handle first, then pointers, then the
// device state, then the arguments; configuration values stored as validated; the raw-sweep
// plan kept apart per handle. A stand-in device without an analyser records what reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "api_fake_device.h"
#include "settings.h"
#include "tq_api.h"

namespace {

// A quiet NaN fails every ordered comparison, so the tables below pass it to each floating
// argument and expect TQ_ERR_INVALID_PARAMETER, never a range status or a stored value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinities are expected to get the status of the range they leave, or to be clamped, unless the
// argument has no limit on that side; see AnInfinityOutOfARangeGetsThatRangesStatus.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each test gets a fresh fake device and a fresh SettingsLumoR record, adopted into the handle
// table, so configuration starts from the record's defaults (centre 900 MHz, as several tests rely
// on).
class Api : public ::testing::Test {
  protected:
    // Neither object is deleted by the fixture: after adoption they are reached only through the
    // handle, and the record belongs to the handle table.
    void SetUp() override {
        device_ = new FakeDevice();
        record_ = new SettingsLumoR();
        handle_ = tq_api_testing::adopt_device(device_, record_);
        // adopt_device returns -1 when it cannot take the device (see
        // LowestFreeSlotAndEightAtMost), so a negative handle ends the test before any call uses
        // it.
        ASSERT_GE(handle_, 0);
    }
    // Tests that close the handle themselves set handle_ to -1; a second close would return
    // TQ_ERR_DEVICE_NOT_OPEN and fail this expectation.
    void TearDown() override {
        if (handle_ >= 0) {
            EXPECT_EQ(tqCloseDevice(handle_), TQ_NO_ERROR);
        }
    }

    // Kept so tests can set the device's mode and state directly and inspect what the exported
    // functions passed on to it.
    FakeDevice* device_ = nullptr;
    Settings* record_ = nullptr;  // owned by the handle table
    // -1 marks "no handle to close" for TearDown.
    int handle_ = -1;
};

// ---- the handle check ----

// Every function that takes a handle, called with valid-looking other arguments.
std::vector<std::pair<std::string, std::function<int(int)>>> handle_calls() {
    // Static so the capture-free lambdas below can point at storage that outlives this function;
    // sizes are chosen so no size check fails first (16 trace points for a length of 16, 65536
    // bytes for a flash block).
    static double d;
    static int i;
    static unsigned u;
    static float f[4096];
    static short s[16];
    static unsigned char bytes[65536];
    static double trace[16];
    // Every call here returns a status; tqSetIFOffset returns nothing and is exercised separately,
    // and tqOpenDevice and tqSyncCPUtoGPS take no handle.
    return {
        {"tqCloseDevice", [](int h) { return tqCloseDevice(h); }},
        {"tqAbort", [](int h) { return tqAbort(h); }},
        {"tqPreset", [](int h) { return tqPreset(h); }},
        {"tqConfigureAcquisition", [](int h) { return tqConfigureAcquisition(h, 0, 0); }},
        {"tqConfigureCenterSpan", [](int h) { return tqConfigureCenterSpan(h, 1e9, 1e6); }},
        {"tqConfigureLevel", [](int h) { return tqConfigureLevel(h, 0, -1); }},
        {"tqConfigureGain", [](int h) { return tqConfigureGain(h, -1); }},
        {"tqConfigureSweepCoupling", [](int h) { return tqConfigureSweepCoupling(h, 1e4, 1e4, 1e-3, 0, 0); }},
        {"tqConfigureWindow", [](int h) { return tqConfigureWindow(h, 0); }},
        {"tqConfigureProcUnits", [](int h) { return tqConfigureProcUnits(h, 0); }},
        {"tqConfigureTrigger", [](int h) { return tqConfigureTrigger(h, 1, 0, 0, 0.01); }},
        {"tqConfigureTimeGate", [](int h) { return tqConfigureTimeGate(h, 0, 0.1, 0.2); }},
        {"tqConfigureRawSweep", [](int h) { return tqConfigureRawSweep(h, 20, 16, 1, 0); }},
        {"tqConfigureIO", [](int h) { return tqConfigureIO(h, 0, 0); }},
        {"tqConfigureDemod", [](int h) { return tqConfigureDemod(h, 1, 1e8, 1e5f, 100.f, 10.f, 50.f); }},
        {"tqInitiate", [](int h) { return tqInitiate(h, 0, 0); }},
        {"tqQueryTraceInfo", [](int h) { return tqQueryTraceInfo(h, &i, &d, &d); }},
        {"tqQueryStreamingCenter", [](int h) { return tqQueryStreamingCenter(h, &d); }},
        {"tqFetchTrace", [](int h) { return tqFetchTrace(h, 16, trace, trace); }},
        {"tqFetchAudio", [](int h) { return tqFetchAudio(h, f); }},
        {"tqFetchRaw", [](int h) { return tqFetchRaw(h, f, &i); }},
        {"tqFetchRawCorrections", [](int h) { return tqFetchRawCorrections(h, f, &i, &d); }},
        {"tqFetchRawSweep", [](int h) { return tqFetchRawSweep(h, s); }},
        {"tqStartRawSweepLoop", [](int h) { return tqStartRawSweepLoop(h, s, 16, &i, &i); }},
        {"tqQueryTimestamp", [](int h) { return tqQueryTimestamp(h, &u, &u); }},
        {"tqQueryDiagnostics",
         [](int h) { return tqQueryDiagnostics(h, nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"tqSelfCal", [](int h) { return tqSelfCal(h); }},
        {"tqGetDeviceType", [](int h) { return tqGetDeviceType(h, &i); }},
        {"tqGetSerialNumber", [](int h) { return tqGetSerialNumber(h, &u); }},
        {"tqGetFirmwareVersion", [](int h) { return tqGetFirmwareVersion(h, &i); }},
        {"tqWriteFlash", [](int h) { return tqWriteFlash(h, 0, bytes); }},
        {"tqReadFlash", [](int h) { return tqReadFlash(h, 0, bytes); }},
        {"tqClearFlash", [](int h) { return tqClearFlash(h); }},
        {"tqGetFPGAid", [](int h) { return tqGetFPGAid(h, &u); }},
        {"tqApplyRoughGain", [](int h) { return tqApplyRoughGain(h, bytes); }},
    };
}

// A plain TEST, so no slot is open: 0 and 7 are in range but empty, -1 and 8 lie outside the eight
// slots, and INT_MIN is written as -2147483647 - 1 because 2147483648 is not an int literal. Each
// of the listed functions must answer TQ_ERR_DEVICE_NOT_OPEN for each of these six handles.
TEST(ApiHandles, BadHandlesAreRefusedEverywhere) {
    // No handle is open in this test: every slot is empty.
    const int badHandles[] = {-1, 8, 0, 7, -2147483647 - 1, 2147483647};
    // The function name and handle are streamed into the failure message so a single failing pair
    // among the list's calls can be identified.
    for (auto& [name, call] : handle_calls())
        for (int h : badHandles) EXPECT_EQ(call(h), TQ_ERR_DEVICE_NOT_OPEN) << name << " handle " << h;
    // With no result to check, these calls only have to return without touching any device for
    // out-of-range handles.
    tqSetIFOffset(-1, 0.5, 1.0);  // no result, nothing to touch
    tqSetIFOffset(8, 0.5, 1.0);
}

// The fixture's own handle is closed first, so the slot is a real, once-used slot rather than one
// never opened.
TEST_F(Api, ClosedHandleIsRefusedAndTheHandleComesFirst) {
    ASSERT_EQ(tqCloseDevice(handle_), TQ_NO_ERROR);
    int closed = handle_;
    // Cleared so TearDown does not close the handle a second time.
    handle_ = -1;
    for (auto& [name, call] : handle_calls()) EXPECT_EQ(call(closed), TQ_ERR_DEVICE_NOT_OPEN) << name;
    // A bad handle wins over a null pointer.
    EXPECT_EQ(tqQueryTraceInfo(closed, nullptr, nullptr, nullptr), TQ_ERR_DEVICE_NOT_OPEN);
    // The handle is tested before the pointer: a null output with a bad handle still reports the
    // handle.
    EXPECT_EQ(tqGetSerialNumber(-1, nullptr), TQ_ERR_DEVICE_NOT_OPEN);
    // A negative trace length would fail the buffer-size check, but the handle check comes before
    // it.
    EXPECT_EQ(tqFetchTrace(8, -5, nullptr, nullptr), TQ_ERR_DEVICE_NOT_OPEN);
}

// With no out-pointer there is nowhere to return a handle, so the call refuses before looking for
// an analyser.
TEST(ApiOpen, NullHandlePointer) { EXPECT_EQ(tqOpenDevice(nullptr), TQ_ERR_NULL_PARAMETER); }

// No fixture here, so no device is open and the GPS synchronisation reports that instead of
// succeeding on zero devices.
TEST(ApiGps, NoDeviceOpen) { EXPECT_EQ(tqSyncCPUtoGPS(1, 2), TQ_ERR_DEVICE_NOT_OPEN); }

// ---- pointers before state ----

TEST_F(Api, PointersAreTestedBeforeTheMode) {
    int i = 0;
    double d = 0;
    double trace[100];
    float f[16];
    unsigned u = 0;
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    // The device is idle, so each fetch would fail the mode check with
    // TQ_ERR_DEVICE_NOT_CONFIGURED; getting TQ_ERR_NULL_PARAMETER instead proves each call checks
    // its required pointers before the mode.
    const Case idle[] = {
        {"trace info binSize", [&] { return tqQueryTraceInfo(handle_, &i, nullptr, &d); }},
        {"trace info length", [&] { return tqQueryTraceInfo(handle_, nullptr, &d, &d); }},
        {"trace info start", [&] { return tqQueryTraceInfo(handle_, &i, &d, nullptr); }},
        {"streaming center", [&] { return tqQueryStreamingCenter(handle_, nullptr); }},
        {"fetch trace max", [&] { return tqFetchTrace(handle_, 100, trace, nullptr); }},
        {"fetch trace min", [&] { return tqFetchTrace(handle_, 100, nullptr, trace); }},
        {"fetch audio", [&] { return tqFetchAudio(handle_, nullptr); }},
        {"fetch raw", [&] { return tqFetchRaw(handle_, nullptr, &i); }},
        {"raw corrections", [&] { return tqFetchRawCorrections(handle_, f, nullptr, &d); }},
        {"raw sweep", [&] { return tqFetchRawSweep(handle_, nullptr); }},
        {"loop position", [&] { return tqStartRawSweepLoop(handle_, nullptr, 1 << 20, &i, &i); }},
        {"loop count", [&] { return tqStartRawSweepLoop(handle_, nullptr, 1 << 20, &i, nullptr); }},
        {"timestamp", [&] { return tqQueryTimestamp(handle_, &u, nullptr); }},
        {"device type", [&] { return tqGetDeviceType(handle_, nullptr); }},
        {"fpga id", [&] { return tqGetFPGAid(handle_, nullptr); }},
        {"write flash", [&] { return tqWriteFlash(handle_, 0, nullptr); }},
        {"read flash", [&] { return tqReadFlash(handle_, 0, nullptr); }},
        {"rough gain", [&] { return tqApplyRoughGain(handle_, nullptr); }},
    };
    // Case names are streamed so the failing output pointer is named in the message.
    for (const Case& c : idle) EXPECT_EQ(c.call(), TQ_ERR_NULL_PARAMETER) << c.name;
    device_->SetMode(TQ_MODE_SWEEP);  // the flash calls refuse a busy device, but only after the pointer
    EXPECT_EQ(tqWriteFlash(handle_, 0, nullptr), TQ_ERR_NULL_PARAMETER);
    EXPECT_EQ(tqReadFlash(handle_, 0, nullptr), TQ_ERR_NULL_PARAMETER);
}

// Only refusals are checked here: in a mode that produces a call's data the call is skipped, since
// it would go on to fetch from the device.
TEST_F(Api, FetchesAreGatedByMode) {
    int i = 0;
    double d = 0;
    double trace[100];
    float f[4096];
    short s[16];
    unsigned u = 0;
    // A trace length of 100 matches the 100-element buffer, so the buffer-size check passes and
    // only the mode can refuse the trace fetch.
    device_->sweepInfo.traceLength = 100;
    struct Case {
        const char* name;
        std::function<int()> call;
        std::vector<int> modes;  // modes that produce the data
    };
    // The raw fetch passes a null second pointer and still expects the mode refusal, so that
    // pointer is optional, unlike the corrections call's, which is tested for null above.
    const Case cases[] = {
        {"trace info", [&] { return tqQueryTraceInfo(handle_, &i, &d, &d); }, {0, 1, 2, 3}},
        {"streaming center", [&] { return tqQueryStreamingCenter(handle_, &d); }, {4}},
        {"trace", [&] { return tqFetchTrace(handle_, 100, trace, trace); }, {0, 1, 2, 3}},
        {"audio", [&] { return tqFetchAudio(handle_, f); }, {7}},
        {"raw", [&] { return tqFetchRaw(handle_, f, nullptr); }, {4}},
        {"raw corrections", [&] { return tqFetchRawCorrections(handle_, f, &i, &d); }, {4}},
        {"raw sweep", [&] { return tqFetchRawSweep(handle_, s); }, {5}},
        {"loop", [&] { return tqStartRawSweepLoop(handle_, s, 1 << 20, &i, &i); }, {6}},
        {"timestamp", [&] { return tqQueryTimestamp(handle_, &u, &u); }, {4}},
    };
    // Runs every mode from TQ_MODE_IDLE through TQ_MODE_AUDIO_DEMOD, which requires these
    // constants to be consecutive integers.
    for (int m = TQ_MODE_IDLE; m <= TQ_MODE_AUDIO_DEMOD; ++m) {
        device_->SetMode(m);
        for (const Case& c : cases) {
            bool produces = std::find(c.modes.begin(), c.modes.end(), m) != c.modes.end();
            if (!produces) {
                EXPECT_EQ(c.call(), TQ_ERR_DEVICE_NOT_CONFIGURED) << c.name << " mode " << m;
            }
        }
    }
    // One positive case: in the raw streaming mode the streaming centre is returned exactly as the
    // device's plan holds it.
    device_->SetMode(TQ_MODE_RAW_STREAM);
    device_->sweepInfo.streamingCenter = 433.92e6;
    EXPECT_EQ(tqQueryStreamingCenter(handle_, &d), TQ_NO_ERROR);
    EXPECT_EQ(d, 433.92e6);
    // The device is left idle before TearDown closes it.
    device_->SetMode(TQ_MODE_IDLE);
}

// The three outputs are copied from the device's plan without conversion; 4882.8125 is exact in
// binary, so exact equality is a fair check.
TEST_F(Api, TraceInfoCopiesThePlan) {
    device_->sweepInfo.traceLength = 321;
    device_->sweepInfo.binSize = 4882.8125;
    device_->sweepInfo.firstBinFreq = 899e6;
    // The time-gate mode is one of the modes that produce trace information.
    device_->SetMode(TQ_MODE_TIME_GATE);
    int length = 0;
    double bin = 0, start = 0;
    ASSERT_EQ(tqQueryTraceInfo(handle_, &length, &bin, &start), TQ_NO_ERROR);
    EXPECT_EQ(length, 321);
    EXPECT_EQ(bin, 4882.8125);
    EXPECT_EQ(start, 899e6);
}

// Both 99 (one short of the 100-point trace) and -1 are refused, so a negative length is not read
// as a large unsigned size.
TEST_F(Api, TraceFetchRefusesASmallBufferBeforeAcquiring) {
    device_->sweepInfo.traceLength = 100;
    // Filled with 7.0 so any write into the buffers after a refusal would show.
    std::vector<double> minT(100, 7.0), maxT(100, 7.0);
    for (int m : {TQ_MODE_SWEEP, TQ_MODE_ZERO_SPAN, TQ_MODE_TIME_GATE}) {
        device_->SetMode(m);
        EXPECT_EQ(tqFetchTrace(handle_, 99, minT.data(), maxT.data()), TQ_ERR_BUFFER_TOO_SMALL) << m;
        EXPECT_EQ(tqFetchTrace(handle_, -1, minT.data(), maxT.data()), TQ_ERR_BUFFER_TOO_SMALL) << m;
        // The size check comes before any acquisition: the mode is neither changed nor stopped.
        EXPECT_EQ(device_->mode.load(), m);  // nothing was started or stopped
    }
    // The real-time mode applies the same check to a negative length.
    device_->SetMode(TQ_MODE_REAL_TIME);
    EXPECT_EQ(tqFetchTrace(handle_, -1, minT.data(), maxT.data()), TQ_ERR_BUFFER_TOO_SMALL);
    // Neither buffer was written: first and last elements still hold the fill value.
    EXPECT_EQ(minT[0], 7.0);
    EXPECT_EQ(maxT[99], 7.0);
}

// The loop buffer length must cover at least one transfer pair (PAIR_SAMPLES, 299,008 samples); 16
// and -1 are both refused, and the 1 << 20 used elsewhere is large enough.
TEST_F(Api, LoopBufferMustHoldAPair) {
    device_->SetMode(TQ_MODE_RAW_SWEEP_LOOP);
    std::vector<short> buffer(16);
    int position = 5, count = 5;
    EXPECT_EQ(tqStartRawSweepLoop(handle_, buffer.data(), 16, &position, &count), TQ_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tqStartRawSweepLoop(handle_, buffer.data(), -1, &position, &count), TQ_ERR_BUFFER_TOO_SMALL);
    // The position and count outputs keep their prior values after the refusal.
    EXPECT_EQ(position, 5);
    EXPECT_EQ(count, 5);
}

// ---- device information ----

TEST_F(Api, InvalidDeviceRefusesOnlyInitiateSerialAndFirmware) {
    // An invalid device still answers most calls; only the serial number, firmware version and
    // initiate refuse it, and the pointer check still comes first.
    device_->valid = false;
    device_->serialNumber = 1234;
    unsigned serial = 0;
    int version = 0, type = 0;
    EXPECT_EQ(tqGetSerialNumber(handle_, nullptr), TQ_ERR_NULL_PARAMETER);
    EXPECT_EQ(tqGetSerialNumber(handle_, &serial), TQ_ERR_INVALID_DEVICE);
    EXPECT_EQ(tqGetFirmwareVersion(handle_, nullptr), TQ_ERR_NULL_PARAMETER);
    EXPECT_EQ(tqGetFirmwareVersion(handle_, &version), TQ_ERR_INVALID_DEVICE);
    EXPECT_EQ(tqInitiate(handle_, TQ_MODE_SWEEP, 0), TQ_ERR_INVALID_DEVICE);
    // The refused initiate left the device idle.
    EXPECT_EQ(device_->mode.load(), TQ_MODE_IDLE);
    // The serial output is not written on refusal.
    EXPECT_EQ(serial, 0u);
    EXPECT_EQ(tqGetDeviceType(handle_, &type), TQ_NO_ERROR);
    EXPECT_EQ(tqConfigureCenterSpan(handle_, 1e9, 1e6), TQ_NO_ERROR);

    // Once valid, the serial and firmware version are read straight from the device fields set
    // here.
    device_->valid = true;
    device_->firmwareVersion = 9;
    EXPECT_EQ(tqGetSerialNumber(handle_, &serial), TQ_NO_ERROR);
    EXPECT_EQ(serial, 1234u);
    EXPECT_EQ(tqGetFirmwareVersion(handle_, &version), TQ_NO_ERROR);
    EXPECT_EQ(version, 9);
}

// Every output is optional; a null output is skipped rather than refused, and the four readings
// and the temperature go to their own outputs independently.
TEST_F(Api, DiagnosticsSkipNullOutputs) {
    device_->temperature.store(31.5f);
    device_->diagReading3.store(2.5f);
    EXPECT_EQ(tqQueryDiagnostics(handle_, nullptr, nullptr, nullptr, nullptr, nullptr), TQ_NO_ERROR);
    float t = 0, r3 = 0;
    // The first output receives the temperature and the fourth the reading stored in diagReading3.
    EXPECT_EQ(tqQueryDiagnostics(handle_, &t, nullptr, nullptr, &r3, nullptr), TQ_NO_ERROR);
    EXPECT_EQ(t, 31.5f);
    EXPECT_EQ(r3, 2.5f);
    // Started at 1 so the test shows the value was overwritten with the device's FPGA id.
    unsigned id = 1;
    device_->fpgaId.store(0xABCD);
    EXPECT_EQ(tqGetFPGAid(handle_, &id), TQ_NO_ERROR);
    EXPECT_EQ(id, 0xABCDu);
}

// A calibration that failed is reported; a warning from it is not an error for the caller.
TEST_F(Api, SelfCalReportsAFailedCalibration) {
    // A status of 0 or 1 from the device's calibration maps to TQ_NO_ERROR; any other status is
    // returned to the caller unchanged.
    const struct {
        int calibration, expected;
    } cases[] = {{0, TQ_NO_ERROR}, {1, TQ_NO_ERROR}, {TQ_ERR_DEVICE_NOT_STREAMING, TQ_ERR_DEVICE_NOT_STREAMING}};
    for (const auto& c : cases) {
        device_->selfCalStatus = c.calibration;
        EXPECT_EQ(tqSelfCal(handle_), c.expected) << c.calibration;
    }
    // Each tqSelfCal call reached the device once: three cases, three calibrations.
    EXPECT_EQ(device_->selfCals, 3);
}

// The fixture adopts a SettingsLumoR record, so the device is not of the model that accepts rough
// gains; the null pointer is still refused before the model check.
TEST_F(Api, RoughGainsOnlyForTheThirdModel) {
    unsigned char gains[620] = {};
    EXPECT_EQ(tqApplyRoughGain(handle_, nullptr), TQ_ERR_NULL_PARAMETER);
    EXPECT_EQ(tqApplyRoughGain(handle_, gains), TQ_ERR_INVALID_DEVICE);  // not a third-model device
}

// tqSyncCPUtoGPS resets gpsOffset on every open device; here the one open device goes from 5.0 to
// 0.0.
TEST_F(Api, GpsSyncReachesEveryOpenDevice) {
    device_->gpsOffset = 5.0;
    EXPECT_EQ(tqSyncCPUtoGPS(0, 0), TQ_NO_ERROR);
    EXPECT_EQ(device_->gpsOffset, 0.0);
    CGPSTime gps;
    double offset = 3.25;
    // GetGPSTimeOffset returns 0 and leaves the offset output at its prior value of 3.25.
    EXPECT_EQ(gps.GetGPSTimeOffset(1, 2, &offset), 0);
    EXPECT_EQ(offset, 3.25);
}

// Each row first sets a known good pair (0.25, 1e6), so a refused pair shows up as those values
// kept.
TEST_F(Api, IfOffsetIgnoresValuesTheIfCannotHave) {
    struct Case {
        double frac, shift;
        bool taken;
    };
    // Offsets up to half the 20 MHz band, first-IF shifts up to 20 MHz either way.
    const Case cases[] = {
        {0.125, 2e6, true},  {-0.5, -20e6, true}, {0.5, 20e6, true},    {0.5000001, 0.0, false},
        {0.0, 20.001e6, false}, {0.0, -3e9, false}, {0.0, 1e300, false}, {-1e300, 0.0, false},
        {kNaN, 1.0, false},  {0.5, kInf, false},  {0.0, -kInf, false},
    };
    // The pair is taken or refused as a whole: {0.5, +inf} leaves the fraction at 0.25 although
    // 0.5 alone is in range. Bounds are inclusive: 0.5 and 20e6 are taken, 0.5000001 and 20.001e6
    // are not.
    for (const Case& c : cases) {
        tqSetIFOffset(handle_, 0.25, 1e6);
        tqSetIFOffset(handle_, c.frac, c.shift);
        EXPECT_EQ(device_->sweepInfo.ifOffsetFrac, c.taken ? c.frac : 0.25) << c.frac << " " << c.shift;
        EXPECT_EQ(device_->sweepInfo.ifShift, c.taken ? c.shift : 1e6) << c.frac << " " << c.shift;
    }
}

// ---- configuration ----

TEST_F(Api, ConfigurationGoesToTheHandlesRecord) {
    // Each configuration function validates its own arguments and writes only the handle's record;
    // a refused call leaves the record's earlier value, as the checks below show.
    EXPECT_EQ(tqConfigureCenterSpan(handle_, 2e9, 40e6), TQ_NO_ERROR);
    EXPECT_EQ(tqConfigureLevel(handle_, 10, 20), TQ_NO_ERROR);
    EXPECT_EQ(tqConfigureGain(handle_, 2), TQ_NO_ERROR);
    // Gain 4 is refused, so the stored gain stays 2.
    EXPECT_EQ(tqConfigureGain(handle_, 4), TQ_ERR_INVALID_GAIN);
    // An RBW of 1e4 with a VBW of 2e4 is refused with the bandwidth status, and the coupling is
    // not stored.
    EXPECT_EQ(tqConfigureSweepCoupling(handle_, 1e4, 2e4, 1e-3, 0, 0), TQ_ERR_BANDWIDTH);
    EXPECT_EQ(tqConfigureWindow(handle_, TQ_WINDOW_FLAT_TOP), TQ_NO_ERROR);
    // Units 4 are refused, leaving the record's TQ_UNITS_POWER.
    EXPECT_EQ(tqConfigureProcUnits(handle_, 4), TQ_ERR_INVALID_VIDEO_UNITS);
    // Stored as detector 1 with logScale false.
    EXPECT_EQ(tqConfigureAcquisition(handle_, 1, 1), TQ_NO_ERROR);
    // The NaN centre is refused, so 2e9 remains.
    EXPECT_EQ(tqConfigureCenterSpan(handle_, kNaN, 1e6), TQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(record_->centerFreq, 2e9);
    EXPECT_EQ(record_->span, 40e6);
    EXPECT_EQ(record_->refLevel, 10.0);
    EXPECT_EQ(record_->attenuation, 20.0);
    EXPECT_EQ(record_->gain, 2);
    EXPECT_EQ(record_->window, TQ_WINDOW_FLAT_TOP);
    EXPECT_EQ(record_->videoUnits, TQ_UNITS_POWER);
    EXPECT_EQ(record_->detector, 1);
    EXPECT_FALSE(record_->logScale);
    // Nothing reaches the device copy before an initiate.
    EXPECT_EQ(device_->settings->centerFreq, 900e6);
    // Initiate copies the record into the device's settings before acquiring.
    ASSERT_EQ(tqInitiate(handle_, TQ_MODE_SWEEP, 0), TQ_NO_ERROR);
    EXPECT_EQ(device_->settings->centerFreq, 2e9);
}

TEST_F(Api, TriggerChecksAndClamps) {
    struct Case {
        unsigned type, edge;
        double level, timeout;
        int status;
        int storedType, storedEdge;
        double storedLevel, storedTimeout;
    };
    // Each row starts from a record with the trigger set to video/falling/-20 dBm/0.1 s.
    const Case cases[] = {
        {0, 7, 5.0, 9.0, TQ_NO_ERROR, 0, 1, -20.0, 0.1},  // type 0: only the type, no edge test
        {0, 0, kNaN, kNaN, TQ_NO_ERROR, 0, 1, -20.0, 0.1},
        {1, 0, -30.0, 0.0005, TQ_NO_ERROR, 1, 0, -30.0, 0.001},
        {2, 1, -10.0, 1.0, TQ_NO_ERROR, 2, 1, -10.0, 0.256},
        {2, 0, -10.0, 0.05, TQ_NO_ERROR, 2, 0, -10.0, 0.05},
        {3, 0, 0.0, 0.1, TQ_ERR_INVALID_PARAMETER, 1, 1, -20.0, 0.1},
        {1, 2, 0.0, 0.1, TQ_ERR_INVALID_PARAMETER, 1, 1, -20.0, 0.1},
        {1, 0, kNaN, 0.1, TQ_ERR_INVALID_PARAMETER, 1, 1, -20.0, 0.1},
        {1, 0, 0.0, kNaN, TQ_ERR_INVALID_PARAMETER, 1, 1, -20.0, 0.1},
        // Infinite time-outs are clamped like the finite ones out of range.
        {1, 0, 0.0, kInf, TQ_NO_ERROR, 1, 0, 0.0, 0.256},
        {1, 0, 0.0, -kInf, TQ_NO_ERROR, 1, 0, 0.0, 0.001},
    };
    for (const Case& c : cases) {
        // Resets the record before each row so each row's stored values are judged from the same
        // start.
        ASSERT_EQ(tqConfigureTrigger(handle_, 1, 1, -20.0, 0.1), TQ_NO_ERROR);
        EXPECT_EQ(tqConfigureTrigger(handle_, c.type, c.edge, c.level, c.timeout), c.status)
            << c.type << "/" << c.edge;
        EXPECT_EQ(record_->triggerType, c.storedType);
        EXPECT_EQ(record_->triggerEdge, c.storedEdge);
        EXPECT_EQ(record_->triggerLevel, c.storedLevel);
        EXPECT_EQ(record_->triggerTimeout, c.storedTimeout);
    }
}

// The gate must lie within the time-out: delay at least 0, delay + length no more than the
// time-out, and the time-out itself at most 3 s (3.0001 is refused).
TEST_F(Api, TimeGateChecks) {
    struct Case {
        double delay, length, timeout;
        int status;
    };
    // 0.1 + 0.2 exceeds 0.3 by one rounding step yet is taken, while 1e-6 + 0.1 against 0.1 is
    // refused, so the comparison tolerates rounding but not a real overrun. Even a delay of -1e-9
    // is refused.
    const Case cases[] = {
        {0.0, 0.1, 0.1, TQ_NO_ERROR},
        {0.0, 0.2, 0.1, TQ_ERR_INVALID_PARAMETER},
        {0.0, 1.0, 3.0, TQ_NO_ERROR},
        {0.0, 1.0, 3.0001, TQ_ERR_INVALID_PARAMETER},
        // The gate lies in the capture: from the trigger on, ending within the time-out.
        {0.016, 0.004, 0.02, TQ_NO_ERROR},
        {1e-6, 0.1, 0.1, TQ_ERR_INVALID_PARAMETER},
        {0.1, 0.2, 0.3, TQ_NO_ERROR},  // the sum rounds to 0.30000000000000004
        {2.0, 1.0, 3.0, TQ_NO_ERROR},
        {0.0, 0.0, 0.0, TQ_NO_ERROR},
        {0.0161, 0.004, 0.02, TQ_ERR_INVALID_PARAMETER},
        {10.0, 0.004, 0.02, TQ_ERR_INVALID_PARAMETER},
        {-1.0, 0.004, 0.02, TQ_ERR_INVALID_PARAMETER},
        {-1e-9, 0.004, 0.02, TQ_ERR_INVALID_PARAMETER},
        {-5.0, 0.0, 0.0, TQ_ERR_INVALID_PARAMETER},
        {26.9, 0.1, 1.0, TQ_ERR_INVALID_PARAMETER},
        {0.0, -0.1, 1.0, TQ_ERR_INVALID_PARAMETER},
        {kNaN, 0.1, 1.0, TQ_ERR_INVALID_PARAMETER},
        {0.0, kNaN, 1.0, TQ_ERR_INVALID_PARAMETER},
        {0.0, 0.1, kNaN, TQ_ERR_INVALID_PARAMETER},
        {kInf, 0.1, 1.0, TQ_ERR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // A value of 7 that no accepted row stores, so a partial write after a refusal would show.
        record_->gateDelay = 7;
        record_->gateLength = 7;
        record_->gateTimeout = 7;
        EXPECT_EQ(tqConfigureTimeGate(handle_, c.delay, c.length, c.timeout), c.status)
            << c.delay << " " << c.length << " " << c.timeout;
        // Accepted values are stored exactly as passed; refused rows write none of the three.
        if (c.status == TQ_NO_ERROR) {
            EXPECT_EQ(record_->gateDelay, c.delay);
            EXPECT_EQ(record_->gateLength, c.length);
            EXPECT_EQ(record_->gateTimeout, c.timeout);
        } else {
            EXPECT_EQ(record_->gateDelay, 7);
            EXPECT_EQ(record_->gateLength, 7);
            EXPECT_EQ(record_->gateTimeout, 7);
        }
    }
}

// The table also fixes the order of checks: span sign before centre, reference before attenuation,
// bandwidths before rejection, and NaN anywhere before any range status.
TEST_F(Api, AnInfinityOutOfARangeGetsThatRangesStatus) {
    // An infinity is one more value beyond a limit; only NaN, which lies nowhere, and an infinity
    // where no limit exists are invalid parameters. The sweep time and the trigger time-out are
    // clamped, infinities included.
    const int h = handle_;
    auto centerSpan = [h](double c, double s) { return tqConfigureCenterSpan(h, c, s); };
    auto level = [h](double ref, double att) { return tqConfigureLevel(h, ref, att); };
    // Type and rejection default to 0 so most rows vary only the bandwidths and sweep time.
    auto coupling = [h](double rbw, double vbw, double t, unsigned type = 0, unsigned rejection = 0) {
        return tqConfigureSweepCoupling(h, rbw, vbw, t, type, rejection);
    };
    auto trigger = [h](double lvl, double timeout) { return tqConfigureTrigger(h, 1, 0, lvl, timeout); };
    auto gate = [h](double d, double l, double t) { return tqConfigureTimeGate(h, d, l, t); };
    struct Case {
        const char* call;
        int got, want;  // the calls run in the table's order
    };
    const Case cases[] = {
        {"span +inf", centerSpan(900e6, kInf), TQ_ERR_FREQUENCY_RANGE},
        {"span -inf", centerSpan(900e6, -kInf), TQ_ERR_INVALID_SPAN},
        {"centre +inf", centerSpan(kInf, 20e6), TQ_ERR_FREQUENCY_RANGE},
        {"centre -inf", centerSpan(-kInf, 20e6), TQ_ERR_FREQUENCY_RANGE},
        {"centre and span +inf", centerSpan(kInf, kInf), TQ_ERR_FREQUENCY_RANGE},
        {"centre +inf, span -inf", centerSpan(kInf, -kInf), TQ_ERR_INVALID_SPAN},
        {"centre NaN, span +inf", centerSpan(kNaN, kInf), TQ_ERR_INVALID_PARAMETER},
        {"centre +inf, span NaN", centerSpan(kInf, kNaN), TQ_ERR_INVALID_PARAMETER},
        {"reference +inf", level(kInf, 0.0), TQ_ERR_REF_LEVEL_TOO_HIGH},
        {"attenuation +inf", level(0.0, kInf), TQ_ERR_INVALID_ATTENUATION},
        {"reference and attenuation +inf", level(kInf, kInf), TQ_ERR_REF_LEVEL_TOO_HIGH},
        {"reference -inf: no lower limit", level(-kInf, 0.0), TQ_ERR_INVALID_PARAMETER},
        {"attenuation -inf: automatic", level(0.0, -kInf), TQ_NO_ERROR},
        {"reference NaN, attenuation +inf", level(kNaN, kInf), TQ_ERR_INVALID_PARAMETER},
        {"reference +inf, attenuation NaN", level(kInf, kNaN), TQ_ERR_INVALID_PARAMETER},
        {"RBW +inf", coupling(kInf, 1e3, 1e-3), TQ_ERR_BANDWIDTH},
        {"RBW +inf, non-native", coupling(kInf, 1e3, 1e-3, TQ_RBW_NON_NATIVE), TQ_ERR_BANDWIDTH},
        {"RBW -inf", coupling(-kInf, 1e3, 1e-3), TQ_ERR_BANDWIDTH},
        {"VBW +inf", coupling(1e4, kInf, 1e-3), TQ_ERR_BANDWIDTH},
        {"VBW -inf", coupling(1e4, -kInf, 1e-3), TQ_ERR_BANDWIDTH},
        {"RBW and VBW +inf", coupling(kInf, kInf, 1e-3), TQ_ERR_BANDWIDTH},
        {"RBW +inf before a bad rejection", coupling(kInf, 1e3, 1e-3, 0, 5), TQ_ERR_BANDWIDTH},
        {"sweep time +inf: clamped", coupling(1e4, 1e4, kInf), TQ_NO_ERROR},
        {"sweep time -inf: clamped", coupling(1e4, 1e4, -kInf), TQ_NO_ERROR},
        {"RBW NaN, VBW +inf", coupling(kNaN, kInf, 1e-3), TQ_ERR_INVALID_PARAMETER},
        {"RBW +inf, sweep time NaN", coupling(kInf, 1e3, kNaN), TQ_ERR_INVALID_PARAMETER},
        {"trigger level +inf: no limit", trigger(kInf, 0.01), TQ_ERR_INVALID_PARAMETER},
        {"trigger level -inf: no limit", trigger(-kInf, 0.01), TQ_ERR_INVALID_PARAMETER},
        {"trigger time-out +inf: clamped", trigger(0.0, kInf), TQ_NO_ERROR},
        {"gate delay +inf", gate(kInf, 0.1, 1.0), TQ_ERR_INVALID_PARAMETER},
        {"gate length +inf", gate(0.0, kInf, 1.0), TQ_ERR_INVALID_PARAMETER},
        {"gate time-out +inf", gate(0.0, 0.1, kInf), TQ_ERR_INVALID_PARAMETER},
        {"gate time-out -inf", gate(0.0, 0.1, -kInf), TQ_ERR_INVALID_PARAMETER},
        {"demod IF bandwidth +inf", tqConfigureDemod(h, 1, 1e8, INFINITY, 1e3f, 1e2f, 50.f),
         TQ_ERR_INVALID_PARAMETER},
    };
    // Each call ran while the table was built; the stored values checked below come from the last
    // accepted call of each kind.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.call;
    // What was accepted was stored within its limits.
    EXPECT_EQ(record_->attenuation, TQ_ATTEN_AUTO);
    // The sweep time -inf row was the last accepted coupling, and it was clamped to the 1e-5 s
    // lower limit.
    EXPECT_EQ(record_->sweepTime, 1e-5);
    // The +inf trigger time-out was clamped to the 0.256 s upper limit.
    EXPECT_EQ(record_->triggerTimeout, 0.256);
}

// Float arguments are stored in the record's double fields; 12000, 3000, 300 and 75 are exact in
// float, so exact equality holds after widening.
TEST_F(Api, DemodStoresCornersInTheirFields) {
    EXPECT_EQ(tqConfigureDemod(handle_, TQ_DEMOD_USB, 101.3e6, 12000.f, 3000.f, 300.f, 75.f), TQ_NO_ERROR);
    EXPECT_EQ(record_->audio.type, TQ_DEMOD_USB);
    EXPECT_EQ(record_->audio.centerFreq, 101.3e6);
    EXPECT_EQ(record_->audio.ifBandwidth, 12000.0);
    EXPECT_EQ(record_->audio.lowPassFreq, 3000.0);
    EXPECT_EQ(record_->audio.highPassFreq, 300.0);
    EXPECT_EQ(record_->audio.fmDeemphasis, 75.0);
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    // A NaN centre, a NaN IF bandwidth and a -inf de-emphasis are each refused.
    EXPECT_EQ(tqConfigureDemod(handle_, TQ_DEMOD_AM, kNaN, 1e4f, 1e3f, 1e2f, 50.f), TQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(tqConfigureDemod(handle_, TQ_DEMOD_AM, 1e8, nanf, 1e3f, 1e2f, 50.f), TQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(tqConfigureDemod(handle_, TQ_DEMOD_AM, 1e8, 1e4f, 1e3f, 1e2f, -INFINITY),
              TQ_ERR_INVALID_PARAMETER);
    // The refused calls wrote nothing: type and centre are still those of the accepted USB
    // setting.
    EXPECT_EQ(record_->audio.type, TQ_DEMOD_USB);
    EXPECT_EQ(record_->audio.centerFreq, 101.3e6);
}

// Port settings are applied to the device at once, so a busy device is refused before the values
// are checked.
TEST_F(Api, PortConfigurationChecks) {
    device_->SetMode(TQ_MODE_REAL_TIME);
    EXPECT_EQ(tqConfigureIO(handle_, 256, 0), TQ_ERR_DEVICE_NOT_IDLE);  // state before arguments
    EXPECT_EQ(tqConfigureIO(handle_, TQ_PORT1_EXT_REF, 0), TQ_ERR_DEVICE_NOT_IDLE);
    device_->SetMode(TQ_MODE_IDLE);
    // Values above a byte and some bit combinations are refused; none of them reaches the device.
    const std::pair<unsigned, unsigned> refused[] = {{256, 0}, {0, 256}, {0x01, 0}, {0, 0x02}, {0x43, 0x08}};
    for (auto [p1, p2] : refused)
        EXPECT_EQ(tqConfigureIO(handle_, p1, p2), TQ_ERR_INVALID_PARAMETER) << p1 << "," << p2;
    EXPECT_TRUE(device_->portCalls.empty());
    // An accepted pair is sent to the device as a single port call carrying one combined byte,
    // 0x48 for these two settings.
    EXPECT_EQ(tqConfigureIO(handle_, TQ_PORT1_EXT_REF, TQ_PORT_EXT_TRIGGER), TQ_NO_ERROR);
    ASSERT_EQ(device_->portCalls.size(), 1u);
    EXPECT_EQ(device_->portCalls[0], 0x48u);
}

// Every non-idle mode makes the flash calls refuse, and none of them stops the running mode.
TEST_F(Api, FlashCallsRefuseABusyDevice) {
    // 65536 bytes, a whole flash block, so a block read fits.
    unsigned char page[65536] = {};
    for (int m = TQ_MODE_SWEEP; m <= TQ_MODE_AUDIO_DEMOD; ++m) {
        device_->SetMode(m);
        EXPECT_EQ(tqWriteFlash(handle_, 3, page), TQ_ERR_DEVICE_NOT_IDLE) << m;
        EXPECT_EQ(tqReadFlash(handle_, 3, page), TQ_ERR_DEVICE_NOT_IDLE) << m;
        EXPECT_EQ(tqClearFlash(handle_), TQ_ERR_DEVICE_NOT_IDLE) << m;
        EXPECT_EQ(device_->mode.load(), m);
    }
    device_->SetMode(TQ_MODE_IDLE);
    // Out-of-range pages and blocks are ignored by the device and still report success.
    EXPECT_EQ(tqWriteFlash(handle_, 4096, page), TQ_NO_ERROR);
    EXPECT_EQ(tqWriteFlash(handle_, -1, page), TQ_NO_ERROR);
    EXPECT_EQ(tqReadFlash(handle_, 16, page), TQ_NO_ERROR);
}

// Each row configures a 2 GHz centre before the preset, checks the record kept it, then restores
// 900 MHz / 20 MHz for the next row.
TEST_F(Api, PresetKeepsAcquisitionsAndStopsOnlyStreams) {
    // A stream cannot survive the preset (it ends the transport's streaming loop without
    // stopping the analyser); every other mode keeps its plan, engine and settings.
    struct Case {
        int mode;
        bool kept;
    };
    const Case cases[] = {{TQ_MODE_SWEEP, true},          {TQ_MODE_ZERO_SPAN, true},
                          {TQ_MODE_TIME_GATE, true},      {TQ_MODE_RAW_SWEEP, true},
                          {TQ_MODE_REAL_TIME, false},     {TQ_MODE_RAW_STREAM, false},
                          {TQ_MODE_AUDIO_DEMOD, false},   {TQ_MODE_RAW_SWEEP_LOOP, false}};
    for (const Case& c : cases) {
        device_->SetMode(c.mode);
        ASSERT_EQ(tqConfigureCenterSpan(handle_, 2e9, 1e6), TQ_NO_ERROR);
        // The status is not checked, since the fake device has nothing to forward the preset
        // command to.
        tqPreset(handle_);  // the stand-in has no analyser to send it to
        // The sweep, zero-span, time-gate and raw-sweep modes stay running; the streaming modes
        // end in idle.
        EXPECT_EQ(device_->mode.load(), c.kept ? c.mode : TQ_MODE_IDLE) << c.mode;
        EXPECT_EQ(record_->centerFreq, 2e9);
        ASSERT_EQ(tqConfigureCenterSpan(handle_, 900e6, 20e6), TQ_NO_ERROR);
    }
}

// Abort reports TQ_ERR_DEVICE_NOT_CONFIGURED when nothing is running, both before any initiate and
// after a previous abort.
TEST_F(Api, AbortAndInitiateStatuses) {
    EXPECT_EQ(tqAbort(handle_), TQ_ERR_DEVICE_NOT_CONFIGURED);
    ASSERT_EQ(tqInitiate(handle_, TQ_MODE_ZERO_SPAN, 0), TQ_NO_ERROR);
    EXPECT_EQ(device_->mode.load(), TQ_MODE_ZERO_SPAN);
    EXPECT_EQ(tqAbort(handle_), TQ_NO_ERROR);
    EXPECT_EQ(tqAbort(handle_), TQ_ERR_DEVICE_NOT_CONFIGURED);
    ASSERT_EQ(tqInitiate(handle_, TQ_MODE_SWEEP, 0), TQ_NO_ERROR);
    // Mode 8 lies beyond the last mode and is refused, and the refusal also stops the sweep
    // started just before, as the final check shows.
    EXPECT_EQ(tqInitiate(handle_, 8, 0), TQ_ERR_INVALID_MODE);
    EXPECT_STREQ(tqGetErrorString(TQ_ERR_INVALID_MODE), "Unknown Error");
    EXPECT_EQ(device_->mode.load(), TQ_MODE_IDLE);
}

// ---- raw sweep ----

struct RawSweepCase {
    // Arguments of tqConfigureRawSweep in order: start in MHz, packets per step, step count and
    // step-size code.
    int start, ppf, steps, stepSize;
    int status;
};

// Combines the fixture with a parameter, so each table row gets its own fresh device and record.
class ApiRawSweep : public Api, public ::testing::WithParamInterface<RawSweepCase> {};

TEST_P(ApiRawSweep, RangeChecks) {
    const RawSweepCase& c = GetParam();
    EXPECT_EQ(tqConfigureRawSweep(handle_, c.start, c.ppf, c.steps, c.stepSize), c.status);
    // A refused configuration stores nothing and leaves no plan, so a later raw-sweep initiate is
    // refused too and no plan reaches the device.
    if (c.status != TQ_NO_ERROR) {
        EXPECT_EQ(record_->centerFreq, 900e6);  // nothing stored
        EXPECT_EQ(tqInitiate(handle_, TQ_MODE_RAW_SWEEP, 0), TQ_ERR_INVALID_PARAMETER);
        EXPECT_TRUE(device_->rawSweepPlans.empty());
    }
}

// A start of 30 is refused while 0, 20, 40, 1000 and 5980 are taken; 8 total packets are refused
// but 16 are taken; -16 × -1 is refused even though its product is 16. 65536 packets per step is
// refused outright, since it cannot fit the 16-bit wire field. The size limit: 28,720 × 18,688 × 2
// bytes = 1,073,438,720, within 2^30, while 28,736 packets need 1,074,036,736. Sizes that wrap
// 32-bit ints are refused as parameters, not wrapped.
INSTANTIATE_TEST_SUITE_P(
    Table, ApiRawSweep,
    ::testing::Values(
        RawSweepCase{20, 16, 1, 0, TQ_NO_ERROR}, RawSweepCase{30, 16, 1, 0, TQ_ERR_INVALID_PARAMETER},
        RawSweepCase{20, 8, 1, 0, TQ_ERR_INVALID_PARAMETER}, RawSweepCase{20, 8, 2, 0, TQ_NO_ERROR},
        RawSweepCase{5980, 16, 1, 0, TQ_NO_ERROR},  // the last step ends at 6000 MHz
        RawSweepCase{5980, 16, 2, 0, TQ_ERR_INVALID_PARAMETER},
        RawSweepCase{20, 16, 1, 1, TQ_ERR_INVALID_PARAMETER}, RawSweepCase{0, 16, 1, 0, TQ_NO_ERROR},
        RawSweepCase{-20, 16, 1, 0, TQ_ERR_INVALID_PARAMETER},
        RawSweepCase{20, 0, 16, 0, TQ_ERR_INVALID_PARAMETER},
        RawSweepCase{20, -16, -1, 0, TQ_ERR_INVALID_PARAMETER},  // product 16 in 32 bits
        RawSweepCase{20, 16, 0, 0, TQ_ERR_INVALID_PARAMETER},
        RawSweepCase{20, 65536, 1, 0, TQ_ERR_INVALID_PARAMETER},
        // The sweep's samples must fit in 1 GiB: 28,720 packets of 18,688 int16 do, 28,736 do not.
        RawSweepCase{20, 28720, 1, 0, TQ_NO_ERROR}, RawSweepCase{20, 28736, 1, 0, TQ_ERR_ALLOCATION_LIMIT},
        RawSweepCase{20, 65520, 1, 0, TQ_ERR_ALLOCATION_LIMIT},
        // 2^28 * 16 wraps to 0 in 32-bit ints; 20 * 107374183 wraps below 6000.
        RawSweepCase{20, 16, 268435456, 0, TQ_ERR_INVALID_PARAMETER},
        RawSweepCase{20, 16, 107374183, 0, TQ_ERR_INVALID_PARAMETER},
        RawSweepCase{2147483640, 16, 1, 0, TQ_ERR_INVALID_PARAMETER}));

// Each step covers 20 MHz centred on the start, so start 20 with one step gives 10..30 MHz, and
// 1000 with 12 steps gives 990 MHz to 990 + 12 × 20 = 1230 MHz.
TEST_F(Api, RawSweepWritesTheRangeAndItsPlanAtInitiate) {
    ASSERT_EQ(tqConfigureRawSweep(handle_, 20, 16, 1, TQ_RAW_SWEEP_STEP_20MHZ), TQ_NO_ERROR);
    EXPECT_EQ(record_->startFreq, 10e6);
    EXPECT_EQ(record_->stopFreq, 30e6);
    EXPECT_EQ(record_->centerFreq, 20e6);
    EXPECT_EQ(record_->span, 20e6);

    ASSERT_EQ(tqConfigureRawSweep(handle_, 1000, 4, 12, 0), TQ_NO_ERROR);
    EXPECT_EQ(record_->startFreq, 990e6);
    EXPECT_EQ(record_->stopFreq, 1230e6);
    EXPECT_EQ(record_->span, record_->stopFreq - record_->startFreq);

    // Another mode's plan rewrites the shared plan fields; the raw sweep still gets its own.
    ASSERT_EQ(tqInitiate(handle_, TQ_MODE_SWEEP, 0), TQ_NO_ERROR);
    // The sweep builds its own plan, seven packets per step, in the fields shared with other
    // modes.
    EXPECT_EQ(device_->sweepInfo.packetsPerStep, 7);
    ASSERT_EQ(tqInitiate(handle_, TQ_MODE_RAW_SWEEP_LOOP, 0), TQ_NO_ERROR);
    // The loop still gets the raw sweep's own plan: 4 packets, 12 steps, and an LO at 1110 MHz,
    // the middle of 990..1230 MHz.
    ASSERT_EQ(device_->rawSweepPlans.size(), 1u);
    EXPECT_EQ(device_->rawSweepPlans[0].packetsPerStep, 4);
    EXPECT_EQ(device_->rawSweepPlans[0].steps, 12);
    EXPECT_EQ(device_->rawSweepPlans[0].loFreq, 1110e6);
    EXPECT_EQ(device_->mode.load(), TQ_MODE_RAW_SWEEP_LOOP);

    // A configuration made while a mode runs does not touch the running plan.
    ASSERT_EQ(tqInitiate(handle_, TQ_MODE_SWEEP, 0), TQ_NO_ERROR);
    // Configuring while the sweep runs leaves the running plan's 7 packets, 3 steps and 1.5 GHz LO
    // untouched.
    ASSERT_EQ(tqConfigureRawSweep(handle_, 40, 32, 2, 0), TQ_NO_ERROR);
    EXPECT_EQ(device_->sweepInfo.packetsPerStep, 7);
    EXPECT_EQ(device_->sweepInfo.stepCount, 3);
    EXPECT_EQ(device_->sweepInfo.loFreq, 1.5e9);
    // The new configuration is used only at this initiate: 30..70 MHz gives 32 packets per step, 2
    // steps and an LO at 50 MHz.
    ASSERT_EQ(tqInitiate(handle_, TQ_MODE_RAW_SWEEP, 0), TQ_NO_ERROR);
    ASSERT_EQ(device_->rawSweepPlans.size(), 2u);
    EXPECT_EQ(device_->rawSweepPlans[1].packetsPerStep, 32);
    EXPECT_EQ(device_->rawSweepPlans[1].steps, 2);
    EXPECT_EQ(device_->rawSweepPlans[1].loFreq, 50e6);
}

// With no raw-sweep configuration, both raw-sweep modes are refused, the running sweep is stopped,
// and no plan reaches the device.
TEST_F(Api, RawSweepInitiateWithoutAPlanStopsAndRefuses) {
    ASSERT_EQ(tqInitiate(handle_, TQ_MODE_SWEEP, 0), TQ_NO_ERROR);
    EXPECT_EQ(tqInitiate(handle_, TQ_MODE_RAW_SWEEP, 0), TQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(tqInitiate(handle_, TQ_MODE_RAW_SWEEP_LOOP, 0), TQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(device_->mode.load(), TQ_MODE_IDLE);
    EXPECT_TRUE(device_->rawSweepPlans.empty());
}

// ---- the slot table ----

TEST(ApiSlots, LowestFreeSlotAndEightAtMost) {
    // No fixture here: the test fills every slot itself and closes all of them at the end.
    int handles[TQ_MAX_DEVICES];
    for (int i = 0; i < TQ_MAX_DEVICES; ++i) {
        handles[i] = tq_api_testing::adopt_device(new FakeDevice(), new SettingsLumoR());
        // Each adoption takes the lowest free slot, so the handles come out as 0 to 7 in order.
        EXPECT_EQ(handles[i], i);
    }
    // With every slot taken the table refuses with -1.
    EXPECT_EQ(tq_api_testing::adopt_device(nullptr, nullptr), -1);
    EXPECT_EQ(tqCloseDevice(2), TQ_NO_ERROR);
    // A second close of the same slot reports it is not open.
    EXPECT_EQ(tqCloseDevice(2), TQ_ERR_DEVICE_NOT_OPEN);
    int again = tq_api_testing::adopt_device(new FakeDevice(), new SettingsLumoR());
    // The freed slot 2 is reused instead of any index past the last.
    EXPECT_EQ(again, 2);
    for (int h = 0; h < TQ_MAX_DEVICES; ++h) EXPECT_EQ(tqCloseDevice(h), TQ_NO_ERROR);
}

}  // namespace
