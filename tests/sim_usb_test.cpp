// The simulator's USB side, talking libusb directly: enumeration, claims, commands and their
// answers, time-outs, unplug, faults, the command log, several pumping threads, and random commands.
#include <gtest/gtest.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "tqsim.h"
#include "tqsim_testkit.h"

using namespace tqsim::testkit;

namespace {

// The log file is opened when the simulator first starts; set the variable before that.
const std::string kLogPath = "/tmp/tqsim_usb_test_" + std::to_string(getpid()) + ".log";
const int kLogEnv = (setenv("TQSIM_LOG", kLogPath.c_str(), 1), 0);

struct Buffers {
    std::vector<uint8_t> a = std::vector<uint8_t>(kTransfer), b = std::vector<uint8_t>(kTransfer);
};

// Control kind and exponent that agree with a packet count: kind 1 and 2^e packets, or kind 3 and
// a count between 2^e and 2^(e+1).
void kind_and_exponent(uint16_t ppf, int* kind, int* e) {
    *e = 0;
    while ((2u << *e) <= ppf) ++*e;
    *kind = (1u << *e) == ppf ? 1 : 3;
}

Command sweep_command(double tuned, uint16_t ppf, uint16_t steps, int loType = 0) {
    uint8_t ctrl[4];
    int kind, e;
    kind_and_exponent(ppf, &kind, &e);
    control_bytes(ctrl, kind, e, loType, 1, 10);
    const LoWords w = lo_words(tuned, loType);
    Command c(0x00, 1);
    c.record(ctrl, w.lo2, w.lo1, loType >= 2 ? 100 : 200, ppf, steps);
    return c;
}

Command stream_command(double tuned) {
    uint8_t ctrl[4];
    control_bytes(ctrl, 0, 4, 0, 1, 10);
    const LoWords w = lo_words(tuned, 0);
    Command c(0x00, 2);
    c.record(ctrl, w.lo2, w.lo1, 200, 16, 4096);
    return c;
}

Command stop_stream(double tuned) {
    Command c = stream_command(tuned);
    c.b[16] |= 1;
    return c;
}

// Checks that the pair's sixteen packets carry consecutive sequence numbers from `first`.
void expect_consecutive(const Buffers& p, uint16_t first) {
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(seq_of(p.a.data() + k * kPacket), uint16_t(first + 2 * k)) << "a" << k;
        EXPECT_EQ(seq_of(p.b.data() + k * kPacket), uint16_t(first + 2 * k + 1)) << "b" << k;
    }
}

}  // namespace

