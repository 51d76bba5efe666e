// Raw streams end to end on the simulator, at the analyser's own pace: the 20 MHz stream is the
// analyser's samples x 2^-15 bit for bit, fetch after fetch; trigger marks fall on the edges that
// made them; the I/Q stream puts a tone at its offset from the requested centre, at its level,
// without an image and without phase steps between fetches; the raw corrections read a tone's
// level in both layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <string>
#include <vector>

#include "paced_util.h"
#include "raw_dump.h"
#include "raw_util.h"

namespace {

using namespace rawtest;
using pacedtest::BlockNote;
using pacedtest::DumpReader;
using pacedtest::kept_pace;
using pacedtest::kNeedsRaw20;
using pacedtest::kStall;
using pacedtest::loss_status;
using pacedtest::note_of;
using pacedtest::PacedRun;
using pacedtest::run_seconds;
using pacedtest::statuses_of;

constexpr int kIq = kPair / 2;  // complex samples per I/Q fetch

struct Fetch {
    int status;
    std::vector<float> samples;
    std::vector<int> marks;
};

Fetch fetch(int h) {
    Fetch f;
    f.samples.assign(kPair, NAN);
    int t[17];
    std::fill(t, t + 17, -1);
    f.status = tqFetchRaw(h, f.samples.data(), t);
    for (int k = 0; k < 17 && t[k] != 0; ++k) f.marks.push_back(t[k]);
    return f;
}

int init_stream(int h, double centre, unsigned flag, bool trigger = false) {
    int s;
    if ((s = tqConfigureCenterSpan(h, centre, 20e6)) != 0) return s;
    if ((s = tqConfigureLevel(h, -10.0, TQ_ATTEN_AUTO)) != 0) return s;
    if (trigger && (s = tqConfigureIO(h, TQ_PORT_EXT_TRIGGER, 0)) != 0) return s;
    return tqInitiate(h, TQ_MODE_RAW_STREAM, flag);
}

std::vector<std::complex<double>> iq_of(const std::vector<float>& s) {
    std::vector<std::complex<double>> z(kIq);
    for (int i = 0; i < kIq; ++i) z[static_cast<size_t>(i)] = {s[2 * static_cast<size_t>(i)], s[2 * static_cast<size_t>(i) + 1]};
    return z;
}

// The first stream after an open, 10 s at the analyser's pace (3 s under the sanitizers), block
// after block against the analyser's own record of every packet it sent: a block that says 0 is
// its samples x 2^-15 bit for bit and follows the previous block without a gap; a block that
// reports a loss spans one. Then the same with a 50 ms hiccup in the middle: the block across it
// reports it and the blocks after it are whole and in order again, from both endpoints correctly
// paired.
TEST(RawStream, TwentyMegahertzBlocksAreTheAnalysersSamplesOrSayWhy) {
    for (const std::string& fault : {std::string(), kStall}) {
        const std::string what = fault.empty() ? "no fault" : "a 50 ms hiccup";
        SCOPED_TRACE(what);
        Analyser a("analyser=lumor;pace=realtime;tone=1.0031e9,-30" + fault);
        ASSERT_EQ(a.status, 0);
        PacedRun run;
        ASSERT_EQ(init_stream(a.handle, 1000.1e6, TQ_RAW_STREAM_20MHZ), 0);
        if (fault.empty()) {
            // The stream is tuned to the 400 kHz grid on the analyser's clock and reported on the
            // true one.
            const double osc = analyser_osc_ratio();
            double centre = 0;
            ASSERT_EQ(tqQueryStreamingCenter(a.handle, &centre), 0);
            const double lo = std::round(1000.1e6 / osc / 400e3) * 400e3;
            EXPECT_NEAR(centre, lo * osc, 1e-3);
            unsigned sec = 7, ns = 7;
            EXPECT_EQ(tqQueryTimestamp(a.handle, &sec, &ns), 0);
            EXPECT_EQ(sec + ns, 0u);
        }

        // Fetched as fast as they come; each block is kept as a hash and its packets' first samples.
        std::vector<BlockNote> blocks;
        std::vector<int> st;
        std::vector<float> block(kPair);
        std::vector<int16_t> s(kPair);
        bool exact = true;
        while (run.going()) {
            const int status = tqFetchRaw(a.handle, block.data(), nullptr);
            st.push_back(status);
            ASSERT_TRUE(status == 0 || loss_status(status)) << status;
            // Exactly int16 samples x 2^-15.
            for (size_t i = 0; i < s.size(); ++i) {
                s[i] = static_cast<int16_t>(block[i] * 32768.0f);
                exact &= block[i] == static_cast<float>(s[i]) * (1.0f / 32768.0f);
            }
            blocks.push_back(note_of(status, s));
        }
        EXPECT_TRUE(exact);
        const bool quiet = kept_pace(a.handle, run.mark, kNeedsRaw20, fault.empty() ? 0 : 2, what);
        EXPECT_EQ(tqAbort(a.handle), 0);
        ASSERT_GT(blocks.size(), 10u) << statuses_of(st);

        DumpReader dump(kDumpPath);
        ASSERT_TRUE(dump.ok());
        const int whole = check_blocks_against_dump(dump, blocks);
        const auto bad = std::count_if(st.begin(), st.end(), [](int v) { return v != 0; });
        EXPECT_GE(whole, static_cast<int>(blocks.size() - bad) - 1);
        // A host that kept the pace lost nothing; the hiccup overflowed the FIFO: the block across
        // it reports the gap in the packets' sequence and the blocks after it are whole again (a
        // busy host may lose more, reported the same way).
        pacedtest::expect_reported(st, run, !fault.empty(), quiet, 1, 10, kPair / 80e6);
        const auto first = std::find_if(st.begin(), st.end(), [](int v) { return v != 0; });
        if (quiet && first != st.end()) {
            EXPECT_EQ(*first, TQ_ERR_PACKET_FRAMING);
        }
    }
}

// A pulsed carrier whose bursts start at the trigger edges: every burst start in a block has a
// mark, and the mark lies on it.
TEST(RawStream, TriggerMarksLieOnTheEdgesInBothStreams) {
    // Period 2 ms = 160,000 samples (20,000 I/Q samples); bursts 0.5 ms long.
    Analyser a("analyser=lumor;pace=realtime;pulse=1.0012e9,-20,0.002,0.0005,offset=0.00031;"
               "trigger=0.002,offset=0.00031");
    ASSERT_EQ(a.status, 0);
    for (unsigned flag : {unsigned(TQ_RAW_STREAM_20MHZ), unsigned(TQ_RAW_STREAM_7MHZ)}) {
        SCOPED_TRACE(flag);
        const bool iq = flag == TQ_RAW_STREAM_7MHZ;
        ASSERT_EQ(init_stream(a.handle, 1000e6, flag, true), 0);
        const int n = iq ? kIq : kPair;
        const double period = iq ? 20000 : 160000;
        int checked = 0;
        // The first pair examined after the initiate only learns the trailers' mark counter: the
        // first block's marks are not all reported, so it is not checked.
        EXPECT_GE(fetch(a.handle).status, 0);
        // Blocks that report a loss (a busy host) say their marks may be incomplete: the whole
        // ones are checked.
        for (int k = 0; k < 200 && checked < 8; ++k) {
            Fetch f = fetch(a.handle);
            ASSERT_TRUE(f.status == 0 || loss_status(f.status)) << f.status;
            if (f.status != 0) continue;
            std::vector<double> env(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i)
                env[static_cast<size_t>(i)] = iq ? std::abs(std::complex<double>(f.samples[2 * size_t(i)], f.samples[2 * size_t(i) + 1]))
                                                 : std::fabs(f.samples[static_cast<size_t>(i)]);
            const double top = *std::max_element(env.begin(), env.end());
            ASSERT_GT(top, 0.01);
            // Burst starts: the first sample above a third of the burst's level after a quiet
            // stretch (the 20 MHz carrier crosses zero, so quiet means a run of small samples).
            std::vector<int> starts;
            const int quiet = iq ? 200 : 1600;
            int calm = 0;
            for (int i = 0; i < n; ++i) {
                if (env[static_cast<size_t>(i)] > top / 3) {
                    if (calm >= quiet) starts.push_back(i);
                    calm = 0;
                } else {
                    ++calm;
                }
            }
            // The I/Q filters let an edge rise over a few samples: it is where it passes half the
            // burst's level.
            for (int& s : starts)
                while (iq && s + 1 < n && env[static_cast<size_t>(s)] <= top / 2) ++s;
            for (size_t m = 1; m < f.marks.size(); ++m) EXPECT_NEAR(f.marks[m] - f.marks[m - 1], period, 1.0);
            for (int s : starts) {
                if (s < 8 || s > n - 8) continue;
                const auto near = std::find_if(f.marks.begin(), f.marks.end(), [&](int p) { return std::abs(p - s) <= 3; });
                EXPECT_NE(near, f.marks.end()) << "burst at " << s << " without a mark";
                ++checked;
            }
            for (int p : f.marks) {
                if (p < quiet || p > n - 8) continue;
                const auto near = std::find_if(starts.begin(), starts.end(), [&](int s) { return std::abs(p - s) <= 3; });
                EXPECT_NE(near, starts.end()) << "mark at " << p << " without a burst";
            }
        }
        // A sanitizer's host beside other tests may leave too few whole blocks in 200 fetches
        // (ThreadSanitizer on 2 processors: 7 bursts); there the test says so. The optimised build
        // checks 8 on any host.
        if (kSanitized && checked < 8) {
            pacedtest::checks_not_all_made(iq ? "I/Q" : "20 MHz", std::to_string(checked) +
                                           " of 8 bursts on whole blocks in 200 fetches");
        } else {
            EXPECT_GE(checked, 8);
        }
        EXPECT_EQ(tqAbort(a.handle), 0);
    }
}

// The trigger delay the library takes off each mark is the analyser's own: on every signal path
// and at temperatures between the calibration's rows, a mark lies within a sample of the trigger
// edge that made it. The edges are the scene's, on the analyser's sample time line; the simulator's
// dump of every sample it delivered places each fetched block on that line. (The analyser's delay
// is 85.9-88.4 samples depending on the path: a mark taken with another path's delay, or a
// centre given to the wrong path, lands up to two samples off.) Measured at the fast pace: this is
// about where the marks lie, not about keeping up with the stream.
TEST(RawStream, TriggerMarksLieOnThePhysicalEdgesOnEveryPath) {
    constexpr double kPeriod = 0.001, kOffset = 0.000123;  // 80,000 and 9,840 samples
    const double period = kPeriod * 80e6, first = kOffset * 80e6;
    struct Centre {
        const char* path;
        double hz;
    };
    // Each path at its bottom and near its top, at a temperature between the image's grid rows.
    struct Scene {
        double temp;
        std::vector<Centre> centres;
    };
    const Scene scenes[] = {
        {8.0,
         {{"LO type 0, band 0", 100e6}, {"LO type 1", 2.0e9}, {"LO type 2", 3.16e9}, {"LO type 3", 4.82e9}}},
        {63.5,
         {{"LO type 0, band 1", 1.98e9},
          {"LO type 1, top", 3.14e9},
          {"LO type 2, top", 4.8e9},
          {"LO type 3, top", 6.3e9}}},
    };
    for (const Scene& sc : scenes) {
        SCOPED_TRACE("at " + std::to_string(sc.temp) + " C");
        Analyser a("analyser=lumor,temp=" + std::to_string(sc.temp) +
                   ";pace=fast;trigger=" + std::to_string(kPeriod) + ",offset=" + std::to_string(kOffset));
        ASSERT_EQ(a.status, 0);
        for (const Centre& c : sc.centres) {
            SCOPED_TRACE(c.path);
            const int64_t before = dump_samples();  // this stream's samples come after these
            ASSERT_EQ(init_stream(a.handle, c.hz, TQ_RAW_STREAM_20MHZ, true), 0);
            // Blocks fetched back to back: the first pair after the initiate only learns the
            // trailers' mark counter, so its marks are not checked. A block after skipped ones
            // (the host takes the stream faster than the test fetches, the more so on a busy
            // machine; it says -13) may miss marks that the pair before it carried over, but every
            // mark it has lies on its edge all the same: under ThreadSanitizer beside other tests
            // every block after the first said -13.
            std::vector<Fetch> fetched;
            for (int k = 0; k < 12; ++k) fetched.push_back(fetch(a.handle));
            EXPECT_EQ(tqAbort(a.handle), 0);
            int64_t base = 0;
            const std::vector<int16_t> dump = read_dump_from(before, &base);
            int checked = 0;
            for (size_t k = 0; k < fetched.size(); ++k) {
                const Fetch& f = fetched[k];
                if (f.status != 0 && f.status != TQ_ERR_PACKET_FRAMING)
                    ADD_FAILURE() << "status " << f.status;
                std::vector<int16_t> block(kPair);
                for (size_t i = 0; i < block.size(); ++i)
                    block[i] = static_cast<int16_t>(f.samples[i] * 32768.0f);
                const int64_t found = find_block(dump, block.data(), block.size());
                ASSERT_GE(found, 0) << "fetch " << k << " is not among the samples the analyser sent";
                const int64_t at = base + found;
                if (k == 0) continue;
                for (int p : f.marks) {
                    const double onLine = static_cast<double>(at + p);
                    const double edge = first + std::round((onLine - first) / period) * period;
                    EXPECT_LE(std::fabs(onLine - edge), 1.0) << "mark at " << p << " of fetch " << k;
                    ++checked;
                }
            }
            // Each pair of 3.7 ms holds three or four edges.
            EXPECT_GE(checked, 6);
        }
    }
}

TEST(RawStream, IqToneSitsAtItsOffsetAtItsLevelWithoutImageOrPhaseSteps) {
    // Requested centre 1000.1 MHz (tuned 1000.0 MHz, the rest mixed digitally); the tone 1 MHz
    // above it.
    const double level = -30;
    Analyser a("analyser=lumor;pace=realtime;tone=1.0011e9,-30");
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(init_stream(a.handle, 1000.1e6, TQ_RAW_STREAM_7MHZ), 0);

    std::vector<float> corr(2048, NAN);
    int index = -1;
    double start = 0;
    ASSERT_EQ(tqFetchRawCorrections(a.handle, corr.data(), &index, &start), 0);
    EXPECT_EQ(index, 308);
    for (int j = 0; j < 2048; ++j) {
        const float c = corr[static_cast<size_t>(j)];
        const bool inside = j >= 308 && j <= 1740;
        EXPECT_EQ(inside, std::isfinite(c) && c != 0.0f) << j;
    }

    // The tone is read on the first whole fetch (one that says 0), and the phase across every seam
    // where a fetch that says 0 follows the one before it, until three seams are checked. A busy
    // host's losses are reported (a fetch that says so holds a gap), and the checks are made on
    // the fetches after them, for as long as a paced run lasts. The optimised build must make them
    // all on any host; a sanitizer's host beside other tests may fall so far behind the analyser
    // that every fetch reports a loss (under ThreadSanitizer in CI each fetch took a second), and
    // there the test says which checks it could not make.
    const double step0 = 2 * M_PI * 1e6 / 10e6;  // the tone's phase step per sample, nominally
    std::vector<std::complex<double>> first;      // the first whole fetch
    std::complex<double> last;                    // the previous fetch's last sample
    bool haveLast = false;
    int seams = 0, fetches = 0;
    std::vector<int> st;
    PacedRun clock;
    while (seams < 3 && clock.going()) {
        Fetch f = fetch(a.handle);
        ++fetches;
        st.push_back(f.status);
        if (f.status != 0) {
            EXPECT_TRUE(loss_status(f.status)) << f.status;
        } else {
            EXPECT_TRUE(f.marks.empty());
            const std::vector<std::complex<double>> z = iq_of(f.samples);
            if (first.empty()) first = z;
            // The step from the last sample of a fetch to the first of the next is the tone's
            // step like any other (the tone lies within 1 kHz of 1 MHz: 0.0006 rad per sample).
            if (haveLast) {
                const double across = std::arg(z[0] * std::conj(last));
                EXPECT_NEAR(std::remainder(across - step0, 2 * M_PI), 0.0, 0.02) << "fetch " << fetches;
                EXPECT_NEAR(std::abs(z[0]), std::abs(last), 0.02 * std::abs(last)) << "fetch " << fetches;
                ++seams;
            }
        }
        // A fetch that reports a loss still ends where the next one begins.
        last = {f.samples[2 * (kIq - 1)], f.samples[2 * (kIq - 1) + 1]};
        haveLast = true;
    }
    EXPECT_EQ(tqAbort(a.handle), 0);
    if (seams < 3) {
        const std::string why = "checked " + std::to_string(seams) + " of 3 seams, " +
                                (first.empty() ? "no" : "one") + " whole fetch for the tone, in " +
                                std::to_string(fetches) + " fetches: " + statuses_of(st);
        if (!kSanitized) FAIL() << why;
        pacedtest::checks_not_all_made("", why);
        if (first.empty()) return;
    }

    const size_t n = 131072;
    Spectrum sp(first.data(), n, 10e6);
    const Peak tone = sp.peak(-3.5e6, 3.5e6);
    // On the tone's offset, within the 1 kHz the mixer's tuning is rounded to.
    EXPECT_NEAR(tone.freq, 1e6, 1e3);
    const double image = std::sqrt(sp.lobe(sp.bin_of(-tone.freq)));
    EXPECT_LT(20 * std::log10(image / tone.amplitude), -60.0);
    // Its level: the raw result plus the correction at its offset (entry 1024 + f / 4882.8125).
    const double raw = 20 * std::log10(tone.amplitude);
    EXPECT_NEAR(raw + correction_at(corr, 1024 + tone.freq / 4882.8125), level, 1.0);
}

TEST(RawStream, TwentyMegahertzCorrectionsReadAToneAtItsLevel) {
    const double level = -30;
    Analyser a("analyser=lumor;tone=1.0031e9,-30");
    ASSERT_EQ(a.status, 0);
    // The corrections hold the IF passband the self-calibration measures. Under the thread
    // sanitizer on a loaded machine the simulator can make the calibration's pairs too slowly for
    // it to complete; the optimised build checks the level.
    const int cal = tqSelfCal(a.handle);
    if (kSanitized && cal < 0) GTEST_SKIP() << "self-calibration pairs made too slowly";
    ASSERT_EQ(cal, 0);
    ASSERT_EQ(init_stream(a.handle, 1000.1e6, TQ_RAW_STREAM_20MHZ), 0);
    const double osc = analyser_osc_ratio();
    const double lo = std::round(1000.1e6 / osc / 400e3) * 400e3;
    const double off = 1000.1e6 / osc - lo;

    std::vector<float> corr(2048, NAN);
    int index = -1;
    double start = 0;
    ASSERT_EQ(tqFetchRawCorrections(a.handle, corr.data(), &index, &start), 0);
    // The 1,024 corrections of the plan's IF band, placed by the IF offset in 19,531.25 Hz bins.
    const int i0 = 512 + static_cast<int>(std::floor(4096 * (off / 20e6) * 0.25 + 0.5));
    EXPECT_EQ(index, i0);
    EXPECT_NEAR(start, (lo - 10e6 + off) * osc, 1e-3);
    for (int j = 0; j < 2048; ++j) {
        const float c = corr[static_cast<size_t>(j)];
        const bool inside = j >= i0 && j < i0 + 1024;
        EXPECT_EQ(inside, std::isfinite(c) && c != 0.0f) << j;
    }

    // A stream slow to start (sanitizer builds) may report that nothing came yet.
    Fetch f = fetch(a.handle);
    for (int k = 0; k < 5 && f.status == TQ_ERR_DEVICE_NOT_STREAMING; ++k) f = fetch(a.handle);
    ASSERT_GE(f.status, 0);
    // A real tone A cos at the IF: the raw result is 20 log10(A / 2).
    std::vector<std::complex<double>> x(262144);
    for (size_t i = 0; i < x.size(); ++i) x[i] = f.samples[i];
    Spectrum sp(x.data(), x.size(), 80e6);
    const double fIf = 1.0031e9 / osc - lo;  // from the IF centre
    const Peak tone = sp.peak(20e6 + fIf - 50e3, 20e6 + fIf + 50e3);
    EXPECT_NEAR(tone.freq, 20e6 + fIf, 1e3);
    // Entry 1024 holds the IF centre; one entry per 19,531.25 Hz.
    const double c = correction_at(corr, 1024 + fIf / 19531.25);
    EXPECT_NEAR(20 * std::log10(tone.amplitude) + c, level, 0.5);
}

// A centre on the tuning grid gives both streams the same correction vector: the I/Q layout is the
// 20 MHz one resampled four times finer around the same centre, so every fourth entry is the
// 20 MHz entry itself and the ones between lie on the straight line.
TEST(RawStream, CorrectionLayoutsAgreeOnTheGrid) {
    Analyser a("analyser=lumor");
    ASSERT_EQ(a.status, 0);
    const double centre = 1000e6 * analyser_osc_ratio();  // the analyser's 1000.0 MHz
    std::vector<float> wide(2048), narrow(2048);
    int iw = -1, in = -1;
    double sw = 0, sn = 0;
    ASSERT_EQ(init_stream(a.handle, centre, TQ_RAW_STREAM_20MHZ), 0);
    ASSERT_EQ(tqFetchRawCorrections(a.handle, wide.data(), &iw, &sw), 0);
    ASSERT_EQ(init_stream(a.handle, centre, TQ_RAW_STREAM_7MHZ), 0);
    ASSERT_EQ(tqFetchRawCorrections(a.handle, narrow.data(), &in, &sn), 0);
    EXPECT_EQ(iw, 512);
    EXPECT_EQ(in, 308);
    EXPECT_NEAR(sw, centre - 10e6 * analyser_osc_ratio(), 1e-3);
    // (Two plans build the vectors: they agree to float rounding, a few millionths of a dB.)
    for (int m = -179; m <= 179; ++m)
        EXPECT_NEAR(narrow[static_cast<size_t>(1024 + 4 * m)], wide[static_cast<size_t>(1024 + m)], 1e-5) << m;
    for (int m = -179; m < 179; ++m) {
        const double mid = 0.5 * (wide[static_cast<size_t>(1024 + m)] + double(wide[static_cast<size_t>(1025 + m)]));
        EXPECT_NEAR(narrow[static_cast<size_t>(1026 + 4 * m)], mid, 1e-5) << m;
    }
}

}  // namespace
