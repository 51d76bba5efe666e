#include "engine_common.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "tq_api.h"  // the statuses a wait returns
#include "tq_lib.h"  // tq::alloc_buffer

namespace tq {

void StepEvent::notify() {
    std::lock_guard<std::mutex> lk(mtx);
    if (!flag) {
        flag = true;
        cv.notify_all();
    }
}

bool StepEvent::wait(const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lk(mtx);
    cv.wait(lk, [&] { return flag || !stop.load(std::memory_order_acquire); });
    if (!flag) return false;
    flag = false;
    return true;
}

bool StepEvent::wait_for(int ms) {
    std::unique_lock<std::mutex> lk(mtx);
    if (!cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return flag; })) return false;
    flag = false;
    return true;
}

void StepEvent::wake_all() {
    std::lock_guard<std::mutex> lk(mtx);
    cv.notify_all();
}

void StepEvent::reset() {
    std::lock_guard<std::mutex> lk(mtx);
    flag = false;
}

namespace engine {

void* alloc_aligned(size_t bytes) { return tq::alloc_buffer(bytes); }

void free_aligned(void* p) { tq::free_buffer(p); }

const std::atomic<uint64_t>* arrivals_of(const FetchControl* control, const std::atomic<uint64_t>& own) {
    return control ? &control->dataPairs : &own;
}

const std::atomic<uint64_t>* losses_of(const FetchControl* control) { return control ? &control->lostPairs : nullptr; }

int wait_for(const std::function<bool(int)>& take, const FetchControl* control, const Activity& activity) {
    using Clock = std::chrono::steady_clock;
    auto count = [](const std::atomic<uint64_t>* c) { return c ? c->load(std::memory_order_relaxed) : 0; };
    uint64_t lastArrived = count(activity.arrivals);
    uint64_t lastLost = count(activity.losses);
    uint64_t lastProcessed = count(activity.processed);
    auto lastMove = Clock::now();  // data arrived, or the engine worked on what it had
    auto lastEvent = lastMove;     // anything at all: data, a pair without, engine work
    bool lostSinceData = false;
    for (;;) {
        if (control && control->cancelled.load(std::memory_order_acquire)) return TQ_ERR_DEVICE_NOT_CONFIGURED;
        // A pair of this acquisition was lost: its result is spoilt whatever else arrives.
        if (control && control->lostPairs.load(std::memory_order_acquire) > control->lossLimit.load())
            return TQ_ERR_DEVICE_NOT_STREAMING;
        if (take(kCancelPollMs)) return TQ_NO_ERROR;
        const uint64_t a = count(activity.arrivals);
        const uint64_t l = count(activity.losses);
        const uint64_t p = count(activity.processed);
        const bool waitingForData = activity.stored && count(activity.stored) < activity.needed;
        const bool busy = activity.busy && activity.busy->load(std::memory_order_relaxed) > 0;
        // An analyser that is gone (unplugged) ends no more pairs: what is missing never comes.
        if (waitingForData && control && control->gone && control->gone->load(std::memory_order_acquire))
            return take(0) ? TQ_NO_ERROR : TQ_ERR_DEVICE_NOT_STREAMING;
        const auto now = Clock::now();
        if (a != lastArrived) {
            lastMove = lastEvent = now;
            lostSinceData = false;
        }
        if (l != lastLost) {
            lastEvent = now;
            lostSinceData = true;
        }
        if (!waitingForData && (p != lastProcessed || busy)) lastMove = lastEvent = now;
        lastArrived = a;
        lastLost = l;
        lastProcessed = p;
        bool silent = now - lastMove > std::chrono::milliseconds(kSilenceMs);
        // Waiting for the analyser, only pairs that ended without data prove it silent; a host
        // that handled no pair at all meanwhile was merely busy, up to the quiet limit.
        if (silent && waitingForData && activity.losses && !lostSinceData)
            silent = now - lastEvent > std::chrono::milliseconds(kQuietMs);
        if (silent) return take(0) ? TQ_NO_ERROR : TQ_ERR_DEVICE_NOT_STREAMING;
    }
}

int wait_step(StepEvent& event, const FetchControl* control, const Activity& activity) {
    return wait_for([&](int ms) { return event.wait_for(ms); }, control, activity);
}

bool ResultHandOver::TryTake(std::unique_lock<std::mutex>& lock, int ms) {
    const auto newer = [&] {
        lock = std::unique_lock<std::mutex>(mutex);
        if (published > taken) {
            taken = published;
            return true;
        }
        lock.unlock();
        return false;
    };
    if (newer()) return true;
    ready.wait_for(ms);
    return newer();
}

void ResultHandOver::Reset() {
    std::lock_guard<std::mutex> lk(mutex);
    published = taken = 0;
    ready.reset();
}

void CaptureHandOver::Start(std::function<void()> body) { worker = std::thread(std::move(body)); }

void CaptureHandOver::Stop() {
    running.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lk(pairMutex);
        pairStored.notify_all();
    }
    WakeAll();
    if (worker.joinable()) worker.join();
}