TEST(SimUsb, EnumerationListsAnalysersAndDecoysInSceneOrder) {
    tqsim::set_scene("analyser=lumor;usb=other;analyser=vesk;analyser=lumor,driver=1");
    libusb_init(nullptr);
    libusb_device** list;
    ssize_t n = libusb_get_device_list(nullptr, &list);
    ASSERT_EQ(n, 4);
    const uint16_t want[4][2] = {{0x6E4B, 1}, {0x1D6B, 0x0104}, {0x6E4B, 2}, {0x6E4B, 1}};
    for (int i = 0; i < 4; ++i) {
        libusb_device_descriptor d;
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
        EXPECT_EQ(d.idVendor, want[i][0]);
        EXPECT_EQ(d.idProduct, want[i][1]);
    }
    EXPECT_NE(libusb_get_device_address(list[0]), libusb_get_device_address(list[3]));

    libusb_device_handle *h1, *h2, *h3;
    ASSERT_EQ(libusb_open(list[0], &h1), 0);
    ASSERT_EQ(libusb_open(list[0], &h2), 0);
    ASSERT_EQ(libusb_open(list[3], &h3), 0);
    libusb_free_device_list(list, 1);

    EXPECT_EQ(libusb_kernel_driver_active(h1, 0), 0);
    EXPECT_EQ(libusb_claim_interface(h1, 0), 0);
    EXPECT_TRUE(tqsim::claimed(0));
    EXPECT_EQ(libusb_claim_interface(h2, 0), LIBUSB_ERROR_BUSY);  // claims are exclusive
    EXPECT_EQ(libusb_kernel_driver_active(h3, 0), 1);
    EXPECT_EQ(libusb_claim_interface(h3, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_release_interface(h1, 0), 0);
    EXPECT_EQ(libusb_claim_interface(h2, 0), 0);
    EXPECT_EQ(libusb_release_interface(h1, 0), LIBUSB_ERROR_NOT_FOUND);
    libusb_close(h1);
    libusb_close(h2);
    libusb_close(h3);
    EXPECT_FALSE(tqsim::claimed(0));
}

TEST(SimUsb, NoAnalyserWhenOnlyAnUnrelatedDeviceIsAttached) {
    tqsim::set_scene("usb=other");
    EXPECT_EQ(open_analyser(), nullptr);
    EXPECT_EQ(tqsim::analyser_count(), 0);
}

TEST(SimUsb, NoneAttachesNothing) {
    tqsim::set_scene("none");
    libusb_device** list;
    EXPECT_EQ(libusb_get_device_list(nullptr, &list), 0);
    libusb_free_device_list(list, 1);
}

TEST(SimUsb, RealtimePaceStreamsAtTheAnalysersRate) {
    tqsim::set_scene("analyser=lumor;pace=realtime");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(send(h, stream_command(1e9)), 0);
    Buffers p;
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int kPairs = 32;
    for (int pair = 0; pair < kPairs; ++pair) ASSERT_EQ(read_pair(h, p.a.data(), p.b.data()).statusA, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Never faster than 80 MS/s, but what the analyser's FIFO (16 packets an endpoint, two
    // pairs) gathered while a busy host had not yet read comes at once.
    EXPECT_GE(s, (kPairs - 2) * 299008 / 80e6 * 0.95);
    ASSERT_EQ(send(h, stop_stream(1e9)), 0);
    close_analyser(h);
}

TEST(SimUsb, FlashReadReturnsTheCalibrationImage) {
    tqsim::set_scene("analyser=lumor,serial=4242,firmware=7");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    const std::vector<uint8_t> flash = tqsim::read_flash(0);
    std::vector<uint8_t> image;
    for (int block = 8; block < 16; ++block) {
        ASSERT_EQ(send(h, Command(0x11, static_cast<uint16_t>(block))), 0);
        std::vector<uint8_t> half(kPacket);
        int got = 0;
        for (unsigned char ep : {0x81, 0x82}) {
            ASSERT_EQ(libusb_bulk_transfer(h, ep, half.data(), kPacket, &got, 250), 0);
            ASSERT_EQ(got, kPacket);
            image.insert(image.end(), half.begin(), half.end());
        }
    }
    ASSERT_EQ(image.size(), tqsim::kCalImageSize);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + tqsim::kCalImageOffset));
    // Serial number (bytes 0-3) and firmware (10-11) of the header; the checksum at byte 397352
    // sums the words of bytes 256-397343, whose first table bytes are not erased.
    EXPECT_EQ(u32(image.data(), 0), 4242u);
    EXPECT_EQ(u16(image.data(), 10), 7);
    uint32_t sum = 0;
    for (size_t at = 256; at < 397344; at += 4) sum += u32(image.data(), static_cast<int>(at));
    EXPECT_EQ(sum, u32(image.data(), 397352));
    EXPECT_FALSE(std::all_of(image.begin() + 256, image.begin() + 264, [](uint8_t b) { return b == 0xFF; }));
    close_analyser(h);
}

TEST(SimUsb, PageWriteProgramsLikeNorFlashAndEraseNeedsTheGuardWord) {
    tqsim::set_scene("analyser=lumor");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    Command erase(0x13, tqsim::kFlashGuardWord);
    erase.put16(6, tqsim::kFlashGuardWord);
    Command wrongErase(0x13, 0x1234);
    wrongErase.put16(6, 0x1234);
    ASSERT_EQ(send(h, wrongErase), 0);
    EXPECT_EQ(tqsim::read_flash(0)[tqsim::kCalImageOffset], 0x39);  // serial 12345, untouched
    ASSERT_EQ(send(h, erase), 0);
    EXPECT_EQ(tqsim::read_flash(0)[tqsim::kCalImageOffset], 0xFF);
    Command page(0x12, 4095);
    page.put16(6, tqsim::kFlashGuardWord);
    for (int i = 0; i < 256; ++i) page.b[16 + i] = static_cast<uint8_t>(i);
    ASSERT_EQ(send(h, page), 0);
    for (int i = 0; i < 256; ++i) page.b[16 + i] = 0xF0;
    ASSERT_EQ(send(h, page), 0);
    const std::vector<uint8_t> f = tqsim::read_flash(0);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(f[4095 * 256 + i], uint8_t(i & 0xF0)) << i;
    close_analyser(h);
}

