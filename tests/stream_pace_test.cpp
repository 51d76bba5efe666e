// Streaming modes at the analyser's own pace, as hardware streams: 80 MS/s into a FIFO of 7.5 ms
// per endpoint. Each test opens the analyser and runs the first stream of its process for 10 s
// (3 s under the sanitizers). A host that keeps the pace loses nothing and every fetch returns 0
// with the right data; on any host, a block or trace with status 0 is right, and a loss is
// reported on the blocks it touches. Then the same with a 50 ms hiccup in the middle
// (fault=stall): the blocks across it report it, and whole, correctly paired blocks follow. (The
// 20 MHz stream, checked sample for sample against the analyser's record, is in
// raw_stream_test.cpp.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <string>
#include <thread>
#include <vector>

#include "audio_util.h"
#include "paced_util.h"
#include "zs_util.h"

namespace {

using namespace pacedtest;
using Clock = std::chrono::steady_clock;
using sweeptest::Analyser;

int start_raw(int h, unsigned flag) {
    int s;
    if ((s = tqConfigureCenterSpan(h, 1000.1e6, 20e6)) != 0) return s;
    if ((s = tqConfigureLevel(h, -10.0, TQ_ATTEN_AUTO)) != 0) return s;
    return tqInitiate(h, TQ_MODE_RAW_STREAM, flag);
}

// ---- raw 7 MHz: the tone at its offset, continuous from block to block ----------------------------

// A complex tone followed through the blocks of a stream. In a block that says 0 every sample lies
// on one turning phasor (phase linear in time, amplitude steady), fitted to the block itself; a
// block that follows another that said 0 starts where that one's phasor has turned to. A sample,
// packet, pair or block missing in between, or out of place, breaks one or the other.
class IqToneTrack {
  public:
    // The filters settle at the stream's start and after a hole: the first samples of a block that
    // follows none are not held to the phasor.
    static constexpr size_t kSettle = 2000;

    // Checks a whole block of n complex samples (real part first); `follows`: the block before it
    // said 0. Returns what is wrong with it, empty when nothing is.
    std::string Check(const float* iq, size_t n, bool follows) {
        auto z = [&](size_t i) { return std::complex<double>(iq[2 * i], iq[2 * i + 1]); };
        const size_t from = follows ? 0 : kSettle;
        // The turn per sample, roughly from neighbours, then exactly from the phase of stretches
        // of kStretch samples with that turn taken out (a straight line through them).
        std::complex<double> acc = 0;
        for (size_t i = from + 1; i < n; ++i) acc += mul(z(i), std::conj(z(i - 1)));
        const double rough = std::arg(acc);
        const size_t stretches = (n - from) / kStretch;
        std::vector<double> phase(stretches), centre(stretches);
        double amp = 0;
        for (size_t m = 0; m < stretches; ++m) {
            const size_t i0 = from + m * kStretch;
            std::complex<double> sum = 0, turn = std::polar(1.0, -rough * static_cast<double>(i0));
            const std::complex<double> step = std::polar(1.0, -rough);
            for (size_t i = i0; i < i0 + kStretch; ++i, turn = mul(turn, step)) sum += mul(z(i), turn);
            phase[m] = std::arg(sum);
            if (m > 0) phase[m] = phase[m - 1] + std::remainder(phase[m] - phase[m - 1], 2 * M_PI);
            centre[m] = static_cast<double>(i0) + (kStretch - 1) / 2.0;
            amp += std::abs(sum) / kStretch;
        }
        amp /= static_cast<double>(stretches);
        double mc = 0, mp = 0;
        for (size_t m = 0; m < stretches; ++m) mc += centre[m], mp += phase[m];
        mc /= static_cast<double>(stretches);
        mp /= static_cast<double>(stretches);
        double sxy = 0, sxx = 0;
        for (size_t m = 0; m < stretches; ++m) {
            sxy += (centre[m] - mc) * (phase[m] - mp);
            sxx += (centre[m] - mc) * (centre[m] - mc);
        }
        const double omega = rough + sxy / sxx;
        const double phase0 = mp - (sxy / sxx) * mc;  // at sample 0, rough turn included
        char msg[200];
        if (!(amp > 0)) return "no tone";
        // Every sample on the phasor.
        double worst2 = 0;
        size_t at = 0;
        for (size_t i0 = from; i0 < n; i0 += kStretch) {
            std::complex<double> model = std::polar(amp, phase0 + omega * static_cast<double>(i0));
            const std::complex<double> step = std::polar(1.0, omega);
            for (size_t i = i0; i < std::min(n, i0 + kStretch); ++i, model = mul(model, step)) {
                const std::complex<double> d = z(i) - model;
                const double e2 = d.real() * d.real() + d.imag() * d.imag();
                if (e2 > worst2) worst2 = e2, at = i;
            }
        }
        const double worst = std::sqrt(worst2);
        std::string wrong;
        if (worst > kTolerance * amp) {
            std::snprintf(msg, sizeof msg, "sample %zu lies %.3f of the amplitude off the block's phasor", at,
                          worst / amp);
            wrong = msg;
        }
        // The start where the previous block's phasor has turned to.
        if (follows && have) {
            const double expected = lastPhase0 + lastOmega * static_cast<double>(lastN);
            const double step = std::remainder(phase0 - expected, 2 * M_PI);
            if (std::fabs(step) > kTolerance) {
                std::snprintf(msg, sizeof msg, "%sthe phase steps by %.3f rad from the previous block",
                              wrong.empty() ? "" : "; ", step);
                wrong += msg;
            }
        }
        // A block off its own phasor is no measure of where the next one starts.
        have = worst <= kTolerance * amp;
        lastPhase0 = phase0;
        lastOmega = omega;
        lastN = n;
        return wrong;
    }

