// The first model's IF self-calibration seen from outside, on the simulator: the two half sweeps it
// asks the analyser for, the centre of the passband it derives from the -2 dB edges (visible as the
// IF offset every sweep plan then tunes with), and the flatness of a comb across each sweep step once
// the measured passband is corrected.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tq_api.h"
#include "tqsim.h"

namespace {

constexpr double kCalStep = 39062.5;  // spacing of the 576 measured passband values (20 MHz / 512)

// ---------------------------------------------------------------------------------------------
// What the analyser received.

uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

struct Record {
    uint8_t control[4];
    uint16_t lo2Word, lo1Word, lo1Step, packets, steps, reserved;
};

Record record(const std::vector<uint8_t>& cmd, int i) {
    Record r{};
    const size_t at = 16 + 16 * static_cast<size_t>(i);
    std::memcpy(r.control, cmd.data() + at, 4);
    r.lo2Word = u16(cmd, at + 4);
    r.lo1Word = u16(cmd, at + 6);
    r.lo1Step = u16(cmd, at + 8);
    r.packets = u16(cmd, at + 10);
    r.steps = u16(cmd, at + 12);
    r.reserved = u16(cmd, at + 14);
    return r;
}

std::vector<std::vector<uint8_t>> commands_with_opcode(uint8_t opcode) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& c : tqsim::command_log(0))
        if (!c.empty() && c[0] == opcode) out.push_back(c);
    return out;
}

// The frequency the first step of a sweep command is tuned to, on the analyser's clock (the sweeps
// here plan no spur-avoiding captures, so record 0 is the first band record). The two LOs differ by
// the tuned frequency plus 140 MHz; the first-LO word counts 200 kHz from LO type 2 on, which
// control byte 2 tells (0x9A and 0x5A families).
double first_step_tuning(const std::vector<uint8_t>& sweepCmd) {
    const Record r = record(sweepCmd, 0);
    const int family = r.control[2] & 0xD3;
    const double lo1Unit = family == 0x92 || family == 0x52 ? 2e5 : 1e5;
    return r.lo1Word * lo1Unit - r.lo2Word * 1e5 - 140e6;
}

// Every self-calibration half the analyser received: opcode 0x05, the half, and one record of 288
// one-packet steps at fixed LOs, with the port byte in control byte 0.
void expect_self_cal_command(const std::vector<uint8_t>& cmd, int half, uint8_t port) {
    ASSERT_EQ(cmd.size(), 32u);
    EXPECT_EQ(cmd[0], 0x05);
    for (int b : {1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15}) EXPECT_EQ(cmd[b], 0) << "byte " << b;
    EXPECT_EQ(u16(cmd, 4), half);
    EXPECT_EQ(u16(cmd, 6), 1);
    const Record r = record(cmd, 0);
    EXPECT_EQ(r.control[0], port | 0x01);
    EXPECT_EQ(r.control[1], 0x00);
    EXPECT_EQ(r.control[2], 0x89);
    EXPECT_EQ(r.control[3], 0x7C);
    EXPECT_EQ(r.lo2Word, 23000);
    EXPECT_EQ(r.lo1Word, 24400);
    EXPECT_EQ(r.lo1Step, 0);
    EXPECT_EQ(r.packets, 1);
    EXPECT_EQ(r.steps, 288);
    EXPECT_EQ(r.reserved, 0);
}

// ---------------------------------------------------------------------------------------------
// The passband the simulator shows, and what the self-calibration must make of it.

// The -2 dB edges as the self-calibration finds them on its 576-point grid (value i at
// (i - 288) x 39,062.5 Hz): searching down from 64 and up from 512 for the first value below
// -2 dB, one point inside it. Read off the simulator's passband truth.
struct Edges {
    int lo, hi;
};

Edges edges_on_the_grid(double loEdgeHz, double hiEdgeHz) {
    double v[576];
    for (int i = 0; i < 576; ++i) v[i] = tqsim::truth_ifpass_db((i - 288) * kCalStep, loEdgeHz, hiEdgeHz);
    Edges e{1, 575};
    for (int i = 64; i >= 1; --i)
        if (v[i] < -2.0) {
            e.lo = i + 1;
            break;
        }
    for (int i = 512; i <= 575; ++i)
        if (v[i] < -2.0) {
            e.hi = i - 1;
            break;
        }
    return e;
}

