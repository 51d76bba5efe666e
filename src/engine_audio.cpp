#include "engine_audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "tq_api.h"

namespace tq {
namespace audio {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
// The mixers' IIR low-pass: Chebyshev type I, order 3, 0.2 dB ripple, 200 kHz at 80 MS/s; the
// 3.2 MS/s FIR: 100 kHz.
constexpr double kMixIirCutoff = 0.0025;
constexpr double kMixFirCutoff = 0.03125;
constexpr double kRippleDb = 0.2;
// 1 / (2 pi x 640 kHz) in microseconds: the de-emphasis corner 1/(2 pi tau) as a fraction of
// the channel rate, for tau in microseconds.
constexpr double kDeemphasisCorner = 1e6 / (kTwoPi * kChannelRate);
// Levels the automatic gains never fall below: far under any signal the analyser can show
// (full scale is 1), so silence or an input of zeros cannot divide by nothing.
constexpr double kLevelFloor = 1e-9;
// Where the signal path breaks (the start, a new station or demodulator, blocks skipped) the audio
// is muted while the filters settle (5 ms) and then faded in (5 ms), so the switch does not click.
constexpr int kMuteSamples = 160;
constexpr int kFadeSamples = 160;
// 0.95^(1/4096): the sideband level's 5 % fall per block, per 32 kS/s sample.
const double kSsbBlockDecayPerSample = std::pow(0.95, 1.0 / kAudioSamples);

void design_or_throw(bool ok) {
    if (!ok) throw std::invalid_argument("audio filter design out of range");
}

}  // namespace

double channel_offset(const AudioConfig& checked, double tunedCentre, double oscRatio) {
    const double osc = (oscRatio > 0.0 && std::isfinite(oscRatio)) ? oscRatio : 1.0;
    const double off = checked.centerFreq / osc - tunedCentre;
    if (!std::isfinite(off)) return 0.0;
    const double limit = kStreamReach - 0.5 * checked.ifBandwidth;
    return std::clamp(off, -limit, limit);
}

bool stream_reaches(const AudioConfig& checked, double tunedCentre, double oscRatio) {
    const double osc = (oscRatio > 0.0 && std::isfinite(oscRatio)) ? oscRatio : 1.0;
    const double off = checked.centerFreq / osc - tunedCentre;
    return std::fabs(off) + 0.5 * checked.ifBandwidth <= kStreamReach;  // false for NaN
}

OffsetSplit split_offset(double offsetHz) {
    const int kHz = static_cast<int>(std::floor(offsetHz / 1000.0 + 0.5));
    return {kHz, offsetHz - 1000.0 * kHz};
}

void fill_coarse_table(int kHz, float* cosine, float* sine) {
    // kHz + 20,000 whole turns in one period: the phase of entry i is exactly
    // (i x turns mod 80,000) / 80,000 of a turn, so every entry is as exact as float allows and
    // the table joins its own start without a step.
    const int64_t turns = static_cast<int64_t>(kHz) + kCoarsePeriod / 4;
    for (int64_t i = 0; i < kCoarsePeriod; ++i) {
        const int64_t p = ((i * turns) % kCoarsePeriod + kCoarsePeriod) % kCoarsePeriod;
        const double phi = kTwoPi * static_cast<double>(p) / kCoarsePeriod;
        cosine[i] = static_cast<float>(std::cos(phi));
        sine[i] = static_cast<float>(std::sin(phi));
    }
}

const double* hilbert_taps() {
    static const struct Taps {
        double v[kHilbertTaps] = {};
        Taps() {
            const int c = kHilbertTaps / 2;  // 63
            for (int n = 1; n <= c; n += 2) {
                const double h = (0.54 + 0.46 * std::cos(kPi * n / c)) / n;
                const double r = std::round(h * 1e10) / 1e10;
                v[c - n] = r;
                v[c + n] = -r;
            }
        }
    } taps;
    return taps.v;
}

// ---- one mixer branch ------------------------------------------------------------------------

namespace {

std::vector<double> mixer_iir_taps() {
    std::vector<double> t(8);
    design_or_throw(dsp::design_iir(dsp::IirResponse::LowPass, dsp::IirFamily::Chebyshev1, 3, kMixIirCutoff,
                                    kRippleDb, t.data()));
    return t;
}

std::vector<float> mixer_fir_taps() {
    std::vector<float> t(kChannelTaps);
    design_or_throw(dsp::design_fir_lowpass(kChannelTaps, kMixFirCutoff, dsp::FirWindow::Blackman, t.data()));
    return t;
}

}  // namespace

void ChannelMixer::IirTaps(double* taps) {
    const std::vector<double> t = mixer_iir_taps();
    std::copy(t.begin(), t.end(), taps);
}

void ChannelMixer::FirTaps(float* taps) {
    const std::vector<float> t = mixer_fir_taps();
    std::copy(t.begin(), t.end(), taps);
}

// The 25th sample kept starts with sample 24 and the 5th with sample 4: each kept sample is the
// last of its group, and both factors divide the block, so every block starts a new group.
ChannelMixer::ChannelMixer()
    : iir(mixer_iir_taps().data(), 3, kFirstDecimation, kFirstDecimation - 1),
      fir(mixer_fir_taps().data(), kChannelTaps, kSecondDecimation, kSecondDecimation - 1),
      chunk(dsp::make_buffer<float>(kChunk)),
      mid(dsp::make_buffer<float>(kMidSamples)) {}

void ChannelMixer::Process(const float* block, const float* table, float* out) {
    size_t m = 0;
    for (size_t pos = 0; pos < static_cast<size_t>(kBlockSamples); pos += kChunk) {
        // A chunk is one oscillator period, so the table lines up with every chunk.
        dsp::mul(block + pos, table, chunk.get(), kChunk);
        m += iir.process(chunk.get(), kChunk, mid.get() + m);
    }
    fir.process(mid.get(), m, out);
}

void ChannelMixer::Reset() {
    iir.reset();
    fir.reset();
}

std::shared_ptr<const Tuning> make_tuning(AudioConfig config, double tunedCentre, double oscRatio,
                                          const Tuning* base) {
    auto t = std::make_shared<Tuning>();
    CDemodEngine::CheckSettings(config);
    t->config = config;
    const OffsetSplit split = split_offset(channel_offset(config, tunedCentre, oscRatio));
    t->restHz = split.restHz;
    if (base && base->coarse && base->coarse->kHz == split.kHz) {
        t->coarse = base->coarse;
    } else {
        auto table = std::make_shared<CoarseTable>();
        table->kHz = split.kHz;
        table->lo[0] = dsp::make_buffer<float>(kCoarsePeriod);
        table->lo[1] = dsp::make_buffer<float>(kCoarsePeriod);
        fill_coarse_table(split.kHz, table->lo[0].get(), table->lo[1].get());
        t->coarse = std::move(table);
    }
    if (base && base->ifTaps && base->config.ifBandwidth == config.ifBandwidth) {
        t->ifTaps = base->ifTaps;
    } else {
        auto taps = std::make_shared<std::vector<float>>(kChannelTaps);
        design_or_throw(dsp::design_fir_lowpass(kChannelTaps, 0.5 * config.ifBandwidth / kChannelRate,
                                                dsp::FirWindow::Blackman, taps->data()));
        t->ifTaps = std::move(taps);
    }
    design_or_throw(dsp::design_iir(dsp::IirResponse::LowPass, dsp::IirFamily::Chebyshev1, 3,
                                    config.lowPassFreq / kChannelRate, kRippleDb, t->lowPassTaps));
    design_or_throw(dsp::design_iir(dsp::IirResponse::HighPass, dsp::IirFamily::Chebyshev1, 1,
                                    config.highPassFreq / kAudioRate, kRippleDb, t->highPassTaps));
    design_or_throw(dsp::design_iir(dsp::IirResponse::LowPass, dsp::IirFamily::Butterworth, 1,
                                    kDeemphasisCorner / config.fmDeemphasis, 0.0, t->deemphasisTaps));
    return t;
}

// ---- demodulator ------------------------------------------------------------------------------

namespace {
constexpr double kIdentityTaps[2] = {1.0, 1.0};  // b0 = a0 = 1: passes samples unchanged
}

Demodulator::Demodulator(const Tuning& first)
    : channel(dsp::make_buffer<dsp::cplxf>(kChannelSamples)),
      demodOut(dsp::make_buffer<float>(kChannelSamples)),
      lowPassIn(dsp::make_buffer<float>(kChannelSamples)),
      deemphasisIn(dsp::make_buffer<float>(kChannelSamples)),
      highPassIn(dsp::make_buffer<float>(kAudioSamples)),
      ifIn(dsp::make_buffer<dsp::cplxf>(kIfHistory)),
      audioLowPass(kIdentityTaps, 0),
      deemphasis(kIdentityTaps, 0),
      audioHighPass(kIdentityTaps, 0) {
    ClearHistory();
    UseTuning(first);
}

void Demodulator::ClearHistory() {
    dsp::fill(lowPassIn.get(), 0.0f, kChannelSamples);
    dsp::fill(deemphasisIn.get(), 0.0f, kChannelSamples);
    dsp::fill(highPassIn.get(), 0.0f, kAudioSamples);
    std::fill(ifIn.get(), ifIn.get() + kIfHistory, dsp::cplxf(0.0f, 0.0f));
}

void Demodulator::UseTuning(const Tuning& t) {
    const AudioConfig& c = t.config;
    const AudioConfig& d = config;
    const bool first = !started;
    // Only the filters whose own value changed are rebuilt. A rebuilt filter is run over the
    // previous block's input first, so it starts in the state it would have reached had it always
    // been there: the audio goes on through the change without a dropout or a click. The
    // demodulator's output is free until the block is demodulated and takes what that run gives.
    float* scratch = demodOut.get();
    if (first || c.highPassFreq != d.highPassFreq) {
        audioHighPass.set_taps(t.highPassTaps, 1);
        audioHighPass.process(highPassIn.get(), scratch, kAudioSamples);
    }
    if (first || c.lowPassFreq != d.lowPassFreq) {
        audioLowPass.set_taps(t.lowPassTaps, 3);
        audioLowPass.process(lowPassIn.get(), scratch, kChannelSamples);
    }
    if (first || c.fmDeemphasis != d.fmDeemphasis) {
        deemphasis.set_taps(t.deemphasisTaps, 1);
        deemphasis.process(deemphasisIn.get(), scratch, kChannelSamples);
    }
    if (first || c.ifBandwidth != d.ifBandwidth) {
        try {
            auto f =
                std::make_unique<dsp::FftFir>(t.ifTaps->data(), kChannelTaps, 1, 0, dsp::Signal::Complex);
            f->process(ifIn.get(), kIfHistory, channel.get());
            ifFir = std::move(f);
        } catch (const std::bad_alloc&) {
            if (!ifFir) throw;  // without a first filter nothing runs; later the old one stays
        }
    }
    fineLo.set_frequency(t.restHz / kChannelRate);
    // Only a new station or demodulator breaks the signal path.
    changed = first || c.type != d.type || c.centerFreq != d.centerFreq;
    config = c;
    started = true;
}

bool Demodulator::Process(const float* i, const float* q, const Tuning& tuning, bool gap, float* out) {
    const int previousType = config.type;
    const double previousCentre = config.centerFreq;
    UseTuning(tuning);
    const size_t n = kChannelSamples;
    dsp::join(i, q, channel.get(), n);
    fineLo.mix(channel.get(), channel.get(), n);
    std::copy(channel.get() + n - kIfHistory, channel.get() + n, ifIn.get());
    ifFir->process(channel.get(), n, channel.get());

    audio = out;
    switch (config.type) {
        case TQ_DEMOD_AM:
            // The level starts from the block's own mean envelope whenever the signal may have
            // changed, so the audio has its level at once.
            AMDemod(!amRan || previousType != TQ_DEMOD_AM || previousCentre != config.centerFreq || gap);
            amRan = true;
            break;
        case TQ_DEMOD_FM:
            FMDemod(static_cast<float>(160000.0 / config.ifBandwidth),
                    !fmRan || previousType != TQ_DEMOD_FM || previousCentre != config.centerFreq || gap);
            fmRan = true;
            break;
        case TQ_DEMOD_USB:
            SSBDemod(true);
            break;
        case TQ_DEMOD_LSB:
            SSBDemod(false);
            break;
        default:
            return false;  // no demodulator: the previous audio stays
    }
    bool finite = true;
    for (int k = 0; k < kAudioSamples; ++k) finite = finite && std::isfinite(out[k]);
    if (!finite) {
        // Not reached with any input the analyser can send; if it were, silence and a clean
        // restart beat filters that stay poisoned.
        Reset();
        std::fill(out, out + kAudioSamples, 0.0f);
    }
    if (fadePending || changed || gap) {
        // The filters settle while the audio is muted (5 ms), then it fades in (5 ms): the start,
        // a new station or demodulator, or a skipped block does not click.
        std::fill(out, out + kMuteSamples, 0.0f);
        for (int k = 0; k < kFadeSamples; ++k)
            out[kMuteSamples + k] *= static_cast<float>(0.5 - 0.5 * std::cos(kPi * (k + 0.5) / kFadeSamples));
    }
    fadePending = false;
    return true;
}

void Demodulator::Reset() {
    lastPhase = 0.0f;
    amRan = false;
    fmRan = false;
    ssbAgc = 0.0010000000474974513;
    std::fill(std::begin(ps_xv), std::end(ps_xv), 0.0);
    std::fill(std::begin(ps_del), std::end(ps_del), 0.0);
    audioLowPass.reset();
    deemphasis.reset();
    audioHighPass.reset();
    ifFir->reset();
    ClearHistory();
}

void Demodulator::FMDemod(float gain, bool seed) {
    const size_t n = kChannelSamples;
    float* out = demodOut.get();
    dsp::phase(channel.get(), out, n);
    // A signal that may have changed starts from its own phase: a step against another
    // signal's last phase would be an impulse in the audio.
    if (seed) lastPhase = out[0];
    // Phase steps folded into -pi..pi, joined to the previous block's last phase.
    dsp::phase_step(out, out, n, lastPhase);
    dsp::mul_const(out, gain, out, n);
    AudioTail(true);
}

void Demodulator::AMDemod(bool seed) {
    const size_t n = kChannelSamples;
    float* out = demodOut.get();
    dsp::magnitude(channel.get(), out, n);
    double level = amAgc;
    if (seed) {
        // Past the first 10 ms, where the filters may still settle.
        const size_t from = kChannelSamples / 8;
        double sum = 0.0;
        for (size_t i = from; i < n; ++i) sum += out[i];
        level = sum / static_cast<double>(n - from);
    }
    // The level follows the mean envelope (time constant 0.1 s); the output is the envelope's
    // relative deviation from it.
    for (size_t i = 0; i < n; ++i) {
        const double x = out[i];
        level = 0.9999843751325798 * level + 1.562486742023861e-05 * x;
        level = std::max(level, kLevelFloor);
        out[i] = static_cast<float>((x - level) / level);
    }
    amAgc = level;
    AudioTail(false);
}

void Demodulator::SSBDemod(bool upper) {
    const size_t n = kChannelSamples;
    float* out = demodOut.get();
    const dsp::cplxf* ch = channel.get();
    double level = ssbAgc;
    // The phasing demodulator runs at 32 kS/s on every 20th sample. Besides its own attack and
    // decay the level falls by 5 % per block, spread over the block's samples: a step at the
    // block's start would be a gain step in the audio at every block boundary.
    for (size_t i = 0; i < n; i += kAudioDecimation) {
        level *= kSsbBlockDecayPerSample;
        const double x = std::abs(ch[i]);
        if (x > level)
            level += 0.01 * (x - level);
        else
            level += 0.0001 * (x - level);
        level = std::max(level, kLevelFloor);
        const double y = ps_filterloop(ch[i].real(), ch[i].imag(), upper);
        out[i] = static_cast<float>(y / level);
    }
    // Hold each value for the 19 samples that follow it.
    for (size_t i = 0; i < n; i += kAudioDecimation)
        std::fill(out + i + 1, out + i + kAudioDecimation, out[i]);
    ssbAgc = level;
    AudioTail(false);
}

double Demodulator::ps_filterloop(double re, double im, bool upper) {
    std::memmove(ps_xv, ps_xv + 1, (kHilbertTaps - 1) * sizeof(double));
    ps_xv[kHilbertTaps - 1] = re / kHilbertGain;
    std::memmove(ps_del, ps_del + 1, 63 * sizeof(double));
    ps_del[63] = im;
    const double* h = hilbert_taps();
    double s = 0.0;
    for (int k = 0; k < kHilbertTaps; k += 2) s += h[k] * ps_xv[k];
    return upper ? s - ps_del[0] : s + ps_del[0];
}

void Demodulator::AudioTail(bool deemphasise) {
    const size_t n = kChannelSamples;
    float* x = demodOut.get();
    // Each filter's input is kept for the next block, in case that one rebuilds the filter.
    dsp::copy(x, lowPassIn.get(), n);
    audioLowPass.process(x, x, n);
    if (deemphasise) {
        dsp::copy(x, deemphasisIn.get(), n);
        deemphasis.process(x, x, n);
    }
    int phase = 0;
    dsp::decimate(x, n, kAudioDecimation, phase, audio);
    dsp::copy(audio, highPassIn.get(), kAudioSamples);
    audioHighPass.process(audio, audio, kAudioSamples);
}

}  // namespace audio
}  // namespace tq

