// The analyser's firmware model: tuning decode, step plans and packet generation.
#pragma once

#include "sim_state.h"

namespace tqsim {
namespace detail {

struct Tuning {
    int loType = 0, gain = 1, attIndex = 0;
    double tuned = 0;  // frequency at the IF centre, on the analyser's clock
    double shift = 0;  // first-IF shift of this LO plan (0 for the normal plan)
};

Tuning decode_tuning(const Record& r, uint64_t stepInRecord);
// Starts making the IF-shaped noise of a passband in the background, so that a step that needs it
// does not wait for its synthesis in the middle of a fetch.
void prepare_noise(double lowEdgeHz, double highEdgeHz);
std::shared_ptr<const StepPlan> build_plan(const Cmd& c, const Scene& sc, const AnalyserSpec& a,
                                           uint64_t step);
// Writes one 32 KiB packet; tStart is the sample index within the step of its first sample, abs0
// its index on the analyser's sample time line.
void generate_packet(uint8_t* dst, const StepPlan& sp, uint64_t tStart, uint64_t abs0, uint64_t noiseKey,
                     const PacketMeta& m);

}  // namespace detail
}  // namespace tqsim