// The passband centre's offset from the IF centre, in Hz: `selfCalIfFrac` x 20 MHz.
double centre_offset_hz(const Edges& e) { return (e.lo + e.hi - 576) * 0.5 * kCalStep; }

// What follows the open in a case: nothing, or a calibration on demand (tqSelfCal) with the port
// byte set and a sweep set up, or one that loses a transfer of its data on the way.
enum class Then { Nothing, CalibrateAgain, CalibrateLosingTransfers };

struct PassbandCase {
    const char* what;
    double loEdge, hiEdge;  // the scene's -2 dB edges, Hz from the IF centre
    int lo, hi;             // the edges the search must find (worked by hand from the roll-off)
    double combStart;       // a 60 MHz sweep from here with a 1 MHz comb in it
    Then then;
};

// The edges sit half-way between grid points, so that the passband on either side of each edge is
// about 0.08 dB clear of -2 dB: more than the measurement's error, and the search must not waver.
constexpr double mid(double k) { return (k + 0.5) * kCalStep; }
const PassbandCase kPassbands[] = {
    {"symmetric, 10.49 MHz (band 3, LO type 2)", mid(-269), mid(268), 20, 556, 3.9e9,
     Then::CalibrateLosingTransfers},
    {"centre 0.7 MHz up (band 2, LO type 1)", mid(-246), mid(281), 43, 569, 2.48e9, Then::CalibrateAgain},
    // The upper edge lies below the start of the searched range: the first searched value is
    // already below -2 dB, so the upper edge stops at 511 and the centre moves 0.74 MHz down.
    {"narrow upper side (band 4, LO type 3)", mid(-262), 8.0e6, 27, 511, 5.0e9, Then::Nothing},
};

// Comb lines at whole megahertz plus 0.35 MHz from each case's start; 59 of them lie in its sweep.
constexpr double kCombOffset = 0.35e6;
constexpr int kCombLinesSwept = 59;

std::string scene_for(const PassbandCase& c) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "analyser=lumor;ifband=%.2f,%.2f;comb=%.1f,1e6,60,-45", c.loEdge, c.hiEdge,
                  c.combStart + kCombOffset);
    return buf;
}

// ---------------------------------------------------------------------------------------------
// The analyser through the public interface.

struct Trace {
    int status = -1, length = 0;
    double bin = 0, start = 0;
    std::vector<double> mn, mx;
    int index_of(double f) const { return static_cast<int>(std::lround((f - start) / bin)); }
    int peak(double f0, double f1) const {
        int a = std::max(0, index_of(f0)), b = std::min(length - 1, index_of(f1)), best = a;
        for (int i = a; i <= b; ++i)
            if (mx[i] > mx[best]) best = i;
        return best;
    }
};

class Analyser {
  public:
    explicit Analyser(const std::string& scene) {
        tqsim::set_scene(scene);
        status = tqOpenDevice(&handle);
    }
    ~Analyser() {
        if (handle >= 0) tqCloseDevice(handle);
    }
    Analyser(const Analyser&) = delete;
    Analyser& operator=(const Analyser&) = delete;

