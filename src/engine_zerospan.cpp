#include "engine_zerospan.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "plan.h"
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
constexpr int kStandardChannelTaps = 2047;

// A windowed-sinc low-pass (Bartlett window, unit gain at DC) of `taps` taps.
std::vector<double> bartlett_lowpass(int taps, double cutoff) {
    std::vector<double> h(static_cast<size_t>(taps));
    if (!dsp::design_fir_lowpass(taps, cutoff, dsp::FirWindow::Bartlett, h.data()))
        throw std::invalid_argument("zero-span filter design");
    return h;
}

// Taps of the fractional delay that puts an external mark on a trace point at decimation 16:
// Lagrange interpolation of order 5, delay kFracDelay + frac samples (frac in [0, 1), where it
// is most accurate). Over the channel filter's passband (a fortieth of the decimated rate at
// most) it is exact to 1e-6; its gain at 0 Hz is exactly 1.
void fractional_delay(double frac, double* taps) {
    const double d = ZSEngine::kFracDelay + frac;
    for (int k = 0; k < ZSEngine::kFracTaps; ++k) {
        double h = 1.0;
        for (int m = 0; m < ZSEngine::kFracTaps; ++m)
            if (m != k) h *= (d - m) / (k - m);
        taps[k] = h;
    }
}

// Amplitude gain of an order-2 IIR section (b0..b2, a0..a2) at f cycles per sample.
double biquad_gain(const double* t, double f) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f), z2 = z1 * z1;
    return std::abs((t[0] + t[1] * z1 + t[2] * z2) / (t[3] + t[4] * z1 + t[5] * z2));
}