using namespace tq::audio;
namespace dsp = tq::dsp;

namespace {


}  // namespace

// ---- construction and destruction ---------------------------------------------------------------

size_t CDemodEngine::MemoryBytes() {
    const size_t f = sizeof(float);
    size_t bytes = kInputBlocks * static_cast<size_t>(kBlockSamples) * f;    // input blocks
    bytes += 2 * (static_cast<size_t>(kCoarsePeriod) + kMidSamples) * f;     // mixers' chunk and mid
    bytes += 2 * static_cast<size_t>(5 * kChannelTaps) * f;                  // mixers' FIR history
    bytes += 6 * static_cast<size_t>(kChannelSamples) * f;                   // baseband, channelOut, channelIn
    bytes += static_cast<size_t>(kChannelSamples) * (sizeof(dsp::cplxf) + f);  // the demodulator's
    bytes += (2 * static_cast<size_t>(kChannelSamples) + kAudioSamples) * f;   // its filters' inputs
    bytes += static_cast<size_t>(kIfHistory) * sizeof(dsp::cplxf);
    bytes += 2 * static_cast<size_t>(kAudioSamples) * f;                     // work, audio
    bytes += 3 * 2 * static_cast<size_t>(kCoarsePeriod) * f;                 // oscillator tables in use
    bytes += dsp::FftFir::memory_bytes(kChannelTaps, 1, dsp::Signal::Complex);  // IF filter
    return bytes;
}

