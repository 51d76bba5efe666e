// Helpers of the zero-span and time-gate tests: an analyser on a simulator scene, configured for
// one of the two modes through the public interface, and the traces it returns.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "sweep_util.h"
#include "tq_api.h"
#include "tqsim.h"

namespace zstest {

constexpr double kRate = 80e6;      // analyser samples per second
constexpr int kPacketSamples = 18688;

struct ZeroSpan {
    double centre = 900e6;
    double rbw = 100e3, vbw = 100e3;
    double sweepTime = 1e-3;
    unsigned trigger = TQ_TRIGGER_NONE;
    unsigned edge = TQ_EDGE_RISING;
    double level = -50.0;
    double timeout = 0.005;
    unsigned scale = TQ_SCALE_LOG;
    unsigned output = TQ_ZERO_SPAN_AMPLITUDE;
    double refLevel = -20.0;
    unsigned port = 0;  // port byte for tqConfigureIO (TQ_PORT_EXT_TRIGGER for external marks)
};

struct TimeGate {
    double centre = 900e6, span = 10e6;
    double rbw = 39453.125, vbw = 39453.125;  // native: a 4096-point FFT
    unsigned rbwType = TQ_RBW_NATIVE;
    double delay = 100e-6, length = 200e-6, timeout = 0.01;
    unsigned scale = TQ_SCALE_LOG;
    double refLevel = -20.0;
    unsigned port = 0;
};

struct Trace : sweeptest::Trace {
    // Time line sample (analyser samples since attach) at which the fetched capture began.
    uint64_t captureStart = 0;
};

class Analyser : public sweeptest::Analyser {
public:
    using sweeptest::Analyser::Analyser;
    using sweeptest::Analyser::Configure;

    // The port changes only while idle: the running mode stops first.
    int Port(unsigned port) {
        tqAbort(handle);
        return tqConfigureIO(handle, port, 0);
    }

    int Configure(const ZeroSpan& c) {
        int s;
        if ((s = tqConfigureCenterSpan(handle, c.centre, 20e6)) != 0) return s;
        if ((s = tqConfigureLevel(handle, c.refLevel, TQ_ATTEN_AUTO)) != 0) return s;
        if ((s = tqConfigureGain(handle, TQ_GAIN_AUTO)) != 0) return s;
        if ((s = tqConfigureSweepCoupling(handle, c.rbw, c.vbw, c.sweepTime, TQ_RBW_NON_NATIVE, 0)) != 0) return s;
        if ((s = tqConfigureAcquisition(handle, TQ_DETECTOR_MIN_MAX, c.scale)) != 0) return s;
        if ((s = tqConfigureTrigger(handle, c.trigger, c.edge, c.level, c.timeout)) != 0) return s;
        if ((s = Port(c.port)) != 0) return s;
        return tqInitiate(handle, TQ_MODE_ZERO_SPAN, c.output);
    }

    int Configure(const TimeGate& c) {
        int s;
        if ((s = tqConfigureCenterSpan(handle, c.centre, c.span)) != 0) return s;
        if ((s = tqConfigureLevel(handle, c.refLevel, TQ_ATTEN_AUTO)) != 0) return s;
        if ((s = tqConfigureGain(handle, TQ_GAIN_AUTO)) != 0) return s;
        if ((s = tqConfigureSweepCoupling(handle, c.rbw, c.vbw, 1e-3, c.rbwType, 0)) != 0) return s;
        if ((s = tqConfigureAcquisition(handle, TQ_DETECTOR_MIN_MAX, c.scale)) != 0) return s;
        if ((s = tqConfigureTimeGate(handle, c.delay, c.length, c.timeout)) != 0) return s;
        if ((s = Port(c.port)) != 0) return s;
        return tqInitiate(handle, TQ_MODE_TIME_GATE, 0);
    }

    Trace Fetch() {
        Trace t;
        t.status = tqQueryTraceInfo(handle, &t.length, &t.bin, &t.start);
        if (t.status != 0 || t.length <= 0) return t;
        t.mn.assign(static_cast<size_t>(t.length), NAN);
        t.mx.assign(static_cast<size_t>(t.length), NAN);
        // Every packet the analyser made so far was delivered, so the capture begins here.
        t.captureStart = tqsim::packets_sent(0) * kPacketSamples;
        t.status = tqFetchTrace(handle, t.length, t.mn.data(), t.mx.data());
        return t;
    }
};

// Power of a -L dBm level as half its amplitude: a linear-phase filter's step response crosses
// it where the step happened.
inline double half_amplitude(double dbm) { return dbm - 20.0 * std::log10(2.0); }

// Peak of the maximum trace within `bins` bins of frequency f.
inline double peak_near(const Trace& t, double f, int bins = 2) {
    const int c = static_cast<int>(std::lround((f - t.start) / t.bin));
    double best = -INFINITY;
    for (int i = std::max(0, c - bins); i <= std::min(t.length - 1, c + bins); ++i)
        best = std::max(best, t.mx[static_cast<size_t>(i)]);
    return best;
}

// First index from `from` on whose value is above `level`; -1 when none.
inline int first_above(const std::vector<double>& v, double level, int from = 0) {
    for (int i = std::max(from, 0); i < static_cast<int>(v.size()); ++i)
        if (v[static_cast<size_t>(i)] > level) return i;
    return -1;
}

}  // namespace zstest
