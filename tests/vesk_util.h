// Helpers of the third model's tests: reading its commands as the simulator logged them.
#pragma once

#include <cstdint>
#include <vector>

#include "tqsim.h"

namespace vesktest {

inline int u16(const std::vector<uint8_t>& c, size_t at) {
    return at + 1 < c.size() ? c[at] | (c[at + 1] << 8) : -1;
}
inline int record_count(const std::vector<uint8_t>& c) { return u16(c, 6); }

// One step record of a logged command.
struct Record {
    uint8_t control[4];
    int lo2Word, lo1Word, lo1Step, packetsPerStep, stepCount;
};
inline Record record(const std::vector<uint8_t>& c, int k) {
    Record r{};
    const size_t at = 16 + 16 * size_t(k);
    for (int i = 0; i < 4; ++i) r.control[i] = at + i < c.size() ? c[at + i] : 0;
    r.lo2Word = u16(c, at + 4);
    r.lo1Word = u16(c, at + 6);
    r.lo1Step = u16(c, at + 8);
    r.packetsPerStep = u16(c, at + 10);
    r.stepCount = u16(c, at + 12);
    return r;
}

// The rough-gain list of a logged command: 128 (count, gain) pairs from byte 528.
struct Pair {
    int count, gain;
};
inline std::vector<Pair> rough_pairs(const std::vector<uint8_t>& c) {
    std::vector<Pair> out;
    for (size_t k = 0; k < 128; ++k) {
        const size_t at = 528 + 2 * k;
        out.push_back(at + 1 < c.size() ? Pair{c[at], c[at + 1]} : Pair{-1, -1});
    }
    return out;
}

// The newest acquisition command (opcode 0) the analyser received, or an empty block.
inline std::vector<uint8_t> last_acquisition(int analyser = 0) {
    const auto log = tqsim::command_log(analyser);
    for (auto it = log.rbegin(); it != log.rend(); ++it)
        if (!it->empty() && (*it)[0] == 0x00) return *it;
    return {};
}

}  // namespace vesktest
