// Opening and closing through the exported functions against the analyser simulator: the slot
// table, the handle written back, and what the analysers on the bus allow. Slots the test does
// not need a real analyser for hold stand-in devices, so only one analyser is opened for real.
#include <gtest/gtest.h>

#include "api_fake_device.h"
#include "tq_api.h"
#include "tqsim.h"

namespace {

class ApiOpen : public ::testing::Test {
  protected:
    void TearDown() override {
        for (int h = 0; h < TQ_MAX_DEVICES; ++h) tqCloseDevice(h);
        tqsim::reset();
    }
};

// The handle drives the first model with the scene's serial number.
void expect_first_model(int handle, unsigned serialWanted) {
    int type = 0;
    EXPECT_EQ(tqGetDeviceType(handle, &type), TQ_NO_ERROR);
    EXPECT_EQ(type, TQ_DEVICE_LUMOR);
    unsigned serial = 0;
    EXPECT_EQ(tqGetSerialNumber(handle, &serial), TQ_NO_ERROR);
    EXPECT_EQ(serial, serialWanted);
}

TEST_F(ApiOpen, OpenTakesTheLowestFreeSlotAndCloseReleasesTheAnalyser) {
    tqsim::set_scene("analyser=lumor,serial=4711");
    ASSERT_EQ(tq_api_testing::adopt_device(new FakeDevice(), new SettingsLumoR()), 0);
    int handle = -5;
    ASSERT_EQ(tqOpenDevice(&handle), TQ_NO_ERROR);
    EXPECT_EQ(handle, 1);
    EXPECT_TRUE(tqsim::claimed(0));
    expect_first_model(handle, 4711u);

    // The one analyser is taken: another open finds none it can claim.
    int second = 7;
    EXPECT_EQ(tqOpenDevice(&second), TQ_ERR_DEVICE_NOT_OPEN);
    EXPECT_EQ(second, -1);

    EXPECT_EQ(tqCloseDevice(handle), TQ_NO_ERROR);
    EXPECT_EQ(tqCloseDevice(handle), TQ_ERR_DEVICE_NOT_OPEN);
    EXPECT_FALSE(tqsim::claimed(0));
}

TEST_F(ApiOpen, NothingToOpen) {
    // No analyser, an unrelated device, an analyser a kernel driver holds.
    const char* scenes[] = {"usb=other", "analyser=lumor,driver=1"};
    for (const char* scene : scenes) {
        tqsim::set_scene(scene);
        int handle = 3;
        EXPECT_EQ(tqOpenDevice(&handle), TQ_ERR_DEVICE_NOT_OPEN) << scene;
        EXPECT_EQ(handle, -1) << scene;
    }
}

TEST_F(ApiOpen, EveryModelOpensInTheOrderTheBusListsThem) {
    // The third model is listed first: the first open takes it, the next the first model behind it.
    tqsim::set_scene("analyser=vesk;analyser=lumor,serial=777");
    int first = -5, second = -5;
    ASSERT_EQ(tqOpenDevice(&first), TQ_NO_ERROR);
    EXPECT_EQ(first, 0);
    int type = 0;
    EXPECT_EQ(tqGetDeviceType(first, &type), TQ_NO_ERROR);
    EXPECT_EQ(type, TQ_DEVICE_VESK);
    EXPECT_TRUE(tqsim::claimed(0));
    EXPECT_FALSE(tqsim::claimed(1));
    ASSERT_EQ(tqOpenDevice(&second), TQ_NO_ERROR);
    EXPECT_EQ(second, 1);
    expect_first_model(second, 777u);
    EXPECT_TRUE(tqsim::claimed(1));
    EXPECT_EQ(tqCloseDevice(first), TQ_NO_ERROR);
    EXPECT_EQ(tqCloseDevice(second), TQ_NO_ERROR);
    EXPECT_FALSE(tqsim::claimed(0));
    EXPECT_FALSE(tqsim::claimed(1));
}

TEST_F(ApiOpen, NinthOpenIsRefusedBeforeTouchingTheBus) {
    tqsim::set_scene("analyser=lumor");
    for (int i = 0; i < TQ_MAX_DEVICES; ++i)
        ASSERT_EQ(tq_api_testing::adopt_device(new FakeDevice(), new SettingsLumoR()), i);
    int ninth = 42;
    EXPECT_EQ(tqOpenDevice(&ninth), TQ_ERR_DEVICE_NOT_OPEN);
    EXPECT_EQ(ninth, -1);
    EXPECT_FALSE(tqsim::claimed(0));
    EXPECT_EQ(tqsim::commands_received(0), 0u);
}

}  // namespace
