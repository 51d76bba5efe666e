#include "device.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#include "corrections.h"
#include "cypress_linux.h"
#include "engine_audio.h"
#include "engine_narrow.h"
#include "engine_raw.h"
#include "engine_rawsweep.h"
#include "engine_realtime.h"
#include "engine_sweep.h"
#include "engine_timegate.h"
#include "engine_zerospan.h"
#include "settings.h"
#include "tq_lib.h"


namespace {

constexpr int kPacketStride = 2 * PACKET_SAMPLES;  // a_k and b_k side by side in the block

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The engines' get operations return either nothing or an int; a negative int is a failed wait.
template <class F>
int as_status(F&& f) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        f();
        return 0;
    } else {
        return static_cast<int>(f());
    }
}

// The transport bumps its progress count with every command sent and pair completed; a caller
// gives up on it only when it stands still this long (several transfer time-outs, with room
// for a slow decoder under the thread sanitizer).
constexpr int kStallMs = 3000;

const std::vector<double>& empty_corrections() {
    static const std::vector<double> none;
    return none;
}

}  // namespace

void SweepInfo::ResetPlan() {
    traceLength = 0;
    fftSize = 16384;
    samplesPerStep = PACKET_SAMPLES;
    packetsPerStep = 0;
    stepCount = 32;
    binSize = 4882.8125;
    firstBinFreq = 0.0;
    decimation = 0;
    loFreq = 0.0;
    band = 0;
    bandRecords = 0;
    startBin = 0;
    stepWord = 0;
    ifOffsetFrac = 0.0;
    ifOffsetBins = 0;
    ifShift = 0.0;
    selfCalIfFrac = 0.0;
}

// ---- construction -------------------------------------------------------------------------------

Device::Device(CypressInterface* transport) : iface(transport) {
    std::memset(&command, 0, sizeof(command));
    if (iface) {
        iface->device = this;
        fetchControl.gone = &iface->deviceGone;
    }
    samples = static_cast<int16_t*>(tq::alloc_buffer(sizeof(int16_t) * PAIR_SAMPLES));
    std::memset(samples, 0, sizeof(int16_t) * PAIR_SAMPLES);
    corrections = nullptr;
    settings = nullptr;
}

Device::~Device() {
    // A model destructor aborts through CloseDevice; this covers one that did not.
    if (mode.load() != TQ_MODE_IDLE || running.load()) Abort();
    DeleteAndNullifyFFTEngines();
    delete settings;
    settings = nullptr;
    // The transport goes before the sample block: its thread is joined here, so no decoder call
    // can be left that might still touch the block.
    delete iface;
    iface = nullptr;
    tq::free_buffer(samples);
    samples = nullptr;
    delete corrections;
    corrections = nullptr;
    sweepInfo.patchInfo.patches.clear();
}

void Device::InitDevice() {
    valid = true;
    fpgaId.store(0);
    serialNumber = 0;
    firmwareVersion = 0;
    QuiesceDecoder();
    mode.store(TQ_MODE_IDLE);
    sweepInfo.ResetPlan();
    temperature.store(0.0f);
    diagReading1.store(0.0f);
    diagReading2.store(0.0f);
    diagReading3.store(0.0f);
    diagReading4.store(0.0f);
    std::memset(&command, 0, sizeof(command));
    portConfig = 0;
    // Called on a fresh device only: nothing to delete.
    sweepEngine = nullptr;
    zsEngine = nullptr;
    narrowSweep = nullptr;
    realTimeEngine = nullptr;
    rawEngine = nullptr;
    timeGateEngine = nullptr;
    rawSweepEngine = nullptr;
    demodEngine = nullptr;
    overflowPending.store(false);
    lastOverflowCount = -1;
    triggerOffset = 0;
    ResetTriggerState();
    rawExtTrigger = false;
    timestampSec = 0;
    timestampFrac = 0.0;
    gpsOffset = 0.0;
    oscRatio = 1.0;
    packetsContiguous.store(true);
    realTimeCmd = false;
    lastPairLost.store(false);
    temperatureKnown.store(false);
    engineOutOfStep = false;
}

void Device::ResetTriggerState() {
    pendingTrigger = -1;
    lastTriggerCounter = 0;
    std::memset(triggers, 0, sizeof(triggers));
    triggerCount = 0;
    firstTrigger = true;
    carriedCount = 0;
    carriedCommand = 0;
}

// ---- fetches that another thread may cancel -----------------------------------------------------

Device::FetchScope::FetchScope(Device& d) : dev(d) {
    // Dekker-style hand-shake with Abort: we announce ourselves before we look for an abort,
    // it announces itself before it counts us (both sequentially consistent).
    dev.fetchesActive.fetch_add(1, std::memory_order_seq_cst);
    entered = !dev.aborting.load(std::memory_order_seq_cst);
}

Device::FetchScope::~FetchScope() { dev.fetchesActive.fetch_sub(1, std::memory_order_seq_cst); }