// Group delay at 0 Hz of an order-2 IIR section, in samples.
double biquad_group_delay(const double* t) {
    return (t[1] + 2.0 * t[2]) / (t[0] + t[1] + t[2]) - (t[4] + 2.0 * t[5]) / (t[3] + t[4] + t[5]);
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
    // Decimation 16: the channel filter's half length and about 52 samples of the IIR (the
    // constructor measures it). Decimation 1: the zero-phase output lags the ring by one block.
    g.kept = g.decimation == 16 ? 15 : 0;
    g.lag = g.decimation == 16 ? 16.0 * ((g.channelTaps - 1) / 2) + 52.0 : kBlock;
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
        bytes += 2 * 4 * (int64_t{kFracTaps} + 8192);                     // the fractional delay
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

double ZSEngine::StepLag(const double* iir, const std::vector<double>& channel) {
    // A step at sample P through the IIR (at 80 MS/s), the decimation (keeping sample 15 of 16)
    // and the channel filter: output j, observed u = 16 j + 15 - P samples after the step, is
    // Y(u) = sum_k h[k] G(u - 16 k) with G the IIR's step response (normalised to 1, linear
    // between samples, 0 up to one sample before the step). Y crosses a half at u*; a
    // symmetric filter alone would put that half a sample before 16 x its centre tap, where a
    // sampled step's own half-way point lies. The lag is u* + 0.5.
    constexpr int kSettle = 8192;  // samples after which the IIR's step response is 1 (to 1e-9)
    std::vector<double> G(kSettle);
    {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        const double dc = (iir[0] + iir[1] + iir[2]) / (iir[3] + iir[4] + iir[5]);
        for (int n = 0; n < kSettle; ++n) {
            const double y = (iir[0] + iir[1] * x1 + iir[2] * x2 - iir[4] * y1 - iir[5] * y2) / iir[3];
            x2 = x1;
            x1 = 1.0;
            y2 = y1;
            y1 = y;
            G[static_cast<size_t>(n)] = y / dc;
        }
    }
    auto step = [&](double x) {
        if (x <= -1.0) return 0.0;
        if (x < 0.0) return (x + 1.0) * G[0];
        if (x >= kSettle - 1) return 1.0;
        const int i = static_cast<int>(x);
        return G[static_cast<size_t>(i)] +
               (x - i) * (G[static_cast<size_t>(i) + 1] - G[static_cast<size_t>(i)]);
    };
    const int taps = static_cast<int>(channel.size());
    double total = 0;
    std::vector<double> prefix(static_cast<size_t>(taps) + 1, 0.0);  // sum of the first k taps
    for (int k = 0; k < taps; ++k)
        prefix[static_cast<size_t>(k) + 1] = total += channel[static_cast<size_t>(k)];
    auto response = [&](double u) {
        // Taps with u - 16 k >= kSettle - 1 see a settled 1, those with u - 16 k <= -1 nothing.
        const int settled = std::clamp(static_cast<int>(std::floor((u - (kSettle - 1)) / 16.0)) + 1, 0, taps);
        const int none = std::clamp(static_cast<int>(std::ceil((u + 1.0) / 16.0)), settled, taps);
        double y = prefix[static_cast<size_t>(settled)];
        for (int k = settled; k < none; ++k) y += channel[static_cast<size_t>(k)] * step(u - 16.0 * k);
        return y / total;
    };
    const double centre = 16.0 * ((taps - 1) / 2);
    double lo = centre - kSettle, hi = centre + kSettle;
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        (response(mid) < 0.5 ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi) + 0.5;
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
      handOver(fetchControl) {
    // In linear scale the level is compared with millivolts; a frequency trace compares it as
    // given, in Hz.
    if (!logScale && !frequencyOutput) triggerLevel = std::pow(10.0, (triggerLevel + 46.9897) * 0.05);

    ring = tq::engine::make_stream_buffer<int16_t>(
        static_cast<size_t>(std::max<int64_t>(geo.captureSamples, 1)));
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
        // A burst's edge shows at its half-amplitude point, a frequency at the filters' group
        // delay: the channel filter's centre and the IIR's delay at 0 Hz (the IIR's step response
        // is skewed: its half-way point lies a little later).
        geo.lag = geo.frequencyOutput ? 16.0 * ((geo.channelTaps - 1) / 2) + biquad_group_delay(iir)
                                      : StepLag(iir, h);
        channelFir.reset(new dsp::FftFir(h.data(), geo.channelTaps, 1, 0, dsp::Signal::Complex,
                                         static_cast<size_t>(geo.TypicalRange(true))));
        double identity[kFracTaps];
        fractional_delay(0.0, identity);
        fracFir.reset(new dsp::FirDecimator(identity, kFracTaps, 1, 0, dsp::Signal::Complex));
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
    if (basebandI) {
        dsp::fill(basebandI.get(), 0.0f, static_cast<size_t>(geo.basebandSamples));
        dsp::fill(basebandQ.get(), 0.0f, static_cast<size_t>(geo.basebandSamples));
    }
    if (detected) dsp::fill(detected.get(), 0.0f, static_cast<size_t>(geo.basebandSamples));
    trace.assign(static_cast<size_t>(geo.traceLength) + 8, 0.0f);
    handOver.Start([this] { ProcessThread(); });
}

ZSEngine::~ZSEngine() { handOver.Stop(); }

void ZSEngine::Restart() {
    // The filters' states carry on as between two captures: each capture's lead-in lets them
    // settle.
    handOver.Stop();
    latchedTrigger.store(0, std::memory_order_relaxed);
    captureTrigger[0] = captureTrigger[1] = 0;
    chunksMixed.store(0, std::memory_order_relaxed);
    found = false;
    handOver.Restart([this] { ProcessThread(); });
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
    const int64_t stored = static_cast<int64_t>(handOver.pairsStored.load(std::memory_order_relaxed) %
                                                static_cast<uint64_t>(geo.chunksPerCapture));
    const int64_t p = position + stored * kChunk;
    // Published: once latched, the worker can filter just the part of the capture it needs.
    latchedTrigger.store(p >= limit ? p : 0, std::memory_order_release);
}

int ZSEngine::Store(const int16_t* samples, int, int) {
    const int P = geo.chunksPerCapture;
    if (P <= 0) return 0;
    const uint64_t g = handOver.pairsStored.load(std::memory_order_relaxed);
    // The slot still holds a chunk of the previous capture the worker has not mixed: never
    // overwrite it. The fetch protocol (the next capture is posted after the trace was taken)
    // makes this impossible; if it happens anyway, the capture is lost, not silently wrong.
    if (g >= P + chunksMixed.load(std::memory_order_acquire)) {
        handOver.overrun.store(true, std::memory_order_release);
        return 0;
    }
    const uint64_t slot = g % static_cast<uint64_t>(P);
    std::memcpy(ring.get() + slot * static_cast<uint64_t>(kChunk), samples, sizeof(int16_t) * kChunk);
    if (slot + 1 == static_cast<uint64_t>(P)) {
        // The capture is complete: hand its trigger over with it, and start the next one clean.
        captureTrigger[(g / static_cast<uint64_t>(P)) & 1] = latchedTrigger.load(std::memory_order_relaxed);
        latchedTrigger.store(0, std::memory_order_relaxed);
    }
    handOver.Stored(g + 1, true);
    return 0;
}

// ---- worker -----------------------------------------------------------------------------------

void ZSEngine::ProcessThread() {
    const int P = geo.chunksPerCapture;
    if (P <= 0) return;
    uint64_t chunk = 0;
    for (int64_t capture = 0;; ++capture) {
        int64_t cpu = 0;
        basebandPos = 0;
        channelPos = 0;
        fracReady = false;
        for (int c = 0; c < P; ++c, ++chunk) {
            if (!handOver.WaitPairs(chunk + 1)) return;
            handOver.busy.store(1, std::memory_order_relaxed);
            const int64_t t0 = thread_cpu_ns();
            MixDownsampleChunk(ring.get() + static_cast<int64_t>(c) * kChunk);
            chunksMixed.store(chunk + 1, std::memory_order_release);
            int64_t from, to;
            Geometry::Placement place;
            StreamingChannelRange(from, to, place);
            DrainChannel(false, from, to, place);
            cpu += thread_cpu_ns() - t0;
            handOver.busy.store(0, std::memory_order_relaxed);
            if (!handOver.Running()) return;
        }
        handOver.busy.store(1, std::memory_order_relaxed);
        const int64_t t0 = thread_cpu_ns();
        FinishCapture(capture);
        cpu += thread_cpu_ns() - t0;
        lastCaptureNs.store(cpu, std::memory_order_release);
        handOver.busy.store(0, std::memory_order_relaxed);
        if (!handOver.Running()) return;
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
    Geometry::Placement place;
    StreamingChannelRange(from, to, place);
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

ZSEngine::Geometry::Placement ZSEngine::Geometry::External(int64_t latched) const {
    // The mark's sample t is to be point 0 of the trace. At decimation 16 baseband sample j shows
    // sample 16 j + kept - lag: t lies at y = (t - kept + lag) / 16, a fraction of a sample
    // before the next whole one, which the fractional-delay filter (its whole delay besides)
    // moves onto it. A frequency value is the phase step from the sample before: it shows half
    // a sample earlier. The video filter's delay adds its half length; the whole index then
    // gives the point and the thinning's phase.
    Placement p;
    const int64_t video = vbwTaps > 0 ? (vbwTaps - 1) / 2 : 0;
    double y = (static_cast<double>(latched) - kept + lag) / decimation;
    if (frequencyOutput && decimation > 1) y += 0.5;
    int64_t index;
    if (decimation > 1) {
        const double whole = std::ceil(y);
        p.frac = whole - y;
        index = static_cast<int64_t>(whole) + kFracDelay + video;
    } else {
        index = static_cast<int64_t>(std::floor(y + 0.5)) + video;
    }
    const int64_t mx = pointDecimation;
    index = std::max<int64_t>(index, 0);
    p.point = std::min(index / mx, LastStart());
    p.phase = static_cast<int>(index % mx);
    return p;
}

int64_t ZSEngine::Geometry::SearchStart() const {
    // The video-trigger search starts after the filters' lead-in, 16 x preBlocks blocks into the
    // capture (the plan puts that lead-in before the trigger window), in points of this trace.
    return 16 * preSamples / samplesPerPoint;
}

ZSEngine::Geometry::Placement ZSEngine::Geometry::First(int64_t latched) const {
    // The earliest trace point the capture's positioning can need: the trace only looks at
    // points from here on.
    Placement p;
    if (triggerType == 1)
        p.point = std::min(SearchStart(), LastStart());
    else if (triggerType != 0 && latched > 0)
        p = External(latched);
    else
        p.point = LastStart();
    return p;
}

int64_t ZSEngine::Geometry::VideoInputStart(const Placement& p) const {
    // A FIR's output depends on its last `taps` inputs only: the video filter (or the thinning)
    // needs detected values from here, on the thinning's phase.
    const int64_t mx = pointDecimation;
    const int64_t need = p.phase + p.point * mx - (vbwTaps > 0 ? vbwTaps - 1 : 0);
    return need > p.phase ? p.phase + (need - p.phase) / mx * mx : p.phase;
}

int64_t ZSEngine::Geometry::ChannelInputStart(const Placement& p) const {
    // A frequency value is a phase step: it needs the sample before it too.
    const int64_t need = VideoInputStart(p) - (channelTaps > 0 ? channelTaps - 1 : 0) -
                         (p.frac >= 0.0 ? kFracTaps - 1 : 0) - (frequencyOutput ? 1 : 0);
    return need > 0 ? need : 0;
}

int64_t ZSEngine::Geometry::NeededEnd(int64_t latched) const {
    // A trace placed on an external mark ends there; the others may end with the capture.
    if (triggerType >= 2 && latched > 0) {
        const Placement p = External(latched);
        return std::min(basebandSamples, p.phase + (p.point + traceLength) * pointDecimation);
    }
    return basebandSamples;
}

int64_t ZSEngine::Geometry::TypicalRange(bool channel) const {
    // What the filter takes per capture: from its first input to the end the trace can reach.
    // An external mark's trace needs the same length wherever the mark is; take one mid-way.
    const int64_t latched = triggerType >= 2 ? captureSamples / 2 : 0;
    const Placement first = First(latched);
    const int64_t from = channel ? ChannelInputStart(first) : VideoInputStart(first);
    return std::max<int64_t>(NeededEnd(latched) - from, 1);
}

void ZSEngine::StreamingChannelRange(int64_t& from, int64_t& to, Geometry::Placement& place) const {
    if (triggerType == 0 || triggerType == 1) {
        place = geo.First(0);
        from = geo.ChannelInputStart(place);
        to = geo.basebandSamples;
        return;
    }
    // External: known once a mark has latched; until then the filter waits.
    const int64_t latched = latchedTrigger.load(std::memory_order_acquire);
    place = geo.First(latched);
    from = latched > 0 ? geo.ChannelInputStart(place) : -1;
    to = geo.NeededEnd(latched);
}

void ZSEngine::DrainChannel(bool all, int64_t from, int64_t to, const Geometry::Placement& place) {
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
    const bool frac = place.frac >= 0.0;
    if (frac && !fracReady) {
        // This capture's fraction; the filter starts with no history, which the range's lead-in
        // covers.
        double taps[kFracTaps];
        fractional_delay(place.frac, taps);
        fracFir->set_taps(taps);
        fracReady = true;
    }
    float* bi = basebandI.get() + channelPos;
    float* bq = basebandQ.get() + channelPos;
    channelFir->process(bi, bq, static_cast<size_t>(n), bi, bq);
    if (frac) fracFir->process(bi, bq, static_cast<size_t>(n), bi, bq);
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
        if (triggered) s = geo.External(latched).point;
    }
    return std::clamp<int64_t>(s, 0, std::max<int64_t>(last, 0));
}

void ZSEngine::FinishCapture(int64_t capture) {
    const int64_t latched = captureTrigger[capture & 1];
    const Geometry::Placement first = geo.First(latched);
    const int64_t end = geo.NeededEnd(latched);
    DrainChannel(true, geo.ChannelInputStart(first), end, first);
    float* v = geo.decimation == 16 ? basebandI.get() : detected.get();
    // Video filter and thinning over the detected values the trace can use; the points land in
    // place, point p (detected value phase + p * pointDecimation) at v[p]. Whole points only, so
    // that the filters' own phase stays 0 from capture to capture.
    const int64_t mx = geo.pointDecimation;
    const int64_t in0 = geo.VideoInputStart(first);
    const int64_t p0 = (in0 - first.phase) / mx;
    const size_t count = static_cast<size_t>(std::max<int64_t>(end - in0, 0) / mx * mx);
    if (handOver.Running()) {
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
    const int64_t s = std::max(StartPoint(m, v, latched, triggered), first.point);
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
    std::unique_lock<std::mutex> lk;
    const int st = handOver.Take(lk, static_cast<uint64_t>(geo.chunksPerCapture), chunksMixed);
    if (st != TQ_NO_ERROR) return st;
    const int n = std::clamp(count, 0, geo.traceLength);
    for (int i = 0; i < n; ++i) maxTrace[i] = minTrace[i] = trace[static_cast<size_t>(i)];
    const bool wasFound = found;
    lk.unlock();
    if (!frequencyOutput) tq::engine::apply_corrections(minTrace, maxTrace, 0, n, corrections, logScale);
    return wasFound ? 1 : 0;
}
