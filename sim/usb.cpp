// The USB side of the analyser simulator: the libusb-1.0 functions the transport uses, with libusb's
// semantics (callbacks only inside the event-handling calls, on whichever thread pumps; time-outs;
// unplug; exclusive claims), and the analyser's command handling and data endpoints.
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "firmware.h"
#include "sim_state.h"

#define TQSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace tqsim {
namespace detail {
namespace {

constexpr uint16_t kVendor = 0x6E4B;
constexpr int64_t kStepOverheadNs = 266000;
// The analyser's FIFO in front of each data endpoint: 16 packets (512 KiB), the 7.5 ms in which the
// endpoint's packets are made at 80 MS/s. A packet not taken by then is overwritten.
constexpr int64_t kFifoNs = 16 * 2 * 233600;
// TQSIM_DUMP holds at most this many packets (4 GiB): 25 s of stream.
constexpr uint64_t kDumpLimitPackets = (uint64_t(4) << 30) / (2 * kPacketSamples);
constexpr double kPacketNs = 1e9 * kPacketSamples / kSampleRate;  // 233.6 us
// How late the producer may make a packet for a transfer that waited for it before the analyser
// slows its clock by the rest: the time the link takes to move a full FIFO of both endpoints
// (1 MiB) after a hiccup, which a producer catching up after one also needs.
constexpr int64_t kLateNs = 3000000;
// The producer's tick: it makes what is due at most this often (see produce).
constexpr int64_t kProducerTickNs = 1000000;

struct Job {
    XferImpl* x;
    Dev* d;
    uint8_t* dst;
    std::shared_ptr<Cmd> cmd;
    std::shared_ptr<const StepPlan> plan;
    uint64_t tStart;
    uint64_t abs0;
    uint64_t noiseKey;
    PacketMeta meta;
};

void flush_dump_at_exit();
struct State;
void dump_writer(State& s);

// The analysers of a scene attach once the noise tables their scene may need are made (begun in
// parallel, in the background, by prepare_noise): a stream that waited for one, with the
// simulator's lock held, would hold up the host and the producers alike, and transfers the host
// queued before its command would time out meanwhile.
void wait_noise_tables() {
    while (background_jobs().load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct State {
    SimMutex mu;
    Doorbell bell;
    std::recursive_mutex events;  // held while completion callbacks run, as libusb's events lock
    std::shared_ptr<Scene> scene;
    std::vector<std::unique_ptr<Dev>> devs;     // current scene, enumeration order
    std::vector<std::unique_ptr<Dev>> retired;  // devices of earlier scenes (handles may still point here)
    std::vector<libusb_device*> usbdevs;        // kept for the process lifetime
    std::vector<XferImpl*> ready;               // completed, waiting for their callback
    uint64_t eventSeq = 0;
    int64_t nextTimer = INT64_MAX;
    FILE* logFile = nullptr;
    std::deque<std::string> logLines;  // the newest kCommandLogKeep commands of every analyser
    // TQSIM_DUMP: the samples of analyser 0's data packets, in the order the analyser made them.
    FILE* dumpFile = nullptr;
    struct DumpPacket {
        uint16_t seq;
        std::vector<int16_t> samples;
    };
    // The file is written by a thread of its own (dump_writer), not by whichever thread completed a
    // transfer: 160 MB/s of writes under the simulator's lock held the host up on a busy machine.
    // Delivered packets wait in `dumpInbox` (under `mu`, with the scene generation they belong to);
    // the rest below belongs to the writer, under `dumpMu`.
    struct DumpRaw {
        uint64_t gen;
        int ep;
        std::vector<uint8_t> bytes;  // the packet as delivered
    };
    std::deque<DumpRaw> dumpInbox;
    uint64_t dumpQueued = 0;  // packets ever put in the inbox (under mu)
    std::mutex dumpMu;
    std::atomic<uint64_t> dumpDone{0};  // of them, taken by the writer
    Doorbell dumpBell;
    uint64_t dumpGen = 0;  // the scene whose packets the file holds (under dumpMu)
    std::deque<DumpPacket> dumpQ[2];
    uint64_t dumpPackets = 0;  // packets in the file
    uint16_t dumpLast = 0;     // sequence number of the last packet written
    bool dumpWritten = false;
    uint64_t gen = 0;  // scene generation, seeds the noise
    // The host's threads that handle events, and the CPU time they spent inside the simulator's
    // libusb calls (since the scene was set).
    std::vector<clockid_t> hostThreads;
    std::atomic<int64_t> hostCpuInSim{0};

    State() {
        const char* lp = std::getenv("TQSIM_LOG");
        if (lp && *lp) logFile = std::fopen(lp, "w");
        const char* dp = std::getenv("TQSIM_DUMP");
        if (dp && *dp) dumpFile = std::fopen(dp, "wb");
        if (dumpFile) {
            std::atexit(flush_dump_at_exit);
            std::thread([this] { dump_writer(*this); }).detach();
        }
        const char* sc = std::getenv("TQSIM_SCENE");
        try {
            install(parse_scene(sc ? sc : ""));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tqsim: bad TQSIM_SCENE: %s\n", e.what());
            std::exit(2);
        }
        dumpGen = gen;
        wait_noise_tables();
    }

    void install(Scene sc) {
        scene = std::make_shared<Scene>(std::move(sc));
        ++gen;
        for (const AnalyserSpec& a : scene->analysers) prepare_noise(*scene, a);
        int addr = 2;
        for (const Scene::UsbItem& u : scene->usb) {
            auto d = std::make_unique<Dev>();
            d->addr = static_cast<uint8_t>(addr++);
            if (u.analyser) {
                d->analyser = u.index;
                d->spec = scene->analysers[u.index];
                d->vid = kVendor;
                d->pid = d->spec.vesk ? 2 : 1;
                d->driver = d->spec.driver;
                d->dump = dumpFile != nullptr && u.index == 0;
                d->flash.assign(kFlashSize, 0xFF);
                if (!d->spec.vesk) {
                    std::vector<uint8_t> img = build_cal_image(d->spec.truth);
                    std::memcpy(d->flash.data() + kCalImageOffset, img.data(), img.size());
                }
                for (const FaultSpec& f : scene->faults)
                    if (f.analyser < 0 || f.analyser == u.index) d->faults.push_back(f);
            } else {
                d->vid = 0x1D6B;
                d->pid = 0x0104;
            }
            auto* ud = new libusb_device;
            ud->dev = d.get();
            ud->refs = 1;
            usbdevs.push_back(ud);
            d->usbdev = ud;
            devs.push_back(std::move(d));
        }
    }
};

State& st() {
    static State* s = new State;  // never destroyed: transport threads may outlive static destructors
    return *s;
}

const Scene& scene_of(const State& s) { return *s.scene; }

void dump_pairs(State& s, bool all);
void unpack_samples(const uint8_t* pkt, int16_t* out);

// Under dumpMu: writes what waited in the inbox (taken from it under mu) in the analyser's order.
void dump_take(State& s, std::deque<State::DumpRaw>& raw, bool all) {
    for (State::DumpRaw& r : raw) {
        if (r.gen == s.dumpGen) {
            const uint8_t* pkt = r.bytes.data();
            State::DumpPacket p{static_cast<uint16_t>(pkt[kPacketSize - 32] | (pkt[kPacketSize - 31] << 8)),
                                std::vector<int16_t>(kPacketSamples)};
            unpack_samples(pkt, p.samples.data());
            s.dumpQ[r.ep].push_back(std::move(p));
        }
    }
    dump_pairs(s, all);
    s.dumpDone += raw.size();
}

std::deque<State::DumpRaw> dump_inbox(State& s) {
    std::lock_guard<SimMutex> lk(s.mu);
    std::deque<State::DumpRaw> raw;
    raw.swap(s.dumpInbox);
    return raw;
}

// An ordinary thread: the dump is the tests' record, not the analyser's work, and must not take the
// host's processors on a busy machine (its inbox grows meanwhile).
void dump_writer(State& s) {
    pthread_setname_np(pthread_self(), "tqsim-dump");
    for (;;) {
        const uint32_t rung = s.dumpBell.peek();
        std::deque<State::DumpRaw> raw = dump_inbox(s);
        if (raw.empty()) {
            s.dumpBell.wait(rung, 1000000000);
            continue;
        }
        std::lock_guard<std::mutex> lk(s.dumpMu);
        dump_take(s, raw, false);
    }
}

// Returns once every packet delivered so far is in the file.
void flush_dump(State& s) {
    uint64_t target;
    {
        std::lock_guard<SimMutex> lk(s.mu);
        target = s.dumpQueued;
    }
    s.dumpBell.ring();
    while (s.dumpDone.load() < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// At exit the transfers still unpaired (a last transfer whose partner never completed) are written
// too, so the dump holds every packet delivered.
void flush_dump_at_exit() {
    State& s = st();
    std::deque<State::DumpRaw> raw = dump_inbox(s);
    std::lock_guard<std::mutex> lk(s.dumpMu);
    if (s.dumpFile) dump_take(s, raw, true);
}

// ---- completion ----------------------------------------------------------------------------

void finish(XferImpl* x, int status) {
    x->done = 1;
    x->status = status;
    x->t.status = static_cast<libusb_transfer_status>(status);
    x->t.actual_length = static_cast<int>(x->filled);
}

// The host's reading of one packet's samples: seven words give eight left-justified samples, the
// first assembled from the seven low bit pairs.
__attribute__((no_sanitize("address", "thread", "undefined"))) void unpack_samples(const uint8_t* pkt, int16_t* out) {
    const uint8_t* p = pkt + 32;
    for (int g = 0; g < kPacketSamples / 8; ++g, p += 14) {
        uint16_t s0 = 0;
        for (int i = 0; i < 7; ++i) {
            const uint16_t w = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
            s0 = static_cast<uint16_t>(s0 | ((w & 3) << (14 - 2 * i)));
            out[8 * g + 1 + i] = static_cast<int16_t>(w & 0xFFFC);
        }
        out[8 * g] = static_cast<int16_t>(s0);
    }
}

// Writes the delivered packets in the order the analyser made them (by sequence number, modulo
// 2^16), those lost between them as zeros: a packet waits until the other endpoint has delivered
// one too, which may be older.
void dump_pairs(State& s, bool all) {
    // A bound on the file (kDumpLimitPackets): a stream left running, or a test that hangs, must
    // not fill the disk. What comes past it is not written.
    auto put = [&](const int16_t* samples) {
        if (s.dumpPackets >= kDumpLimitPackets) return;
        std::fwrite(samples, 2, kPacketSamples, s.dumpFile);
        ++s.dumpPackets;
    };
    auto write = [&](int e) {
        // Packets the analyser made but lost to its FIFO keep their places, as packets of zeros
        // (never real data: the converter's noise is 2 LSB): the dump keeps the time line.
        const uint16_t seq = s.dumpQ[e].front().seq;
        const int16_t gap = static_cast<int16_t>(seq - s.dumpLast - 1);
        if (s.dumpWritten && gap > 0) {
            // Never destroyed: the dump's last packets are written at exit.
            static const std::vector<int16_t>& zeros = *new std::vector<int16_t>(kPacketSamples, 0);
            for (int k = 0; k < gap; ++k) put(zeros.data());
        }
        put(s.dumpQ[e].front().samples.data());
        s.dumpLast = s.dumpQ[e].front().seq;
        s.dumpWritten = true;
        s.dumpQ[e].pop_front();
    };
    for (;;) {
        if (!s.dumpQ[0].empty() && !s.dumpQ[1].empty()) {
            const int16_t d = static_cast<int16_t>(s.dumpQ[1].front().seq - s.dumpQ[0].front().seq);
            write(d > 0 ? 0 : 1);
            continue;
        }
        // The packet right after the last one written needs no partner to know its place.
        const int e = s.dumpQ[0].empty() ? 1 : 0;
        if (s.dumpQ[e].empty() || !s.dumpWritten || s.dumpQ[e].front().seq != uint16_t(s.dumpLast + 1)) break;
        write(e);
    }
    if (all)
        for (int e = 0; e < 2; ++e)
            while (!s.dumpQ[e].empty()) write(e);
    std::fflush(s.dumpFile);
}

// A data transfer (two packets long or more; flash answers are one packet) leaves for its
// callback: its sample packets go to the dump's writer. Under the lock.
void dump_transfer(State& s, Dev& d, XferImpl* x) {
    if (!d.dump || !s.dumpFile || x->ep < 0 || x->t.length < 2 * kPacketSize) return;
    for (int k = 0; k < x->pkts; ++k) {
        const uint8_t* pkt = x->t.buffer + x->pktOff + size_t(k) * kPacketSize;
        s.dumpInbox.push_back({s.gen, x->ep, std::vector<uint8_t>(pkt, pkt + kPacketSize)});
        ++s.dumpQueued;
    }
    s.dumpBell.ring();
}

// Moves finished transfers to the callback queue, in submission order per endpoint.
bool release(State& s, Dev& d) {
    bool any = false;
    for (Endpoint& e : d.ep) {
        while (!e.queue.empty() && e.queue.front()->done && e.queue.front()->jobs == 0) {
            dump_transfer(s, d, e.queue.front());
            s.ready.push_back(e.queue.front());
            e.queue.pop_front();
            any = true;
        }
        if (d.unplugged) {  // everything goes at once
            for (auto it = e.queue.begin(); it != e.queue.end();) {
                if ((*it)->done && (*it)->jobs == 0) {
                    dump_transfer(s, d, *it);
                    s.ready.push_back(*it);
                    it = e.queue.erase(it);
                    any = true;
                } else {
                    ++it;
                }
            }
        }
    }
    return any;
}

void do_unplug(Dev& d) {
    d.unplugged = true;
    d.claimedBy = nullptr;
    for (Endpoint& e : d.ep) {
        for (XferImpl* x : e.queue)
            if (!x->done) finish(x, LIBUSB_TRANSFER_NO_DEVICE);
        e.cmd.reset();
        e.pending.clear();
    }
}

// ---- firmware: commands ------------------------------------------------------------------------

void discard(Dev& d) {
    for (Endpoint& e : d.ep) {
        if (e.cmd && e.next > 0) {
            // This endpoint handed out the command's packets e, e + 2, ... up to next - 2, so the
            // time line goes on after packet next - 2 (one past it is next - 1, not next).
            d.nextGpkt = std::max(d.nextGpkt, e.cmd->gbase + e.next - 1);
        }
        e.cmd.reset();
        e.pending.clear();
        e.pendingPos = 0;
    }
    d.overflowBase = d.maxOverflow;
    // The injected clip is now part of the base: count it once, not again for every later command.
    if (d.overflowFired) {
        d.overflowPair = UINT64_MAX;
        d.overflowFired = false;
    }
}

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::string hex2(unsigned v) {
    static const char* hex = "0123456789abcdef";
    return std::string{hex[(v >> 4) & 15], hex[v & 15]};
}

void note_suspicious(State& s, Dev& d, const std::string& why) {
    const std::string line = std::to_string(d.analyser) + " ! " + why;
    if (s.logFile) {
        std::fprintf(s.logFile, "%s\n", line.c_str());
        std::fflush(s.logFile);
    }
    d.suspicious.push_back(why);
    if (d.suspicious.size() > kCommandLogKeep) d.suspicious.pop_front();
}

// Takes the records of an acquisition or self-calibration command as the analyser reads them.
// Byte 0 bits 0-1 are the control kind, byte 1 bits 4-7 the log2 of the packets per step. A
// power-of-two record (kind 1) captures 2^e packets per step whatever its packet field says; a
// record of kind 3 captures the field's count, at most 2^(e+1); a streaming record (kind 0), or
// the unused kind 2, ends a sweep's list. Each disagreement is answered so and noted.
void start_cmd(State& s, Dev& d, Cmd::Kind kind, const uint8_t* c, int half) {
    auto cmd = std::make_shared<Cmd>();
    cmd->kind = kind;
    cmd->half = half;
    int rc = rd16(c + 6);
    const int maxRecords = (1024 - 16) / 16;
    if (rc > maxRecords) {
        note_suspicious(s, d, "record count " + std::to_string(rc) + " beyond the block");
        rc = maxRecords;
    }
    uint64_t pk = 0, stp = 0;
    for (int i = 0; i < rc; ++i) {
        const uint8_t* r = c + 16 + 16 * i;
        Record rec;
        std::memcpy(rec.ctrl, r, 4);
        rec.lo2Word = rd16(r + 4);
        rec.lo1Word = rd16(r + 6);
        rec.lo1Step = rd16(r + 8);
        rec.ppf = rd16(r + 10);
        rec.steps = rd16(r + 12);
        const std::string at = "record " + std::to_string(i) + ": ";
        if ((rec.ctrl[0] & 0xFC) != (d.port & 0xFC))
            note_suspicious(
                s, d,
                at + "port bits 0x" + hex2(rec.ctrl[0] & 0xFC) + " but the port is 0x" + hex2(d.port & 0xFC));
        if (d.spec.vesk) {
            // The third model's control word: LO select in byte 1's low nibble, no gain bits,
            // attenuation in dB (0-30) under the band select.
            if (vesk_path(rec.ctrl) < 0)
                note_suspicious(s, d,
                                at + "band select " + std::to_string(rec.ctrl[3] >> 5) + " with LO select " +
                                    std::to_string(rec.ctrl[1] & 0x0F) + " names no path");
            if (rec.ctrl[2] != 0) note_suspicious(s, d, at + "byte 2 set (the third model has no gain bits)");
            if ((rec.ctrl[3] & 0x1F) > 30)
                note_suspicious(s, d, at + "attenuation " + std::to_string(rec.ctrl[3] & 0x1F) + " dB");
        }
        if (kind != Cmd::Stream) {
            const int k = rec.ctrl[0] & 3, e = rec.ctrl[1] >> 4;
            if ((rec.ctrl[1] & 0x0F) && !d.spec.vesk) note_suspicious(s, d, at + "low nibble of byte 1 set");
            if (k == 0 || k == 2) {
                note_suspicious(s, d, at + "control kind " + std::to_string(k) + " ends the sweep list");
                break;
            }
            const uint32_t pow = 1u << e;
            uint32_t count = rec.ppf;
            if (k == 1) {
                if (rec.ppf != pow)
                    note_suspicious(s, d,
                                    at + "kind 1 with exponent " + std::to_string(e) + " but " +
                                        std::to_string(rec.ppf) + " packets per step");
                count = pow;
            } else {
                if (!(rec.ppf > pow && rec.ppf < 2 * pow))
                    note_suspicious(s, d,
                                    at + "kind 3 with exponent " + std::to_string(e) + " but " +
                                        std::to_string(rec.ppf) + " packets per step");
                count = std::min<uint32_t>(rec.ppf, 2 * pow);
            }
            rec.ppf = count;
        }
        cmd->recs.push_back(rec);
        cmd->pktStart.push_back(pk);
        cmd->stepStart.push_back(stp);
        if (kind == Cmd::Stream) break;  // a stream tunes once, from its first record
        if (rec.ppf && rec.steps) {
            pk += uint64_t(rec.ppf) * rec.steps;
            stp += rec.steps;
        }
    }
    cmd->totalPackets = pk;
    cmd->totalSteps = stp;
    if (d.spec.vesk) {
        // A sweep's list gives every step its gain; a stream is one step, its first pair's.
        uint64_t covered = 0;
        cmd->roughRuns = vesk_rough_runs(c, &covered);
        if (kind == Cmd::Sweep && !cmd->roughRuns.empty() && covered < stp)
            note_suspicious(s, d,
                            "rough-gain list covers " + std::to_string(covered) + " of " + std::to_string(stp) +
                                " steps");
    }
    if (kind == Cmd::Stream) {
        if (cmd->recs.empty()) return;
        cmd->totalPackets = UINT64_MAX;
    } else if (pk == 0) {
        return;
    }
    cmd->limit = (kind == Cmd::Sweep || kind == Cmd::SelfCal) ? cmd->totalPackets : UINT64_MAX;
    cmd->gbase = d.nextGpkt;
    cmd->t0 = now_ns();
    cmd->port = d.port;
    cmd->oscOwn = d.spec.truth.oscRatio;
    cmd->temp = d.spec.temp;
    for (int e = 0; e < 2; ++e) {
        d.ep[e].cmd = cmd;
        d.ep[e].next = uint64_t(e);
        // Fast pace never loses data to a slow host: a transfer queued before the command (as a
        // host does so as not to lose the first packets) counts its shortened time-out from the
        // command's arrival, not from its own submission.
        if (!scene_of(s).realtime)
            for (XferImpl* x : d.ep[e].queue)
                if (!x->done && x->deadline && x->t.timeout)
                    x->deadline = std::max(x->deadline, cmd->t0 + static_cast<int64_t>(double(x->t.timeout) * 1e6 * 0.2));
    }
}

// The command as the analyser acts on it: header and records, and the third model's rough-gain
// list (bytes 528-783) whenever it holds anything.
void log_command(State& s, Dev& d, const uint8_t* c, int len) {
    size_t n = 16 + 16 * size_t(rd16(c + 6));
    n = std::min<size_t>(n, size_t(len));
    bool gains = false;
    for (int i = 528; i < 784 && i < len; ++i) gains |= c[i] != 0;
    static const char* hex = "0123456789abcdef";
    auto hexOf = [](const uint8_t* p, size_t k) {
        std::string h;
        for (size_t i = 0; i < k; ++i) {
            h += hex[p[i] >> 4];
            h += hex[p[i] & 15];
        }
        return h;
    };
    if (d.spec.vesk && c[0] == 0x00 && len >= 784) {
        // The third model's acquisitions: every byte up to the end of the rough-gain list.
        n = 784;
        gains = false;
    }
    std::string line = std::to_string(d.analyser) + " " + hexOf(c, n);
    std::vector<uint8_t> bytes(c, c + n);
    if (gains) {
        line += " 528:" + hexOf(c + 528, 256);
        bytes.assign(c, c + 784);
    }
    if (s.logFile) {
        std::fprintf(s.logFile, "%s\n", line.c_str());
        std::fflush(s.logFile);
    }
    // The file keeps every command; memory only the newest, so that a long-running process
    // (thousands of opens, a day of streaming) does not grow by one entry per command.
    s.logLines.push_back(std::move(line));
    if (s.logLines.size() > kCommandLogKeep) s.logLines.pop_front();
    d.log.push_back(std::move(bytes));
    if (d.log.size() > kCommandLogKeep) d.log.pop_front();
}

bool fault_at(Dev& d, int e, Fault kind, uint64_t pair, bool consume, double* seconds = nullptr);

void process_command(State& s, Dev& d, const uint8_t* data, int len) {
    d.lastCommandAt = now_ns();
    if (d.analyser < 0 || len <= 0) return;
    uint8_t c[1024] = {};
    std::memcpy(c, data, std::min(len, 1024));
    ++d.commands;
    log_command(s, d, c, std::min(len, 1024));
    const uint8_t op = c[0];
    const uint16_t sub = rd16(c + 4), rc = rd16(c + 6);
    const bool loopRunning = d.ep[0].cmd && d.ep[0].cmd->kind == Cmd::Loop;
    discard(d);  // a new command discards undelivered data
    if (d.spec.vesk && op == 0x05) {
        note_suspicious(s, d, "the third model has no IF self-calibration");
        return;
    }
    switch (op) {
        case 0x00:
            if (sub == 1 && !loopRunning)
                start_cmd(s, d, Cmd::Sweep, c, 0);
            else if (sub == 2 && (c[16] & 3) == 0)
                start_cmd(s, d, Cmd::Stream, c, 0);
            else if (sub == 3)
                start_cmd(s, d, Cmd::Loop, c, 0);
            else if (sub != 1 && sub != 2)
                note_suspicious(s, d, "acquisition kind " + std::to_string(sub) + " unknown: only stops");
            break;  // the stop forms (and unknown kinds) only stop
        case 0x05:
            if (sub > 1) note_suspicious(s, d, "self-calibration half " + std::to_string(sub));
            start_cmd(s, d, Cmd::SelfCal, c, sub & 1);
            break;
        case 0x11:
            if (sub < 16 && !fault_at(d, 0, Fault::FlashLoss, sub, true))
                for (int e = 0; e < 2; ++e)
                    d.ep[e].pending.assign(d.flash.begin() + sub * 65536 + e * 32768,
                                           d.flash.begin() + sub * 65536 + (e + 1) * 32768);
            break;
        case 0x12:
            if (sub < 4096 && rc == kFlashGuardWord && len >= 272)
                for (int i = 0; i < 256; ++i) d.flash[size_t(sub) * 256 + i] &= c[16 + i];
            break;
        case 0x13:
            if (sub == kFlashGuardWord && rc == kFlashGuardWord)
                std::fill(d.flash.begin(), d.flash.end(), 0xFF);
            break;
        case 0x15:
            d.port = c[16];
            break;
        default:  // preset and anything unknown: nothing beyond the discard
            break;
    }
}

// ---- firmware: data endpoints ----------------------------------------------------------------

struct Loc {
    uint64_t step;         // step occurrence (plan key)
    uint64_t planStep;     // step index within one pass
    uint64_t tStart;       // sample index within the step
    uint64_t stepOrdinal;  // steps before this one in the command (for pacing)
};

Loc locate(const Cmd& c, uint64_t n) {
    Loc l;
    if (c.kind == Cmd::Stream) {
        l.step = l.planStep = 0;
        l.tStart = n * kPacketSamples;
        l.stepOrdinal = 0;
        return l;
    }
    uint64_t pass = 0, m = n;
    if (c.kind == Cmd::Loop) {
        pass = n / c.totalPackets;
        m = n % c.totalPackets;
    }
    size_t r = 0;
    while (r + 1 < c.recs.size() && c.pktStart[r + 1] <= m) ++r;
    const uint64_t ppf = c.recs[r].ppf ? c.recs[r].ppf : 1;
    const uint64_t j = (m - c.pktStart[r]) / ppf;
    l.planStep = c.stepStart[r] + j;
    l.step = l.planStep;
    l.tStart = ((m - c.pktStart[r]) % ppf) * kPacketSamples;
    l.stepOrdinal = pass * c.totalSteps + l.planStep;
    return l;
}

std::shared_ptr<const StepPlan> plan_for(State& s, Dev& d, Cmd& c, uint64_t step) {
    auto it = c.plans.find(step);
    if (it != c.plans.end()) return it->second;
    if (c.plans.size() > 256) c.plans.clear();
    auto p = build_plan(c, scene_of(s), d.spec, step);
    c.plans.emplace(step, p);
    return p;
}

// Clipped step occurrences up to and including `ordinal` (streams: every packet counts).
uint64_t clips_upto(State& s, Dev& d, Cmd& c, uint64_t n, const Loc& l, const StepPlan& p) {
    if (c.kind == Cmd::Stream) return p.clips ? n + 1 : 0;
    const uint64_t perPass = c.totalSteps;
    auto prefix = [&](uint64_t k) {  // clipped among steps [0, k)
        while (c.clipPrefix.size() <= k) {
            const uint64_t i = c.clipPrefix.size();
            if (i == 0) {
                c.clipPrefix.push_back(0);
                continue;
            }
            if (c.clipPrefix.size() > (1u << 22)) return uint64_t(c.clipPrefix.back());
            auto pp = plan_for(s, d, c, i - 1);
            c.clipPrefix.push_back(c.clipPrefix.back() + (pp->clips ? 1 : 0));
        }
        return uint64_t(c.clipPrefix[k]);
    };
    const uint64_t pass = c.kind == Cmd::Loop ? n / c.totalPackets : 0;
    uint64_t total = prefix(l.planStep) + (p.clips ? 1 : 0);
    if (pass) total += pass * prefix(perPass);
    return total;
}

// Marks of the scene's trigger edges at sample indices below x: an edge at E (fractional, on the
// sample time line) is latched at the first sample at or after E - delay.
double marks_before(const Scene& sc, double x, double delay) {
    if (!sc.trigger) return 0;
    const double first = sc.trigOffset * kSampleRate - delay, period = sc.trigPeriod * kSampleRate;
    // ceil(first + k period) < x  <=>  first + k period <= x - 1 (x integral)
    if (x - 1 < first) return 0;
    return std::floor((x - 1 - first) / period) + 1;
}

PacketMeta make_meta(State& s, Dev& d, Cmd& c, int e, uint64_t n, const Loc& l, const StepPlan& p) {
    PacketMeta m{};
    const uint64_t pair = d.ep[e].delivered / 8;
    const uint64_t g = c.gbase + n;
    m.index = static_cast<uint32_t>(n);
    uint64_t seq = g;
    if (pair > d.seqGapPair || (pair == d.seqGapPair && e == 1)) seq += 1;
    m.seq = static_cast<uint16_t>(seq);
    // The converter's overflows: a FIFO that lost packets shows in the sequence numbers instead.
    uint64_t ov = d.overflowBase + clips_upto(s, d, c, n, l, p);
    if (pair >= d.overflowPair) {
        ov += 1;
        d.overflowFired = true;
    }
    m.overflow = static_cast<uint16_t>(ov);
    if (static_cast<uint16_t>(m.overflow - d.maxOverflow) < 0x8000) d.maxOverflow = m.overflow;
    m.fpga = d.spec.fpga;
    // The header names one reading per pair, in turn, including the selectors the host accepts and
    // ignores (5, 6) and one it rejects (9). Now and then b0's header differs from a0's: another
    // reading, or the same one a count apart (taken while it changed).
    // The turn is the analyser's own pair count (a0 and b0 are made together), not what the host
    // took: a host that lost or cancelled packets on one endpoint must still see a0 and b0 agree.
    const uint64_t made = (c.gbase + (n & ~uint64_t(15))) / 16;
    static const uint16_t sels[8] = {0, 1, 2, 3, 4, 5, 6, 9};
    auto value_of = [&](int sel) -> uint16_t {
        static const uint16_t values[7] = {5012, 1100, 1801, 250, 0, 0x1234, 0x0042};
        if (sel == 4) return static_cast<uint16_t>(static_cast<int>(std::lround(d.spec.temp * 16)) & 0x1FFF);
        return sel < 7 ? values[sel] : 0xFFFF;
    };
    int sel = sels[made % 8];
    uint16_t val = value_of(sel);
    if (e == 1 && made % 13 == 7) {
        sel = (sel + 1) % 5;
        val = value_of(sel);
    }
    if (e == 1 && made % 11 == 4) val = static_cast<uint16_t>(val + 1);
    m.diagSel = static_cast<uint16_t>(sel);
    m.diagVal = val;
    const Scene& sc = scene_of(s);
    if (sc.trigger && (p.port & 0x40)) {
        // Marks whose position falls in [start + 7, start + 18688 + 7) go in this trailer; positions
        // of 6 or less stand for the next packet's first samples. The counter counts every mark.
        const double start = double(g) * kPacketSamples;
        const double before = marks_before(sc, start + 7, p.trigDelay);
        const double upto = marks_before(sc, start + kPacketSamples + 7, p.trigDelay);
        m.trigCount = static_cast<uint16_t>(static_cast<uint64_t>(upto));
        if (upto > before) {
            const double edge = sc.trigOffset * kSampleRate + before * sc.trigPeriod * kSampleRate;
            int64_t pos = static_cast<int64_t>(std::ceil(edge - p.trigDelay) - start);
            if (pos >= kPacketSamples) pos -= kPacketSamples;
            m.trigPos = static_cast<uint16_t>(pos);
        }
    }
    return m;
}

int64_t due_time(const State& s, const Cmd& c, uint64_t n, const Loc& l) {
    if (!scene_of(s).realtime) return 0;
    if (c.kind == Cmd::Stream) return c.t0 + static_cast<int64_t>(double(n + 1) * kPacketNs);
    return c.t0 + static_cast<int64_t>(l.stepOrdinal + 1) * kStepOverheadNs +
           static_cast<int64_t>(double(n + 1) * kPacketNs);
}

// Skips the packets of an endpoint that its FIFO lost: those made more than the FIFO's time before
// the transfer that takes them was queued (`avail`: that time, or when the analyser went on after
// a stall). The sequence numbers skip them; `due(k)` is when packet k was made.
template <class Due>
void drop_overflowed(Dev& d, Endpoint& E, int64_t avail, Due due) {
    const uint64_t from = E.next;
    while (E.next < E.cmd->limit && due(E.next) < avail - kFifoNs) {
        E.next += 2;
        ++d.fifoLostPackets;
    }
    if (E.next != from) ++d.fifoLossRuns;
}

// Slows the analyser's clock by `by`: every packet of the command in hand, the end of a stall and
// the time-out of every transfer waiting on the analyser come that much later.
void hold_clock(Dev& d, Cmd& c, int64_t by, int64_t now) {
    c.t0 += by;
    if (d.stallUntil > now) d.stallUntil += by;
    d.behindNs += static_cast<uint64_t>(by);
    // The host's transfers wait by the same clock: one that the analyser would have filled before
    // its time-out, had it kept time, must not time out because the producer fell behind (the host
    // would lose a pair for the simulator's own lateness).
    for (Endpoint& e : d.ep)
        for (XferImpl* x : e.queue)
            if (!x->done && x->deadline) x->deadline += by;
}

bool fault_at(Dev& d, int e, Fault kind, uint64_t pair, bool consume, double* seconds) {
    for (size_t i = 0; i < d.faults.size(); ++i)
        if (d.faults[i].kind == kind && d.faults[i].pair == pair) {
            (void)e;
            if (seconds) *seconds = d.faults[i].seconds;
            if (consume) d.faults.erase(d.faults.begin() + long(i));
            return true;
        }
    return false;
}

bool has_producer(const State& s, const Dev& d);

// Hands out data to the transfers waiting on the analyser's endpoints. Sample packets are
// described as jobs and generated outside the lock by the calling thread.
void service_dev(State& s, Dev& d, int64_t now, std::vector<Job>& jobs, int64_t& timer) {
    if (d.unplugged || d.lagNs > 0) return;
    // The endpoint whose next packet the analyser makes first goes first (a late packet slows the
    // clock for both).
    const int first = scene_of(s).realtime && d.ep[1].next < d.ep[0].next ? 1 : 0;
    for (int k = 0; k < 2; ++k) {
        const int e = k ^ first;
        Endpoint& E = d.ep[e];
        // One transfer's worth of packets per endpoint and call: the pumping thread makes them
        // before it returns, so the oldest pair completes (and the host sees progress) without
        // waiting for the packets of every transfer in flight.
        int budget = 8;
        for (;;) {
            XferImpl* starved = nullptr;  // the transfer a fault=timeout leaves without data
            bool more = false;            // data exist beyond this call's budget
            for (XferImpl* x : E.queue) {
                if (x->done) continue;
                if (x->filled >= size_t(x->t.length)) continue;
                if (x->starve) {
                    starved = x;
                    break;
                }
                uint8_t* buf = x->t.buffer;
                const size_t len = static_cast<size_t>(x->t.length);
                while (x->filled < len) {
                    if (E.pendingPos < E.pending.size()) {
                        const size_t k = std::min(len - x->filled, E.pending.size() - E.pendingPos);
                        std::memcpy(buf + x->filled, E.pending.data() + E.pendingPos, k);
                        x->filled += k;
                        E.pendingPos += k;
                        if (E.pendingPos >= E.pending.size()) {
                            E.pending.clear();
                            E.pendingPos = 0;
                        }
                        continue;
                    }
                    if (d.silent || !E.cmd || E.next >= E.cmd->limit) break;
                    if (d.stallUntil > now) {  // a stalled analyser sends nothing until it goes on
                        timer = std::min(timer, d.stallUntil);
                        break;
                    }
                    // A transfer whose time-out came while the analyser stood still timed out
                    // then, however late the host looks at it (its controller ended it).
                    if (x->filled == 0 && x->deadline && x->deadline < d.stallUntil) {
                        finish(x, LIBUSB_TRANSFER_TIMED_OUT);
                        break;
                    }
                    Cmd& c = *E.cmd;
                    // A queued transfer takes the FIFO's packets as they are made (the host
                    // controller fills it; the host sees it when it next handles events), so a packet
                    // waits only for the transfer that takes it: since that was queued, or since the
                    // analyser went on after a stall.
                    if (scene_of(s).realtime) {
                        drop_overflowed(d, E, std::max(x->queuedAt, d.stallUntil), [&](uint64_t k) {
                            return due_time(s, c, k, locate(c, k));
                        });
                        if (E.next >= c.limit) break;
                    }
                    const uint64_t n = E.next;
                    const Loc l = locate(c, n);
                    const int64_t due = due_time(s, c, n, l);
                    if (due > now) {
                        timer = std::min(timer, due);
                        break;
                    }
                    // A transfer that waited for this packet gets it at its time on the analyser's
                    // clock. When the producer could not make it by then (it fell behind), the
                    // analyser's clock slows by how late it is: a host is never blamed for packets
                    // the analyser was late with.
                    if (scene_of(s).realtime && due >= x->queuedAt && due >= d.stallUntil &&
                        due >= E.heldUntil && now - due > kLateNs)
                        hold_clock(d, c, now - due - kLateNs, now);

                    if (budget == 0) {
                        more = true;
                        break;
                    }
                    if (E.delivered % 8 == 0) {
                        const uint64_t pair = E.delivered / 8;
                        double stall = 0;
                        if (fault_at(d, e, Fault::Stall, pair, true, &stall)) {
                            // From when the analyser would have sent the pair, however late the host looks.
                            d.stallUntil = std::max(due, x->queuedAt) + static_cast<int64_t>(stall * 1e9);
                            timer = std::min(timer, d.stallUntil);
                            break;
                        }
                        double lag = 0;
                        if (fault_at(d, e, Fault::Lag, pair, true, &lag) && has_producer(s, d)) {
                            d.lagNs = static_cast<int64_t>(lag * 1e9);  // produce() holds itself
                            return;
                        }
                        if (fault_at(d, e, Fault::Unplug, pair, false)) {
                            do_unplug(d);
                            return;
                        }
                        if (fault_at(d, e, Fault::Silent, pair, false)) {
                            d.silent = true;
                            break;
                        }
                        if (fault_at(d, e, Fault::SeqGap, pair, false)) d.seqGapPair = pair;
                        if (fault_at(d, e, Fault::Overflow, pair, false))
                            d.overflowPair = std::min(d.overflowPair, pair);
                        if (E.timeoutPair != pair && x->filled == 0 &&
                            fault_at(d, e, Fault::Timeout, pair, false)) {
                            x->starve = 1;  // this transfer gets nothing and times out; the data then resume
                            E.timeoutPair = pair;
                            starved = x;
                            break;
                        }
                    }
                    auto plan = plan_for(s, d, c, l.step);
                    Job j{x,
                          &d,
                          nullptr,
                          E.cmd,
                          plan,
                          l.tStart,
                          (c.gbase + n) * uint64_t(kPacketSamples),
                          (s.gen << 40) ^ (c.gbase + n) ^ (uint64_t(d.addr) << 56),
                          make_meta(s, d, c, e, n, l, *plan)};
                    E.next += 2;
                    ++E.delivered;
                    --budget;
                    if (len - x->filled >= size_t(kPacketSize)) {
                        if (x->pkts++ == 0) x->pktOff = x->filled;
                        j.dst = buf + x->filled;
                        x->filled += kPacketSize;
                        ++x->jobs;
                        jobs.push_back(std::move(j));
                    } else {  // a read shorter than a packet: the rest waits for the next read
                        std::vector<uint8_t> pkt(kPacketSize);
                        generate_packet(pkt.data(), *plan, j.tStart, j.abs0, j.noiseKey, j.meta);
                        const size_t k = len - x->filled;
                        std::memcpy(buf + x->filled, pkt.data(), k);
                        x->filled += k;
                        E.pending.assign(pkt.begin() + long(k), pkt.end());
                        E.pendingPos = 0;
                    }
                }
                if (x->filled >= len) {
                    if (!x->done) finish(x, LIBUSB_TRANSFER_COMPLETED);
                    continue;
                }
                if (x->done) continue;  // timed out above
                break;  // the oldest unfilled transfer waits; later ones get nothing before it
            }
            if (starved) {
                // Its time-out ends it alone; the transfers behind it get the data that wait.
                if (starved->deadline && now >= starved->deadline) {
                    finish(starved, LIBUSB_TRANSFER_TIMED_OUT);
                    // What the analyser made meanwhile waits for the transfers behind it: a backlog
                    // that the producer may drain at twice the stream's rate before it counts as late.
                    if (E.cmd && E.next < E.cmd->limit) {
                        const int64_t due = due_time(s, *E.cmd, E.next, locate(*E.cmd, E.next));
                        if (due < now) E.heldUntil = now + (now - due) / 2;
                    }
                    continue;
                }
                if (starved->deadline) timer = std::min(timer, starved->deadline);
                break;
            }
            if (more) {
                timer = now;  // the next event call goes on at once
                break;
            }
            // The analyser has nothing for the first unfilled transfer: it and those behind it end by
            // time-out when theirs comes, however late the host looks. At the analyser's pace a
            // transfer whose data the analyser makes before its time-out does not time out, however
            // late the host looks at it: on hardware the host controller fills it meanwhile.
            uint64_t ahead = 0;  // packets the transfers before this one still take
            for (XferImpl* x : E.queue) {
                if (x->done) continue;
                const size_t left = x->filled < size_t(x->t.length) ? size_t(x->t.length) - x->filled : 0;
                const uint64_t take = (left + kPacketSize - 1) / kPacketSize;
                bool comes = false;
                if (scene_of(s).realtime && !d.silent && E.cmd && !x->starve) {
                    const uint64_t k = E.next + 2 * ahead;
                    comes = k < E.cmd->limit &&
                            std::max(due_time(s, *E.cmd, k, locate(*E.cmd, k)), d.stallUntil) <= x->deadline;
                }
                ahead += take;
                // At the fast pace a transfer queued while the analyser had nothing to send may be
                // waiting for the command its host is about to send: it has its whole time-out.
                int64_t deadline = x->deadline;
                if (deadline && !scene_of(s).realtime && x->queuedAt >= d.lastCommandAt &&
                    (!E.cmd || E.next >= E.cmd->limit))
                    deadline = x->queuedAt + static_cast<int64_t>(x->t.timeout) * 1000000;
                if (x->deadline && now >= deadline && x->filled < size_t(x->t.length) && !comes) {
                    finish(x, LIBUSB_TRANSFER_TIMED_OUT);
                } else if (x->deadline && !comes) {
                    timer = std::min(timer, deadline);
                }
            }
            break;
        }
    }
}

void run_jobs(State& s, std::vector<Job>& jobs) {
    if (jobs.empty()) return;
    for (Job& j : jobs) generate_packet(j.dst, *j.plan, j.tStart, j.abs0, j.noiseKey, j.meta);
    bool any = false;
    {
        std::lock_guard<SimMutex> lk(s.mu);
        for (Job& j : jobs) --j.x->jobs;
        for (Job& j : jobs) any |= release(s, *j.d);
    }
    if (any) s.bell.ring();
    jobs.clear();
}

// At the analyser's pace an analyser makes its packets on a thread of its own, as hardware makes
// them on its own clock: the host's event handling only runs the callbacks of what it completed.
bool has_producer(const State& s, const Dev& d) { return scene_of(s).realtime && d.analyser >= 0; }

// Services every analyser that has no producer of its own; returns with the lock released and the
// jobs done.
void service_all(State& s) {
    std::vector<Job> jobs;
    bool any = false;
    {
        std::lock_guard<SimMutex> lk(s.mu);
        const int64_t now = now_ns();
        int64_t timer = INT64_MAX;
        for (auto& d : s.devs) {
            if (!has_producer(s, *d)) service_dev(s, *d, now, jobs, timer);
            any |= release(s, *d);
        }
        s.nextTimer = timer;
    }
    if (any) s.bell.ring();
    run_jobs(s, jobs);
}

// An ordinary thread at the highest priority it may have: for a producer that cannot keep up at
// all, so that it does not take the host's processors instead.
void lower_to_nice() {
    sched_param p{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
    raise_nice();
}

// The producer keeps the analyser's clock while the host is busy: it runs at the lowest real-time
// priority, above every ordinary thread (the kernel still leaves those 5 % of each second), or
// where the process may not ask for that at nice -20, or else as it is.
void raise_priority() {
    sched_param p{};
    p.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0) return;
    lower_to_nice();
}

// The producer of one analyser: whenever its next packet is due on the analyser's clock and a
// transfer takes it (or a flash answer, a time-out, a fault is due), it services the analyser and
// makes the packets outside the lock; otherwise it sleeps until then or until the host queues,
// cancels or sends something.
void produce(State& s, Dev& d) {
    // A thread takes its creator's name, here the host thread that queued first (perhaps the
    // library's transport): named, the analyser is not taken for the host in a profile or a test.
    pthread_setname_np(pthread_self(), "tqsim-analyser");
    raise_priority();
    // A producer busy for 90 % of a second cannot keep up at all (a scene too dear for this host):
    // it goes on as an ordinary thread.
    bool demoted = false;
    int64_t windowStart = now_ns(), idleInWindow = 0;
    std::vector<Job> jobs;
    std::unique_lock<SimMutex> lk(s.mu);
    while (!d.producerStop) {
        const int64_t now = now_ns();
        if (now - windowStart >= 1000000000) {
            if (!demoted && idleInWindow < (now - windowStart) / 10) {
                lower_to_nice();
                demoted = true;
            }
            windowStart = now;
            idleInWindow = 0;
        }
        int64_t timer = INT64_MAX;
        service_dev(s, d, now, jobs, timer);
        if (release(s, d)) s.bell.ring();
        if (!jobs.empty()) {
            lk.unlock();
            run_jobs(s, jobs);
            lk.lock();
            continue;
        }
        if (d.lagNs > 0) {
            // fault=lag: held as a busy host's scheduler may hold it; what is due meanwhile is
            // late when it goes on, and the clock is held by that (hold_clock).
            const int64_t lag = d.lagNs;
            lk.unlock();
            std::this_thread::sleep_for(std::chrono::nanoseconds(lag));
            lk.lock();
            d.lagNs = 0;
            idleInWindow += lag;  // not the producer's own work: no reason to demote it
            continue;
        }
        if (timer <= now) continue;
        // At most one wake a tick for the analyser's own clock: a transfer reaches the host only
        // when it completes (eight packets, 1.9 ms of stream), so packets made up to a tick after
        // their time reach it as hardware's would. Woken for every packet (8,560 times a second),
        // the producers kept the processors' wake-ups so dense that the host's threads waited
        // milliseconds for one: with four analysers streaming, the host lost stream it keeps on
        // hardware. What the host does (queue, cancel, send) still wakes the producer at once.
        timer = std::max(timer, now + kProducerTickNs);
        const uint32_t rung = d.wake.peek();  // under the lock: whatever changes after it rings again
        lk.unlock();
        d.wake.wait(rung, timer == INT64_MAX ? 1000000000 : timer - now);
        lk.lock();
        idleInWindow += now_ns() - now;
    }
}

// Under the lock.
void ensure_producer(State& s, Dev& d) {
    if (!has_producer(s, d) || d.producer.joinable() || d.producerStop) return;
    d.producer = std::thread([&s, &d] { produce(s, d); });
}

XferImpl* impl_of(libusb_transfer* t) {
    return reinterpret_cast<XferImpl*>(reinterpret_cast<char*>(t) - offsetof(XferImpl, t));
}

thread_local int t_inCallbacks = 0;

// The storage of a host thread's batch of completions, kept for its next call: one allocated at
// every call cost the host's thread fresh memory that libusb does not (under AddressSanitizer,
// whose quarantine does not hand a block back soon, a page fault every few calls). The batch
// and the ready list swap their storage, so neither allocates once both have grown.
thread_local std::vector<XferImpl*> t_batchStore;
struct Batch {
    std::vector<XferImpl*> v;
    Batch() : v(std::move(t_batchStore)) { v.clear(); }  // a nested call finds none, and makes one
    ~Batch() {
        v.clear();
        t_batchStore = std::move(v);
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
};

int64_t thread_cpu_ns(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return -1;
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Counts the CPU time a host thread spends inside the simulator's libusb calls (the outermost
// one: a callback may submit).
thread_local int t_hostCallDepth = 0;
struct HostCall {
    State& s;
    int64_t t0;
    explicit HostCall(State& st_) : s(st_), t0(t_hostCallDepth++ == 0 ? thread_cpu_ns() : -1) {}
    ~HostCall() {
        --t_hostCallDepth;
        if (t0 >= 0) s.hostCpuInSim += thread_cpu_ns() - t0;
    }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
};
thread_local uint64_t t_hostThreadGen = 0;

// One pass of event handling as libusb does it: returns after callbacks ran (on this thread or,
// since the call began, on another), when *completed is set, or at the deadline.
int pump(int64_t deadline, int* completed) {
    State& s = st();
    HostCall call(s);
    uint64_t seq0;
    {
        std::lock_guard<SimMutex> lk(s.mu);
        seq0 = s.eventSeq;
        if (t_hostThreadGen != s.gen) {  // a thread that handles events: its CPU time is the host's
            clockid_t c;
            if (pthread_getcpuclockid(pthread_self(), &c) == 0) s.hostThreads.push_back(c);
            t_hostThreadGen = s.gen;
        }
    }
    for (;;) {
        service_all(s);
        {
            std::lock_guard<std::recursive_mutex> ev(s.events);
            if (completed && __atomic_load_n(completed, __ATOMIC_ACQUIRE)) return 0;
            Batch held;
            std::vector<XferImpl*>& batch = held.v;
            {
                std::lock_guard<SimMutex> lk(s.mu);
                if (s.eventSeq != seq0) return 0;
                batch.swap(s.ready);
                for (XferImpl* x : batch) x->inflight = 0;
            }
            if (!batch.empty()) {
                ++t_inCallbacks;
                for (XferImpl* x : batch)
                    if (x->t.callback) x->t.callback(&x->t);  // x may be resubmitted or freed from here on
                --t_inCallbacks;
                {
                    std::lock_guard<SimMutex> lk(s.mu);
                    ++s.eventSeq;
                }
                s.bell.ring();
                return 0;
            }
        }
        std::unique_lock<SimMutex> lk(s.mu);
        for (;;) {
            if (!s.ready.empty() || s.eventSeq != seq0) break;
            const int64_t wake = std::min(deadline, s.nextTimer);
            const int64_t now = now_ns();
            if (now >= wake) break;
            const uint32_t rung = s.bell.peek();  // under the lock: whatever changes after it rings again
            lk.unlock();
            s.bell.wait(rung, std::min<int64_t>(wake - now, 50000000));
            lk.lock();
        }
        if (s.eventSeq != seq0) return 0;
        if (now_ns() >= deadline && s.ready.empty()) {
            // One last look at expired timers so a due time-out is not reported a pass late.
            lk.unlock();
            service_all(s);
            lk.lock();
            if (s.ready.empty()) return 0;
        }
    }
}

int64_t deadline_of(const struct timeval* tv) {
    if (!tv) return now_ns() + 60LL * 1000000000LL;
    return now_ns() + int64_t(tv->tv_sec) * 1000000000LL + int64_t(tv->tv_usec) * 1000LL;
}

int submit(libusb_transfer* t) {
    State& s = st();
    XferImpl* x = impl_of(t);
    libusb_device_handle* h = t->dev_handle;
    if (!h || !h->dev) return LIBUSB_ERROR_INVALID_PARAM;
    HostCall call(s);
    bool notify = false, command = false;
    Dev* producedBy = nullptr;
    {
        std::lock_guard<SimMutex> lk(s.mu);
        Dev& d = *h->dev;
        if (has_producer(s, d) && !d.unplugged) {
            ensure_producer(s, d);
            producedBy = &d;
        }
        if (x->inflight) return LIBUSB_ERROR_BUSY;
        if (d.unplugged) return LIBUSB_ERROR_NO_DEVICE;
        if (t->type != LIBUSB_TRANSFER_TYPE_BULK) return LIBUSB_ERROR_NOT_SUPPORTED;
        if (t->length < 0 || (t->length > 0 && !t->buffer)) return LIBUSB_ERROR_INVALID_PARAM;
        if (d.claimedBy && d.claimedBy != h) return LIBUSB_ERROR_BUSY;
        const unsigned char ep = t->endpoint;
        x->dev = &d;
        x->handle = h;
        x->done = x->jobs = x->starve = x->pkts = 0;
        x->pktOff = 0;
        x->filled = 0;
        x->status = 0;
        t->actual_length = 0;
        x->inflight = 1;
        if (ep == 0x01 || !(ep & 0x80)) {
            command = true;
            if (ep == 0x01 && d.analyser >= 0) process_command(s, d, t->buffer, t->length);
            x->ep = -1;
            x->filled = static_cast<size_t>(t->length);
            finish(x, LIBUSB_TRANSFER_COMPLETED);
            s.ready.push_back(x);
            notify = true;
        } else {
            const int e = (ep == 0x81 && d.analyser >= 0) ? 0 : (ep == 0x82 && d.analyser >= 0) ? 1 : -1;
            if (e < 0 && d.analyser >= 0) {
                x->inflight = 0;
                return LIBUSB_ERROR_NOT_FOUND;
            }
            const double scale = scene_of(s).realtime ? 1.0 : 0.2;  // fast mode gives up sooner
            x->queuedAt = now_ns();
            x->deadline = t->timeout ? x->queuedAt + static_cast<int64_t>(double(t->timeout) * 1e6 * scale) : 0;
            x->ep = e;
            if (e >= 0) {
                d.ep[e].queue.push_back(x);
            } else {
                // An unrelated device never answers: keep it on a private queue of its own.
                d.ep[0].queue.push_back(x);
            }
            s.nextTimer = std::min(s.nextTimer, x->deadline ? x->deadline : INT64_MAX);
            notify = true;
        }
    }
    if (notify) s.bell.ring();
    // A command starts the analyser at once; a data transfer is only queued, as libusb queues it,
    // and is filled when a thread next handles events (making packets here would make queueing
    // a host's transfers as dear as receiving them), or at the analyser's pace by its producer.
    if (producedBy)
        producedBy->wake.ring();
    else if (command)
        service_all(s);
    return 0;
}

}  // namespace
}  // namespace detail

// ---- control interface (tqsim.h) -------------------------------------------------------------

using namespace detail;

void set_scene(const std::string& text) {
    Scene sc = parse_scene(text);  // may throw; nothing changed then
    State& s = st();
    std::vector<std::thread> producers;
    {
        std::lock_guard<SimMutex> lk(s.mu);
        for (auto& d : s.devs) {
            d->producerStop = true;
            d->wake.ring();
            if (d->producer.joinable()) producers.push_back(std::move(d->producer));
            do_unplug(*d);
            release(s, *d);
            d->dump = false;
            d->flash.clear();
            d->flash.shrink_to_fit();
            d->log.clear();
            d->log.shrink_to_fit();  // a retired analyser keeps nothing of its log
            s.retired.push_back(std::move(d));
        }
        s.devs.clear();
        s.logLines.clear();
        if (s.dumpFile) {  // the dump follows the new scene from its start
            std::lock_guard<std::mutex> dl(s.dumpMu);
            s.dumpDone += s.dumpInbox.size();
            s.dumpInbox.clear();
            s.dumpGen = s.gen + 1;  // the new scene's (install counts it)
            s.dumpQ[0].clear();
            s.dumpQ[1].clear();
            s.dumpWritten = false;
            s.dumpPackets = 0;
            std::fflush(s.dumpFile);
            if (ftruncate(fileno(s.dumpFile), 0) == 0) std::rewind(s.dumpFile);
        }
        s.hostThreads.clear();
        s.hostCpuInSim = 0;
        s.install(std::move(sc));
    }
    s.bell.ring();
    for (std::thread& p : producers) p.join();
    wait_noise_tables();
}

void reset() { set_scene(""); }

void flush_dump() {
    State& s = st();
    if (s.dumpFile) detail::flush_dump(s);
}

namespace {
Dev& analyser_dev(State& s, int index) {
    for (auto& d : s.devs)
        if (d->analyser == index) return *d;
    throw std::out_of_range("tqsim: no analyser " + std::to_string(index));
}
}  // namespace

int analyser_count() {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    return static_cast<int>(s.scene->analysers.size());
}

std::vector<std::vector<uint8_t>> command_log(int index) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    const auto& log = analyser_dev(s, index).log;
    return {log.begin(), log.end()};
}

std::vector<std::string> command_log_lines() {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    return {s.logLines.begin(), s.logLines.end()};
}

std::vector<std::string> suspicious(int index) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    const auto& notes = analyser_dev(s, index).suspicious;
    return {notes.begin(), notes.end()};
}

uint64_t commands_received(int index) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    return analyser_dev(s, index).commands;
}

uint64_t pairs_sent(int index) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    Dev& d = analyser_dev(s, index);
    return std::min(d.ep[0].delivered, d.ep[1].delivered) / 8;
}

uint64_t packets_sent(int index) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    Dev& d = analyser_dev(s, index);
    return d.ep[0].delivered + d.ep[1].delivered;
}

uint64_t fifo_lost_packets(int index) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    return analyser_dev(s, index).fifoLostPackets;
}