  private:
    // The product written out: the operator's own checks for infinities and NaNs (a library call
    // per product) made the check take half of a loaded processor's share of each block's 15 ms,
    // which the stream's own workers needed.
    static std::complex<double> mul(std::complex<double> a, std::complex<double> b) {
        return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
    }
    static constexpr size_t kStretch = 1024;
    // Of the amplitude (and in radians): the tone stands some 50 dB above the noise.
    static constexpr double kTolerance = 0.05;
    bool have = false;
    double lastPhase0 = 0, lastOmega = 0;
    size_t lastN = 0;
};

// The tone 999,998.79 Hz above the requested centre turns by 14,950.382 turns in a block of 149,504
// samples (14.9504 ms at 10 MS/s): its phase moves on by the golden ratio's fraction of a turn from
// block to block, so that no run of missing blocks short of dozens lines up with whole turns (nor a
// pair, 0.595 of a turn, nor a packet, 0.600). The analyser's clock is exact (osc=1), so the stream
// is tuned exactly to the requested centre and the tone lies where the scene puts it.
TEST(PacedStream, IqBlocksCarryTheToneWithoutPhaseStepsOrSayWhy) {
    for (const std::string& fault : {std::string(), kStall}) {
        const std::string what = fault.empty() ? "no fault" : "a 50 ms hiccup";
        SCOPED_TRACE(what);
        Analyser a("analyser=lumor,osc=1;pace=realtime;tone=1001099998.79,-30" + fault);
        ASSERT_EQ(a.status, 0);
        PacedRun run;
        ASSERT_EQ(start_raw(a.handle, TQ_RAW_STREAM_7MHZ), 0);
        constexpr size_t kIq = kPair / 2;
        std::vector<float> block(kPair);
        std::vector<int> st;
        IqToneTrack track;
        while (run.going()) {
            const int s = tqFetchRaw(a.handle, block.data(), nullptr);
            st.push_back(s);
            if (s != 0) {
                ASSERT_TRUE(loss_status(s)) << s;
                continue;
            }
            const bool follows = st.size() > 1 && st[st.size() - 2] == 0;
            const std::string wrong = track.Check(block.data(), kIq, follows);
            EXPECT_TRUE(wrong.empty()) << "fetch " << st.size() << " says 0: " << wrong;
        }
        const bool quiet = kept_pace(a.handle, run.mark, kNeedsIq, fault.empty() ? 0 : 2, what);
        EXPECT_EQ(tqAbort(a.handle), 0);
        expect_reported(st, run, !fault.empty(), quiet, 1, 10, kIq / 10e6);
    }
}

// ---- real time: the tone at its frequency and level in every whole trace --------------------------

// Bursts of a pulsed carrier seen trace by trace: which traces of a run of whole ones hold a burst
// must fit one place of the bursts on the stream's time line. The bursts come every 37.1 ms, 2.32
// traces, so their place within the traces moves on from burst to burst and the traces that hold
// one make a pattern that never repeats for long; a trace, or a pair of the stream (3.7 ms), missing
// between two whole traces shifts the bursts against it, and no one place fits both sides.
struct BurstPattern {
    static constexpr int64_t kPeriod = 2968000;  // 37.1 ms at 80 MS/s
    static constexpr int64_t kWidth = 40000;     // 0.5 ms
    static constexpr double kLevel = -40.0;

