// Helpers of the tests that stream at the analyser's own pace (80 MS/s into a FIFO of 7.5 ms per
// endpoint, as the hardware streams): how long a run lasts, whether the host kept the pace, and
// the simulator's dump read back block by block.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_testing.h"
#include "device.h"
#include "engine_audio.h"
#include "engine_raw.h"
#include "engine_realtime.h"
#include "sweep_util.h"
#include "tqsim.h"

namespace pacedtest {

constexpr int kPacket = 18688;
constexpr int kPair = 16 * kPacket;  // 299,008

// A run's length. The sanitizers slow the host many times over: there a shorter run shows the
// same things (losses reported where they happen, the hiccup among them), which is all such a host
// can show.
inline double run_seconds() { return sweeptest::kSanitized ? 3.0 : 10.0; }

// What a paced stream needs of its host to be held to the analyser's pace. The simulator makes the
// analyser's packets on a thread of its own, above the host's threads in priority, and counts apart
// any time it fell behind itself (tqsim::fallen_behind_ns): what a run loses there is the library's
// doing. Each stream's figures are measured running alone, as scripts/test's paced pass runs them
// (label `paced`, tests/CMakeLists.txt): the fewest processors (`taskset -c`) on which it kept the
// pace in every run on an idle machine, and, where the library promises it, beside a busy loop on
// each of them (TQ_LOAD=1). The figures are beside each kNeeds* below.
struct Needs {
    unsigned processors;      // on an idle host
    unsigned busyProcessors;  // with a busy loop on each; 0: not promised on a busy host
};

// The paced streams' needs, measured on this library's 8-processor reference machine with the
// test pinned by `taskset -c` to 2, 3, 4, 6 or 8 of them, alone, 3 to 9 runs each (runs the
// machine stood still in, which the stall gate leaves out, aside):
// - the 20 MHz stream: idle, kept the pace on 2 in 9 of 9; beside a busy loop on each, lost
//   stream on 2 in 1 of 3 (its caller copies 267 blocks a second) and kept it on 3 and 4 in 3 of 3;
constexpr Needs kNeedsRaw20{2, 4};
// - the I/Q stream and audio: on 2, in 9 of 9 idle and 8 of 8 beside a busy loop on each;
constexpr Needs kNeedsIq{2, 2};
constexpr Needs kNeedsAudio{2, 2};
// - real time (every sample in four frames): on 2 in 9 of 9 idle (its short-burst and fault
//   tests too); beside a busy loop on each it fell behind on 2 in 1 of 3, and kept up on 4 in 3 of
//   3, too few to promise it a busy host;
constexpr Needs kNeedsRealTime{2, 0};
// - four analysers at once, each in another mode: fell behind on 2 in 3 of 3, kept the pace on 3,
//   4, 6 and 8 in 3 of 3 each;
constexpr Needs kNeedsSeveral{4, 0};
// - the band scene, two analysers' audio at once: on 2 in 9 of 9 idle (and 3 of 3 beside a busy
//   loop on each, too few to promise it a busy host).
constexpr Needs kNeedsBand{2, 0};

// A run held to the pace must not have seen the simulator fall behind by more than this (2.5 % of
// a 10 s run): beyond it the simulator, not the library, set the pace. Its producer runs above
// every thread of the host, so on an idle host only the machine itself holds it: on a virtual
// machine whose processors the hypervisor held now and then it fell behind by 2-28 ms at a time,
// 15-210 ms over a 10 s run, while making a packet took under 50 us in 99.7 % of them. The library
// rides such holds out (see kStallLimitNs): with the whole test stopped for 80 ms every 1.6 s, the
// simulator 480 ms behind, every paced run kept every block.
constexpr uint64_t kBehindLimitNs = 250000000;

// The processors this process may run on.
inline unsigned processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// Processor time so far, in clock ticks: on the processors this process may run on, idle and in
// all (/proc/stat), and this process's own (/proc/self/stat).
struct CpuTimes {
    uint64_t idle = 0, total = 0, own = 0;
};
inline CpuTimes cpu_times() {
    CpuTimes t;
    cpu_set_t set;
    CPU_ZERO(&set);
    const bool mine = sched_getaffinity(0, sizeof set, &set) == 0;
    if (std::FILE* f = std::fopen("/proc/stat", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            int cpu = -1, used = 0;
            unsigned long long v[8] = {};
            if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu%n", &cpu, &v[0], &v[1],
                            &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &used) != 9)
                continue;
            if (mine && (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set))) continue;
            for (unsigned long long x : v) t.total += x;
            t.idle += v[3] + v[4];
        }
        std::fclose(f);
    }
    if (std::FILE* f = std::fopen("/proc/self/stat", "r")) {
        char buf[1024];
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        buf[n] = '\0';
        // Fields 14 and 15 (utime, stime) follow the command name, which ends at the last ')'.
        if (const char* p = std::strrchr(buf, ')')) {
            unsigned long long utime = 0, stime = 0;
            if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                            &stime) == 2)
                t.own = utime + stime;
        }
        std::fclose(f);
    }
    return t;
}

