// USB transport of one open analyser: discovery, the transport thread with its single-slot
// command mailbox, sweep and stream reception of transfer pairs, flash block reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <memory>
#include <thread>

#include "stream_aligner.h"

struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;
class Device;

// Transfer pairs the transport keeps in flight at most: 120 ms of stream, and more than the 18 of
// a self-calibration measurement, so that a measurement is queued whole before its command and a
// host held up that long loses nothing of it (with sixteen, a busy host lost the last pairs of the
// open's measurements to the analyser's FIFO).
constexpr int TRANSFER_PAIRS = 32;

// One transfer pair: a 256 KiB bulk IN transfer on each data endpoint.
struct Transfer {
    uint8_t* bufferA;
    uint8_t* bufferB;
    libusb_transfer* transferA;
    libusb_transfer* transferB;
    // Set by the completion callback, which may run on another device's transport thread.
    std::atomic<bool> doneA;
    std::atomic<bool> doneB;
    // The half was submitted and its callback is still due.
    bool submittedA;
    bool submittedB;
    // When the pair was queued (steady clock, ns): its packets were made at most the analyser's
    // FIFO time before it.
    int64_t queuedNs;

    static void Callback(libusb_transfer* transfer);
};

class CypressInterface {
  public:
    CypressInterface();
    ~CypressInterface();
    CypressInterface(const CypressInterface&) = delete;
    CypressInterface& operator=(const CypressInterface&) = delete;

    uint8_t mailbox[1024];
    std::atomic<int> pendingCommands{0};
    int transfersRemaining = 0;
    uint32_t submittedCount = 0;
    uint32_t completedCount = 0;
    std::atomic<int> status{2};      // 2 opening, 0 open, 1 failed or destroyed
    std::atomic<int> deviceType{0};  // TqDeviceType
    std::atomic<bool> idle{false};
    uint8_t* flashBuffer = nullptr;
    std::atomic<bool> run{true};
    std::thread thread;
    Device* device = nullptr;
    libusb_device* usbDevice = nullptr;
    libusb_device_handle* usbHandle = nullptr;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool opened = false;
    uint8_t busNumber = 0;
    uint8_t deviceAddress = 0;
    Transfer* transfers[TRANSFER_PAIRS] = {};
    uint8_t* syncBufferA = nullptr;
    uint8_t* syncBufferB = nullptr;

    // Raised when the analyser answered LIBUSB_ERROR_NO_DEVICE (or a transfer ended NO_DEVICE):
    // waits on it give up with TQ_ERR_DEVICE_NOT_OPEN.
    std::atomic<bool> deviceGone{false};
    // Grows with every command sent, every pair that brought data and every flash block read:
    // waiting callers give up only when it stands still for longer than a transfer time-out plus
    // a margin. A pair that timed out or failed is no sign of life and does not count.
    std::atomic<uint32_t> progress{0};
    // libusb's result of the last command sent (0 when all 1024 bytes went out); written before
    // `pendingCommands` drops, so a caller that saw the count fall reads its own command's result.
    std::atomic<int> lastSendResult{0};
    // Receptions of commands numbered below this are abandoned: nothing more is submitted for
    // them and the pairs in flight are cancelled and dropped, so that a fetch that gave up (or an
    // abort) does not leave the transport receiving a silent sweep for many seconds.
    std::atomic<uint32_t> abandonBefore{0};
    // Commands sent so far; a reception belongs to the command numbered `receptionCommand`
    // (1-based, in posting order: the mailbox has a single slot). Transport thread only.
    uint32_t commandsSent = 0;
    uint32_t receptionCommand = 0;
    // The last flash block read got both halves in full.
    std::atomic<bool> flashReadOk{false};

    static std::set<int> openDeviceList;

    void InterfaceThread();
    bool OpenDevice();
    void Init();
    void Idle();
    // Sends the command taken from the mailbox into `sent`; true when all 1024 bytes went out.
    bool SendCommand();
    // Receives the pairs the sent command's records ask for (`transfersRemaining`, some perhaps
    // queued already). `failed`: the command did not go out or a pair could not be queued.
    void GetSweep(bool failed = false);
    void Streaming();
    void FlushBuffers();
    void ReadFlashPage();
    void CleanUp();
    static void print_pkt_list();

    // Kept with the class; nothing calls them.
    int ReadTransfer();
    int SyncBuffers() { return 1; }
    static void OpenCypressDevice(int n);
    static void CloseCypressDevice(int n);
    static bool IsCypressDeviceOpen(int n);

    // The transport thread's name (as /proc/<pid>/task/<tid>/comm shows it).
    static constexpr const char* kTransportThreadName = "tq-transport";

    // Entries the packet-sequence list keeps (the newest); older ones are dropped.
    static constexpr size_t kPktListLimit = 1u << 20;
    // Number of entries currently held (for tests).
    static size_t PktListSize();

  private:
    // Sends the command taken into `sent`, having queued its first transfers before it when
    // nothing of an earlier acquisition can still arrive. Returns true when it went out; `failed`
    // tells whether every pair meant to be queued could be.
    bool QueueAndSend(bool& failed);
    // Takes off and discards what the analyser still sends after a reception cut short, a pair at
    // a time, until a pair ends short on both endpoints. True when the analyser is then quiet.
    bool DrainAnalyser();
    // Queues pairs while some are still due (`transfersRemaining`, -1: without end) and fewer than
    // TRANSFER_PAIRS are in flight. False when a submit failed.
    bool QueuePairs();
    // Submits the next slot's pair. False when a submit failed (the pair was not counted).
    bool SubmitPair();
    // Pumps events (bounded) until the oldest pair completed; hands its completeness back.
    bool WaitOldest();
    // Cancels and waits out the submitted halves of a pair whose partner failed to submit.
    void CancelPair(Transfer* t);
    // The reception in hand was abandoned by the device.
    bool Abandoned() const;
    // Cancels every pair in flight and waits them out, handing nothing on.
    void DropInFlight();
    void PumpEvents(int ms);
    void AppendSequenceNumbers(const Transfer* t);

    // The command just sent, kept apart from the mailbox, which a caller may refill at once.
    uint8_t sent[1024];
    // Nothing of an earlier acquisition can still arrive: every reception so far took all it
    // asked for, or its stream was stopped. Only then may transfers be queued ahead of a command
    // (they would otherwise take the old acquisition's last packets as the new one's).
    bool analyserQuiet = true;
    // Pairs a stream's packets by sequence number (allocated when the transport opens).
    std::unique_ptr<StreamAligner> aligner;
};