void Device::QuiesceDecoder() {
    // Dekker-style hand-shake with StoreData: it raises the in-flight count before it tests
    // `running`, we clear `running` before we test the count (both sequentially consistent).
    running.store(false, std::memory_order_seq_cst);
    while (decoderInFlight.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

// ---- initiate and abort -------------------------------------------------------------------------

int Device::Initiate(Settings const* s, unsigned newMode, unsigned flag) {
    // Stop first, then copy: the decoder and the running engine read the settings copy.
    Abort();
    // A decoder call that began before the abort may still be on its way out; the trigger
    // bookkeeping belongs to it until then.
    QuiesceDecoder();
    if (s && settings && s != settings) *settings = *s;
    // The trigger counter is kept across acquisitions, so that a mark in the first pair of the
    // new one is found; only a mark carried past the last pair of the old one is dropped (the
    // new acquisition's samples do not continue that pair).
    carriedCount = 0;
    pendingTrigger = -1;
    engineOutOfStep = false;
    haveLastSequence = false;  // a new acquisition's packets do not continue the old one's
    loopStarted = false;
    trailerNumbersStarted = false;
    // A warning belongs to the acquisition whose data carried it: a stream's is reported with its
    // own block or trace, and nothing is carried into the next acquisition.
    overflowPending.store(false);
    if (newMode > 7) return TQ_ERR_INVALID_MODE;

    int result = TQ_ERR_INVALID_MODE;
    switch (newMode) {
        case TQ_MODE_SWEEP:
            result = ConfigureSweepMode();
            break;
        case TQ_MODE_REAL_TIME:
            result = ConfigureRealTime(flag);
            break;
        case TQ_MODE_ZERO_SPAN:
            result = ConfigureZeroSpan(flag);
            break;
        case TQ_MODE_TIME_GATE:
            result = ConfigureTimeGate();
            break;
        case TQ_MODE_RAW_STREAM:
            result = ConfigureRawStream(flag);
            break;
        case TQ_MODE_RAW_SWEEP:
            result = ConfigureRawSweep(false);
            break;
        case TQ_MODE_RAW_SWEEP_LOOP:
            result = ConfigureRawSweep(true);
            break;
        case TQ_MODE_AUDIO_DEMOD:
            result = ConfigureAudioDemod();
            break;
        default:
            break;
    }
    // A plan that left the device idle has nothing to feed, whatever it returned.
    running.store(result >= 0 && mode.load() != TQ_MODE_IDLE, std::memory_order_seq_cst);
    return result;
}

int Device::Abort() {
    // A fetch blocked on another thread (tqAbort is the one call that may come from another
    // thread): cancel its wait and let it leave before anything it uses changes.
    aborting.store(true, std::memory_order_seq_cst);
    if (fetchesActive.load(std::memory_order_seq_cst) > 0) {
        fetchControl.cancelled.store(true, std::memory_order_seq_cst);
        // Every wait of a fetch looks at the request at least every few milliseconds.
        while (fetchesActive.load(std::memory_order_seq_cst) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The stop below waits on the transport itself and must not take the request as its own.
        fetchControl.cancelled.store(false, std::memory_order_seq_cst);
    }
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false, std::memory_order_seq_cst); }
    } done{aborting};

    const int m = mode.load();
    if (m == TQ_MODE_IDLE) {
        running.store(false);
        return TQ_ERR_DEVICE_NOT_CONFIGURED;
    }
    running.store(false, std::memory_order_seq_cst);
    if (m == TQ_MODE_REAL_TIME || m == TQ_MODE_RAW_STREAM || m == TQ_MODE_AUDIO_DEMOD) {
        StopStreaming();
    } else if (m == TQ_MODE_RAW_SWEEP_LOOP) {
        // The stop-loop command is an acquire/sweep: posted to an analyser that is not looping,
        // it would start a raw sweep.
        if (rawSweepEngine && rawSweepEngine->looping.load()) StopLooping();
    }
    mode.store(TQ_MODE_IDLE);
    // Whatever is still arriving for commands posted so far belongs to this acquisition.
    AbandonAcquisition();
    engineOutOfStep = false;
    DeleteAndNullifyFFTEngines();
    sweepInfo.patchInfo.patches.clear();
    return TQ_NO_ERROR;
}

void Device::DeleteAndNullifyFFTEngines() {
    QuiesceDecoder();
    delete sweepEngine;
    sweepEngine = nullptr;
    delete realTimeEngine;
    realTimeEngine = nullptr;
    delete narrowSweep;
    narrowSweep = nullptr;
    delete zsEngine;
    zsEngine = nullptr;
    delete rawEngine;
    rawEngine = nullptr;
    delete timeGateEngine;
    timeGateEngine = nullptr;
    delete rawSweepEngine;
    rawSweepEngine = nullptr;
    delete demodEngine;
    demodEngine = nullptr;
}

// ---- fetches ------------------------------------------------------------------------------------

void Device::AbandonAcquisition() {
    // Whatever is still arriving for commands posted so far belongs to an acquisition nobody
    // waits for any more.
    const uint32_t next = commandsPosted.load() + 1;
    firstCurrentCommand.store(next, std::memory_order_release);
    if (iface) iface->abandonBefore.store(next, std::memory_order_release);
}

int Device::ResyncEngine() {
    // The transport has dropped the abandoned reception once it is idle again; from then on no
    // decoder call can reach the engine until the next command is posted.
    if (int r = WaitTransportIdle(); r < 0) return r;
    QuiesceDecoder();
    if (sweepEngine) sweepEngine->Restart();
    if (narrowSweep) narrowSweep->Restart();
    if (zsEngine) zsEngine->Restart();
    if (timeGateEngine) timeGateEngine->Restart();
    running.store(mode.load() != TQ_MODE_IDLE, std::memory_order_seq_cst);
    engineOutOfStep = false;
    return TQ_NO_ERROR;
}