// How long the machine stood still for an ordinary thread: one that sleeps a millisecond at a time
// notes each wake that came much later. An idle host wakes it within a few milliseconds; a virtual
// machine whose processors the hypervisor held, or that waited for memory its host had to find,
// stands still for tens of milliseconds with its processors idle, which no idle measure sees.
// Started with the first paced run, it runs until the process ends (never deleted, so it never
// outlives its own state).
class StallWatch {
  public:
    static StallWatch& get() {
        static StallWatch* w = new StallWatch;
        return *w;
    }
    static int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // The longest stall that ended at or after `since` (steady clock, ns).
    int64_t worst_since(int64_t since) {
        std::lock_guard<std::mutex> lk(mu);
        int64_t worst = 0;
        for (const Stall& st : stalls)
            if (st.end >= since) worst = std::max(worst, st.length);
        return worst;
    }

  private:
    struct Stall {
        int64_t end, length;
    };
    StallWatch() {
        std::thread([this] {
            for (int64_t prev = now_ns();;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const int64_t t = now_ns(), late = t - prev - 1000000;
                prev = t;
                if (late < 5000000) continue;
                std::lock_guard<std::mutex> lk(mu);
                if (stalls.size() == 4096) stalls.erase(stalls.begin(), stalls.begin() + 2048);
                stalls.push_back({t, late});
            }
        }).detach();
    }
    std::mutex mu;
    std::vector<Stall> stalls;
};

// A host that stood still for longer than this is not held to the pace. The analyser's FIFO holds
// 7.5 ms, but the transport keeps 120 ms of transfers queued and every stream's ring holds 135-150
// ms, so a host held for less loses nothing: with the whole test stopped for 80 ms every 1.6 s (a
// virtual machine held by its hypervisor), every paced run kept every block. An idle virtual
// machine of ours stood still for 20-30 ms in about one run in eight.
constexpr int64_t kStallLimitNs = 50000000;
// The idle share a run needs on an idle host: the share of its processors' time that stayed idle
// or was its own process's. Other programs may take a quarter of the machine, no more (a machine
// idle but for the run measured 83-100 %: ctest and the kernel's work for the run count as others',
// and a run of a fraction of a second is a few dozen clock ticks).
constexpr double kIdleShare = 0.75;

// Where a run starts, on the analyser `analyser` (the simulator's index): the runs of packets its
// FIFOs lost so far (tqsim::fifo_loss_runs), how far the simulator had fallen behind, and the
// machine's processor time.
struct PaceMark {
    explicit PaceMark(int analyser = 0)
        : index(analyser),
          runs(tqsim::fifo_loss_runs(analyser)),
          behind(tqsim::fallen_behind_ns(analyser)),
          cpu(cpu_times()),
          startNs((StallWatch::get(), StallWatch::now_ns())) {}
    int index;
    uint64_t runs, behind;
    CpuTimes cpu;
    int64_t startNs;
};

// The current test's name, "<suite>.<test>".
inline std::string test_name() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("?");
}

