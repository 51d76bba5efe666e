#include "cypress_linux.h"

#include <libusb.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "device.h"
#include "tq_api.h"
#include "tq_lib.h"

std::set<int> CypressInterface::openDeviceList;

namespace {

constexpr uint16_t kVendorId = 0x6E4B;
constexpr unsigned char kEndpointOut = 0x01;
constexpr unsigned char kEndpointA = 0x81;
constexpr unsigned char kEndpointB = 0x82;

// A pair's callbacks come within the transfers' own time-out; past this we cancel them.
constexpr int kPairWaitMs = 4 * USB_TIMEOUT_MS;
// After a cancel, libusb owes us the callback; past this the transfer is given up on.
constexpr int kCancelWaitMs = 2 * USB_TIMEOUT_MS;

std::mutex g_initMutex;
bool s_libusb_initialized = false;

// Packet sequence numbers of every streaming loop since load, newest kPktListLimit kept. The
// ring is allocated once, at the first append.
std::mutex g_pktMutex;
std::mutex g_pktFileMutex;  // one close writes the file at a time
std::vector<int> g_pktRing;
size_t g_pktHead = 0;  // next write position
size_t g_pktSize = 0;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool transfer_full(const libusb_transfer* t) {
    return t->status == LIBUSB_TRANSFER_COMPLETED && t->actual_length == t->length;
}

// The debug list's ring is made on the caller's thread when a transport is created: made at the
// first pair of the first stream, its 4 MiB of first-touch page faults held the transport thread
// for longer than the analyser's FIFO lasts.
void reserve_pkt_list() {
    std::lock_guard<std::mutex> lock(g_pktMutex);
    if (g_pktRing.empty()) g_pktRing.resize(CypressInterface::kPktListLimit);
}

// Pairs of transfers a sweep-like command's records ask for: packets per step times steps,
// summed over the records, in whole pairs.
int pairs_of(const CommandBlock* c) {
    const int records = std::min<int>(c->recordCount, MAX_STEP_RECORDS);
    uint64_t packets = 0;
    for (int i = 0; i < records; ++i)
        packets += static_cast<uint64_t>(c->records()[i].packetsPerStep) * c->records()[i].stepCount;
    return static_cast<int>(std::min<uint64_t>(packets >> 4, INT32_MAX));
}

}  // namespace

void Transfer::Callback(libusb_transfer* transfer) {
    static_cast<std::atomic<bool>*>(transfer->user_data)->store(true, std::memory_order_release);
}

// ---- construction -------------------------------------------------------------------------------

CypressInterface::CypressInterface() {
    std::memset(mailbox, 0, sizeof(mailbox));
    std::memset(sent, 0, sizeof(sent));
    flashBuffer = static_cast<uint8_t*>(tq::alloc_buffer(FLASH_BLOCK_SIZE));
    std::memset(flashBuffer, 0, FLASH_BLOCK_SIZE);
    reserve_pkt_list();
    thread = std::thread(&CypressInterface::InterfaceThread, this);
    // Discovery returns in bounded time: the thread always ends this wait.
    while (status.load(std::memory_order_acquire) == 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

CypressInterface::~CypressInterface() {
    run.store(false, std::memory_order_release);
    if (thread.joinable()) thread.join();
    tq::free_buffer(flashBuffer);
    flashBuffer = nullptr;
    status.store(1);
    deviceType.store(0);
}

void CypressInterface::InterfaceThread() {
    // Named, so that a profiler, a debugger or a test can tell the transport from the engines'
    // workers (Linux keeps 15 characters).
    pthread_setname_np(pthread_self(), kTransportThreadName);
    if (!OpenDevice()) {
        status.store(1, std::memory_order_release);
        return;
    }
    Init();
    status.store(0, std::memory_order_release);
    Idle();
    CleanUp();
}

bool CypressInterface::OpenDevice() {
    {
        std::lock_guard<std::mutex> lock(g_initMutex);
        if (!s_libusb_initialized) {
            if (libusb_init(nullptr) < 0) return false;
            s_libusb_initialized = true;
        }
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0) return false;
    bool found = false;
    for (ssize_t i = 0; i < count && !found; ++i) {
        libusb_device* dev = list[i];
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(dev, &desc) != 0) continue;
        if (desc.idVendor != kVendorId || (desc.idProduct != 1 && desc.idProduct != 2)) continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(dev, &handle) != 0 || !handle) continue;
        // An analyser claimed by another transport (here or in another process) is passed over.
        if (libusb_claim_interface(handle, 0) != 0) {
            libusb_close(handle);
            continue;
        }
        usbHandle = handle;
        usbDevice = libusb_get_device(handle);
        libusb_device_descriptor opened_desc;
        if (libusb_get_device_descriptor(usbDevice, &opened_desc) == 0) {
            vendorId = opened_desc.idVendor;
            productId = opened_desc.idProduct;
        } else {
            vendorId = desc.idVendor;
            productId = desc.idProduct;
        }
        opened = true;
        busNumber = libusb_get_bus_number(usbDevice);
        deviceAddress = libusb_get_device_address(usbDevice);
        if (libusb_kernel_driver_active(handle, 0) != 0) {
            libusb_release_interface(handle, 0);
            libusb_close(handle);
            usbHandle = nullptr;
            usbDevice = nullptr;
            opened = false;
            continue;
        }
        deviceType.store(productId == 1 ? TQ_DEVICE_LUMOR : TQ_DEVICE_VESK);
        found = true;
    }
    libusb_free_device_list(list, 1);
    return found;
}

