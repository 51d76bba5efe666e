// The analyser's wire format: sizes, the command block and the packets' header and trailer.
// Kept apart from the device core so that code handling only packets (the transport, the stream
// aligner) needs nothing above it.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- wire constants -------------------------------------------------------------------------

constexpr int COMMAND_SIZE = 1024;
constexpr int PACKET_SIZE = 32768;
constexpr int PACKET_SAMPLES = 18688;
constexpr int PACKETS_PER_BUFFER = 8;                            // packets in one endpoint buffer
constexpr int PACKETS_PER_PAIR = 16;                             // packets in one transfer pair
constexpr int PAIR_SAMPLES = PACKETS_PER_PAIR * PACKET_SAMPLES;  // 299,008
constexpr int TRANSFER_SIZE = PACKETS_PER_BUFFER * PACKET_SIZE;  // 262,144 bytes per endpoint
constexpr unsigned USB_TIMEOUT_MS = 250;
constexpr int FLASH_BLOCK_SIZE = 65536;
constexpr int FLASH_HALF_BLOCK = 32768;  // one endpoint's share of a flash block answer
constexpr int FLASH_PAGE_SIZE = 256;
constexpr int FLASH_BLOCKS = 16;
constexpr int FLASH_PAGES = 4096;
constexpr int FLASH_CAL_BLOCK = 8;
// Carried by the page-write and erase commands; the analyser's firmware ignores them without it.
constexpr uint16_t FLASH_GUARD_WORD = 0xA55A;
constexpr int PACKET_HEADER_SIZE = 32;
constexpr int PACKET_TRAILER_OFFSET = PACKET_SIZE - 32;     // 32,736
constexpr int MAX_STEP_RECORDS = (COMMAND_SIZE - 16) / 16;  // 63

enum CommandOpcode : uint8_t {
    CMD_ACQUIRE = 0x00,
    CMD_IF_SELF_CAL = 0x05,
    CMD_FLASH_READ = 0x11,
    CMD_FLASH_WRITE = 0x12,
    CMD_FLASH_ERASE = 0x13,
    CMD_PRESET = 0x14,
    CMD_PORT_IO = 0x15,
};

enum AcquireKind : uint16_t {
    ACQ_SWEEP = 1,
    ACQ_STREAM = 2,
    ACQ_SWEEP_LOOP = 3,
};

enum ControlKind : uint8_t {
    CTRL_KIND_STREAM = 0,
    CTRL_KIND_SWEEP = 1,
    CTRL_KIND_SWEEP_ODD_PPF = 3,
    CTRL_KIND_MASK = 0x03,
    CTRL_STOP_STREAM = 0x01,
};

enum DiagSelector : uint16_t {
    DIAG_READING_1 = 0,
    DIAG_READING_3 = 1,
    DIAG_READING_2 = 2,
    DIAG_READING_4 = 3,
    DIAG_TEMPERATURE = 4,
};

// Little-endian, packed exactly as on the wire (x86-64 is little-endian, so fields are used directly).
#pragma pack(push, 1)
struct StepRecord {
    uint8_t control[4];  // model control bytes; byte 0 bits 0-1 the control kind, OR the port byte
    uint16_t lo2Word;
    uint16_t lo1Word;
    uint16_t lo1Step;
    uint16_t packetsPerStep;
    uint16_t stepCount;
    uint16_t reserved;
};

struct CommandBlock {
    uint8_t opcode;
    uint8_t pad1[3];
    uint16_t subOperation;
    uint16_t recordCount;
    uint8_t pad2[8];
    uint8_t payload[COMMAND_SIZE - 16];

    StepRecord* records() { return reinterpret_cast<StepRecord*>(payload); }
    const StepRecord* records() const { return reinterpret_cast<const StepRecord*>(payload); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this); }
};

struct PacketHeader {
    uint8_t unused0[12];
    uint16_t diagSelector;
    uint16_t diagValue;
    uint8_t unused1[16];
};

struct PacketTrailer {
    uint16_t sequence;
    uint8_t unused0[4];
    uint16_t overflowCount;
    uint32_t fpgaId;
    uint16_t triggerCount;
    uint16_t triggerPosition;
    uint8_t unused1[16];
};
#pragma pack(pop)

static_assert(sizeof(StepRecord) == 16, "step record is 16 bytes on the wire");
static_assert(sizeof(CommandBlock) == COMMAND_SIZE, "command block is 1024 bytes on the wire");
static_assert(sizeof(PacketHeader) == 32 && sizeof(PacketTrailer) == 32,
              "packet header/trailer are 32 bytes");

// Header and trailer of packet k (0..7) of one endpoint buffer.
inline const PacketHeader* packet_header(const void* buffer, int k) {
    return reinterpret_cast<const PacketHeader*>(static_cast<const uint8_t*>(buffer) +
                                                 (size_t)k * PACKET_SIZE);
}
inline const PacketTrailer* packet_trailer(const void* buffer, int k) {
    return reinterpret_cast<const PacketTrailer*>(static_cast<const uint8_t*>(buffer) +
                                                  (size_t)k * PACKET_SIZE + PACKET_TRAILER_OFFSET);
}
