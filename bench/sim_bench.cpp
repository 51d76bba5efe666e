// Simulator throughput and cost.
//
// Stream*: streamed transfer pairs per second at the fast pace on one pumping thread, reported as
// pairs/s and MS/s against the analyser's own 80 MS/s (goal: at least 4x).
// Band*: the band scene (tqsim::kBandScene: eight signals and input noise, two analysers on one
// antenna) at the fast pace: BandOneAnalyser on one thread (analyser 0 tuned to 97.1 MHz),
// BandTwoAnalysers with both streaming at once, one thread each (analyser 1 tuned to 120 MHz);
// counter MS/s_per_analyser (goal: at least 2 x 80 MS/s).
// Paced*: streams through the library at the analyser's pace for TQ_BENCH_PACED_SECONDS (default
// 10): PacedAudio (the audio example's scene, FM at 97.1 MHz), PacedRaw20 (the raw 20 MHz stream),
// PacedBand (the band scene, audio on both analysers: FM at 97.1 MHz and AM at 119.7 MHz).
// Counters: fetched, failed (fetches that did not return 0; of them framing: -13, not_streaming:
// -2), lost (packets the analyser's FIFOs
// lost because the host had no transfer queued in time), behind_ms (how far the simulator fell
// behind the analyser's clock), and the CPU seconds per second of stream on the host's transport
// threads (all analysers together), inside the simulator (sim_cpu/s) and in the library's own work
// (lib_cpu/s).
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tq_api.h"
#include "tqsim.h"
#include "tqsim_testkit.h"

using namespace tqsim::testkit;

