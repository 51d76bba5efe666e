// A small model device for the transport and decoder tests: its plans build plain commands from
// a list of (packets per step, steps) records, and it records every block the decoder hands on
// instead of feeding an engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "corrections.h"
#include "cypress_linux.h"
#include "device.h"
#include "settings.h"

// A calibration object that changes nothing: the correction vector is whatever the test puts there.
struct TestCorrections : Corrections {
    bool Initialize(unsigned char*, unsigned) override { return true; }
    int Configure(double, const Settings&, const SweepInfo&) override { return 1; }
    int GetGain(int) const override { return 0; }
    int GetAtten(int) const override { return 0; }
    void BuildCorrectionArray(const Device*) override {}
    void ZeroCorrections() override {}
    int GetTriggerDelay(double) const override { return 0; }
    void ClearSelfCalConstants() override {}
    void SetSelfCalConstants(double*) override {}
};

class TestDevice : public Device {
  public:
    struct Delivery {
        int mode;
        int triggerResult;
        int packetsPerStep;
        int position;
        int returned;
        int triggerCount;
        std::vector<int> triggers;  // all 17 entries as the decoder left them
        bool lost;                  // the pair was handed on as incomplete
    };

    explicit TestDevice(CypressInterface* transport) : Device(transport) {
        settings = new SettingsLumoR;
        InitDevice();
        blockHook = [this](int m, int triggerResult, int packetsPerStep, int position) {
            return Watch(m, triggerResult, packetsPerStep, position);
        };
    }
    ~TestDevice() override { CloseDevice(); }

    int OpenDevice() override {
        InitDevice();
        return 0;
    }
    int CloseDevice() override {
        Abort();
        return 0;
    }
    int InitCorrections() override { return 0; }
    int SelfCalIF() override { return 0; }
    int ConfigureSweepMode() override { return Plan(TQ_MODE_SWEEP, ACQ_SWEEP, false); }
    int ConfigureRealTime(unsigned) override { return Plan(TQ_MODE_REAL_TIME, ACQ_STREAM, true); }
    int ConfigureZeroSpan(unsigned) override { return Plan(TQ_MODE_ZERO_SPAN, ACQ_SWEEP, false); }
    int ConfigureTimeGate() override { return Plan(TQ_MODE_TIME_GATE, ACQ_SWEEP, false); }
    int ConfigureRawStream(unsigned) override { return Plan(TQ_MODE_RAW_STREAM, ACQ_STREAM, true); }
    int ConfigureRawSweep(bool loop) override {
        return Plan(loop ? TQ_MODE_RAW_SWEEP_LOOP : TQ_MODE_RAW_SWEEP, loop ? ACQ_SWEEP_LOOP : ACQ_SWEEP,
                    false);
    }
    int ConfigureAudioDemod() override { return Plan(TQ_MODE_AUDIO_DEMOD, ACQ_STREAM, true); }

    // What the next plan does: its result, whether it sets the mode, whether it posts its command
    // (streams), and the records of its command.
    int planResult = 0;
    bool planSetsMode = true;
    bool planPosts = true;
    std::vector<std::pair<int, int>> records{{16, 1}};
    // Also hand each block to the engine of the mode, as the real routing does.
    bool forward = false;
    // The next this many blocks do not reach the engine, as if lost on the way (counted as pairs
    // that ended without data): a forwarded sweep then never completes.
    std::atomic<int> swallow{0};

    // Builds an acquire command of `kind` from `records` in `command` (a tuning the simulator
    // accepts: 900 MHz on the first model's lowest path, gain 1, 30 dB).
    void BuildCommand(uint16_t kind, uint8_t controlKind) {
        command.opcode = CMD_ACQUIRE;
        command.subOperation = kind;
        command.recordCount = static_cast<uint16_t>(records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            StepRecord& r = command.records()[i];
            // The analyser reads the packets per step from the kind and exponent too: 2^e packets
            // for kind 1, a count between 2^e and 2^(e+1) for kind 3.
            const int ppf = records[i].first;
            int e = 0;
            while ((2 << e) <= ppf) ++e;
            uint8_t k = controlKind;
            if (k != 0) k = (1 << e) == ppf ? 1 : 3;
            r.control[0] = static_cast<uint8_t>(k | portConfig);
            r.control[1] = static_cast<uint8_t>(controlKind == 0 ? 0x40 : e << 4);
            r.control[2] = 0x89;
            r.control[3] = 0x7C;
            r.lo2Word = 23000;
            r.lo1Word = 33400;
            r.lo1Step = 200;
            r.packetsPerStep = static_cast<uint16_t>(records[i].first);
            r.stepCount = static_cast<uint16_t>(records[i].second);
            r.reserved = 0;
        }
    }

    // Waits until `count` blocks were handed on in all, or ms passed.
    bool WaitDeliveries(size_t count, int ms = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Deliveries() < count) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    size_t Deliveries() {
        std::lock_guard<std::mutex> lock(mtx);
        return log.size();
    }
    std::vector<Delivery> Log() {
        std::lock_guard<std::mutex> lock(mtx);
        return log;
    }
    void ClearLog() {
        std::lock_guard<std::mutex> lock(mtx);
        log.clear();
    }

    using Device::DataLossStatus;
    using Device::QuiesceDecoder;
    using Device::WaitCommandTaken;

  protected:
    // Records the hand-off; the sweep engine's position rule: 16 packets filed, wrapping at the
    // packets per step.
    int Watch(int m, int triggerResult, int packetsPerStep, int position) {
        const int next = packetsPerStep > 0 ? (position + PACKETS_PER_PAIR) % packetsPerStep : 0;
        Delivery d{m,
                   triggerResult,
                   packetsPerStep,
                   position,
                   next,
                   triggerCount,
                   std::vector<int>(triggers, triggers + 17),
                   lastPairLost.load()};
        {
            std::lock_guard<std::mutex> lock(mtx);
            log.push_back(std::move(d));
        }
        if (forward && swallow.load() > 0) {
            swallow.fetch_sub(1);
            fetchControl.lostPairs.fetch_add(1);
            return next;
        }
        return forward ? Device::DeliverBlock(m, triggerResult, packetsPerStep, position) : next;
    }

  private:
    int Plan(int newMode, uint16_t kind, bool stream) {
        if (planResult < 0) return planResult;
        BuildCommand(kind, stream ? CTRL_KIND_STREAM : CTRL_KIND_SWEEP);
        if (planSetsMode) mode = newMode;
        if (stream && planPosts && planSetsMode) AddCommand();
        return planResult;
    }

    std::mutex mtx;
    std::vector<Delivery> log;
};
