// Device core: the state of one open analyser, its acquisition plan, the command block, the
// packet decoder and the routing of decoded pairs to the engine of the running mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "engine_common.h"  // tq::FetchControl, lent to every engine
#include "tq_api.h"
#include "tq_defs.h"

class CypressInterface;
class Settings;
class Corrections;
struct AudioConfig;

class SweepEngine;
class NarrowSweep;
class ZSEngine;
class RealTimeEngine;
class RawEngine;
class TimeGateEngine;
class RawSweepEngine;
class CDemodEngine;

// ---- wire constants -------------------------------------------------------------------------

constexpr int COMMAND_SIZE = 1024;
constexpr int PACKET_SIZE = 32768;
constexpr int PACKET_SAMPLES = 18688;
constexpr int PACKETS_PER_BUFFER = 8;                            // packets in one endpoint buffer
constexpr int PACKETS_PER_PAIR = 16;                             // packets in one transfer pair
constexpr int PAIR_SAMPLES = PACKETS_PER_PAIR * PACKET_SAMPLES;  // 299,008
constexpr int TRANSFER_SIZE = PACKETS_PER_BUFFER * PACKET_SIZE;  // 262,144 bytes per endpoint
constexpr unsigned USB_TIMEOUT_MS = 250;
constexpr int FLASH_BLOCK_SIZE = 65536;
constexpr int FLASH_HALF_BLOCK = 32768;  // one endpoint's share of a flash block answer
constexpr int FLASH_PAGE_SIZE = 256;
constexpr int FLASH_BLOCKS = 16;
constexpr int FLASH_PAGES = 4096;
constexpr int FLASH_CAL_BLOCK = 8;
// Carried by the page-write and erase commands; the analyser's firmware ignores them without it.
constexpr uint16_t FLASH_GUARD_WORD = 0xA55A;
constexpr int PACKET_HEADER_SIZE = 32;
constexpr int PACKET_TRAILER_OFFSET = PACKET_SIZE - 32;     // 32,736
constexpr int MAX_STEP_RECORDS = (COMMAND_SIZE - 16) / 16;  // 63
static_assert(PACKET_SAMPLES == tq::engine::kPacketSamples && PACKETS_PER_PAIR == tq::engine::kPairPackets &&
                  PAIR_SAMPLES == tq::engine::kPairSamples,
              "the engines are handed the packets the decoder unpacks");

enum CommandOpcode : uint8_t {
    CMD_ACQUIRE = 0x00,
    CMD_IF_SELF_CAL = 0x05,
    CMD_FLASH_READ = 0x11,
    CMD_FLASH_WRITE = 0x12,
    CMD_FLASH_ERASE = 0x13,
    CMD_PRESET = 0x14,
    CMD_PORT_IO = 0x15,
};

enum AcquireKind : uint16_t {
    ACQ_SWEEP = 1,
    ACQ_STREAM = 2,
    ACQ_SWEEP_LOOP = 3,
};

enum ControlKind : uint8_t {
    CTRL_KIND_STREAM = 0,
    CTRL_KIND_SWEEP = 1,
    CTRL_KIND_SWEEP_ODD_PPF = 3,
    CTRL_KIND_MASK = 0x03,
    CTRL_STOP_STREAM = 0x01,
};

enum DiagSelector : uint16_t {
    DIAG_READING_1 = 0,
    DIAG_READING_3 = 1,
    DIAG_READING_2 = 2,
    DIAG_READING_4 = 3,
    DIAG_TEMPERATURE = 4,
};

// Little-endian, packed exactly as on the wire (x86-64 is little-endian, so fields are used directly).
#pragma pack(push, 1)
struct StepRecord {
    uint8_t control[4];  // model control bytes; byte 0 bits 0-1 the control kind, OR the port byte
    uint16_t lo2Word;
    uint16_t lo1Word;
    uint16_t lo1Step;
    uint16_t packetsPerStep;
    uint16_t stepCount;
    uint16_t reserved;
};

struct CommandBlock {
    uint8_t opcode;
    uint8_t pad1[3];
    uint16_t subOperation;
    uint16_t recordCount;
    uint8_t pad2[8];
    uint8_t payload[COMMAND_SIZE - 16];

    StepRecord* records() { return reinterpret_cast<StepRecord*>(payload); }
    const StepRecord* records() const { return reinterpret_cast<const StepRecord*>(payload); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this); }
};