TEST(SimUsb, SweepSendsExactlyThePacketsItsRecordsAskFor) {
    tqsim::set_scene("analyser=lumor");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    // 5 packets x 35 steps: 175 packets, 88 on 0x81 and 87 on 0x82.
    ASSERT_EQ(send(h, sweep_command(900e6, 5, 35)), 0);
    Buffers p;
    uint16_t seq = 0;
    for (int pair = 0; pair < 10; ++pair) {
        PairResult r = read_pair(h, p.a.data(), p.b.data());
        ASSERT_EQ(r.statusA, LIBUSB_TRANSFER_COMPLETED);
        ASSERT_EQ(r.statusB, LIBUSB_TRANSFER_COMPLETED);
        if (pair == 0) seq = seq_of(p.a.data());
        expect_consecutive(p, static_cast<uint16_t>(seq + 16 * pair));
        EXPECT_EQ(u32(p.b.data(), 32744), 0x00020105u);
    }
    std::memset(p.b.data(), 0xAB, kTransfer);
    PairResult r = read_pair(h, p.a.data(), p.b.data());
    EXPECT_EQ(r.statusA, LIBUSB_TRANSFER_COMPLETED);  // the last 8 packets on 0x81
    EXPECT_EQ(r.statusB, LIBUSB_TRANSFER_TIMED_OUT);  // only 7 left on 0x82
    EXPECT_EQ(r.lengthB, 7 * kPacket);
    EXPECT_EQ(p.b[7 * kPacket], 0xAB);  // untouched beyond what arrived
    r = read_pair(h, p.a.data(), p.b.data());
    EXPECT_EQ(r.lengthA + r.lengthB, 0);
    EXPECT_EQ(tqsim::packets_sent(0), 175u);
    close_analyser(h);
}

TEST(SimUsb, StreamRunsUntilItsStopFormAndThenFallsSilent) {
    tqsim::set_scene("analyser=lumor");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(send(h, stream_command(100e6)), 0);
    EXPECT_TRUE(tqsim::streaming(0));
    Buffers p;
    uint16_t first = 0;
    for (int pair = 0; pair < 40; ++pair) {
        PairResult r = read_pair(h, p.a.data(), p.b.data());
        ASSERT_EQ(r.statusA + r.statusB, 0);
        if (pair == 0) first = seq_of(p.a.data());
        expect_consecutive(p, static_cast<uint16_t>(first + 16 * pair));
    }
    // Four pairs in flight when the stop arrives: they drain by time-out, and nothing follows.
    std::vector<Buffers> inflight(4);
    std::atomic<int> completed{0};
    std::vector<libusb_transfer*> ts;
    struct Ctx {
        std::atomic<int>* n;
    } ctx{&completed};
    auto cb = [](libusb_transfer* t) { static_cast<Ctx*>(t->user_data)->n->fetch_add(1); };
    for (auto& b : inflight)
        for (int e = 0; e < 2; ++e) {
            libusb_transfer* t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, h, e ? 0x82 : 0x81, e ? b.b.data() : b.a.data(), kTransfer, cb, &ctx,
                                      250);
            ts.push_back(t);
        }
    ASSERT_EQ(send(h, stop_stream(100e6)), 0);
    EXPECT_FALSE(tqsim::streaming(0));
    const uint64_t sentAtStop = tqsim::pairs_sent(0);
    for (auto* t : ts) ASSERT_EQ(libusb_submit_transfer(t), 0);
    while (completed.load() < 8) libusb_handle_events(nullptr);
    for (auto* t : ts) {
        EXPECT_EQ(t->status, LIBUSB_TRANSFER_TIMED_OUT);
        EXPECT_EQ(t->actual_length, 0);
        libusb_free_transfer(t);
    }
    EXPECT_EQ(tqsim::pairs_sent(0), sentAtStop);
    close_analyser(h);
}

TEST(SimUsb, SweepLoopRepeatsItsRecordsAndTheStopLoopCommandOnlyStops) {
    tqsim::set_scene("analyser=lumor");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    Command loop = sweep_command(500e6, 8, 2);  // 16 packets: one pair per pass
    loop.put16(4, 3);
    ASSERT_EQ(send(h, loop), 0);
    EXPECT_TRUE(tqsim::streaming(0));
    Buffers p;
    for (int pass = 0; pass < 5; ++pass) {
        ASSERT_EQ(read_pair(h, p.a.data(), p.b.data()).statusA, 0);
        EXPECT_EQ(u32(p.a.data(), 4), uint32_t(16 * pass));  // the header's packet index within the command
    }
    Command stop = loop;
    stop.put16(4, 1);
    ASSERT_EQ(send(h, stop), 0);
    EXPECT_FALSE(tqsim::streaming(0));
    PairResult r = read_pair(h, p.a.data(), p.b.data());
    EXPECT_EQ(r.lengthA + r.lengthB, 0);  // no sweep follows the stop
    close_analyser(h);
}

TEST(SimUsb, ReadsShorterThanAPacketGetTheStreamInPieces) {
    tqsim::set_scene("analyser=lumor");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(send(h, Command(0x11, 8)), 0);
    std::vector<uint8_t> piece(4096), all;
    int got = 0;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(libusb_bulk_transfer(h, 0x81, piece.data(), 4096, &got, 250), 0);
        all.insert(all.end(), piece.begin(), piece.begin() + got);
    }
    const std::vector<uint8_t> flash = tqsim::read_flash(0);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), flash.begin() + tqsim::kCalImageOffset));
    close_analyser(h);
}

