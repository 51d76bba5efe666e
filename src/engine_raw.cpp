#include "engine_raw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <system_error>

#include "tq_api.h"
#include "tq_lib.h"

int RawEngine::BlockStatus(uint8_t flags, bool skipped) {
    // A hole the analyser left outweighs one the host made: the data are missing either way,
    // but only the first says the analyser may have stopped.
    // The analyser's own warning comes first: its samples may be clipped, or it lost packets to its
    // FIFO (the counter counts those too), and it belongs to this block, never to a later one.
    if (flags & kOverflow) return TQ_WARN_ADC_OVERFLOW;
    if (flags & kLostBefore) return TQ_ERR_DEVICE_NOT_STREAMING;
    if (skipped || (flags & (kDroppedBefore | kOutOfSequence))) return TQ_ERR_PACKET_FRAMING;
    return TQ_NO_ERROR;
}

uint8_t RawEngine::CarriedOver(uint64_t from, uint64_t to, uint64_t lastOverflow, uint64_t lastLost) {
    auto within = [&](uint64_t last) { return last > from && last <= to; };
    return static_cast<uint8_t>((within(lastOverflow) ? kOverflow : 0) | (within(lastLost) ? kLostBefore : 0));
}

// ---- 20 MHz: the real IF stream -----------------------------------------------------------------

RawDataEngine::RawDataEngine(const tq::FetchControl* fetchControl)
    : RawEngine(fetchControl),
      ring(tq::engine::make_stream_buffer<float>(static_cast<size_t>(kSlots) * kBlockFloats)) {}

RawDataEngine::~RawDataEngine() {
    Stop();
    // A Get still copying out (a caller thread other than the one deleting) must leave first.
    std::unique_lock<std::mutex> lk(mtx);
    cv.wait(lk, [&] { return getters == 0; });
}

void RawDataEngine::Stop() {
    {
        std::lock_guard<std::mutex> lk(mtx);
        stopped = true;
    }
    cv.notify_all();
}

int RawDataEngine::Store(const short* samples, const int* triggers, unsigned int seconds, unsigned int nanoseconds,
                         bool outOfSequence, bool overflow) {
    size_t slot;
    {
        std::lock_guard<std::mutex> lk(mtx);
        if (stopped) return 1;
        slot = static_cast<size_t>(stored % kSlots);
        if (reading && readingPair % kSlots == slot) {
            // The caller is a whole ring behind and copying out exactly this slot: the pair is
            // dropped rather than written under it (a warning it carried goes with the next).
            pendingFlags |= kDroppedBefore | (overflow ? kOverflow : 0);
            dropped.fetch_add(1, std::memory_order_relaxed);
            return 1;
        }
        writing = true;
    }
    pairsIn.fetch_add(1, std::memory_order_relaxed);
    tq::dsp::convert(reinterpret_cast<const int16_t*>(samples), ring.get() + slot * kBlockFloats, kBlockFloats);
    if (triggers)
        std::memcpy(triggerLists[slot], triggers, sizeof(triggerLists[slot]));
    else
        std::memset(triggerLists[slot], 0, sizeof(triggerLists[slot]));
    timeWords[slot][0] = seconds;
    timeWords[slot][1] = nanoseconds;
    {
        std::lock_guard<std::mutex> lk(mtx);
        slotFlags[slot] =
            static_cast<uint8_t>(pendingFlags | (outOfSequence ? kOutOfSequence : 0) | (overflow ? kOverflow : 0));
        if (slotFlags[slot] & kOverflow) lastOverflow = stored + 1;
        if (slotFlags[slot] & kLostBefore) lastLost = stored + 1;
        pendingFlags = 0;
        writing = false;
        ++stored;
    }
    cv.notify_all();
    return 1;
}

void RawDataEngine::Lost() {
    std::lock_guard<std::mutex> lk(mtx);
    pendingFlags |= kLostBefore;
}