struct PacketHeader {
    uint8_t unused0[12];
    uint16_t diagSelector;
    uint16_t diagValue;
    uint8_t unused1[16];
};

struct PacketTrailer {
    uint16_t sequence;
    uint8_t unused0[4];
    uint16_t overflowCount;
    uint32_t fpgaId;
    uint16_t triggerCount;
    uint16_t triggerPosition;
    uint8_t unused1[16];
};
#pragma pack(pop)

static_assert(sizeof(StepRecord) == 16, "step record is 16 bytes on the wire");
static_assert(sizeof(CommandBlock) == COMMAND_SIZE, "command block is 1024 bytes on the wire");
static_assert(sizeof(PacketHeader) == 32 && sizeof(PacketTrailer) == 32,
              "packet header/trailer are 32 bytes");

// Header and trailer of packet k (0..7) of one endpoint buffer.
inline const PacketHeader* packet_header(const void* buffer, int k) {
    return reinterpret_cast<const PacketHeader*>(static_cast<const uint8_t*>(buffer) +
                                                 (size_t)k * PACKET_SIZE);
}
inline const PacketTrailer* packet_trailer(const void* buffer, int k) {
    return reinterpret_cast<const PacketTrailer*>(static_cast<const uint8_t*>(buffer) +
                                                  (size_t)k * PACKET_SIZE + PACKET_TRAILER_OFFSET);
}

// ---- plan ---------------------------------------------------------------------------------------

// Spur-avoidance captures of the current sweep; they are the first steps of every sweep.
struct residualProc_t {
    int32_t count = 0;
    int32_t stepIndex[32] = {};  // ordinary step (counted over all steps) that capture j patches
    int32_t tableRow[32] = {};   // its row of the model's residual table
};

struct SweepInfo {
    int traceLength = 0;
    int fftSize = 16384;
    int samplesPerStep = PACKET_SAMPLES;
    int packetsPerStep = 0;
    int stepCount = 32;
    double binSize = 4882.8125;
    double firstBinFreq = 0.0;
    int decimation = 0;
    double loFreq = 0.0;
    int band = 0;
    int bandRecords = 0;
    int startBin = 0;
    int stepWord = 0;
    double ifOffsetFrac = 0.0;
    int ifOffsetBins = 0;
    double ifShift = 0.0;
    double selfCalIfFrac = 0.0;
    double streamingCenter = 0.0;
    PatchInfo patchInfo;

    // The defaults of a fresh device (streaming centre and patch list are kept).
    void ResetPlan();
};

// ---- device -------------------------------------------------------------------------------------

class Device {
  public:
    explicit Device(CypressInterface* iface);
    virtual ~Device() = 0;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Model operations (first model, third model, ...). Each returns a status.
    virtual int OpenDevice() = 0;
    virtual int CloseDevice() = 0;
    virtual int InitCorrections() = 0;
    virtual int SelfCalIF() = 0;
    virtual int ConfigureSweepMode() = 0;
    virtual int ConfigureRealTime(unsigned flag) = 0;
    virtual int ConfigureZeroSpan(unsigned flag) = 0;
    virtual int ConfigureTimeGate() = 0;
    virtual int ConfigureRawStream(unsigned flag) = 0;
    virtual int ConfigureRawSweep(bool loop) = 0;
    virtual int ConfigureAudioDemod() = 0;
    // Whether the model's audio plan can tune to a demodulation centre (Hz): 0, or the status
    // that plan would refuse it with.
    virtual int CheckAudioCentre(double /*centre*/) const { return TQ_NO_ERROR; }
    // Sends the port byte port1|port2 (nothing when unchanged unless forced); always 0.
    virtual int ConfigurePortIO(unsigned port1, unsigned port2, bool force);

    void InitDevice();
    int Initiate(Settings const* settings, unsigned mode, unsigned flag);
    int Abort();
    void DeleteAndNullifyFFTEngines();