TEST(SimUsb, ThirdModelEnumeratesLogsAndAnswersItsSweepsAndFlashReads) {
    tqsim::set_scene("analyser=vesk");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    // A sweep of one step of 16 packets in its 40 MHz-1.99 GHz path (band select 2, LO select 0):
    // first LO 3.42 GHz in 400 kHz units, second 2.28 GHz in 5 MHz units.
    Command c(0x00, 1);
    const uint8_t ctrl[4] = {0x01, 0x40, 0x00, 0x40};
    c.record(ctrl, 456, 8550, 50, 16, 1);
    ASSERT_EQ(send(h, c), 0);
    Buffers p;
    PairResult r = read_pair(h, p.a.data(), p.b.data());
    EXPECT_EQ(r.statusA, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(r.statusB, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_TRUE(tqsim::suspicious(0).empty()) << tqsim::suspicious(0).front();
    ASSERT_EQ(send(h, Command(0x11, 0)), 0);
    int got = 0;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, p.a.data(), kPacket, &got, 250), 0);
    EXPECT_EQ(got, kPacket);
    EXPECT_EQ(tqsim::commands_received(0), 2u);
    close_analyser(h);
}

TEST(SimUsb, CallbacksRunOnlyInsideEventHandling) {
    tqsim::set_scene("analyser=lumor");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(send(h, sweep_command(900e6, 16, 1)), 0);
    Buffers p;
    int done = 0;
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, 0x81, p.a.data(), kTransfer, set_flag, &done, 250);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(__atomic_load_n(&done, __ATOMIC_ACQUIRE), 0);
    timeval tv{0, 0};
    libusb_handle_events_timeout_completed(nullptr, &tv, &done);
    EXPECT_EQ(__atomic_load_n(&done, __ATOMIC_ACQUIRE), 1);
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_COMPLETED);
    libusb_free_transfer(t);
    close_analyser(h);
}

TEST(SimUsb, InTransferWithoutDataTimesOutWithItsBufferUntouched) {
    tqsim::set_scene("analyser=lumor");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buf(kPacket, 0x5A);
    int got = -1;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(libusb_bulk_transfer(h, 0x82, buf.data(), kPacket, &got, 250), LIBUSB_ERROR_TIMEOUT);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(got, 0);
    EXPECT_GE(ms, 40);  // fast mode waits a fifth of the time-out
    EXPECT_EQ(buf[0], 0x5A);
    close_analyser(h);
}

TEST(SimUsb, CancelEndsAWaitingTransferAtOnce) {
    tqsim::set_scene("analyser=lumor");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    Buffers p;
    int done = 0;
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, 0x81, p.a.data(), kTransfer, set_flag, &done, 0);  // no time-out
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_BUSY);
    ASSERT_EQ(libusb_cancel_transfer(t), 0);
    while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) libusb_handle_events_completed(nullptr, &done);
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND);
    libusb_free_transfer(t);
    close_analyser(h);
}

TEST(SimUsb, UnplugFailsTransfersInFlightAndLaterSubmits) {
    tqsim::set_scene("analyser=lumor;analyser=lumor");
    libusb_device_handle* h = open_analyser(0);
    ASSERT_NE(h, nullptr);
    Buffers p;
    int done = 0;
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, 0x81, p.a.data(), kTransfer, set_flag, &done, 250);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    tqsim::unplug(0);
    while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) libusb_handle_events_completed(nullptr, &done);
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_NO_DEVICE);
    int got;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x01, p.b.data(), 1024, &got, 250), LIBUSB_ERROR_NO_DEVICE);
    libusb_free_transfer(t);
    close_analyser(h);
    libusb_device** list;
    EXPECT_EQ(libusb_get_device_list(nullptr, &list), 1);  // only the second analyser is left
    libusb_free_device_list(list, 1);
}

// Faults injected by the scene at transfer pair 2 of a stream.
struct FaultCase {
    const char* fault;
    int pairsOk;        // pairs read normally before the fault shows
    bool seqGapAtPair;  // b0 of pair 2 skips one sequence number
    bool overflowRise;  // the overflow counter of pair 2 differs from pair 1
    int timedOutPair;   // pair whose transfers time out (-1: none)
    bool silentAfter;   // nothing after the fault
    bool gone;          // NO_DEVICE from the fault on
};

class SimFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimFaults, ShowAtTheirPair) {
    const FaultCase& fc = GetParam();
    tqsim::set_scene(std::string("analyser=lumor;fault=") + fc.fault);
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(send(h, stream_command(1e9)), 0);
    Buffers p;
    uint16_t lastSeq = 0, lastOverflow = 0;
    for (int pair = 0; pair < 5; ++pair) {
        PairResult r = read_pair(h, p.a.data(), p.b.data());
        if (fc.gone && pair >= 2) {
            // The pair in flight ends NO_DEVICE; later submits fail.
            EXPECT_EQ(r.statusA, pair == 2 ? int(LIBUSB_TRANSFER_NO_DEVICE) : int(LIBUSB_ERROR_NO_DEVICE))
                << pair;
            continue;
        }
        if (pair == fc.timedOutPair || (fc.silentAfter && pair >= 2)) {
            EXPECT_EQ(r.statusA, LIBUSB_TRANSFER_TIMED_OUT) << pair;
            EXPECT_EQ(r.statusB, LIBUSB_TRANSFER_TIMED_OUT) << pair;
            continue;
        }
        ASSERT_EQ(r.statusA + r.statusB, 0) << pair;
        const uint16_t a0 = seq_of(p.a.data()), b0 = seq_of(p.b.data());
        EXPECT_EQ(uint16_t(b0 - a0), (fc.seqGapAtPair && pair == 2) ? 2 : 1) << pair;
        if (pair > 0 && pair != fc.timedOutPair + 1) {
            EXPECT_EQ(uint16_t(a0 - lastSeq), (fc.seqGapAtPair && pair == 3) ? 17 : 16);
        }
        const uint16_t ov = overflow_of(p.b.data());
        if (pair > 0) {
            EXPECT_EQ(ov != lastOverflow, fc.overflowRise && pair == 2) << pair;
        }
        lastSeq = a0;
        lastOverflow = ov;
    }
    close_analyser(h);
}

INSTANTIATE_TEST_SUITE_P(Table, SimFaults,
                         ::testing::Values(FaultCase{"seqgap@2", 5, true, false, -1, false, false},
                                           FaultCase{"overflow@2", 5, false, true, -1, false, false},
                                           FaultCase{"timeout@2", 5, false, false, 2, false, false},
                                           FaultCase{"silent@2", 2, false, false, -1, true, false},
                                           FaultCase{"unplug@2", 2, false, false, -1, false, true}));

TEST(SimUsb, CommandLogHasOneLinePerCommandWithItsMeaningfulBytes) {
    tqsim::set_scene("analyser=lumor;analyser=lumor");
    libusb_device_handle* h = open_analyser(1);
    ASSERT_NE(h, nullptr);
    Command port(0x15, 0);
    port.b[16] = 0x48;
    ASSERT_EQ(send(h, port), 0);
    ASSERT_EQ(send(h, sweep_command(900e6, 16, 1)), 0);
    EXPECT_EQ(tqsim::port_byte(1), 0x48);
    EXPECT_EQ(tqsim::commands_received(1), 2u);
    EXPECT_EQ(tqsim::commands_received(0), 0u);
    const auto lines = tqsim::command_log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1 15000000000000000000000000000000");
    EXPECT_EQ(lines[1].size(), 2u + 2 * 32);  // 16 header bytes and one record
    EXPECT_EQ(lines[1].substr(0, 18), "1 0000000001000100");
    EXPECT_EQ(tqsim::command_log(1).at(1).size(), 32u);
    // The file holds the same lines at its end.
    std::ifstream f(kLogPath);
    std::vector<std::string> fileLines;
    for (std::string l; std::getline(f, l);) fileLines.push_back(l);
    // The sweep's record lacks the port bits the port command set: answered, and noted after it.
    ASSERT_GE(fileLines.size(), 3u);
    EXPECT_EQ(fileLines[fileLines.size() - 3], lines[0]);
    EXPECT_EQ(fileLines[fileLines.size() - 2], lines[1]);
    EXPECT_EQ(fileLines.back(), "1 ! record 0: port bits 0x00 but the port is 0x48");
    EXPECT_EQ(tqsim::suspicious(1).size(), 1u);
    EXPECT_TRUE(tqsim::suspicious(0).empty());
    // The third model's rough-gain list (bytes 528-783) is shown whenever it holds anything.
    Command gains = sweep_command(900e6, 16, 1);
    gains.b[528] = 3;
    gains.b[783] = 0x7F;
    ASSERT_EQ(send(h, gains), 0);
    const std::string last = tqsim::command_log_lines().back();
    EXPECT_EQ(last.substr(last.size() - 517), " 528:03" + std::string(508, '0') + "7f");
    EXPECT_EQ(tqsim::command_log(1).back().size(), 784u);
    close_analyser(h);
}