    // A flat-top window keeps the reading of a line independent of where it falls between bins.
    Trace Sweep(double start, double stop, double rbw, unsigned rejection = TQ_REJECTION_OFF) {
        Trace t;
        if ((t.status = tqConfigureCenterSpan(handle, (start + stop) / 2, stop - start)) != 0 ||
            (t.status = tqConfigureLevel(handle, -10.0, TQ_ATTEN_AUTO)) != 0 ||
            (t.status = tqConfigureGain(handle, TQ_GAIN_AUTO)) != 0 ||
            (t.status = tqConfigureSweepCoupling(handle, rbw, rbw, 0.001, TQ_RBW_NON_NATIVE, rejection)) !=
                0 ||
            (t.status = tqConfigureWindow(handle, TQ_WINDOW_FLAT_TOP)) != 0 ||
            (t.status = tqConfigureAcquisition(handle, TQ_DETECTOR_MIN_MAX, TQ_SCALE_LOG)) != 0 ||
            (t.status = tqConfigureProcUnits(handle, TQ_UNITS_POWER)) != 0 ||
            (t.status = tqInitiate(handle, TQ_MODE_SWEEP, 0)) != 0)
            return t;
        if ((t.status = tqQueryTraceInfo(handle, &t.length, &t.bin, &t.start)) != 0 || t.length <= 0)
            return t;
        t.mn.assign(t.length, NAN);
        t.mx.assign(t.length, NAN);
        t.status = tqFetchTrace(handle, t.length, t.mn.data(), t.mx.data());
        return t;
    }

    int handle = -1;
    int status = -1;
};

// Oscillator ratio of the analyser (the scenes here keep the default), which its image records and
// the library tunes with after the open.
double analyser_osc_ratio() { return tqsim::CalTruth{}.oscRatio; }

// A full-rate sweep takes the measured centre offset off its start before it chooses the first LO
// on the 20 MHz grid: LO = 20 MHz x floor(((start - offset) / osc + 10 MHz) / 20 MHz). The offset
// is a multiple of 19,531.25 Hz, a whole number of bins for any FFT of 1024 points or more, so it is
// used exactly. Sweeping from 5 kHz below and above osc x 890 MHz + offset must then tune the first
// step to 880 and to 900 MHz; an edge found one grid point off would move the offset by 19.5 kHz
// and tune both sweeps alike.
void expect_sweeps_tune_with_offset(Analyser& a, double offsetHz) {
    const double osc = analyser_osc_ratio();
    const double threshold = osc * 890e6 + offsetHz;
    struct Side {
        double start, tuned;
    };
    for (const Side& s : {Side{threshold - 5e3, 880e6}, Side{threshold + 5e3, 900e6}}) {
        SCOPED_TRACE(testing::Message() << "sweep from " << s.start << " Hz");
        const size_t before = commands_with_opcode(0x00).size();
        const Trace t = a.Sweep(s.start, s.start + 2e6, 30e3);
        ASSERT_EQ(t.status, 0);
        const auto sweeps = commands_with_opcode(0x00);
        ASSERT_EQ(sweeps.size(), before + 1);
        EXPECT_DOUBLE_EQ(first_step_tuning(sweeps.back()), s.tuned);
    }
}

// Each 20 MHz step of a sweep covers the IF from -10 MHz to +10 MHz around the measured passband
// centre. A comb of equal -45 dBm lines, one per MHz, must read flat within 0.3 dB inside every
// step (and each line within 0.5 dB of its level), even where the passband has rolled off by
// several dB towards a step's ends.
void expect_comb_flat(Analyser& a, const PassbandCase& c, double offsetHz) {
    const Trace t = a.Sweep(c.combStart, c.combStart + 60e6, 100e3);
    ASSERT_EQ(t.status, 0);
    ASSERT_GT(t.length, 0);
    for (int i = 0; i < t.length; ++i) ASSERT_TRUE(std::isfinite(t.mx[i])) << "point " << i;
    const auto sweeps = commands_with_opcode(0x00);
    ASSERT_FALSE(sweeps.empty());
    const double loFreq = first_step_tuning(sweeps.back());
    const double osc = analyser_osc_ratio();
    const double stepLow = osc * (loFreq - 10e6) + offsetHz;  // where the first step's trace begins

    std::vector<std::vector<double>> perStep;
    for (int k = 0; k < kCombLinesSwept; ++k) {
        const double f = c.combStart + kCombOffset + k * 1e6;
        const int p = t.peak(f - 250e3, f + 250e3);
        EXPECT_NEAR(t.mx[p], -45.0, 0.5) << "comb line at " << f;
        const int step = static_cast<int>(std::floor((f - stepLow) / (osc * 20e6)));
        ASSERT_GE(step, 0);
        if (step >= static_cast<int>(perStep.size())) perStep.resize(step + 1);
        perStep[step].push_back(t.mx[p]);
    }
    ASSERT_GE(perStep.size(), 3u);
    for (size_t s = 0; s < perStep.size(); ++s) {
        if (perStep[s].size() < 5) continue;  // a step the sweep only grazes
        const auto mm = std::minmax_element(perStep[s].begin(), perStep[s].end());
        EXPECT_LE(*mm.second - *mm.first, 0.3)
            << "step " << s << " of the sweep: " << perStep[s].size() << " lines from " << *mm.first << " to "
            << *mm.second << " dBm";
    }

    // With noise rejection every trace point comes from two half-overlapping 10 MHz steps, whose IF
    // offsets differ by 10 MHz: the whole comb must read flat.
    const Trace r = a.Sweep(c.combStart, c.combStart + 60e6, 100e3, TQ_REJECTION_ON);
    ASSERT_EQ(r.status, 0);
    std::vector<double> lines;
    for (int k = 0; k < kCombLinesSwept; ++k) {
        const double f = c.combStart + kCombOffset + k * 1e6;
        lines.push_back(r.mx[r.peak(f - 250e3, f + 250e3)]);
    }
    const auto mm = std::minmax_element(lines.begin(), lines.end());
    EXPECT_LE(*mm.second - *mm.first, 0.3)
        << "with rejection: lines from " << *mm.first << " to " << *mm.second;
    EXPECT_NEAR(*mm.first, -45.0, 0.5);
    EXPECT_NEAR(*mm.second, -45.0, 0.5);
}

