// The analyser's firmware model: tuning decode, step plans and packet generation.
#pragma once

#include "sim_state.h"

namespace tqsim {
namespace detail {

struct Tuning {
    int loType = 0, gain = 1, attIndex = 0;
    double tuned = 0;  // frequency at the IF centre, on the analyser's clock
    double shift = 0;  // first-IF shift of this LO plan (0 for the normal plan)
    int attDb = 0;     // third model: the attenuator in dB (its control word carries dB)
};

Tuning decode_tuning(const Record& r, uint64_t stepInRecord);

// ---- first model's physics (cal_image.cpp) ----
// Gain in dB from the input to a raw result for a component at RF `rf` landing `fIf` from the IF
// centre (a mirror lands at -rf - tuned) in a step tuned to `tuned` with a first-IF shift: every
// stage but the final IF passband.
double lumo_gain_db(int loType, double rf, double fIf, double tuned, double shift, int gain, int attIndex,
                    double tempC);
// Gain of the attenuator and gain stages alone.
double lumo_stage_gain_db(int gain, int attIndex, double rf, double tempC);

// ---- third model ----
// Its twelve RF paths (preselector and conversion plan), chosen by the band-select bits (byte 3
// bits 5-7) and the LO-select bits (byte 1 bits 0-3) of a step record's control word.
constexpr int kVeskPaths = 12;
// The path a control word selects, or -1 when its band-select/LO-select pair names none.
int vesk_path(const uint8_t ctrl[4]);
// Path (as loType), attenuator and tuning of step `stepInRecord` of a third-model record: first LO
// in 400 kHz units, second LO in 5 MHz units, never halved.
Tuning decode_tuning_vesk(const Record& r, uint64_t stepInRecord);
// The gain byte of the rough-gain list that leaves a signal at its input level (gain 0, rough gain
// 0); every count above it lowers the IF gain by kVeskGainDbPerCount dB, every count below raises it.
constexpr uint8_t kVeskReferenceGainByte = 0x84;
constexpr double kVeskGainDbPerCount = 0.25;
// The rough-gain runs of a command block (bytes 528-783) and how many steps they cover.
std::vector<std::pair<uint64_t, uint8_t>> vesk_rough_runs(const uint8_t* command, uint64_t* covered);
// The final IF filter of the third model: flat to +-10 MHz (-2 dB at +-11.5 MHz). It has no IF
// self-calibration, so the passband it analyses must not need one.
constexpr double kVeskIfLow = -11.5e6, kVeskIfHigh = 11.5e6;
// Gives the calling thread the highest ordinary priority the process may give it (nice -20, or the
// nearest it may have). The analyser's own work runs so: the producers when they may not run at a
// real-time priority, and the noise tables (a stream may soon wait for them; never real-time: they
// take a while).
void raise_nice();
// Starts making the shaped noise tables an analyser of the scene may need (the first model's: one
// per signal path of its passband; the third model's: one flat table) in the background, so that a
// step that needs one does not wait for its synthesis in the middle of a fetch.
void prepare_noise(const Scene& sc, const AnalyserSpec& a);
// Noise tables being made in the background.
std::atomic<int>& background_jobs();
std::shared_ptr<const StepPlan> build_plan(const Cmd& c, const Scene& sc, const AnalyserSpec& a,
                                           uint64_t step);
// Writes one 32 KiB packet; tStart is the sample index within the step of its first sample, abs0
// its index on the analyser's sample time line.
void generate_packet(uint8_t* dst, const StepPlan& sp, uint64_t tStart, uint64_t abs0, uint64_t noiseKey,
                     const PacketMeta& m);

}  // namespace detail
}  // namespace tqsim
