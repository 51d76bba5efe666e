// Internal state of the analyser simulator, shared by its USB side and its firmware model.
#pragma once

#include <libusb.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tqsim.h"

namespace tqsim {
namespace detail {

constexpr int kPacketSize = 32768;
constexpr int kPacketSamples = 18688;
constexpr double kSampleRate = 80e6;

// The simulator's lock. Priority-inheriting: a producer (real-time, see usb.cpp) that waits for it
// lends its priority to the host thread that holds it, which a busy machine would otherwise keep
// waiting with the lock for a whole time slice.
class SimMutex {
  public:
    SimMutex() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&m_, &a);
        pthread_mutexattr_destroy(&a);
    }
    SimMutex(const SimMutex&) = delete;
    SimMutex& operator=(const SimMutex&) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }

  private:
    pthread_mutex_t m_;
};

// Wakes a thread that waits for the simulator: the threads that handle events, or a producer. Not a
// condition variable: waking its waiters may hold the waker until they have run (glibc), and the
// producers, which ring it at the analyser's pace, must never wait for a host thread that its
// scheduler keeps waiting.
struct Doorbell {
    std::atomic<uint32_t> word{0};
    void ring() {
        word.fetch_add(1, std::memory_order_release);
        syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
    }
    uint32_t peek() const { return word.load(std::memory_order_acquire); }
    // Returns when rung since `seen` was peeked, or after `ns`.
    void wait(uint32_t seen, int64_t ns) {
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
    }
};

inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- scene ----------------------------------------------------------------------------------
struct Signal {
    enum Kind { Tone, Residual, IfSpur, Pulse, Am, Fm } kind = Tone;
    double freq = 0;   // Hz (RF; for IfSpur the offset from the IF centre); the carrier of Pulse/Am/Fm
    double level = 0;  // dBm at the input (Pulse: while on; Am: the carrier; Fm: the whole signal)
    // Pulse: period, width and first burst, in samples of the analyser's time line.
    double period = 0, width = 0, offset = 0;
    // Am: depth 0..1; Fm: peak deviation in Hz; both: the modulating tone in Hz.
    double depth = 0, deviation = 0, rate = 0;
};

struct AnalyserSpec {
    bool vesk = false;
    CalTruth truth;
    double temp = 32.5;
    bool driver = false;
    uint32_t fpga = 0x00020105;
    bool hasSerial = false;
};

struct FaultSpec {
    Fault kind;
    uint64_t pair;
    int analyser;        // -1: every analyser
    double seconds = 0;  // Stall, Lag
};

struct Scene {
    struct UsbItem {
        bool analyser;
        int index;  // analyser index when analyser
    };
    std::vector<UsbItem> usb;
    std::vector<AnalyserSpec> analysers;
    std::vector<Signal> signals;
    double noise = -165.0;  // dBm/Hz
    bool trigger = false;
    double trigPeriod = 0, trigOffset = 0;
    bool realtime = false;
    double hostLagMs = 0;  // the host thread is held this long after each command it sends
    double ifLo = -10.5e6, ifHi = 10.5e6;
    std::vector<FaultSpec> faults;
};

Scene parse_scene(const std::string& text);  // throws std::invalid_argument

// ---- firmware model -------------------------------------------------------------------------
struct Record {
    uint8_t ctrl[4];
    uint16_t lo2Word, lo1Word, lo1Step, ppf, steps;
};

struct ToneGen {
    uint64_t inc;     // phase increment per sample, 2^64 = one cycle
    uint64_t phase0;  // phase at sample 0 of the step
    float amp;        // peak amplitude in 14-bit LSB
    float fr[128], fi[128];
};

// A source that lives on the analyser's sample time line (pulsed or modulated carrier), rendered
// per sample from the absolute sample index so that it is continuous across packets and commands.
struct ModGen {
    Signal::Kind kind = Signal::Pulse;
    uint64_t inc = 0;     // carrier phase increment per sample at the IF, 2^64 = one cycle
    uint64_t phase0 = 0;  // carrier phase at sample 0 of the time line
    double amp = 0;       // peak amplitude in 14-bit LSB (Am: of the unmodulated carrier)
    double period = 0, width = 0, offset = 0;  // Pulse, samples
    double depth = 0;                          // Am
    double devPerSample = 0;                   // Fm: peak deviation in cycles per sample
    uint64_t rateInc = 0;                      // Am/Fm: modulating tone, 2^64 = one cycle
};

struct StepPlan {
    float noiseSigma = 0;           // input-referred noise at the converter, LSB rms at the IF centre
    const float* shaped = nullptr;  // its table (shaped by the path's reference response), or none
    // The step's own response relative to that reference, as a symmetric filter run over the table:
    // taps 0, +-1, +-2, +-3 (see firmware.cpp).
    float noiseTaps[4] = {1, 0, 0, 0};
    float adcSigma = 0;  // the converter's own white noise, LSB rms
    bool clips = false;
    int loType = 0;
    uint8_t port = 0;      // port bits in effect for this step (port command AND record)
    double trigDelay = 0;  // samples from a trigger edge back to its reported mark (fractional)
    std::vector<ToneGen> tones;
    std::vector<ModGen> mods;
};