void CypressInterface::Init() {
    // Mappings of their own: freed at close they go back to the system, not into this thread's
    // malloc arena, where they would stay after the thread has ended.
    syncBufferA = static_cast<uint8_t*>(tq::alloc_buffer(TRANSFER_SIZE));
    syncBufferB = static_cast<uint8_t*>(tq::alloc_buffer(TRANSFER_SIZE));
    for (int i = 0; i < TRANSFER_PAIRS; ++i) {
        Transfer* t = new Transfer;
        t->bufferA = static_cast<uint8_t*>(tq::alloc_buffer(TRANSFER_SIZE));
        t->bufferB = static_cast<uint8_t*>(tq::alloc_buffer(TRANSFER_SIZE));
        std::memset(t->bufferA, 0, TRANSFER_SIZE);
        std::memset(t->bufferB, 0, TRANSFER_SIZE);
        t->transferA = libusb_alloc_transfer(0);
        t->transferB = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t->transferA, usbHandle, kEndpointA, t->bufferA, TRANSFER_SIZE,
                                  &Transfer::Callback, &t->doneA, USB_TIMEOUT_MS);
        libusb_fill_bulk_transfer(t->transferB, usbHandle, kEndpointB, t->bufferB, TRANSFER_SIZE,
                                  &Transfer::Callback, &t->doneB, USB_TIMEOUT_MS);
        t->transferA->flags = 0;
        t->transferB->flags = 0;
        t->doneA.store(true);
        t->doneB.store(true);
        t->submittedA = false;
        t->submittedB = false;
        t->queuedNs = 0;
        transfers[i] = t;
    }
    aligner = std::make_unique<StreamAligner>(TRANSFER_PAIRS);
}

// ---- idle loop and commands ---------------------------------------------------------------------

void CypressInterface::Idle() {
    while (run.load(std::memory_order_acquire)) {
        idle.store(true, std::memory_order_release);
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
        if (pendingCommands.load(std::memory_order_acquire) <= 0) continue;
        idle.store(false, std::memory_order_release);
        // Taken before the count drops: the caller may refill the mailbox at once.
        std::memcpy(sent, mailbox, sizeof(sent));
        const CommandBlock* c = reinterpret_cast<const CommandBlock*>(sent);
        const bool sweep = (c->opcode == CMD_ACQUIRE && c->subOperation == ACQ_SWEEP) || c->opcode == CMD_IF_SELF_CAL;
        const bool stream = c->opcode == CMD_ACQUIRE && ((c->subOperation == ACQ_STREAM &&
                                                          (c->payload[0] & CTRL_KIND_MASK) == 0) ||
                                                         c->subOperation == ACQ_SWEEP_LOOP);
        if (sweep) {
            transfersRemaining = pairs_of(c);
            bool failed = false;
            const bool ok = QueueAndSend(failed);
            GetSweep(failed || !ok);
        } else if (stream) {
            transfersRemaining = -1;
            bool failed = false;
            if (QueueAndSend(failed) && !failed) {
                Streaming();
            } else {
                DropInFlight();
                analyserQuiet = false;
            }
        } else {
            SendCommand();
            if (c->opcode == CMD_FLASH_READ) ReadFlashPage();
        }
        transfersRemaining = 0;
    }
}