namespace {

struct Slot {
    std::vector<uint8_t> a = std::vector<uint8_t>(kTransfer), b = std::vector<uint8_t>(kTransfer);
    libusb_transfer* ta = libusb_alloc_transfer(0);
    libusb_transfer* tb = libusb_alloc_transfer(0);
    int doneA = 0, doneB = 0;
};

// Streams from the nth analyser, tuned to `tuned` Hz (LO type 0) with a gain and attenuation, until
// `more()` says stop; returns the pairs received, or -1 without an analyser.
template <class More>
int64_t stream_from(int nth, double tuned, More more, int gain = 1, int attDb = 10) {
    libusb_device_handle* h = open_analyser(nth);
    if (!h) return -1;
    uint8_t ctrl[4];
    control_bytes(ctrl, 0, 4, 0, gain, attDb);
    const LoWords w = lo_words(tuned, 0);
    Command c(0x00, 2);
    c.record(ctrl, w.lo2, w.lo1, 200, 16, 4096);
    send(h, c);
    std::vector<Slot> slots(16);
    auto submit = [&](Slot& s) {
        s.doneA = s.doneB = 0;
        libusb_fill_bulk_transfer(s.ta, h, 0x81, s.a.data(), kTransfer, set_flag, &s.doneA, 250);
        libusb_fill_bulk_transfer(s.tb, h, 0x82, s.b.data(), kTransfer, set_flag, &s.doneB, 250);
        libusb_submit_transfer(s.ta);
        libusb_submit_transfer(s.tb);
    };
    auto wait = [](Slot& s) {
        while (!__atomic_load_n(&s.doneA, __ATOMIC_ACQUIRE))
            libusb_handle_events_completed(nullptr, &s.doneA);
        while (!__atomic_load_n(&s.doneB, __ATOMIC_ACQUIRE))
            libusb_handle_events_completed(nullptr, &s.doneB);
    };
    for (auto& s : slots) submit(s);
    size_t next = 0;
    int64_t pairs = 0;
    while (more()) {
        Slot& s = slots[next];
        wait(s);
        benchmark::DoNotOptimize(s.a[100]);
        submit(s);
        next = (next + 1) % slots.size();
        ++pairs;
    }
    c.b[16] |= 1;
    send(h, c);
    for (auto& s : slots) {
        wait(s);
        libusb_free_transfer(s.ta);
        libusb_free_transfer(s.tb);
    }
    close_analyser(h);
    return pairs;
}

void rate_counters(benchmark::State& state, double pairs, double analysers) {
    state.counters["pairs/s"] = benchmark::Counter(pairs, benchmark::Counter::kIsRate);
    state.counters["MS/s"] = benchmark::Counter(pairs * 299008 / 1e6, benchmark::Counter::kIsRate);
    state.counters["x80MS/s"] = benchmark::Counter(pairs * 299008 / 80e6, benchmark::Counter::kIsRate);
    if (analysers > 1)
        state.counters["MS/s_per_analyser"] =
            benchmark::Counter(pairs * 299008 / 1e6 / analysers, benchmark::Counter::kIsRate);
}

void stream_pairs(benchmark::State& state, const std::string& scene, double tuned = 1e9, int gain = 1,
                  int attDb = 10) {
    tqsim::set_scene(scene);
    tqsim::wait_background_work();
    const int64_t pairs = stream_from(
        0, tuned, [&] { return state.KeepRunning(); }, gain, attDb);
    if (pairs < 0) {
        state.SkipWithError("no analyser");
        return;
    }
    rate_counters(state, double(pairs), 1);
}

void BM_StreamNoiseOnly(benchmark::State& state) { stream_pairs(state, "analyser=lumor"); }
void BM_StreamOneTone(benchmark::State& state) { stream_pairs(state, "analyser=lumor;tone=1.0013e9,-30"); }
// Input noise well above the converter's: the IF-shaped noise instead of white.
void BM_StreamShapedNoise(benchmark::State& state) { stream_pairs(state, "analyser=lumor;noise=-120"); }
void BM_StreamThreeTones(benchmark::State& state) {
    stream_pairs(state, "analyser=lumor;tone=1.0013e9,-30;tone=995e6,-50;tone=1.007e9,-60");
}
// The audio example's own scene: an FM and an AM station.
void BM_StreamTwoStations(benchmark::State& state) {
    stream_pairs(state, "analyser=lumor;fm=97.1e6,-30,75e3,1000;am=97.3e6,-30,0.6,400", 97.1e6);
}

// The band at the setting the library takes for a reference level of -20 dBm (gain 3, no
// attenuation): the input noise above the converter's, the most signals above its floor.
const std::string kBandFast = std::string(tqsim::kBandScene) + ";pace=fast";

void BM_BandOneAnalyser(benchmark::State& state) { stream_pairs(state, kBandFast, 97.1e6, 3, 0); }

void BM_BandTwoAnalysers(benchmark::State& state) {
    tqsim::set_scene(kBandFast);
    tqsim::wait_background_work();
    // The benchmark's clock runs while both stream; the second thread streams as long as the first.
    std::atomic<bool> going{true};
    int64_t second = 0;
    std::thread other([&] {
        second = stream_from(
            1, 120e6, [&] { return going.load(); }, 3, 0);
    });
    const int64_t first = stream_from(
        0, 97.1e6, [&] { return state.KeepRunning(); }, 3, 0);
    going = false;
    other.join();
    if (first < 0 || second < 0) {
        state.SkipWithError("no analyser");
        return;
    }
    rate_counters(state, double(first + second), 2);
}

double paced_seconds() {
    const char* env = std::getenv("TQ_BENCH_PACED_SECONDS");
    return env ? std::atof(env) : 10.0;
}

// One stream through the library on each analyser of `scene` (`starts[i]` starts it, `fetch`
// takes one result), all at once for paced_seconds().
using Start = int (*)(int handle);
using FetchFn = int (*)(int handle, std::vector<float>& buf);

void paced(benchmark::State& state, const std::string& scene, const std::vector<Start>& starts,
           FetchFn fetch) {
    tqsim::set_scene(scene);
    tqsim::wait_background_work();
    const size_t n = starts.size();
    std::vector<int> h(n, -1);
    for (size_t i = 0; i < n; ++i)
        if (tqOpenDevice(&h[i]) != 0) {
            state.SkipWithError("open failed");
            for (int x : h) tqCloseDevice(x);
            return;
        }
    std::vector<uint64_t> lostBefore(n), behindBefore(n);
    for (size_t i = 0; i < n; ++i) {
        lostBefore[i] = tqsim::fifo_lost_packets(static_cast<int>(i));
        behindBefore[i] = tqsim::fallen_behind_ns(static_cast<int>(i));
    }
    std::vector<double> fetched(n), failed(n), framing(n), notStreaming(n);
    std::vector<int> started(n, 0);
    tqsim::HostCpu cpu0, cpu1;
    double seconds = 0;
    for (auto _ : state) {
        cpu0 = tqsim::host_cpu();
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (size_t i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                if ((started[i] = starts[i](h[i])) != 0) return;
                std::vector<float> buf(299008);
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::duration<double>(paced_seconds());
                while (std::chrono::steady_clock::now() < until) {
                    const int s = fetch(h[i], buf);
                    failed[i] += s != 0;
                    framing[i] += s == TQ_ERR_PACKET_FRAMING;
                    notStreaming[i] += s == TQ_ERR_DEVICE_NOT_STREAMING;
                    ++fetched[i];
                }
            });
        for (std::thread& t : threads) t.join();
        cpu1 = tqsim::host_cpu();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (int x : h) tqAbort(x);
    }
    double lost = 0, behind = 0, all = 0, bad = 0, f13 = 0, f2 = 0;
    for (size_t i = 0; i < n; ++i) {
        if (started[i] != 0) state.SkipWithError("initiate failed");
        lost += double(tqsim::fifo_lost_packets(static_cast<int>(i)) - lostBefore[i]);
        behind += double(tqsim::fallen_behind_ns(static_cast<int>(i)) - behindBefore[i]) * 1e-6;
        all += fetched[i];
        bad += failed[i];
        f13 += framing[i];
        f2 += notStreaming[i];
    }
    for (int x : h) tqCloseDevice(x);
    state.counters["fetched"] = all;
    state.counters["failed"] = bad;
    state.counters["framing"] = f13;
    state.counters["not_streaming"] = f2;
    state.counters["lost"] = lost;
    state.counters["behind_ms"] = behind;
    const double sim = cpu1.inSimulator - cpu0.inSimulator, total = cpu1.total - cpu0.total;
    state.counters["sim_cpu/s"] = seconds > 0 ? sim / seconds : 0;
    state.counters["lib_cpu/s"] = seconds > 0 ? (total - sim) / seconds : 0;
}