// ---------------------------------------------------------------------------------------------

// The hand-worked edges agree with the passband truth the simulator uses (so a failure below is
// the library's, not the table's).
TEST(IfSelfCal, WorkedEdgesMatchThePassband) {
    for (const PassbandCase& c : kPassbands) {
        SCOPED_TRACE(c.what);
        const Edges e = edges_on_the_grid(c.loEdge, c.hiEdge);
        EXPECT_EQ(e.lo, c.lo);
        EXPECT_EQ(e.hi, c.hi);
        // Each found edge is clear of -2 dB on both sides.
        for (int i : {c.lo - 1, c.lo, c.hi, c.hi + 1}) {
            const double v = tqsim::truth_ifpass_db((i - 288) * kCalStep, c.loEdge, c.hiEdge);
            if (i >= 1 && i <= 575 && (i <= 65 || i >= 511)) {
                EXPECT_GT(std::fabs(v + 2.0), 0.06) << "point " << i;
            }
        }
    }
    // The symmetric passband is centred; the others move the IF by a whole number of grid halves.
    EXPECT_DOUBLE_EQ(centre_offset_hz({20, 556}), 0.0);
    EXPECT_DOUBLE_EQ(centre_offset_hz({43, 569}) / 20e6, 0.03515625);
    EXPECT_DOUBLE_EQ(centre_offset_hz({27, 511}) / 20e6, -0.037109375);
}

// After a calibration on demand the analyser is idle: nothing to fetch before the next initiate.
void expect_idle(Analyser& a) {
    int len;
    double bin, start;
    EXPECT_EQ(tqQueryTraceInfo(a.handle, &len, &bin, &start), TQ_ERR_DEVICE_NOT_CONFIGURED);
    std::vector<double> mn(16), mx(16);
    EXPECT_EQ(tqFetchTrace(a.handle, 16, mn.data(), mx.data()), TQ_ERR_DEVICE_NOT_CONFIGURED);
}

// tqSelfCal stops the sweep that was set up, calibrates with the port byte in its commands and
// leaves the analyser idle.
void calibrate_again(Analyser& a, const PassbandCase& c) {
    ASSERT_EQ(tqAbort(a.handle), 0);  // the port is configured only while idle
    ASSERT_EQ(tqConfigureIO(a.handle, TQ_PORT_EXT_TRIGGER, 0), 0);
    ASSERT_EQ(a.Sweep(c.combStart, c.combStart + 20e6, 100e3).status, 0);

    const size_t before = tqsim::command_log(0).size();
    EXPECT_EQ(tqSelfCal(a.handle), 0);
    const auto log = tqsim::command_log(0);
    std::vector<std::vector<uint8_t>> fresh;
    for (size_t i = before; i < log.size(); ++i)
        if (log[i][0] == 0x05) fresh.push_back(log[i]);
    ASSERT_EQ(fresh.size(), 2u);
    expect_self_cal_command(fresh[0], 0, TQ_PORT_EXT_TRIGGER);
    expect_self_cal_command(fresh[1], 1, TQ_PORT_EXT_TRIGGER);
    expect_idle(a);
}

