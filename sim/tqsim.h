// tqsim.h: control interface of the analyser simulator, for tests and benchmarks.
//
// The simulator (libtqsim.so) exports the libusb-1.0 functions the transport uses and answers them as
// the analysers would. This header lets a test set the scene, inspect what the analyser received and
// what it sent, touch its flash, and build calibration images with a known truth.
//
// Nothing here includes or calls library code: the simulator is written from the wire formats and
// from physics, so that a misreading in the library is not mirrored here. sim/tqsim_testkit.h adds
// a minimal libusb host for tests (open/claim, command blocks, pair reads, unpacking, tone levels);
// sim/README.md gives the scene grammar and what the analyser does.
//
// Units: frequencies in Hz, levels in dBm (input-referred), temperatures in degrees Celsius.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tqsim {

// ---------------------------------------------------------------------------------------------
// Scene and state

// Replaces the whole simulator state with a new scene (grammar: sim/README.md; the same text as
// the environment variable TQSIM_SCENE), once the noise tables it may need are made. Every attached analyser
// is detached first: open handles of the old scene see their analyser unplugged (transfers fail with
// NO_DEVICE). Counters, logs and faults start again. Throws std::invalid_argument on a malformed scene.
void set_scene(const std::string& scene);

// Resets to the default scene (one first-model analyser with a valid image, fast pace).
void reset();

// A band of stations, for demos and benchmarks: two first-model analysers on one antenna, at the
// analyser's pace; FM broadcast at 97.1 MHz (a 1 kHz tone, as the audio example's own scene) and
// 88.9 MHz, AM at 27.185 MHz (citizens' band) and 119.7 MHz (airband), narrow FM at 146.52 MHz,
// three unmodulated carriers, and input noise above the converter's own.
constexpr const char* kBandScene =
    "analyser=lumor;analyser=lumor;pace=realtime;noise=-150;"
    "fm=97.1e6,-30,75e3,1000;fm=88.9e6,-35,75e3,700;am=27.185e6,-45,0.6,800;am=119.7e6,-40,0.6,400;"
    "fm=146.52e6,-45,5e3,1200;tone=92.3e6,-50;tone=105.05e6,-55;tone=131.4e6,-60";

// Number of analysers (not counting unrelated USB devices) in the current scene.
int analyser_count();

// ---------------------------------------------------------------------------------------------
// Observation. `index` is the analyser's position among the scene's analyser items (0-based).

// The command log and the inconsistency notes keep the newest kCommandLogKeep entries in memory
// (per analyser, and of all analysers for the lines); TQSIM_LOG's file receives every one.
constexpr size_t kCommandLogKeep = 4096;
// Every command block received on endpoint 0x01 since the scene was set: the bytes that carry
// meaning, 16 + 16 x recordCount (at most the bytes sent), or the first 784 bytes when the
// third model's rough-gain list (bytes 528-783) is not all zero and for every acquisition command
// of the third model.
std::vector<std::vector<uint8_t>> command_log(int index);
// One line per command of every analyser, as TQSIM_LOG writes them ("INDEX HEX").
std::vector<std::string> command_log_lines();