void wait_background_work() { wait_noise_tables(); }

uint64_t fallen_behind_ns(int index) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    return analyser_dev(s, index).behindNs;
}

HostCpu host_cpu() {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    HostCpu c;
    c.inSimulator = double(s.hostCpuInSim.load()) * 1e-9;
    for (clockid_t t : s.hostThreads) {
        const int64_t ns = thread_cpu_ns(t);
        if (ns > 0) c.total += double(ns) * 1e-9;
    }
    return c;
}

uint64_t fifo_loss_runs(int index) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    return analyser_dev(s, index).fifoLossRuns;
}

uint8_t port_byte(int index) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    return analyser_dev(s, index).port;
}

bool streaming(int index) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    Dev& d = analyser_dev(s, index);
    return d.ep[0].cmd && (d.ep[0].cmd->kind == Cmd::Stream || d.ep[0].cmd->kind == Cmd::Loop);
}

bool claimed(int index) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    return analyser_dev(s, index).claimedBy != nullptr;
}

std::vector<uint8_t> read_flash(int index) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    return analyser_dev(s, index).flash;
}

void write_flash(int index, size_t offset, const void* data, size_t len) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    Dev& d = analyser_dev(s, index);
    if (offset > d.flash.size() || len > d.flash.size() - offset)
        throw std::out_of_range("tqsim: flash range");
    std::memcpy(d.flash.data() + offset, data, len);
}

