// The transport against the simulated analyser: discovery, commands as the analyser receives
// them, flash, sweep reception, streaming and its stop rules, faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "paced_util.h"
#include "test_device.h"
#include "tqsim.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<TestDevice> Open() {
    auto* t = new CypressInterface;
    if (t->status.load() != 0) {
        delete t;
        return nullptr;
    }
    return std::make_unique<TestDevice>(t);
}

// Waits until the transport is back in its idle loop with nothing pending.
bool WaitIdle(TestDevice& d, int ms = 5000) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        if (d.iface->pendingCommands.load() == 0 && d.iface->idle.load()) {
            // idle is raised at the top of every pass; look twice to be past a pass in progress
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (d.iface->pendingCommands.load() == 0 && d.iface->idle.load()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

class Transport : public ::testing::Test {
  protected:
    void TearDown() override { tqsim::reset(); }
    // Starts a stream in `m` (a stream command posted by the plan, or the loop command posted here).
    void StartStream(TestDevice& d, int m) {
        d.records = {{16, 1}};
        ASSERT_EQ(d.Initiate(d.settings, static_cast<unsigned>(m), 0), 0);
        if (m == TQ_MODE_RAW_SWEEP_LOOP) {
            ASSERT_EQ(d.AddCommand(), 0);
        }
        ASSERT_TRUE(d.WaitDeliveries(8));
    }
    // A three-pair sweep after whatever came before receives exactly its own three pairs.
    void ExpectSweepGetsOnlyItsOwnPairs(TestDevice& d) {
        d.records = {{16, 3}};
        ASSERT_EQ(d.Initiate(d.settings, TQ_MODE_SWEEP, 0), 0);
        d.ClearLog();
        ASSERT_EQ(d.AddCommand(), 0);
        ASSERT_TRUE(WaitIdle(d));
        EXPECT_EQ(d.Deliveries(), 3u);
    }
};

// True when no page of [p, p + bytes) is mapped any more.
bool unmapped(const void* p, size_t bytes) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    for (uintptr_t at = a / page * page; at < a + bytes; at += page) {
        unsigned char v;
        if (mincore(reinterpret_cast<void*>(at), page, &v) == 0 || errno != ENOMEM) return false;
    }
    return true;
}

TEST_F(Transport, BuffersGoBackToTheSystemWhenItCloses) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator keeps freed blocks in quarantine";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under ThreadSanitizer other threads' mappings take the freed addresses at once";
#endif
    // Several transports one after the other, as a process that opens and closes analysers: the
    // pairs of each (8.5 MiB, allocated on its own thread) must leave with it, not stay behind in
    // that thread's malloc arena for the next transport's thread to pick up or not. (The
    // simulator's own background work is done first: its allocations would take the freed
    // addresses meanwhile.)
    tqsim::set_scene("analyser=lumor");
    tqsim::wait_background_work();
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        auto* t = new CypressInterface;
        ASSERT_EQ(t->status.load(), 0);
        std::vector<const void*> buffers = {t->syncBufferA, t->syncBufferB};
        for (const Transfer* p : t->transfers) {
            buffers.push_back(p->bufferA);
            buffers.push_back(p->bufferB);
        }
        delete t;
        for (const void* b : buffers) EXPECT_TRUE(unmapped(b, TRANSFER_SIZE)) << b;
    }
}

TEST_F(Transport, DiscoveryByVendorAndProduct) {
    struct {
        const char* scene;
        int status;
        int type;
    } cases[] = {
        {"analyser=lumor", 0, TQ_DEVICE_LUMOR},           {"analyser=vesk", 0, TQ_DEVICE_VESK},
        {"usb=other;analyser=lumor", 0, TQ_DEVICE_LUMOR}, {"usb=other", 1, TQ_DEVICE_NONE},
        {"analyser=lumor,driver=1", 1, TQ_DEVICE_NONE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.scene);
        tqsim::set_scene(c.scene);
        auto* t = new CypressInterface;
        EXPECT_EQ(t->status.load(), c.status);
        EXPECT_EQ(t->deviceType.load(), c.type);
        delete t;
        for (int i = 0; i < tqsim::analyser_count(); ++i) EXPECT_FALSE(tqsim::claimed(i));
    }
}

