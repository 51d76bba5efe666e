// Audio engine: turns the 80 MS/s real stream of the audio mode into 32 kS/s AM, FM, sideband
// or CW audio.
//
// The stream is cut into blocks of 128 ms. Two mixer threads (I and Q) bring the wanted channel
// to baseband with a whole-kHz oscillator table, low-pass it (IIR at 80 MS/s, decimate by 25,
// 1,023-tap FIR at 3.2 MS/s, decimate by 5) and hand a 640 kS/s channel block to the demodulator
// thread, which tunes the rest of the offset with a phase-continuous oscillator, limits the
// channel to the IF bandwidth, demodulates and filters the audio. The caller's fetch takes the
// latest finished audio block.
//
// Every hand-over is a copy or an exchange under a short lock, so a stage always sees whole
// blocks: a stage that falls behind skips whole blocks (counted), and nothing waits for a slower
// stage. Settings changes are made on the caller's thread, off the data path, as immutable
// snapshots. A stage takes the snapshot in force when it starts a block, so a change acts on
// every block not yet started, however many wait in the queues of a host that fell behind; the
// mixers' oscillator and the demodulator's settings of one block always belong together, and
// stage-local filters change only between blocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dsp_kit/dsp_kit.h"
#include "engine_common.h"  // tq::StepEvent, the bounded hand-over the fetch waits on
#include "settings.h"       // AudioConfig
#include "tq_lib.h"         // tq::semaphore

namespace tq {
namespace audio {

constexpr int kBlockSamples = 10240000;  // 128 ms at 80 MS/s
constexpr int kFirstDecimation = 25;     // 80 MS/s -> 3.2 MS/s
constexpr int kSecondDecimation = 5;     // 3.2 MS/s -> 640 kS/s
constexpr int kAudioDecimation = 20;     // 640 kS/s -> 32 kS/s
constexpr int kMidSamples = kBlockSamples / kFirstDecimation;        // 409,600
constexpr int kChannelSamples = kMidSamples / kSecondDecimation;     // 81,920
constexpr int kAudioSamples = kChannelSamples / kAudioDecimation;    // 4,096
constexpr double kChannelRate = 640000.0;
constexpr double kAudioRate = 32000.0;
constexpr int kCoarsePeriod = 80000;  // one period of every whole-kHz oscillator (1 ms)
constexpr int kChannelTaps = 1023;    // the 3.2 MS/s channel FIR and the IF FIR
constexpr int kIfHistory = kChannelTaps - 1;  // the IF FIR's input that its next output needs
// How far from the tuned centre a channel's edges may lie: the analyser's IF passes the tuned
// centre +-10.5 MHz (its -2 dB edges), inside the 80 MS/s stream's 0-40 MHz.
constexpr double kStreamReach = 10.5e6;

// Flags a block carries from the input to the audio.
enum BlockFlags : unsigned {
    kBlockHole = 1,           // a transfer pair inside it never arrived (zero samples there)
    kBlockOutOfSequence = 2,  // packets inside it were out of sequence
    kBlockDropped = 4,        // blocks before it were dropped by a stage that fell behind
};

// The channel offset from the tuned centre, on the analyser's clock (Hz), for a checked
// record: centre / oscillator ratio - tuned centre, kept inside the stream's reach (at most
// kStreamReach less half the IF bandwidth either way). A centre that is not finite gives 0.
double channel_offset(const AudioConfig& checked, double tunedCentre, double oscRatio);

// Whether the whole channel of a checked record (its centre +- half the IF bandwidth) lies
// within the stream's reach of the tuned centre, so that channel_offset leaves it where it is.
bool stream_reaches(const AudioConfig& checked, double tunedCentre, double oscRatio);

// The offset split into the whole-kHz part of the coarse oscillator (rounded, halves upward)
// and the rest (-500..500 Hz), which the fine oscillator tunes.
struct OffsetSplit {
    int kHz;
    double restHz;
};
OffsetSplit split_offset(double offsetHz);

// Fills one period of the coarse oscillator of kHz: cos and sin of 2 pi (1/4 + kHz/80,000) i,
// i = 0..79,999. The table holds exactly kHz + 20,000 turns, so it repeats seamlessly.
void fill_coarse_table(int kHz, float* cosine, float* sine);

// The 127-tap Hilbert transformer of the sideband demodulator (Hamming window, scaled by pi/2).
const double* hilbert_taps();
constexpr int kHilbertTaps = 127;
constexpr double kHilbertGain = 1.569546344;  // its gain at a quarter of the sample rate

// One mixer branch: a 128 ms block times one oscillator table into 81,920 samples at 640 kS/s.
// Computes only the samples it keeps (block-form decimating IIR, polyphase FIR). Its filters
// carry their history from block to block.
class ChannelMixer {
public:
    ChannelMixer();
    // block: kBlockSamples samples; table: kCoarsePeriod samples, restarted at the block's
    // first sample; out: kChannelSamples samples.
    void Process(const float* block, const float* table, float* out);
    void Reset();