CDemodEngine::CDemodEngine(double tuned, AudioConfig config, double osc, const tq::FetchControl* fetchControl)
    : control(fetchControl),
      tunedCentre(tuned), oscRatio((osc > 0.0 && std::isfinite(osc)) ? osc : 1.0) {
    for (auto& b : blocks) b = tq::engine::make_stream_buffer<float>(kBlockSamples);
    for (int k = 0; k < 2; ++k) {
        baseband[k] = dsp::make_buffer<float>(kChannelSamples);
        channelOut[k] = dsp::make_buffer<float>(kChannelSamples);
        channelIn[k] = dsp::make_buffer<float>(kChannelSamples);
    }
    // The audio starts as silence: a fetch before any demodulator has run gets zeros.
    work = dsp::make_buffer<float>(kAudioSamples);
    audio = dsp::make_buffer<float>(kAudioSamples);
    dsp::fill(work.get(), 0.0f, kAudioSamples);
    dsp::fill(audio.get(), 0.0f, kAudioSamples);

    active = make_tuning(config, tunedCentre, oscRatio, nullptr);
    settingsPrepared.store(1, std::memory_order_relaxed);
    demod = std::make_unique<Demodulator>(*active);

    running.store(true, std::memory_order_release);
    try {
        processThreads[0] = std::thread(&CDemodEngine::ProcessThread, this, 0);
        processThreads[1] = std::thread(&CDemodEngine::ProcessThread, this, 1);
        demodThread = std::thread(&CDemodEngine::DemodThread, this);
    } catch (...) {
        StopThreads();
        throw;
    }
}

