#include "engine_zerospan.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <new>

#include "device.h"
#include "engine_sweep.h"
#include "settings.h"
#include "tq_api.h"
#include "tq_lib.h"

namespace {

namespace dsp = tq::dsp;
using tq::engine::thread_cpu_ns;

constexpr int kBlock = PACKET_SAMPLES;  // 18,688
constexpr int kChunk = PAIR_SAMPLES;    // 299,008: one transfer pair, 16 blocks
constexpr int kWork = kChunk + kBlock;  // 317,696: a chunk and one block of overlap
// Far below any signal or noise the analyser shows; keeps log(0) = -inf out of the video filter.
constexpr float kPowerFloor = 1e-20f;
// The trigger position of an external mark is moved by the channel filter's delay at decimation
// 16 (its standard 2,047 taps) and by the one block the zero-phase filter lags at decimation 1.
constexpr int64_t kShift16 = 16384;
constexpr int kStandardChannelTaps = 2047;

// A windowed-sinc low-pass (Bartlett window, unit gain at DC) of `taps` taps.
std::vector<double> bartlett_lowpass(int taps, double cutoff) {
    std::vector<double> h(static_cast<size_t>(taps));
    if (!dsp::design_fir_lowpass(taps, cutoff, dsp::FirWindow::Bartlett, h.data()))
        throw std::invalid_argument("zero-span filter design");
    return h;
}

// Amplitude gain of an order-2 IIR section (b0..b2, a0..a2) at f cycles per sample.
double biquad_gain(const double* t, double f) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f), z2 = z1 * z1;
    return std::abs((t[0] + t[1] * z1 + t[2] * z2) / (t[3] + t[4] * z1 + t[5] * z2));
}

// Gain at f (cycles per sample), relative to the gain at 0, of a `taps`-tap (odd) Bartlett
// windowed sinc cut at `cutoff`. By symmetry the response is a sum over the taps right of the
// centre; sin(2 pi x m) cos(2 pi f m) splits into the sums of two windowed sincs cut at x + f
// and x - f, each one pass of a rotation in double.
double bartlett_sinc_gain(int taps, double cutoff, double f) {
    const int half = (taps - 1) / 2;
    double x[3] = {cutoff, cutoff + f, cutoff - f};
    double sum[3], cr[3], sr[3], c1[3], s1[3];
    for (int i = 0; i < 3; ++i) {
        sum[i] = 2.0 * x[i];
        cr[i] = 1.0;
        sr[i] = 0.0;
        c1[i] = std::cos(2.0 * M_PI * x[i]);
        s1[i] = std::sin(2.0 * M_PI * x[i]);
    }
    for (int m = 1; m <= half; ++m) {
        const double w = 2.0 * (1.0 - static_cast<double>(m) / half) / (M_PI * m);
        for (int i = 0; i < 3; ++i) {
            const double r = cr[i] * c1[i] - sr[i] * s1[i];
            sr[i] = sr[i] * c1[i] + cr[i] * s1[i];
            cr[i] = r;
            sum[i] += w * sr[i];
        }
    }
    return 0.5 * (sum[1] + sum[2]) / sum[0];
}