TEST(SimUsb, CommandLogKeepsTheNewestInMemoryAndEveryCommandInTheFile) {
    auto fileLines = [] {
        std::ifstream f(kLogPath);
        std::vector<std::string> v;
        for (std::string l; std::getline(f, l);) v.push_back(l);
        return v;
    };
    tqsim::set_scene("analyser=lumor");
    const size_t before = fileLines().size();
    libusb_device_handle* h = open_analyser(0);
    ASSERT_NE(h, nullptr);
    // More commands than memory keeps; each carries its number in its (unread) header bytes.
    const size_t n = tqsim::kCommandLogKeep + 1000;
    for (size_t i = 0; i < n; ++i) {
        Command port(0x15, 0);
        port.put16(8, static_cast<uint16_t>(i));
        ASSERT_EQ(send(h, port), 0);
    }
    close_analyser(h);
    EXPECT_EQ(tqsim::commands_received(0), n);
    const auto lines = tqsim::command_log_lines();
    const auto log = tqsim::command_log(0);
    ASSERT_EQ(lines.size(), tqsim::kCommandLogKeep);
    ASSERT_EQ(log.size(), tqsim::kCommandLogKeep);
    // The newest are kept, oldest first.
    EXPECT_EQ(u16(log.front().data(), 8), n - tqsim::kCommandLogKeep);
    EXPECT_EQ(u16(log.back().data(), 8), n - 1);
    const auto file = fileLines();
    ASSERT_EQ(file.size(), before + n);
    EXPECT_EQ(file.back(), lines.back());
    EXPECT_EQ(file[file.size() - tqsim::kCommandLogKeep], lines.front());
}

