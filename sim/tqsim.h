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
// the environment variable TQSIM_SCENE). Every attached analyser is detached first: open handles
// of the old scene see their analyser unplugged (transfers fail with NO_DEVICE). Counters, logs and
// faults start again. Throws std::invalid_argument on a malformed scene.
void set_scene(const std::string& scene);

// Resets to the default scene (one first-model analyser with a valid image, fast pace).
void reset();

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
enum class Fault { SeqGap, Overflow, Silent, Timeout, Unplug, Stall, FlashLoss };
void inject_fault(int index, Fault kind, uint64_t pair, double seconds = 0);
// Drops the faults injected but not yet reached (a test whose measurement gave up early).
void clear_faults(int index);
// Unplugs the analyser at once.
void unplug(int index);

// ---------------------------------------------------------------------------------------------
// Calibration truth and image (first model).
//
// The analyser's true response is smooth but not flat: it depends on the signal path (LO type 0..3),
// the RF frequency, the gain index (0..3), the attenuator index (0..3 for 0/10/20/30 dB), the
// temperature (any value; the image samples it at its grid temperatures) and, through the IF table, on the
// offset from the IF centre. The image samples that truth at the table points, so a library that reads the
// tables correctly (table choice, indices, linear/log interpolation, temperature blending) recovers every
// tone within 0.05 dB. Stored deliberately wrong: the 40 MHz point of RF table C in temperature rows 0-5
// (+1.2 dB), which a correct library repairs when the checksum is good.
//
// Sign convention: a "correction" is what the library adds to a raw log-scale result (dB relative
// to full scale, |X|^2 of a 1/N-scaled FFT with a mean-1 window) to get dBm. A tone of L dBm gives
// a raw result of L - truth_correction(...) (plus the IF passband term measured by self-calibration).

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
    // Trigger delays in samples [temperature row][hardware band]; used as they stand when
    // customDelays is set, else the simulator's own truth (about 86-89 samples).
    bool customDelays = false;
    float triggerDelays[8][4] = {};
    ImageVariant variant = ImageVariant::Valid;
};

// The 524,288-byte image for flash blocks 8-15.
std::vector<uint8_t> build_cal_image(const CalTruth& truth);

// Analytic truth. loType 0..3 is the signal path (hardware band); -1 is treated as 0.
// RF term: input level in dBm that gives a raw result of 0 dB at the RF frequency (what the RF
// tables hold).
double truth_rf_db(const CalTruth& truth, int loType, double rfHz, int gain, int attIndex, double tempC);
// IF term in dB at IF offset u = fIf - ifShift (what the IF tables hold; the library subtracts it).
double truth_if_db(const CalTruth& truth, int loType, double ifOffsetHz, double tempC);
// The analyser's final IF passband in dB at an offset from the 20 MHz IF centre, normalised so that
// its mean over the self-calibration's central half (offsets -5.625..+5.586 MHz) is 0.
// The IF self-calibration measures it; its -2 dB edges are the scene's ifband (default +-10.5 MHz).
double truth_ifpass_db(double ifOffsetHz, double lowEdgeHz = -10.5e6, double highEdgeHz = 10.5e6);
// The analyser's true external-trigger delay in samples for a signal path (LO type 0..3; -1 as 0)
// and a temperature: a trailer reports an edge this much earlier than the samples show it. The
// image's delay table samples it at the grid temperatures (unless CalTruth::customDelays).
double truth_trigger_delay(const CalTruth& truth, int loType, double tempC);
// Low-band IF tilt the analyser shows for tuned frequencies 19.9..130.1 MHz (exclusive), in dB;
// the library's slope term is its negative.
double truth_lowband_tilt_db(double tunedHz, double fIfHz);
// Total correction a perfect library applies to bin fIf of a step tuned to centerHz (without the
// self-calibration term): truth_rf_db(F) - truth_if_db(fIf - shift) - tilt, F = centerHz + fIf.
double truth_correction(const CalTruth& truth, int loType, double centerHz, double fIfHz, double shiftHz,
                        int gain, int attIndex, double tempC);

// What the image encodes, as the library computes it from the tables (6 RF tables A-F, 4 IF
// tables, temperature grid blending, 40 MHz repair when the checksum is good). `band` is the
// software band 0..4. These read the image bytes, so they reflect the variant (blank tables give 0).
struct ImageView {
    // The view reads `bytes`, which must not be changed afterwards.
    explicit ImageView(std::vector<uint8_t> image);
    bool tablesBlank() const;
    bool checksumOk() const;
    uint32_t serial() const;
    uint16_t firmware() const;
    double oscRatio() const;  // the stored double
    float tempGrid(int row) const;
    // Raw stored values. table 0..5 = A..F; att, gain 0..3; row 0..7.
    float rf(int table, int att, int gain, int row, int point) const;
    float ifv(int table, int row, int point) const;  // IF table 0..3, point 0..300
    float triggerDelay(int row, int hwBand) const;
    // Library's temperature row and weight for a temperature.
    void tempRowWeight(double tempC, int* row, float* weight) const;
    // RF table lookup (GetBandStruct + interpolation + blending), dB.
    double rfCorrection(int band, double rfHz, int gain, int attIndex, double tempC) const;
    // IF table lookup, returned as the library's IF correction: -I (without the self-cal term).
    double ifCorrection(int band, double fIfHz, double shiftHz, double tempC) const;
    // rfCorrection(F = centerHz + fIf) + ifCorrection.
    double expectedCorrection(int band, double centerHz, double fIfHz, double shiftHz, int gain, int attIndex,
                              double tempC) const;
    // Trigger delay in samples for a tuning frequency, rounded as the library rounds it.
    int expectedTriggerDelay(double freqHz, double tempC) const;

    std::vector<uint8_t> bytes;

  private:
    bool sumOk_ = false;
    bool blank_ = false;
};

// Band helpers of the first model: software band (0..4, 5 at or above 6.8 GHz) and its LO type.
int software_band(double freqHz);
int lo_type_of_band(int band);

}  // namespace tqsim