void inject_fault(int index, Fault kind, uint64_t pair, double seconds) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    analyser_dev(s, index).faults.push_back({kind, pair, index, seconds});
}

void clear_faults(int index) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    analyser_dev(s, index).faults.clear();
}

void unplug(int index) {
    State& s = st();
    {
        std::lock_guard<SimMutex> lk(s.mu);
        Dev& d = analyser_dev(s, index);
        do_unplug(d);
        release(s, d);
        d.wake.ring();
    }
    s.bell.ring();
}

}  // namespace tqsim

// ---- libusb-1.0 ----------------------------------------------------------------------------------

using tqsim::detail::Dev;
using tqsim::detail::SimMutex;
using tqsim::detail::st;
using tqsim::detail::State;
using tqsim::detail::XferImpl;

TQSIM_EXPORT int libusb_init(libusb_context** ctx) {
    st();
    if (ctx) *ctx = new libusb_context{0};
    return 0;
}

TQSIM_EXPORT void libusb_exit(libusb_context* ctx) { delete ctx; }

TQSIM_EXPORT void libusb_set_debug(libusb_context*, int) {}

TQSIM_EXPORT int libusb_set_option(libusb_context*, enum libusb_option, ...) { return 0; }

TQSIM_EXPORT const char* libusb_error_name(int code) {
    switch (code) {
        case 0:
            return "LIBUSB_SUCCESS";
        case LIBUSB_ERROR_IO:
            return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS:
            return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE:
            return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND:
            return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY:
            return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT:
            return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW:
            return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE:
            return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED:
            return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM:
            return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "LIBUSB_ERROR_NOT_SUPPORTED";
        default:
            return "LIBUSB_ERROR_OTHER";
    }
}

