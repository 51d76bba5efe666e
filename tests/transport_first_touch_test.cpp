// Fresh memory is never first touched on the transport thread: every buffer it writes while a
// stream is on (an engine's ring or capture, a caller's raw-sweep buffer) has its pages faulted
// in on the caller's thread when the mode starts. A first touch there costs a page fault per page
// while the analyser is sending (a 38 MB ring: about 10,000 faults and 110 ms, far more than the
// analyser's 7.5 ms FIFO holds), so the first fetch fails. Counted, not timed: the transport
// thread's minor page faults from tqInitiate to the end of the first fetch of each mode (for a
// stream, on until every ring has come round), read from /proc; the thread is found by its name.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sweep_util.h"
#include "tq_api.h"
#include "tq_lib.h"
#include "tqsim.h"

namespace {

constexpr const char* kTransportName = "tq-transport";
constexpr int kPacket = 18688;
constexpr int kPair = 16 * kPacket;

// Page faults the transport thread may take over a mode's start and first fetch: its own stack
// and the allocators' bookkeeping, a handful (ThreadSanitizer's runtime keeps its own books on
// the thread as well: up to 17 seen, where the optimised build takes 0 to 2). A ring of the size
// of the engines' (tens of MB) first touched there takes thousands (under ThreadSanitizer four
// more per page, for its shadow); in huge pages, one per 2 MiB and one per 4 KiB of the tail,
// still 146 or more.
#if defined(__SANITIZE_THREAD__)
constexpr long kMaxFaults = 48;
#else
constexpr long kMaxFaults = 16;
#endif
// A stream is fetched on until the analyser has sent this many pairs since tqInitiate (0.75 s),
// more than any engine's ring holds (the real-time and raw rings about 40, the audio blocks 137):
// its first fetch may fill only the start of its ring, whose first page (in huge pages, first
// 2 MiB) the allocator's header touched on the caller's thread anyway.
constexpr uint64_t kStreamPairs = 200;

// The thread id of the only thread named kTransportName; -1 when there is none or several.
// `names`: every thread's name, for the message.
long transport_tid(std::string& names) {
    long found = -1;
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (!std::getline(comm, name)) continue;
        names += " " + name;
        if (name == kTransportName) {
            found = std::strtol(e->d_name, nullptr, 10);
            ++count;
        }
    }
    closedir(dir);
    return count == 1 ? found : -1;
}

// The thread's minor faults so far (field 10 of its stat, counted after the command's parentheses,
// which may hold spaces); -1 when it cannot be read.
long minor_faults(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 10; ++i)
        if (!(fields >> field)) return -1;
    return std::strtol(field.c_str(), nullptr, 10);
}

// A caller's buffer fresh from the system, none of its pages touched yet (the allocators of the
// sanitizers may hand back memory used before; a mapping of its own is always new).
class FreshBuffer {
  public:
    explicit FreshBuffer(size_t shorts) : bytes(shorts * sizeof(short)) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data = p == MAP_FAILED ? nullptr : static_cast<short*>(p);
    }
    ~FreshBuffer() {
        if (data) munmap(data, bytes);
    }
    FreshBuffer(const FreshBuffer&) = delete;
    FreshBuffer& operator=(const FreshBuffer&) = delete;
    size_t bytes;
    short* data;
};

int configure_span(int h, double centre, double span, double rbw) {
    int s;
    if ((s = tqConfigureCenterSpan(h, centre, span)) != 0) return s;
    if ((s = tqConfigureLevel(h, -20.0, TQ_ATTEN_AUTO)) != 0) return s;
    if ((s = tqConfigureGain(h, TQ_GAIN_AUTO)) != 0) return s;
    if ((s = tqConfigureSweepCoupling(h, rbw, rbw, 1e-3, TQ_RBW_NON_NATIVE, TQ_REJECTION_OFF)) != 0) return s;
    return tqConfigureAcquisition(h, TQ_DETECTOR_MIN_MAX, TQ_SCALE_LOG);
}

int fetch_trace(int h) {
    int length = 0;
    double bin = 0, start = 0;
    int s = tqQueryTraceInfo(h, &length, &bin, &start);
    if (s != 0) return s;
    std::vector<double> mn(static_cast<size_t>(std::max(length, 1))), mx(mn.size());
    return tqFetchTrace(h, length, mn.data(), mx.data());
}

int fetch_raw(int h) {
    std::vector<float> block(kPair);
    int triggers[17];
    return tqFetchRaw(h, block.data(), triggers);
}

