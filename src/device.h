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
#include "plan.h"
#include "tq_defs.h"
#include "wire.h"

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

static_assert(PACKET_SAMPLES == tq::engine::kPacketSamples && PACKETS_PER_PAIR == tq::engine::kPairPackets &&
                  PAIR_SAMPLES == tq::engine::kPairSamples,
              "the engines are handed the packets the decoder unpacks");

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
    // `numbers`: the 16 packets' sequence numbers widened to 64 bits by the stream's transport
    // (time order a0, b0, ... b7), which can tell gaps of whole wraps of the 16-bit counter; null
    // where none are known (sweeps), and the trailers' numbers are taken as gap-free.
    int StoreData(short* a, short* b, int packetsPerStep, int position, bool complete = true,
                  const int64_t* numbers = nullptr);
    int ParseHeader(short* a, short* b);
    int ParseTrailer(short* a, short* b);
    // Transport thread. Whether the 16 packets of a complete pair carry consecutive sequence
    // numbers (a0, b0, a1, ... b7) and continue the previous complete pair of the acquisition:
    // packets an analyser's FIFO dropped inside a pair or between two pairs leave the first two
    // packets in step, yet the samples jump. Every pair a raw stream hands out is checked.
    bool PairContinues(const int64_t* numbers);
    bool haveLastSequence = false;  // transport thread; cleared by Initiate and at a lost pair
    int64_t lastSequence = 0;
    bool streamPairContinues = true;  // the last complete pair's PairContinues
    bool pairOverflow = false;        // the last complete pair changed the overflow counter
    // Raw-sweep loop (transport thread): the places of the last pair's eight packet pairs on the
    // loop's time line, counted from its first packet by sequence number (cleared by Initiate).
    uint64_t loopSlots[PACKETS_PER_BUFFER] = {};
    bool loopStarted = false;
    int64_t loopFirstSequence = 0;  // a0 of the loop's first pair
    // Numbers of the trailers' 16-bit counters where the transport gave none, counted on from the
    // previous packet (cleared by Initiate).
    bool trailerNumbersStarted = false;
    int64_t trailerNumber = 0;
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