// A line of the test's own (ending in a newline) on stdout and, when TQ_PACE_LOG names a file,
// appended to it: scripts/test prints that file's lines after each step, where a passing test's
// output is not seen. One write per line, with O_APPEND: tests running side by side never tear
// each other's lines.
inline void log_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    if (const char* path = std::getenv("TQ_PACE_LOG")) {
        if (*path == '\0') return;
        const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        const ssize_t n = ::write(fd, line.data(), line.size());
        (void)n;
        ::close(fd);
    }
}

// The line of a test whose host left it without the data for some of its checks (a sanitizer's
// host far behind the analyser): "<test>[ (what)]: checks not all made (why)" (log_line).
inline void checks_not_all_made(const std::string& what, const std::string& why) {
    log_line(test_name() + (what.empty() ? "" : " (" + what + ")") + ": checks not all made (" + why + ")\n");
}

// The pace line of a run: "<test>[ (what)]: pace: held" or "...: pace: not held (REASON)"
// (log_line; scripts/test counts them).
inline void pace_line(const std::string& what, const std::string& reason, const char* kind = "pace") {
    std::string line = test_name();
    if (!what.empty()) line += " (" + what + ")";
    line += std::string(": ") + kind + (reason.empty() ? ": held\n" : ": not held (" + reason + ")\n");
    log_line(line);
}

// Why the simulator did not keep the analyser's clock since `mark` (kBehindLimitNs); empty when
// it did.
inline std::string simulator_behind_because(const PaceMark& mark) {
    const uint64_t behind = tqsim::fallen_behind_ns(mark.index) - mark.behind;
    if (behind <= kBehindLimitNs) return {};
    char buf[96];
    std::snprintf(buf, sizeof buf, "simulator fell behind %.0f ms, at most %.0f ms", behind / 1e6,
                  kBehindLimitNs / 1e6);
    return buf;
}

// Why the host was not idle since `mark`: other programs took more than kIdleShare leaves of its
// processors' time, it stood still for longer than kStallLimitNs, or it held the simulator back by
// more than kBehindLimitNs; empty when it stayed idle.
inline std::string busy_because(const PaceMark& mark) {
    char buf[160];
    const CpuTimes now = cpu_times();
    const double total = static_cast<double>(now.total - mark.cpu.total);
    const double idle =
        static_cast<double>(now.idle - mark.cpu.idle) + static_cast<double>(now.own - mark.cpu.own);
    const double share = total > 0 ? std::min(1.0, idle / total) : 1.0;
    if (share < kIdleShare) {
        std::snprintf(buf, sizeof buf, "idle share %.0f %%, it needs %.0f %%", 100 * share, 100 * kIdleShare);
        return buf;
    }
    const int64_t stall = StallWatch::get().worst_since(mark.startNs);
    if (stall > kStallLimitNs) {
        std::snprintf(buf, sizeof buf, "stall %.0f ms, at most %.0f ms", stall / 1e6, kStallLimitNs / 1e6);
        return buf;
    }
    return simulator_behind_because(mark);
}

// Why the run since `mark` is not held to the analyser's pace; empty when it is. Held: the
// optimised build (the sanitizers slow the host many times over), on enough processors; on a
// machine loaded on purpose (TQ_LOAD=1, the busy host some streams are promised to fit) only such a
// stream; otherwise only where the host stayed idle (busy_because): other tests or programs beside
// it may make a host busier than that load, and nothing is promised there.
inline std::string not_held_because(const PaceMark& mark, const Needs& needs) {
#if defined(__SANITIZE_THREAD__)
    (void)mark, (void)needs;
    return "sanitizer: ThreadSanitizer";
#elif defined(__SANITIZE_ADDRESS__)
    (void)mark, (void)needs;
    return "sanitizer: AddressSanitizer";
#else
    char buf[160];
    const unsigned n = processors();
    if (sweeptest::loaded_on_purpose()) {
        if (needs.busyProcessors == 0)
            return "machine loaded on purpose (TQ_LOAD); it is held on an idle one";
        if (n < needs.busyProcessors) {
            std::snprintf(buf, sizeof buf, "processors: %u with a busy loop on each, it needs %u", n,
                          needs.busyProcessors);
            return buf;
        }
        return simulator_behind_because(mark);
    }
    if (n < needs.processors) {
        std::snprintf(buf, sizeof buf, "processors: %u, it needs %u", n, needs.processors);
        return buf;
    }
    return busy_because(mark);
#endif
}