bool CypressInterface::QueueAndSend(bool& failed) {
    // The analyser sends as soon as it has the command and its FIFO holds 7.5 ms: transfers
    // queued first take its packets however long this thread is held up after the send.
    // After a reception cut short, what the analyser still sends is taken off first, so that a
    // hiccup in one acquisition does not leave the next one to a race with the host's load.
    if (!analyserQuiet) analyserQuiet = DrainAnalyser();
    if (analyserQuiet) failed = !QueuePairs();
    return SendCommand();
}

bool CypressInterface::DrainAnalyser() {
    // Bounded: an analyser that sends without end (a stream whose stop never went out) keeps the
    // old order, command first, and the command ends what it was sending.
    for (int n = 0; n < TRANSFER_PAIRS && run.load(std::memory_order_acquire); ++n) {
        if (submittedCount != completedCount || !SubmitPair()) return false;
        Transfer* t = transfers[completedCount % TRANSFER_PAIRS];
        WaitOldest();
        ++completedCount;
        if (deviceGone.load(std::memory_order_acquire)) return false;
        // A transfer ends short only when its endpoint had nothing for a whole time-out.
        if (!transfer_full(t->transferA) && !transfer_full(t->transferB)) return true;
    }
    return false;
}

bool CypressInterface::QueuePairs() {
    while (run.load(std::memory_order_acquire) && transfersRemaining != 0 &&
           submittedCount - completedCount < static_cast<uint32_t>(TRANSFER_PAIRS)) {
        if (!SubmitPair()) return false;
        if (transfersRemaining > 0) --transfersRemaining;
    }
    return true;
}

bool CypressInterface::SendCommand() {
    int transferred = 0;
    const int r =
        libusb_bulk_transfer(usbHandle, kEndpointOut, sent, COMMAND_SIZE, &transferred, USB_TIMEOUT_MS);
    if (r == LIBUSB_ERROR_NO_DEVICE) deviceGone.store(true, std::memory_order_release);
    const bool ok = r == 0 && transferred == COMMAND_SIZE;
    receptionCommand = ++commandsSent;
    lastSendResult.store(ok ? 0 : (r != 0 ? r : LIBUSB_ERROR_IO), std::memory_order_release);
    progress.fetch_add(1, std::memory_order_acq_rel);
    pendingCommands.fetch_sub(1, std::memory_order_acq_rel);
    return ok;
}

// ---- pairs --------------------------------------------------------------------------------------

void CypressInterface::PumpEvents(int ms) {
    timeval tv{0, ms * 1000};
    libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
}

bool CypressInterface::SubmitPair() {
    Transfer* t = transfers[submittedCount % TRANSFER_PAIRS];
    t->doneB.store(false, std::memory_order_relaxed);
    t->doneA.store(false, std::memory_order_relaxed);
    t->submittedA = t->submittedB = false;
    t->queuedNs = now_ns();
    int r = libusb_submit_transfer(t->transferA);
    if (r == 0) {
        t->submittedA = true;
        r = libusb_submit_transfer(t->transferB);
        if (r == 0) t->submittedB = true;
    }
    if (r != 0) {
        if (r == LIBUSB_ERROR_NO_DEVICE) deviceGone.store(true, std::memory_order_release);
        // Not counted in flight: cancel the half that went out and wait out its callback.
        CancelPair(t);
        t->doneA.store(true);
        t->doneB.store(true);
        return false;
    }
    ++submittedCount;
    return true;
}