CDemodEngine::~CDemodEngine() { StopThreads(); }

void CDemodEngine::StopThreads() {
    running.store(false, std::memory_order_seq_cst);
    // Every event a thread or a fetch may wait on; a thread busy with a block finishes it and
    // then finds `running` clear.
    audioReady.wake_all();
    inReady[0].notify();
    outReady.notify();
    inReady[1].notify();
    for (auto* t : {&processThreads[0], &processThreads[1], &demodThread})
        if (t->joinable()) t->join();
}

// ---- settings -----------------------------------------------------------------------------------

int CDemodEngine::CheckSettings(AudioConfig& c) {
    // A value that is not a number goes to the low end of its range.
    auto clampTo = [](double v, double lo, double hi) { return !(v >= lo) ? lo : (v > hi ? hi : v); };
    c.highPassFreq = clampTo(c.highPassFreq, 20.0, 1000.0);
    c.lowPassFreq = clampTo(c.lowPassFreq, 1000.0, 12000.0);
    c.ifBandwidth = clampTo(c.ifBandwidth, 2000.0, 500000.0);
    c.fmDeemphasis = clampTo(c.fmDeemphasis, 1.0, 100.0);
    // CW is lower sideband with the carrier 520 Hz below the demodulation frequency: a 520 Hz tone.
    if (c.type == TQ_DEMOD_CW) {
        c.type = TQ_DEMOD_LSB;
        c.centerFreq += 520.0;
    }
    return 0;
}