TQSIM_EXPORT const char* libusb_strerror(int code) { return libusb_error_name(code); }

TQSIM_EXPORT ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    std::vector<libusb_device*> v;
    for (auto& d : s.devs)
        if (!d->unplugged) v.push_back(d->usbdev);
    auto** out = static_cast<libusb_device**>(std::calloc(v.size() + 1, sizeof(libusb_device*)));
    if (!out) return LIBUSB_ERROR_NO_MEM;
    for (size_t i = 0; i < v.size(); ++i) {
        out[i] = v[i];
        ++v[i]->refs;
    }
    *list = out;
    return static_cast<ssize_t>(v.size());
}

TQSIM_EXPORT void libusb_free_device_list(libusb_device** list, int unref) {
    if (!list) return;
    if (unref)
        for (libusb_device** p = list; *p; ++p) --(*p)->refs;
    std::free(list);
}

TQSIM_EXPORT libusb_device* libusb_ref_device(libusb_device* dev) {
    ++dev->refs;
    return dev;
}

TQSIM_EXPORT void libusb_unref_device(libusb_device* dev) {
    if (dev) --dev->refs;
}

TQSIM_EXPORT int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    std::memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = dev->dev->vid;
    desc->idProduct = dev->dev->pid;
    desc->bcdDevice = 0x0100;
    desc->bNumConfigurations = 1;
    return 0;
}

