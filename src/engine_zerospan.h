// Zero-span engine: the level (or the instantaneous frequency) at one tuned frequency against
// time. Each trace fetch is one capture of a single long step: the worker mixes every transfer
// pair down to complex baseband as it arrives, filters it to the resolution bandwidth (decimating
// by 16 below 250 kHz), detects it, applies the video filter, thins it to trace points and
// places the trace on a video-level or external trigger.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp_kit/dsp_kit.h"
#include "engine_common.h"

class Settings;
struct SweepInfo;

class ZSEngine {
public:
    // decimation: 16 (RBW below 250 kHz) or 1; pointDecimation: a power of two, baseband samples
    // per trace point. Copies what it needs from both records. `control`: the device's fetch
    // control (cancel request, pairs with data); may be null for an engine driven directly.
    // Throws std::bad_alloc and std::system_error when memory or the worker thread are missing.
    ZSEngine(const Settings* settings, const SweepInfo* info, int decimation, int pointDecimation,
             const tq::FetchControl* control = nullptr);
    ~ZSEngine();
    ZSEngine(const ZSEngine&) = delete;
    ZSEngine& operator=(const ZSEngine&) = delete;

    // The digital oscillator that brings the tuned centre from the IF to 0 Hz, in kHz on the
    // analyser's clock, fractions included (a whole-kHz oscillator cannot reach a centre that
    // the analyser's own clock or its LO steps put between two kHz). Before the first capture.
    void SetupDownsamplingLOs(double kHz);
    // The correction of the tuned frequency (dB in log scale, a voltage ratio in linear scale),
    // so that the trigger level compares with uncorrected values. Ignored for frequency traces.
    void SetTriggerCorrection(double correction);

    // Transport thread, before Store of the same pair: the first external-trigger mark of the
    // pair, in samples from the pair's first sample.
    void SetTriggerPos(int position);
    // Transport thread: one decoded transfer pair (299,008 samples). Both ints are ignored.
    int Store(const int16_t* samples, int packetsPerStep, int position);

    // Caller's thread, after the capture's command was posted: waits for the trace and writes
    // `count` points (at most the trace length) to both arrays, corrected unless the trace is
    // in Hz. Returns 1 when the trace was placed on a trigger, 0 when not, or the status of
    // tq::engine::wait_for when the wait gave up (cancelled, a pair of the capture lost, the
    // analyser silent); a capture that could not be stored gives TQ_ERR_DEVICE_NOT_STREAMING.
    // After a failure every later call fails the same way until Restart.
    int GetSweep(double* minTrace, double* maxTrace, int count, const std::vector<double>& corrections);
    // Caller's thread, while no Store can run: forgets the capture in progress and waits for the
    // next one from its first pair (after a get gave up and the rest of its capture was dropped).
    void Restart();

    // Bytes an engine of this plan allocates (capture, baseband, filters, traces), in 64 bits;
    // INT64_MAX when a filter could not be built at all. Lets the plan refuse a capture or a
    // filter too large before anything is allocated.
    static int64_t BytesFor(const Settings* settings, const SweepInfo* info, int decimation, int pointDecimation);

    // The fractional-delay filter of external traces at decimation 16: its taps and its whole
    // delay (baseband samples) besides the fraction.
    static constexpr int kFracTaps = 6;
    static constexpr int kFracDelay = 2;

    // Geometry, for tests and benchmarks.
    int ChannelTaps() const { return geo.channelTaps; }
    int VideoTaps() const { return geo.vbwTaps; }
    int PreBlocks() const { return geo.preBlocks; }
    int BlockCount() const { return geo.blockCount; }
    // Worker CPU time spent on the last finished capture, in seconds.
    double LastCaptureSeconds() const { return lastCaptureNs.load(std::memory_order_acquire) * 1e-9; }

private:
    // Everything that follows from the settings and the plan; the constructor and BytesFor
    // share it.
    struct Geometry {
        int decimation = 1;       // of the mixing stage
        int pointDecimation = 1;  // baseband samples per trace point
        int samplesPerPoint = 1;
        int blockCount = 0;
        int chunksPerCapture = 0;
        int64_t captureSamples = 0;
        int64_t basebandSamples = 0;  // per capture
        int64_t points = 0;           // per capture
        int traceLength = 0;
        int channelTaps = 0;  // 0: no channel FIR (decimation 1)
        int vbwTaps = 0;  // 0: no video filter (RBW <= VBW)
        double vbwCutoff = 0;
        int preBlocks = 0;
        int64_t preSamples = 0;
        int triggerType = 0;
        bool frequencyOutput = false;
        // Baseband sample j (before the fractional delay) shows capture sample
        // decimation * j + kept - lag: kept is the sample the decimation by 16 keeps of each 16
        // (15), lag the filters' delay to the half-amplitude point of a step (the constructor
        // measures it on the filters it designs; an estimate until then).
        int kept = 0;
        double lag = 0;