    int GetSweep(int arraySize, double* minTrace, double* maxTrace);
    // Real time, from GetSweep: the next trace of the stream (its own fetch rules).
    int GetRealTime(int arraySize, double* minTrace, double* maxTrace, const std::vector<double>& corrections);
    int GetRaw(float* samples, int* triggers);
    int GetAudio(float* audio);
    int GetRawSweep(short* samples);
    int GetRawSweepLoop(short* buffer, int bufferSize, int* position, int* sweepCount);
    int GetRawCorrections(float* corrections, int* index, double* start) const;
    int GetTimestamp(unsigned* seconds, unsigned* nanoseconds) const;
    bool OverAllocationLimit() const;
    bool IsStreaming() const;
    // The transport has seen the analyser go (unplugged).
    bool Gone() const;
    int GetDeviceType() const;
    // A running audio mode takes new settings: tuned in the running stream when it passes the
    // whole new channel, else by streaming from an LO near the new centre (a new audio plan with
    // the running mode's other settings). 0, or the new plan's status (the audio then stopped);
    // a centre the model cannot tune to is refused with its status and the audio goes on as it
    // was; TQ_ERR_DEVICE_NOT_STREAMING when no audio runs.
    int UpdateAudioSettings(AudioConfig const& config);

    // Commands. AddCommand posts `command`: 0, or TQ_ERR_DEVICE_NOT_OPEN when the analyser is
    // gone / TQ_ERR_DEVICE_NOT_STREAMING when the transport stopped taking commands /
    // TQ_ERR_DEVICE_NOT_CONFIGURED when a tqAbort from another thread cancelled the fetch posting it.
    int AddCommand();
    // The flash commands: 0 when done (a block or page out of range is ignored: nothing is sent,
    // 0), else the failure status (the analyser gone: TQ_ERR_DEVICE_NOT_OPEN; the command not
    // sent or the block not read in full: TQ_ERR_DEVICE_NOT_STREAMING).
    int ReadFlash(unsigned block, unsigned char* data);
    int WriteFlash(unsigned page, unsigned char* data);
    int ClearFlash();
    int Preset();
    bool StopStreaming();
    bool StopLooping();

    // Decoder (transport thread). `complete` is false for a pair whose transfers timed out,
    // failed or came short: its missing bytes are zero and it counts as lost, not as data.
    int StoreData(short* a, short* b, int packetsPerStep, int position, bool complete = true);
    int ParseHeader(short* a, short* b);
    int ParseTrailer(short* a, short* b);
    // Transport thread. Whether the 16 packets of a complete pair carry consecutive sequence
    // numbers (a0, b0, a1, ... b7) and continue the previous complete pair of the acquisition:
    // packets an analyser's FIFO dropped inside a pair or between two pairs leave the first two
    // packets in step, yet the samples jump. Every pair a raw stream hands out is checked.
    bool PairContinues(const short* a, const short* b);
    bool haveLastSequence = false;  // transport thread; cleared by Initiate and at a lost pair
    uint16_t lastSequence = 0;
    bool streamPairContinues = true;  // the last complete pair's PairContinues
    bool pairOverflow = false;        // the last complete pair changed the overflow counter
    // Raw-sweep loop (transport thread): the places of the last pair's eight packet pairs on the
    // loop's time line, counted from its first packet by sequence number (cleared by Initiate).
    uint64_t loopSlots[PACKETS_PER_BUFFER] = {};
    bool loopStarted = false;
    uint16_t loopLastSequence = 0;
    uint64_t loopSequences = 0;  // sequence numbers since the loop's first packet
    int CheckForExternalTrigger(short* a, short* b);
    void UpdateTimestamp() {}

    // ---- fields ----
    bool valid = true;
    std::atomic<uint32_t> fpgaId{0};
    uint32_t serialNumber = 0;
    int firmwareVersion = 0;
    std::atomic<int> mode{TQ_MODE_IDLE};
    CypressInterface* iface = nullptr;
    Settings* settings = nullptr;
    SweepInfo sweepInfo;
    std::atomic<float> temperature{0.0f};
    std::atomic<float> diagReading1{0.0f};
    std::atomic<float> diagReading2{0.0f};
    std::atomic<float> diagReading3{0.0f};
    std::atomic<float> diagReading4{0.0f};
    CommandBlock command;
    uint32_t portConfig = 0;
    SweepEngine* sweepEngine = nullptr;
    ZSEngine* zsEngine = nullptr;
    NarrowSweep* narrowSweep = nullptr;
    RealTimeEngine* realTimeEngine = nullptr;
    RawEngine* rawEngine = nullptr;
    TimeGateEngine* timeGateEngine = nullptr;
    RawSweepEngine* rawSweepEngine = nullptr;
    CDemodEngine* demodEngine = nullptr;
    int16_t* samples = nullptr;
    Corrections* corrections = nullptr;
    std::atomic<bool> running{false};
    std::atomic<bool> overflowPending{false};
    int lastOverflowCount = -1;
    int triggerOffset = 0;
    int pendingTrigger = -1;
    int lastTriggerCounter = 0;
    int triggers[17] = {};
    int triggerCount = 0;
    bool firstTrigger = true;
    bool rawExtTrigger = false;
    uint32_t timestampSec = 0;
    double timestampFrac = 0.0;
    double gpsOffset = 0.0;
    double oscRatio = 1.0;
    std::atomic<bool> packetsContiguous{true};
    residualProc_t residuals;
    bool realTimeCmd = false;