int Device::DataLossStatus(uint32_t lostBefore) const {
    if (iface && iface->deviceGone.load(std::memory_order_acquire)) return TQ_ERR_DEVICE_NOT_OPEN;
    if (lostPairs.load(std::memory_order_acquire) != lostBefore) return TQ_ERR_DEVICE_NOT_STREAMING;
    return TQ_NO_ERROR;
}

bool Device::Gone() const { return iface && iface->deviceGone.load(std::memory_order_acquire); }

int Device::GetSweep(int arraySize, double* minTrace, double* maxTrace) {
    (void)arraySize;
    FetchScope scope(*this);
    if (!scope.Entered()) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    // Once the analyser is known to be gone, every fetch says so, whatever is still kept of it.
    if (Gone()) return TQ_ERR_DEVICE_NOT_OPEN;
    const int m = mode.load();
    const std::vector<double>& corr = corrections ? corrections->correctionArray : empty_corrections();
    if (m == TQ_MODE_REAL_TIME) return GetRealTime(arraySize, minTrace, maxTrace, corr);
    const bool rejection = settings && settings->rejection;
    int got = TQ_NO_ERROR;  // the engine's get result
    int triggered = 1;
    bool posted = false;
    // A get that gave up left its engine out of step: resynchronise before trying again, so a
    // transient stall costs one fetch, not the mode.
    if (engineOutOfStep) {
        if (int r = ResyncEngine(); r < 0) return r;
    }
    const uint32_t lostBefore = lostPairs.load();
    const uint32_t framingBefore = framingFaults.load();
    tq::FetchControl::LossGuard lossGuard(fetchControl);

    switch (m) {
        case TQ_MODE_SWEEP:
            if (sweepInfo.decimation > 1) {
                if (!narrowSweep) return TQ_ERR_DEVICE_NOT_CONFIGURED;
                if (int r = AddCommand(); r < 0) return r;
                posted = true;
                got = rejection
                          ? as_status([&] {
                                return narrowSweep->GetNoiseRejectSweep(
                                    corr, minTrace, maxTrace, sweepInfo.startBin, sweepInfo.traceLength);
                            })
                          : as_status([&] {
                                return narrowSweep->GetStandardSweep(
                                    corr, minTrace, maxTrace, sweepInfo.startBin, sweepInfo.traceLength);
                            });
            } else {
                if (!sweepEngine) return TQ_ERR_DEVICE_NOT_CONFIGURED;
                if (int r = AddCommand(); r < 0) return r;
                posted = true;
                got = rejection ? as_status([&] {
                    return sweepEngine->GetNoiseRejectSweep(minTrace, maxTrace, sweepInfo.startBin,
                                                            sweepInfo.traceLength, &residuals, corr);
                })
                                : as_status([&] {
                                      return sweepEngine->GetStandardSweep(
                                          minTrace, maxTrace, sweepInfo.startBin, sweepInfo.traceLength,
                                          &residuals, corr);
                                  });
            }
            break;
        case TQ_MODE_ZERO_SPAN:
            if (!zsEngine) return TQ_ERR_DEVICE_NOT_CONFIGURED;
            if (int r = AddCommand(); r < 0) return r;
            posted = true;
            triggered = as_status(
                [&] { return zsEngine->GetSweep(minTrace, maxTrace, sweepInfo.traceLength, corr); });
            if (triggered < 0) got = triggered;
            break;
        case TQ_MODE_TIME_GATE:
            if (!timeGateEngine) return TQ_ERR_DEVICE_NOT_CONFIGURED;
            if (int r = AddCommand(); r < 0) return r;
            posted = true;
            got = as_status(
                [&] { return timeGateEngine->Get(sweepInfo.traceLength, minTrace, maxTrace, corr); });
            break;
        default:
            return TQ_ERR_DEVICE_NOT_CONFIGURED;
    }

    if (got < 0) {
        // Nothing more of this acquisition is wanted; the next fetch resynchronises the engine.
        AbandonAcquisition();
        engineOutOfStep = true;
        if (fetchControl.cancelled.load()) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    }
    // A trace built from pairs that never came is not a result.
    if (posted) {
        if (int loss = DataLossStatus(lostBefore); loss < 0) return loss;
    }
    if (got < 0) {
        if (iface && iface->deviceGone.load()) return TQ_ERR_DEVICE_NOT_OPEN;
        return got;
    }
    if (overflowPending.exchange(false)) return TQ_WARN_ADC_OVERFLOW;
    if (mode.load() == TQ_MODE_IDLE) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    if (!packetsContiguous.load() || framingFaults.load() != framingBefore) return TQ_ERR_PACKET_FRAMING;
    if (m == TQ_MODE_ZERO_SPAN && settings && settings->triggerType != TQ_TRIGGER_NONE && triggered == 0)
        return TQ_WARN_NO_TRIGGER_FOUND;
    // The time gate's warning that its gate had to be moved.
    if (m == TQ_MODE_TIME_GATE && got > 0) return got;
    return TQ_NO_ERROR;
}

int Device::GetRealTime(int arraySize, double* minTrace, double* maxTrace, const std::vector<double>& corr) {
    // Posts nothing: the stream runs, and a lost transfer or a hole the engine had to make does
    // not end it; the trace across it says so (after it is written), and the stream goes on.
    if (!realTimeEngine) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    // The engine's status belongs to the trace it wrote: an overflow warning first, then a hole
    // the trace spans.
    const int got = as_status([&] { return realTimeEngine->Get(arraySize, minTrace, maxTrace, corr); });
    if (got < 0 && fetchControl.cancelled.load()) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    if (got < 0) return Gone() ? TQ_ERR_DEVICE_NOT_OPEN : got;
    if (mode.load() == TQ_MODE_IDLE) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    return got;
}