// A transfer of the calibration's data that never arrives must not spoil the calibration: the
// measurement is taken again, and the caller gets constants from complete data. One that loses
// data at every try fails: the caller hears it, and what the last good measurement found stays
// in force (both checked by the caller's sweeps afterwards).
void calibrate_losing_transfers(Analyser& a) {
    tqsim::inject_fault(0, tqsim::Fault::Timeout, tqsim::pairs_sent(0) + 4);
    EXPECT_EQ(tqSelfCal(a.handle), 0);
    expect_idle(a);
    // A lost transfer every 9 pairs: every half of every try (18 pairs each) loses one.
    const uint64_t first = tqsim::pairs_sent(0) + 4;
    for (uint64_t k = 0; k < 16; ++k) tqsim::inject_fault(0, tqsim::Fault::Timeout, first + 9 * k);
    EXPECT_EQ(tqSelfCal(a.handle), TQ_ERR_DEVICE_NOT_STREAMING);
    // Each try gives up at its first loss, so how many of the faults it met depends on timing:
    // the rest must not spoil the sweeps that check what stayed in force.
    tqsim::clear_faults(0);
    expect_idle(a);
}

// At open: two self-calibrations (before and after the calibration load), each of two halves;
// then every sweep tunes with the measured passband centre and a comb reads flat in every step.
// The same holds after a calibration on demand.
TEST(IfSelfCal, PassbandWithKnownEdges) {
    for (const PassbandCase& c : kPassbands) {
        SCOPED_TRACE(c.what);
        Analyser a(scene_for(c));
        ASSERT_EQ(a.status, 0);

        // The open posts its port command last and does not wait for the send: give the transport
        // its moment (bounded) on a busy machine.
        auto log = tqsim::command_log(0);
        for (int i = 0; i < 2000 && (log.empty() || log.back()[0] != 0x15); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            log = tqsim::command_log(0);
        }
        std::vector<size_t> selfCals;
        for (size_t i = 0; i < log.size(); ++i)
            if (log[i][0] == 0x05) selfCals.push_back(i);
        ASSERT_EQ(selfCals.size(), 4u);
        for (size_t k = 0; k < 4; ++k) expect_self_cal_command(log[selfCals[k]], static_cast<int>(k % 2), 0);
        // Between the two calibrations: the calibration image, flash blocks 8 to 15 in order.
        ASSERT_EQ(selfCals[2] - selfCals[1], 9u);
        for (size_t k = 0; k < 8; ++k) {
            EXPECT_EQ(log[selfCals[1] + 1 + k][0], 0x11);
            EXPECT_EQ(u16(log[selfCals[1] + 1 + k], 4), 8 + k);
        }
        // After the second: the port command, sent although the port byte has not changed.
        ASSERT_EQ(log.size(), selfCals[3] + 2);
        EXPECT_EQ(log.back()[0], 0x15);

        const double offset = centre_offset_hz({c.lo, c.hi});
        expect_sweeps_tune_with_offset(a, offset);
        expect_comb_flat(a, c, offset);

        if (c.then == Then::Nothing) continue;
        SCOPED_TRACE(c.then == Then::CalibrateAgain ? "after tqSelfCal"
                                                    : "after tqSelfCal that lost transfers");
        if (c.then == Then::CalibrateAgain)
            calibrate_again(a, c);
        else
            calibrate_losing_transfers(a);
        expect_sweeps_tune_with_offset(a, offset);
        expect_comb_flat(a, c, offset);
    }
}

}  // namespace
