// Simulator throughput: streamed transfer pairs per second on one pumping thread, reported as
// pairs/s and MS/s against the analyser's own 80 MS/s (goal: at least 4x in fast mode).
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <string>
#include <vector>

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

void stream_pairs(benchmark::State& state, const std::string& scene) {
    tqsim::set_scene(scene);
    libusb_device_handle* h = open_analyser();
    if (!h) {
        state.SkipWithError("no analyser");
        return;
    }
    uint8_t ctrl[4];
    control_bytes(ctrl, 0, 4, 0, 1, 10);
    const LoWords w = lo_words(1e9, 0);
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
    for (auto& s : slots) submit(s);
    size_t next = 0;
    int64_t pairs = 0;
    for (auto _ : state) {
        Slot& s = slots[next];
        while (!__atomic_load_n(&s.doneA, __ATOMIC_ACQUIRE))
            libusb_handle_events_completed(nullptr, &s.doneA);
        while (!__atomic_load_n(&s.doneB, __ATOMIC_ACQUIRE))
            libusb_handle_events_completed(nullptr, &s.doneB);
        benchmark::DoNotOptimize(s.a[100]);
        submit(s);
        next = (next + 1) % slots.size();
        ++pairs;
    }
    c.b[16] |= 1;
    send(h, c);
    for (auto& s : slots) {
        while (!__atomic_load_n(&s.doneA, __ATOMIC_ACQUIRE))
            libusb_handle_events_completed(nullptr, &s.doneA);
        while (!__atomic_load_n(&s.doneB, __ATOMIC_ACQUIRE))
            libusb_handle_events_completed(nullptr, &s.doneB);
        libusb_free_transfer(s.ta);
        libusb_free_transfer(s.tb);
    }
    close_analyser(h);
    state.counters["pairs/s"] = benchmark::Counter(double(pairs), benchmark::Counter::kIsRate);
    state.counters["MS/s"] = benchmark::Counter(double(pairs) * 299008 / 1e6, benchmark::Counter::kIsRate);
    state.counters["x80MS/s"] =
        benchmark::Counter(double(pairs) * 299008 / 80e6, benchmark::Counter::kIsRate);
}

void BM_StreamNoiseOnly(benchmark::State& state) { stream_pairs(state, "analyser=lumor"); }
void BM_StreamOneTone(benchmark::State& state) { stream_pairs(state, "analyser=lumor;tone=1.0013e9,-30"); }
// Input noise well above the converter's: the IF-shaped noise instead of white.
void BM_StreamShapedNoise(benchmark::State& state) { stream_pairs(state, "analyser=lumor;noise=-120"); }
void BM_StreamThreeTones(benchmark::State& state) {
    stream_pairs(state, "analyser=lumor;tone=1.0013e9,-30;tone=995e6,-50;tone=1.007e9,-60");
}

}  // namespace

BENCHMARK(BM_StreamNoiseOnly)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StreamShapedNoise)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StreamOneTone)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StreamThreeTones)->UseRealTime()->MinTime(1.0);
BENCHMARK_MAIN();