int RawDataEngine::Get(float* out, int* triggers) {
    std::unique_lock<std::mutex> lk(mtx);
    if (stopped) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    GetScope scope(lk, cv, getters);
    if (int st = WaitBlock(lk, cv, stopped, [&] { return stored > next; })) return st;

    // The oldest pair still intact: the slot Store converts into now is not. The analyser's
    // warning of a pair skipped here, and a transfer that never arrived before one, go with the
    // block the caller gets instead.
    bool skipped = false;
    uint8_t carried = 0;
    const uint64_t keep = writing ? kSlots - 1 : kSlots;
    if (stored - next > keep) {
        dropped.fetch_add(stored - keep - next, std::memory_order_relaxed);
        carried = CarriedOver(next, stored - keep, lastOverflow, lastLost);
        next = stored - keep;
        skipped = true;
    }
    reading = true;
    readingPair = next;
    const size_t slot = static_cast<size_t>(next % kSlots);
    const uint8_t flags = slotFlags[slot] | carried;
    lk.unlock();

    // Store never writes a slot while it is being read (it drops that pair instead).
    tq::dsp::copy(ring.get() + slot * kBlockFloats, out, kBlockFloats);
    if (triggers) std::memcpy(triggers, triggerLists[slot], sizeof(triggerLists[slot]));

    lk.lock();
    lastTime[0] = timeWords[slot][0];
    lastTime[1] = timeWords[slot][1];
    reading = false;
    ++next;
    return BlockStatus(flags, skipped);
}

void RawDataEngine::GetLastTime(unsigned int* seconds, unsigned int* nanoseconds) {
    std::lock_guard<std::mutex> lk(mtx);
    *seconds = lastTime[0];
    *nanoseconds = lastTime[1];
}

// ---- 7 MHz: complex baseband --------------------------------------------------------------------

void RawSeven::DesignFilters(double* iir, double* fir) {
    tq::dsp::design_iir<double>(tq::dsp::IirResponse::LowPass, tq::dsp::IirFamily::Chebyshev1, Branch::kIirOrder,
                                0.05, 0.2, iir);
    tq::dsp::design_fir_lowpass<double>(Branch::kFirTaps, 0.175, tq::dsp::FirWindow::Blackman, fir);
}

void RawSeven::BuildTable(double offsetHz, bool sine, float* table) {
    // Whole kHz, so that 80,000 samples hold whole cycles and the table wraps without a step.
    const int offsetKHz = tq::round_to_int(offsetHz / 1000.0);
    const double f = offsetKHz * 1000.0 / 80000000.0 + 0.25;
    for (int i = 0; i < kLoPeriod; ++i) {
        const double a = 6.2831853071796 * f * i;
        table[i] = static_cast<float>(sine ? std::sin(a) : std::cos(a));
    }
}

RawSeven::Branch::Branch(const float* t, const double* iirTaps, const double* firTaps)
    : table(t),
      iir(iirTaps, kIirOrder, 4, 3),
      fir(firTaps, kFirTaps, 2, 1),
      mixed(tq::dsp::make_buffer<float>(kChunk)),
      mid(tq::dsp::make_buffer<float>(kChunk / 4 + 1)) {}

void RawSeven::Branch::Run(const float* in, size_t n, float* outSamples) {
    size_t written = 0;
    for (size_t i = 0; i < n; i += kChunk) {
        const size_t len = std::min(kChunk, n - i);
        tablePos = tq::dsp::mul_periodic(in + i, table, static_cast<size_t>(kLoPeriod), tablePos, mixed.get(), len);
        const size_t kept = iir.process(mixed.get(), len, mid.get());
        written += fir.process(mid.get(), kept, outSamples + written);
    }
    // The phases are constant because every slot is a whole number of 8 samples; guard anyway.
    if (written < n / 8) std::fill(outSamples + written, outSamples + n / 8, 0.0f);
}