TEST_F(Transport, ClaimedOrDriverBoundAnalysersArePassedOver) {
    tqsim::set_scene("analyser=lumor,driver=1;analyser=lumor;analyser=vesk");
    auto first = Open();
    ASSERT_TRUE(first);
    EXPECT_FALSE(tqsim::claimed(0));
    EXPECT_TRUE(tqsim::claimed(1));
    EXPECT_EQ(first->GetDeviceType(), TQ_DEVICE_LUMOR);
    auto second = Open();
    ASSERT_TRUE(second);
    EXPECT_TRUE(tqsim::claimed(2));
    EXPECT_EQ(second->GetDeviceType(), TQ_DEVICE_VESK);
    EXPECT_FALSE(Open());
    second.reset();
    EXPECT_FALSE(tqsim::claimed(2));
}

TEST_F(Transport, EightAnalysersSweepAtOnceAndANinthIsRefused) {
    std::string scene;
    for (int i = 0; i < 8; ++i) scene += "analyser=lumor;";
    tqsim::set_scene(scene);
    std::vector<std::unique_ptr<TestDevice>> devs;
    for (int i = 0; i < 8; ++i) {
        devs.push_back(Open());
        ASSERT_TRUE(devs.back()) << i;
    }
    EXPECT_FALSE(Open());
    // Every transport thread pumps the shared event loop: completions of one device's transfers
    // may run on another's thread, and each must still get exactly its own pairs.
    const pacedtest::PaceMark mark;
    std::vector<uint32_t> lostBefore;
    for (size_t i = 0; i < devs.size(); ++i) {
        devs[i]->records = {{16, static_cast<int>(2 + i)}};
        ASSERT_EQ(devs[i]->Initiate(devs[i]->settings, TQ_MODE_SWEEP, 0), 0);
        lostBefore.push_back(devs[i]->lostPairs.load());
        ASSERT_EQ(devs[i]->AddCommand(), 0);
    }
    // A transfer waits 250 ms for its data. On an idle host every pair comes whole; a host that
    // leaves a transport thread away longer than that (ThreadSanitizer beside other tests: this
    // test took 47 s there) loses the pair, and the loss must be reported, never passed on as data.
    const std::string busy = pacedtest::not_idle_because(mark);
    int lost = 0;
    for (size_t i = 0; i < devs.size(); ++i) {
        ASSERT_TRUE(WaitIdle(*devs[i]));
        EXPECT_EQ(devs[i]->Deliveries(), 2 + i) << i;
        uint32_t lostHere = 0;
        for (auto& d : devs[i]->Log()) lostHere += d.lost;
        EXPECT_GE(devs[i]->lostPairs.load() - lostBefore[i], lostHere) << i;
        if (lostHere > 0) {
            EXPECT_EQ(devs[i]->DataLossStatus(lostBefore[i]), TQ_ERR_DEVICE_NOT_STREAMING) << i;
        }
        lost += static_cast<int>(lostHere);
    }
    pacedtest::pace_line("every pair whole", busy.empty() ? busy : busy + "; " + std::to_string(lost) +
                                                                   " pairs lost, each reported",
                         "time bound");
    if (busy.empty()) {
        EXPECT_EQ(lost, 0);
    }
    devs.clear();
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(tqsim::claimed(i));
}

struct SweepCase {
    std::vector<std::pair<int, int>> records;  // (packets per step, steps)
    size_t pairs;
};