int Device::GetRaw(float* out, int* triggerList) {
    FetchScope scope(*this);
    if (!scope.Entered()) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    if (Gone()) return TQ_ERR_DEVICE_NOT_OPEN;
    if (!running.load()) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    if (mode.load() != TQ_MODE_RAW_STREAM || !rawEngine) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    // The engine reports per block (an overflow warning first, then a hole, pairs it skipped or
    // dropped, packets out of sequence), so a fetch speaks of its own block rather than of
    // whichever pair came last.
    const int got = as_status([&] { return rawEngine->Get(out, triggerList); });
    if (got < 0 && fetchControl.cancelled.load()) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    if (got < 0) return Gone() ? TQ_ERR_DEVICE_NOT_OPEN : got;
    return got;
}

int Device::GetAudio(float* audio) {
    FetchScope scope(*this);
    if (!scope.Entered()) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    if (Gone()) return TQ_ERR_DEVICE_NOT_OPEN;
    if (!demodEngine) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    // The engine's own status: 0, or a block built across lost or out-of-sequence data, or a
    // stream that stopped.
    const int got = as_status([&] { return demodEngine->Get(audio); });
    if (got < 0 && fetchControl.cancelled.load()) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    if (got < 0) return (iface && iface->deviceGone.load()) ? TQ_ERR_DEVICE_NOT_OPEN : got;
    return TQ_NO_ERROR;
}

int Device::GetRawSweep(short* out) {
    FetchScope scope(*this);
    if (!scope.Entered()) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    if (Gone()) return TQ_ERR_DEVICE_NOT_OPEN;
    if (!rawSweepEngine || mode.load() != TQ_MODE_RAW_SWEEP) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    int16_t* buffer = reinterpret_cast<int16_t*>(out);
    const uint32_t lostBefore = lostPairs.load();
    // One lost pair spoils the sweep: the wait ends at it.
    tq::FetchControl::LossGuard lossGuard(fetchControl);
    // Armed before posting, so that no pair arrives before the engine knows where it goes.
    rawSweepEngine->Arm(buffer);
    if (int r = AddCommand(); r < 0) {
        rawSweepEngine->Disarm();
        return r;
    }
    // Bounded: a pair that never came, no data for the silence limit or a tqAbort from another
    // thread ends the wait.
    const int got = as_status([&] { return rawSweepEngine->Get(buffer); });
    if (got < 0 && got != TQ_ERR_PACKET_FRAMING) {
        // The rest of this sweep is of no use to anybody: the next fetch starts afresh.
        AbandonAcquisition();
        if (fetchControl.cancelled.load()) return TQ_ERR_DEVICE_NOT_CONFIGURED;
        if (iface && iface->deviceGone.load()) return TQ_ERR_DEVICE_NOT_OPEN;
    }
    if (int loss = DataLossStatus(lostBefore); loss < 0) return loss;
    return got;
}

int Device::GetRawSweepLoop(short* buffer, int bufferSize, int* position, int* sweepCount) {
    int r;
    {
        FetchScope scope(*this);
        if (!scope.Entered()) return TQ_ERR_DEVICE_NOT_CONFIGURED;
        if (Gone()) return TQ_ERR_DEVICE_NOT_OPEN;
        if (!rawSweepEngine || mode.load() != TQ_MODE_RAW_SWEEP_LOOP) return TQ_ERR_DEVICE_NOT_CONFIGURED;
        if (rawSweepEngine->looping.load()) return TQ_ERR_ALREADY_STREAMING;
        rawSweepEngine->InitLoop(reinterpret_cast<int16_t*>(buffer), bufferSize, position, sweepCount);
        if (r = AddCommand(); r < 0) {
            // Nothing was posted: the caller's buffer and variables are released again, and a new
            // start may be tried.
            rawSweepEngine->CancelLoop();
            return r;
        }
        // Taken within a millisecond or two by an idle transport: an analyser that is gone is
        // known now. A loop that starts reports success (whatever an earlier acquisition's
        // packets did); its own losses show in the buffer.
        r = WaitCommandTaken();
        if (r == 0 && Gone()) r = TQ_ERR_DEVICE_NOT_OPEN;
        if (r == 0) return TQ_NO_ERROR;
        // A tqAbort from another thread stops the loop itself once this call has left.
        if (fetchControl.cancelled.load()) return r;
    }
    // A call that fails leaves nothing running that writes the caller's buffer or variables.
    Abort();
    return r;
}

