// A stand-in model device for driving the exported functions without an analyser, and the
// test-only way to put it into the handle table.
#pragma once

#include <vector>

#include "api_testing.h"
#include "device.h"
#include "settings.h"
#include "tq_api.h"

namespace {

// A model device whose plans only record their calls and take the requested mode.
class FakeDevice : public Device {
  public:
    FakeDevice() : Device(nullptr) {
        settings = new SettingsLumoR();
        InitDevice();
    }
    ~FakeDevice() override { CloseDevice(); }

    int OpenDevice() override { return 0; }
    int CloseDevice() override {
        Abort();
        return 0;
    }
    int InitCorrections() override { return 0; }
    int SelfCalIF() override {
        ++selfCals;
        return selfCalStatus;
    }
    int ConfigureSweepMode() override { return Plan(TQ_MODE_SWEEP); }
    int ConfigureRealTime(unsigned) override { return Plan(TQ_MODE_REAL_TIME); }
    int ConfigureZeroSpan(unsigned) override { return Plan(TQ_MODE_ZERO_SPAN); }
    int ConfigureTimeGate() override { return Plan(TQ_MODE_TIME_GATE); }
    int ConfigureRawStream(unsigned) override { return Plan(TQ_MODE_RAW_STREAM); }
    int ConfigureRawSweep(bool loop) override {
        rawSweepPlans.push_back({sweepInfo.packetsPerStep, sweepInfo.stepCount, sweepInfo.loFreq});
        return Plan(loop ? TQ_MODE_RAW_SWEEP_LOOP : TQ_MODE_RAW_SWEEP);
    }
    int ConfigureAudioDemod() override { return Plan(TQ_MODE_AUDIO_DEMOD); }
    int ConfigurePortIO(unsigned port1, unsigned port2, bool force) override {
        portCalls.push_back(port1 | port2);
        (void)force;
        return 0;
    }

    // Puts the device into a mode as a plan would (no engine, no command).
    void SetMode(int m) { mode.store(m); }

    struct RawSweepSeen {
        int packetsPerStep;
        int steps;
        double loFreq;
    };
    std::vector<RawSweepSeen> rawSweepPlans;
    std::vector<unsigned> portCalls;
    int selfCals = 0;
    int selfCalStatus = 0;

  private:
    int Plan(int m) {
        // A sweep-style plan rewrites the plan fields the raw sweep also uses.
        sweepInfo.packetsPerStep = 7;
        sweepInfo.stepCount = 3;
        sweepInfo.loFreq = 1.5e9;
        sweepInfo.traceLength = 100;
        mode.store(m);
        return 0;
    }
};

}  // namespace
