#include "engine_rawsweep.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine_common.h"
#include "tq_api.h"
#include "tq_lib.h"

RawSweepEngine::RawSweepEngine(int packetCount, bool isLoop, const tq::FetchControl* fetchControl)
    : loop(isLoop), transfersPerSweep(packetCount > 0 ? packetCount / 16 : 0), control(fetchControl) {}

RawSweepEngine::~RawSweepEngine() {
    Stop();
    // A Get still on its way out must have left before the event goes.
    std::unique_lock<std::mutex> lk(mtx);
    cv.wait(lk, [&] { return getters == 0 && !copying; });
}

void RawSweepEngine::Stop() {
    running.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lk(mtx);
    cv.notify_all();
}

void RawSweepEngine::Store(const int16_t* block, bool outOfSequence) {
    if (!running.load(std::memory_order_acquire)) return;
    if (loop) {
        StoreLoop(block, nullptr);
        return;
    }

    int16_t* dst;
    {
        std::lock_guard<std::mutex> lk(mtx);
        pairsIn.fetch_add(1, std::memory_order_relaxed);
        if (!buffer || complete || failed || transferIndex >= transfersPerSweep) return;
        dst = buffer + static_cast<size_t>(transferIndex) * kPairSamples;
        copying = true;
    }
    std::memcpy(dst, block, sizeof(int16_t) * kPairSamples);
    std::lock_guard<std::mutex> lk(mtx);
    copying = false;
    if (outOfSequence) framing = true;
    if (++transferIndex == transfersPerSweep) complete = true;
    filed.store(static_cast<uint64_t>(transferIndex), std::memory_order_relaxed);
    cv.notify_all();
}

void RawSweepEngine::StoreLoop(const int16_t* block, const uint64_t* slots) {
    constexpr int kSlotSamples = kPairSamples / 8;  // a_k and b_k
    if (!running.load(std::memory_order_acquire) || !loopBuffer) return;  // no loop started yet: dropped
    // InitLoop takes whole pairs only; a shorter buffer could not hold one.
    const uint64_t perBuffer = static_cast<uint64_t>(loopLength / kSlotSamples);
    if (perBuffer < 8) return;
    for (int k = 0; k < 8; ++k) {
        const uint64_t slot = slots ? slots[k] : loopNextSlot;
        if (slot < loopNextSlot) continue;  // never back over what was written
        // Places of packets that never came: zeros, at most the whole buffer's worth.
        const uint64_t gap = std::min(slot - loopNextSlot, perBuffer);
        for (uint64_t s = slot - gap; s < slot; ++s)
            std::memset(loopBuffer + (s % perBuffer) * kSlotSamples, 0, sizeof(int16_t) * kSlotSamples);
        std::memcpy(loopBuffer + (slot % perBuffer) * kSlotSamples, block + static_cast<size_t>(k) * kSlotSamples,
                    sizeof(int16_t) * kSlotSamples);
        loopNextSlot = slot + 1;
    }
    // Announced in whole pairs, as without a loss: everything before it is written (a place whose
    // packets never came with zeros), the rest of a pair begun after a loss comes with the next.
    const uint64_t announced = loopNextSlot / 8 * 8;
    loopPosition = static_cast<int>((announced % perBuffer) * kSlotSamples);
    loopCount = static_cast<int>(announced / perBuffer);
    // After the samples, with release ordering: a reader that acquires the position sees every
    // sample before it.
    __atomic_store_n(positionOut, loopPosition, __ATOMIC_RELEASE);
    __atomic_store_n(countOut, loopCount, __ATOMIC_RELEASE);
}

void RawSweepEngine::Lost() {
    if (loop) return;
    std::lock_guard<std::mutex> lk(mtx);
    if (buffer && !complete) failed = true;
    cv.notify_all();
}

void RawSweepEngine::Arm(int16_t* destination) {
    tq::fault_in(destination, sizeof(int16_t) * static_cast<size_t>(transfersPerSweep) * kPairSamples);
    std::lock_guard<std::mutex> lk(mtx);
    buffer = destination;
    transferIndex = 0;
    filed.store(0, std::memory_order_relaxed);
    complete = transfersPerSweep <= 0;
    failed = false;
    framing = false;
}

void RawSweepEngine::Disarm() {
    std::unique_lock<std::mutex> lk(mtx);
    buffer = nullptr;
    // A copy in progress finishes before the caller may reuse or free the buffer.
    cv.wait(lk, [&] { return !copying; });
    cv.notify_all();
}

int RawSweepEngine::Get(int16_t* /*armed buffer*/) {
    int status;
    {
        std::unique_lock<std::mutex> lk(mtx);
        ++getters;
        auto take = [&](int ms) {
            return cv.wait_for(lk, std::chrono::milliseconds(ms),
                               [&] { return complete || failed || !running.load(std::memory_order_acquire); });
        };
        // Waiting on the analyser until the sweep's last pair is filed.
        const tq::engine::Activity activity{tq::engine::arrivals_of(control, pairsIn), tq::engine::losses_of(control),
                                            &filed, static_cast<uint64_t>(transfersPerSweep), nullptr, nullptr};
        const int waited = tq::engine::wait_for(take, control, activity);
        if (!running.load(std::memory_order_acquire) && !complete)
            status = TQ_ERR_DEVICE_NOT_CONFIGURED;
        else if (waited != TQ_NO_ERROR)
            status = waited;
        else if (failed)
            status = TQ_ERR_DEVICE_NOT_STREAMING;
        else
            status = framing ? TQ_ERR_PACKET_FRAMING : TQ_NO_ERROR;
        buffer = nullptr;
        // A copy in progress finishes before the caller may reuse or free the buffer.
        cv.wait(lk, [&] { return !copying; });
        --getters;
        // Under the lock: the destructor may free the engine as soon as it is released.
        cv.notify_all();
    }
    return status;
}

void RawSweepEngine::InitLoop(int16_t* destination, int length, int* position, int* count) {
    tq::fault_in(destination, sizeof(int16_t) * static_cast<size_t>(std::max(length, 0)));
    loopBuffer = destination;
    loopLength = length;
    positionOut = position;
    countOut = count;
    loopPosition = 0;
    loopCount = 0;
    loopNextSlot = 0;
    __atomic_store_n(positionOut, 0, __ATOMIC_RELEASE);
    __atomic_store_n(countOut, 0, __ATOMIC_RELEASE);
    looping.store(true, std::memory_order_release);
}

void RawSweepEngine::CancelLoop() {
    loopBuffer = nullptr;
    positionOut = countOut = nullptr;
    looping.store(false, std::memory_order_release);
}
