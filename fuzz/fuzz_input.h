// Input formats of the fuzz targets, shared by the targets and the tool that makes their seed
// corpora from the simulator's output. Plain byte layouts: nothing here includes library code.
#pragma once

#include <cstddef>

namespace fuzzin {

// ---- packet decoder -----------------------------------------------------------------------------
// A few configuration bytes, then up to kMaxPairs transfer pairs (a short last pair is padded
// with zeros). Of each pair the input carries every byte the decoder interprets: for each of the
// sixteen packets in time order (a0, b0, a1, b1, ... a7, b7) its 32 header bytes, its 32 trailer
// bytes and its first group of packed samples (7 words, 8 samples); the target repeats that group
// over the packet's other 2,335 groups, which decode the same way.
constexpr size_t kPacketSize = 32768;
constexpr size_t kHeaderBytes = 32;
constexpr size_t kTrailerOffset = kPacketSize - 32;
constexpr size_t kTrailerBytes = 32;
constexpr size_t kGroupBytes = 14;
constexpr size_t kGroupsPerPacket = 2336;
constexpr size_t kPacketsPerPair = 16;
constexpr size_t kPacketBytes = kHeaderBytes + kTrailerBytes + kGroupBytes;  // 78 per packet

// Configuration: [0] mode (index into kDecoderModes), [1] bit 0: the port's external-trigger
// bit, bit 1: zero span triggers externally, [2] trigger delay in samples, [3] packets per step.
constexpr size_t kConfigBytes = 4;
enum DecoderMode { kSweep, kZeroSpan, kTimeGate, kRawStream, kIdle, kDecoderModes };
// Per pair: a flag byte (bit 0: the pair arrived complete), then the sixteen packets.
constexpr size_t kPairBytes = 1 + kPacketsPerPair * kPacketBytes;
constexpr size_t kMaxPairs = 8;
constexpr size_t kDecoderMaxLen = kConfigBytes + kMaxPairs * kPairBytes;

// ---- calibration image --------------------------------------------------------------------------
// All 524,288 bytes of the image, reordered so that a short input already reaches the small
// fields at the end of the tables (temperature grid, trigger delays, oscillator ratio, checksum):
// input bytes [0, kTailBytes) are image bytes [kTailStart, kTailStart + kTailBytes), then come
// image bytes [0, kTailStart), then the unread rest. Image bytes the input does not reach are 0.
constexpr size_t kImageSize = 524288;
constexpr size_t kTailStart = 397184;
constexpr size_t kTailBytes = 397356 - kTailStart;  // 172

// Image byte that input byte i lands on.
constexpr size_t image_offset(size_t i) {
    return i < kTailBytes ? kTailStart + i : (i < kTailStart + kTailBytes ? i - kTailBytes : i);
}

}  // namespace fuzzin