    // The trace's geometry, from its bin width (80 MHz / N) as a real-time trace is made: frames of
    // N samples N/4 apart, as many as the sweep time holds whole hops of the 80 MS/s stream.
    BurstPattern(double bin, double sweepTime) {
        n = static_cast<int64_t>(std::lround(80e6 / bin));
        hop = n / 4;
        frames = static_cast<int64_t>(static_cast<double>(80000000 / hop) * sweepTime);
        span = frames * hop;
    }
    // What a trace at `index` (in traces from the run's first) shows of the bursts that start at
    // `offset` + k kPeriod: 1 a burst over a whole frame, 0 none anywhere near its frames, -1 either
    // (a burst over part of a frame only, or within a hop of one: the fit's grid is a hop).
    int Expected(int64_t index, int64_t offset) const {
        const int64_t begin = index * span, end = begin + span + 3 * hop;  // the frames' samples
        int64_t k = (begin - offset - kWidth - hop) / kPeriod - 1;
        int seen = 0;
        for (int64_t b = offset + k * kPeriod; b < end + hop; b += kPeriod) {
            const int64_t overlap = std::min(end, b + kWidth) - std::max(begin, b);
            if (overlap >= n + 2 * hop) return 1;
            if (b + kWidth + hop > begin) seen = -1;
        }
        return seen;
    }
    // Whether some place of the bursts fits every trace of a run: `shows[i]` is what trace
    // `index[i]` showed (1 a burst, 0 none, -1 something between).
    bool Fits(const std::vector<int64_t>& index, const std::vector<int>& shows) const {
        for (int64_t offset = 0; offset < kPeriod; offset += hop) {
            bool fits = true;
            for (size_t i = 0; i < index.size() && fits; ++i) {
                const int e = Expected(index[i], offset);
                fits = e < 0 || e == shows[i];
            }
            if (fits) return true;
        }
        return false;
    }
    int64_t n = 0, hop = 0, frames = 0, span = 0;
};

TEST(PacedStream, RealTimeTracesShowTheToneOrSayWhy) {
    constexpr double kTone = 1.00213e9, kPulse = 995.1e6;
    for (const std::string& fault : {std::string(), kStall}) {
        const std::string what = fault.empty() ? "no fault" : "a 50 ms hiccup";
        SCOPED_TRACE(what);
        Analyser a("analyser=lumor;pace=realtime;tone=1.00213e9,-30;pulse=995.1e6,-40,0.0371,0.0005" + fault);
        ASSERT_EQ(a.status, 0);
        PacedRun run;
        ASSERT_EQ(tqConfigureCenterSpan(a.handle, 1e9, 20e6), 0);
        ASSERT_EQ(tqConfigureLevel(a.handle, -20.0, TQ_ATTEN_AUTO), 0);
        ASSERT_EQ(tqConfigureSweepCoupling(a.handle, 10e3, 10e3, 0.016, TQ_RBW_NATIVE, TQ_REJECTION_OFF), 0);
        ASSERT_EQ(tqInitiate(a.handle, TQ_MODE_REAL_TIME, 0), 0);
        int len = 0;
        double bin = 0, start = 0;
        ASSERT_EQ(tqQueryTraceInfo(a.handle, &len, &bin, &start), 0);
        const BurstPattern pattern(bin, 0.016);
        const RealTimeEngine* engine = tq_api_testing::device_of(a.handle)->realTimeEngine;
        ASSERT_NE(engine, nullptr);
        const int tone = static_cast<int>(std::lround((kTone - start) / bin));
        const int pulse = static_cast<int>(std::lround((kPulse - start) / bin));
        ASSERT_TRUE(tone >= 8 && tone + 8 < len && pulse >= 8 && pulse + 8 < len);
        std::vector<double> mn(len), mx(len);
        std::vector<int> st;
        // The runs of whole traces: each trace's place in its run (traces the caller was too late
        // for count) and whether it held a burst.
        std::vector<std::vector<int64_t>> index(1);
        std::vector<std::vector<int>> shows(1);
        int64_t next = 0;
        uint64_t late = engine->TracesNotFetched();
        while (run.going()) {
            const int s = tqFetchTrace(a.handle, len, mn.data(), mx.data());
            st.push_back(s);
            const uint64_t nowLate = engine->TracesNotFetched();
            next += static_cast<int64_t>(nowLate - late);
            late = nowLate;
            if (s != 0) {
                ASSERT_TRUE(loss_status(s)) << s;
                if (!index.back().empty()) index.emplace_back(), shows.emplace_back();
                next = 0;
                continue;
            }
            const int peak =
                static_cast<int>(std::max_element(mx.begin() + tone - 8, mx.begin() + tone + 9) - mx.begin());
            EXPECT_NEAR(start + peak * bin, kTone, bin) << "trace " << st.size();
            // The window's scalloping between bins is under 1 dB for the default window.
            EXPECT_NEAR(mx[peak], -30.0, 1.5) << "trace " << st.size();
            const double burst = *std::max_element(mx.begin() + pulse - 1, mx.begin() + pulse + 2);
            index.back().push_back(next++);
            shows.back().push_back(burst > BurstPattern::kLevel - 3    ? 1
                                   : burst < BurstPattern::kLevel - 30 ? 0
                                                                       : -1);
        }
        // Held to the pace on an idle machine only: the real-time engine transforms every sample
        // four times over (frames a quarter apart) on workers that a busy loop on every core halves.
        const bool quiet = kept_pace(a.handle, run.mark, kNeedsRealTime, fault.empty() ? 0 : 2, what);
        EXPECT_EQ(tqAbort(a.handle), 0);
        // A trace is made of many pairs; a loss at a trace's edge is reported by both traces.
        expect_reported(st, run, !fault.empty(), quiet, 2, 10, 0.016);
        for (size_t r = 0; r < index.size(); ++r) {
            const long bursts = std::count(shows[r].begin(), shows[r].end(), 1);
            EXPECT_TRUE(pattern.Fits(index[r], shows[r]))
                << "run " << r << " of " << index[r].size() << " whole traces (" << bursts
                << " with a burst): no place of the bursts fits them all, so a trace or a stretch of the "
                   "stream is missing between two that say 0; statuses "
                << statuses_of(st);
        }
    }
}

// ---- audio: a clean tone in every whole block ------------------------------------------------------

// The station's tone, 1,002.984 Hz, makes 128.382 periods in a 128 ms block: its phase moves on by
// the golden ratio's fraction of a turn from block to block, so that no run of missing blocks short
// of dozens lines up with whole periods (nor a pair of the stream, 0.749 of a period).
TEST(PacedStream, AudioBlocksAreCleanOrSayWhy) {
    using namespace audiotest;
    constexpr double kTone = 1002.984;
    constexpr double kBlockSeconds = kBlock / kRate;
    for (const std::string& fault : {std::string(), kStall}) {
        const std::string what = fault.empty() ? "no fault" : "a 50 ms hiccup";
        SCOPED_TRACE(what);
        Listener l("analyser=lumor;pace=realtime;fm=97.1e6,-30,75e3,1002.984" + fault);
        ASSERT_EQ(l.status, 0);
        PacedRun run;
        ASSERT_EQ(l.Start(Demod{}), 0);
        const CDemodEngine* engine = tq_api_testing::device_of(l.handle)->demodEngine;
        ASSERT_NE(engine, nullptr);
        std::vector<int> st;
        double lastPhase = 0;
        uint64_t late = engine->BlocksNotFetched();
        while (run.going()) {
            const std::vector<float> b = l.Fetch();
            st.push_back(l.lastStatus);
            // Blocks made while the caller was away and replaced before it came back.
            const uint64_t nowLate = engine->BlocksNotFetched(), missed = nowLate - late;
            late = nowLate;
            if (l.lastStatus != 0) {
                ASSERT_TRUE(l.lastStatus == TQ_ERR_PACKET_FRAMING ||
                            l.lastStatus == TQ_ERR_DEVICE_NOT_STREAMING)
                    << l.lastStatus;
                continue;
            }
            // The audio starts, and goes on after a gap, with a short fade-in while the filters settle.
            const bool afterGap = st.size() == 1 || st[st.size() - 2] != 0;
            const std::vector<double> x = slice(b, afterGap ? 1024 : 0, kBlock);
            const SineFit fit = fit_sine(x, kRate, kTone, kRate / static_cast<double>(x.size()));
            EXPECT_NEAR(fit.freq, kTone, 1.0) << "block " << st.size();
            EXPECT_GE(fit.sinadDb, 40.0) << "block " << st.size();
            // The block goes on where the one before it (and those the caller missed) left the tone:
            // its phase at the block's first sample.
            const double phase =
                fit_at(x, kTone).phase - 2 * M_PI * kTone * static_cast<double>(kBlock - x.size()) / kRate;
            if (!afterGap) {
                const double expected =
                    lastPhase + 2 * M_PI * kTone * kBlockSeconds * static_cast<double>(1 + missed);
                EXPECT_NEAR(std::remainder(phase - expected, 2 * M_PI), 0.0, 0.05)
                    << "block " << st.size() << " says 0 but does not follow the block before it (" << missed
                    << " blocks made meanwhile were replaced before the fetch)";
            }
            lastPhase = phase;
        }
        const bool quiet = kept_pace(l.handle, run.mark, kNeedsAudio, fault.empty() ? 0 : 2, what);
        EXPECT_EQ(tqAbort(l.handle), 0);
        expect_reported(st, run, !fault.empty(), quiet, 1, 5, kBlockSeconds);
    }
}

// ---- captures: the first after an open and those after it, on both models -------------------------

// Zero-span and time-gate captures at the analyser's pace, from the first after the open: each
// comes whole, with the tone at its level. (The third model's first zero-span capture once got
// nothing in time.)
TEST(PacedCapture, EveryCaptureFromTheFirstIsWhole) {
    struct Case {
        const char* model;
        bool timeGate;
    };
    for (const Case& c :
         {Case{"lumor", false}, Case{"lumor", true}, Case{"vesk", false}, Case{"vesk", true}}) {
        SCOPED_TRACE(std::string(c.model) + (c.timeGate ? " time gate" : " zero span"));
        zstest::Analyser a(std::string("analyser=") + c.model + ";pace=realtime;tone=900e6,-30");
        ASSERT_EQ(a.status, 0);
        int configured;
        if (c.timeGate) {
            zstest::TimeGate g;
            g.refLevel = -10.0;
            configured = a.Configure(g);
        } else {
            zstest::ZeroSpan z;
            z.refLevel = -10.0;
            configured = a.Configure(z);
        }
        ASSERT_EQ(configured, 0);
        for (int i = 0; i < 5; ++i) {
            const sweeptest::Trace t = a.Fetch();
            ASSERT_EQ(t.status, 0) << "capture " << i;
            const double top = *std::max_element(t.mx.begin(), t.mx.end());
            // The third model's levels are relative to its reference setting, which automatic gain
            // and attenuation keep: the input's level either way.
            EXPECT_NEAR(top, -30.0, 1.5) << "capture " << i;
        }
    }
}

// ---- several analysers at once --------------------------------------------------------------------

// A tone read in order turns its phase by the same step from packet to packet of a 20 MHz block;
// a packet out of place, or one endpoint's packet paired with the other's from another time, breaks
// the step. Returns the largest change of step between neighbouring packets, in radians.
double worst_step_change(const std::vector<float>& x) {
    // The tone's frequency (cycles per sample) from the first packet: for a lone sine
    // r(1) / r(0) = cos(2 pi f). Its error only tilts every step alike.
    double r0 = 0, r1 = 0;
    for (int i = 1; i < kPacket; ++i) {
        r0 += static_cast<double>(x[i]) * x[i];
        r1 += static_cast<double>(x[i]) * x[i - 1];
    }
    const double f = std::acos(std::clamp(r1 / r0, -1.0, 1.0)) / (2 * M_PI);
    // Each packet's phase at f, through a Hann window that keeps the mirror frequency out. The
    // kernel's oscillator turns by one step per sample (not a sine per sample): the check must keep
    // up with the stream it reads, 267 blocks a second.
    static const std::vector<double> hann = [] {
        std::vector<double> w(kPacket);
        for (int i = 0; i < kPacket; ++i) w[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / kPacket);
        return w;
    }();
    // Made once per thread: an allocation of its size per block waits on the page faults of the
    // other analysers' engines being built at the same time.
    thread_local std::vector<std::complex<double>> kernel(kPacket);
    const std::complex<double> turn = std::polar(1.0, -2 * M_PI * f);
    std::complex<double> osc = 1.0;
    for (int i = 0; i < kPacket; ++i, osc *= turn) kernel[i] = hann[i] * osc;
    double phase[kPair / kPacket];
    for (int p = 0; p < kPair / kPacket; ++p) {
        std::complex<double> z = 0;
        for (int i = 0; i < kPacket; ++i)
            z += kernel[i] * static_cast<double>(x[static_cast<size_t>(p) * kPacket + i]);
        phase[p] = std::arg(z);
    }
    double worst = 0;
    for (int p = 2; p < kPair / kPacket; ++p)
        worst =
            std::max(worst, std::fabs(std::remainder(phase[p] - 2 * phase[p - 1] + phase[p - 2], 2 * M_PI)));
    return worst;
}

// Four analysers stream at once, each in another mode, each on its own transport thread: every
// block or trace that says 0 is right, and on a host that keeps the pace, all of them say 0.
TEST(PacedStream, SeveralAnalysersStreamAtOnce) {
    constexpr int kAnalysers = 4;
    tqsim::set_scene(
        "analyser=lumor;analyser=lumor;analyser=lumor;analyser=lumor;pace=realtime;"
        "tone=1.0011e9,-30;fm=97.1e6,-30,75e3,1000");
    int h[kAnalysers];
    for (int& x : h) ASSERT_EQ(tqOpenDevice(&x), 0);
    struct Closer {
        int* h;
        ~Closer() {
            for (int i = 0; i < kAnalysers; ++i) tqCloseDevice(h[i]);
        }
    } closer{h};
    std::vector<PaceMark> marks;
    for (int i = 0; i < kAnalysers; ++i) marks.emplace_back(i);
    // Real time around 1 GHz, the I/Q stream 1 MHz below the tone, audio, the 20 MHz stream. Each
    // starts on the thread that fetches it, so no stream waits unfetched while another is planned.
    ASSERT_EQ(tqConfigureCenterSpan(h[0], 1e9, 20e6), 0);
    ASSERT_EQ(tqConfigureLevel(h[0], -20.0, TQ_ATTEN_AUTO), 0);
    ASSERT_EQ(tqConfigureSweepCoupling(h[0], 10e3, 10e3, 0.016, TQ_RBW_NATIVE, TQ_REJECTION_OFF), 0);
    ASSERT_EQ(tqConfigureLevel(h[2], -20.0, TQ_ATTEN_AUTO), 0);
    ASSERT_EQ(tqConfigureDemod(h[2], TQ_DEMOD_FM, 97.1e6, 160e3, 8000, 50, 75), 0);
    auto begin_stream = [&](int i) {
        switch (i) {
            case 0:
                return tqInitiate(h[0], TQ_MODE_REAL_TIME, 0);
            case 1:
                return start_raw(h[1], TQ_RAW_STREAM_7MHZ);
            case 2:
                return tqInitiate(h[2], TQ_MODE_AUDIO_DEMOD, 0);
            default:
                return start_raw(h[3], TQ_RAW_STREAM_20MHZ);
        }
    };

    const double seconds = run_seconds() / 2;
    std::vector<int> st[kAnalysers];
    int wrong[kAnalysers] = {}, started[kAnalysers] = {};
    // The longest a thread spent on its own checks of a result before its next fetch: a caller that
    // went away for a good part of its engine's ring (150 ms; a check that allocated took 140 ms
    // while the other analysers' engines were being built) fell behind by its own doing.
    double away[kAnalysers] = {};
    auto run = [&](int i) {
        if (i == 3) {
            // The 20 MHz check's buffers, made before the stream starts (see worst_step_change).
            std::vector<float> tone(kPair);
            for (int k = 0; k < kPair; ++k)
                tone[static_cast<size_t>(k)] = static_cast<float>(std::sin(0.1 * k));
            worst_step_change(tone);
        }
        if ((started[i] = begin_stream(i)) != 0) return;
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        int len = 0;
        double bin = 0, start = 0;
        if (i == 0) tqQueryTraceInfo(h[0], &len, &bin, &start);
        std::vector<double> mn(static_cast<size_t>(std::max(len, 1))), mx(mn.size());
        std::vector<float> block(kPair);
        auto back = Clock::now();
        while (Clock::now() < until) {
            int s;
            bool right = true;
            away[i] = std::max(away[i], std::chrono::duration<double>(Clock::now() - back).count());
            if (i == 0) {
                s = tqFetchTrace(h[0], len, mn.data(), mx.data());
                back = Clock::now();
                const auto peak = std::max_element(mx.begin(), mx.end()) - mx.begin();
                right = std::fabs(start + static_cast<double>(peak) * bin - 1.0011e9) <= bin &&
                        std::fabs(mx[peak] + 30) < 1.5;
            } else if (i == 1) {
                s = tqFetchRaw(h[1], block.data(), nullptr);
                back = Clock::now();
                // The tone 1 MHz above the centre: a tenth of a turn per sample.
                double worst = 0;
                for (size_t k = 2001; k < kPair / 2; k += 97) {
                    const std::complex<double> z(block[2 * k], block[2 * k + 1]),
                        y(block[2 * k - 2], block[2 * k - 1]);
                    worst = std::max(worst, std::fabs(std::remainder(
                                                std::arg(z * std::conj(y)) - 2 * M_PI * 0.1, 2 * M_PI)));
                }
                right = worst < 0.05;
            } else if (i == 3) {
                s = tqFetchRaw(h[3], block.data(), nullptr);
                back = Clock::now();
                right = worst_step_change(block) < 0.05;
            } else {
                s = tqFetchAudio(h[2], block.data());
                back = Clock::now();
                const std::vector<double> x(block.begin() + 1024, block.begin() + audiotest::kBlock);
                right =
                    audiotest::fit_sine(x, audiotest::kRate, 1000.0, audiotest::kRate / x.size()).sinadDb >=
                    40;
            }
            st[i].push_back(s);
            if (s == 0 && !right) ++wrong[i];
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kAnalysers; ++i) threads.emplace_back(run, i);
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kAnalysers; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(started[i], 0);
        EXPECT_EQ(wrong[i], 0) << statuses_of(st[i]);
        for (int s : st[i]) EXPECT_TRUE(s == 0 || loss_status(s)) << s;
        // On an idle host, every one whole (four streams at once, one of them real time, need
        // more of the machine than a busy one leaves), where the test's own thread kept up.
        static const char* const kinds[kAnalysers] = {"real time", "I/Q", "audio", "20 MHz"};
        bool held;
        if (away[i] >= 0.05) {
            char why[120];
            std::snprintf(why, sizeof why, "the test's own thread was away %.0f ms between two fetches",
                          away[i] * 1e3);
            pace_line(kinds[i], why);
            held = false;
        } else {
            held = kept_pace(h[i], marks[static_cast<size_t>(i)], kNeedsSeveral, 0, kinds[i]);
        }
        if (held) {
            EXPECT_EQ(std::count(st[i].begin(), st[i].end(), 0), static_cast<long>(st[i].size()))
                << statuses_of(st[i]);
        }
    }
}

// ---- the band: two analysers on one antenna, a station from each ----------------------------------

// The band scene (tqsim::kBandScene: FM and AM stations, a narrow FM channel, three carriers and
// input noise above the converter's, two analysers at the analyser's pace): FM at 97.1 MHz from the
// first analyser and AM at 119.7 MHz from the second, both at once for 5 s (1.5 s under the
// sanitizers); every block that says 0 carries its station's tone cleanly, and on an idle host
// every block says 0.
TEST(PacedStream, BandSceneTwoAnalysersEachHearTheirStation) {
    struct Station {
        int type;
        double freq;
        float ifbw;
        double tone;
    };
    const Station stations[2] = {{TQ_DEMOD_FM, 97.1e6, 200e3f, 1000.0}, {TQ_DEMOD_AM, 119.7e6, 20e3f, 400.0}};
    tqsim::set_scene(tqsim::kBandScene);
    tqsim::wait_background_work();  // the input noise's tables, made before anything streams
    int h[2];
    for (int& x : h) ASSERT_EQ(tqOpenDevice(&x), 0);
    struct Closer {
        int* h;
        ~Closer() {
            for (int i = 0; i < 2; ++i) tqCloseDevice(h[i]);
        }
    } closer{h};
    std::vector<PaceMark> marks;
    for (int i = 0; i < 2; ++i) {
        marks.emplace_back(i);
        const Station& s = stations[i];
        ASSERT_EQ(tqConfigureLevel(h[i], -20.0, TQ_ATTEN_AUTO), 0);
        ASSERT_EQ(tqConfigureDemod(h[i], s.type, s.freq, s.ifbw, 8000, 50, 75), 0);
    }
    const double seconds = run_seconds() / 2;
    std::vector<int> st[2];
    int wrong[2] = {}, started[2] = {};
    auto run = [&](int i) {
        if ((started[i] = tqInitiate(h[i], TQ_MODE_AUDIO_DEMOD, 0)) != 0) return;
        std::vector<float> block(audiotest::kBlock);
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < until) {
            const int s = tqFetchAudio(h[i], block.data());
            // The audio starts, and goes on after a gap, with a short fade-in while the filters settle.
            const bool afterGap = st[i].empty() || st[i].back() != 0;
            st[i].push_back(s);
            if (s != 0) continue;
            const std::vector<double> x(block.begin() + (afterGap ? 1024 : 0), block.end());
            const audiotest::SineFit fit = audiotest::fit_sine(
                x, audiotest::kRate, stations[i].tone, audiotest::kRate / static_cast<double>(x.size()));
            if (std::fabs(fit.freq - stations[i].tone) > 1.0 || fit.sinadDb < 40.0) ++wrong[i];
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back(run, i);
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(started[i], 0);
        EXPECT_EQ(wrong[i], 0) << statuses_of(st[i]);
        for (int s : st[i]) EXPECT_TRUE(s == 0 || loss_status(s)) << s;
        // 39 blocks in 5 s at the analyser's pace; the sanitizers' host may make only a few.
        EXPECT_GE(st[i].size(), sweeptest::kSanitized ? 1u : 5u) << statuses_of(st[i]);
        // Held to the pace on an idle host only: two audio streams at once need more of the
        // machine than a busy one leaves them.
        if (kept_pace(h[i], marks[static_cast<size_t>(i)], kNeedsBand, 0, i == 0 ? "FM" : "AM")) {
            EXPECT_EQ(std::count(st[i].begin(), st[i].end(), 0), static_cast<long>(st[i].size()))
                << statuses_of(st[i]);
        }
    }
}

}  // namespace