bool CDemodEngine::Reaches(AudioConfig config) const {
    CheckSettings(config);
    return stream_reaches(config, tunedCentre, oscRatio);
}

void CDemodEngine::UpdateSettings(AudioConfig const& config) {
    // Made here rather than on a thread of the engine's, so that the change is in force when the
    // caller's call returns, however busy the host: a change made later, at some block boundary,
    // let every block already waiting in the queues come out with the old settings.
    TuningPtr t;
    try {
        t = make_tuning(config, tunedCentre, oscRatio, ActiveTuning().get());
    } catch (const std::exception&) {
        return;  // no memory for the tables: the settings in force stay
    }
    TuningPtr retired;
    {
        std::lock_guard<std::mutex> lk(settingsMutex);
        retired = std::move(active);
        active = std::move(t);
    }
    settingsPrepared.fetch_add(1, std::memory_order_relaxed);
}

CDemodEngine::TuningPtr CDemodEngine::ActiveTuning() {
    std::lock_guard<std::mutex> lk(settingsMutex);
    return active;
}

// ---- block assembly (transport thread) ----------------------------------------------------------

void CDemodEngine::Store(const int16_t* samples, unsigned flags) {
    if (!running.load(std::memory_order_acquire)) return;
    if (!(flags & kBlockHole)) pairsStored.fetch_add(1, std::memory_order_relaxed);
    size_t done = 0;
    const size_t n = tq::engine::kPairSamples;
    while (done < n) {
        const size_t k = std::min(n - done, static_cast<size_t>(kBlockSamples - fillPos));
        dsp::convert(samples + done, blocks[filling].get() + fillPos, k);
        fillFlags |= flags;
        fillPos += static_cast<int>(k);
        done += k;
        if (fillPos == kBlockSamples) {
            CompleteBlock();
            fillPos = 0;
        }
    }
}

