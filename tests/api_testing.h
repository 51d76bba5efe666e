// The test-only entry points of the public interface's handle table (not exported).
#pragma once

class Device;
class Settings;

namespace tq_api_testing {
// Takes the lowest free slot as a successful open would; -1 when all eight are in use.
int adopt_device(Device* device, Settings* record);
// The device behind an open handle (null for a bad or closed one).
Device* device_of(int handle);
}  // namespace tq_api_testing