uint64_t commands_received(int index);
// Inconsistencies the analyser found in the commands it answered (a record whose control kind,
// packets-per-step exponent and packet count disagree, port bits that differ from the port
// command, an unknown acquisition kind...), one text per finding, in order. TQSIM_LOG has them too,
// as lines "INDEX ! TEXT" after the command's own line.
std::vector<std::string> suspicious(int index);
// Transfer pairs sent: sample packets delivered on 0x81 and on 0x82, min of both, divided by 8.
uint64_t pairs_sent(int index);
// Sample packets delivered on either endpoint.
uint64_t packets_sent(int index);
// Sample packets lost to the FIFOs (pace=realtime) because no transfer was queued for them in
// time, on either endpoint, since the scene was set.
uint64_t fifo_lost_packets(int index);
// The unbroken runs of such losses, counted per endpoint (a hiccup costs each endpoint one run).
uint64_t fifo_loss_runs(int index);
// At the analyser's pace the simulator makes the packets on a thread of its own, on the analyser's
// clock. Where that thread could not make a packet within 3 ms of its time (a host too busy even
// for it, or a scene too dear), the analyser's clock was slowed by the rest, so that the host never
// loses what the simulator was late with: the total, in nanoseconds, since the scene was set. A
// run in which it grew ran slower than the analyser's 80 MS/s by that much.
uint64_t fallen_behind_ns(int index);
// The CPU time, in seconds since the scene was set, of the threads that handle libusb events (a
// library's transport threads): in all, and inside the simulator's libusb calls. The rest is the
// host's own work on those threads. Threads that have ended no longer count in the total.
struct HostCpu {
    double inSimulator = 0, total = 0;
};
HostCpu host_cpu();
// Returns once every packet delivered so far is in TQSIM_DUMP's file (written by a thread of its own;
// closing a handle waits for it too). A packet whose partner on the other endpoint has not come
// yet waits for it, as the file keeps the analyser's order.
void flush_dump();
// Returns once the simulator's own background work (the noise tables a scene may need, begun when
// it is set) is done: its allocations then no longer interleave with a test's.
void wait_background_work();
// The port byte of the last CMD_PORT_IO (0 at attach).
uint8_t port_byte(int index);
// True while the analyser streams (a stream or sweep-loop command is active).
bool streaming(int index);
// True while some handle has interface 0 of the analyser claimed.
bool claimed(int index);

// ---------------------------------------------------------------------------------------------
// Flash (1 MiB per analyser). Direct access, bypassing USB.
constexpr size_t kFlashSize = 1u << 20;
constexpr size_t kCalImageOffset = 8u * 65536u;  // blocks 8..15
constexpr size_t kCalImageSize = 524288u;
std::vector<uint8_t> read_flash(int index);
void write_flash(int index, size_t offset, const void* data, size_t len);

// The 16-bit guard word the analyser's firmware requires in CMD_FLASH_WRITE (recordCount) and
// CMD_FLASH_ERASE (subOperation and recordCount). A command with another value is ignored.
// A page write programs like NOR flash: each byte becomes old AND new; erase sets every byte to 0xFF.
constexpr uint16_t kFlashGuardWord = 0xA55A;

// ---------------------------------------------------------------------------------------------
// Run-time faults (the scene's fault=KIND@P items do the same). `pair` counts transfer pairs from
// attach (0-based, sample packets only, eight per endpoint); pair P is reached when its first packet
// would be sent on an endpoint.
//   SeqGap:   b0 of pair P and every later packet skip one sequence number.
//   Overflow: the overflow counter is one higher from pair P on.
//   Silent:   no data at all from pair P on (commands are still taken and logged).
//   Timeout:  the transfer that would carry pair P gets nothing and times out on each endpoint;
//             the data then resume in the next transfer, nothing lost.
//   Unplug:   the analyser vanishes (in-flight transfers NO_DEVICE, submits fail, not listed).
//   Stall:    the analyser sends nothing for `seconds` from pair P on, then goes on where it was
//             (transfers meanwhile time out; at realtime pace the FIFO overflows as it would).
//   FlashLoss: here `pair` is a flash block: the next read of that block gets no answer (both
//             halves time out); one fault per lost read.
//   Lag:      at realtime pace, the simulator's producer is held for `seconds` at pair P, as a busy
//             host's scheduler may hold it; the analyser's clock and the time-outs of the host's
//             transfers wait with it (fallen_behind_ns counts it), so nothing is lost or times out
//             for it. Ignored at the fast pace.
enum class Fault { SeqGap, Overflow, Silent, Timeout, Unplug, Stall, FlashLoss, Lag };
void inject_fault(int index, Fault kind, uint64_t pair, double seconds = 0);
// Drops the faults injected but not yet reached (a test whose measurement gave up early).
void clear_faults(int index);
// Unplugs the analyser at once.
void unplug(int index);