void CDemodEngine::CompleteBlock() {
    BlockInfo info;
    info.seq = blocksCompleted.fetch_add(1, std::memory_order_relaxed);
    info.flags = fillFlags;
    fillFlags = 0;
    std::lock_guard<std::mutex> lk(inMutex);
    if (readyCount == kQueuedBlocks) {
        // The mixers are a whole queue behind: the oldest waiting block is dropped and its
        // buffer filled next. What its data lost stays reported: the next block carries it.
        const int dropped = readyQueue[0];
        const unsigned lost = readyInfo[0].flags;
        for (int i = 1; i < readyCount; ++i) {
            readyQueue[i - 1] = readyQueue[i];
            readyInfo[i - 1] = std::move(readyInfo[i]);
        }
        readyQueue[readyCount - 1] = filling;
        readyInfo[readyCount - 1] = std::move(info);
        readyInfo[0].flags |= lost;
        filling = dropped;
    } else {
        readyQueue[readyCount] = filling;
        readyInfo[readyCount] = std::move(info);
        ++readyCount;
        for (int i = 0; i < kInputBlocks; ++i) {
            bool used = i == mixing;
            for (int j = 0; j < readyCount; ++j) used = used || i == readyQueue[j];
            if (!used) {
                filling = i;
                break;
            }
        }
    }
    if (mixersBusy == 0 && !mixersHeld) ClaimBlockLocked();
}