TEST(SimUsb, SeveralThreadsPumpTheOneContextWhileTwoAnalysersStream) {
    tqsim::set_scene("analyser=lumor;analyser=lumor;tone=1.001e9,-40");
    std::atomic<int> failures{0};
    auto run = [&](int index) {
        libusb_device_handle* h = open_analyser(index);
        if (!h) {
            ++failures;
            return;
        }
        send(h, stream_command(1e9));
        Buffers p;
        uint16_t first = 0;
        for (int pair = 0; pair < 30; ++pair) {
            PairResult r = read_pair(h, p.a.data(), p.b.data());
            if (r.statusA || r.statusB) ++failures;
            if (pair == 0) first = seq_of(p.a.data());
            for (int k = 0; k < 8; ++k)
                if (seq_of(p.a.data() + k * kPacket) != uint16_t(first + 16 * pair + 2 * k)) ++failures;
        }
        send(h, stop_stream(1e9));
        close_analyser(h);
    };
    std::thread t0(run, 0), t1(run, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(SimUsb, RandomCommandBlocksNeverCrashOrHang) {
    tqsim::set_scene("analyser=lumor;tone=1e9,-20;trigger=0.0005");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    std::mt19937 rng(1234);
    const uint8_t ops[] = {0x00, 0x05, 0x11, 0x12, 0x13, 0x14, 0x15, 0x7F, 0xFF};
    Buffers p;
    for (int i = 0; i < 150; ++i) {
        Command c(ops[rng() % sizeof ops], static_cast<uint16_t>(rng() % 6 == 0 ? rng() : rng() % 5));
        const int records = static_cast<int>(rng() % 70);
        for (int k = 0; k < 1008; ++k) c.b[16 + k] = static_cast<uint8_t>(rng());
        c.put16(6, rng() % 8 == 0 ? static_cast<uint16_t>(rng()) : static_cast<uint16_t>(records));
        if (c.b[0] == 0x13) continue;  // keep the flash for the other cases
        ASSERT_EQ(send(h, c), 0);
        PairResult r = read_pair(h, p.a.data(), p.b.data(), 20);
        EXPECT_TRUE(r.statusA == LIBUSB_TRANSFER_COMPLETED || r.statusA == LIBUSB_TRANSFER_TIMED_OUT);
        EXPECT_TRUE(r.statusB == LIBUSB_TRANSFER_COMPLETED || r.statusB == LIBUSB_TRANSFER_TIMED_OUT);
    }
    close_analyser(h);
}

TEST(SimUsb, MalformedScenesAreRefusedAndLeaveTheOldScene) {
    tqsim::set_scene("analyser=lumor;analyser=lumor");
    for (const char* bad : {"analyser=lumox", "tone=1e9", "noise=abc", "fault=melt@3", "pace=slow",
                            "tone=-5,-10", "analyser=lumor,serial=-1", "ifband=-5e6,5e6", "hostlag=-1",
                            "hostlag=5000", "wibble=1", "fault=lag@2", "fault=lag@2,0"})
        EXPECT_THROW(tqsim::set_scene(bad), std::invalid_argument) << bad;
    EXPECT_EQ(tqsim::analyser_count(), 2);
}

// At realtime pace the analyser's FIFO holds 7.5 ms per endpoint: a host that leaves no transfer
// queued for longer loses packets, seen as a sequence gap.
TEST(SimUsb, RealtimeFifoOverflowsWhenTheHostFallsBehind) {
    tqsim::set_scene("analyser=lumor;pace=realtime");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(send(h, stream_command(1e9)), 0);
    Buffers p;
    ASSERT_EQ(read_pair(h, p.a.data(), p.b.data()).statusA, 0);
    const uint16_t seq0 = seq_of(p.a.data()), ov0 = overflow_of(p.b.data());
    // No transfer queued for 40 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_EQ(read_pair(h, p.a.data(), p.b.data()).statusA, 0);
    EXPECT_GT(uint16_t(seq_of(p.a.data()) - seq0), 16 + 2 * 32 - 1);  // more than the FIFO's worth lost
    EXPECT_GT(tqsim::fifo_lost_packets(0), 2u * 32);
    // The loss shows in the sequence numbers only: the converter did not overflow.
    EXPECT_EQ(overflow_of(p.b.data()), ov0);
    ASSERT_EQ(send(h, stop_stream(1e9)), 0);
    close_analyser(h);
}

namespace {

// Queues `pairs` transfer pairs (250 ms time-out each) before a stream command, looks away for
// `lookAwayMs`, then waits for every transfer: each must complete, with the analyser's packets in
// order and nothing lost to the FIFO.
void expect_queued_pairs_complete_in_order(libusb_device_handle* h, int pairs, int lookAwayMs) {
    std::vector<Buffers> bufs(static_cast<size_t>(pairs));
    std::vector<int> done(static_cast<size_t>(2 * pairs), 0);
    std::vector<libusb_transfer*> t(static_cast<size_t>(2 * pairs));
    for (int k = 0; k < 2 * pairs; ++k) {
        Buffers& b = bufs[static_cast<size_t>(k / 2)];
        t[k] = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t[k], h, k % 2 ? 0x82 : 0x81, k % 2 ? b.b.data() : b.a.data(), kTransfer,
                                  set_flag, &done[k], 250);
        ASSERT_EQ(libusb_submit_transfer(t[k]), 0);
    }
    ASSERT_EQ(send(h, stream_command(1e9)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(lookAwayMs));
    for (int k = 0; k < 2 * pairs; ++k)
        while (!__atomic_load_n(&done[k], __ATOMIC_ACQUIRE))
            libusb_handle_events_completed(nullptr, &done[k]);
    for (int k = 0; k < 2 * pairs; ++k)
        EXPECT_EQ(t[k]->status, LIBUSB_TRANSFER_COMPLETED) << "transfer " << k;
    uint16_t expected = seq_of(bufs[0].a.data());
    for (int i = 0; i < pairs; ++i)
        for (int k = 0; k < 8; ++k)
            for (int e = 0; e < 2; ++e) {
                const uint8_t* pkt = (e ? bufs[i].b.data() : bufs[i].a.data()) + k * 32768;
                EXPECT_EQ(seq_of(pkt), expected) << "pair " << i << " packet " << k << " endpoint " << e;
                expected = static_cast<uint16_t>(seq_of(pkt) + 1);
            }
    EXPECT_EQ(tqsim::fifo_lost_packets(0), 0u);
    for (libusb_transfer* x : t) libusb_free_transfer(x);
    ASSERT_EQ(send(h, stop_stream(1e9)), 0);
}

}  // namespace

// Transfers queued before the host looks away take the packets as they are made, as a host
// controller fills them: a host that keeps four pairs queued (15 ms of stream) and looks at them
// 12 ms late, longer than the FIFO holds, loses nothing.
TEST(SimUsb, RealtimeQueuedTransfersLoseNothingHoweverLateTheHostLooks) {
    tqsim::set_scene("analyser=lumor;pace=realtime");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    expect_queued_pairs_complete_in_order(h, 4, 12);
    close_analyser(h);
}

// A producer held back by the host's scheduler (fault=lag: 0.4 s at pair 2, longer than a
// transfer's 250 ms time-out) is the simulator falling behind, not the analyser: the analyser's
// clock waits, and so do the time-outs of the transfers the host queued before the command (on
// hardware they would all have been filled in time). The time counts as fallen behind.
TEST(SimUsb, RealtimeProducerHeldBackTimesOutNoTransferOfTheHost) {
    tqsim::set_scene("analyser=lumor;pace=realtime;fault=lag@2,0.4");
    libusb_device_handle* h = open_analyser();
    ASSERT_NE(h, nullptr);
    expect_queued_pairs_complete_in_order(h, 8, 0);
    EXPECT_GE(tqsim::fallen_behind_ns(0), 300000000u);
    close_analyser(h);
}

// A fast-pace stream that stalls for 0.3 s from its third pair, its first two pairs read: the
// analyser (null when it did not open) and the sequence number of the second pair's first packet.
static libusb_device_handle* stream_until_the_stall(Buffers& p, uint16_t* seq1) {
    tqsim::set_scene("analyser=lumor;fault=stall@2,0.3");
    libusb_device_handle* h = open_analyser();
    if (h == nullptr) return nullptr;
    EXPECT_EQ(send(h, stream_command(1e9)), 0);
    for (int pair = 0; pair < 2; ++pair) EXPECT_EQ(read_pair(h, p.a.data(), p.b.data()).statusA, 0);
    *seq1 = seq_of(p.a.data());
    return h;
}

// fault=stall@P,SECONDS: nothing from pair P for that long (transfers meanwhile time out), then the
// data go on where they stopped, nothing lost in fast mode.
TEST(SimUsb, StallSendsNothingForAWhileThenGoesOn) {
    Buffers p;
    uint16_t seq1 = 0;
    libusb_device_handle* h = stream_until_the_stall(p, &seq1);
    ASSERT_NE(h, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    int timedOut = 0;
    for (;;) {
        PairResult r = read_pair(h, p.a.data(), p.b.data());
        if (r.statusA == LIBUSB_TRANSFER_COMPLETED) break;
        EXPECT_EQ(r.statusA, LIBUSB_TRANSFER_TIMED_OUT);
        ++timedOut;
        ASSERT_LT(timedOut, 100);
    }
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.29);
    EXPECT_GT(timedOut, 0);
    EXPECT_EQ(seq_of(p.a.data()), uint16_t(seq1 + 16));
    ASSERT_EQ(send(h, stop_stream(1e9)), 0);
    close_analyser(h);
}

// A transfer whose time-out comes while the analyser stands still times out, however late the
// host looks at it: a host that saw the stall begin and then looked only after it ended (a busy
// machine) was handed the data instead.
TEST(SimUsb, TransfersTheStallOutlastsTimeOutHoweverLateTheHostLooks) {
    Buffers p;
    uint16_t seq1 = 0;
    libusb_device_handle* h = stream_until_the_stall(p, &seq1);
    ASSERT_NE(h, nullptr);
    int done[2] = {0, 0};
    libusb_transfer* t[2] = {libusb_alloc_transfer(0), libusb_alloc_transfer(0)};
    libusb_fill_bulk_transfer(t[0], h, 0x81, p.a.data(), kTransfer, set_flag, &done[0], 250);
    libusb_fill_bulk_transfer(t[1], h, 0x82, p.b.data(), kTransfer, set_flag, &done[1], 250);
    for (libusb_transfer* x : t) ASSERT_EQ(libusb_submit_transfer(x), 0);
    timeval brief{0, 20000};
    libusb_handle_events_timeout_completed(nullptr, &brief, &done[0]);  // the stall begins
    // A host slow enough (a sanitizer beside other tests) to reach this point after the stall had
    // already ended got its data before the stall: what this test is about never happened.
    if (done[0] + done[1] != 0)
        GTEST_SKIP() << "not run: the host reached the stall after it ended (" << done[0] + done[1]
                     << " transfers already complete)";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the time-out and the stall
    for (int& d : done)
        while (!__atomic_load_n(&d, __ATOMIC_ACQUIRE)) libusb_handle_events_completed(nullptr, &d);
    for (libusb_transfer* x : t) {
        EXPECT_EQ(x->status, LIBUSB_TRANSFER_TIMED_OUT);
        EXPECT_EQ(x->actual_length, 0);
        libusb_free_transfer(x);
    }
    ASSERT_EQ(read_pair(h, p.a.data(), p.b.data()).statusA, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(seq_of(p.a.data()), uint16_t(seq1 + 16));
    ASSERT_EQ(send(h, stop_stream(1e9)), 0);
    close_analyser(h);
}

// The testkit's command helpers reproduce the published worked examples exactly, so a misreading
// they share with the library would fail here first.
TEST(SimTestkit, ReproducesTheWorkedExamples) {
    uint8_t c[4];
    control_bytes(c, 1, 0, 0, 1, 30);
    EXPECT_EQ(std::vector<uint8_t>(c, c + 4), (std::vector<uint8_t>{0x01, 0x00, 0x89, 0x7C}));
    control_bytes(c, 1, 4, 0, 1, 0);
    EXPECT_EQ(c[1], 0x40);  // 16 packets per step
    control_bytes(c, 3, 1, 2, 3, 10, 0x40);
    EXPECT_EQ(std::vector<uint8_t>(c, c + 4), (std::vector<uint8_t>{0x43, 0x10, 0x9E, 0xD4}));
    int n;
    const LoExample* ex = lo_examples(&n);
    for (int i = 0; i < n; ++i) {
        const LoWords w = lo_words(ex[i].tuned, ex[i].loType, ex[i].shift);
        EXPECT_EQ(w.lo1, ex[i].lo1) << i;
        EXPECT_EQ(w.lo2, ex[i].lo2) << i;
    }
    // The raw sweep's published band records (LO type 1): 2,200 MHz, and 2,260 MHz after the residual.
    EXPECT_EQ(lo_words(2200e6, 1).lo1, 34600);
    EXPECT_EQ(lo_words(2260e6, 1).lo1, 35200);
}