    // The filters' taps, for tests that build the chain the straightforward way.
    static void IirTaps(double* taps);    // 8 values: order 3
    static void FirTaps(float* taps);     // kChannelTaps values

private:
    static constexpr int kChunk = kCoarsePeriod;  // one oscillator period, cache-sized
    tq::dsp::IirDecimator iir;
    tq::dsp::FirDecimator fir;
    tq::dsp::Buffer<float> chunk;
    tq::dsp::Buffer<float> mid;
};

// The settings one block is processed with: immutable once made, shared by the blocks that use
// it. Made off the data path (the caller's thread, in the engine's constructor or a change).
struct CoarseTable {
    int kHz = 0;
    tq::dsp::Buffer<float> lo[2];  // 0 cosine (I), 1 sine (Q)
};
struct Tuning {
    AudioConfig config{};  // checked
    double restHz = 0.0;   // the fine oscillator's part of the offset
    std::shared_ptr<const CoarseTable> coarse;
    std::shared_ptr<const std::vector<float>> ifTaps;
    double lowPassTaps[8] = {};
    double highPassTaps[4] = {};
    double deemphasisTaps[4] = {};
};
// The snapshot of `config` (checked here, see CDemodEngine::CheckSettings) for a stream tuned to
// tunedCentre; shares base's oscillator table and IF taps where they stay the same. Throws
// std::bad_alloc.
std::shared_ptr<const Tuning> make_tuning(AudioConfig config, double tunedCentre, double oscRatio,
                                          const Tuning* base);

// The demodulator stage: one 81,920-sample channel block (I and Q at 640 kS/s) to 4,096 audio
// samples at 32 kS/s. Fine tuning by a phase-continuous oscillator, the IF filter, the
// demodulator of the settings' type and the audio filters; its filters and the demodulators'
// levels carry over from block to block. One thread uses it at a time.
class Demodulator {
public:
    explicit Demodulator(const Tuning& first);  // throws std::bad_alloc
    // `gap`: the block does not follow the previous one (blocks were skipped). Returns true
    // when a demodulator ran and wrote `audio`; a type outside AM, FM, USB and LSB runs none
    // and leaves `audio` as it was.
    bool Process(const float* i, const float* q, const Tuning& tuning, bool gap, float* audio);

    void FMDemod(float gain, bool seed);
    void AMDemod(bool seed);
    void SSBDemod(bool upper);
    double ps_filterloop(double re, double im, bool upper);

private:
    void UseTuning(const Tuning& t);
    void AudioTail(bool deemphasise);
    void Reset();
    void ClearHistory();