void CypressInterface::CancelPair(Transfer* t) {
    if (t->submittedA && !t->doneA.load(std::memory_order_acquire)) libusb_cancel_transfer(t->transferA);
    if (t->submittedB && !t->doneB.load(std::memory_order_acquire)) libusb_cancel_transfer(t->transferB);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelWaitMs);
    while (((t->submittedA && !t->doneA.load(std::memory_order_acquire)) ||
            (t->submittedB && !t->doneB.load(std::memory_order_acquire))) &&
           std::chrono::steady_clock::now() < until)
        PumpEvents(10);
    t->submittedA = t->submittedB = false;
}

bool CypressInterface::WaitOldest() {
    Transfer* t = transfers[completedCount % TRANSFER_PAIRS];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPairWaitMs);
    bool cancelled = false;
    while (!t->doneA.load(std::memory_order_acquire) || !t->doneB.load(std::memory_order_acquire)) {
        if (!cancelled && std::chrono::steady_clock::now() > until) {
            // The transfers carry their own time-out; a callback this late means libusb is stuck.
            CancelPair(t);
            cancelled = true;
            break;
        }
        PumpEvents(10);
    }
    t->submittedA = t->submittedB = false;

    bool full = !cancelled && transfer_full(t->transferA) && transfer_full(t->transferB);
    // Only data is a sign of life: a pair that merely timed out must not keep a waiter waiting.
    if (!cancelled && (t->transferA->actual_length > 0 || t->transferB->actual_length > 0))
        progress.fetch_add(1, std::memory_order_acq_rel);
    if (!full) {
        if (t->transferA->status == LIBUSB_TRANSFER_NO_DEVICE ||
            t->transferB->status == LIBUSB_TRANSFER_NO_DEVICE)
            deviceGone.store(true, std::memory_order_release);
        // Whatever did not arrive must not pass for data: zero it.
        const int la = (cancelled || t->transferA->actual_length < 0)
                           ? 0
                           : std::min(t->transferA->actual_length, TRANSFER_SIZE);
        const int lb = (cancelled || t->transferB->actual_length < 0)
                           ? 0
                           : std::min(t->transferB->actual_length, TRANSFER_SIZE);
        std::memset(t->bufferA + la, 0, TRANSFER_SIZE - la);
        std::memset(t->bufferB + lb, 0, TRANSFER_SIZE - lb);
    }
    return full;
}

void CypressInterface::GetSweep(bool failed) {
    const CommandBlock* c = reinterpret_cast<const CommandBlock*>(sent);
    // Packets per step of the command that went out; the live plan may have been rewritten since.
    const int ppf = std::min<int>(c->recordCount, MAX_STEP_RECORDS) > 0 ? c->records()[0].packetsPerStep : 0;
    int position = 0;
    bool whole = !failed;  // every pair came in full
    if (failed) {
        // Pairs queued for a command that never went out get nothing: they are lost now, not
        // after their time-out.
        const int queued = static_cast<int>(submittedCount - completedCount);
        DropInFlight();
        transfersRemaining += queued;
    }

    for (;;) {
        if (Abandoned()) {
            // The fetch gave up or the mode was stopped: what is still due is nobody's.
            DropInFlight();
            failed = false;
            whole = false;
            break;
        }
        if (!failed && !QueuePairs()) failed = true;
        if (submittedCount == completedCount) break;
        Transfer* t = transfers[completedCount % TRANSFER_PAIRS];
        const bool full = WaitOldest();
        whole &= full;
        position = device->StoreData(reinterpret_cast<short*>(t->bufferA),
                                     reinterpret_cast<short*>(t->bufferB), ppf, position, full);
        ++completedCount;
    }

    // Pairs that can no longer come (a failed send or submit) are handed on as lost, so that the
    // waiting fetch learns it now rather than after its own time-out.
    if (failed && transfersRemaining > 0 && run.load(std::memory_order_acquire)) {
        whole = false;
        Transfer* t = transfers[completedCount % TRANSFER_PAIRS];
        std::memset(t->bufferA, 0, TRANSFER_SIZE);
        std::memset(t->bufferB, 0, TRANSFER_SIZE);
        while (transfersRemaining > 0) {
            position = device->StoreData(reinterpret_cast<short*>(t->bufferA),
                                         reinterpret_cast<short*>(t->bufferB), ppf, position, false);
            --transfersRemaining;
        }
    }
    transfersRemaining = 0;
    // A reception cut short may leave the analyser still sending.
    analyserQuiet = whole && !failed;
}

