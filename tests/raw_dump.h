// The simulator's dump of every sample analyser 0 delivered (TQSIM_DUMP), for the raw-data tests
// that compare what the library returns with what the analyser sent, sample for sample. Only the
// tests that read it include this header: the file grows with every packet a test streams.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "raw_util.h"
#include "tqsim.h"

namespace rawtest {

// The dump file is opened when the simulator first starts: the variable is set before that, at
// static initialisation, and the file removed when the tests end (the simulator keeps it open).
inline const std::string kDumpPath = "/tmp/tq_raw_test_" + std::to_string(getpid()) + ".dump";
inline const int kDumpEnv = (setenv("TQSIM_DUMP", kDumpPath.c_str(), 1), 0);
struct RemoveDump : ::testing::Environment {
    void TearDown() override { std::remove(kDumpPath.c_str()); }
};
inline ::testing::Environment* const kRemoveDump = ::testing::AddGlobalTestEnvironment(new RemoveDump);

// Up to `count` samples from where `f` stands, read a chunk at a time onto the end of a vector
// reserved for them all: sized up front, every sample of a dump (hundreds of MB) would be written
// twice, first as a zero, one call per sample under ThreadSanitizer.
inline std::vector<int16_t> read_samples(std::FILE* f, size_t count) {
    std::vector<int16_t> d;
    d.reserve(count);
    std::vector<int16_t> chunk(size_t{1} << 18);
    while (d.size() < count) {
        const size_t got = std::fread(chunk.data(), 2, std::min(chunk.size(), count - d.size()), f);
        d.insert(d.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        if (got == 0) break;
    }
    return d;
}

// Samples in the dump so far.
inline int64_t dump_samples() {
    tqsim::flush_dump();
    std::FILE* f = std::fopen(kDumpPath.c_str(), "rb");
    if (!f) return 0;
    std::fseek(f, 0, SEEK_END);
    const long bytes = std::ftell(f);
    std::fclose(f);
    return bytes / 2;
}

// The dump from sample `from` on (rounded down to a packet start), which `*base` receives.
inline std::vector<int16_t> read_dump_from(int64_t from, int64_t* base) {
    tqsim::flush_dump();
    *base = from / kPacket * kPacket;
    std::vector<int16_t> d;
    std::FILE* f = std::fopen(kDumpPath.c_str(), "rb");
    if (!f) return d;
    std::fseek(f, 0, SEEK_END);
    const long bytes = std::ftell(f);
    if (bytes / 2 > *base) {
        std::fseek(f, static_cast<long>(*base * 2), SEEK_SET);
        d = read_samples(f, static_cast<size_t>(bytes / 2 - *base));
    }
    std::fclose(f);
    return d;
}

// The whole dump.
inline std::vector<int16_t> read_dump() {
    int64_t base = 0;
    return read_dump_from(0, &base);
}

// Sample offset of `block` (n samples) in the dump, searched at packet starts; -1 when absent.
inline int64_t find_block(const std::vector<int16_t>& dump, const int16_t* block, size_t n) {
    for (size_t at = 0; at + n <= dump.size(); at += kPacket) {
        if (std::memcmp(dump.data() + at, block, 64 * sizeof(int16_t)) != 0) continue;
        if (std::memcmp(dump.data() + at, block, n * sizeof(int16_t)) == 0) return static_cast<int64_t>(at);
    }
    return -1;
}

}  // namespace rawtest
