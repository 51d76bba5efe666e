// Per-step patch list shared by the plans (which fill it) and the calibration objects
// (which turn it into the correction vector).
#pragma once

#include <cstdint>
#include <vector>

#include "tq_lib.h"

// One entry per step of a plan's command, in step order.
struct Patch {
    int32_t binCount = 0;      // correction values this step contributes: fftSize / (4 x decimation)
    int32_t band = 0;          // software band: selects gain, attenuation, RF and IF table
    int32_t ifOffsetBins = 0;  // SweepInfo::ifOffsetBins when the patch was made
    double centerFreq = 0.0;   // Hz, RF frequency at the centre of the analysed band
    double ifShift = 0.0;      // Hz, moves only the IF-table lookup (spur-avoidance captures)
};

struct PatchInfo {
    std::vector<Patch> patches;

    int NumPatches() const { return static_cast<int>(patches.size()); }

    // An index outside the list is a planning bug: stop rather than read past the list, in
    // every build type.
    const Patch& operator[](int index) const {
        TQ_ASSERT(index >= 0 && index < (int)patches.size());
        return patches[static_cast<size_t>(index)];
    }
};