// ---------------------------------------------------------------------------------------------
// Calibration truth and image (first model).
//
// The analyser's true response is a chain of physical stages, each smooth in its own variables: the
// signal path's input network and preselector (LO type 0..3 and RF frequency; a path passes its
// range, 0-1.99, 1.99-3.15, 3.15-4.81 or 4.81-6.8 GHz, and 15 MHz beyond, then loses a signal
// steeply), the attenuator and gain stages (index 0..3 each, frequency, temperature), the first
// conversion (its gain depends on the LO, so on the tuning: on the lowest path it sags below
// 150 MHz), the first IF filter (on its flank: tilted by some 2 dB per 10 MHz, at the offset from
// the first IF's centre, which a first-IF shift moves) and the final IF passband (truth_ifpass_db), which the
// self-calibration measures. The truth holds at any temperature.
//
// The image holds what a factory measured of it at the table points and grid temperatures, having
// self-calibrated first (so its readings are relative to truth_selfcal_reference_db): RF table
// values are the input level that reads 0 dB with the tone at the IF centre; IF table k (measured
// on path k, tuned to 1, 2.5, 4 or 5.6 GHz) is how much more a tone reads at an IF offset than at
// the centre; the delay table holds truth_trigger_delay. Stored deliberately wrong: the 40 MHz
// point of RF table C in temperature rows 0-5 (+1.2 dB), which a correct library repairs when the
// checksum is good. A library that reads the image right makes a tone read its input level; the
// end-to-end tests check exactly that, from the scene's tones.

enum class ImageVariant {
    Valid,        // everything good
    BlankHeader,  // bytes 0-7 are 0xFF, tables valid
    BlankTables,  // header valid, table area (bytes 256..397355) all 0xFF
    BadChecksum,  // tables valid, checksum word off by one
    Blank         // all 524288 bytes 0xFF (erased)
};

struct CalTruth {
    uint32_t serial = 12345;
    uint16_t firmware = 3;
    double oscRatio = 1.0000015;  // true frequency = frequency on the analyser's clock x ratio
    // Temperature grid of the image, ascending, deliberately not evenly spaced.
    float tempGrid[8] = {5.0f, 15.0f, 22.0f, 30.0f, 40.0f, 48.0f, 58.0f, 70.0f};
    // Trigger delays in samples [temperature row][hardware band]; stored as they stand when
    // customDelays is set, else the factory's measurement of the analyser's own (about 86-89 samples).
    bool customDelays = false;
    float triggerDelays[8][4] = {};
    ImageVariant variant = ImageVariant::Valid;
};

// The 524,288-byte image for flash blocks 8-15.
std::vector<uint8_t> build_cal_image(const CalTruth& truth);

// Gain in dB from the analyser's input to a raw log-scale result (dB relative to full scale, |X|^2
// of a 1/N-scaled FFT with a mean-1 window) for a component at RF `rfHz` in a step tuned to
// `tunedHz` (on the analyser's clock) through path `loType` (-1 as 0) with a first-IF shift, a gain
// index and an attenuator index: every stage but the final IF passband, whose term comes on top.
// A tone of L dBm at an IF offset fIf = rf - tuned reads L + truth_gain_db(...) + truth_ifpass_db(fIf).
// A negative rfHz is the mirror of a real signal at -rfHz (its negative frequency, landing at
// rfHz - tuned), which a step tuned near 0 Hz shows.
double truth_gain_db(const CalTruth& truth, int loType, double rfHz, double tunedHz, double shiftHz, int gain,
                     int attIndex, double tempC);
// The analyser's final IF passband in dB at an offset from the 20 MHz IF centre; its -2 dB edges are
// the scene's ifband (default +-10.5 MHz). The IF self-calibration measures it.
double truth_ifpass_db(double ifOffsetHz, double lowEdgeHz = -10.5e6, double highEdgeHz = 10.5e6);
// The passband level the factory's self-calibration took as its 0 dB (its mean over the central
// half of its 576 points, offsets -5.625..+5.586 MHz, at the default edges): the image's readings
// are relative to it. A reading with no self-calibration term is off by truth_ifpass_db(fIf) minus
// this.
double truth_selfcal_reference_db();
// The analyser's true external-trigger delay in samples for a signal path (LO type 0..3; -1 as 0)
// and a temperature: a trailer reports an edge this much earlier than the samples show it. The
// image's delay table samples it at the grid temperatures (unless CalTruth::customDelays).
double truth_trigger_delay(const CalTruth& truth, int loType, double tempC);

}  // namespace tqsim