    tq::dsp::Buffer<tq::dsp::cplxf> channel;  // I + jQ, then tuned and IF-filtered
    tq::dsp::Buffer<float> demodOut;
    // The previous block's input of each audio filter and the end of the IF filter's: a filter
    // rebuilt for a new setting is run over it first.
    tq::dsp::Buffer<float> lowPassIn;
    tq::dsp::Buffer<float> deemphasisIn;
    tq::dsp::Buffer<float> highPassIn;
    tq::dsp::Buffer<tq::dsp::cplxf> ifIn;
    float* audio = nullptr;  // the caller's output of the block in hand
    tq::dsp::Nco fineLo;
    std::unique_ptr<tq::dsp::FftFir> ifFir;
    tq::dsp::IirFilter<float> audioLowPass;
    tq::dsp::IirFilter<float> deemphasis;
    tq::dsp::IirFilter<float> audioHighPass;
    AudioConfig config{};  // what the filters are built for
    bool started = false;
    bool changed = false;      // the block in hand has another station or demodulator
    bool fadePending = true;   // the first block fades in
    bool amRan = false;        // the AM level has followed this signal
    bool fmRan = false;        // lastPhase is this signal's
    float lastPhase = 0.0f;
    double amAgc = 0.10000000149011612;
    double ssbAgc = 0.0010000000474974513;
    double ps_xv[kHilbertTaps] = {};
    double ps_del[64] = {};
};

}  // namespace audio
}  // namespace tq

class CDemodEngine {
public:
    // tunedCentre: the LO the stream is tuned to (Hz, on the analyser's clock); config: the
    // caller's record (checked here); oscRatio: the device's oscillator ratio, by which the
    // caller's true frequencies are divided; control: the device's fetch control (cancel request
    // and pair counts), null for an engine driven directly. Throws std::bad_alloc /
    // std::system_error when memory or threads are missing (nothing is left behind).
    CDemodEngine(double tunedCentre, AudioConfig config, double oscRatio = 1.0,
                 const tq::FetchControl* control = nullptr);
    ~CDemodEngine();
    CDemodEngine(const CDemodEngine&) = delete;
    CDemodEngine& operator=(const CDemodEngine&) = delete;

    // The memory the engine holds (bytes), for the plan's allocation limit.
    static size_t MemoryBytes();

    // Transport thread: one decoded pair of PAIR_SAMPLES samples, with tq::audio::BlockFlags
    // for what was wrong with it. Never waits for the workers.
    void Store(const int16_t* samples, unsigned flags = 0);

    // Caller's thread: waits for the next finished audio block and copies its 4,096 samples.
    // Returns 0; TQ_ERR_DEVICE_NOT_STREAMING (audio written) when the block spans a pair that
    // never arrived, TQ_ERR_PACKET_FRAMING (audio written) when it spans packets out of
    // sequence or follows blocks a stage dropped because it fell behind (so does a block
    // skipped since the previous Get); TQ_ERR_DEVICE_NOT_STREAMING
    // (nothing written) when the data stopped, as
    // tq::engine::wait_for decides (silent or gone analyser); TQ_ERR_DEVICE_NOT_CONFIGURED
    // (nothing written) once the engine stops or a tqAbort from another thread cancels the wait.
    int Get(float* audio);

    // Caller's thread: a settings change, in force when this returns: every block the mixers
    // start from then on is mixed with it, and every block the demodulator starts is made with
    // it. A block already mixed for another coarse oscillator (a station the caller left) is
    // dropped without being reported. So the audio made before the change, or in the making
    // when it came, is at most two blocks: the one published and not yet fetched, and the one
    // being demodulated. A channel beyond the stream's reach (see Reaches) is tuned to its edge.
    void UpdateSettings(AudioConfig const& config);
    // Whether the stream this engine is fed passes the whole channel of `config` (checked here).
    bool Reaches(AudioConfig config) const;

    // Clamps a record into the working ranges (a value that is not a number goes to the low
    // end of its range) and turns CW into lower sideband 520 Hz above the carrier. Returns 0.
    static int CheckSettings(AudioConfig& config);