TQSIM_EXPORT uint8_t libusb_get_bus_number(libusb_device* dev) { return dev->dev->bus; }
TQSIM_EXPORT uint8_t libusb_get_device_address(libusb_device* dev) { return dev->dev->addr; }
TQSIM_EXPORT uint8_t libusb_get_port_number(libusb_device* dev) { return dev->dev->addr; }
TQSIM_EXPORT int libusb_get_device_speed(libusb_device*) { return LIBUSB_SPEED_HIGH; }

TQSIM_EXPORT int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    if (dev->dev->unplugged) return LIBUSB_ERROR_NO_DEVICE;
    ++dev->refs;
    *handle = new libusb_device_handle{dev->dev, false};
    return 0;
}

TQSIM_EXPORT void libusb_close(libusb_device_handle* h) {
    if (!h) return;
    State& s = st();
    tqsim::flush_dump();  // what the analyser delivered is in the file once its host has closed it
    {
        std::lock_guard<SimMutex> lk(s.mu);
        if (h->dev->claimedBy == h) h->dev->claimedBy = nullptr;
        --h->dev->usbdev->refs;
    }
    delete h;
}

TQSIM_EXPORT libusb_device* libusb_get_device(libusb_device_handle* h) { return h->dev->usbdev; }

TQSIM_EXPORT int libusb_claim_interface(libusb_device_handle* h, int iface) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    Dev& d = *h->dev;
    if (d.unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (iface != 0) return LIBUSB_ERROR_NOT_FOUND;
    if (d.claimedBy == h) return 0;
    if (d.claimedBy || d.driver) return LIBUSB_ERROR_BUSY;
    d.claimedBy = h;
    h->claimed = true;
    return 0;
}