RawSeven::RawSeven(float /*centreHz*/, float offsetHz, const tq::FetchControl* fetchControl)
    : RawEngine(fetchControl),
      inputRing(tq::engine::make_stream_buffer<float>(static_cast<size_t>(kSlots) * kSlotInput)) {
    const int offsetKHz = tq::round_to_int(static_cast<double>(offsetHz) / 1000.0);
    mixerHz = 20e6 + offsetKHz * 1000.0;
    for (int b = 0; b < 2; ++b) {
        out[b] = tq::engine::make_stream_buffer<float>(static_cast<size_t>(kSlots) * kSlotOutput);
        tables[b] = tq::dsp::make_buffer<float>(kLoPeriod);
        BuildTable(offsetHz, b == 1, tables[b].get());
    }
    DesignFilters(iirTaps, firTaps);
    for (int b = 0; b < 2; ++b) chains[b] = std::make_unique<Branch>(tables[b].get(), iirTaps, firTaps);
    int started = 0;
    try {
        for (; started < 2; ++started) workers[started] = std::thread(&RawSeven::ProcessThread, this, started);
    } catch (...) {
        Stop();
        for (int b = 0; b < started; ++b) workers[b].join();
        throw;
    }
}

RawSeven::~RawSeven() {
    Stop();
    for (auto& w : workers)
        if (w.joinable()) w.join();
    std::unique_lock<std::mutex> lk(mtx);
    cv.wait(lk, [&] { return getters == 0; });
}

void RawSeven::Stop() {
    {
        std::lock_guard<std::mutex> lk(mtx);
        stopped = true;
    }
    cv.notify_all();
}

int RawSeven::Backlog() {
    std::lock_guard<std::mutex> lk(mtx);
    return static_cast<int>(filled - std::min(done[0], done[1]));
}

int RawSeven::Store(const short* samples, const int* triggers, unsigned int seconds, unsigned int nanoseconds,
                    bool outOfSequence, bool overflow) {
    uint64_t slotNumber;
    {
        std::lock_guard<std::mutex> lk(mtx);
        if (stopped) return 1;
        pairsIn.fetch_add(1, std::memory_order_relaxed);
        slotNumber = filled;
        if (transfersInSlot == 0 && filled - std::min(done[0], done[1]) >= static_cast<uint64_t>(kSlots)) {
            // The workers have not finished the slot this one would overwrite: drop the pair and
            // start the slot with the next one (a warning it carried goes with that).
            pendingFlags |= kDroppedBefore | (overflow ? kOverflow : 0);
            dropped.fetch_add(1, std::memory_order_relaxed);
            return 1;
        }
    }
    if (transfersInSlot == 0) {
        filling.triggerCount = 0;
        filling.flags = 0;
    }
    if (outOfSequence) filling.flags |= kOutOfSequence;
    if (overflow) filling.flags |= kOverflow;
    // The mark's index among the slot's 10 MS/s outputs; one in the last samples of the slot can
    // point past its end.
    for (int i = 0; triggers && i < kTriggerInts && triggers[i] > 0; ++i) {
        if (filling.triggerCount >= kTriggerRow) break;
        filling.triggers[filling.triggerCount++] = (triggers[i] + transfersInSlot * kPairSamples + kMarkDelay) >> 3;
    }
    filling.timeWords[0] = seconds;
    filling.timeWords[1] = nanoseconds;
    const size_t index = static_cast<size_t>(slotNumber % kSlots);
    tq::dsp::convert(reinterpret_cast<const int16_t*>(samples),
                     inputRing.get() + index * kSlotInput + static_cast<size_t>(transfersInSlot) * kPairSamples,
                     kPairSamples);
    if (++transfersInSlot < kPairsPerSlot) return 1;

    transfersInSlot = 0;
    std::fill(filling.triggers + filling.triggerCount, filling.triggers + kTriggerRow, 0);
    {
        std::lock_guard<std::mutex> lk(mtx);
        filling.flags |= pendingFlags;
        pendingFlags = 0;
        inMeta[index] = filling;
        ++filled;
    }
    cv.notify_all();
    return 1;
}

void RawSeven::Lost() {
    // The slot's four pairs must follow each other: a slot begun before the hole is given up (a
    // warning its pairs carried goes with the next slot).
    const uint8_t carried = transfersInSlot > 0 ? (filling.flags & kOverflow) : 0;
    transfersInSlot = 0;
    std::lock_guard<std::mutex> lk(mtx);
    pendingFlags |= kLostBefore | carried;
}