void CaptureHandOver::Restart(std::function<void()> body) {
    // With the worker joined nothing reads the capture; the counts start again at the pair the
    // next command brings first.
    pairsStored.store(0, std::memory_order_relaxed);
    overrun.store(false, std::memory_order_relaxed);
    busy.store(0, std::memory_order_relaxed);
    Reset();
    failed = false;
    capturesTaken = 0;
    running.store(true, std::memory_order_release);
    Start(std::move(body));
}

void CaptureHandOver::Stored(uint64_t pairs, bool wake) {
    {
        std::lock_guard<std::mutex> lk(pairMutex);
        pairsStored.store(pairs, std::memory_order_release);
    }
    if (wake) pairStored.notify_one();
}

bool CaptureHandOver::WaitPairs(uint64_t pairs) {
    std::unique_lock<std::mutex> lk(pairMutex);
    pairStored.wait(lk, [&] {
        return !running.load(std::memory_order_acquire) || pairsStored.load(std::memory_order_acquire) >= pairs;
    });
    return running.load(std::memory_order_acquire);
}

int CaptureHandOver::Take(std::unique_lock<std::mutex>& lock, uint64_t pairsPerCapture,
                          const std::atomic<uint64_t>& processed) {
    if (failed) return TQ_ERR_DEVICE_NOT_STREAMING;
    // The capture is all there once the engine has filed its pairs, lost ones too.
    const Activity activity{arrivals_of(control, pairsStored), losses_of(control), &pairsStored,
                            (capturesTaken + 1) * pairsPerCapture, &processed, &busy};
    // A capture that never completed, or one that could not be stored, would misalign every
    // later one.
    int st = wait_for([&](int ms) { return TryTake(lock, ms); }, control, activity);
    if (st == TQ_NO_ERROR && overrun.load(std::memory_order_acquire)) st = TQ_ERR_DEVICE_NOT_STREAMING;
    if (st != TQ_NO_ERROR) {
        if (lock.owns_lock()) lock.unlock();
        failed = true;
        return st;
    }
    ++capturesTaken;
    return TQ_NO_ERROR;
}

int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void apply_corrections(double* minTrace, double* maxTrace, size_t base, int bins, const std::vector<double>& corrections,
                       bool logScale) {
    size_t avail = corrections.size() > base ? corrections.size() - base : 0;
    int n = static_cast<int>(std::min<size_t>(avail, static_cast<size_t>(bins)));
    const double* c = corrections.data() + (avail ? base : 0);
    double* mn = minTrace + base;
    double* mx = maxTrace + base;
    if (logScale) {
        for (int b = 0; b < n; ++b) {
            mx[b] += c[b];
            mn[b] += c[b];
        }
    } else {
        for (int b = 0; b < n; ++b) {
            mx[b] *= c[b];
            mn[b] *= c[b];
        }
    }
}

}  // namespace engine
}  // namespace tq