class SweepReception : public Transport, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(SweepReception, PairCountFromTheSentRecords) {
    const SweepCase& c = GetParam();
    tqsim::set_scene("analyser=lumor");
    auto dev = Open();
    ASSERT_TRUE(dev);
    dev->records = c.records;
    ASSERT_EQ(dev->Initiate(dev->settings, TQ_MODE_SWEEP, 0), 0);
    // The live plan may be rewritten meanwhile; the command that went out decides.
    dev->sweepInfo.packetsPerStep = 99;
    ASSERT_EQ(dev->AddCommand(), 0);
    ASSERT_TRUE(WaitIdle(*dev));
    const auto log = dev->Log();
    ASSERT_EQ(log.size(), c.pairs);
    int expectPosition = 0;
    for (const auto& d : log) {
        EXPECT_EQ(d.mode, TQ_MODE_SWEEP);
        EXPECT_EQ(d.packetsPerStep, c.records[0].first);
        EXPECT_EQ(d.position, expectPosition);  // what the decoder returned for the previous pair
        EXPECT_FALSE(d.lost);
        expectPosition = d.returned;
    }
    EXPECT_TRUE(dev->packetsContiguous.load());
    // The analyser saw exactly the command that was built.
    const auto cmds = tqsim::command_log(0);
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().size(), 16 + 16 * c.records.size());
    EXPECT_EQ(0, std::memcmp(cmds.back().data(), &dev->command, cmds.back().size()));
}

INSTANTIATE_TEST_SUITE_P(Records, SweepReception,
                         ::testing::Values(SweepCase{{{16, 1}}, 1},
                                           SweepCase{{{5, 35}}, 10},  // 175 packets: the last 15 not taken
                                           SweepCase{{{1, 15}}, 0},   // fewer than 16 packets: nothing
                                           SweepCase{{{32, 3}}, 6}, SweepCase{{{4, 8}, {4, 2}, {4, 2}}, 3},
                                           SweepCase{{{16, 40}}, 40}));  // more than 16 in flight

TEST_F(Transport, FollowingSweepsStartAtPositionZero) {
    tqsim::set_scene("analyser=lumor");
    auto dev = Open();
    ASSERT_TRUE(dev);
    dev->records = {{5, 16}};  // 80 packets, 5 pairs: ends mid-step from the decoder's view
    ASSERT_EQ(dev->Initiate(dev->settings, TQ_MODE_SWEEP, 0), 0);
    for (int k = 0; k < 3; ++k) {
        dev->ClearLog();
        ASSERT_EQ(dev->AddCommand(), 0);
        ASSERT_TRUE(WaitIdle(*dev));
        auto log = dev->Log();
        ASSERT_EQ(log.size(), 5u);
        EXPECT_EQ(log.front().position, 0);
    }
}

TEST_F(Transport, PairsOfAnAbortedSweepDoNotFeedTheNextPlan) {
    tqsim::set_scene("analyser=lumor");
    auto dev = Open();
    ASSERT_TRUE(dev);
    dev->records = {{16, 300}};
    ASSERT_EQ(dev->Initiate(dev->settings, TQ_MODE_SWEEP, 0), 0);
    ASSERT_EQ(dev->AddCommand(), 0);
    ASSERT_TRUE(dev->WaitDeliveries(2));
    // Aborting a sweep posts nothing: its remaining pairs still arrive.
    ExpectSweepGetsOnlyItsOwnPairs(*dev);
}