struct Cmd {
    enum Kind { Sweep, Stream, Loop, SelfCal } kind;
    std::vector<Record> recs;
    std::vector<uint64_t> pktStart, stepStart;  // per record prefixes
    uint64_t totalPackets = 0, totalSteps = 0;  // one pass
    uint64_t limit = 0;                         // packets to send: one pass, or without end
    uint64_t gbase = 0;                         // analyser-wide index of packet 0
    int64_t t0 = 0;                             // arrival time (paced mode)
    int half = 0;
    // Third model: the rough-gain list of command bytes 528-783 as runs of steps, each run's first
    // step (within one pass) and the gain byte it carries. Steps past the last run keep its byte;
    // without any run the analyser's reference byte applies (kVeskReferenceGainByte).
    std::vector<std::pair<uint64_t, uint8_t>> roughRuns;
    // Context frozen at arrival.
    double oscOwn = 1.0, temp = 25.0;  // the analyser's own oscillator ratio; its temperature
    uint8_t port = 0;                  // byte of the last port command
    // Lazily built, under the simulator lock.
    std::unordered_map<uint64_t, std::shared_ptr<const StepPlan>> plans;
    std::vector<uint32_t> clipPrefix;  // clipped steps among steps [0, i)
};

struct PacketMeta {
    uint16_t seq, overflow, diagSel, diagVal, trigCount, trigPos;
    uint32_t fpga, index;
};

struct XferImpl;
struct Dev;

struct Endpoint {
    std::shared_ptr<Cmd> cmd;
    uint64_t next = 0;  // next packet index within cmd for this endpoint
    std::vector<uint8_t> pending;
    size_t pendingPos = 0;
    std::deque<XferImpl*> queue;
    uint64_t delivered = 0;             // sample packets delivered
    uint64_t timeoutPair = UINT64_MAX;  // pair whose transfer was left to time out
    int64_t heldUntil = 0;              // packets due before this waited behind a transfer left to time out
};

struct Dev {
    uint16_t vid = 0, pid = 0;
    int analyser = -1;  // index among analysers, -1 for unrelated devices
    AnalyserSpec spec;
    libusb_device* usbdev = nullptr;
    bool unplugged = false;
    bool driver = false;
    void* claimedBy = nullptr;
    uint8_t bus = 1, addr = 0;
    // firmware
    std::vector<uint8_t> flash;
    uint8_t port = 0;
    Endpoint ep[2];
    uint64_t nextGpkt = 0;
    uint16_t overflowBase = 0, maxOverflow = 0;
    bool overflowFired = false;
    bool silent = false;
    uint64_t commands = 0;
    std::deque<std::vector<uint8_t>> log;  // the newest kCommandLogKeep commands
    std::vector<FaultSpec> faults;         // pending run-time faults
    std::deque<std::string> suspicious;    // commands the analyser answered but found inconsistent
    bool dump = false;                     // its packets go to TQSIM_DUMP
    int64_t stallUntil = 0;                // sends nothing before this time (fault=stall)
    uint64_t fifoLostPackets = 0;          // packets lost to the FIFO since attach (realtime pace)
    uint64_t fifoLossRuns = 0;             // unbroken runs of them, per endpoint
    int64_t lastCommandAt = 0;             // when the last command arrived
    uint64_t seqGapPair = UINT64_MAX, overflowPair = UINT64_MAX;
    // At the analyser's pace a thread of its own makes its packets (usb.cpp: produce()); it waits
    // on `wake` (with the simulator's lock) for its next packet's time or for the host's transfers.
    std::thread producer;
    Doorbell wake;
    bool producerStop = false;
    uint64_t behindNs = 0;  // how far its clock was held back because the producer fell behind
    int64_t lagNs = 0;      // fault=lag: the producer is to be held this long before it goes on
};

// A transfer as the simulator keeps it; the libusb_transfer is the last member (it ends in a
// flexible array of isochronous descriptors).
struct XferImpl {
    Dev* dev;
    libusb_device_handle* handle;
    int ep;  // 0 or 1 for 0x81 / 0x82, -1 otherwise
    int inflight;
    int done;
    int status;
    int jobs;
    int starve;
    int pkts;       // whole sample packets written into the buffer
    size_t pktOff;  // where the first of them starts
    size_t filled;
    int64_t deadline;  // 0: none
    int64_t queuedAt;  // when it was submitted: from then on the host controller fills it
    libusb_transfer t;
};

}  // namespace detail
}  // namespace tqsim

struct libusb_context {
    int unused;
};
struct libusb_device {
    tqsim::detail::Dev* dev;
    std::atomic<int> refs;
};
struct libusb_device_handle {
    tqsim::detail::Dev* dev;
    bool claimed;
};