    // Pairs handed on incomplete (timed out, failed, short) since the device was created.
    std::atomic<uint32_t> lostPairs{0};
    // The last decoded pair was incomplete.
    std::atomic<bool> lastPairLost{false};
    // Complete pairs whose two endpoint buffers were out of sequence, since the device was created:
    // a gap anywhere in a fetch's data is reported by that fetch, not only one in its last pair.
    std::atomic<uint32_t> framingFaults{0};
    // A temperature reading arrived since the last reset (the open must not go on without one).
    std::atomic<bool> temperatureKnown{false};
    // Cancel request and data count of the blocking fetches; lent to every engine.
    tq::FetchControl fetchControl;

  protected:
    // Entered by every fetch for as long as it may wait. A tqAbort from another thread raises
    // `fetchControl.cancelled` and waits for the fetch to leave before it changes anything the
    // fetch uses; a fetch that enters while an abort runs gives up at once.
    class FetchScope {
      public:
        explicit FetchScope(Device& d);
        ~FetchScope();
        FetchScope(const FetchScope&) = delete;
        FetchScope& operator=(const FetchScope&) = delete;
        // False when an abort is under way: the fetch returns TQ_ERR_DEVICE_NOT_CONFIGURED.
        bool Entered() const { return entered; }

      private:
        Device& dev;
        bool entered;
    };

    // After a get gave up (its engine is then out of step with the analyser): waits until the
    // transport has let go of the abandoned reception and restarts the engine, so that the next
    // fetch tries again. 0, or the status of a transport that does not come back.
    int ResyncEngine();
    // Drops whatever is still due for the commands posted so far, here and in the transport.
    void AbandonAcquisition();
    // Waits (bounded by the transport's progress) until the transport is back in its idle loop
    // with nothing pending.
    int WaitTransportIdle();
    // Status of the last command the transport sent (call once it was taken).
    int LastSendStatus() const;

    // Clears `running` and returns once no decoder call can still be inside an engine.
    void QuiesceDecoder();
    // Forget the trigger carry and counters: the next examined pair only learns the counter.
    void ResetTriggerState();
    // Status of a fetch whose data did not all arrive: the analyser gone, or data stopped; else 0.
    int DataLossStatus(uint32_t lostBefore) const;
    // Waits (bounded by the transport's progress) until the posted command was sent.
    int WaitCommandTaken();

    // Hands the decoded block (`samples`) to the engine of `currentMode`. triggerResult is the
    // trigger examination's result in the modes that examine marks, else -1. Returns the next
    // position in the sweep mode, else 0.
    int DeliverBlock(int currentMode, int triggerResult, int packetsPerStep, int position);
    // When set (by a test device, before the first command is posted), the decoder hands every
    // block here instead (same arguments and result). Not a virtual call: the transport thread
    // may be decoding while a device's destructor chain is already rewriting its virtual table
    // pointer, before the abort that stops the decoder.
    std::function<int(int currentMode, int triggerResult, int packetsPerStep, int position)> blockHook;

    // The engine's last get gave up; the next fetch resynchronises it first (caller's thread).
    bool engineOutOfStep = false;

  private:
    // Fetches that may be waiting, and an abort in progress (see FetchScope).
    std::atomic<int> fetchesActive{0};
    std::atomic<bool> aborting{false};
    // Commands posted through AddCommand (caller's thread).
    std::atomic<uint32_t> commandsPosted{0};
    // Pairs of receptions for commands numbered below this belong to an aborted acquisition:
    // a sweep still arriving after an abort must not feed the next plan's engine.
    std::atomic<uint32_t> firstCurrentCommand{0};
    // Decoder calls that passed the running test and may be inside an engine.
    std::atomic<int> decoderInFlight{0};
    // Marks carried past the end of the previous pair, as positions from its start, and the
    // command whose reception that pair belonged to: a mark is carried only into the next pair of
    // the same unbroken reception.
    int carried[17] = {};
    int carriedCount = 0;
    uint32_t carriedCommand = 0;
};
