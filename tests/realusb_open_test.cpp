// With the real libusb and no analyser attached, opening reports that no device is present and
// leaves -1 in the handle, as often as it is tried, and nothing stays open.
#include <gtest/gtest.h>

#include "tq_api.h"

namespace {

TEST(RealUsbOpen, NoAnalyserAttached) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int handle = 1234;
        EXPECT_EQ(tqOpenDevice(&handle), TQ_ERR_DEVICE_NOT_OPEN) << attempt;
        EXPECT_EQ(handle, -1) << attempt;
    }
    EXPECT_EQ(tqSyncCPUtoGPS(0, 0), TQ_ERR_DEVICE_NOT_OPEN);
    for (int h = 0; h < TQ_MAX_DEVICES; ++h) EXPECT_EQ(tqCloseDevice(h), TQ_ERR_DEVICE_NOT_OPEN);
}

}  // namespace