void CDemodEngine::HoldMixers(bool hold) {
    std::lock_guard<std::mutex> lk(inMutex);
    mixersHeld = hold;
    if (!hold && mixersBusy == 0 && readyCount > 0) ClaimBlockLocked();
}

void CDemodEngine::ClaimBlockLocked() {
    mixing = readyQueue[0];
    mixInfo = std::move(readyInfo[0]);
    // Both mixers use the settings in force now, whenever the block was completed.
    mixInfo.tuning = ActiveTuning();
    for (int i = 1; i < readyCount; ++i) {
        readyQueue[i - 1] = readyQueue[i];
        readyInfo[i - 1] = std::move(readyInfo[i]);
    }
    --readyCount;
    readyInfo[readyCount] = BlockInfo();
    mixersBusy = 2;
    inReady[0].notify();
    inReady[1].notify();
}

// ---- mixers -------------------------------------------------------------------------------------

int CDemodEngine::ProcessThread(int k) {
    for (;;) {
        inReady[k].wait();
        if (!running.load(std::memory_order_acquire)) break;
        const float* block;
        BlockInfo info;
        {
            std::lock_guard<std::mutex> lk(inMutex);
            if (mixing < 0) continue;
            block = blocks[mixing].get();
            info = mixInfo;
        }
        stagesBusy.fetch_add(1, std::memory_order_relaxed);
        mixers[k].Process(block, info.tuning->coarse->lo[k].get(), baseband[k].get());
        {
            std::lock_guard<std::mutex> lk(channelMutex);
            std::swap(baseband[k], channelOut[k]);
            // A result the demodulator never took is replaced; its data's faults carry over.
            if (channelHas[k]) info.flags |= channelInfo[k].flags;
            channelInfo[k] = std::move(info);
            channelHas[k] = true;
        }
        stagesBusy.fetch_sub(1, std::memory_order_relaxed);
        stageSteps.fetch_add(1, std::memory_order_relaxed);
        outReady.notify();
        std::lock_guard<std::mutex> lk(inMutex);
        if (--mixersBusy == 0) {
            mixing = -1;
            if (readyCount > 0 && !mixersHeld) ClaimBlockLocked();
        }
    }
    return 0;
}

// ---- demodulator --------------------------------------------------------------------------------