TQSIM_EXPORT int libusb_release_interface(libusb_device_handle* h, int iface) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    Dev& d = *h->dev;
    if (iface != 0 || d.claimedBy != h) return d.unplugged ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_NOT_FOUND;
    d.claimedBy = nullptr;
    h->claimed = false;
    return d.unplugged ? LIBUSB_ERROR_NO_DEVICE : 0;
}

TQSIM_EXPORT int libusb_kernel_driver_active(libusb_device_handle* h, int iface) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    if (h->dev->unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (iface != 0) return LIBUSB_ERROR_NOT_FOUND;
    return h->dev->driver ? 1 : 0;
}

TQSIM_EXPORT int libusb_detach_kernel_driver(libusb_device_handle* h, int iface) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    if (h->dev->unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (iface != 0 || !h->dev->driver) return LIBUSB_ERROR_NOT_FOUND;
    h->dev->driver = false;
    return 0;
}

TQSIM_EXPORT int libusb_attach_kernel_driver(libusb_device_handle* h, int iface) {
    State& s = st();
    std::lock_guard<SimMutex> lk(s.mu);
    if (h->dev->unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (iface != 0) return LIBUSB_ERROR_NOT_FOUND;
    if (h->dev->claimedBy) return LIBUSB_ERROR_BUSY;
    h->dev->driver = true;
    return 0;
}

TQSIM_EXPORT int libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) { return 0; }

