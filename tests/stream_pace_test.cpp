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

TEST(PacedStream, IqBlocksCarryTheToneWithoutPhaseStepsOrSayWhy) {
    for (const std::string& fault : {std::string(), kStall}) {
        SCOPED_TRACE(fault.empty() ? "no fault" : fault);
        // Requested centre 1000.1 MHz, the tone 1 MHz above it.
        Analyser a("analyser=lumor;pace=realtime;tone=1.0011e9,-30" + fault);
        ASSERT_EQ(a.status, 0);
        PacedRun run;
        ASSERT_EQ(start_raw(a.handle, TQ_RAW_STREAM_7MHZ), 0);
        constexpr size_t kIq = kPair / 2;
        std::vector<float> block(kPair);
        std::vector<int> st;
        std::complex<double> prevLast;
        bool prevWhole = false;
        const double step = 2 * M_PI * 1e6 / 10e6;  // the tone's phase step per sample, to 1 kHz
        while (run.going()) {
            const int s = tqFetchRaw(a.handle, block.data(), nullptr);
            st.push_back(s);
            if (s != 0) {
                ASSERT_TRUE(loss_status(s)) << s;
                prevWhole = false;
                continue;
            }
            // Every sample of the block on the tone: its phase advances by the tone's step, its
            // amplitude stays, also across the boundary from a whole previous block.
            auto z = [&](size_t i) { return std::complex<double>(block[2 * i], block[2 * i + 1]); };
            const double amp = std::abs(z(kIq / 2));
            ASSERT_GT(amp, 0.0);
            // The filters settle at the stream's start and after a hole.
            double worst = 0;
            for (size_t i = prevWhole ? 1 : 2000; i < kIq; i += 97)
                worst = std::max(
                    worst, std::fabs(std::remainder(std::arg(z(i) * std::conj(z(i - 1))) - step, 2 * M_PI)));
            EXPECT_LT(worst, 0.05) << "fetch " << st.size();
            if (prevWhole) {
                const double across = std::arg(z(0) * std::conj(prevLast));
                EXPECT_NEAR(std::remainder(across - step, 2 * M_PI), 0.0, 0.05) << "fetch " << st.size();
                EXPECT_NEAR(std::abs(z(0)), std::abs(prevLast), 0.05 * amp) << "fetch " << st.size();
            }
            prevLast = z(kIq - 1);
            prevWhole = true;
        }
        const bool quiet = kept_pace(a.handle, run.mark, fault.empty() ? 0 : 2, Load::Busy);
        EXPECT_EQ(tqAbort(a.handle), 0);
        expect_reported(st, run, !fault.empty(), quiet, 1, 10, kIq / 10e6);
    }
}

// ---- real time: the tone at its frequency and level in every whole trace --------------------------

TEST(PacedStream, RealTimeTracesShowTheToneOrSayWhy) {
    for (const std::string& fault : {std::string(), kStall}) {
        SCOPED_TRACE(fault.empty() ? "no fault" : fault);
        Analyser a("analyser=lumor;pace=realtime;tone=1.00213e9,-30" + fault);
        ASSERT_EQ(a.status, 0);
        PacedRun run;
        ASSERT_EQ(tqConfigureCenterSpan(a.handle, 1e9, 20e6), 0);
        ASSERT_EQ(tqConfigureLevel(a.handle, -20.0, TQ_ATTEN_AUTO), 0);
        ASSERT_EQ(tqConfigureSweepCoupling(a.handle, 10e3, 10e3, 0.016, TQ_RBW_NATIVE, TQ_REJECTION_OFF), 0);
        ASSERT_EQ(tqInitiate(a.handle, TQ_MODE_REAL_TIME, 0), 0);
        int len = 0;
        double bin = 0, start = 0;
        ASSERT_EQ(tqQueryTraceInfo(a.handle, &len, &bin, &start), 0);
        std::vector<double> mn(len), mx(len);
        std::vector<int> st;
        while (run.going()) {
            const int s = tqFetchTrace(a.handle, len, mn.data(), mx.data());
            st.push_back(s);
            if (s != 0) {
                ASSERT_TRUE(loss_status(s)) << s;
                continue;
            }
            const int peak = static_cast<int>(std::max_element(mx.begin(), mx.end()) - mx.begin());
            EXPECT_NEAR(start + peak * bin, 1.00213e9, bin) << "trace " << st.size();
            // The window's scalloping between bins is under 1 dB for the default window.
            EXPECT_NEAR(mx[peak], -30.0, 1.5) << "trace " << st.size();
        }
        // Held to the pace on an idle machine only: the real-time engine transforms every sample
        // four times over (frames a quarter apart) on workers that a busy loop on every core halves.
        const bool quiet = kept_pace(a.handle, run.mark, fault.empty() ? 0 : 2);
        EXPECT_EQ(tqAbort(a.handle), 0);
        // A trace is made of many pairs; a loss at a trace's edge is reported by both traces.
        expect_reported(st, run, !fault.empty(), quiet, 2, 10, 0.016);
    }
}

// ---- audio: a clean tone in every whole block ------------------------------------------------------

TEST(PacedStream, AudioBlocksAreCleanOrSayWhy) {
    using namespace audiotest;
    for (const std::string& fault : {std::string(), kStall}) {
        SCOPED_TRACE(fault.empty() ? "no fault" : fault);
        Listener l("analyser=lumor;pace=realtime;fm=97.1e6,-30,75e3,1000" + fault);
        ASSERT_EQ(l.status, 0);
        PacedRun run;
        ASSERT_EQ(l.Start(Demod{}), 0);
        std::vector<int> st;
        while (run.going()) {
            const std::vector<float> b = l.Fetch();
            st.push_back(l.lastStatus);
            if (l.lastStatus != 0) {
                ASSERT_TRUE(l.lastStatus == TQ_ERR_PACKET_FRAMING ||
                            l.lastStatus == TQ_ERR_DEVICE_NOT_STREAMING)
                    << l.lastStatus;
                continue;
            }
            // The audio starts, and goes on after a gap, with a short fade-in while the filters settle.
            const bool afterGap = st.size() == 1 || st[st.size() - 2] != 0;
            const std::vector<double> x = slice(b, afterGap ? 1024 : 0, kBlock);
            // The station's tone is 1 kHz: the fit looks within a bin of it.
            const SineFit fit = fit_sine(x, kRate, 1000.0, kRate / static_cast<double>(x.size()));
            EXPECT_NEAR(fit.freq, 1000.0, 1.0) << "block " << st.size();
            EXPECT_GE(fit.sinadDb, 40.0) << "block " << st.size();
        }
        const bool quiet = kept_pace(l.handle, run.mark, fault.empty() ? 0 : 2, Load::Busy);
        EXPECT_EQ(tqAbort(l.handle), 0);
        expect_reported(st, run, !fault.empty(), quiet, 1, 5, double(kBlock) / kRate);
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
        if (away[i] < 0.05 && kept_pace(h[i], marks[static_cast<size_t>(i)])) {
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
        EXPECT_FALSE(st[i].empty());
        // Held to the pace on an idle host only: two audio streams at once need more of the
        // machine than a busy one leaves them.
        if (kept_pace(h[i], marks[static_cast<size_t>(i)])) {
            EXPECT_EQ(std::count(st[i].begin(), st[i].end(), 0), static_cast<long>(st[i].size()))
                << statuses_of(st[i]);
        }
    }
}

}  // namespace