// Whether the run since `mark` is held to the analyser's pace (not_held_because); prints its pace
// line either way.
inline bool pace_held(const PaceMark& mark, const Needs& needs, const std::string& what = "") {
    const std::string reason = not_held_because(mark, needs);
    pace_line(what, reason);
    return reason.empty();
}

// Why a promise that holds on an idle host is not held to since `mark`: the host did not stay idle
// (busy_because) or was loaded on purpose; empty when it is held.
inline std::string not_idle_because(const PaceMark& mark) {
    return sweeptest::loaded_on_purpose() ? "machine loaded on purpose (TQ_LOAD)" : busy_because(mark);
}

// How soon a status, an abort or a close must come, for a run since `mark` that promises it within
// `promised` seconds: that promise where the host stayed idle (not_idle_because); elsewhere how
// soon is the scheduler's, and only no hang (kHangSeconds) is asked. Prints the bound's line,
// "<test> (what): time bound: held" or "...: not held (REASON)", as pace_line does.
constexpr double kHangSeconds = 20.0;
inline double time_bound(const PaceMark& mark, double promised, const std::string& what = "") {
    std::string reason = not_idle_because(mark);
    if (!reason.empty()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "; no hang within %.0f s", kHangSeconds);
        reason += buf;
    }
    pace_line(what, reason, "time bound");
    return reason.empty() ? promised : std::max(promised, kHangSeconds);
}

// Where the run is held to the analyser's pace (pace_held, which prints the run's pace line),
// checks that the host kept it end to end since `mark`: the analyser's FIFOs lost nothing but the
// `faultRuns` runs of packets a fault meant to lose (a hiccup: one per endpoint) and the running
// engine of `handle` never had to leave data out because it (or the test) fell behind. Returns whether the run is held to it: the caller then expects every
// result whole. Call it before the stream stops (the engine goes with it).
inline bool kept_pace(int handle, const PaceMark& mark, const Needs& needs, uint64_t faultRuns = 0,
                      const std::string& what = "") {
    if (!pace_held(mark, needs, what)) return false;
    EXPECT_LE(tqsim::fifo_loss_runs(mark.index), mark.runs + faultRuns)
        << "the host lost stream to the analyser's FIFO (" << tqsim::fifo_lost_packets(mark.index)
        << " packets since the scene was set)";
    const Device* d = tq_api_testing::device_of(handle);
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return true;
    if (d->realTimeEngine) {
        EXPECT_EQ(d->realTimeEngine->DroppedPairs(), 0u) << "the real-time engine fell behind";
    }
    if (d->rawEngine) {
        EXPECT_EQ(d->rawEngine->Dropped(), 0u) << "the raw engine (or the test) fell behind";
    }
    if (d->demodEngine) {
        EXPECT_EQ(d->demodEngine->BlocksSkipped(), 0u) << "the audio engine fell behind";
    }
    return true;
}

// A 50 ms hiccup about half a second into a stream (the open takes fewer than 100 pairs): the
// analyser sends nothing meanwhile and its FIFO overflows, as in a USB hiccup or a busy host
// controller.
inline const std::string kStall = ";fault=stall@250,0.05";

// Statuses and how often each came, for failure messages.
inline std::string statuses_of(const std::vector<int>& st) {
    std::map<int, int> n;
    for (int s : st) ++n[s];
    return ::testing::PrintToString(n);
}