TQSIM_EXPORT int libusb_clear_halt(libusb_device_handle* h, unsigned char) {
    return h->dev->unplugged ? LIBUSB_ERROR_NO_DEVICE : 0;
}

TQSIM_EXPORT libusb_transfer* libusb_alloc_transfer(int iso) {
    if (iso < 0) return nullptr;
    const size_t size = sizeof(XferImpl) + size_t(iso) * sizeof(libusb_iso_packet_descriptor);
    void* mem = std::calloc(1, size);
    if (!mem) return nullptr;
    auto* x = static_cast<XferImpl*>(mem);
    x->t.num_iso_packets = iso;
    return &x->t;
}

TQSIM_EXPORT void libusb_free_transfer(libusb_transfer* t) {
    if (!t) return;
    {
        // Freeing a transfer in flight is the caller's error; at least forget it, so nothing writes to it.
        State& s = st();
        std::lock_guard<SimMutex> lk(s.mu);
        XferImpl* x = tqsim::detail::impl_of(t);
        if (x->inflight && x->dev) {
            for (auto& e : x->dev->ep)
                e.queue.erase(std::remove(e.queue.begin(), e.queue.end(), x), e.queue.end());
            s.ready.erase(std::remove(s.ready.begin(), s.ready.end(), x), s.ready.end());
        }
    }
    if (t->flags & LIBUSB_TRANSFER_FREE_BUFFER) std::free(t->buffer);
    std::free(tqsim::detail::impl_of(t));
}