// Raw sweep: 64 packets a step, 4 steps (9.6 MB).
constexpr int kSweepShorts = 64 * 4 * kPacket;
int configure_raw_sweep(int h) {
    int s;
    if ((s = tqConfigureGain(h, 1)) != 0) return s;
    if ((s = tqConfigureLevel(h, -10.0, 10.0)) != 0) return s;
    return tqConfigureRawSweep(h, 1000, 64, 4, TQ_RAW_SWEEP_STEP_20MHZ);
}

// The loop's first pass through a fresh buffer of one sweep (16 pairs), then the loop stops.
int first_loop_pass(int h) {
    const int pairs = kSweepShorts / kPair;
    FreshBuffer buf(static_cast<size_t>(pairs) * kPair);
    if (buf.data == nullptr) return TQ_ERR_ALLOCATION_LIMIT;
    int position = 0, count = 0;
    int s = tqStartRawSweepLoop(h, buf.data, pairs * kPair, &position, &count);
    if (s != 0) return s;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (__atomic_load_n(&count, __ATOMIC_ACQUIRE) < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int passes = __atomic_load_n(&count, __ATOMIC_ACQUIRE);
    tqAbort(h);  // the buffer goes with this scope: nothing may write it after
    return passes >= 1 ? 0 : TQ_ERR_DEVICE_NOT_STREAMING;
}

struct ModeCase {
    const char* name;
    const char* scene;
    std::function<int(int)> configure;  // everything before tqInitiate
    std::function<int(int)> initiate;
    std::function<int(int)> fetch;  // one fetch: the first, and a stream's later ones
    bool stream;                     // fetched on until kStreamPairs pairs were sent
};

const char* const kScene = "analyser=lumor;pace=realtime;tone=100.0002e6,-40";

std::vector<ModeCase> cases() {
    return {
        {"sweep", kScene, [](int h) { return configure_span(h, 100e6, 20e6, 30e3); },
         [](int h) { return tqInitiate(h, TQ_MODE_SWEEP, 0); }, fetch_trace, false},
        // A span the full-rate FFT cannot resolve: the narrow engine and its 38 MB ring, which the
        // first fetch (768 pairs) goes round many times.
        {"narrow sweep", kScene, [](int h) { return configure_span(h, 100e6, 1e3, 2.0); },
         [](int h) { return tqInitiate(h, TQ_MODE_SWEEP, 0); }, fetch_trace, false},
        {"real time", kScene,
         [](int h) {
             int s = configure_span(h, 100e6, 20e6, 10e3);
             return s != 0 ? s
                           : tqConfigureSweepCoupling(h, 10e3, 10e3, 0.016, TQ_RBW_NATIVE, TQ_REJECTION_OFF);
         },
         [](int h) { return tqInitiate(h, TQ_MODE_REAL_TIME, 0); }, fetch_trace, true},
        // 20 ms of sweep after the filters' settling: a capture of several pairs.
        {"zero span", kScene,
         [](int h) {
             int s = configure_span(h, 100e6, 20e6, 100e3);
             if (s == 0)
                 s = tqConfigureSweepCoupling(h, 100e3, 100e3, 20e-3, TQ_RBW_NON_NATIVE, TQ_REJECTION_OFF);
             return s != 0 ? s : tqConfigureTrigger(h, TQ_TRIGGER_NONE, TQ_EDGE_RISING, -50.0, 0.005);
         },
         [](int h) { return tqInitiate(h, TQ_MODE_ZERO_SPAN, TQ_ZERO_SPAN_AMPLITUDE); }, fetch_trace, false},
        // A 50 ms time-out: a capture of 14 pairs (8 MB).
        {"time gate", kScene,
         [](int h) {
             int s = configure_span(h, 100e6, 10e6, 39453.125);
             if (s == 0)
                 s = tqConfigureSweepCoupling(h, 39453.125, 39453.125, 1e-3, TQ_RBW_NATIVE, TQ_REJECTION_OFF);
             return s != 0 ? s : tqConfigureTimeGate(h, 100e-6, 200e-6, 0.05);
         },
         [](int h) { return tqInitiate(h, TQ_MODE_TIME_GATE, 0); }, fetch_trace, false},
        {"raw 20 MHz", kScene, [](int h) { return configure_span(h, 100e6, 20e6, 30e3); },
         [](int h) { return tqInitiate(h, TQ_MODE_RAW_STREAM, TQ_RAW_STREAM_20MHZ); }, fetch_raw, true},
        {"raw I/Q", kScene, [](int h) { return configure_span(h, 100e6, 20e6, 30e3); },
         [](int h) { return tqInitiate(h, TQ_MODE_RAW_STREAM, TQ_RAW_STREAM_7MHZ); }, fetch_raw, true},
        // The caller's buffer is fresh from the system: the library faults it in, not the transport.
        {"raw sweep", kScene, configure_raw_sweep, [](int h) { return tqInitiate(h, TQ_MODE_RAW_SWEEP, 0); },
         [](int h) {
             FreshBuffer buf(kSweepShorts);
             return buf.data == nullptr ? TQ_ERR_ALLOCATION_LIMIT : tqFetchRawSweep(h, buf.data);
         },
         false},
        {"raw sweep loop", kScene, configure_raw_sweep,
         [](int h) { return tqInitiate(h, TQ_MODE_RAW_SWEEP_LOOP, 0); }, first_loop_pass, false},
        {"audio", "analyser=lumor;pace=realtime;fm=97.1e6,-30,10e3,1000",
         [](int h) { return tqConfigureLevel(h, -20.0, TQ_ATTEN_AUTO); },
         [](int h) { return tqInitiate(h, TQ_MODE_AUDIO_DEMOD, 0); },
         [](int h) {
             std::vector<float> audio(4096);
             return tqFetchAudio(h, audio.data());
         },
         true},
    };
}

// Statuses a fetch at the analyser's pace may return on a busy host: whole data (0, or 2 for the
// analyser's own overflow), or a hole the fetch reports (a slow first fetch is the very fault this
// test is for, and the count says so).
bool delivered(int status) {
    return status == 0 || status == TQ_WARN_ADC_OVERFLOW || status == TQ_ERR_DEVICE_NOT_STREAMING ||
           status == TQ_ERR_PACKET_FRAMING;
}

TEST(FirstTouch, TheTransportThreadTakesNoPageFaultsOverTheFirstFetchOfEachMode) {
    for (const ModeCase& c : cases()) {
        SCOPED_TRACE(c.name);
        sweeptest::Analyser a(c.scene);
        ASSERT_EQ(a.status, 0);
        ASSERT_EQ(c.configure(a.handle), 0);
        std::string names;
        const long tid = transport_tid(names);
        ASSERT_GT(tid, 0) << "no single thread named " << kTransportName << " among:" << names;
        const uint64_t pairs0 = tqsim::pairs_sent(0);
        auto sent = [&] { return tqsim::pairs_sent(0) - pairs0; };
        const long faults0 = minor_faults(tid);
        ASSERT_GE(faults0, 0);

        ASSERT_EQ(c.initiate(a.handle), 0);
        const int status = c.fetch(a.handle);
        const long firstFaults = minor_faults(tid) - faults0;
        const uint64_t firstPairs = sent();
        EXPECT_TRUE(delivered(status)) << status;
        // The data came through the transport: the count is of a stream that ran.
        EXPECT_GT(firstPairs, 0u);
        if (c.stream) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (sent() < kStreamPairs && std::chrono::steady_clock::now() < until) {
                const int s = c.fetch(a.handle);
                if (!delivered(s)) {
                    ADD_FAILURE() << "a later fetch: " << s;
                    break;
                }
            }
            EXPECT_GE(sent(), kStreamPairs);
        }
        const long faults = minor_faults(tid) - faults0;
        std::printf("%-15s first fetch: status %3d, %4llu pairs, %4ld page faults on the transport thread;"
                    " in all %4llu pairs, %4ld faults\n",
                    c.name, status, static_cast<unsigned long long>(firstPairs), firstFaults,
                    static_cast<unsigned long long>(sent()), faults);
        EXPECT_LE(faults, kMaxFaults) << firstFaults << " over the first fetch (status " << status << ", "
                                      << firstPairs << " pairs)";
    }
}

// Under AddressSanitizer the buffers come from its allocator, so that it sees an overrun of any of
// them; their pages are faulted in all the same.
TEST(FirstTouchDeathTest, AnOverrunOfALargeBufferIsSeenUnderAddressSanitizer) {
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_DEATH(
        {
            const size_t bytes = 4u << 20;
            volatile char* p = static_cast<char*>(tq::alloc_buffer(bytes));
            p[bytes] = 1;
        },
        "heap-buffer-overflow");
#else
    GTEST_SKIP() << "not run: only AddressSanitizer sees an overrun";
#endif
}

}  // namespace