// The clock of a paced run of run_seconds(), and when the analyser's FIFOs lost stream during it:
// each new run of losses with the pairs the analyser had sent by the time it was seen, which places
// the loss on the stream's time line. Made before the stream starts; its run_seconds() count from
// the first going(), once the stream has started (a sanitizer's host beside other tests may take
// seconds to start one).
class PacedRun {
  public:
    explicit PacedRun(int analyser = 0)
        : mark(analyser), runsBefore(mark.runs), pairsBefore(tqsim::pairs_sent(analyser)), runsSeen(runsBefore) {}
    // True while the run goes on.
    bool going() {
        if (until == std::chrono::steady_clock::time_point())
            until = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int64_t>(run_seconds() * 1000));
        const uint64_t runs = tqsim::fifo_loss_runs(mark.index);
        if (runs > runsSeen) {
            losses.push_back({tqsim::pairs_sent(mark.index) - pairsBefore, runs});
            runsSeen = runs;
        }
        return std::chrono::steady_clock::now() < until;
    }
    // The runs of losses that lie within the stream's first `pairs` transfer pairs for certain.
    uint64_t runs_within(double pairs) const {
        uint64_t runs = runsBefore;
        for (const Loss& l : losses)
            if (static_cast<double>(l.pairs) <= pairs) runs = l.runs;
        return runs;
    }
    const PaceMark mark;
    const uint64_t runsBefore;

  private:
    struct Loss {
        uint64_t pairs;  // sent before the loss was seen: the loss lies before them
        uint64_t runs;
    };
    const uint64_t pairsBefore;
    uint64_t runsSeen;
    std::vector<Loss> losses;
    std::chrono::steady_clock::time_point until;
};

// What a paced run's statuses must show once it has ended: if the analyser's FIFOs lost anything
// (the hiccup, or a busy host) within the stream the results span, some result says so; on a host
// that kept the pace, no other report (at most `hiccupReports` for the hiccup) and at least
// `wholeAtLeast` whole results, also after the hiccup. Each result spans `resultSeconds` of stream;
// while all of them say 0 they follow each other, so they span at least the stream's first
// count x resultSeconds. A host far behind the stream (a sanitizer's on a small machine may take
// seconds for the transfers it keeps queued) has not fetched the results of a late loss by the
// run's end, and is not asked to have reported it.
inline void expect_reported(const std::vector<int>& st, const PacedRun& run, bool hiccup, bool quiet,
                            long hiccupReports, long wholeAtLeast, double resultSeconds) {
    const long bad = static_cast<long>(std::count_if(st.begin(), st.end(), [](int s) { return s != 0; }));
    // A few pairs' leeway for where the stream's first pair and a loss lie exactly.
    constexpr double kPairSeconds = kPair / 80e6, kLeewayPairs = 16;
    const double spanned = static_cast<double>(st.size()) * resultSeconds / kPairSeconds - kLeewayPairs;
    if (run.runs_within(spanned) > run.runsBefore) {
        EXPECT_GE(bad, 1) << statuses_of(st);
    }
    if (!quiet) return;
    EXPECT_LE(bad, hiccup ? hiccupReports : 0) << statuses_of(st);
    EXPECT_GE(static_cast<long>(st.size()) - bad, wholeAtLeast) << statuses_of(st);
}

// A block's statuses that report a loss: packets out of sequence or a caller a ring behind, a
// transfer that never arrived. (The scenes here never overflow the converter.)
inline bool loss_status(int s) { return s == TQ_ERR_PACKET_FRAMING || s == TQ_ERR_DEVICE_NOT_STREAMING; }

// A 64-bit hash of int16 samples (FNV-1a over four samples at a time, then their remainder): cheap
// enough that a test keeping one per block keeps up with the stream on a busy machine.
inline uint64_t hash_of(const int16_t* s, size_t n) {
    uint64_t h = 1469598103934665603ull;
    const size_t whole = n / 4 * 4;
    for (size_t i = 0; i < whole; i += 4) {
        uint64_t w;
        std::memcpy(&w, s + i, sizeof w);
        h = (h ^ w) * 1099511628211ull;
    }
    for (size_t i = whole; i < n; ++i) h = (h ^ static_cast<uint16_t>(s[i])) * 1099511628211ull;
    return h;
}