int Device::GetRawCorrections(float* out, int* index, double* start) const {
    constexpr int kOut = 2048;
    constexpr int kCorr = 1024;
    std::fill(out, out + kOut, 0.0f);
    *start = sweepInfo.firstBinFreq;
    const std::vector<double>& corr = corrections ? corrections->correctionArray : empty_corrections();
    const int n = static_cast<int>(corr.size());
    // The plans keep the IF offset within a few bins; clamp anyway so a bad offset cannot index
    // outside either array.
    const int i0 = std::clamp(sweepInfo.ifOffsetBins + 512, 0, kOut - kCorr);
    auto at = [&](int j) { return (j >= 0 && j < n) ? corr[static_cast<size_t>(j)] : 0.0; };

    const bool narrow = rawEngine && rawEngine->Bandwidth() == 7;
    if (!narrow) {
        for (int k = 0; k < kCorr; ++k) out[i0 + k] = static_cast<float>(at(k));
        *index = i0;
        return TQ_NO_ERROR;
    }

    // 7 MHz I/Q stream: resample from the 19531.25 Hz grid to 4882.8125 Hz around the centre.
    constexpr float kSrc = 19531.25f;
    constexpr float kDst = 4882.8125f;
    constexpr int kHalf = 716;
    {
        float f = 0.0f, g = 0.0f;
        int j = i0;
        for (int m = 0; m <= kHalf; ++m) {
            while (f >= g) {
                g += kSrc;
                ++j;
            }
            const float gLo = g - kSrc;
            const float w = (f - gLo) / kSrc;
            out[1024 + m] = static_cast<float>((1.0 - (double)w) * at(j - 1) + (double)w * at(j));
            f += kDst;
        }
    }
    {
        float f = 0.0f, g = 0.0f;
        int j = i0;
        for (int m = 0; m <= kHalf; ++m) {
            while (g >= f) {
                g -= kSrc;
                --j;
            }
            const float w = (f - g) / kSrc;
            out[1024 - m] = static_cast<float>((1.0 - (double)w) * at(j) + (double)w * at(j + 1));
            f -= kDst;
        }
    }
    *index = 1024 - kHalf;
    return TQ_NO_ERROR;
}

int Device::GetTimestamp(unsigned* seconds, unsigned* nanoseconds) const {
    if (!rawEngine) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    rawEngine->GetLastTime(seconds, nanoseconds);
    return TQ_NO_ERROR;
}

bool Device::OverAllocationLimit() const {
    const int64_t planned = 32 * (static_cast<int64_t>(sweepInfo.samplesPerStep) * sweepInfo.stepCount +
                                  4 * static_cast<int64_t>(sweepInfo.fftSize));
    return planned > (int64_t{1} << 30);
}

bool Device::IsStreaming() const {
    const int m = mode.load();
    return m == TQ_MODE_REAL_TIME || m == TQ_MODE_RAW_STREAM || m == TQ_MODE_AUDIO_DEMOD;
}

int Device::GetDeviceType() const { return iface ? iface->deviceType.load() : TQ_DEVICE_NONE; }

int Device::UpdateAudioSettings(AudioConfig const& config) {
    if (!demodEngine || mode.load() != TQ_MODE_AUDIO_DEMOD) return TQ_ERR_DEVICE_NOT_STREAMING;
    if (const int r = CheckAudioCentre(config.centerFreq); r < 0) return r;
    if (demodEngine->Reaches(config)) {
        demodEngine->UpdateSettings(config);
        return TQ_NO_ERROR;
    }
    // The IF does not pass the new channel: stream from an LO near it instead. The copy keeps
    // the settings the running mode was planned with; only the audio changes.
    settings->audio = config;
    return Initiate(settings, TQ_MODE_AUDIO_DEMOD, 0);
}

// ---- commands -----------------------------------------------------------------------------------

namespace {

// Waits until done() holds. Gives up when the analyser is gone (TQ_ERR_DEVICE_NOT_OPEN), when a
// tqAbort from another thread cancels the fetch that waits (TQ_ERR_DEVICE_NOT_CONFIGURED) or when
// the transport made no progress for kStallMs (TQ_ERR_DEVICE_NOT_STREAMING).
template <class Pred>
int wait_on_transport(CypressInterface* t, const tq::FetchControl& control, int sleepMs, Pred done) {
    uint32_t seen = t->progress.load(std::memory_order_acquire);
    auto last = std::chrono::steady_clock::now();
    while (!done()) {
        if (t->status.load() != 0) return TQ_ERR_DEVICE_NOT_OPEN;
        if (control.cancelled.load(std::memory_order_acquire)) return TQ_ERR_DEVICE_NOT_CONFIGURED;
        sleep_ms(sleepMs);
        const uint32_t now = t->progress.load(std::memory_order_acquire);
        const auto clock = std::chrono::steady_clock::now();
        if (now != seen) {
            seen = now;
            last = clock;
        } else if (clock - last > std::chrono::milliseconds(kStallMs)) {
            if (done()) break;
            return t->deviceGone.load() ? TQ_ERR_DEVICE_NOT_OPEN : TQ_ERR_DEVICE_NOT_STREAMING;
        }
    }
    return TQ_NO_ERROR;
}

}  // namespace

int Device::AddCommand() {
    if (!iface || iface->status.load() != 0) return TQ_ERR_DEVICE_NOT_OPEN;
    if (iface->deviceGone.load(std::memory_order_acquire)) return TQ_ERR_DEVICE_NOT_OPEN;
    int r = wait_on_transport(iface, fetchControl, 10,
                              [&] { return iface->pendingCommands.load(std::memory_order_acquire) <= 0; });
    if (r < 0) return r;
    std::memcpy(iface->mailbox, &command, COMMAND_SIZE);
    commandsPosted.fetch_add(1, std::memory_order_acq_rel);
    // Raised only after the copy: the transport reads the mailbox once it sees the count.
    iface->pendingCommands.fetch_add(1, std::memory_order_acq_rel);
    return TQ_NO_ERROR;
}

int Device::WaitCommandTaken() {
    if (!iface) return TQ_ERR_DEVICE_NOT_OPEN;
    return wait_on_transport(iface, fetchControl, 1,
                             [&] { return iface->pendingCommands.load(std::memory_order_acquire) <= 0; });
}

