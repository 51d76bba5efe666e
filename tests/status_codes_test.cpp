// Status codes and their texts as an application sees them through tqGetErrorString.
#include <gtest/gtest.h>

#include <string>

#include "tq_api.h"

namespace {

// Pairs a status code with the exact text tqGetErrorString must return for it.
struct StatusText {
    int status;
    const char* text;
};

// One row for each status that has its own text, from -111 up to 3. TQ_ERR_INVALID_MODE (-112) has
// no row because EverythingElseIsUnknown expects "Unknown Error" for it. A new status with a text
// needs a row here, or nothing checks that text.
const StatusText kStatusTexts[] = {
    {TQ_ERR_REF_LEVEL_TOO_HIGH, "Reference level cannot be above 20dBm"},
    {TQ_ERR_INVALID_VIDEO_UNITS, "Invalid Video Processing Units Specified"},
    {TQ_ERR_INVALID_WINDOW, "Invalid Window Specified"},
    {TQ_ERR_INVALID_BANDWIDTH_TYPE, "Invalid Bandwidth Type"},
    {TQ_ERR_INVALID_SWEEP_TIME, "Invalid Sweep Time"},
    {TQ_ERR_BANDWIDTH, "Bandwidth Error"},
    {TQ_ERR_INVALID_GAIN, "Invalid Gain"},
    {TQ_ERR_INVALID_ATTENUATION, "Invalid Attenuation"},
    {TQ_ERR_FREQUENCY_RANGE, "Frequency Range Out of Bounds"},
    {TQ_ERR_INVALID_SPAN, "Invalid Span"},
    {TQ_ERR_INVALID_SCALE, "Invalid Scale Parameter"},
    {TQ_ERR_INVALID_DETECTOR, "Invalid Detector Type"},
    {TQ_ERR_PACKET_FRAMING, "Device Packet Framing issues"},
    {TQ_ERR_GPS, "GPS receiver not found or not configured properly"},
    {TQ_ERR_GAIN_AUTO, "Gain cannot be AUTO"},
    {TQ_ERR_DEVICE_NOT_IDLE, "Device is Not Idle"},
    {TQ_ERR_INVALID_DEVICE, "Invalid Device"},
    {TQ_ERR_BUFFER_TOO_SMALL, "Buffer Provided Too Small"},
    {TQ_ERR_NULL_PARAMETER, "Null Parameter Passed"},
    {TQ_ERR_ALLOCATION_LIMIT, "Allocation Limit Reached"},
    {TQ_ERR_ALREADY_STREAMING, "Device is Already Streaming"},
    {TQ_ERR_INVALID_PARAMETER, "Invalid Configuration Parameter"},
    {TQ_ERR_DEVICE_NOT_CONFIGURED, "Device Not Configured"},
    {TQ_ERR_DEVICE_NOT_STREAMING, "Device Not Streaming"},
    {TQ_ERR_DEVICE_NOT_OPEN, "Device Not Open"},
    {TQ_NO_ERROR, "No Error"},
    {TQ_WARN_ADJUSTED_PARAMETER, "Adjusted Parameter"},
    {TQ_WARN_ADC_OVERFLOW, "ADC Overflow"},
    {TQ_WARN_NO_TRIGGER_FOUND, "No Trigger Found"},
};

TEST(StatusCodes, ValuesAreTheDocumentedOnes) {
    // Each pair holds a constant and the number it must equal. The codes run -112..-100 and then
    // -13..3, which leaves -99..-14 unassigned.
    const std::pair<int, int> values[] = {
        {TQ_ERR_INVALID_MODE, -112},
        {TQ_ERR_REF_LEVEL_TOO_HIGH, -111},
        {TQ_ERR_INVALID_VIDEO_UNITS, -110},
        {TQ_ERR_INVALID_WINDOW, -109},
        {TQ_ERR_INVALID_BANDWIDTH_TYPE, -108},
        {TQ_ERR_INVALID_SWEEP_TIME, -107},
        {TQ_ERR_BANDWIDTH, -106},
        {TQ_ERR_INVALID_GAIN, -105},
        {TQ_ERR_INVALID_ATTENUATION, -104},
        {TQ_ERR_FREQUENCY_RANGE, -103},
        {TQ_ERR_INVALID_SPAN, -102},
        {TQ_ERR_INVALID_SCALE, -101},
        {TQ_ERR_INVALID_DETECTOR, -100},
        {TQ_ERR_PACKET_FRAMING, -13},
        {TQ_ERR_GPS, -12},
        {TQ_ERR_GAIN_AUTO, -11},
        {TQ_ERR_DEVICE_NOT_IDLE, -10},
        {TQ_ERR_INVALID_DEVICE, -9},
        {TQ_ERR_BUFFER_TOO_SMALL, -8},
        {TQ_ERR_NULL_PARAMETER, -7},
        {TQ_ERR_ALLOCATION_LIMIT, -6},
        {TQ_ERR_ALREADY_STREAMING, -5},
        {TQ_ERR_INVALID_PARAMETER, -4},
        {TQ_ERR_DEVICE_NOT_CONFIGURED, -3},
        {TQ_ERR_DEVICE_NOT_STREAMING, -2},
        {TQ_ERR_DEVICE_NOT_OPEN, -1},
        {TQ_NO_ERROR, 0},
        {TQ_WARN_ADJUSTED_PARAMETER, 1},
        {TQ_WARN_ADC_OVERFLOW, 2},
        {TQ_WARN_NO_TRIGGER_FOUND, 3},
    };
    // The binding gets the constant's value, not its spelling, so a failure prints only the two
    // numbers.
    for (auto [name, value] : values) EXPECT_EQ(name, value);
}

TEST(StatusCodes, EveryStatusHasItsText) {
    for (const StatusText& row : kStatusTexts) {
        // ASSERT stops the test at the first status with no text and prints its code, before the
        // string comparison is reached.
        ASSERT_NE(tqGetErrorString(row.status), nullptr) << row.status;
        EXPECT_STREQ(tqGetErrorString(row.status), row.text) << row.status;
    }
}

// -2147483647 - 1 spells the lowest int without an out-of-range literal. With 2147483647, it
// probes both ends of the int range.
TEST(StatusCodes, EverythingElseIsUnknown) {
    // -112 has no text of its own; -99..-14 name no status; beyond both ends nothing does.
    const int unknown[] = {-112, -113, -1000, -2147483647 - 1, -99, -50, -14, 4, 100, 2147483647};
    for (int status : unknown) EXPECT_STREQ(tqGetErrorString(status), "Unknown Error") << status;
    // Sweeps the whole unassigned gap between the two code ranges, so every value there must map
    // to "Unknown Error".
    for (int status = -99; status <= -14; ++status)
        EXPECT_STREQ(tqGetErrorString(status), "Unknown Error") << status;
}

// Asks twice for each code from -120 to 10 and compares the pointers, not their contents. Known
// and unknown codes alike must get back the same storage each time and never null.
TEST(StatusCodes, TextsAreStablePointers) {
    for (int status = -120; status <= 10; ++status) {
        const char* first = tqGetErrorString(status);
        ASSERT_NE(first, nullptr) << status;
        EXPECT_EQ(first, tqGetErrorString(status)) << status;
    }
}

// Pins the public constants and the version string that an application compiles against.
TEST(StatusCodes, PublicConstants) {
    EXPECT_EQ(TQ_MAX_DEVICES, 8);
    EXPECT_EQ(TQ_GAIN_AUTO, -1);
    // The comparison is against a double literal, so TQ_ATTEN_AUTO must equal -1.0 exactly.
    EXPECT_EQ(TQ_ATTEN_AUTO, -1.0);
    EXPECT_EQ(TQ_RAW_SWEEP_STEP_20MHZ, 0);
    EXPECT_EQ(TQ_DEVICE_LUMOR, 1);
    EXPECT_EQ(TQ_DEVICE_VESK, 3);
    EXPECT_EQ(TQ_MODE_IDLE, -1);
    EXPECT_EQ(TQ_MODE_AUDIO_DEMOD, 7);
    EXPECT_EQ(TQ_RAW_STREAM_7MHZ, 0x02);
    EXPECT_EQ(TQ_PORT1_EXT_REF, 0x08);
    EXPECT_EQ(TQ_PORT_EXT_TRIGGER, 0x40);
    EXPECT_EQ(TQ_DEMOD_CW, 4);
    EXPECT_STREQ(tqGetAPIVersion(), "1.2.0");
}

}  // namespace