// What a test keeps of a raw 20 MHz block to find it in the dump afterwards: its status, a hash
// of its samples, and the first samples of its first and last packet.
struct BlockNote {
    int status = 0;
    uint64_t hash = 0;
    std::array<int16_t, 64> head{}, tail{};
};

inline BlockNote note_of(int status, const std::vector<int16_t>& s) {
    BlockNote n;
    n.status = status;
    n.hash = hash_of(s.data(), s.size());
    std::memcpy(n.head.data(), s.data(), sizeof(n.head));
    std::memcpy(n.tail.data(), s.data() + kPair - kPacket, sizeof(n.tail));
    return n;
}

// The simulator's dump (TQSIM_DUMP: every packet delivered, in the order the analyser made them),
// read where asked rather than whole: a 10 s run is 1.6 GB.
class DumpReader {
  public:
    explicit DumpReader(const std::string& path) : f((tqsim::flush_dump(), std::fopen(path.c_str(), "rb"))) {
        if (f) {
            std::fseek(f, 0, SEEK_END);
            packets = static_cast<int64_t>(std::ftell(f)) / (2 * kPacket);
        }
    }
    ~DumpReader() {
        if (f) std::fclose(f);
    }
    DumpReader(const DumpReader&) = delete;
    DumpReader& operator=(const DumpReader&) = delete;

    bool ok() const { return f != nullptr; }
    int64_t size() const { return packets; }

    // The first packet at or after `from` that starts with `start`; -1 when none does.
    int64_t find(int64_t from, const std::array<int16_t, 64>& start) {
        std::array<int16_t, 64> got{};
        for (int64_t p = std::max<int64_t>(from, 0); p < packets; ++p) {
            if (!read(p, got.data(), got.size())) return -1;
            if (got == start) return p;
        }
        return -1;
    }
    // Hash of the kPair samples from packet p on; 0 when they are not all there.
    uint64_t hash_at(int64_t p) {
        if (p < 0 || p + 16 > packets) return 0;
        buf.resize(kPair);
        if (!read(p, buf.data(), buf.size())) return 0;
        return hash_of(buf.data(), buf.size());
    }

  private:
    bool read(int64_t packet, int16_t* out, size_t n) {
        if (std::fseek(f, static_cast<long>(packet * 2 * kPacket), SEEK_SET) != 0) return false;
        return std::fread(out, 2, n, f) == n;
    }
    std::FILE* f;
    int64_t packets = 0;
    std::vector<int16_t> buf;
};

// Checks raw 20 MHz blocks, fetched one after the other, against the dump: a block that says 0 is
// the analyser's samples bit for bit and follows the previous block without a gap; a block that
// reports a loss really spans one (it is not whole, or does not follow the previous block).
// Returns the number of blocks found whole and in sequence.
inline int check_blocks_against_dump(DumpReader& dump, const std::vector<BlockNote>& blocks) {
    int whole = 0;
    int64_t cursor = 0, prevTail = -1;
    for (size_t k = 0; k < blocks.size(); ++k) {
        const BlockNote& b = blocks[k];
        const int64_t head = dump.find(cursor, b.head);
        const bool intact = head >= 0 && dump.hash_at(head) == b.hash;
        const bool follows = k == 0 || (head >= 0 && prevTail >= 0 && head == prevTail + 1);
        if (b.status == 0) {
            EXPECT_TRUE(intact) << "block " << k << " says 0 but is not the analyser's samples in order";
            EXPECT_TRUE(follows) << "block " << k << " says 0 but does not follow block " << k - 1;
        } else {
            EXPECT_TRUE(loss_status(b.status)) << "block " << k << ": " << b.status;
            if (k > 0) {
                EXPECT_FALSE(intact && follows)
                    << "block " << k << " reports " << b.status << " but is whole";
            }
        }
        whole += b.status == 0 && intact && follows;
        // The next block is searched from here on; its predecessor's last packet is found by its
        // own samples (a block that is not whole ends elsewhere than 15 packets on).
        const int64_t tail = dump.find(head >= 0 ? head : cursor, b.tail);
        prevTail = tail;
        if (tail >= 0) cursor = tail + 1;
    }
    return whole;
}

}  // namespace pacedtest