int Device::WaitTransportIdle() {
    if (!iface) return TQ_NO_ERROR;
    // The transport clears `idle` when it takes a command (before lowering the count) and sets it
    // again only once the command's reception is over.
    return wait_on_transport(iface, fetchControl, 1, [&] {
        return iface->pendingCommands.load(std::memory_order_acquire) <= 0 &&
               iface->idle.load(std::memory_order_acquire);
    });
}

int Device::LastSendStatus() const {
    if (!iface) return TQ_ERR_DEVICE_NOT_OPEN;
    if (iface->deviceGone.load(std::memory_order_acquire)) return TQ_ERR_DEVICE_NOT_OPEN;
    return iface->lastSendResult.load(std::memory_order_acquire) == 0 ? TQ_NO_ERROR
                                                                       : TQ_ERR_DEVICE_NOT_STREAMING;
}

int Device::ConfigurePortIO(unsigned port1, unsigned port2, bool force) {
    const uint32_t p = port1 | port2;
    if (p == portConfig && !force) return TQ_NO_ERROR;
    if (WaitCommandTaken() < 0) return TQ_NO_ERROR;  // nothing could be sent; state unchanged
    oscRatio = (port1 & TQ_PORT1_EXT_REF) ? 1.0 : (corrections ? corrections->oscRatio : 1.0);
    portConfig = p;
    command.opcode = CMD_PORT_IO;
    command.payload[0] = static_cast<uint8_t>(p & 0xFF);
    std::memset(command.payload + 1, 0, 15);
    sleep_ms(10);
    AddCommand();
    sleep_ms(10);
    return TQ_NO_ERROR;
}

int Device::ReadFlash(unsigned block, unsigned char* data) {
    if (block >= static_cast<unsigned>(FLASH_BLOCKS) || !data) return TQ_NO_ERROR;
    command.subOperation = static_cast<uint16_t>(block);
    command.opcode = CMD_FLASH_READ;
    if (int r = AddCommand(); r < 0) return r;
    sleep_ms(100);
    // Both halves are read before the transport is idle again.
    if (int r = WaitTransportIdle(); r < 0) return r;
    if (int r = LastSendStatus(); r < 0) return r;
    // A read that got no data is not an image.
    if (!iface->flashReadOk.load(std::memory_order_acquire))
        return iface->deviceGone.load() ? TQ_ERR_DEVICE_NOT_OPEN : TQ_ERR_DEVICE_NOT_STREAMING;
    std::memcpy(data, iface->flashBuffer, FLASH_BLOCK_SIZE);
    return TQ_NO_ERROR;
}

int Device::WriteFlash(unsigned page, unsigned char* data) {
    if (page >= static_cast<unsigned>(FLASH_PAGES) || !data) return TQ_NO_ERROR;
    command.subOperation = static_cast<uint16_t>(page);
    command.opcode = CMD_FLASH_WRITE;
    command.recordCount = FLASH_GUARD_WORD;
    std::memcpy(command.payload, data, FLASH_PAGE_SIZE);
    if (int r = AddCommand(); r < 0) return r;
    sleep_ms(25);
    // The analyser does not answer a write: what can fail is the command's own transfer.
    if (int r = WaitCommandTaken(); r < 0) return r;
    return LastSendStatus();
}

int Device::ClearFlash() {
    command.opcode = CMD_FLASH_ERASE;
    command.subOperation = FLASH_GUARD_WORD;
    command.recordCount = FLASH_GUARD_WORD;
    if (int r = AddCommand(); r < 0) return r;
    sleep_ms(1000);
    if (int r = WaitCommandTaken(); r < 0) return r;
    return LastSendStatus();
}

int Device::Preset() {
    // A trace or raw-sweep fetch posts the prepared command again: keep its header intact.
    const uint8_t savedOpcode = command.opcode;
    const uint16_t savedSub = command.subOperation;
    const bool keep = mode.load() != TQ_MODE_IDLE;
    command.opcode = CMD_PRESET;
    command.subOperation = 2;
    int r = AddCommand();
    if (keep) {
        command.opcode = savedOpcode;
        command.subOperation = savedSub;
    }
    return r < 0 ? r : TQ_NO_ERROR;
}

bool Device::StopStreaming() {
    command.payload[0] |= CTRL_STOP_STREAM;
    running.store(false, std::memory_order_seq_cst);
    command.opcode = CMD_ACQUIRE;
    command.subOperation = ACQ_STREAM;
    if (AddCommand() == TQ_NO_ERROR) WaitCommandTaken();
    sweepInfo.ifShift = 0.0;
    realTimeCmd = false;
    return true;
}

bool Device::StopLooping() {
    running.store(false, std::memory_order_seq_cst);
    command.opcode = CMD_ACQUIRE;
    command.subOperation = ACQ_SWEEP;
    if (AddCommand() == TQ_NO_ERROR) WaitCommandTaken();
    return true;
}

// ---- packet decoding (transport thread) ---------------------------------------------------------