bool CypressInterface::Abandoned() const {
    return receptionCommand < abandonBefore.load(std::memory_order_acquire);
}

void CypressInterface::DropInFlight() {
    for (uint32_t n = completedCount; n != submittedCount; ++n) {
        Transfer* t = transfers[n % TRANSFER_PAIRS];
        if (!t->doneA.load(std::memory_order_acquire)) libusb_cancel_transfer(t->transferA);
        if (!t->doneB.load(std::memory_order_acquire)) libusb_cancel_transfer(t->transferB);
    }
    FlushBuffers();
}

void CypressInterface::Streaming() {
    bool failed = false;
    bool stopped = false;  // the stream's stop command went out
    // A raw-sweep loop retunes between its steps: its packets come slower than a stream's.
    const CommandBlock* c = reinterpret_cast<const CommandBlock*>(sent);
    aligner->Reset(c->subOperation != ACQ_SWEEP_LOOP);
    const auto store = [this](uint8_t* a, uint8_t* b, bool complete, const int64_t* numbers) {
        device->StoreData(reinterpret_cast<short*>(a), reinterpret_cast<short*>(b), 0, 0, complete, numbers);
    };
    for (;;) {
        if (!failed && !QueuePairs()) failed = true;
        if (submittedCount == completedCount) break;  // nothing could be submitted: analyser gone
        Transfer* t = transfers[completedCount % TRANSFER_PAIRS];
        const bool full = WaitOldest();
        if (full) {
            AppendSequenceNumbers(t);
            aligner->Take(
                t->bufferA, t->bufferB, t->queuedNs, now_ns(),
                [&](uint8_t* a, uint8_t* b, const int64_t* numbers) { store(a, b, true, numbers); });
        } else {
            // A hole in the stream: what was carried is older than it and is not handed on.
            aligner->DropCarried();
            store(t->bufferA, t->bufferB, false, nullptr);
        }
        ++completedCount;

        if (failed || !run.load(std::memory_order_acquire)) {
            FlushBuffers();
            break;
        }
        if (pendingCommands.load(std::memory_order_acquire) <= 0) continue;

        const CommandBlock* next = reinterpret_cast<const CommandBlock*>(mailbox);
        const bool isAcquire = next->opcode == CMD_ACQUIRE;
        bool stop = false;
        if (device->IsStreaming()) {
            stop = isAcquire && next->subOperation == ACQ_STREAM && (next->payload[0] & CTRL_STOP_STREAM);
        } else if (device->mode.load() == TQ_MODE_RAW_SWEEP_LOOP) {
            // A flash command for block or page 1 carries 1 in the same word: test the opcode too.
            stop = isAcquire && next->subOperation == ACQ_SWEEP;
        }
        if (stop) {
            std::memcpy(sent, mailbox, sizeof(sent));
            stopped = SendCommand();
        }
        // Any pending command ends the loop; leaving with pairs in flight would hand them to the
        // next reception as if they were its own.
        FlushBuffers();
        break;
    }
    analyserQuiet = stopped;
}

void CypressInterface::FlushBuffers() {
    while (submittedCount != completedCount) {
        WaitOldest();
        ++completedCount;
    }
}

void CypressInterface::ReadFlashPage() {
    flashReadOk.store(false, std::memory_order_release);
    int la = 0, lb = 0;
    const int ra =
        libusb_bulk_transfer(usbHandle, kEndpointA, syncBufferA, FLASH_HALF_BLOCK, &la, USB_TIMEOUT_MS);
    const int rb =
        libusb_bulk_transfer(usbHandle, kEndpointB, syncBufferB, FLASH_HALF_BLOCK, &lb, USB_TIMEOUT_MS);
    if (ra == LIBUSB_ERROR_NO_DEVICE || rb == LIBUSB_ERROR_NO_DEVICE)
        deviceGone.store(true, std::memory_order_release);
    const bool ok = ra == 0 && rb == 0 && la == FLASH_HALF_BLOCK && lb == FLASH_HALF_BLOCK;
    if (ok) {
        std::memcpy(flashBuffer, syncBufferA, FLASH_HALF_BLOCK);
        std::memcpy(flashBuffer + FLASH_HALF_BLOCK, syncBufferB, FLASH_HALF_BLOCK);
        progress.fetch_add(1, std::memory_order_acq_rel);
    }
    flashReadOk.store(ok, std::memory_order_release);
}