        // Which detected values make the trace: point p of the capture is detected value
        // phase + p * pointDecimation (its video filter's output there); at decimation 16 a
        // fractional delay (frac, in baseband samples, < 0 for none) moves the baseband so that
        // an external mark falls on a point to the sample.
        struct Placement {
            int64_t point = 0;  // the earliest point the trace may start at
            int phase = 0;
            double frac = -1.0;
        };
        // Where the trace may start: the last trace of the capture, the video search's start,
        // the placement of a latched external mark; the earliest placement positioning may look
        // at; the first detected value and baseband sample that needs; the baseband end the
        // trace can reach; and the length of that range, what each filter takes per capture.
        int64_t LastStart() const { return std::max<int64_t>(points - traceLength, 0); }
        int64_t SearchStart() const;
        Placement External(int64_t latched) const;
        Placement First(int64_t latched) const;
        int64_t VideoInputStart(const Placement& p) const;
        int64_t ChannelInputStart(const Placement& p) const;
        int64_t NeededEnd(int64_t latched) const;
        int64_t TypicalRange(bool channel) const;
    };
    static Geometry MakeGeometry(const Settings* settings, const SweepInfo* info, int decimation,
                                 int pointDecimation);
    static bool VideoByFft(int taps) { return taps >= 64; }

    void ProcessThread();
    void MixDownsampleChunk(const int16_t* raw);
    // Channel filter and detection over what the mixer produced within [from, to) (from -1: not
    // known yet): whole filter pieces only, or everything at the capture's end.
    // `place`: where the capture's trace lies (its fractional delay, set up at the first call
    // of a capture that has one).
    void DrainChannel(bool all, int64_t from, int64_t to, const Geometry::Placement& place);
    void Detect(const float* re, const float* im, float* out, size_t n);
    // Video filter, thinning, trigger and publication of capture `capture`.
    void FinishCapture(int64_t capture);
    int64_t StartPoint(int64_t points, const float* values, int64_t latched, bool& triggered) const;
    // The channel filter's range while the capture streams in (from -1: not known yet).
    void StreamingChannelRange(int64_t& from, int64_t& to, Geometry::Placement& place) const;
    // The delay of the decimation-16 filters to a step's half-amplitude point (see Geometry::lag).
    static double StepLag(const double* iir, const std::vector<double>& channel);

    Geometry geo;
    float rbw, vbw;
    bool logScale;
    bool frequencyOutput;
    int triggerType;
    int triggerEdge;
    double triggerLevel;

    tq::engine::StreamBuffer<int16_t> ring;  // one capture as received
    // Phase-continuous across chunks and captures.
    tq::dsp::Nco lo;
    // Mixer work: a sub-block of converted samples and its two products.
    static constexpr int kSubBlock = 4672;
    tq::dsp::Buffer<float> mixIn, mixI, mixQ;
    // Decimation 16: the filtered baseband of one capture, detected in place into basebandI.
    tq::dsp::Buffer<float> basebandI, basebandQ;
    // Decimation 1: zero-phase work areas (17 blocks), the previous chunk's last block, and the
    // detected values of one capture.
    tq::dsp::Buffer<float> workI, workQ, savedI, savedQ, detected;
    std::unique_ptr<tq::dsp::IirDecimator> iirForward, iirBackward;
    std::unique_ptr<tq::dsp::FftFir> channelFir;
    // Decimation 16, external traces: the fraction of a baseband sample that puts the mark on a
    // point; set up once per capture.
    std::unique_ptr<tq::dsp::FirDecimator> fracFir;
    bool fracReady = false;
    std::unique_ptr<tq::dsp::FftFir> vbwFftFir;
    std::unique_ptr<tq::dsp::FirDecimator> vbwDirectFir;
    float prevPhase = 0.0f;
    int64_t basebandPos = 0;  // baseband samples of the current capture produced
    int64_t channelPos = 0;   // of those, channel-filtered and detected

    // Transport side: the trigger latched in the current capture, and the latched trigger of each
    // finished capture (by its parity).
    std::atomic<int64_t> latchedTrigger{0};
    int64_t captureTrigger[2] = {0, 0};

    // Worker progress.
    std::atomic<uint64_t> chunksMixed{0};

    // The pairs stored, the worker, and the trace and its trigger result (under handOver.mutex).
    tq::engine::CaptureHandOver handOver;
    std::vector<float> trace;
    bool found = false;

    std::atomic<int64_t> lastCaptureNs{0};
};
