// Speed of the audio engine's stages, and a paced run on the simulator.
//
// ChannelMixer: one mixer branch (oscillator table, IIR at 80 MS/s decimated by 25, 1,023-tap
// FIR decimated by 5) over 128 ms blocks on one core. Counter x80MSps: input samples per second
// as a multiple of the stream's 80 MS/s (the goal is >= 2: each of the two mixers keeps up with
// twice the stream on one core).
// Demodulator/TYPE: the demodulator stage (fine tuning, 1,023-tap IF filter, demodulation,
// audio filters) per 128 ms block. Counter ms_per_block (the goal is <= 10) and x_realtime
// (128 ms over it).
// PacedRun: TQ_BENCH_PACED_SECONDS (default 60) of FM audio fetched through the public
// interface from the simulator at the analyser's own pace (pace=realtime). Counters: blocks
// (audio blocks fetched), skipped (blocks a stage skipped), failed (fetches that did not return
// 0), lost (packets the analyser's FIFOs lost because the host had no transfer queued in time);
// the goal for the last three is 0 on an idle machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "device.h"
#include "engine_audio.h"
#include "tq_api.h"
#include "tqsim.h"

namespace tq_api_testing {
Device* device_of(int handle);
}

namespace {

namespace au = tq::audio;
using Clock = std::chrono::steady_clock;

void ChannelMixer(benchmark::State& state) {
    auto block = tq::dsp::make_buffer<float>(au::kBlockSamples);
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.01f);
    for (int i = 0; i < au::kBlockSamples; ++i) block[i] = g(rng) + 0.3f * std::cos(0.25f * i);
    std::vector<float> cosine(au::kCoarsePeriod), sine(au::kCoarsePeriod);
    au::fill_coarse_table(-100, cosine.data(), sine.data());
    std::vector<float> out(au::kChannelSamples);
    au::ChannelMixer mixer;
    for (auto _ : state) {
        mixer.Process(block.get(), cosine.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["x80MSps"] = benchmark::Counter(static_cast<double>(au::kBlockSamples) / 80e6,
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(ChannelMixer)->Unit(benchmark::kMillisecond)->UseRealTime();

void Demodulator(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    AudioConfig config{type, 97.1e6, 160000.0, 50.0, 8000.0, 75.0};
    auto tuning = au::make_tuning(config, 97.2e6, 1.0, nullptr);
    au::Demodulator demod(*tuning);
    std::vector<float> i(au::kChannelSamples), q(au::kChannelSamples), audio(au::kAudioSamples);
    std::mt19937 rng(2);
    std::normal_distribution<float> g(0.0f, 1e-4f);
    // An FM carrier 100 Hz off the channel centre, deviation 10 kHz, 1 kHz tone.
    for (int n = 0; n < au::kChannelSamples; ++n) {
        const double t = n / au::kChannelRate;
        const double phi = 2 * M_PI * 100 * t + 10.0 * std::sin(2 * M_PI * 1000 * t);
        i[n] = 0.01f * static_cast<float>(std::cos(phi)) + g(rng);
        q[n] = 0.01f * static_cast<float>(std::sin(phi)) + g(rng);
    }
    for (auto _ : state) {
        demod.Process(i.data(), q.data(), *tuning, false, audio.data());
        benchmark::DoNotOptimize(audio.data());
    }
    state.counters["ms_per_block"] =
        benchmark::Counter(1e-3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] = benchmark::Counter(0.128, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(Demodulator)
    ->Arg(TQ_DEMOD_AM)
    ->Arg(TQ_DEMOD_FM)
    ->Arg(TQ_DEMOD_USB)
    ->ArgName("type")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void PacedRun(benchmark::State& state) {
    const char* env = std::getenv("TQ_BENCH_PACED_SECONDS");
    const double seconds = env ? std::atof(env) : 60.0;
    tqsim::set_scene("fm=97.1e6,-30,10e3,1000;pace=realtime");
    int handle = -1;
    if (tqOpenDevice(&handle) != 0) {
        state.SkipWithError("no analyser");
        return;
    }
    tqConfigureLevel(handle, -20.0, TQ_ATTEN_AUTO);
    tqConfigureDemod(handle, TQ_DEMOD_FM, 97.1e6, 160000.0f, 8000.0f, 50.0f, 75.0f);
    std::vector<float> audio(au::kAudioSamples);
    double blocks = 0, failed = 0, skipped = 0;
    const uint64_t lostBefore = tqsim::fifo_lost_packets(0);
    for (auto _ : state) {
        if (tqInitiate(handle, TQ_MODE_AUDIO_DEMOD, 0) != 0) {
            state.SkipWithError("initiate failed");
            break;
        }
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < until) {
            if (tqFetchAudio(handle, audio.data()) != 0) ++failed;
            ++blocks;
        }
        Device* d = tq_api_testing::device_of(handle);
        if (d && d->demodEngine) skipped = static_cast<double>(d->demodEngine->BlocksSkipped());
        tqAbort(handle);
    }
    tqCloseDevice(handle);
    state.counters["blocks"] = blocks;
    state.counters["skipped"] = skipped;
    state.counters["failed"] = failed;
    state.counters["lost"] = static_cast<double>(tqsim::fifo_lost_packets(0) - lostBefore);
}
BENCHMARK(PacedRun)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