int Device::StoreData(short* a, short* b, int packetsPerStep, int position, bool complete,
                      const int64_t* numbers) {
    decoderInFlight.fetch_add(1, std::memory_order_seq_cst);
    struct Leave {
        std::atomic<int>& n;
        ~Leave() { n.fetch_sub(1, std::memory_order_seq_cst); }
    } leave{decoderInFlight};
    if (!running.load(std::memory_order_seq_cst)) return 0;
    if (iface && iface->receptionCommand < firstCurrentCommand.load(std::memory_order_acquire)) return 0;

    const uint8_t* pa = reinterpret_cast<const uint8_t*>(a);
    const uint8_t* pb = reinterpret_cast<const uint8_t*>(b);
    for (int k = 0; k < PACKETS_PER_BUFFER; ++k) {
        tq::unpack_to_short(reinterpret_cast<const short*>(pa + (size_t)k * PACKET_SIZE + PACKET_HEADER_SIZE),
                            samples + k * kPacketStride);
        tq::unpack_to_short(reinterpret_cast<const short*>(pb + (size_t)k * PACKET_SIZE + PACKET_HEADER_SIZE),
                            samples + k * kPacketStride + PACKET_SAMPLES);
    }

    int64_t sequence[PACKETS_PER_PAIR];
    pairOverflow = false;
    if (complete) {
        if (numbers) {
            std::copy(numbers, numbers + PACKETS_PER_PAIR, sequence);
        } else {
            // Counted on from the previous packet, the step taken modulo 2^16.
            for (int i = 0; i < PACKETS_PER_PAIR; ++i) {
                const uint16_t q = packet_trailer(i % 2 ? b : a, i / 2)->sequence;
                trailerNumber =
                    trailerNumbersStarted
                        ? trailerNumber + static_cast<uint16_t>(q - static_cast<uint16_t>(trailerNumber))
                        : q;
                trailerNumbersStarted = true;
                sequence[i] = trailerNumber;
            }
        }
        ParseHeader(a, b);
        ParseTrailer(a, b);
        streamPairContinues = PairContinues(sequence);
        lastPairLost.store(false, std::memory_order_release);
        fetchControl.dataPairs.fetch_add(1, std::memory_order_acq_rel);
    } else {
        haveLastSequence = false;  // the hole is reported by itself
        // Zero-filled where nothing arrived: its header and trailer mean nothing, and the
        // stream has a hole in it. A mark carried past the previous pair belonged to samples
        // that never came.
        lostPairs.fetch_add(1, std::memory_order_acq_rel);
        fetchControl.lostPairs.fetch_add(1, std::memory_order_acq_rel);
        lastPairLost.store(true, std::memory_order_release);
        packetsContiguous.store(false);
        carriedCount = 0;
        pendingTrigger = -1;
    }
    triggerCount = 0;

    const int m = mode.load();
    if (m == TQ_MODE_RAW_SWEEP_LOOP && complete) {
        // Where each packet pair lies on the loop's time line: the analyser numbers every packet
        // it makes, so packets lost anywhere on the way move nothing after them.
        if (!loopStarted) {
            loopStarted = true;
            loopFirstSequence = sequence[0];
        }
        for (int k = 0; k < PACKETS_PER_BUFFER; ++k) {
            // A number before the loop's first packet cannot be right: it is placed behind what
            // was written, where nothing is written.
            const int64_t since = sequence[2 * k] - loopFirstSequence;
            loopSlots[k] = since > 0 ? static_cast<uint64_t>(since) / 2 : 0;
        }
    }
    int triggerResult = -1;
    const bool examine = m == TQ_MODE_RAW_STREAM || m == TQ_MODE_TIME_GATE ||
                         (m == TQ_MODE_ZERO_SPAN && settings && settings->triggerType == TQ_TRIGGER_EXTERNAL);
    if (examine) {
        if (complete) {
            triggerResult = CheckForExternalTrigger(a, b);
        } else {
            std::memset(triggers, 0, sizeof(triggers));
        }
    }
    const int next = blockHook ? blockHook(m, triggerResult, packetsPerStep, position)
                               : DeliverBlock(m, triggerResult, packetsPerStep, position);
    return m == TQ_MODE_SWEEP ? next : 0;
}

int Device::DeliverBlock(int m, int triggerResult, int packetsPerStep, int position) {
    // A stream's block is broken when its two endpoints' packets were not in step or it does not
    // continue the previous block (packets lost in between, on both endpoints alike).
    const bool broken = !packetsContiguous.load() || !streamPairContinues;
    switch (m) {
        case TQ_MODE_SWEEP:
            if (sweepInfo.decimation <= 1) {
                if (sweepEngine) return sweepEngine->Store(samples, packetsPerStep, position);
            } else {
                if (narrowSweep) return narrowSweep->Store(samples, packetsPerStep, position);
            }
            return 0;
        case TQ_MODE_ZERO_SPAN:
            if (zsEngine) {
                if (triggerResult >= 0) zsEngine->SetTriggerPos(triggerResult);
                zsEngine->Store(samples, packetsPerStep, position);
            }
            return 0;
        case TQ_MODE_REAL_TIME:
            // A pair that did not arrive is a hole in the stream, not zeros to analyse.
            if (realTimeEngine) {
                if (lastPairLost.load(std::memory_order_acquire))
                    realTimeEngine->Lost();
                else
                    realTimeEngine->Store(samples, broken, pairOverflow);
            }
            return 0;
        case TQ_MODE_RAW_STREAM:
            UpdateTimestamp();
            // A pair that did not arrive is a hole in the stream, not zeros to hand out.
            if (rawEngine) {
                if (lastPairLost.load(std::memory_order_acquire))
                    rawEngine->Lost();
                else
                    rawEngine->Store(samples, triggers, timestampSec, static_cast<unsigned>(1e9 * timestampFrac),
                                     broken, pairOverflow);
            }
            return 0;
        case TQ_MODE_AUDIO_DEMOD:
            // A pair that never arrived is zeros in the audio's time line, and the block that
            // holds it says so.
            if (demodEngine) {
                unsigned flags = 0;
                if (lastPairLost.load(std::memory_order_acquire))
                    flags |= tq::audio::kBlockHole;
                else if (broken)
                    flags |= tq::audio::kBlockOutOfSequence;
                demodEngine->Store(samples, flags);
            }
            return 0;
        case TQ_MODE_TIME_GATE:
            if (timeGateEngine) {
                if (triggerResult >= 0) timeGateEngine->SetTriggerPos(triggerResult);
                timeGateEngine->Store(samples);
            }
            return 0;
        case TQ_MODE_RAW_SWEEP:
        case TQ_MODE_RAW_SWEEP_LOOP:
            if (rawSweepEngine) {
                if (lastPairLost.load(std::memory_order_acquire))
                    rawSweepEngine->Lost();
                else if (m == TQ_MODE_RAW_SWEEP_LOOP)
                    rawSweepEngine->StoreLoop(samples, loopSlots);
                else
                    rawSweepEngine->Store(samples, !packetsContiguous.load());
            }
            return 0;
        default:
            return 0;
    }
}