TQSIM_EXPORT int libusb_submit_transfer(libusb_transfer* t) { return tqsim::detail::submit(t); }

TQSIM_EXPORT int libusb_cancel_transfer(libusb_transfer* t) {
    State& s = st();
    XferImpl* x = tqsim::detail::impl_of(t);
    {
        std::lock_guard<SimMutex> lk(s.mu);
        if (!x->inflight || x->done) return LIBUSB_ERROR_NOT_FOUND;
        tqsim::detail::finish(x, LIBUSB_TRANSFER_CANCELLED);
        // A cancelled transfer leaves its endpoint queue at once (unless a packet is being written).
        for (auto& e : x->dev->ep) {
            auto it = std::find(e.queue.begin(), e.queue.end(), x);
            if (it != e.queue.end() && x->jobs == 0) {
                e.queue.erase(it);
                tqsim::detail::dump_transfer(s, *x->dev, x);
                s.ready.push_back(x);
            }
        }
        tqsim::detail::release(s, *x->dev);
    }
    s.bell.ring();
    x->dev->wake.ring();
    return 0;
}

TQSIM_EXPORT int libusb_handle_events_timeout_completed(libusb_context*, struct timeval* tv, int* completed) {
    return tqsim::detail::pump(tqsim::detail::deadline_of(tv), completed);
}

TQSIM_EXPORT int libusb_handle_events_timeout(libusb_context*, struct timeval* tv) {
    return tqsim::detail::pump(tqsim::detail::deadline_of(tv), nullptr);
}

TQSIM_EXPORT int libusb_handle_events_completed(libusb_context*, int* completed) {
    return tqsim::detail::pump(tqsim::detail::deadline_of(nullptr), completed);
}

TQSIM_EXPORT int libusb_handle_events(libusb_context*) {
    return tqsim::detail::pump(tqsim::detail::deadline_of(nullptr), nullptr);
}

TQSIM_EXPORT void libusb_interrupt_event_handler(libusb_context*) {
    State& s = st();
    {
        std::lock_guard<SimMutex> lk(s.mu);
        ++s.eventSeq;
    }
    s.bell.ring();
}

namespace {
void LIBUSB_CALL sync_cb(libusb_transfer* t) {
    __atomic_store_n(static_cast<int*>(t->user_data), 1, __ATOMIC_RELEASE);
}

int sync_transfer(libusb_device_handle* h, unsigned char ep, unsigned char* data, int length,
                  int* transferred, unsigned int timeout) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!t) return LIBUSB_ERROR_NO_MEM;
    int done = 0;
    libusb_fill_bulk_transfer(t, h, ep, data, length, sync_cb, &done, timeout);
    int r = libusb_submit_transfer(t);
    if (r < 0) {
        libusb_free_transfer(t);
        return r;
    }
    while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) libusb_handle_events_completed(nullptr, &done);
    if (transferred) *transferred = t->actual_length;
    if (!(ep & 0x80) && t->status == LIBUSB_TRANSFER_COMPLETED) {
        // A busy host: its scheduler may hold the thread right after the analyser took a command.
        double lag = 0;
        {
            State& s = st();
            std::lock_guard<SimMutex> lk(s.mu);
            lag = s.scene ? s.scene->hostLagMs : 0;
        }
        if (lag > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(lag * 1e3)));
    }
    switch (t->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            r = 0;
            break;
        case LIBUSB_TRANSFER_TIMED_OUT:
            r = LIBUSB_ERROR_TIMEOUT;
            break;
        case LIBUSB_TRANSFER_NO_DEVICE:
            r = LIBUSB_ERROR_NO_DEVICE;
            break;
        case LIBUSB_TRANSFER_STALL:
            r = LIBUSB_ERROR_PIPE;
            break;
        case LIBUSB_TRANSFER_OVERFLOW:
            r = LIBUSB_ERROR_OVERFLOW;
            break;
        default:
            r = LIBUSB_ERROR_IO;
            break;
    }
    libusb_free_transfer(t);
    return r;
}
}  // namespace

TQSIM_EXPORT int libusb_bulk_transfer(libusb_device_handle* h, unsigned char ep, unsigned char* data,
                                      int length, int* transferred, unsigned int timeout) {
    return sync_transfer(h, ep, data, length, transferred, timeout);
}

TQSIM_EXPORT int libusb_interrupt_transfer(libusb_device_handle* h, unsigned char ep, unsigned char* data,
                                           int length, int* transferred, unsigned int timeout) {
    return sync_transfer(h, ep, data, length, transferred, timeout);
}