int start_audio(int h, int type, double freq, float ifbw) {
    int s;
    if ((s = tqConfigureLevel(h, -20.0, TQ_ATTEN_AUTO)) != 0) return s;
    if ((s = tqConfigureDemod(h, type, freq, ifbw, 8000.0f, 50.0f, 75.0f)) != 0) return s;
    return tqInitiate(h, TQ_MODE_AUDIO_DEMOD, 0);
}
int start_fm971(int h) { return start_audio(h, TQ_DEMOD_FM, 97.1e6, 200e3f); }
int start_am1197(int h) { return start_audio(h, TQ_DEMOD_AM, 119.7e6, 20e3f); }
int fetch_audio(int h, std::vector<float>& buf) { return tqFetchAudio(h, buf.data()); }

void PacedAudio(benchmark::State& state) {
    paced(state, "fm=97.1e6,-30,75e3,1000;am=97.3e6,-30,0.6,400;pace=realtime", {start_fm971}, fetch_audio);
}

void PacedRaw20(benchmark::State& state) {
    paced(state, "analyser=lumor;pace=realtime;tone=1.0031e9,-30", {[](int h) {
              int s;
              if ((s = tqConfigureCenterSpan(h, 1000.1e6, 20e6)) != 0) return s;
              if ((s = tqConfigureLevel(h, -10.0, TQ_ATTEN_AUTO)) != 0) return s;
              return tqInitiate(h, TQ_MODE_RAW_STREAM, TQ_RAW_STREAM_20MHZ);
          }},
          [](int h, std::vector<float>& buf) { return tqFetchRaw(h, buf.data(), nullptr); });
}

void PacedBand(benchmark::State& state) {
    paced(state, tqsim::kBandScene, {start_fm971, start_am1197}, fetch_audio);
}

}  // namespace

BENCHMARK(BM_StreamNoiseOnly)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StreamShapedNoise)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StreamOneTone)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StreamThreeTones)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StreamTwoStations)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BandOneAnalyser)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BandTwoAnalysers)->UseRealTime()->MinTime(1.0);
BENCHMARK(PacedAudio)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(PacedRaw20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(PacedBand)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