void RawSeven::ProcessThread(int branch) {
    Branch& chain = *chains[branch];
    float* const outRing = out[branch].get();
    std::unique_lock<std::mutex> lk(mtx);
    for (;;) {
        // The output slot of number n is that of n - kSlots, which the caller may be copying out.
        cv.wait(lk, [&] {
            return stopped || (filled > done[branch] &&
                               !(reading && readingSlot % kSlots == done[branch] % kSlots));
        });
        if (stopped) break;
        const uint64_t n = done[branch];
        const size_t index = static_cast<size_t>(n % kSlots);
        branchesBusy.fetch_add(1, std::memory_order_relaxed);
        lk.unlock();
        chain.Run(inputRing.get() + index * kSlotInput, kSlotInput, outRing + index * kSlotOutput);
        lk.lock();
        branchesBusy.fetch_sub(1, std::memory_order_relaxed);
        done[branch] = n + 1;
        slotsDone.fetch_add(1, std::memory_order_relaxed);
        // The second branch to finish publishes the slot's marks with its samples.
        if (std::min(done[0], done[1]) > n) {
            outMeta[index] = inMeta[index];
            if (outMeta[index].flags & kOverflow) lastOverflow = n + 1;
            if (outMeta[index].flags & kLostBefore) lastLost = n + 1;
        }
        lk.unlock();
        cv.notify_all();
        lk.lock();
    }
}

int RawSeven::Get(float* outSamples, int* triggers) {
    std::unique_lock<std::mutex> lk(mtx);
    if (stopped) return TQ_ERR_DEVICE_NOT_CONFIGURED;
    GetScope scope(lk, cv, getters);

    // The oldest slot both branches still hold intact: a worker busy with slot m rewrites the
    // output of m - kSlots.
    auto oldest = [&] {
        const uint64_t hi = std::max(done[0], done[1]);
        return hi > static_cast<uint64_t>(kSlots - 1) ? hi - (kSlots - 1) : 0;
    };
    if (int st = WaitBlock(lk, cv, stopped, [&] { return std::min(done[0], done[1]) > std::max(next, oldest()); },
                           &slotsDone, &branchesBusy))
        return st;

    // A caller a ring behind resumes at the oldest slot still intact; the analyser's warning of a
    // slot skipped here, and a transfer that never arrived before one, go with the block it gets
    // instead.
    bool skipped = false;
    uint8_t carried = 0;
    if (next < oldest()) {
        dropped.fetch_add(static_cast<uint64_t>(kPairsPerSlot) * (oldest() - next), std::memory_order_relaxed);
        carried = CarriedOver(next, oldest(), lastOverflow, lastLost);
        next = oldest();
        skipped = true;
    }
    reading = true;
    readingSlot = next;
    const size_t index = static_cast<size_t>(next % kSlots);
    SlotMeta meta = outMeta[index];
    meta.flags |= carried;
    lk.unlock();

    // Real part from the sine branch, imaginary from the cosine branch: a tone above the mixer
    // frequency comes out at positive frequency (rotated by a quarter turn).
    tq::dsp::join(out[1].get() + index * kSlotOutput, out[0].get() + index * kSlotOutput,
                  reinterpret_cast<tq::dsp::cplxf*>(outSamples), static_cast<size_t>(kSlotOutput));
    if (triggers) {
        // The caller's list holds 17 ints: the slot's first 17 marks, ended by a 0 when fewer.
        // Marks beyond the 17th (more than one every 8,800 samples) are not reported.
        std::memcpy(triggers, meta.triggers, sizeof(int) * kTriggerInts);
    }

    lk.lock();
    lastTime[0] = meta.timeWords[0];
    lastTime[1] = meta.timeWords[1];
    reading = false;
    ++next;
    return BlockStatus(meta.flags, skipped);
}

void RawSeven::GetLastTime(unsigned int* seconds, unsigned int* nanoseconds) {
    std::lock_guard<std::mutex> lk(mtx);
    *seconds = lastTime[0];
    *nanoseconds = lastTime[1];
}
