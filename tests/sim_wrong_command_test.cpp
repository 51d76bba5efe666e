// Deliberately wrong commands get a wrong answer from the analyser, so that a library building them
// fails its own tests: each case sends the right command and a wrong variant and compares what a
// host would measure.
#include <gtest/gtest.h>
#include <libusb.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tqsim.h"
#include "tqsim_testkit.h"

using namespace tqsim::testkit;

namespace {

// Packets the analyser sends for a command (reads until a pair comes back empty).
double packets(libusb_device_handle* h, const Command& c) {
    EXPECT_EQ(send(h, c), 0);
    std::vector<uint8_t> a(kTransfer), b(kTransfer);
    double n = 0;
    for (int i = 0; i < 64; ++i) {
        PairResult r = read_pair(h, a.data(), b.data());
        if (r.lengthA + r.lengthB == 0) break;
        n += (r.lengthA + r.lengthB) / kPacket;
    }
    return n;
}

// Level (dB full scale) of the self-calibration tone where the host expects it in step 280 of the
// first half: 312.5 kHz below the IF centre.
double selfcal_tone(libusb_device_handle* h, const Command& c) {
    EXPECT_EQ(send(h, c), 0);
    std::vector<uint8_t> a(kTransfer), b(kTransfer);
    std::vector<int16_t> s;
    for (int pair = 0; pair < 18; ++pair) {
        EXPECT_EQ(read_pair(h, a.data(), b.data()).statusA, 0);
        if (pair == 17) s = pair_samples(a.data(), b.data());  // steps 272..287
    }
    const double f = 20e6 + (280 - 288) * 39062.5;
    return measure_tone(s.data() + (280 - 272) * kPacketSamples, 16384, f - 5e3, f + 5e3).levelDb;
}

// Rises of the overflow counter during a self-calibration half.
double selfcal_overflows(libusb_device_handle* h, const Command& c) {
    EXPECT_EQ(send(h, c), 0);
    std::vector<uint8_t> a(kTransfer), b(kTransfer);
    uint16_t first = 0, last = 0;
    for (int pair = 0; pair < 18; ++pair) {
        EXPECT_EQ(read_pair(h, a.data(), b.data()).statusA, 0);
        if (pair == 0) first = overflow_of(a.data());
        last = overflow_of(b.data() + 7 * kPacket);
    }
    return uint16_t(last - first);
}

// Whether the trailers of a stream's first pairs carry trigger marks.
double trigger_marks(libusb_device_handle* h, const Command& c) {
    Command port(0x15, 0);
    port.b[16] = 0x40;
    EXPECT_EQ(send(h, port), 0);
    EXPECT_EQ(send(h, c), 0);
    std::vector<uint8_t> a(kTransfer), b(kTransfer);
    int marked = 0;
    for (int pair = 0; pair < 3; ++pair) {
        read_pair(h, a.data(), b.data());
        for (int k = 0; k < 8; ++k) marked += u16(a.data() + k * kPacket, 32748) != 0;
    }
    return marked;
}

Command sweep(int kind, int e, uint16_t ppf, uint16_t steps) {
    uint8_t ctrl[4];
    control_bytes(ctrl, kind, e, 0, 1, 10);
    const LoWords w = lo_words(900e6, 0);
    Command c(0x00, 1);
    c.record(ctrl, w.lo2, w.lo1, 200, ppf, steps);
    return c;
}

// The self-calibration command of the first half, with its published record (control bytes
// 01 00 89 7C, second LO 23,000, first LO 24,400, no LO step, one packet, 288 steps).
Command selfcal(uint16_t lo1 = 24400, int attDb = 30) {
    uint8_t ctrl[4];
    control_bytes(ctrl, 1, 0, 0, 1, attDb);
    Command c(0x05, 0);
    c.record(ctrl, 23000, lo1, 0, 1, 288);
    return c;
}

Command stream(uint8_t recordPort) {
    uint8_t ctrl[4];
    control_bytes(ctrl, 0, 4, 0, 1, 10, recordPort);
    const LoWords w = lo_words(900e6, 0);
    Command c(0x00, 2);
    c.record(ctrl, w.lo2, w.lo1, 200, 16, 4096);
    return c;
}

struct WrongCase {
    const char* name;
    const char* scene;
    std::function<Command()> right, wrong;
    std::function<double(libusb_device_handle*, const Command&)> answer;
    double minDifference;  // the wrong command's answer differs at least this much
};

const WrongCase kCases[] = {
    // 48 packets per step need kind 3; kind 1 with exponent 5 captures 32.
    {"kind bits", "analyser=lumor", [] { return sweep(3, 5, 48, 4); }, [] { return sweep(1, 5, 48, 4); },
     packets, 64},
    // Exponent 3 where 16 packets per step need 4: half the packets.
    {"exponent", "analyser=lumor", [] { return sweep(1, 4, 16, 4); }, [] { return sweep(1, 3, 16, 4); },
     packets, 32},
    // A first LO 100 kHz off moves the calibration tone away from where the host measures it.
    {"self-calibration first LO", "analyser=lumor;noise=-200", [] { return selfcal(); },
     [] { return selfcal(24401); }, selfcal_tone, 40},
    // No attenuation during the self-calibration: the tone clips the converter.
    {"self-calibration attenuation", "analyser=lumor", [] { return selfcal(); },
     [] { return selfcal(24400, 0); }, selfcal_overflows, 1},
    // The trigger input enabled by the port command but missing from the record: no marks.
    {"port bits missing from a record", "analyser=lumor;trigger=0.0001", [] { return stream(0x40); },
     [] { return stream(0x00); }, trigger_marks, 20},
};

class SimWrongCommands : public ::testing::TestWithParam<WrongCase> {};

TEST_P(SimWrongCommands, GetAWrongAnswer) {
    const WrongCase& wc = GetParam();
    double answers[2];
    for (int wrong = 0; wrong < 2; ++wrong) {
        tqsim::set_scene(wc.scene);
        libusb_device_handle* h = open_analyser();
        ASSERT_NE(h, nullptr);
        answers[wrong] = wc.answer(h, wrong ? wc.wrong() : wc.right());
        close_analyser(h);
    }
    EXPECT_GE(std::fabs(answers[1] - answers[0]), wc.minDifference)
        << wc.name << ": right " << answers[0] << ", wrong " << answers[1];
}

INSTANTIATE_TEST_SUITE_P(Table, SimWrongCommands, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WrongCase>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p; ++p) n += std::isalnum(*p) ? *p : '_';
                             return n;
                         });

}  // namespace