int CypressInterface::ReadTransfer() {
    int last = 0;
    for (int off = 0; off < TRANSFER_SIZE; off += FLASH_HALF_BLOCK) {
        int n = 0;
        int r = libusb_bulk_transfer(usbHandle, kEndpointA, syncBufferA + off, FLASH_HALF_BLOCK, &n,
                                     USB_TIMEOUT_MS);
        if (r != 0) last = r;
        r = libusb_bulk_transfer(usbHandle, kEndpointB, syncBufferB + off, FLASH_HALF_BLOCK, &n,
                                 USB_TIMEOUT_MS);
        if (r != 0) last = r;
    }
    return last;
}

void CypressInterface::OpenCypressDevice(int n) { openDeviceList.insert(n); }
void CypressInterface::CloseCypressDevice(int n) { openDeviceList.erase(n); }
bool CypressInterface::IsCypressDeviceOpen(int n) { return openDeviceList.count(n) != 0; }

// ---- clean-up and the debug list ----------------------------------------------------------------

void CypressInterface::CleanUp() {
    print_pkt_list();
    FlushBuffers();
    for (Transfer*& t : transfers) {
        if (!t) continue;
        libusb_free_transfer(t->transferA);
        libusb_free_transfer(t->transferB);
        tq::free_buffer(t->bufferA);
        tq::free_buffer(t->bufferB);
        delete t;
        t = nullptr;
    }
    if (usbHandle) {
        libusb_release_interface(usbHandle, 0);
        libusb_close(usbHandle);
        usbHandle = nullptr;
    }
    tq::free_buffer(syncBufferA);
    tq::free_buffer(syncBufferB);
    syncBufferA = syncBufferB = nullptr;
}

void CypressInterface::AppendSequenceNumbers(const Transfer* t) {
    int seq[16];
    for (int k = 0; k < PACKETS_PER_BUFFER; ++k) {
        seq[2 * k] = packet_trailer(t->bufferA, k)->sequence;
        seq[2 * k + 1] = packet_trailer(t->bufferB, k)->sequence;
    }
    std::lock_guard<std::mutex> lock(g_pktMutex);
    if (g_pktRing.empty()) g_pktRing.resize(kPktListLimit);
    for (int v : seq) {
        g_pktRing[g_pktHead] = v;
        g_pktHead = (g_pktHead + 1) % kPktListLimit;
        if (g_pktSize < kPktListLimit) ++g_pktSize;
    }
}

size_t CypressInterface::PktListSize() {
    std::lock_guard<std::mutex> lock(g_pktMutex);
    return g_pktSize;
}

void CypressInterface::print_pkt_list() {
    // Every streaming transport takes the list's lock once a pair: it is held for a copy only,
    // never while the file is written (a slow disk would hold another analyser's stream up
    // meanwhile). Closes write the file one at a time, under a lock of their own.
    try {
        // Made (and its pages touched) before the lock is taken: under it, only two copies.
        std::vector<int> list(kPktListLimit);
        size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(g_pktMutex);
            n = g_pktSize;
            if (n > 0) {
                const size_t begin = (g_pktHead + kPktListLimit - n) % kPktListLimit;
                const size_t first = std::min(n, kPktListLimit - begin);
                std::copy_n(g_pktRing.begin() + static_cast<long>(begin), first, list.begin());
                std::copy_n(g_pktRing.begin(), n - first, list.begin() + static_cast<long>(first));
            }
        }
        list.resize(n);
        std::vector<char> buf(1 << 16);
        std::lock_guard<std::mutex> lock(g_pktFileMutex);
        std::FILE* f = std::fopen("pkt_list.txt", "w");
        if (!f) return;
        std::setvbuf(f, buf.data(), _IOFBF, buf.size());
        for (int v : list) std::fprintf(f, "%d\n", v);
        std::fclose(f);
    } catch (const std::bad_alloc&) {
        // No room for the copy: the debug list is not written, the close goes on.
    }
}
