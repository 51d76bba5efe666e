// The third model in zero span and time gate on the simulator. Its first LO moves in 400 kHz
// steps while zero span plans on a 500 kHz grid, so the analyser may sit up to 200 kHz from the
// grid point: a tone at the centre must still read at its level and at 0 Hz of offset. Its
// captures take a power of two of packets (zero span 64 where the first model takes 48; the time
// gate 8,192 for a 1.1 s time-out), and a gated burst reads as on the first model.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>

#include "api_testing.h"
#include "device.h"
#include "vesk_util.h"
#include "zs_util.h"

namespace {

using zstest::Analyser;
using zstest::TimeGate;
using zstest::Trace;
using zstest::ZeroSpan;

TEST(VeskZeroSpan, AToneAtTheCentreReadsAtItsLevelAndAtNoOffsetWhereverTheLoLands) {
    // 1,000.5 MHz and 8,000.7 MHz: the analyser tunes 100 kHz and 300 kHz below the centre;
    // 12.2002 GHz: 200 kHz above it.
    Analyser a("analyser=vesk;tone=1000.5e6,-30;tone=8000.7e6,-30;tone=12200.2e6,-30");
    ASSERT_EQ(a.status, 0);
    for (double centre : {1000.5e6, 8000.7e6, 12200.2e6}) {
        SCOPED_TRACE(centre);
        ZeroSpan c;
        c.centre = centre;
        ASSERT_EQ(a.Configure(c), 0);
        Trace t = a.Fetch();
        ASSERT_EQ(t.status, 0);
        ASSERT_GT(t.length, 0);
        const double mean = std::accumulate(t.mx.begin(), t.mx.end(), 0.0) / t.length;
        EXPECT_NEAR(mean, -30.0, 1.0);

        c.rbw = c.vbw = 200e3;
        c.output = TQ_ZERO_SPAN_FREQUENCY;
        ASSERT_EQ(a.Configure(c), 0);
        t = a.Fetch();
        ASSERT_EQ(t.status, 0);
        const double offset = std::accumulate(t.mx.begin(), t.mx.end(), 0.0) / t.length;
        EXPECT_NEAR(offset, 0.0, 600.0);
    }
    EXPECT_TRUE(tqsim::suspicious(0).empty()) << tqsim::suspicious(0).front();
}

TEST(VeskZeroSpan, CapturesTakeAPowerOfTwoOfPackets) {
    Analyser a("analyser=vesk;tone=900e6,-30");
    ASSERT_EQ(a.status, 0);
    // 1.8 ms is 8 packets, and an RBW of 100 kHz needs a lead-in of 32: 40 packets, 64 sent.
    ZeroSpan c;
    c.sweepTime = 1.8e-3;
    ASSERT_EQ(a.Configure(c), 0);
    ASSERT_EQ(a.Fetch().status, 0);
    const vesktest::Record r = vesktest::record(vesktest::last_acquisition(), 0);
    EXPECT_EQ(r.packetsPerStep, 64);
    EXPECT_EQ(r.stepCount, 1);
    EXPECT_EQ(r.control[0] & 0x03, 1);  // a power of two
    EXPECT_EQ(r.control[1] >> 4, 6);

    // A time gate of 1.1 s waits through 294 pairs: the capture holds 295 (4,720 packets),
    // rounded up to 8,192. Planned only: such a capture takes two seconds of data.
    TimeGate g;
    g.timeout = 1.1;
    ASSERT_EQ(a.Configure(g), 0);
    const Device* d = tq_api_testing::device_of(a.handle);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->sweepInfo.packetsPerStep, 8192);
    EXPECT_EQ(d->command.records()[0].packetsPerStep, 8192);
}

TEST(VeskTimeGate, BurstInsideTheGateIsReadAndOneOutsideItIsGone) {
    // Tone A is on from 50 to 350 us of every millisecond, tone B from 500 to 800 us; the gate,
    // 100 to 300 us after each trigger edge, holds only A.
    Analyser a("analyser=vesk;trigger=1e-3;pulse=7998e6,-30,1e-3,300e-6,offset=50e-6;"
               "pulse=8002e6,-30,1e-3,300e-6,offset=500e-6");
    ASSERT_EQ(a.status, 0);
    TimeGate g;
    g.centre = 8000e6;
    g.port = TQ_PORT_EXT_TRIGGER;
    ASSERT_EQ(a.Configure(g), 0);
    for (int fetch = 0; fetch < 3; ++fetch) {
        SCOPED_TRACE(fetch);
        Trace t = a.Fetch();
        ASSERT_EQ(t.status, 0);
        EXPECT_NEAR(zstest::peak_near(t, 7998e6), -30.0, 1.0);
        EXPECT_LE(zstest::peak_near(t, 8002e6), -70.0);
    }
    EXPECT_TRUE(tqsim::suspicious(0).empty()) << tqsim::suspicious(0).front();
}

}  // namespace