bool CDemodEngine::TakeChannel(BlockInfo& info) {
    std::lock_guard<std::mutex> lk(channelMutex);
    if (!channelHas[0] || !channelHas[1] || channelInfo[0].seq != channelInfo[1].seq) return false;
    // The mixers' finished buffers become the demodulator's; the mixers write the others next.
    std::swap(channelOut[0], channelIn[0]);
    std::swap(channelOut[1], channelIn[1]);
    const unsigned flags = channelInfo[0].flags | channelInfo[1].flags;
    info = std::move(channelInfo[0]);
    info.flags = flags;
    channelInfo[0] = BlockInfo();
    channelInfo[1] = BlockInfo();
    channelHas[0] = channelHas[1] = false;
    return true;
}

int CDemodEngine::DemodThread() {
    for (;;) {
        outReady.wait();
        if (!running.load(std::memory_order_acquire)) break;
        BlockInfo info;
        if (!TakeChannel(info)) continue;
        // The settings in force now, unless the block was mixed for another coarse oscillator:
        // such a block holds a station the caller has left, and is not made into audio. Its
        // data's faults are still reported with the next audio; leaving it is no fault.
        const TuningPtr now = ActiveTuning();
        if (now->coarse->kHz != info.tuning->coarse->kHz) {
            leftFlags |= info.flags;
            nextSeq = info.seq + 1;
            continue;
        }
        info.tuning = now;
        info.flags |= leftFlags;
        leftFlags = 0;
        stagesBusy.fetch_add(1, std::memory_order_relaxed);
        // Blocks that never got here were dropped by a stage that fell behind (the mixers' queue
        // was full, or this thread had not taken a channel block before the next replaced it):
        // the audio does not follow on, and the fetch says so.
        const bool gap = info.seq != nextSeq;
        if (info.seq > nextSeq) {
            blocksSkipped.fetch_add(info.seq - nextSeq, std::memory_order_relaxed);
            info.flags |= kBlockDropped;
        }
        nextSeq = info.seq + 1;
        demod->Process(channelIn[0].get(), channelIn[1].get(), *info.tuning, gap, work.get());
        PublishAudio(info.flags);
        stagesBusy.fetch_sub(1, std::memory_order_relaxed);
        stageSteps.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

void CDemodEngine::PublishAudio(unsigned flags) {
    {
        std::lock_guard<std::mutex> lk(audioMutex);
        dsp::copy(work.get(), audio.get(), kAudioSamples);
        // A block nobody fetched is replaced, but the fetch still hears what its data lost.
        audioFlags = audioSeq > audioTaken ? audioFlags | flags : flags;
        ++audioSeq;
    }
    audioBlocks.fetch_add(1, std::memory_order_relaxed);
    audioReady.notify();
}

// ---- the caller's fetch -------------------------------------------------------------------------

int CDemodEngine::Get(float* out) {
    unsigned flags = 0;
    bool stopped = false;
    auto take = [&](int ms) {
        if (!running.load(std::memory_order_acquire)) return stopped = true;
        {
            std::lock_guard<std::mutex> lk(audioMutex);
            if (audioSeq > audioTaken) {
                dsp::copy(audio.get(), out, kAudioSamples);
                blocksNotFetched.fetch_add(audioSeq - audioTaken - 1, std::memory_order_relaxed);
                audioTaken = audioSeq;
                flags = audioFlags;
                return true;
            }
        }
        if (ms > 0) audioReady.wait_for(ms);
        return false;
    };
    // A stream never has all it needs: behind a device only pairs that brought data show the
    // analyser alive (a stage busy with the zero-filled pairs of a silent one does not); an
    // engine driven directly counts its stages' work too.
    const tq::engine::Activity activity{tq::engine::arrivals_of(control, pairsStored), tq::engine::losses_of(control),
                                        control ? &pairsStored : nullptr, control ? UINT64_MAX : 0, &stageSteps,
                                        &stagesBusy};
    const int r = tq::engine::wait_for(take, control, activity);
    if (stopped) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    if (r < 0) return r;
    if (flags & kBlockHole) return TQ_ERR_DEVICE_NOT_STREAMING;
    if (flags & (kBlockOutOfSequence | kBlockDropped)) return TQ_ERR_PACKET_FRAMING;
    return TQ_NO_ERROR;
}