int Device::ParseHeader(short* a, short* b) {
    const PacketHeader* ha = packet_header(a, 0);
    const PacketHeader* hb = packet_header(b, 0);
    const uint16_t sel = ha->diagSelector;
    const uint16_t val = ha->diagValue;
    if (sel != hb->diagSelector || val != hb->diagValue || sel > 6) return -1;
    const float v = static_cast<float>(val);
    switch (sel) {
        case DIAG_READING_1:
            diagReading1.store(v * 0.001f);
            break;
        case DIAG_READING_3:
            diagReading3.store(v * 0.003f);
            break;
        case DIAG_READING_2:
            diagReading2.store(v * 0.001f);
            break;
        case DIAG_READING_4:
            diagReading4.store(v);
            break;
        case DIAG_TEMPERATURE: {
            // Low 13 bits, two's complement, 1/16 degree.
            const int16_t t = static_cast<int16_t>(static_cast<uint16_t>(val << 3));
            temperature.store(static_cast<float>(t) * 0.0078125f);
            temperatureKnown.store(true, std::memory_order_release);
            break;
        }
        default:
            break;  // 5, 6: accepted, carry nothing we use
    }
    return 1;
}

bool Device::PairContinues(const int64_t* numbers) {
    bool ok = !haveLastSequence || numbers[0] == lastSequence + 1;
    for (int i = 1; i < PACKETS_PER_PAIR; ++i) ok &= numbers[i] == numbers[i - 1] + 1;
    lastSequence = numbers[PACKETS_PER_PAIR - 1];
    haveLastSequence = true;
    return ok;
}

int Device::ParseTrailer(short* a, short* b) {
    const PacketTrailer* ta = packet_trailer(a, 0);
    const PacketTrailer* tb = packet_trailer(b, 0);
    fpgaId.store(tb->fpgaId);
    // The counters are 16 bits wide and wrap: 65,535 followed by 0 is consecutive (compared
    // modulo 2^16), anything else but +1 is a gap.
    const bool contiguous = static_cast<uint16_t>(tb->sequence - ta->sequence) == 1;
    packetsContiguous.store(contiguous);
    if (!contiguous) framingFaults.fetch_add(1, std::memory_order_acq_rel);
    const int c = tb->overflowCount;
    if (lastOverflowCount == -1) {
        lastOverflowCount = c;
    } else if (c != lastOverflowCount) {
        overflowPending.store(true);
        pairOverflow = true;
        lastOverflowCount = c;
    }
    return 1;
}

int Device::CheckForExternalTrigger(short* a, short* b) {
    std::memset(triggers, 0, sizeof(triggers));
    if (firstTrigger) {
        // Learn the counter from the last packet examined, so that marks of this pair do not
        // turn up again in the next one.
        firstTrigger = false;
        lastTriggerCounter = packet_trailer(b, PACKETS_PER_BUFFER - 1)->triggerCount;
        triggerCount = 0;
        return -1;
    }
    if (!(portConfig & TQ_PORT_EXT_TRIGGER)) return -1;

    int n = 0;
    // Marks that lay beyond the previous pair, re-based to this one, when this pair continues it.
    const uint32_t reception = iface ? iface->receptionCommand : 0;
    if (reception == carriedCommand)
        for (int i = 0; i < carriedCount; ++i)
            if (n < 17) triggers[n++] = carried[i] - PAIR_SAMPLES;
    carriedCount = 0;
    carriedCommand = reception;

    for (int k = 0; k < PACKETS_PER_BUFFER; ++k) {
        for (int half = 0; half < 2; ++half) {
            const PacketTrailer* t = packet_trailer(half ? b : a, k);
            if (t->triggerCount == lastTriggerCounter) continue;
            lastTriggerCounter = t->triggerCount;
            int p = t->triggerPosition;
            if (p <= 6) p += PACKET_SAMPLES;
            const int pos = p + k * kPacketStride + half * PACKET_SAMPLES + triggerOffset;
            // Every mark is checked against the pair's end, not only the first.
            if (pos > PAIR_SAMPLES - 1) {
                if (carriedCount < 17) carried[carriedCount++] = pos;
            } else if (n < 17) {
                triggers[n++] = pos;
            }
        }
    }
    if (n < 17) triggers[n] = 0;
    triggerCount = n;

    int first = -1;
    if (n > 0)
        first = triggers[0];
    else if (carriedCount > 0)
        first = -carried[0];
    pendingTrigger = first;
    return first;
}
