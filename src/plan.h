// The acquisition plan the device core makes for the running mode and lends to its engines: trace
// length, FFT size and bins, the LO and IF placement, the patches and the spur-avoidance captures. Kept
// apart from the device core so that the engines, which only read the plan, need nothing above it.
#pragma once

#include <cstdint>

#include "tq_defs.h"  // PatchInfo
#include "wire.h"

// Spur-avoidance captures of the current sweep; they are the first steps of every sweep.
struct residualProc_t {
    int32_t count = 0;
    int32_t stepIndex[32] = {};  // ordinary step (counted over all steps) that capture j patches
    int32_t tableRow[32] = {};   // its row of the model's residual table
};

struct SweepInfo {
    int traceLength = 0;
    int fftSize = 16384;
    int samplesPerStep = PACKET_SAMPLES;
    int packetsPerStep = 0;
    int stepCount = 32;
    double binSize = 4882.8125;
    double firstBinFreq = 0.0;
    int decimation = 0;
    double loFreq = 0.0;
    int band = 0;
    int bandRecords = 0;
    int startBin = 0;
    int stepWord = 0;
    double ifOffsetFrac = 0.0;
    int ifOffsetBins = 0;
    double ifShift = 0.0;
    double selfCalIfFrac = 0.0;
    double streamingCenter = 0.0;
    PatchInfo patchInfo;

    // The defaults of a fresh device (streaming centre and patch list are kept).
    void ResetPlan();
};