TEST_F(Transport, PortCommandSentOnlyWhenTheByteChanges) {
    tqsim::set_scene("analyser=lumor");
    auto dev = Open();
    ASSERT_TRUE(dev);
    auto* corr = new TestCorrections;
    corr->oscRatio = 1.000002;
    dev->corrections = corr;
    struct {
        unsigned p1, p2;
        bool sent;
        uint8_t byte;
        double ratio;
    } steps[] = {
        {0x08, 0, true, 0x08, 1.0},       // external reference
        {0x08, 0, false, 0x08, 1.0},      // unchanged: nothing
        {0, 0x08, false, 0x08, 1.0},      // same combined byte: nothing, ratio kept
        {0x08, 0x40, true, 0x48, 1.0},    // trigger input too
        {0, 0x40, true, 0x40, 1.000002},  // reference bit only counts in port 1
    };
    for (auto& s : steps) {
        SCOPED_TRACE(testing::Message() << s.p1 << "," << s.p2);
        const uint64_t before = tqsim::commands_received(0);
        EXPECT_EQ(dev->ConfigurePortIO(s.p1, s.p2, false), 0);
        ASSERT_EQ(dev->WaitCommandTaken(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(tqsim::commands_received(0) - before, s.sent ? 1u : 0u);
        EXPECT_EQ(tqsim::port_byte(0), s.byte);
        EXPECT_EQ(dev->oscRatio, s.ratio);
    }
    // Forced: sent although unchanged.
    const uint64_t before = tqsim::commands_received(0);
    dev->ConfigurePortIO(0, 0x40, true);
    ASSERT_EQ(dev->WaitCommandTaken(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(tqsim::commands_received(0) - before, 1u);
    const auto cmd = tqsim::command_log(0).back();
    EXPECT_EQ(cmd[0], CMD_PORT_IO);
}

TEST_F(Transport, FlashWriteReadEraseRoundTrip) {
    tqsim::set_scene("analyser=lumor");
    auto dev = Open();
    ASSERT_TRUE(dev);
    std::vector<unsigned char> block(FLASH_BLOCK_SIZE);

    // Out of range: nothing posted, buffer untouched.
    const uint64_t before = tqsim::commands_received(0);
    std::vector<unsigned char> page(FLASH_PAGE_SIZE, 0x3C);
    // (ignored, as the public calls report: 0 and nothing sent)
    EXPECT_EQ(dev->ReadFlash(16, block.data()), 0);
    EXPECT_EQ(dev->WriteFlash(4096, page.data()), 0);
    EXPECT_EQ(tqsim::commands_received(0), before);

    // The calibration image comes back as the analyser holds it.
    const auto t0 = Clock::now();
    ASSERT_EQ(dev->ReadFlash(8, block.data()), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));
    const auto flash = tqsim::read_flash(0);
    EXPECT_EQ(0, std::memcmp(block.data(), flash.data() + 8 * FLASH_BLOCK_SIZE, FLASH_BLOCK_SIZE));

    // Erase, then a page write lands where it belongs.
    EXPECT_EQ(dev->ClearFlash(), 0);
    for (int i = 0; i < FLASH_PAGE_SIZE; ++i) page[i] = static_cast<unsigned char>(i * 7 + 1);
    ASSERT_EQ(dev->WriteFlash(4095, page.data()), 0);
    ASSERT_EQ(dev->WriteFlash(17, page.data()), 0);
    ASSERT_EQ(dev->ReadFlash(15, block.data()), 0);
    EXPECT_EQ(0,
              std::memcmp(block.data() + FLASH_BLOCK_SIZE - FLASH_PAGE_SIZE, page.data(), FLASH_PAGE_SIZE));
    EXPECT_EQ(block[0], 0xFF);
    ASSERT_EQ(dev->ReadFlash(0, block.data()), 0);
    EXPECT_EQ(0, std::memcmp(block.data() + 17 * FLASH_PAGE_SIZE, page.data(), FLASH_PAGE_SIZE));
    EXPECT_EQ(block[16 * FLASH_PAGE_SIZE], 0xFF);

    const auto cmds = tqsim::command_log(0);
    bool sawWrite = false;
    for (const auto& c : cmds) {
        if (c[0] == CMD_FLASH_WRITE && c[4] == 0xFF && c[5] == 0x0F) {
            sawWrite = true;
            EXPECT_EQ(c[6] | (c[7] << 8), FLASH_GUARD_WORD);
        }
    }
    EXPECT_TRUE(sawWrite);
}

TEST_F(Transport, StreamStopIsSentFromTheLoopAndDrained) {
    tqsim::set_scene("analyser=lumor");
    auto dev = Open();
    ASSERT_TRUE(dev);
    const size_t listBefore = CypressInterface::PktListSize();
    StartStream(*dev, TQ_MODE_RAW_STREAM);
    EXPECT_TRUE(tqsim::streaming(0));
    EXPECT_GT(CypressInterface::PktListSize(), listBefore);
    ASSERT_EQ(dev->Abort(), 0);
    ASSERT_TRUE(WaitIdle(*dev));
    EXPECT_FALSE(tqsim::streaming(0));
    EXPECT_EQ(dev->iface->submittedCount, dev->iface->completedCount);
    const auto last = tqsim::command_log(0).back();
    EXPECT_EQ(last[0], CMD_ACQUIRE);
    EXPECT_EQ(last[4], ACQ_STREAM);
    EXPECT_TRUE(last[16] & CTRL_STOP_STREAM);
    // Nothing more is handed on once stopped.
    const size_t n = dev->Deliveries();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(dev->Deliveries(), n);
}

TEST_F(Transport, OtherCommandEndsTheStreamAfterDraining) {
    tqsim::set_scene("analyser=lumor");
    auto dev = Open();
    ASSERT_TRUE(dev);
    StartStream(*dev, TQ_MODE_RAW_STREAM);
    ASSERT_EQ(dev->Preset(), 0);
    ASSERT_EQ(dev->WaitCommandTaken(), 0);
    ASSERT_TRUE(WaitIdle(*dev));
    // No pair is left in flight for the next reception to take as its own.
    EXPECT_EQ(dev->iface->submittedCount, dev->iface->completedCount);
    EXPECT_EQ(tqsim::command_log(0).back()[0], CMD_PRESET);
    // The prepared stream command survived the preset.
    EXPECT_EQ(dev->command.opcode, CMD_ACQUIRE);
    EXPECT_EQ(dev->command.subOperation, ACQ_STREAM);

    ASSERT_EQ(dev->Abort(), 0);  // its stop command is only sent now
    ExpectSweepGetsOnlyItsOwnPairs(*dev);
}

TEST_F(Transport, FlashReadOfBlockOneIsNotTheStopLoopCommand) {
    tqsim::set_scene("analyser=lumor");
    auto dev = Open();
    ASSERT_TRUE(dev);
    StartStream(*dev, TQ_MODE_RAW_SWEEP_LOOP);
    std::vector<unsigned char> block(FLASH_BLOCK_SIZE, 0);
    // subOperation 1, like the stop-loop command: must be read, not swallowed by a drain.
    ASSERT_EQ(dev->ReadFlash(1, block.data()), 0);
    const auto flash = tqsim::read_flash(0);
    EXPECT_EQ(0, std::memcmp(block.data(), flash.data() + FLASH_BLOCK_SIZE, FLASH_BLOCK_SIZE));
}

TEST_F(Transport, AbortOfALoopThatNeverStartedPostsNothing) {
    tqsim::set_scene("analyser=lumor");
    auto dev = Open();
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->Initiate(dev->settings, TQ_MODE_RAW_SWEEP_LOOP, 0), 0);
    const uint64_t before = tqsim::commands_received(0);
    EXPECT_EQ(dev->Abort(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(tqsim::commands_received(0), before);
}

TEST_F(Transport, StreamedTriggerMarksKeepTheirSpacing) {
    // One edge per 1 ms = 80,000 samples: marks fall anywhere in a pair, also into the first
    // samples of a packet and past a pair's end.
    tqsim::set_scene("analyser=lumor;trigger=0.001,offset=0.0002");
    auto dev = Open();
    ASSERT_TRUE(dev);
    dev->ConfigurePortIO(TQ_PORT_EXT_TRIGGER, 0, false);
    StartStream(*dev, TQ_MODE_RAW_STREAM);
    ASSERT_TRUE(dev->WaitDeliveries(60));
    dev->Abort();
    const auto log = dev->Log();
    std::vector<long long> marks;
    for (size_t i = 1; i < log.size(); ++i) {  // the first pair only learns the counter
        ASSERT_FALSE(log[i].lost);
        for (int k = 0; k < log[i].triggerCount; ++k) {
            const int pos = log[i].triggers[k];
            ASSERT_GE(pos, 0);
            ASSERT_LT(pos, PAIR_SAMPLES);
            marks.push_back(static_cast<long long>(i) * PAIR_SAMPLES + pos);
        }
        if (log[i].triggerCount > 0) {
            EXPECT_EQ(log[i].triggerResult, log[i].triggers[0]);
        }
    }
    ASSERT_GT(marks.size(), 100u);
    for (size_t k = 1; k < marks.size(); ++k) EXPECT_NEAR(marks[k] - marks[k - 1], 80000, 1) << k;
}

// ---- faults ----------------------------------------------------------------------------------

TEST_F(Transport, SilentAnalyserGivesLostPairsAndNeverHangs) {
    tqsim::set_scene("analyser=lumor;fault=silent@0");
    auto dev = Open();
    ASSERT_TRUE(dev);
    dev->records = {{16, 3}};
    ASSERT_EQ(dev->Initiate(dev->settings, TQ_MODE_SWEEP, 0), 0);
    const uint32_t lost = dev->lostPairs.load();
    ASSERT_EQ(dev->AddCommand(), 0);
    ASSERT_TRUE(WaitIdle(*dev, 3000));
    auto log = dev->Log();
    ASSERT_EQ(log.size(), 3u);  // the sweep's pairs are accounted for, as lost
    for (auto& d : log) EXPECT_TRUE(d.lost);
    EXPECT_EQ(dev->DataLossStatus(lost), TQ_ERR_DEVICE_NOT_STREAMING);

    // A silent stream still stops, and close returns.
    dev->records = {{16, 1}};
    ASSERT_EQ(dev->Initiate(dev->settings, TQ_MODE_RAW_STREAM, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = Clock::now();
    EXPECT_EQ(dev->Abort(), 0);
    dev.reset();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(Transport, UnpluggedAnalyserIsReportedGone) {
    tqsim::set_scene("analyser=lumor");
    auto dev = Open();
    ASSERT_TRUE(dev);
    StartStream(*dev, TQ_MODE_RAW_STREAM);
    const pacedtest::PaceMark mark;
    tqsim::unplug(0);
    const auto t0 = Clock::now();
    EXPECT_EQ(dev->Abort(), 0);
    EXPECT_TRUE(WaitIdle(*dev, static_cast<int>(pacedtest::kHangSeconds * 1000)));
    const double idleAfter = seconds_since(t0);
    EXPECT_TRUE(dev->iface->deviceGone.load());
    EXPECT_EQ(dev->AddCommand(), TQ_ERR_DEVICE_NOT_OPEN);
    std::vector<unsigned char> block(FLASH_BLOCK_SIZE);
    EXPECT_EQ(dev->ReadFlash(8, block.data()), TQ_ERR_DEVICE_NOT_OPEN);
    dev->records = {{16, 2}};
    ASSERT_EQ(dev->Initiate(dev->settings, TQ_MODE_SWEEP, 0), 0);
    EXPECT_EQ(dev->AddCommand(), TQ_ERR_DEVICE_NOT_OPEN);
    dev.reset();
    const double closedAfter = seconds_since(t0);
    // Reported and closed within 3 s where the host stayed idle (tens of milliseconds optimised, a
    // few hundred under ThreadSanitizer, which resets the shadow of the transfers' 16 MiB as they
    // are freed); on a busy host, only no hang.
    const double bound = pacedtest::time_bound(mark, 3.0);
    EXPECT_LT(idleAfter, bound);
    EXPECT_LT(closedAfter, bound);
}

TEST_F(Transport, UnplugDuringASweepHandsTheRestOnAsLost) {
    tqsim::set_scene("analyser=lumor;fault=unplug@20");
    auto dev = Open();
    ASSERT_TRUE(dev);
    dev->records = {{16, 40}};
    ASSERT_EQ(dev->Initiate(dev->settings, TQ_MODE_SWEEP, 0), 0);
    const uint32_t lost = dev->lostPairs.load();
    ASSERT_EQ(dev->AddCommand(), 0);
    ASSERT_TRUE(WaitIdle(*dev, 3000));
    EXPECT_EQ(dev->Deliveries(), 40u);
    EXPECT_GE(dev->lostPairs.load() - lost, 20u);
    EXPECT_EQ(dev->DataLossStatus(lost), TQ_ERR_DEVICE_NOT_OPEN);
}

// Every close rewrites the packet list in the working directory, and other test processes close
// devices at the same time: a test that looks at it works in a directory of its own.
class OwnDirectory {
  public:
    OwnDirectory() {
        if (mkdtemp(dir) == nullptr || getcwd(previous, sizeof previous) == nullptr || chdir(dir) != 0)
            dir[0] = 0;
    }
    ~OwnDirectory() {
        if (!dir[0]) return;
        std::remove("pkt_list.txt");
        if (chdir(previous) == 0) rmdir(dir);
    }
    bool ok() const { return dir[0] != 0; }

  private:
    char dir[32] = "/tmp/tq_pktlist_XXXXXX";
    char previous[4096] = {};
};

TEST_F(Transport, PacketListIsWrittenAtClose) {
    OwnDirectory own;
    ASSERT_TRUE(own.ok());
    tqsim::set_scene("analyser=lumor");
    {
        auto dev = Open();
        ASSERT_TRUE(dev);
        StartStream(*dev, TQ_MODE_REAL_TIME);
        dev->Abort();
    }
    std::FILE* f = std::fopen("pkt_list.txt", "r");
    ASSERT_NE(f, nullptr);
    int prev = -1, value = 0, lines = 0, steps = 0;
    while (std::fscanf(f, "%d", &value) == 1) {
        if (prev >= 0 && value == prev + 1) ++steps;
        prev = value;
        ++lines;
    }
    std::fclose(f);
    EXPECT_EQ(static_cast<size_t>(lines), CypressInterface::PktListSize());
    EXPECT_GE(lines, 16 * 8);
    EXPECT_GT(steps, lines / 2);  // a0, b0, a1, b1, ...: mostly consecutive
}

// Every streaming transport adds to the list at every pair; a close that writes it must not keep
// them waiting while the file is written (on a slow disk another analyser's stream would lose
// data meanwhile). Here the file is a pipe that the test leaves unread: the close's write waits
// for as long as the test wants, and another analyser must stream on meanwhile.
TEST_F(Transport, ACloseWritingThePacketListDoesNotHoldUpAnotherAnalysersStream) {
    OwnDirectory own;
    ASSERT_TRUE(own.ok());
    tqsim::set_scene("analyser=lumor;analyser=lumor");
    auto closing = Open();
    auto other = Open();
    ASSERT_TRUE(closing);
    ASSERT_TRUE(other);
    // Should the test end early, the closes write a plain file (an unread pipe would hold them).
    struct NoPipe {
        ~NoPipe() { unlink("pkt_list.txt"); }
    } noPipe;
    StartStream(*other, TQ_MODE_RAW_STREAM);
    ASSERT_EQ(mkfifo("pkt_list.txt", 0600), 0);
    const int reader = open("pkt_list.txt", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The smallest pipe (a page): more entries than it holds bytes make the write wait for the reader.
    fcntl(reader, F_SETPIPE_SZ, 4096);
    const int pipeBytes = fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(pipeBytes, 0);
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (CypressInterface::PktListSize() < static_cast<size_t>(pipeBytes) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(CypressInterface::PktListSize(), static_cast<size_t>(pipeBytes));

    std::atomic<bool> closed{false};
    std::thread close([&] {
        closing.reset();
        closed.store(true);
    });
    // The close has filled the pipe and waits for it to be read.
    int queued = 0;
    while ((ioctl(reader, FIONREAD, &queued) != 0 || queued < pipeBytes) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool writing = queued >= pipeBytes;
    // Meanwhile the other analyser's pairs keep coming (a guard against waiting for ever, not a
    // time limit: held up, they would not come at all until the pipe is read).
    const size_t before = other->Deliveries();
    const bool streamed = writing && other->WaitDeliveries(before + 100, 60000);
    const size_t meanwhile = other->Deliveries() - before;

    // Read the whole list, until the close has ended.
    std::string text;
    char chunk[65536];
    for (bool last = false; !last;) {
        last = closed.load();
        ssize_t n;
        while ((n = read(reader, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
        if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close.join();
    ::close(reader);
    EXPECT_TRUE(writing);
    EXPECT_TRUE(streamed) << "the other analyser's stream stood still while the list was written: "
                          << meanwhile << " pairs";
    // The list as it stood when the close began: whole lines, every one a sequence number.
    size_t lines = 0, at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
        const std::string line = text.substr(at, nl - at);
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << line;
        ASSERT_LE(std::stol(line), 65535);
    }
    EXPECT_EQ(at, text.size());
    EXPECT_GE(lines, static_cast<size_t>(pipeBytes));
    ASSERT_EQ(other->Abort(), 0);
}

}  // namespace