// The cut-off (cycles per sample) at which a `taps`-tap Bartlett windowed sinc passes `target`
// of its DC gain at `edge`. A windowed sinc is at half its gain at its cut-off, and its skirts
// widen as the filter shortens: cut at half the RBW, its -3 dB width would fall short of the
// RBW by 2% at 100 kHz and 9% at 10 kHz. The gain at the edge rises with the cut-off, from a
// half at the edge itself to 0.97 one main-lobe width beyond it.
double cutoff_for_gain(int taps, double edge, double target) {
    double lo = edge, hi = std::min(edge + 4.0 / (taps - 1), 0.49);
    for (int i = 0; i < 32; ++i) {
        const double mid = 0.5 * (lo + hi);
        (bartlett_sinc_gain(taps, mid, edge) < target ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

}  // namespace

// ---- geometry ---------------------------------------------------------------------------------

ZSEngine::Geometry ZSEngine::MakeGeometry(const Settings* s, const SweepInfo* info, int decimation,
                                          int pointDecimation) {
    Geometry g;
    g.decimation = decimation == 16 ? 16 : 1;
    g.pointDecimation = std::max(1, pointDecimation);
    g.samplesPerPoint = g.decimation * g.pointDecimation;
    g.blockCount = std::max(0, info->packetsPerStep);
    g.chunksPerCapture = g.blockCount / PACKETS_PER_PAIR;
    g.captureSamples = static_cast<int64_t>(g.chunksPerCapture) * kChunk;
    g.basebandSamples = g.captureSamples / g.decimation;
    g.points = g.basebandSamples / g.pointDecimation;
    g.traceLength = std::max(0, info->traceLength);
    g.triggerType = s->triggerType;
    g.frequencyOutput = s->zeroSpanFrequency;

    const float rbw = static_cast<float>(s->rbw);
    const float vbw = static_cast<float>(s->vbw);
    if (g.decimation == 16) {
        g.channelTaps = rbw < 22000.0f ? 2 * static_cast<int>(std::floor(22000000.0 / rbw + 0.5)) + 1
                                       : kStandardChannelTaps;
    }
    if (rbw > vbw) {
        const double half = std::floor(240000000.0 / vbw / g.decimation + 0.5);
        g.vbwTaps = half < (INT_MAX - 1) / 2 ? 2 * static_cast<int>(half) + 1 : INT_MAX;
        g.vbwCutoff = static_cast<float>(g.decimation * vbw / 80000000.0f);
    }
    const double pre = std::ceil(20000.0 / static_cast<double>(vbw));
    g.preBlocks = pre < INT_MAX / kBlock ? static_cast<int>(pre) : INT_MAX / kBlock;
    g.preSamples = static_cast<int64_t>(g.preBlocks) * kBlock;
    return g;
}

int64_t ZSEngine::BytesFor(const Settings* s, const SweepInfo* info, int decimation, int pointDecimation) {
    const Geometry g = MakeGeometry(s, info, decimation, pointDecimation);
    constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
    int64_t bytes = 2 * g.captureSamples;                      // ring
    bytes += 3 * 4 * kSubBlock;                                // mixer
    if (g.decimation == 16) {
        bytes += 2 * 4 * g.basebandSamples;
        const size_t fir = dsp::FftFir::memory_bytes(g.channelTaps, 1, dsp::Signal::Complex,
                                                     static_cast<size_t>(g.TypicalRange(true)));
        if (fir == 0) return kNever;
        bytes += static_cast<int64_t>(fir) + 8 * int64_t{g.channelTaps};  // the design in double
    } else {
        bytes += 4 * g.basebandSamples + 2 * 4 * (int64_t{kWork} + kBlock);
    }
    if (g.vbwTaps > 0) {
        if (g.vbwTaps == INT_MAX) return kNever;
        if (VideoByFft(g.vbwTaps)) {
            const size_t fir = dsp::FftFir::memory_bytes(g.vbwTaps, g.pointDecimation, dsp::Signal::Real,
                                                         static_cast<size_t>(g.TypicalRange(false)));
            if (fir == 0) return kNever;
            bytes += static_cast<int64_t>(fir);
        } else {
            bytes += 4 * (int64_t{g.vbwTaps} + 4096);
        }
        bytes += 8 * int64_t{g.vbwTaps};
    }
    bytes += 4 * (int64_t{g.traceLength} + 8);
    return bytes;
}

// ---- construction -----------------------------------------------------------------------------

ZSEngine::ZSEngine(const Settings* s, const SweepInfo* info, int decimation, int pointDecimation,
                   const tq::FetchControl* fetchControl)
    : geo(MakeGeometry(s, info, decimation, pointDecimation)),
      rbw(static_cast<float>(s->rbw)),
      vbw(static_cast<float>(s->vbw)),
      logScale(s->logScale),
      frequencyOutput(s->zeroSpanFrequency),
      triggerType(s->triggerType),
      triggerEdge(s->triggerEdge),
      triggerLevel(s->triggerLevel),
      control(fetchControl) {
    // In linear scale the level is compared with millivolts; a frequency trace compares it as
    // given, in Hz.
    if (!logScale && !frequencyOutput) triggerLevel = std::pow(10.0, (triggerLevel + 46.9897) * 0.05);

    ring = dsp::make_buffer<int16_t>(static_cast<size_t>(std::max<int64_t>(geo.captureSamples, 1)));
    mixIn = dsp::make_buffer<float>(kSubBlock);
    mixI = dsp::make_buffer<float>(kSubBlock);
    mixQ = dsp::make_buffer<float>(kSubBlock);

    // Order-2 Chebyshev low-passes: before the decimation by 16 (200 kHz, 0.2 dB ripple), or the
    // resolution filter itself, run forward and backward (0.3 RBW, 0.1 dB ripple).
    double iir[6];
    const bool dec16 = geo.decimation == 16;
    const double cutoff = dec16 ? 0.0025 : rbw * 0.6 / 160000000.0;
    if (!dsp::design_iir(dsp::IirResponse::LowPass, dsp::IirFamily::Chebyshev1, 2, cutoff, dec16 ? 0.2 : 0.1, iir))
        throw std::invalid_argument("zero-span IIR design");
    if (dec16) {
        // Keeps samples 15, 31, ... of every chunk.
        iirForward.reset(new dsp::IirDecimator(iir, 2, 16, 15, dsp::Signal::Complex));
        // The RBW is the -3 dB width of the two filters together: the channel filter's cut-off
        // is placed so that it is 3 dB down at half the RBW, less what the IIR ahead of it
        // already takes there.
        const double edge = 0.5 * rbw / 80000000.0;
        const double ahead = biquad_gain(iir, edge) / biquad_gain(iir, 0.0);
        const double cutoff = cutoff_for_gain(geo.channelTaps, edge * geo.decimation, M_SQRT1_2 / ahead);
        const std::vector<double> h = bartlett_lowpass(geo.channelTaps, cutoff);
        channelFir.reset(new dsp::FftFir(h.data(), geo.channelTaps, 1, 0, dsp::Signal::Complex,
                                         static_cast<size_t>(geo.TypicalRange(true))));
        basebandI = dsp::make_buffer<float>(static_cast<size_t>(std::max<int64_t>(geo.basebandSamples, 1)));
        basebandQ = dsp::make_buffer<float>(static_cast<size_t>(std::max<int64_t>(geo.basebandSamples, 1)));
    } else {
        iirForward.reset(new dsp::IirDecimator(iir, 2, 1, 0, dsp::Signal::Complex));
        iirBackward.reset(new dsp::IirDecimator(iir, 2, 1, 0, dsp::Signal::Complex));
        workI = dsp::make_buffer<float>(kWork);
        workQ = dsp::make_buffer<float>(kWork);
        savedI = dsp::make_buffer<float>(kBlock);
        savedQ = dsp::make_buffer<float>(kBlock);
        dsp::fill(savedI.get(), 0.0f, kBlock);
        dsp::fill(savedQ.get(), 0.0f, kBlock);
        detected = dsp::make_buffer<float>(static_cast<size_t>(std::max<int64_t>(geo.basebandSamples, 1)));
    }
    if (geo.vbwTaps > 0) {
        const std::vector<double> h = bartlett_lowpass(geo.vbwTaps, geo.vbwCutoff);
        if (VideoByFft(geo.vbwTaps))
            vbwFftFir.reset(new dsp::FftFir(h.data(), geo.vbwTaps, geo.pointDecimation, 0, dsp::Signal::Real,
                                            static_cast<size_t>(geo.TypicalRange(false))));
        else
            vbwDirectFir.reset(new dsp::FirDecimator(h.data(), geo.vbwTaps, geo.pointDecimation, 0));
    }
    // Zeroed now, so the first capture does not pay for first touches of hundreds of megabytes.
    dsp::fill(ring.get(), int16_t{0}, static_cast<size_t>(geo.captureSamples));
    if (basebandI) {
        dsp::fill(basebandI.get(), 0.0f, static_cast<size_t>(geo.basebandSamples));
        dsp::fill(basebandQ.get(), 0.0f, static_cast<size_t>(geo.basebandSamples));
    }
    if (detected) dsp::fill(detected.get(), 0.0f, static_cast<size_t>(geo.basebandSamples));
    trace.assign(static_cast<size_t>(geo.traceLength) + 8, 0.0f);
    worker = std::thread(&ZSEngine::ProcessThread, this);
}

ZSEngine::~ZSEngine() { StopWorker(); }

void ZSEngine::StopWorker() { tq::engine::stop_worker(running, chunkMutex, chunkCv, handOver, worker); }

void ZSEngine::Restart() {
    // With the worker joined nothing reads the ring; the capture counts start again at the pair
    // the next command brings first. The filters' states carry on as between two captures: each
    // capture's lead-in lets them settle.
    StopWorker();
    pairsStored.store(0, std::memory_order_relaxed);
    latchedTrigger.store(0, std::memory_order_relaxed);
    captureTrigger[0] = captureTrigger[1] = 0;
    overrun.store(false, std::memory_order_relaxed);
    chunksMixed.store(0, std::memory_order_relaxed);
    busy.store(0, std::memory_order_relaxed);
    handOver.Reset();
    found = false;
    failed = false;
    capturesTaken = 0;
    running.store(true, std::memory_order_release);
    worker = std::thread(&ZSEngine::ProcessThread, this);
}

void ZSEngine::SetupDownsamplingLOs(double kHz) {
    // Cycles per 80 MS/s sample; the oscillator keeps its phase in double, so it stays exact
    // however long the captures run.
    if (std::isfinite(kHz)) lo.set_frequency(kHz * 1000.0 / 80000000.0);
}

void ZSEngine::SetTriggerCorrection(double correction) {
    if (frequencyOutput || !std::isfinite(correction)) return;
    if (logScale)
        triggerLevel -= correction;
    else if (correction > 0.0)
        triggerLevel /= correction;
}

// ---- transport side ---------------------------------------------------------------------------

void ZSEngine::SetTriggerPos(int position) {
    if (geo.chunksPerCapture <= 0) return;
    // Marks too early for the filters to have settled are ignored; the first later one latches
    // and stays for the rest of the capture.
    const int64_t limit = std::max<int64_t>(geo.preSamples, 317990);
    if (latchedTrigger.load(std::memory_order_relaxed) >= limit) return;
    const int64_t stored =
        static_cast<int64_t>(pairsStored.load(std::memory_order_relaxed) % static_cast<uint64_t>(geo.chunksPerCapture));
    const int64_t p = position + stored * kChunk;
    // Published: once latched, the worker can filter just the part of the capture it needs.
    latchedTrigger.store(p >= limit ? p : 0, std::memory_order_release);
}

int ZSEngine::Store(const int16_t* samples, int, int) {
    const int P = geo.chunksPerCapture;
    if (P <= 0) return 0;
    const uint64_t g = pairsStored.load(std::memory_order_relaxed);
    // The slot still holds a chunk of the previous capture the worker has not mixed: never
    // overwrite it. The fetch protocol (the next capture is posted after the trace was taken)
    // makes this impossible; if it happens anyway, the capture is lost, not silently wrong.
    if (g >= P + chunksMixed.load(std::memory_order_acquire)) {
        overrun.store(true, std::memory_order_release);
        return 0;
    }
    const uint64_t slot = g % static_cast<uint64_t>(P);
    std::memcpy(ring.get() + slot * static_cast<uint64_t>(kChunk), samples, sizeof(int16_t) * kChunk);
    if (slot + 1 == static_cast<uint64_t>(P)) {
        // The capture is complete: hand its trigger over with it, and start the next one clean.
        captureTrigger[(g / static_cast<uint64_t>(P)) & 1] = latchedTrigger.load(std::memory_order_relaxed);
        latchedTrigger.store(0, std::memory_order_relaxed);
    }
    {
        std::lock_guard<std::mutex> lk(chunkMutex);
        pairsStored.store(g + 1, std::memory_order_release);
    }
    chunkCv.notify_one();
    return 0;
}

// ---- worker -----------------------------------------------------------------------------------

bool ZSEngine::WaitChunk(uint64_t chunk) {
    std::unique_lock<std::mutex> lk(chunkMutex);
    chunkCv.wait(lk, [&] {
        return !running.load(std::memory_order_acquire) || pairsStored.load(std::memory_order_acquire) > chunk;
    });
    return running.load(std::memory_order_acquire);
}

void ZSEngine::ProcessThread() {
    const int P = geo.chunksPerCapture;
    if (P <= 0) return;
    uint64_t chunk = 0;
    for (int64_t capture = 0;; ++capture) {
        int64_t cpu = 0;
        basebandPos = 0;
        channelPos = 0;
        for (int c = 0; c < P; ++c, ++chunk) {
            if (!WaitChunk(chunk)) return;
            busy.store(1, std::memory_order_relaxed);
            const int64_t t0 = thread_cpu_ns();
            MixDownsampleChunk(ring.get() + static_cast<int64_t>(c) * kChunk);
            chunksMixed.store(chunk + 1, std::memory_order_release);
            int64_t from, to;
            StreamingChannelRange(from, to);
            DrainChannel(false, from, to);
            cpu += thread_cpu_ns() - t0;
            busy.store(0, std::memory_order_relaxed);
            if (!running.load(std::memory_order_acquire)) return;
        }
        busy.store(1, std::memory_order_relaxed);
        const int64_t t0 = thread_cpu_ns();
        FinishCapture(capture);
        cpu += thread_cpu_ns() - t0;
        lastCaptureNs.store(cpu, std::memory_order_release);
        busy.store(0, std::memory_order_relaxed);
        if (!running.load(std::memory_order_acquire)) return;
    }
}

void ZSEngine::MixDownsampleChunk(const int16_t* raw) {
    auto mix = [&](int off, float* outI, float* outQ) {
        dsp::convert(raw + off, mixIn.get(), kSubBlock);
        lo.mix(mixIn.get(), outI, outQ, kSubBlock);
    };
    if (geo.decimation == 16) {
        float* bi = basebandI.get();
        float* bq = basebandQ.get();
        for (int off = 0; off < kChunk; off += kSubBlock) {
            mix(off, mixI.get(), mixQ.get());
            basebandPos += static_cast<int64_t>(iirForward->process(mixI.get(), mixQ.get(), kSubBlock,
                                                                    bi + basebandPos, bq + basebandPos));
        }
        return;
    }
    // Decimation 1: zero-phase filtering with one block of overlap. The forward pass runs over
    // the chunk; the previous chunk's forward-filtered last block goes in front, and the backward
    // pass settles on this chunk's last block, which the next chunk repeats. The output is that
    // previous block and this chunk's first 15 blocks: one block behind the ring.
    float* wi = workI.get();
    float* wq = workQ.get();
    for (int off = 0; off < kChunk; off += kSubBlock) {
        mix(off, wi + kBlock + off, wq + kBlock + off);
        iirForward->process(wi + kBlock + off, wq + kBlock + off, kSubBlock, wi + kBlock + off, wq + kBlock + off);
    }
    dsp::copy(savedI.get(), wi, kBlock);
    dsp::copy(savedQ.get(), wq, kBlock);
    dsp::copy(wi + kChunk, savedI.get(), kBlock);
    dsp::copy(wq + kChunk, savedQ.get(), kBlock);
    // This chunk's output lies outside what the trace can use: the backward pass is not needed
    // (the forward pass above must run, its state carries on).
    int64_t from, to;
    StreamingChannelRange(from, to);
    if (from >= 0 && (basebandPos + kChunk <= from || basebandPos >= to)) {
        basebandPos += kChunk;
        channelPos = basebandPos;
        return;
    }
    dsp::reverse(wi, kWork);
    dsp::reverse(wq, kWork);
    iirBackward->process(wi, wq, kWork, wi, wq);
    dsp::reverse(wi, kWork);
    dsp::reverse(wq, kWork);
    Detect(wi, wq, detected.get() + basebandPos, kChunk);
    basebandPos += kChunk;
    channelPos = basebandPos;
}

int64_t ZSEngine::Geometry::ExternalPoint(int64_t latched) const {
    // Where the mark's sample appears in the filtered points: the filters' delay, with a channel
    // filter longer than the standard one (RBW below 22 kHz) and a video filter adding theirs.
    int64_t t = latched;
    if (decimation == 1)
        t += kBlock;
    else
        t += kShift16 + 16 * static_cast<int64_t>((channelTaps - kStandardChannelTaps) / 2);
    if (vbwTaps > 0) t += static_cast<int64_t>(decimation) * ((vbwTaps - 1) / 2);
    if (t < preSamples)
        t = preSamples;
    else
        t = std::min(t, captureSamples - 1 - int64_t{samplesPerPoint} * traceLength);
    return std::clamp<int64_t>(t / samplesPerPoint, 0, LastStart());
}

int64_t ZSEngine::Geometry::SearchStart() const {
    // The video-trigger search starts after the filters' lead-in, 16 x preBlocks blocks into the
    // capture (the plan puts that lead-in before the trigger window), in points of this trace.
    return 16 * preSamples / samplesPerPoint;
}

int64_t ZSEngine::Geometry::FirstPoint(int64_t latched) const {
    // The earliest trace point the capture's positioning can need: the trace only looks at
    // points from here on.
    if (triggerType == 1) return std::min(SearchStart(), LastStart());
    if (triggerType != 0 && latched > 0) return ExternalPoint(latched);
    return LastStart();
}

int64_t ZSEngine::Geometry::VideoInputStart(int64_t point) const {
    // A FIR's output depends on its last `taps` inputs only: the video filter (or the thinning)
    // needs detected values from here, aligned to the thinning so its phase stays 0.
    const int64_t mx = pointDecimation;
    const int64_t need = point * mx - (vbwTaps > 0 ? vbwTaps - 1 : 0);
    return need > 0 ? need / mx * mx : 0;
}

int64_t ZSEngine::Geometry::ChannelInputStart(int64_t point) const {
    // A frequency value is a phase step: it needs the sample before it too.
    const int64_t need = VideoInputStart(point) - (channelTaps > 0 ? channelTaps - 1 : 0) - (frequencyOutput ? 1 : 0);
    return need > 0 ? need : 0;
}

int64_t ZSEngine::Geometry::NeededEnd(int64_t latched) const {
    // A trace placed on an external mark ends there; the others may end with the capture.
    if (triggerType >= 2 && latched > 0)
        return std::min(basebandSamples, (ExternalPoint(latched) + traceLength) * pointDecimation);
    return basebandSamples;
}

int64_t ZSEngine::Geometry::TypicalRange(bool channel) const {
    // What the filter takes per capture: from its first input to the end the trace can reach.
    // An external mark's trace needs the same length wherever the mark is; take one mid-way.
    const int64_t latched = triggerType >= 2 ? captureSamples / 2 : 0;
    const int64_t first = FirstPoint(latched);
    const int64_t from = channel ? ChannelInputStart(first) : VideoInputStart(first);
    return std::max<int64_t>(NeededEnd(latched) - from, 1);
}

void ZSEngine::StreamingChannelRange(int64_t& from, int64_t& to) const {
    if (triggerType == 0 || triggerType == 1) {
        from = geo.ChannelInputStart(geo.FirstPoint(0));
        to = geo.basebandSamples;
        return;
    }
    // External: known once a mark has latched; until then the filter waits.
    const int64_t latched = latchedTrigger.load(std::memory_order_acquire);
    from = latched > 0 ? geo.ChannelInputStart(geo.ExternalPoint(latched)) : -1;
    to = geo.NeededEnd(latched);
}

void ZSEngine::DrainChannel(bool all, int64_t from, int64_t to) {
    if (geo.decimation != 16 || from < 0) return;
    // Baseband outside [from, to) cannot reach any point the trace may use: it is not filtered.
    // (From 0 on, everything is, and the filter's history carries over from the last capture.)
    const int64_t end = std::min(basebandPos, to);
    if (channelPos < from) channelPos = std::min(from, end);
    const int64_t avail = end - channelPos;
    // The FFT filter costs one transform per piece: feed it whole pieces while the capture
    // streams in, and the rest at its end.
    const int64_t hop = std::max<int64_t>(1, static_cast<int64_t>(channelFir->block()));
    const int64_t n = all ? avail : avail / hop * hop;
    if (n <= 0) return;
    float* bi = basebandI.get() + channelPos;
    float* bq = basebandQ.get() + channelPos;
    channelFir->process(bi, bq, static_cast<size_t>(n), bi, bq);
    Detect(bi, bq, bi, static_cast<size_t>(n));
    channelPos += n;
}

void ZSEngine::Detect(const float* re, const float* im, float* out, size_t n) {
    if (frequencyOutput) {
        // The phase steps of the baseband, unwrapped across the branch cut, in Hz.
        dsp::phase(re, im, out, n);
        dsp::phase_step(out, out, n, prevPhase);
        dsp::mul_const(out, static_cast<float>(80000000.0 / geo.decimation / (2.0 * M_PI)), out, n);
        return;
    }
    dsp::power(re, im, out, n);
    if (logScale) {
        for (size_t i = 0; i < n; ++i) out[i] = std::max(out[i], kPowerFloor);
        dsp::ln(out, out, n);
        dsp::mul_const(out, 4.3429446f, out, n);
    } else {
        dsp::sqrt(out, out, n);
        dsp::mul_const(out, 223.6f, out, n);
    }
}

int64_t ZSEngine::StartPoint(int64_t m, const float* v, int64_t latched, bool& triggered) const {
    const int64_t last = m - geo.traceLength;  // the last trace the capture holds
    int64_t s = last;
    if (triggerType == 1) {
        const int64_t start = geo.SearchStart();
        int64_t j = 0;
        if (m > start) {
            const int n = static_cast<int>(std::min<int64_t>(m - start, INT_MAX));
            const float level = static_cast<float>(triggerLevel);
            j = triggerEdge == 0 ? tq::find_rising_trigger(v + start, level, n)
                                 : tq::find_falling_trigger(v + start, level, n);
        }
        triggered = j != 0;
        s = std::min(start + j, last);
    } else if (triggerType != 0) {
        triggered = latched > 0;
        if (triggered) s = geo.ExternalPoint(latched);
    }
    return std::clamp<int64_t>(s, 0, std::max<int64_t>(last, 0));
}

void ZSEngine::FinishCapture(int64_t capture) {
    const int64_t latched = captureTrigger[capture & 1];
    const int64_t first = geo.FirstPoint(latched);
    const int64_t end = geo.NeededEnd(latched);
    DrainChannel(true, geo.ChannelInputStart(first), end);
    float* v = geo.decimation == 16 ? basebandI.get() : detected.get();
    // Video filter and thinning over the detected values the trace can use; the points land in
    // place, point p at v[p].
    const int64_t in0 = geo.VideoInputStart(first);
    const int64_t p0 = in0 / geo.pointDecimation;
    const size_t count = static_cast<size_t>(std::max<int64_t>(end - in0, 0));
    if (running.load(std::memory_order_acquire)) {
        if (vbwFftFir) {
            vbwFftFir->process(v + in0, count, v + p0);
        } else if (vbwDirectFir) {
            vbwDirectFir->process(v + in0, count, v + p0);
        } else if (geo.pointDecimation > 1) {
            int phase = 0;
            dsp::decimate(v + in0, count, geo.pointDecimation, phase, v + p0);
        }
    }
    const int64_t m = geo.points;
    bool triggered = false;
    const int64_t s = std::max(StartPoint(m, v, latched, triggered), first);
    const int64_t copied = std::min<int64_t>(geo.traceLength, std::max<int64_t>(m - s, 0));
    {
        std::lock_guard<std::mutex> lk(handOver.mutex);
        std::copy(v + s, v + s + copied, trace.begin());
        std::fill(trace.begin() + copied, trace.end(), copied > 0 ? v[s + copied - 1] : 0.0f);
        if (triggerType != 0) found = triggered;
        handOver.Publish();
    }
    handOver.Notify();
}

// ---- caller's side ----------------------------------------------------------------------------

int ZSEngine::GetSweep(double* minTrace, double* maxTrace, int count, const std::vector<double>& corrections) {
    if (failed) return TQ_ERR_DEVICE_NOT_STREAMING;
    std::unique_lock<std::mutex> lk;
    // The capture is all there once the engine has filed its pairs, lost ones too.
    const tq::engine::Activity activity{tq::engine::arrivals_of(control, pairsStored), tq::engine::losses_of(control),
                                        &pairsStored, (capturesTaken + 1) * static_cast<uint64_t>(geo.chunksPerCapture),
                                        &chunksMixed, &busy};
    // A capture that never completed, or one that could not be stored, would misalign every
    // later one.
    int st = tq::engine::wait_for([&](int ms) { return handOver.TryTake(lk, ms); }, control, activity);
    if (st == TQ_NO_ERROR && overrun.load(std::memory_order_acquire)) st = TQ_ERR_DEVICE_NOT_STREAMING;
    if (st != TQ_NO_ERROR) {
        if (lk.owns_lock()) lk.unlock();
        failed = true;
        return st;
    }
    ++capturesTaken;
    const int n = std::clamp(count, 0, geo.traceLength);
    for (int i = 0; i < n; ++i) maxTrace[i] = minTrace[i] = trace[static_cast<size_t>(i)];
    const bool wasFound = found;
    lk.unlock();
    if (!frequencyOutput) tq::engine::apply_corrections(minTrace, maxTrace, 0, n, corrections, logScale);
    return wasFound ? 1 : 0;
}