    // Counters, for tests and benchmarks.
    uint64_t BlocksCompleted() const { return blocksCompleted.load(std::memory_order_relaxed); }
    // Blocks the mixers or the demodulator skipped because they were behind.
    uint64_t BlocksSkipped() const { return blocksSkipped.load(std::memory_order_relaxed); }
    uint64_t AudioBlocks() const { return audioBlocks.load(std::memory_order_relaxed); }
    // Audio blocks made and replaced by a newer one before any Get took them (the caller fetched
    // late): the only blocks that go missing between two fetches without a failing status.
    uint64_t BlocksNotFetched() const { return blocksNotFetched.load(std::memory_order_relaxed); }
    // Settings made so far (the first settings count as one).
    uint64_t SettingsPrepared() const { return settingsPrepared.load(std::memory_order_relaxed); }
    // Samples in the filling block (0..kBlockSamples - 1).
    int FillPosition() const { return fillPos; }
    // For tests: while held, the mixers take no new block, as if they were still busy with one.
    void HoldMixers(bool hold);

private:
    using TuningPtr = std::shared_ptr<const tq::audio::Tuning>;

    struct BlockInfo {
        uint64_t seq = 0;
        unsigned flags = 0;
        TuningPtr tuning;  // from the mixers on: the settings the block was mixed with
    };

    TuningPtr ActiveTuning();
    void CompleteBlock();
    void StopThreads();
    void ClaimBlockLocked();

    int ProcessThread(int k);
    int DemodThread();

    bool TakeChannel(BlockInfo& info);
    void PublishAudio(unsigned flags);

    const tq::FetchControl* control;
    const double tunedCentre;
    const double oscRatio;
    std::atomic<bool> running{false};

    // ---- input: the transport fills one block while the mixers read another; up to two
    // complete blocks wait for the mixers, so a late start of theirs costs nothing ----
    static constexpr int kQueuedBlocks = 2;
    static constexpr int kInputBlocks = kQueuedBlocks + 2;
    int fillPos = 0;
    unsigned fillFlags = 0;
    tq::engine::StreamBuffer<float> blocks[kInputBlocks];
    std::mutex inMutex;
    int filling = 0;
    int readyQueue[kQueuedBlocks] = {};  // complete, oldest first, not yet taken by the mixers
    BlockInfo readyInfo[kQueuedBlocks];
    int readyCount = 0;
    int mixing = -1;  // the mixers' block
    int mixersBusy = 0;
    bool mixersHeld = false;
    BlockInfo mixInfo;
    tq::semaphore inReady[2];

    // ---- mixers -> demodulator ----
    tq::audio::ChannelMixer mixers[2];
    tq::dsp::Buffer<float> baseband[2];  // each mixer's own output
    std::mutex channelMutex;
    tq::dsp::Buffer<float> channelOut[2];  // the last finished I and Q
    BlockInfo channelInfo[2];
    bool channelHas[2] = {false, false};
    tq::semaphore outReady;

    // ---- demodulator thread ----
    tq::dsp::Buffer<float> channelIn[2];  // the block the demodulator works on
    std::unique_ptr<tq::audio::Demodulator> demod;
    tq::dsp::Buffer<float> work;  // the block's audio before it is published
    uint64_t nextSeq = 0;         // the block after the last one demodulated (or left)
    unsigned leftFlags = 0;       // faults in the data of blocks left for a change of station

    // ---- audio -> caller ----
    std::mutex audioMutex;
    tq::dsp::Buffer<float> audio;  // the last published block
    unsigned audioFlags = 0;  // faults in the data since the last block the caller took
    uint64_t audioSeq = 0;    // blocks published
    uint64_t audioTaken = 0;  // the last of them the caller took
    tq::StepEvent audioReady;

    // ---- settings ----
    std::mutex settingsMutex;
    TuningPtr active;  // the snapshot a stage takes when it starts a block

    // ---- progress, for the bounded fetch ----
    std::atomic<uint64_t> pairsStored{0};
    std::atomic<uint64_t> stageSteps{0};
    std::atomic<int> stagesBusy{0};
    std::atomic<uint64_t> blocksCompleted{0};
    std::atomic<uint64_t> blocksSkipped{0};
    std::atomic<uint64_t> audioBlocks{0};
    std::atomic<uint64_t> blocksNotFetched{0};
    std::atomic<uint64_t> settingsPrepared{0};

    std::thread processThreads[2];
    std::thread demodThread;
};
